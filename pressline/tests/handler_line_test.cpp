// Pressline as a user runs it (a process of its own, offscreen) on a simulated line whose drives
// take a device's time for every command, with a handler machine on loopback that reaches it over
// the TCP plug-in or over the bridge program Pressline starts:
//  - a start that selects a slot whose run goes is answered with the outcome of that run, never
//    with what the slot's run before it left;
//  - three starts across a Pressline stopped for 6.5 s get three answers, each with its own batch;
//  - a seventeenth start waiting for its slots is answered;
//  - a bridge program that Pressline started and that ended is not left defunct.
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
#include "handler/bridge/bridge_record_io.h"
#include "line_process.h"
#include "platform/local_link.h"
#include "transport_test_support.h"

namespace {

using namespace line_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using transport_test::FakeTcpHandler;
using transport_test::FakeUdpHandler;

constexpr int kDrives = 3;
constexpr auto kReplyBound = 120s;  // a generous bound for a run on a timed drive, never a measure

// Pressline's words for the plug-ins: [ST mask] starts and is answered [OK codes] once the runs
// end; [?mask] is answered at once; [EX] ends Pressline. Code 0 is P, 1 (no device) N, others in
// four hex digits.
const char* const kPluginDictionary =
    "[COMMAND]\r\nPREFIX=[\r\nSUFFIX=]\r\nHELLO=HELLO\r\nCOUNT=3\r\n"
    "CONTEXT_00=ST\r\nRESPONSE_00=OK\r\nHAS_SPACE_00=1\r\nFEED_BACK_00=1\r\nACTION_CODE_00=16\r\n"
    "CONTEXT_01=?\r\nRESPONSE_01=RS\r\nHAS_SPACE_01=1\r\nFEED_BACK_01=1\r\nACTION_CODE_01=0\r\n"
    "CONTEXT_02=EX\r\nRESPONSE_02=EX\r\nFEED_BACK_02=0\r\nACTION_CODE_02=23\r\n"
    "[STATUS]\r\nCOUNT=2\r\nSEPARATE_BY_SPACE=1\r\nLENGTH=4\r\nBASE=X\r\n"
    "ERROR_CODE_00=0\r\nSTATUS_CODE_00=P\r\nERROR_CODE_01=1\r\nSTATUS_CODE_01=N\r\n";

// The bridge program's words: [START mask] is answered [STARTED word ...] with sixteen words.
const char* const kBridgeDictionary =
    "[STATUS]\r\nSTATUS_COUNT=5\r\nSTATUS_SPACE_EN=1\r\nSTATUS_00=EMPTY\r\nSTATUS_01=IDLE\r\nSTATUS_02=PASS\r\n"
    "STATUS_03=SKIP\r\nSTATUS_04=FAIL\r\nHELLO=[HELLO]\r\n"
    "[COMMANDS]\r\nCOMMAND_COUNT=1\r\nCOMMAND_PREFIX=[\r\nCOMMAND_SUFFIX=]\r\n"
    "COMMAND_NAME_00=START\r\nCOMMAND_OP_00=2\r\nCOMMAND_RESPOND_00=STARTED\r\n";

// The words of a framed reply; none when no whole reply came.
std::vector<std::string> words(const std::string& reply) {
    if (reply.size() < 2 || reply.front() != '[' || reply.back() != ']') return {};
    std::istringstream in(reply.substr(1, reply.size() - 2));
    std::vector<std::string> all;
    for (std::string word; in >> word;) all.push_back(word);
    return all;
}

// What /proc says of a process: its state letter ('Z' defunct), or 0 when there is no such
// process (it was reaped).
char processState(pid_t pid) {
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

enum class Catalog { Plugin = 1, UdpPlugin = 2, Bridge = 4 };

const char* catalogName(Catalog catalog) {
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
        std::ofstream(bin / "dictionary.ini", std::ios::binary)
            << (catalog == Catalog::Bridge ? kBridgeDictionary : kPluginDictionary);
        std::ofstream(bin / "AutoHandler.xml")
            << "<AutoHandler><Plugin src=\"libQuillon.so\" id=\"1\"/><Plugin src=\"libRavelin.so\" id=\"2\"/></AutoHandler>";
        if (!fs::exists(bin / "velmar-program")) {
            fs::rename(bin / "velmar", bin / "velmar-program");
            std::ofstream(bin / "velmar") << "#!/bin/sh\necho $$ >>'" << bridgeStarts().string() << "'\nexec '"
                                          << (bin / "velmar-program").string() << "' --program-folder '" << bin.string()
                                          << "'\n";
            fs::permissions(bin / "velmar", fs::perms::owner_all);
        }
    }
    void startPressline(Catalog catalog) {
        configure(catalog);
        const fs::path bin = folder_.bin();
        pressline_.emplace(std::vector<std::string>{(bin / "pressline").string(), "--sim", "--no-splash"},
                           folder_.environment(), folder_.log("pressline.log"));
        ASSERT_TRUE(pressline_->started());
        catalog_ = catalog;
        if (catalog != Catalog::UdpPlugin) ASSERT_TRUE(handler_.accept(60s)) << readText(folder_.log("pressline.log"));
        ASSERT_EQ(reply(60s), "[HELLO]") << "the greeting";
        // Every drive identified: none reported as without a device any more.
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
};

// Slot 1 passed for start A. B runs it again on a drive that now fails; C selects it 1 s later,
// while B's run goes: both answers carry B's failure, B's first. Then the other way round: the
// drive passes again, and D and E both carry D's pass.
TEST_P(HandlerLine, AStartOfARunningSlotIsAnsweredWithTheOutcomeOfTheRunInProgress) {
    startPressline(GetParam());
    ASSERT_EQ(startSlots("1").at(0), passed());

    for (const bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "the drive now fails" : "the drive passes again");
        ASSERT_TRUE(failRuns(0, fails));
        const int runs = runsLogged();
        sendStart("1");
        std::this_thread::sleep_for(1s);
        sendStart("1");
        const std::vector<std::string> first = answer(), second = answer();
        ASSERT_GE(first.size(), 2u);
        ASSERT_GE(second.size(), 2u);
        EXPECT_EQ(runsLogged(), runs + 1) << "the second start found the first one's run going";
        if (fails) {
            EXPECT_NE(first[1], passed()) << "B's run failed";
        } else {
            EXPECT_EQ(first[1], passed()) << "D's run passed";
        }
        EXPECT_EQ(second[1], first[1]) << "C (E) got the outcome of the run it found going";
    }
}

// Slot 1's drive passed; the handler swaps it (unplugs it and plugs another on the same port at
// once) for a drive that takes longer to identify than the settling after a device change, and
// whose erase fails. A status query while the new drive is identified reports it idle, not the old
// pass; the three starts sent 0.5 to 4 s after the swap are answered once it is identified, each
// with a run of the new drive: its failure.
TEST_P(HandlerLine, StartsAfterADriveSwapAreAnsweredWithRunsOfTheNewDrive) {
    startPressline(GetParam());
    ASSERT_EQ(startSlots("1").at(0), passed());
    ASSERT_TRUE(sim({"fault", spare(), "action=delay delay_ms=120 nth=1 count=60"}));
    ASSERT_TRUE(sim({"fault", spare(), "op=0xCD action=fail count=0"}));
    ASSERT_TRUE(sim({"unplug", drive(0)}));
    ASSERT_TRUE(sim({"plug", spare(), "1", "1"}));
    const auto swapped = Clock::now();
    std::this_thread::sleep_until(swapped + 500ms);
    sendStart("1");
    if (GetParam() != Catalog::Bridge) {
        std::this_thread::sleep_until(swapped + 1000ms);
        EXPECT_EQ(status("1"), std::vector<std::string>{"0031"}) << "idle until identified";
    }
    for (const auto at : {2000ms, 4000ms}) {
        std::this_thread::sleep_until(swapped + at);
        sendStart("1");
    }
    const std::string failed = GetParam() == Catalog::Bridge ? "FAIL" : "6002";
    for (int start = 0; start < 3; ++start) {
        const std::vector<std::string> slots = answer();
        ASSERT_GE(slots.size(), 2u) << "start " << start + 1 << ": " << readText(folder_.log("pressline.log"));
        EXPECT_EQ(slots[1], failed) << "start " << start + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Handlers, HandlerLine, ::testing::Values(Catalog::Plugin, Catalog::Bridge),
                         [](const auto& info) { return catalogName(info.param); });

// Every handler's answer of a drive that failed: MP_OPTION "Sorting" runs a first erase, and the
// second drive fails every erase command. The start's answer and a status query say that the drive
// failed (the erase stage's code, 6002, through the plug-ins; FAIL through the bridge program);
// the production log says so too.
class HandlerAnswers : public HandlerLine {};

TEST_P(HandlerAnswers, ADriveFailingInTheFirstEraseIsAnsweredAsFailed) {
    setKey(folder_.bin() / "simline.cfg", "BIN_MP", "MP_OPTION", "Sorting");
    // No device's time here: the sorting reads every page.
    for (int slot = 0; slot < kDrives; ++slot) ASSERT_TRUE(sim({"fault", drive(slot), "--clear"}));
    ASSERT_TRUE(sim({"fault", drive(1), "op=0xCD action=fail count=0"}));
    startPressline(GetParam());
    const int runs = runsLogged();
    const std::vector<std::string> slots = startSlots("11");
    ASSERT_GE(slots.size(), 2u) << readText(folder_.log("pressline.log"));
    EXPECT_EQ(slots[0], passed());
    const std::string failed = GetParam() == Catalog::Bridge ? "FAIL" : "6002";
    EXPECT_EQ(slots[1], failed);
    if (GetParam() != Catalog::Bridge) EXPECT_EQ(status("11"), (std::vector<std::string>{passed(), failed}));
    ASSERT_EQ(runsLogged(), runs + 2);
    std::string log;
    for (const auto& file : fs::directory_iterator(folder_.bin() / "log/production")) log += readText(file.path());
    EXPECT_NE(log.find("fail -- usb:01"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Handlers, HandlerAnswers, ::testing::Values(Catalog::Plugin, Catalog::UdpPlugin, Catalog::Bridge),
                         [](const auto& info) { return catalogName(info.param); });

class TcpPluginLine : public HandlerLine {
protected:
    void endWhileAStartRuns(bool exitCommand) {
        startPressline(Catalog::Plugin);
        sendStart("1");
        const auto deadline = Clock::now() + kReplyBound;
        while (status("1") != std::vector<std::string>{"0031"}) {
            ASSERT_LT(Clock::now(), deadline) << "the run never went";
            std::this_thread::sleep_for(100ms);
        }
        if (exitCommand) {
            sendText("[EX]");
        } else {
            pressline_->signal(SIGTERM);
        }
        ASSERT_TRUE(pressline_->wait(60s).has_value()) << readText(folder_.log("pressline.log"));
        pressline_.reset();
        EXPECT_EQ(reply(1s), "") << "no answer";
        const std::string log = systemLog();
        EXPECT_NE(log.find("no answer to batch 1 (slots 1): the program closes before its runs ended"), std::string::npos)
            << log;
    }
    // The system log of the program folder, every day's.
    std::string systemLog() const {
        std::string log;
        for (const auto& file : fs::directory_iterator(folder_.bin() / "log"))
            if (file.is_regular_file()) log += readText(file.path());
        return log;
    }
};

// The handler machine sends its start and then ends its sending (a TCP half-close), as a handler
// that has nothing more to say may: it still reads, and gets the start's answer when the run ends.
TEST_F(TcpPluginLine, AHandlerThatEndedItsSendingAfterItsStartGetsItsAnswer) {
    startPressline(Catalog::Plugin);
    sendStart("1");
    handler_.endSending();
    const std::vector<std::string> slots = answer();
    ASSERT_EQ(slots.size(), 2u) << readText(folder_.log("pressline.log")) << systemLog();
    EXPECT_EQ(slots[1], passed());
    EXPECT_EQ(systemLog().find("not sent"), std::string::npos) << systemLog();
}

// Pressline ends, by the handler's exit command or a termination signal, while the run of a start
// goes: the start gets no answer, and the system log says which batch and slots went unanswered.
TEST_F(TcpPluginLine, AStartLeftUnansweredByTheExitCommandIsInTheLogWithItsBatchAndSlots) { endWhileAStartRuns(true); }
TEST_F(TcpPluginLine, AStartLeftUnansweredByATerminationIsInTheLogWithItsBatchAndSlots) { endWhileAStartRuns(false); }

class BridgeLine : public HandlerLine {};

// Pressline is stopped (SIGSTOP) for 6.5 s from just before the first of three starts: the bridge
// program's send of that start runs out of time, yet Pressline takes it once it goes on. Each start
// asks for one drive and one empty slot of its own: each answer carries its own batch (its drive
// passed, its empty slot skipped), in order, and no fourth answer follows.
TEST_F(BridgeLine, ThreeStartsAcrossAStalledPresslineGetThreeAnswersEachWithItsOwnBatch) {
    startPressline(Catalog::Bridge);
    const auto stopped = Clock::now();
    pressline_->signal(SIGSTOP);
    sendStart("1001");
    std::this_thread::sleep_for(500ms);
    sendStart("01001");
    sendStart("001001");
    std::this_thread::sleep_until(stopped + 6500ms);
    pressline_->signal(SIGCONT);

    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE("start " + std::to_string(start + 1));
        std::vector<std::string> slots = answer();
        ASSERT_EQ(slots.size(), 17u) << "the reply word and sixteen slots";
        slots.erase(slots.begin());
        EXPECT_EQ(slots[std::size_t(start)], "PASS") << "its own drive";
        for (int empty = kDrives; empty < 16; ++empty)
            EXPECT_EQ(slots[std::size_t(empty)], empty == kDrives + start ? "SKIP" : "EMPTY") << "slot " << empty + 1;
    }
    EXPECT_TRUE(handler_.silent(3s)) << "one answer per start";
}

// Seventeen starts of slot 1 at once: the first one's run is going when the others come, so all
// seventeen wait for it together, and every one is answered with it.
TEST_F(BridgeLine, ASeventeenthStartWaitingForItsSlotsIsAnswered) {
    startPressline(Catalog::Bridge);
    const int runs = runsLogged();
    for (int start = 0; start < 17; ++start) sendStart("1");
    for (int start = 0; start < 17; ++start) {
        const std::vector<std::string> slots = answer();
        ASSERT_EQ(slots.size(), 17u) << "start " << start + 1;
        EXPECT_EQ(slots[1], "PASS") << "start " << start + 1;
    }
    EXPECT_EQ(runsLogged(), runs + 1) << "one run answered them all";
    EXPECT_TRUE(handler_.silent(2s));
}

// The bridge program Pressline started is killed while the batch of its start runs (slot 1, whose
// erases take seconds), and another one is started in its place and pointed at the handler
// machine. Its first start is answered with its own batch (slot 2 passed, the empty slot 5
// skipped), never with the dead program's (the empty slot 4 skipped), whose report goes to no one.
TEST_F(BridgeLine, ARestartedBridgeProgramsFirstStartIsAnsweredWithItsOwnBatch) {
    ASSERT_TRUE(sim({"fault", drive(0), "op=0xCD nth=1 count=3 action=delay delay_ms=2000"}));
    startPressline(Catalog::Bridge);
    const pid_t first = pid_t(std::atol(readText(bridgeStarts()).c_str()));
    ASSERT_GT(first, 0);
    sendStart("1001");
    std::this_thread::sleep_for(1s);  // taken by Pressline, slot 1 runs
    ASSERT_EQ(::kill(first, SIGKILL), 0);

    const fs::path bin = folder_.bin();
    ownBridge_.emplace(std::vector<std::string>{(bin / "velmar-program").string(), "--program-folder", bin.string()},
                       folder_.environment(), folder_.log("own-bridge.log"));
    ASSERT_TRUE(ownBridge_->started());
    // The operator points the new program at the handler machine, as Pressline's record of its
    // address did for the first.
    TBridgeRecord address{};
    address.setCommand(kBridgeNoOperation);
    const std::uint8_t loopback[4] = {127, 0, 0, 1};
    std::copy(loopback, loopback + 4, address.ipv4());
    address.setPort(handler_.port());
    platform::LocalLink link([](const platform::LinkMessage&, const platform::LinkPeerRef&, int) -> std::int64_t { return 0; },
                             [] {});
    bool pointed = false;
    for (const auto until = Clock::now() + 30s; !pointed && Clock::now() < until; std::this_thread::sleep_for(50ms)) {
        const auto peer = link.connect(folder_.runtime() / "VELMAR.link");
        pointed = peer && link.send(peer, bridgeMessage(address), 5s).has_value();
    }
    ASSERT_TRUE(pointed) << readText(folder_.log("own-bridge.log"));
    ASSERT_TRUE(handler_.accept(30s));

    sendStart("01001");
    std::vector<std::string> slots = answer();
    ASSERT_EQ(slots.size(), 17u) << "the reply word and sixteen slots";
    EXPECT_EQ(slots[2], "PASS") << "its own drive";
    EXPECT_EQ(slots[4], "EMPTY") << "not the dead program's batch";
    EXPECT_EQ(slots[5], "SKIP") << "its own empty slot";
    // The dead program's batch ends: its report goes to no one.
    const auto logged = [&] {
        std::string log;
        for (const auto& file : fs::directory_iterator(bin / "log"))
            if (file.is_regular_file()) log += readText(file.path());
        return log.find("goes to no other") != std::string::npos;
    };
    for (const auto until = Clock::now() + kReplyBound; !logged() && Clock::now() < until;) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(logged());
    EXPECT_TRUE(handler_.silent(1s)) << "one answer";
}

// A bridge program already serves the link: the one Pressline starts ends at once, and Pressline
// reaps it while it runs on.
TEST_F(BridgeLine, TheBridgeProgramPresslineStartedLeavesNoDefunctProcessWhenItEnds) {
    configure(Catalog::Bridge);
    const fs::path bin = folder_.bin();
    ownBridge_.emplace(std::vector<std::string>{(bin / "velmar-program").string(), "--program-folder", bin.string()},
                       folder_.environment(), folder_.log("own-bridge.log"));
    ASSERT_TRUE(ownBridge_->started());
    const auto served = Clock::now() + 60s;
    while (!fs::exists(folder_.runtime() / "VELMAR.link") && Clock::now() < served) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(folder_.runtime() / "VELMAR.link"));

    startPressline(Catalog::Bridge);
    ASSERT_EQ(startSlots("1").at(0), "PASS") << "the first bridge serves the line";
    const std::string started = readText(bridgeStarts());
    ASSERT_FALSE(started.empty()) << "Pressline started its bridge program";
    const pid_t second = pid_t(std::atol(started.c_str()));
    const auto deadline = Clock::now() + 20s;
    while (processState(second) != 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(processState(second), 0) << "left defunct (state " << processState(second) << ")";
    EXPECT_TRUE(pressline_->running());
}

}  // namespace
