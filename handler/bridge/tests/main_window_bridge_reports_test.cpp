// Reports and stops to bridge programs: each report goes back to the one that asked, and one
// that hangs, reads nothing or confirms nothing holds nothing up; what it did not get is logged.
#include <unistd.h>

#include <algorithm>
#include <future>

#include "main_window_bridge_fixture.h"
#include "platform/tests/hung_endpoint.h"

using namespace bridge_test;

// Two bridge programs ask for batches (one killed and started again): each report goes back to
// the one that asked for its batch; once that one has gone, its report goes to no other.
TEST_F(MainWindowBridgeTest, AReportGoesBackToTheBridgeProgramThatAskedAndToNoOther) {
    std::atomic<int> reports[2] = {0, 0};
    std::vector<std::unique_ptr<platform::test_support::LinkOwner>> peers;
    std::vector<platform::LinkPeerRef> toMain;
    for (int n = 0; n < 2; ++n) {
        peers.push_back(std::make_unique<platform::test_support::LinkOwner>(
            [&reports, n](platform::LocalLink&, const platform::LinkMessage& m, const platform::LinkPeerRef&, int) -> std::int64_t {
                if (m.message == WM_COPYDATA) ++reports[n];
                return 1;
            }));
        toMain.push_back(peers.back()->onOwner([](platform::LocalLink& link) { return link.connectTo("CORVANE"); }));
        ASSERT_TRUE(toMain.back());
        TBridgeRecord start = record(kBridgeStartByMask, 0);
        start.slotBytes()[n] = 1;
        auto answer = std::async(std::launch::async, [&] {
            return peers.back()->onOwner([&](platform::LocalLink& link) { return link.send(toMain.back(), bridgeMessage(start)); });
        });
        while (answer.wait_for(1ms) != std::future_status::ready) link_.dispatchPending();
        ASSERT_EQ(answer.get(), 1);
    }
    ASSERT_EQ(window_.askers.size(), 2u);
    ASSERT_NE(window_.askers[0], window_.askers[1]);

    const auto waitReports = [&](int first, int second) {
        for (int n = 0; n < 2000 && (reports[0] != first || reports[1] != second); ++n) std::this_thread::sleep_for(1ms);
        return reports[0] == first && reports[1] == second;
    };
    EXPECT_TRUE(bridge_->sendReport(record(kBridgeSlotStatus, 0), window_.askers[1]));
    EXPECT_TRUE(waitReports(0, 1));
    EXPECT_TRUE(bridge_->sendReport(record(kBridgeSlotStatus, 0), window_.askers[0]));
    EXPECT_TRUE(waitReports(1, 1));

    // The first program goes away: its next report is sent to no one, the second gets none of it.
    const auto gone = window_.askers[0];
    peers[0]->onOwner([](platform::LocalLink& link) { link.close(); });
    for (int n = 0; n < 2000 && gone->isOpen(); ++n) std::this_thread::sleep_for(1ms);
    link_.dispatchPending();
    EXPECT_FALSE(bridge_->sendReport(record(kBridgeSlotStatus, 0), gone));
    EXPECT_FALSE(bridge_->sendReport(record(kBridgeSlotStatus, 0), nullptr));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(waitReports(1, 1));
    ASSERT_FALSE(window_.log.empty());
    EXPECT_NE(window_.log.back().find("goes to no other"), std::string::npos) << window_.log.back();
}

// The bridge program sends a second stop before the first one's confirmation is in: this end
// confirms both, in the order they were sent, so every stop is answered once.
TEST_F(MainWindowBridgeTest, AStopTakenWhileTheEchoOfAnEarlierOneGoesBackIsConfirmedToo) {
    RecordingPeer peer(0);
    platform::LocalLink& peerLink = peer.link();
    const auto toMain = peer.connectToMain();
    ASSERT_TRUE(toMain);
    TBridgeRecord stops[2] = {record(kBridgeStop, 1), record(kBridgeStop, 1)};
    stops[0].slotBytes()[0] = 1;
    stops[1].slotBytes()[0] = 2;
    const auto waitArrivals = [&](int count) {
        for (int n = 0; n < 2000 && arrivals_.load() < count; ++n) std::this_thread::sleep_for(1ms);
        return arrivals_.load() >= count;
    };
    // The first from the program's own thread, which waits there for the echo; the second from
    // another of its threads. Both wait here before this end takes either.
    auto first = std::async(std::launch::async, [&] {
        return peer.owner().onOwner([&](platform::LocalLink& link) { return link.send(toMain, bridgeMessage(stops[0]), 5s); });
    });
    ASSERT_TRUE(waitArrivals(1));
    auto second = std::async(std::launch::async, [&] { return peerLink.send(toMain, bridgeMessage(stops[1]), 5s); });
    ASSERT_TRUE(waitArrivals(2));
    while (first.wait_for(1ms) != std::future_status::ready || second.wait_for(0ms) != std::future_status::ready)
        link_.dispatchPending();
    EXPECT_EQ(first.get(), 1);
    EXPECT_EQ(second.get(), 1);
    EXPECT_EQ(window_.ejects, 2);
    // The second was sent from a thread that only waits: its echo is taken by the program's own
    // thread, which may come to it after that send has returned.
    ASSERT_TRUE(peer.waitRecords(2)) << "each stop confirmed";
    const std::vector<TBridgeRecord> echoes = peer.records();
    ASSERT_EQ(echoes.size(), 2u) << "each stop confirmed";
    for (int n = 0; n < 2; ++n) {
        EXPECT_EQ(echoes[n].command(), kBridgeStop);
        EXPECT_EQ(echoes[n].slotBytes()[0], n + 1) << "in the order they were sent";
        EXPECT_EQ(echoes[n].acknowledge, 1);
    }
}

// A batch's report to a bridge program that hangs holds nothing up here: it goes onto the link at
// once, the program takes it when it runs again, and a report it has not confirmed in time is
// logged as such. A report the program confirms in time is not.
TEST_F(MainWindowBridgeTest, AReportToABridgeProgramThatHangsHoldsNothingUpAndIsLoggedAsNotConfirmed) {
    std::atomic<int> reports{0};
    platform::test_support::LinkOwner peer(
        [&](platform::LocalLink&, const platform::LinkMessage& m, const platform::LinkPeerRef&, int) -> std::int64_t {
            if (const auto r = readBridgeRecord(m); r && r->command() == kBridgeSlotStatus) ++reports;
            return 1;
        });
    const auto toMain = peer.onOwner([](platform::LocalLink& link) { return link.connectTo("CORVANE"); });
    ASSERT_TRUE(toMain);
    auto asked = std::async(std::launch::async, [&] {
        return peer.onOwner([&](platform::LocalLink& link) { return link.send(toMain, bridgeMessage(record(kBridgeStartByMask, 0))); });
    });
    while (asked.wait_for(1ms) != std::future_status::ready) link_.dispatchPending();
    ASSERT_EQ(asked.get(), 1);
    ASSERT_EQ(window_.askers.size(), 1u);
    const platform::LinkPeerRef asker = window_.askers[0];
    const auto notConfirmed = [&] {
        return std::count_if(window_.log.begin(), window_.log.end(),
                             [](const std::string& line) { return line.find("has not confirmed record 64") != std::string::npos; });
    };

    peer.pause(true);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(bridge_->sendReport(record(kBridgeSlotStatus, 0), asker));
    EXPECT_TRUE(bridge_->sendReport(record(kBridgeSlotStatus, 0), asker));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "nothing waits for the program that hangs";
    window_.fireTimers();
    EXPECT_EQ(notConfirmed(), 2) << ::testing::PrintToString(window_.log);
    // Nothing came back while the program hung: each answer from here on is one arrival.
    const int hung = arrivals_.load();
    peer.pause(false);
    for (int n = 0; n < 2000 && reports.load() < 2; ++n) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(reports.load(), 2) << "both taken once it runs again";
    // The two late answers are in before the next report's answer is waited for.
    for (int n = 0; n < 2000 && arrivals_.load() < hung + 2; ++n) std::this_thread::sleep_for(1ms);
    link_.dispatchPending();

    const int arrived = hung + 2;
    EXPECT_TRUE(bridge_->sendReport(record(kBridgeSlotStatus, 0), asker));
    for (int n = 0; n < 2000 && arrivals_.load() < arrived + 1; ++n) std::this_thread::sleep_for(1ms);
    link_.dispatchPending();
    window_.fireTimers();
    EXPECT_EQ(reports.load(), 3);
    EXPECT_EQ(notConfirmed(), 2) << "confirmed in time";
}

// The bridge program hangs (its thread takes nothing) right after it sent a command from another of
// its threads: the command is carried out and answered, its echo and a record sent of this end's own
// accord go onto the link, and this end goes on without waiting for either to be handled. Each is
// logged as not confirmed once its time is up; the program takes both, in order, when it runs again.
TEST_F(MainWindowBridgeTest, ABridgeProgramThatHangsHoldsUpNeitherTheEchoOfItsCommandNorARecordSentToIt) {
    RecordingPeer peer(1);
    platform::LocalLink& peerLink = peer.link();
    const auto toMain = peer.connectToMain();
    ASSERT_TRUE(toMain);

    peer.owner().pause(true);
    auto command = std::async(std::launch::async, [&] {
        return peerLink.send(toMain, bridgeMessage(record(kBridgeAcknowledge, 1)), 30s);
    });
    while (command.wait_for(1ms) != std::future_status::ready) link_.dispatchPending();
    EXPECT_EQ(command.get(), 1) << "carried out and answered";
    EXPECT_TRUE(bridge_->sendBridgeRecord(bridge_->handlerAddressRecord())) << "onto the link at once";
    EXPECT_TRUE(peer.records().empty()) << "the program still hangs";
    EXPECT_TRUE(window_.log.empty()) << ::testing::PrintToString(window_.log);

    window_.fireTimers();
    ASSERT_EQ(window_.log.size(), 2u) << ::testing::PrintToString(window_.log);
    EXPECT_NE(window_.log[0].find("has not confirmed record 0 sent back within 5000 ms"), std::string::npos) << window_.log[0];
    EXPECT_NE(window_.log[1].find("has not confirmed record 112 within 5000 ms"), std::string::npos) << window_.log[1];

    peer.owner().pause(false);
    ASSERT_TRUE(peer.waitRecords(2));
    const std::vector<TBridgeRecord> taken = peer.records();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].command(), kBridgeAcknowledge);
    EXPECT_EQ(taken[0].acknowledge, 1) << "the echo carries what the command wrote";
    EXPECT_EQ(taken[1].command(), kBridgeAnnounceAddress);
}

// A bridge program that sends a start and then reads nothing (its socket's buffer fills): every
// report goes onto the link at once while it provably reads nothing, and none waits for it. Once
// it has taken nothing for the link's bound it is dropped, and each report it did not get is in
// the log with its batch and slots: whether it went out or never left this end.
TEST_F(MainWindowBridgeTest, ABridgeProgramThatReadsNothingHoldsUpNoReportAndEachItDidNotGetIsLoggedWithItsBatch) {
    const int program = platform::test_support::rawConnect(platform::LocalLink::pathFor("CORVANE"));
    ASSERT_GE(program, 0);
    TBridgeRecord start = record(kBridgeStartByMask, 0);
    start.slotBytes()[0] = 1;
    platform::LinkFrame frame;
    frame.sequence = 1;
    frame.message = WM_COPYDATA;
    frame.param = TBridgeRecord::kSize;
    frame.data = bytesOf(start);
    const auto bytes = platform::encodeLinkFrame(frame);
    ASSERT_EQ(::send(program, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    ASSERT_TRUE(dispatchUntil([&] { return window_.askers.size() == 1; }));
    const platform::LinkPeerRef asker = window_.askers[0];
    const auto batch = [](int n) { return "report of batch " + std::to_string(n) + " (slots 1)"; };

    int sent = 0;
    for (int behind = 0; sent < 5000 && behind < 20; ++sent) {
        ASSERT_TRUE(bridge_->sendReport(record(kBridgeSlotStatus, 0), asker, batch(sent))) << sent;
        ASSERT_TRUE(asker->isOpen()) << sent;
        if (asker->waitingBytes() > 0) ++behind;
    }
    ASSERT_GT(asker->waitingBytes(), 0u) << "its socket took all " << sent << " reports";
    EXPECT_TRUE(window_.log.empty()) << ::testing::PrintToString(window_.log);

    link_.setWriteBound(100ms);
    const auto dropped = [&] {
        return !window_.log.empty() && window_.log.back().find("was dropped: it took nothing for 100 ms") != std::string::npos;
    };
    ASSERT_TRUE(dispatchUntil(dropped)) << ::testing::PrintToString(window_.log);
    ASSERT_EQ(window_.log.size(), std::size_t(sent) + 1) << "one line a report, and the drop";
    const std::string program_ = "the bridge program (process " + std::to_string(::getpid()) + ")";
    int wentOut = 0;
    for (int n = 0; n < sent; ++n) {
        const std::string& line = window_.log[std::size_t(n)];
        SCOPED_TRACE(line);
        EXPECT_EQ(line.rfind("Bridge: " + batch(n) + " ", 0), 0u) << "in the order sent";
        if (line.find(" went to " + program_ + ", but its link was dropped") != std::string::npos) {
            EXPECT_EQ(wentOut++, n) << "those that went out are the first ones";
        } else {
            EXPECT_NE(line.find(" not sent: its link was dropped: it took nothing"), std::string::npos);
        }
    }
    EXPECT_GT(wentOut, 0);
    EXPECT_LT(wentOut, sent);
    ::close(program);
}

// A bridge program that reads every record and confirms none holds nothing here for long: a
// report is given up once the link's answer bound runs out, or at once when the link's cap of
// records waiting for that program is reached (the oldest first), and each one given up is in the
// log with what it was. Neither the link nor the bridge keeps any of them after that.
TEST_F(MainWindowBridgeTest, ABridgeProgramThatReadsEveryRecordAndConfirmsNoneHoldsNothingForLong) {
    struct Case {
        const char* what;
        std::chrono::milliseconds bound;
        int reports;
        int givenUp;
        std::string why;
    };
    const int cap = int(platform::LocalLink::kMaxUnanswered);
    const Case cases[] = {
        {"its answer bound", 100ms, 3, 3, "has not confirmed it within 100 ms"},
        {"too many wait", 60s, cap + 2, 2,
         "has not confirmed it, and " + std::to_string(cap) + " records sent to it after it wait for confirmation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        window_.log.clear();
        window_.askers.clear();
        link_.setAnswerBound(c.bound);
        const int program = platform::test_support::rawConnect(platform::LocalLink::pathFor("CORVANE"));
        ASSERT_GE(program, 0);
        platform::LinkFrame frame;
        frame.sequence = 1;
        frame.message = WM_COPYDATA;
        frame.param = TBridgeRecord::kSize;
        frame.data = bytesOf(record(kBridgeStartByMask, 0));
        const auto bytes = platform::encodeLinkFrame(frame);
        ASSERT_EQ(::send(program, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
        ASSERT_TRUE(dispatchUntil([&] { return window_.askers.size() == 1; }));
        const platform::LinkPeerRef asker = window_.askers[0];
        // The program reads every record: its answer to the start, then the reports.
        auto read = std::async(std::launch::async, [&] {
            return platform::test_support::readFrames(program, std::size_t(c.reports) + 1, 20s).size();
        });
        const auto batch = [](int n) { return "report of batch " + std::to_string(n) + " (slots 1)"; };
        for (int n = 0; n < c.reports; ++n) ASSERT_TRUE(bridge_->sendReport(record(kBridgeSlotStatus, 0), asker, batch(n))) << n;
        EXPECT_EQ(read.get(), std::size_t(c.reports) + 1) << "it read them all";
        ASSERT_TRUE(dispatchUntil([&] { return window_.log.size() >= std::size_t(c.givenUp); }))
            << ::testing::PrintToString(window_.log);
        const std::string program_ = "the bridge program (process " + std::to_string(::getpid()) + ")";
        ASSERT_EQ(window_.log.size(), std::size_t(c.givenUp)) << ::testing::PrintToString(window_.log);
        for (int n = 0; n < c.givenUp; ++n)
            EXPECT_EQ(window_.log[std::size_t(n)], "Bridge: " + batch(n) + " is no longer waited for: " + program_ + " " + c.why);
        EXPECT_EQ(bridge_->unconfirmedRecords(), std::size_t(c.reports - c.givenUp));
        EXPECT_EQ(link_.unansweredSends(), std::size_t(c.reports - c.givenUp));
        EXPECT_TRUE(asker->isOpen());
        ::close(program);
        ASSERT_TRUE(dispatchUntil([&] { return !bridge_->bridgeWindow() && bridge_->unconfirmedRecords() == 0; }));
        window_.later.clear();  // the records' confirmation timers
    }
}

// A bridge program that hangs with its queue of connections full when the first record goes to
// it: the connect waits off this thread and counts as no failed try; the record goes out once
// the program takes the connection. One that never takes it fails the try after the connect's
// bound, and is tried again 500 ms later.
TEST_F(MainWindowBridgeTest, ABridgeProgramThatTakesNoConnectionHoldsUpNothingAndGetsTheRecordOnceItDoes) {
    {
        platform::test_support::HungEndpoint hung(platform::LocalLink::pathFor("VELMAR"), 0);
        ASSERT_TRUE(hung.fillQueue());
        EXPECT_FALSE(bridge_->announceHandler());
        EXPECT_TRUE(window_.later.empty()) << "no try failed";
        EXPECT_EQ(bridge_->waitingRecords(), 1u);
        ASSERT_GE(hung.accept(), 0);
        const int taken = hung.accept();
        ASSERT_GE(taken, 0);
        ASSERT_TRUE(dispatchUntil([&] { return bridge_->waitingRecords() == 0; }));
        const auto frames = platform::test_support::readFrames(taken, 1, 5s);
        ASSERT_EQ(frames.size(), 1u);
        const auto sent = readBridgeRecord({frames[0].message, frames[0].param, frames[0].data});
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->command(), kBridgeAnnounceAddress);
        EXPECT_TRUE(window_.log.empty()) << ::testing::PrintToString(window_.log);
    }
    ASSERT_TRUE(dispatchUntil([&] { return !bridge_->bridgeWindow(); })) << "its end closed";
    window_.later.clear();  // the record's confirmation timer
    window_.delays.clear();
    window_.log.clear();

    platform::test_support::HungEndpoint hung(platform::LocalLink::pathFor("VELMAR"), 0);
    ASSERT_TRUE(hung.fillQueue());
    EXPECT_FALSE(bridge_->announceHandler());
    ASSERT_TRUE(dispatchUntil([&] { return !window_.later.empty(); }));
    EXPECT_EQ(window_.delays, std::vector<std::chrono::milliseconds>{TMainWindowBridge::kFindPause});
    EXPECT_EQ(bridge_->waitingRecords(), 1u);
    ASSERT_EQ(window_.log.size(), 1u);
    EXPECT_NE(window_.log.back().find("no connection to the bridge program: the link " +
                                      platform::LocalLink::pathFor("VELMAR").string() + " took no connection within 1000 ms"),
              std::string::npos)
        << window_.log.back();
}

// The program closes: a record still waiting for the bridge program to be found, and a report the
// bridge program (hung) has not confirmed, are each in the log with what they were.
TEST_F(MainWindowBridgeTest, WhatTheBridgeProgramHasNotGotWhenTheProgramClosesIsLoggedWithWhatItWas) {
    EXPECT_FALSE(bridge_->sendBridgeRecord(record(kBridgeSlotStatus, 0), "report of batch 7 (slots 2, 3)"));
    EXPECT_FALSE(bridge_->announceHandler());
    RecordingPeer peer(1);
    const auto toMain = peer.connectToMain();
    ASSERT_TRUE(toMain);
    auto asked = std::async(std::launch::async, [&] {
        return peer.owner().onOwner([&](platform::LocalLink& link) {
            return link.send(toMain, bridgeMessage(record(kBridgeStartByMask, 0)));
        });
    });
    while (asked.wait_for(1ms) != std::future_status::ready) link_.dispatchPending();
    ASSERT_EQ(asked.get(), 1);
    ASSERT_EQ(window_.askers.size(), 1u);
    peer.owner().pause(true);
    EXPECT_TRUE(bridge_->sendReport(record(kBridgeSlotStatus, 0), window_.askers[0], "report of batch 8 (slots 1)"));

    bridge_->shutDown();
    EXPECT_EQ(window_.log,
              (std::vector<std::string>{
                  "Bridge: report of batch 7 (slots 2, 3) not sent: the program closes before the bridge program was found",
                  "Bridge: record 112 not sent: the program closes before the bridge program was found",
                  "Bridge: report of batch 8 (slots 1): the program closes before the bridge program (process " +
                      std::to_string(::getpid()) + ") confirmed it"}));
    EXPECT_EQ(bridge_->waitingRecords(), 0u);
    window_.log.clear();
    bridge_.reset();
    EXPECT_TRUE(window_.log.empty()) << "each once";
}
