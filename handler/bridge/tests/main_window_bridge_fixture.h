// The main window's bridge tests: a fake main window, a bridge program in this process that keeps
// what it takes, and a fake bridge program in a process of its own that runs a script.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "handler/bridge/main_window_bridge.h"
#include "platform/process_start.h"
#include "platform/tests/link_owner.h"
#include "platform/tests/temp_folder.h"
#include "platform/window_messages.h"
#include "sim/bytes.h"

namespace bridge_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps the calls for the tests to read and answers from fields they can set. No time passes in
// it: runLater only stores the task, so a test decides when the 500 ms and 5000 ms waits end.
class FakeWindow : public IBridgeWindow {
public:
    int catalog() const override { return catalogValue; }
    std::string handlerAddress() const override { return address; }
    std::uint16_t handlerPort() const override { return port; }
    bool loadConfigFile(const std::string& name) override {
        // Noted before the answer, so a name the bridge itself refused (absent here) differs from
        // one that has no file (present, answered false).
        loaded.push_back(name);
        return name == "good.cfg";
    }
    void ejectAll() override { ++ejects; }
    void startByMask(const std::array<std::uint8_t, 16>& mask, const platform::LinkPeerRef& asker) override {
        masks.push_back(mask);
        askers.push_back(asker);
    }
    std::array<char, 16> slotStatusChars() override { return status; }
    void exitWithoutSaving() override { ++exits; }
    void reportBadRecord(const std::string& problem) override { problems.push_back(problem); }
    void runLater(std::chrono::milliseconds delay, std::function<void()> task) override {
        delays.push_back(delay);
        later.push_back(std::move(task));
    }
    void logLine(int, const std::string& text) override { log.push_back(text); }

    // Runs the tasks asked for so far (the timers firing).
    void fireTimers() {
        // Moved out first because a task may call runLater again, which would grow the vector
        // under the loop. Such a new task waits for the next call. With no link served, the first
        // send is try 1, the first call here try 2 and the second try 3, which drops the records.
        auto tasks = std::move(later);
        later.clear();
        for (auto& task : tasks) task();
    }

    int catalogValue = 4;
    std::string address = "10.1.2.3";
    std::uint16_t port = 7000;
    // All five status characters occur and the first four differ, so a shifted copy into the slot
    // bytes shows.
    std::array<char, 16> status{'2', '4', '0', '1', '2', '2', '2', '2', '3', '3', '3', '3', '3', '3', '3', '3'};
    std::vector<std::string> loaded;
    int ejects = 0;
    std::vector<std::array<std::uint8_t, 16>> masks;
    std::vector<platform::LinkPeerRef> askers;
    int exits = 0;
    std::vector<std::string> problems;
    std::vector<std::chrono::milliseconds> delays;
    std::vector<std::function<void()>> later;
    std::vector<std::string> log;
};

inline TBridgeRecord record(std::uint16_t command, std::uint8_t echo) {
    TBridgeRecord r{};
    r.setCommand(command);
    r.echoRequest = echo;
    return r;
}

inline std::vector<std::uint8_t> bytesOf(const TBridgeRecord& r) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&r);
    return {p, p + sizeof r};
}

// One message of the fake peer's script and what came back for it.
struct Step {
    // 516 is the one data kind readBridgeRecord accepts; a step with another kind is reported as a
    // bad record and answered 0.
    std::uint32_t kind = 516;
    std::vector<std::uint8_t> data;
};
struct Outcome {
    // -1 when the helper's send got no answer; otherwise what onCopyData returned, 1 for a known
    // command and 0 for an unknown or refused one.
    std::int64_t answer = 0;
    std::vector<std::vector<std::uint8_t>> echoes;
};

// A bridge program in this process that keeps every record its link's own thread takes.
class RecordingPeer {
public:
    explicit RecordingPeer(std::int64_t answer)
        : owner_([this, answer](platform::LocalLink&, const platform::LinkMessage& m, const platform::LinkPeerRef&,
                                int) -> std::int64_t {
              if (const auto r = readBridgeRecord(m)) {
                  std::lock_guard lock(mutex_);
                  records_.push_back(*r);
              }
              return answer;
          }) {}

    platform::test_support::LinkOwner& owner() { return owner_; }
    // Its link, for sends from another of its threads.
    platform::LocalLink& link() {
        return *owner_.onOwner([](platform::LocalLink& link) { return &link; });
    }
    platform::LinkPeerRef connectToMain() {
        return owner_.onOwner([](platform::LocalLink& link) { return link.connectTo("CORVANE"); });
    }
    std::vector<TBridgeRecord> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }
    bool waitRecords(std::size_t count) {
        // Gives up after 2 s at the earliest. It only sleeps and does not dispatch the fixture's
        // link, so whatever needs that thread must be handled before the call.
        for (int n = 0; n < 2000 && records().size() < count; ++n) std::this_thread::sleep_for(1ms);
        return records().size() >= count;
    }

private:
    std::mutex mutex_;
    std::vector<TBridgeRecord> records_;
    // Declared last, so its thread starts after the mutex and the list exist and ends before they
    // are destroyed.
    platform::test_support::LinkOwner owner_;
};

// The test thread owns link_, so messages and closes reach the bridge while a test dispatches; a
// test that just sleeps sees nothing arrive.
class MainWindowBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = temp_.path() / "run";
        ::setenv("CORVANE_RUNTIME_DIR", runtime_.c_str(), 1);
        // The runtime folder is set before any link name is used, and the bridge exists before
        // listen because the link's handler dereferences bridge_. finds_ gets one entry per
        // search, and an empty path counts as a failed try.
        bridge_ = std::make_unique<TMainWindowBridge>(link_, window_, [this](int catalog) -> fs::path {
            finds_.push_back(catalog);
            return platform::LocalLink::isServed("VELMAR") ? platform::LocalLink::pathFor("VELMAR") : fs::path();
        });
        link_.setClosedHandler([this](const platform::LinkPeerRef& peer) { bridge_->onPeerClosed(peer); });
        ASSERT_TRUE(link_.listen("CORVANE"));
    }
    void TearDown() override {
        bridge_.reset();
        link_.close();
        ::unsetenv("CORVANE_RUNTIME_DIR");
    }

    // Handles what the link received until `done`, within a bound.
    template <typename Done>
    bool dispatchUntil(Done done, std::chrono::milliseconds bound = 10s) {
        const auto end = std::chrono::steady_clock::now() + bound;
        // The condition is looked at before the deadline, so one that already holds succeeds
        // without dispatching anything.
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            link_.dispatchPending();
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    fs::path helper() const {
        return fs::read_symlink("/proc/self/exe").parent_path() / "handler_bridge_fake_peer_helper";
    }

    // Runs the steps from the fake peer process while this thread handles the link.
    std::vector<Outcome> runPeer(const std::vector<Step>& steps) {
        const fs::path script = temp_.path() / "script";
        const fs::path out = temp_.path() / "out";
        {
            // The enclosing block closes the stream, and so writes the file out, before the helper
            // starts reading it.
            std::ofstream s(script, std::ios::binary);
            for (const Step& step : steps) {
                std::uint8_t head[8];
                // Little-endian, kind before length: kind 516 becomes 04 02 00 00.
                sim::putLe32(head, step.kind);
                sim::putLe32(head + 4, std::uint32_t(step.data.size()));
                s.write(reinterpret_cast<const char*>(head), 8);
                s.write(reinterpret_cast<const char*>(step.data.data()), std::streamsize(step.data.size()));
            }
        }
        const auto started = platform::startProcess(helper(), {"send", runtime_.string(), "CORVANE", script.string(), out.string()},
                                                    platform::ProcessOptions::noWait(false));
        EXPECT_TRUE(started.started) << started.error;
        // The peer's messages are handled here, on the link's owner thread.
        const auto end = std::chrono::steady_clock::now() + 20s;
        // Stays -1 when the time runs out; WIFEXITED is false for that value, so a helper that
        // hangs fails the test.
        int status = -1;
        while (std::chrono::steady_clock::now() < end) {
            link_.dispatchPending();
            // WNOHANG, because the helper waits in each send for an answer that only this thread's
            // dispatching gives; a blocking wait would stop both.
            const pid_t done = ::waitpid(started.pid, &status, WNOHANG);
            if (done == started.pid) break;
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fake peer failed";
        std::ifstream in(out, std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        std::vector<Outcome> outcomes;
        std::size_t at = 0;
        // A step begins with 8 bytes of answer and 4 of count; with one echo of 516 bytes it takes
        // 12 + 4 + 516 = 532.
        while (at + 12 <= bytes.size()) {
            Outcome o;
            o.answer = std::int64_t(sim::le64(&bytes[at]));
            const std::uint32_t count = sim::le32(&bytes[at + 8]);
            at += 12;
            for (std::uint32_t n = 0; n < count && at + 4 <= bytes.size(); ++n) {
                const std::uint32_t length = sim::le32(&bytes[at]);
                at += 4;
                o.echoes.emplace_back(bytes.begin() + long(at), bytes.begin() + long(at + length));
                at += length;
            }
            outcomes.push_back(std::move(o));
        }
        return outcomes;
    }

    platform::test_support::TempFolder temp_{"corvane-bridge"};
    fs::path runtime_;
    FakeWindow window_;
    std::atomic<int> arrivals_{0};  // messages and closes the link has queued for this thread
    platform::LocalLink link_{[this](const platform::LinkMessage& m, const platform::LinkPeerRef& from, int depth) {
                                  return m.message == WM_COPYDATA ? bridge_->onCopyData(m, from, depth) : 0;
                              },
                              [this] { ++arrivals_; }};
    // Declared after link_ and window_, to which it holds references, so it would be destroyed
    // before them even without TearDown.
    std::unique_ptr<TMainWindowBridge> bridge_;
    std::vector<int> finds_;
};

}  // namespace bridge_test
