// A program on the other end of the bridge link, for the tests of both ends.
//   send  <runtime dir> <link name> <script> <out>
//       connects to the link and sends each message of the script in turn; for each it writes
//       to <out> the answer and every message the link sent back to it meanwhile.
//   serve <runtime dir> <link name> <out> <seconds>
//       serves the link and appends every message it receives to <out> (answer 1), until a
//       WM_CLOSE arrives or the seconds have passed.
// Script: per message u32 data kind, u32 length, the bytes. Out of send: per message i64
// answer, u32 count, then count times u32 length and the bytes. Out of serve: per message u32
// message number, u32 length, the bytes. All little-endian.
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tests/link_owner.h"
#include "platform/window_messages.h"
#include "sim/bytes.h"

namespace {

void putU32(std::ofstream& out, std::uint32_t v) {
    std::uint8_t b[4];
    sim::putLe32(b, v);
    out.write(reinterpret_cast<const char*>(b), 4);
}

int sendScript(const std::string& name, const std::string& scriptFile, const std::string& outFile) {
    std::ifstream in(scriptFile, std::ios::binary);
    const std::vector<std::uint8_t> script((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::vector<std::uint8_t>> received;
    std::mutex mutex;
    platform::test_support::LinkOwner owner(
        [&](platform::LocalLink&, const platform::LinkMessage& m, const platform::LinkPeerRef&, int) -> std::int64_t {
            std::lock_guard lock(mutex);
            received.push_back(m.data);
            return 1;
        });
    std::ofstream out(outFile, std::ios::binary);
    const bool ok = owner.onOwner([&](platform::LocalLink& link) {
        const platform::LinkPeerRef peer = link.connectTo(name);
        if (!peer) return false;
        std::size_t at = 0;
        while (at + 8 <= script.size()) {
            platform::LinkMessage message;
            message.message = WM_COPYDATA;
            message.param = sim::le32(&script[at]);
            const std::uint32_t length = sim::le32(&script[at + 4]);
            at += 8;
            if (at + length > script.size()) return false;
            message.data.assign(script.begin() + long(at), script.begin() + long(at + length));
            at += length;
            const auto answer = link.send(peer, message);
            std::uint8_t b[8];
            sim::putLe64(b, std::uint64_t(answer.value_or(-1)));
            out.write(reinterpret_cast<const char*>(b), 8);
            std::lock_guard lock(mutex);
            putU32(out, std::uint32_t(received.size()));
            for (const auto& data : received) {
                putU32(out, std::uint32_t(data.size()));
                out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
            }
            received.clear();
        }
        return true;
    });
    return ok ? 0 : 1;
}

int serve(const std::string& name, const std::string& outFile, int seconds) {
    std::mutex mutex;
    std::condition_variable closed;
    bool done = false;
    std::ofstream out(outFile, std::ios::binary | std::ios::app);
    platform::test_support::LinkOwner owner(
        [&](platform::LocalLink&, const platform::LinkMessage& m, const platform::LinkPeerRef&, int) -> std::int64_t {
            std::lock_guard lock(mutex);
            putU32(out, m.message);
            putU32(out, std::uint32_t(m.data.size()));
            out.write(reinterpret_cast<const char*>(m.data.data()), std::streamsize(m.data.size()));
            out.flush();
            if (m.message == WM_CLOSE) {
                done = true;
                closed.notify_all();
            }
            return 1;
        });
    std::string error;
    if (!owner.onOwner([&](platform::LocalLink& link) { return link.listen(name, &error); })) {
        std::fprintf(stderr, "listen: %s\n", error.c_str());
        return 1;
    }
    std::unique_lock lock(mutex);
    closed.wait_for(lock, std::chrono::seconds(seconds), [&] { return done; });
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 5 && args[0] == "send") {
        ::setenv("CORVANE_RUNTIME_DIR", args[1].c_str(), 1);
        return sendScript(args[2], args[3], args[4]);
    }
    if (args.size() == 5 && args[0] == "serve") {
        ::setenv("CORVANE_RUNTIME_DIR", args[1].c_str(), 1);
        return serve(args[2], args[3], std::stoi(args[4]));
    }
    std::fprintf(stderr, "usage: %s send|serve <runtime dir> <link name> ...\n", argv[0]);
    return 2;
}
