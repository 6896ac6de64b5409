#pragma once
// Pressline as a user runs it (a process of its own, offscreen) on a simulated line whose drives
// take a device's time for every command, with a handler machine on loopback that reaches it over
// the TCP or UDP plug-in or over the bridge program (serving before Pressline starts): the line,
// the handler's words, and what the handler machine sends and gets.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/access_ini.h"
#include "line_process.h"
#include "platform/link_socket.h"
#include "transport_test_support.h"

namespace handler_line {

using namespace line_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using transport_test::FakeTcpHandler;
using transport_test::FakeUdpHandler;

inline constexpr int kDrives = 3;
inline constexpr auto kReplyBound = 120s;  // a generous bound for a run on a timed drive, never a measure

// Pressline's words for the plug-ins: [ST mask] starts and is answered [OK codes] once the runs
// end; [?mask] is answered at once, and so is the stop [SP mask]; [EX] ends Pressline. Code 0 is
// P, 1 (no device) N, others in four hex digits.
inline const char* const kPluginDictionary =
    "[COMMAND]\r\nPREFIX=[\r\nSUFFIX=]\r\nHELLO=HELLO\r\nCOUNT=4\r\n"
    "CONTEXT_00=ST\r\nRESPONSE_00=OK\r\nHAS_SPACE_00=1\r\nFEED_BACK_00=1\r\nACTION_CODE_00=16\r\n"
    "CONTEXT_01=?\r\nRESPONSE_01=RS\r\nHAS_SPACE_01=1\r\nFEED_BACK_01=1\r\nACTION_CODE_01=0\r\n"
    "CONTEXT_02=EX\r\nRESPONSE_02=EX\r\nFEED_BACK_02=0\r\nACTION_CODE_02=23\r\n"
    "CONTEXT_03=SP\r\nRESPONSE_03=SP\r\nHAS_SPACE_03=1\r\nFEED_BACK_03=1\r\nACTION_CODE_03=21\r\n"
    "[STATUS]\r\nCOUNT=2\r\nSEPARATE_BY_SPACE=1\r\nLENGTH=4\r\nBASE=X\r\n"
    "ERROR_CODE_00=0\r\nSTATUS_CODE_00=P\r\nERROR_CODE_01=1\r\nSTATUS_CODE_01=N\r\n";

// The bridge program's words: [START mask] is answered [STARTED word ...] with sixteen words.
inline const char* const kBridgeDictionary =
    "[STATUS]\r\nSTATUS_COUNT=5\r\nSTATUS_SPACE_EN=1\r\nSTATUS_00=EMPTY\r\nSTATUS_01=IDLE\r\nSTATUS_02=PASS\r\n"
    "STATUS_03=SKIP\r\nSTATUS_04=FAIL\r\nHELLO=[HELLO]\r\n"
    "[COMMANDS]\r\nCOMMAND_COUNT=1\r\nCOMMAND_PREFIX=[\r\nCOMMAND_SUFFIX=]\r\n"
    "COMMAND_NAME_00=START\r\nCOMMAND_OP_00=2\r\nCOMMAND_RESPOND_00=STARTED\r\n";

// The words of a framed reply; none when no whole reply came.
inline std::vector<std::string> words(const std::string& reply) {
    if (reply.size() < 2 || reply.front() != '[' || reply.back() != ']') return {};
    std::istringstream in(reply.substr(1, reply.size() - 2));
    std::vector<std::string> all;
    for (std::string word; in >> word;) all.push_back(word);
    return all;
}

// What /proc says of a process: its state letter ('Z' defunct, 'X' being reaped), or 0 when there
// is no such process (it was reaped).
inline char processState(pid_t pid) {
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

enum class Catalog { Plugin = 1, UdpPlugin = 2, Bridge = 4 };

inline const char* catalogName(Catalog catalog) {
    switch (catalog) {
    case Catalog::Plugin: return "TcpPlugin";
    case Catalog::UdpPlugin: return "UdpPlugin";
    case Catalog::Bridge: break;
    }
    return "Bridge";
}

class HandlerLine : public ::testing::TestWithParam<Catalog> {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.prepare({"--new-line", "--devices", std::to_string(kDrives), "--no-auto-production"}));
        // The line made again of drives whose every command takes a device's time.
        const fs::path timed = folder_.root() / "timed-profile.ini";
        std::ofstream(timed, std::ios::binary) << readText(folder_.bin() / "sim-line-files/profile.ini")
                                               << "\n[TIMING]\nREAL_TIME=1\n";
        fs::remove_all(folder_.line());
        ASSERT_TRUE(sim({"create", "--hubs", "2", "--ports", "8", "--devices", std::to_string(kDrives + 1), "--profile",
                         timed.string(), "--blank"}));
        for (int slot = 0; slot < kDrives; ++slot) ASSERT_TRUE(slowDown(slot));
        // A spare drive off the line, for a swap.
        ASSERT_TRUE(sim({"unplug", spare()}));
    }
    void TearDown() override {
        if (pressline_) {
            pressline_->signal(SIGCONT);
            pressline_->signal(SIGTERM);
            EXPECT_EQ(pressline_->wait(60s), 0) << readText(folder_.log("pressline.log"));
        }
        if (ownBridge_) {
            ownBridge_->signal(SIGTERM);
            ownBridge_->wait(60s);
        }
    }

    std::string drive(int slot) const { return "dev0" + std::to_string(slot + 1); }
    std::string spare() const { return drive(kDrives); }
    ::testing::AssertionResult sim(std::vector<std::string> args) {
        args.insert(args.begin(), (folder_.bin() / "corvane-sim").string());
        return folder_.runToEnd(args, "sim.log");
    }
    ::testing::AssertionResult slowDown(int slot) {
        return sim({"fault", drive(slot), "action=delay delay_ms=4 ms_per_mib=40 count=0"});
    }
    // From the next run on, the drive's runs fail (its information pages cannot be written, so
    // its serial number cannot, at the run's end) or pass again.
    ::testing::AssertionResult failRuns(int slot, bool fail) {
        if (fail) return sim({"fault", drive(slot), "op=0xD3 count=0 action=fail"});
        if (auto cleared = sim({"fault", drive(slot), "--clear"}); !cleared) return cleared;
        return slowDown(slot);
    }

    void setKey(const fs::path& file, const std::string& section, const std::string& key, const std::string& value) {
        TAccessIni ini;
        ini.setFileName(file.string());
        ASSERT_TRUE(ini.writeString(section, key, value)) << file << " " << section << " " << key;
    }

    // A bridge program may be reading the file: a new file is written and renamed over it, so it
    // reads the old text or the new, never a file cut short.
    static void replaceFile(const fs::path& file, const std::string& text) {
        const fs::path next = file.string() + ".new";
        {
            std::ofstream out(next, std::ios::binary);
            out << text;
            ASSERT_TRUE(out.flush()) << next;
        }
        fs::rename(next, file);
    }

    // The handler of the catalog reaches the handler machine here; the line's drives may run
    // again. The bridge program in the folder notes each start of it in bridge-starts.txt.
    void configure(Catalog catalog) {
        const fs::path bin = folder_.bin();
        const fs::path cfg = bin / "simline.cfg";
        setKey(cfg, "BIN_MP", "REPRODUCTION", "1");
        setKey(cfg, "AUTO_HANDLER", "CATALOG", std::to_string(int(catalog)));
        setKey(cfg, "AUTO_HANDLER", "IP", "127.0.0.1");
        setKey(cfg, "AUTO_HANDLER", "PORT", std::to_string(catalog == Catalog::UdpPlugin ? udp_.port() : handler_.port()));
        setKey(bin / "default.ini", "DATA_SOURCE", "AUTO_HANDLER_DICTIONARY", "dictionary.ini");
        replaceFile(bin / "dictionary.ini", catalog == Catalog::Bridge ? bridgeDictionary_ : kPluginDictionary);
        replaceFile(bin / "AutoHandler.xml",
                    "<AutoHandler><Plugin src=\"libQuillon.so\" id=\"1\"/><Plugin src=\"libRavelin.so\" id=\"2\"/></AutoHandler>");
        if (!fs::exists(bin / "velmar-program")) {
            fs::rename(bin / "velmar", bin / "velmar-program");
            std::ofstream(bin / "velmar") << "#!/bin/sh\necho $$ >>'" << bridgeStarts().string() << "'\nexec '"
                                          << (bin / "velmar-program").string() << "' --program-folder '" << bin.string()
                                          << "'\n";
            fs::permissions(bin / "velmar", fs::perms::owner_all);
        }
    }
    // The bridge program started by the test, as an operator starts it before Pressline, and
    // waited for until its link takes connections: Pressline looks for it only three times, 500 ms
    // apart, and a bridge program that Pressline itself starts may still be loading then (a loaded
    // machine), so its address record would be dropped and the handler machine never reached.
    void startBridge() {
        configure(Catalog::Bridge);
        const fs::path bin = folder_.bin();
        ownBridge_.emplace(std::vector<std::string>{(bin / "velmar-program").string(), "--program-folder", bin.string()},
                           folder_.environment(), folder_.log("own-bridge.log"));
        ASSERT_TRUE(ownBridge_->started());
        const auto deadline = Clock::now() + 60s;
        while (!platform::link_socket::answersAt(bridgeLink()) && Clock::now() < deadline) {
            ASSERT_TRUE(ownBridge_->running()) << readText(folder_.log("own-bridge.log"));
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(platform::link_socket::answersAt(bridgeLink())) << readText(folder_.log("own-bridge.log"));
    }
    fs::path bridgeLink() const { return folder_.runtime() / "VELMAR.link"; }
    // With the bridge, one serves the link before Pressline starts (its own start of one then
    // ends at once), unless the test is of the one Pressline starts. `platformAsArgument`:
    // offscreen by the toolkit's argument alone, as a user without a display may start it, not by
    // its variable; the bridge program is then Pressline's own.
    void startPressline(Catalog catalog, bool platformAsArgument = false,
                        std::optional<std::chrono::milliseconds> identifyWait = std::nullopt) {
        if (catalog == Catalog::Bridge && !ownBridge_ && !platformAsArgument) {
            startBridge();
            if (HasFatalFailure()) return;
        }
        configure(catalog);
        const fs::path bin = folder_.bin();
        std::vector<std::string> argv = {(bin / "pressline").string(), "--sim", "--no-splash"};
        auto environment = folder_.environment();
        if (identifyWait) environment["CORVANE_HANDLER_IDENTIFY_WAIT_MS"] = std::to_string(identifyWait->count());
        if (platformAsArgument) {
            argv.insert(argv.end(), {"-platform", "offscreen"});
            environment["QT_QPA_PLATFORM"] = "";  // empty: the toolkit's default, as if unset
        }
        pressline_.emplace(argv, environment, folder_.log("pressline.log"));
        ASSERT_TRUE(pressline_->started());
        catalog_ = catalog;
        if (catalog != Catalog::UdpPlugin) { ASSERT_TRUE(handler_.accept(60s)) << readText(folder_.log("pressline.log")); }
        ASSERT_EQ(reply(60s), "[HELLO]") << "the greeting";
        if (catalog == Catalog::Bridge && ownBridge_) {
            // Pressline's own start of the bridge program ends at once. Waited for, so that one still
            // loading cannot take the link over once the test's has gone.
            const auto until = Clock::now() + 60s;
            pid_t own = 0;
            while ((own = pid_t(std::atol(readText(bridgeStarts()).c_str()))) <= 0 && Clock::now() < until)
                std::this_thread::sleep_for(20ms);
            ASSERT_GT(own, 0) << "Pressline started its bridge program";
            // Ended: reaped, defunct, or being reaped ('X', for a moment). Looked at once a turn:
            // a second look may find it between two of these.
            const auto ended = [&] {
                const char state = processState(own);
                return state == 0 || state == 'Z' || state == 'X';
            };
            bool gone = ended();
            for (; !gone && Clock::now() < until; gone = ended()) std::this_thread::sleep_for(20ms);
            ASSERT_TRUE(gone) << "Pressline's own bridge program ended";
        }
        // Every drive on its slot: none reported as without a device any more. A drive still being
        // identified reads as not ready; a start waits for its identification.
        const auto deadline = Clock::now() + kReplyBound;
        for (;;) {
            const std::vector<std::string> slots = catalog == Catalog::Bridge ? startSlots("0") : status(std::string(kDrives, '1'));
            ASSERT_GE(slots.size(), std::size_t(kDrives)) << readText(folder_.log("pressline.log"));
            if (std::count(slots.begin(), slots.begin() + kDrives, catalog == Catalog::Bridge ? "EMPTY" : "N") == 0) break;
            ASSERT_LT(Clock::now(), deadline) << "the line was not identified";
            std::this_thread::sleep_for(200ms);
        }
    }
    fs::path bridgeStarts() const { return folder_.root() / "bridge-starts.txt"; }

    // What the handler machine sends and the next whole reply it gets, over the catalog's link.
    void sendText(const std::string& text) {
        if (catalog_ == Catalog::UdpPlugin) udp_.sendTo(udp_.peerPort(), text);
        else handler_.send(text);
    }
    std::string reply(std::chrono::milliseconds bound = kReplyBound) {
        if (catalog_ != Catalog::UdpPlugin) return handler_.receiveThrough(']', bound);
        const std::string datagram = udp_.receive(bound);
        return datagram == "<none>" ? std::string() : datagram;
    }
    // The handler machine's start of the slots of `mask` (a character each, '1' to start).
    void sendStart(const std::string& mask) { sendText(catalog_ == Catalog::Bridge ? "[START " + mask + "]" : "[ST " + mask + "]"); }
    // The next answer: the reply word and one word per slot.
    std::vector<std::string> answer() { return words(reply()); }
    // The word of slot 1 in the answer to a start of `mask`; "<no answer>" when none came.
    std::string firstSlotOfStart(const std::string& mask) {
        const std::vector<std::string> slots = startSlots(mask);
        return slots.empty() ? "<no answer>" : slots.front();
    }
    // A start answered: the slots' words.
    std::vector<std::string> startSlots(const std::string& mask) {
        sendStart(mask);
        auto all = answer();
        if (!all.empty()) all.erase(all.begin());
        return all;
    }
    std::vector<std::string> status(const std::string& mask) {
        sendText("[?" + mask + "]");
        auto all = answer();
        if (!all.empty()) all.erase(all.begin());
        return all;
    }
    // The word of a passed slot.
    std::string passed() const { return catalog_ == Catalog::Bridge ? "PASS" : "P"; }
    // The runs that ended: one production-log line each.
    int runsLogged() const {
        int lines = 0;
        for (const auto& file : fs::directory_iterator(folder_.bin() / "log/production")) {
            const std::string text = readText(file.path());
            lines += int(std::count(text.begin(), text.end(), '\n'));
        }
        return lines;
    }

    TLineFolder folder_{"handler-line"};
    FakeTcpHandler handler_;
    FakeUdpHandler udp_;
    std::optional<Program> pressline_;
    std::optional<Program> ownBridge_;
    Catalog catalog_ = Catalog::Plugin;
    // The bridge program's words: kBridgeDictionary's, or more commands after its START.
    std::string bridgeDictionary_ = kBridgeDictionary;
};

}  // namespace handler_line
