// The handler link's batches: the bridge program's reports in order and to their asker, the
// slots of a batch started a timer step apart, a shut-down mid-batch, and pre-test rounds.
#include "handler_link_fixture.h"

namespace {

using namespace handler_test;
using namespace std::chrono_literals;

// Slot 1 passes, slot 2 is asked for without a device, slot 3 fails; the record carries the
// page's slots, or every position with those beyond the page as '3'.
TEST_F(HandlerLinkTest, TheBridgeProgramGetsRecord64WithTheSlotsOfThePage) {
    const std::string zeros(16, '\0');
    struct Case {
        int slots;
        bool everyPosition;
        std::string expected;
    } cases[] = {
        {8, false, "23400000" + zeros.substr(8)},
        {8, true, "2340000033333333"},
        {16, false, "2340000000000000"},
        {16, true, "2340000000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.slots) + (c.everyPosition ? " slots, every position" : " slots"));
        if (link_) window_.call([&] { link_.reset(); });
        window_.catalog_ = 4;
        window_.clearRecords();
        start(c.slots);
        page_->setBridgeReportsEveryPosition(c.everyPosition);
        EXPECT_TRUE(sent().empty());  // no plug-in is loaded for the bridge program
        page_->plug(0);
        page_->plug(2);
        std::array<std::uint8_t, kHandlerMaxSlots> mask{};
        mask[0] = mask[1] = mask[2] = 1;
        window_.call([&] { link_->startBridgeBatch(mask); });
        ASSERT_TRUE(page_->waitStarted(2));
        page_->end(0, 100);
        page_->end(2, -2, 0x6001);
        settle();
        const auto records = window_.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].command(), kBridgeSlotStatus);
        EXPECT_EQ(records[0].echoRequest, 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(records[0].slotBytes()), 16), c.expected);
    }
}

TEST_F(HandlerLinkTest, BridgeReportsGoOutInTheOrderTheBatchesStartedEachWithItsOwnStates) {
    window_.catalog_ = 4;
    start();
    page_->plug(0);
    page_->plug(1);
    const auto startMask = [&](std::initializer_list<int> slots) {
        std::array<std::uint8_t, kHandlerMaxSlots> mask{};
        for (int n : slots) mask[static_cast<std::size_t>(n)] = 1;
        window_.call([&] { link_->startBridgeBatch(mask); });
    };
    const auto chars = [](const TBridgeRecord& r) { return std::string(reinterpret_cast<const char*>(r.slotBytes()), 4); };

    startMask({0});
    ASSERT_TRUE(page_->waitStarted(1));
    startMask({1});
    ASSERT_TRUE(page_->waitStarted(2));
    // The second batch ends first: its report waits for the first one's.
    page_->end(1, -2, 0x6001);
    settle();
    EXPECT_TRUE(window_.records().empty());
    // A batch that starts nothing is over at once, and waits its turn too.
    startMask({5});
    settle();
    EXPECT_TRUE(window_.records().empty());
    page_->end(0, 100);
    settle();
    const auto records = window_.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(chars(records[0]), "2400") << "the first batch: slot 1 passed (slot 2 ran for the other)";
    EXPECT_EQ(chars(records[1]), "1400") << "the second: the states it ended with, slot 1 still running";
    EXPECT_EQ(chars(records[2]), "1400");
    EXPECT_EQ(records[2].slotBytes()[5], '3') << "asked for without a device";
    EXPECT_EQ(link_->openBatches(), 0u);

    // With nothing earlier running, a report goes out at once.
    startMask({7});
    settle();
    EXPECT_EQ(window_.records().size(), 4u);
}

// An answer made after a slot's drive left never gives that drive's result. Slot 2 passes while
// the answer waits for slot 1 (the same batch, through a plug-in; an earlier batch, through the
// bridge program, whose reports go in order), then the handler pulls slot 2's drive, and slot 3's,
// which passed before. Slot 2 is answered as not started (0004, '3'), which the handler starts
// again, never as running; slot 3 as it is then: not ready while the change is not scanned or
// another drive is there (0031, '1'), no drive when none came (N, '0'). Drives that stayed keep
// their passes.
struct LeftDriveCase {
    const char* what;
    void (*after)(FakePage::Slot&);
    const char* plugin;
    char bridgeRan;    // the slot the batch ran
    char bridgeOther;  // a slot of no batch
};
const LeftDriveCase kLeftDriveCases[] = {
    {"the drives stay", [](FakePage::Slot&) {}, "[OK P P P]", '2', '2'},
    {"pulled, the change not scanned", [](FakePage::Slot& s) { s.changed = true; }, "[OK P 0004 0031]", '3', '1'},
    {"another drive handed to the slot",
     [](FakePage::Slot& s) {
         s.path = "sim:next";
         s.state = 1;
     },
     "[OK P 0004 0031]", '3', '1'},
    {"pulled, none came",
     [](FakePage::Slot& s) {
         s.path.clear();
         s.device = false;
         s.state = -1;
     },
     "[OK P 0004 N]", '3', '0'},
};

class LeftDrive : public HandlerLinkTest {
protected:
    // Slots 1 and 2 hold drives ready to run, slot 3 one that passed.
    void plugThree() {
        for (int n = 0; n < 3; ++n) {
            page_->plug(n, n == 2 ? 100 : 1);
            page_->set(n, [n](FakePage::Slot& s) {
                s.changed = false;
                s.path = "sim:drive" + std::to_string(n);
            });
        }
    }
};

TEST_F(LeftDrive, APluginsAnswerWaitingForAnotherSlotGivesASlotWhoseDriveLeftAsItIsThen) {
    start();
    int started = 0;
    for (const LeftDriveCase& c : kLeftDriveCases) {
        SCOPED_TRACE(c.what);
        plugThree();
        const std::size_t answers = sent().size();
        receive(std::string("[ST 11\0]", 8));  // slot 3 answered, not started
        ASSERT_TRUE(page_->waitStarted(started += 2));
        page_->end(1, 100);
        settle();
        page_->set(1, c.after);
        page_->set(2, c.after);
        page_->end(0, 100);
        ASSERT_TRUE(waitFor([&] { return link_->openBatches() == 0; }));
        settle();
        ASSERT_EQ(sent().size(), answers + 1);
        EXPECT_EQ(sent().back(), c.plugin);
    }
}

// Slot 2's start comes to nothing (its drive passed already, and is not run again) while slot 1
// runs: answered with that pass while the drive stays, as not started once it was pulled before
// the answer, never as not ready.
TEST_F(LeftDrive, ASlotWhoseStartCameToNothingIsAnsweredAsNotStartedOnceItsDriveLeft) {
    start();
    int started = 0;
    for (const bool pulled : {false, true}) {
        SCOPED_TRACE(pulled ? "pulled before the answer" : "the drive stays");
        plugThree();
        page_->plug(1, 100, SlotStart::Refuse);
        receive("[ST 11]");
        ASSERT_TRUE(page_->waitStarted(++started));
        settle();
        if (pulled) page_->set(1, [](FakePage::Slot& s) { s.changed = true; });
        page_->end(0, 100);
        ASSERT_TRUE(waitFor([&] { return link_->openBatches() == 0; }));
        settle();
        EXPECT_EQ(sent().back(), pulled ? "[OK P 0004]" : "[OK P P]");
    }
}

// Through the bridge program a start of a drive that is not recognised (its identification failed,
// say as it was pulled) is answered as not started, as the plug-ins' 0004, never as "other state",
// which also means a run still going: whether the slot refused the start or the start passed it
// over (its panel is disabled). A slot the start did not ask for keeps "other state".
TEST_F(LeftDrive, ABridgeStartOfADriveNotRecognisedIsAnsweredAsNotStarted) {
    window_.catalog_ = 4;
    start();
    for (const bool selectable : {true, false}) {
        SCOPED_TRACE(selectable ? "the slot refuses the start" : "the start passes the slot over");
        window_.clearRecords();
        for (int n = 0; n < 2; ++n) {
            page_->plug(n, -4, SlotStart::Refuse);
            page_->set(n, [&](FakePage::Slot& s) { s.selectable = selectable; });
        }
        std::array<std::uint8_t, kHandlerMaxSlots> mask{};
        mask[0] = 1;
        window_.call([&] { link_->startBridgeBatch(mask); });
        ASSERT_TRUE(waitFor([&] { return link_->openBatches() == 0; }));
        const auto records = window_.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].slotBytes()[0], '3');
        EXPECT_EQ(records[0].slotBytes()[1], '1');
    }
}

TEST_F(LeftDrive, ABridgeReportHeldForAnEarlierBatchGivesASlotWhoseDriveLeftAsItIsThen) {
    window_.catalog_ = 4;
    start();
    int started = 0;
    const auto startSlot = [&](int n) {
        std::array<std::uint8_t, kHandlerMaxSlots> mask{};
        mask[static_cast<std::size_t>(n)] = 1;
        window_.call([&] { link_->startBridgeBatch(mask); });
        ASSERT_TRUE(page_->waitStarted(++started));
    };
    for (const LeftDriveCase& c : kLeftDriveCases) {
        SCOPED_TRACE(c.what);
        window_.clearRecords();
        plugThree();
        ASSERT_NO_FATAL_FAILURE(startSlot(0));
        ASSERT_NO_FATAL_FAILURE(startSlot(1));
        page_->end(1, 100);
        settle();
        ASSERT_TRUE(window_.records().empty()) << "slot 2's report waits for slot 1's";
        page_->set(1, c.after);
        page_->set(2, c.after);
        page_->end(0, 100);
        ASSERT_TRUE(waitFor([&] { return link_->openBatches() == 0; }));
        const auto records = window_.records();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[1].slotBytes()[1], c.bridgeRan) << "the batch's own slot";
        EXPECT_EQ(records[1].slotBytes()[2], c.bridgeOther) << "a slot of no batch";
    }
}

// Each report goes back to the bridge program that asked for its batch, in the order that one
// asked: a batch of another asker never waits for it. A report whose asker has gone (a bridge
// program killed and started again) goes to no one and is logged with its batch and slots.
TEST_F(HandlerLinkTest, BridgeReportsGoBackToTheirAskerAndNeverToAnother) {
    const auto logs = temp_.path() / "log";
    std::filesystem::create_directories(logs);
    TSystemLogger::instance().setFolder(logs.string());
    window_.catalog_ = 4;
    start();
    for (int n = 0; n < 3; ++n) page_->plug(n);
    auto first = std::make_shared<int>(1);
    auto second = std::make_shared<int>(2);
    const auto startFor = [&](const std::shared_ptr<int>& asker, int slot) {
        std::array<std::uint8_t, kHandlerMaxSlots> mask{};
        mask[static_cast<std::size_t>(slot)] = 1;
        window_.call([&] { link_->startBridgeBatch(mask, asker); });
    };
    const auto slotChar = [](const TBridgeRecord& r, int slot) { return r.slotBytes()[slot]; };

    startFor(first, 0);
    ASSERT_TRUE(page_->waitStarted(1));
    startFor(first, 1);
    ASSERT_TRUE(page_->waitStarted(2));
    // The first program's second batch waits for its first; the second program's does not.
    page_->end(1, 100);
    settle();
    EXPECT_TRUE(window_.records().empty());
    startFor(second, 2);
    ASSERT_TRUE(page_->waitStarted(3));
    page_->end(2, -2, 0x6002);
    settle();
    ASSERT_EQ(window_.records().size(), 1u);
    EXPECT_EQ(window_.askers()[0], second);
    EXPECT_EQ(slotChar(window_.records()[0], 2), '4');

    // The first program goes away with both its batches unreported; the second asks again.
    first.reset();
    startFor(second, 1);
    ASSERT_TRUE(page_->waitStarted(4));
    page_->end(0, 100);
    settle();
    EXPECT_EQ(window_.records().size(), 1u) << "the gone program's reports go to no one";
    page_->end(1, -2, 0x6003);
    settle();
    TSystemLogger::instance().setFolder("");
    const auto records = window_.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(window_.askers()[1], second);
    EXPECT_EQ(slotChar(records[1], 1), '4') << "its own batch, not the first program's pass";
    EXPECT_EQ(link_->openBatches(), 0u);
    const std::string log = handler_test::logText(logs);
    EXPECT_NE(log.find("report of batch 1 (slots 1) not sent"), std::string::npos) << log;
    EXPECT_NE(log.find("report of batch 2 (slots 2) not sent"), std::string::npos) << log;
}

TEST_F(HandlerLinkTest, TheSlotsOfABatchStartOneTimerStepApartAndBatchesTakeTurns) {
    start();
    window_.holdTimers();
    for (int slot : {0, 2, 3, 5}) page_->plug(slot);
    receive("[ST 1111]");
    ASSERT_TRUE(window_.waitTimers(1));
    EXPECT_EQ(page_->batchesShown_, 1);
    window_.advance(99ms);
    EXPECT_TRUE(page_->startOrder().empty()) << "the first start waits a step too";
    window_.advance(1ms);
    EXPECT_EQ(page_->startOrder(), std::vector<int>{0});

    // A second start arrives while the first batch is still starting its slots: it waits its
    // turn. Slot 3 loses its device before its turn comes and is reported as empty.
    receive(std::string("[ST \0\0\0\0\0" "1]", 11));
    ASSERT_TRUE(waitFor([&] { return link_->openBatches() == 2; }));
    window_.advance(50ms);
    page_->set(3, [](FakePage::Slot& s) { s.device = false; s.state = -1; });
    window_.advance(50ms);
    EXPECT_EQ(page_->startOrder(), (std::vector<int>{0, 2}));
    window_.advance(100ms);
    EXPECT_EQ(page_->startOrder(), (std::vector<int>{0, 2, 5}));
    EXPECT_EQ(window_.pendingTimers(), 0u);
    for (auto delay : window_.delays()) EXPECT_EQ(delay, THandlerLink::kStartSpacing);

    page_->end(0, 100);
    page_->end(2, 100);
    settle();
    EXPECT_EQ(sent().back(), "[OK P N P N]");
    page_->end(5, -2, 0x6005);
    settle();
    EXPECT_EQ(sent().back(), "[OK P N P N N 6005]");
    EXPECT_EQ(page_->reported(), 2);
    EXPECT_EQ(link_->openBatches(), 0u);
}

TEST_F(HandlerLinkTest, ShutDownWhileABatchIsStartingItsSlotsStartsNoMore) {
    start();
    window_.holdTimers();
    page_->plug(0);
    page_->plug(1);
    receive("[ST 11]");
    ASSERT_TRUE(window_.waitTimers(1));
    window_.advance(100ms);
    window_.call([&] { link_->shutDown(); });
    window_.advance(1s);
    EXPECT_EQ(page_->startOrder(), std::vector<int>{0});
}

// Pressline counts a round once (failed when a slot failed); Checkline counts each position of the
// page, '3' and empty positions as passes. The test number moves once per round either way.
TEST_F(HandlerLinkTest, ABatchEndingWithTheHandlerSwitchedOffIsAPreTestRound) {
    const auto logs = temp_.path() / "log";
    std::filesystem::create_directories(logs);
    TSystemLogger::instance().setFolder(logs.string());
    start();
    page_->plug(0);
    page_->plug(1);
    // A failed slot fails the round; a slot of the mask without a device does not.
    const int lastStates[] = {100, -2, 100};
    int runs = 0;
    for (int state : lastStates) {
        window_.catalog_ = 1;
        receive("[ST 111]");
        runs += 2;
        ASSERT_TRUE(page_->waitStarted(runs));
        window_.catalog_ = 0;
        page_->end(0, state, 0x6001);
        page_->end(1, 100);
        settle();
    }
    TSystemLogger::instance().setFolder("");
    EXPECT_EQ(sent(), std::vector<std::string>{"[HELLO]"}) << "no answer with the handler switched off";
    EXPECT_EQ(window_.preTestRounds(), (std::vector<bool>{true, false, true}));
    window_.call([&] { EXPECT_EQ(link_->preTestNumber(), 4); });
    const std::string log = handler_test::logText(logs);
    EXPECT_NE(log.find("[Pretest result]: FAIL at Test number=2"), std::string::npos) << log;
    EXPECT_EQ(log.find("Test number=1"), std::string::npos);
    EXPECT_EQ(log.find("Test number=3"), std::string::npos);
}

TEST_F(HandlerLinkTest, APreTestRoundOfAPagePerPositionCountsEveryPosition) {
    const auto logs = temp_.path() / "log";
    std::filesystem::create_directories(logs);
    TSystemLogger::instance().setFolder(logs.string());
    start(8);
    page_->setPreTestCountsEveryPosition(true);
    page_->plug(0);
    page_->plug(1);
    page_->plug(3);
    // Slots 0 and 3 fail, slot 1 passes, slot 2 is marked without a device, 4 to 7 are empty.
    window_.catalog_ = 1;
    receive("[ST 1111]");
    ASSERT_TRUE(page_->waitStarted(3));
    window_.catalog_ = 0;
    page_->end(0, -2, 0x6001);
    page_->end(1, 100);
    page_->end(3, -2, 0x6003);
    settle();
    TSystemLogger::instance().setFolder("");
    EXPECT_EQ(window_.preTestRounds(), (std::vector<bool>{false, true, true, false, true, true, true, true}));
    window_.call([&] { EXPECT_EQ(link_->preTestNumber(), 2); });
    const std::string log = handler_test::logText(logs);
    const std::string line = "[Pretest result]: FAIL at Test number=1";
    const std::size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(line, first + 1), std::string::npos) << "one line per failed position: " << log;
}

}  // namespace
