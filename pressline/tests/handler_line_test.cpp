// Pressline as a user runs it on a timed line, with a handler machine on loopback (handler_line.h):
//  - a start that selects a slot whose run goes is answered with the outcome of that run, never
//    with what the slot's run before it left;
//  - three starts across a Pressline stopped for 6.5 s get three answers, each with its own batch;
//  - a handler that ended its sending after its start still gets the answer, and a start left
//    unanswered by the exit command or a termination is in the system log;
//  - a seventeenth start waiting for its slots is answered;
//  - a UDP handler polling faster than the plug-in's tick, with a burst among its queries, has
//    every query answered, in order, none of them left behind;
//  - a bridge program that Pressline started and that ended is not left defunct.
#include "handler_line.h"

#include <iostream>

#include "handler/bridge/bridge_record_io.h"
#include "platform/local_link.h"

namespace {

using namespace handler_line;

// Slot 1 passed for start A. B runs it again on a drive that now fails; C selects it 1 s later,
// while B's run goes: both answers carry B's failure, B's first. Then the other way round: the
// drive passes again, and D and E both carry D's pass.
TEST_P(HandlerLine, AStartOfARunningSlotIsAnsweredWithTheOutcomeOfTheRunInProgress) {
    ASSERT_NO_FATAL_FAILURE(startPressline(GetParam()));
    ASSERT_EQ(firstSlotOfStart("1"), passed());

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
// with a run of the new drive: its failure. The starts wait for the identification however long a
// loaded machine takes: the bound on that wait is the test's, as long as its wait for the answers.
TEST_P(HandlerLine, StartsAfterADriveSwapAreAnsweredWithRunsOfTheNewDrive) {
    ASSERT_NO_FATAL_FAILURE(startPressline(GetParam(), false, kReplyBound));
    ASSERT_EQ(firstSlotOfStart("1"), passed());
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
    ASSERT_NO_FATAL_FAILURE(startPressline(GetParam()));
    const int runs = runsLogged();
    const std::vector<std::string> slots = startSlots("11");
    ASSERT_GE(slots.size(), 2u) << readText(folder_.log("pressline.log"));
    EXPECT_EQ(slots[0], passed());
    const std::string failed = GetParam() == Catalog::Bridge ? "FAIL" : "6002";
    EXPECT_EQ(slots[1], failed);
    if (GetParam() != Catalog::Bridge) { EXPECT_EQ(status("11"), (std::vector<std::string>{passed(), failed})); }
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
        ASSERT_NO_FATAL_FAILURE(startPressline(Catalog::Plugin));
        sendStart("1");
        // The run has reached the card library (a status query cannot tell: an identified slot
        // reads as a running one).
        const auto deadline = Clock::now() + kReplyBound;
        while (systemLog().find("Open card stars! -- usb:00") == std::string::npos) {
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
    ASSERT_NO_FATAL_FAILURE(startPressline(Catalog::Plugin));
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

class UdpPluginLine : public HandlerLine {};

// The UDP handler queries every 0.4 s, faster than the plug-in's 0.5-s tick, for 16 s, and sends
// a burst of six queries at once half-way. Query k asks for k % 16 + 1 slots, so its answer is
// known by its length: every query is answered, in order. How late each answer came is measured
// and recorded; the bound on it is a safety net far above the tick or two an answer takes (a
// reader that took one datagram a tick would leave the last answers some 7 s behind).
TEST_F(UdpPluginLine, QueriesFasterThanTheTickAndABurstAreEachAnsweredInOrderNoneLeftBehind) {
    ASSERT_NO_FATAL_FAILURE(startPressline(Catalog::UdpPlugin));
    struct Exchange {
        Clock::time_point at;
        std::size_t slots;
    };
    std::vector<Exchange> queries, answers;
    const auto takeAnswers = [&](Clock::time_point until) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            const std::string got = reply(std::max(left, 0ms));
            if (got.empty()) return;
            const std::vector<std::string> all = words(got);
            answers.push_back({Clock::now(), all.empty() ? 0 : all.size() - 1});
        }
    };
    const auto query = [&] {
        const std::size_t slots = queries.size() % 16 + 1;
        queries.push_back({Clock::now(), slots});
        sendText("[?" + std::string(slots, '1') + "]");
    };
    const auto begin = Clock::now();
    for (int tick = 0; tick < 40; ++tick) {
        takeAnswers(begin + tick * 400ms);
        query();
        if (tick == 20)
            for (int burst = 0; burst < 6; ++burst) query();
    }
    const auto lastSent = Clock::now();
    while (answers.size() < queries.size() && Clock::now() < lastSent + 30s) takeAnswers(Clock::now() + 200ms);

    ASSERT_EQ(answers.size(), queries.size()) << readText(folder_.log("pressline.log"));
    std::vector<std::chrono::milliseconds> late;
    for (std::size_t n = 0; n < queries.size(); ++n) {
        EXPECT_EQ(answers[n].slots, queries[n].slots) << "answer " << n + 1 << " in order";
        late.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(answers[n].at - queries[n].at));
    }
    const auto worst = *std::max_element(late.begin(), late.end());
    std::vector<std::chrono::milliseconds> sorted = late;
    std::sort(sorted.begin(), sorted.end());
    RecordProperty("lateness_median_ms", std::to_string(sorted[sorted.size() / 2].count()));
    RecordProperty("lateness_max_ms", std::to_string(worst.count()));
    std::cout << "answers late by: median " << sorted[sorted.size() / 2].count() << " ms, burst";
    for (std::size_t n = 21; n < 27; ++n) std::cout << " " << late[n].count();
    std::cout << " ms, worst " << worst.count() << " ms\n";
    EXPECT_LT(worst, 5s) << "answers fell behind the queries";
}

class BridgeLine : public HandlerLine {};

// Pressline is stopped (SIGSTOP) for 6.5 s from just before the first of three starts: the bridge
// program's send of that start runs out of time, yet Pressline takes it once it goes on. Each start
// asks for one drive and one empty slot of its own: each answer carries its own batch (its drive
// passed, its empty slot skipped), in order, and no fourth answer follows.
TEST_F(BridgeLine, ThreeStartsAcrossAStalledPresslineGetThreeAnswersEachWithItsOwnBatch) {
    ASSERT_NO_FATAL_FAILURE(startPressline(Catalog::Bridge));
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
    ASSERT_NO_FATAL_FAILURE(startPressline(Catalog::Bridge));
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

// The bridge program serving the line is killed while the batch of its start runs (slot 1, whose
// erases take seconds), and another one is started in its place and pointed at the handler
// machine. Its first start is answered with its own batch (slot 2 passed, the empty slot 5
// skipped), never with the dead program's (the empty slot 4 skipped), whose report goes to no one.
TEST_F(BridgeLine, ARestartedBridgeProgramsFirstStartIsAnsweredWithItsOwnBatch) {
    ASSERT_TRUE(sim({"fault", drive(0), "op=0xCD nth=1 count=3 action=delay delay_ms=2000"}));
    ASSERT_NO_FATAL_FAILURE(startPressline(Catalog::Bridge));
    sendStart("1001");
    std::this_thread::sleep_for(1s);  // taken by Pressline, slot 1 runs
    ASSERT_TRUE(ownBridge_->running());
    ownBridge_->kill();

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
        const auto peer = link.connect(bridgeLink());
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

// Pressline started without a display, offscreen by its command line alone: the bridge program
// it starts (with no arguments of its) opens on the same platform and serves the line.
TEST_F(BridgeLine, ABridgeProgramStartedByAPresslineToldItsPlatformOnTheCommandLineServesTheLine) {
    ASSERT_NO_FATAL_FAILURE(startPressline(Catalog::Bridge, true));
    EXPECT_EQ(firstSlotOfStart("1"), "PASS");
}

// A bridge program already serves the link: the one Pressline starts ends at once, and Pressline
// reaps it while it runs on.
TEST_F(BridgeLine, TheBridgeProgramPresslineStartedLeavesNoDefunctProcessWhenItEnds) {
    ASSERT_NO_FATAL_FAILURE(startBridge());
    ASSERT_NO_FATAL_FAILURE(startPressline(Catalog::Bridge));
    ASSERT_EQ(firstSlotOfStart("1"), "PASS") << "the first bridge serves the line";
    const std::string started = readText(bridgeStarts());
    ASSERT_FALSE(started.empty()) << "Pressline started its bridge program";
    const pid_t second = pid_t(std::atol(started.c_str()));
    const auto deadline = Clock::now() + 20s;
    while (processState(second) != 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(processState(second), 0) << "left defunct (state " << processState(second) << ")";
    EXPECT_TRUE(pressline_->running());
}

}  // namespace
