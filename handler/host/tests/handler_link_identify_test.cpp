// The handler link and the slots' drives: a start waits for a drive being identified on its own
// port within a bound, a stop ends every wait, and status replies follow the page's slots.
#include "handler_link_fixture.h"

namespace {

using namespace handler_test;
using namespace std::chrono_literals;

// A slot whose new drive is being identified reports nothing of the drive before it: a start of
// it waits until the identification has ended, then starts the new drive and is answered with
// that run, or, when the drive is not one to run, with what the identification found.
TEST_F(HandlerLinkTest, AStartOfASlotWhoseNewDriveIsBeingIdentifiedWaitsForTheNewDrive) {
    start();
    window_.holdTimers();
    struct Case {
        const char* what;
        int identifiedAs;
        SlotStart start;
        const char* answer;
    } const cases[] = {
        {"identified: its run is the answer", 1, SlotStart::Run, "[OK 6002]"},
        {"not recognised", -4, SlotStart::Refuse, "[OK 0004]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        page_->plug(0, 0, c.start);
        page_->set(0, [](FakePage::Slot& s) { s.identifying = true; });
        const std::size_t answers = sent().size();
        const int startsBefore = static_cast<int>(page_->startOrder().size());
        receive("[ST 1]");
        ASSERT_TRUE(window_.waitTimers(1));
        window_.advance(THandlerLink::kStartSpacing);
        for (int i = 0; i < 3; ++i) window_.advance(THandlerLink::kIdentifyRetry);
        EXPECT_EQ(window_.pendingTimers(), 1u) << "tried again while the identification goes on";
        EXPECT_EQ(static_cast<int>(page_->startOrder().size()), startsBefore);
        EXPECT_EQ(sent().size(), answers) << "no answer before the new drive is known";

        page_->set(0, [&](FakePage::Slot& s) {
            s.identifying = false;
            s.state = c.identifiedAs;
        });
        window_.advance(THandlerLink::kIdentifyRetry);
        EXPECT_EQ(window_.pendingTimers(), 0u);
        if (c.start == SlotStart::Run) {
            ASSERT_TRUE(page_->waitStarted(startsBefore + 1));
            page_->end(0, -2, 0x6002);
        }
        ASSERT_TRUE(waitFor([&] { return link_->openBatches() == 0; }));
        settle();
        ASSERT_EQ(sent().size(), answers + 1);
        EXPECT_EQ(sent().back(), c.answer);
    }
}

// A slot whose new drive is being identified holds up neither the other slots of its batch nor a
// later batch: they start at once. The wait for the drive has a bound; then the slot is answered
// as not started (code 4, never the not ready of a run still going) within its batch's one
// answer, and it was never started.
TEST_F(HandlerLinkTest, ASlotBeingIdentifiedHoldsUpNoOtherSlotAndIsAnsweredAsNotReadyAfterTheBound) {
    options_.identifyWait = 2s;
    start();
    window_.holdTimers();
    page_->plug(0, 0);
    page_->set(0, [](FakePage::Slot& s) { s.identifying = true; });
    page_->plug(1);
    page_->plug(2);
    receive("[ST 1]");
    ASSERT_TRUE(window_.waitTimers(1));
    window_.advance(THandlerLink::kStartSpacing);
    receive("[ST 011]");
    ASSERT_TRUE(waitFor([&] { return link_->openBatches() == 2; }));
    window_.advance(3 * THandlerLink::kStartSpacing);
    EXPECT_EQ(page_->startOrder(), (std::vector<int>{1, 2})) << "the ready slots of the later batch started";
    page_->end(1, 100);
    page_->end(2, 100);
    settle();
    EXPECT_EQ(sent().size(), 1u) << "no answer while slot 1 may still get its drive";

    window_.advance(options_.identifyWait);
    ASSERT_TRUE(waitFor([&] { return link_->openBatches() == 0; }));
    const auto answers = sent();
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[1], "[OK 0004]");
    EXPECT_EQ(answers[2], "[OK 0004 P P]") << "one answer for the whole batch";
    EXPECT_EQ(page_->slot(0).starts, 0) << "a slot whose drive is not known is never started";
    EXPECT_EQ(window_.pendingTimers(), 0u);
}

// A start waits only for what concerns its own slots. A change not scanned yet on another slot's
// port, with the devices settling, holds up none of its ready slots: started at once. A change on
// its own slot's port holds that slot until the scan has handed it what is there: a drive, which
// is run, or none, which is answered as asked for without a device. Through the bridge program's
// records.
TEST_F(HandlerLinkTest, AStartWaitsOnlyForAChangeOnItsOwnSlotsPort) {
    window_.catalog_ = 4;
    start();
    window_.holdTimers();
    struct Case {
        const char* what;
        int changedSlot;
        bool before;  // slot 1 holds a drive before the scan
        bool after;   // and after it
        char answer;
    } const cases[] = {
        {"a change on another slot's port", 1, true, true, '2'},
        {"a drive put into its slot", 0, false, true, '2'},
        {"its drive gone", 0, true, false, '3'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        window_.clearRecords();
        page_->set(0, [&](FakePage::Slot& s) {
            s.device = c.before;
            s.state = c.before ? 100 : -1;
        });
        page_->set(c.changedSlot, [](FakePage::Slot& s) { s.changed = true; });
        window_.call([&] { link_->noteDeviceChange(); });
        const std::size_t runs = page_->startOrder().size();
        std::array<std::uint8_t, kHandlerMaxSlots> mask{};
        mask[0] = 1;
        window_.call([&] { link_->startBridgeBatch(mask); });
        window_.advance(THandlerLink::kStartSpacing);
        if (c.changedSlot == 0) {
            window_.advance(5 * THandlerLink::kIdentifyRetry);
            EXPECT_EQ(page_->startOrder().size(), runs) << "nothing started before the scan";
            EXPECT_TRUE(window_.records().empty());
            page_->set(0, [&](FakePage::Slot& s) {
                s.changed = false;
                s.device = c.after;
                s.state = c.after ? 1 : -1;
            });
            window_.advance(THandlerLink::kIdentifyRetry);
        }
        if (c.after) {
            ASSERT_EQ(page_->startOrder().size(), runs + 1);
            page_->end(0, 100);
        }
        ASSERT_TRUE(waitFor([&] { return link_->openBatches() == 0; }));
        const auto records = window_.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].slotBytes()[0], c.answer);
        page_->set(c.changedSlot, [](FakePage::Slot& s) { s.changed = false; });
    }
}

// A slot whose drive is being identified is answered as not ready (code 49), never as empty, also
// in a slot that had no drive before, in a status query; a start's answer, once the wait for the
// drive is over, says it was not started (code 4). That wait is counted from the start's arrival: changes elsewhere every second
// (other ports changing, the devices settling) do not move it.
TEST_F(HandlerLinkTest, ASlotBeingIdentifiedIsAnsweredNotReadyWithinABoundThatChangesElsewhereDoNotMove) {
    options_.identifyWait = 3s;
    start();
    window_.holdTimers();
    struct Case {
        const char* what;
        int before;
    } const cases[] = {{"a slot that had no drive", -1}, {"after a pass", 100}, {"after a failure", -2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        page_->set(0, [&](FakePage::Slot& s) {
            s.device = true;
            s.identifying = true;
            s.state = c.before;
            s.error = c.before == -2 ? 0x6002 : 0;
        });
        const std::size_t answers = sent().size();
        receive("[ST 1]");
        for (int second = 0; second < 3; ++second) {
            page_->set(1 + second, [](FakePage::Slot& s) { s.changed = true; });
            window_.call([&] { link_->noteDeviceChange(); });
            window_.advance(second < 2 ? 1000ms : 1000ms - THandlerLink::kIdentifyRetry);
        }
        receive("[?1]");
        EXPECT_EQ(sent().back(), "[RS0031]");
        EXPECT_EQ(sent().size(), answers + 1) << "no answer to the start before the bound";
        window_.advance(2 * THandlerLink::kIdentifyRetry);
        ASSERT_EQ(sent().size(), answers + 2);
        EXPECT_EQ(sent().back(), "[OK 0004]");
        EXPECT_EQ(page_->slot(0).starts, 0);
        for (int n = 1; n < 4; ++n) page_->set(n, [](FakePage::Slot& s) { s.changed = false; });
    }
}

// Through the bridge program: slot 1's passed drive swapped on a line slow to say so (the page
// has not scanned the change, the slot still shows the pass). A start made then is never answered
// with that pass: it waits for the new drive and carries its run ('4'), or, when no drive is known
// in time, says the slot was asked for without a drive ('3'), never "other state" ('1'), which
// also means a run still going.
TEST_F(HandlerLinkTest, ABridgeStartOfASwappedSlotIsAnsweredWithTheNewDrivesRunOrAsNotStarted) {
    window_.catalog_ = 4;
    start();
    window_.holdTimers();
    struct Case {
        const char* what;
        bool newDriveKnown;
        char answer;
    } const cases[] = {{"the new drive is identified", true, '4'}, {"no drive known in time", false, '3'}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        window_.clearRecords();
        page_->plug(0, 100);
        page_->set(0, [](FakePage::Slot& s) { s.changed = true; });
        const int starts = page_->slot(0).starts;
        std::array<std::uint8_t, kHandlerMaxSlots> mask{};
        mask[0] = 1;
        window_.call([&] { link_->startBridgeBatch(mask); });
        window_.advance(THandlerLink::kStartSpacing + THandlerLink::kIdentifyRetry);
        EXPECT_EQ(page_->slot(0).starts, starts) << "not started on the drive that left";
        if (c.newDriveKnown) {
            page_->set(0, [](FakePage::Slot& s) {
                s.changed = false;
                s.state = 1;
            });
            window_.advance(THandlerLink::kIdentifyRetry);
            ASSERT_EQ(page_->slot(0).starts, starts + 1);
            page_->end(0, -2, 0x6002);
        } else {
            window_.advance(options_.identifyWait);
        }
        ASSERT_TRUE(waitFor([&] { return link_->openBatches() == 0; }));
        const auto records = window_.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].slotBytes()[0], c.answer);
        if (!c.newDriveKnown) {
            EXPECT_EQ(link_->lastStartMarks()[0], '3') << "the status says so too";
        }
        page_->set(0, [](FakePage::Slot& s) { s.changed = false; });
    }
}

// The slot's drive is pulled as a start comes: its identification failed and its port changed
// meanwhile, and the slot refuses the start, or shows an unknown device, which a start otherwise
// passes over. The start waits for what the port holds now and is answered with the next drive's
// run, never at once as not ready, which the handler cannot tell from a run still going.
TEST_F(HandlerLinkTest, AStartRefusedAsItsDriveLeftWaitsForTheNextDrive) {
    start();
    window_.holdTimers();
    struct Case {
        const char* what;
        void (*pulled)(FakePage::Slot&);
    } const cases[] = {
        {"the start is refused as the drive leaves", [](FakePage::Slot& s) { s.leavesOnRefusal = true; }},
        {"the slot shows an unknown device, its port changed",
         [](FakePage::Slot& s) {
             s.selectable = false;
             s.changed = true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        page_->plug(0, -4, SlotStart::Refuse);
        page_->set(0, c.pulled);
        const std::size_t answers = sent().size();
        const int starts = static_cast<int>(page_->startOrder().size());
        receive("[ST 1]");
        ASSERT_TRUE(window_.waitTimers(1));
        window_.advance(THandlerLink::kStartSpacing);
        settle();
        EXPECT_EQ(sent().size(), answers) << "not answered while the port's drive is not known";
        page_->set(0, [](FakePage::Slot& s) {
            s.changed = false;
            s.selectable = true;
            s.leavesOnRefusal = false;
            s.state = 1;
            s.start = SlotStart::Run;
        });
        window_.advance(THandlerLink::kIdentifyRetry);
        ASSERT_TRUE(page_->waitStarted(starts + 1));
        page_->end(0, 100);
        ASSERT_TRUE(waitFor([&] { return link_->openBatches() == 0; }));
        settle();
        ASSERT_EQ(sent().size(), answers + 1);
        EXPECT_EQ(sent().back(), "[OK P]");
    }
}

// A stop ends every start's wait for its slots: the start is answered once its runs have ended,
// with the slot it waited for as that slot shows, and nothing is started for it afterwards.
TEST_F(HandlerLinkTest, AStopEndsEveryStartsWaitAndNothingIsStartedForItAfter) {
    start();
    window_.holdTimers();
    page_->plug(0, -1);
    page_->set(0, [](FakePage::Slot& s) { s.identifying = true; });
    page_->plug(1);
    receive("[ST 11]");
    window_.advance(2 * THandlerLink::kStartSpacing);
    ASSERT_EQ(page_->startOrder(), std::vector<int>{1});
    receive("[SP 11]");
    EXPECT_EQ(page_->ejects_, 1);
    EXPECT_EQ(sent().back(), "[SP 11]") << "confirmed at once";
    page_->end(1, -2, 0x6000);
    ASSERT_TRUE(waitFor([&] { return link_->openBatches() == 0; }));
    settle();
    EXPECT_EQ(sent().back(), "[OK 0031 6000]");
    page_->set(0, [](FakePage::Slot& s) {
        s.identifying = false;
        s.state = 1;
    });
    window_.advance(10 * THandlerLink::kIdentifyRetry);
    EXPECT_EQ(page_->slot(0).starts, 0);
}

// A failed slot never reads as a passed one: a code that is 0 (as 16 bits) is answered as the
// code of a failure without one, in a status reply and in a batch's answer alike.
TEST_F(HandlerLinkTest, AFailedSlotIsNeverAnsweredAsPassedWhateverItsCode) {
    start();
    page_->plug(0, 100);
    for (const std::uint32_t code : {0u, 0x10000u}) {
        SCOPED_TRACE(code);
        page_->set(0, [&](FakePage::Slot& s) {
            s.state = -2;
            s.error = code;
            s.start = SlotStart::Run;
        });
        receive("[?1]");
        EXPECT_EQ(sent().back(), "[RS7180]");
        receive("[ST 1]");
        ASSERT_TRUE(waitFor([&] { return page_->slot(0).busy; }));
        page_->end(0, -2, code);
        ASSERT_TRUE(waitFor([&] { return link_->openBatches() == 0; }));
        settle();
        EXPECT_EQ(sent().back(), "[OK 7180]");
    }
}

TEST_F(HandlerLinkTest, StatusRepliesFollowTheSlotsOfThePage) {
    struct Case {
        int slotCount;
        std::string query;
        std::size_t texts;
    };
    const Case cases[] = {
        {16, "[?1]", 1},
        {16, "[?" + std::string(40, '1') + "]", 16},  // never more codes than slots
        {8, "[?1]", 8},                                // an 8-slot page answers all 8
        {8, "[?" + std::string(12, '1') + "]", 8},
        {16, "[?]", 0},                                // empty argument: the reply word alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.slotCount) + " " + c.query);
        clearCalls();
        start(c.slotCount);
        receive(c.query);
        const std::string reply = sent().back();
        const std::size_t spaces = static_cast<std::size_t>(std::count(reply.begin(), reply.end(), ' '));
        EXPECT_EQ(reply.substr(0, 3), "[RS");
        EXPECT_EQ(c.texts == 0 ? reply == "[RS]" : spaces + 1 == c.texts, true) << reply;
        window_.call([&] { link_.reset(); });
    }
}

TEST_F(HandlerLinkTest, ACodeOf51IsAnsweredAs4TheNextTime) {
    start();
    page_->plug(0);
    page_->set(0, [](FakePage::Slot& s) { s.state = -2; s.error = 51; });
    receive("[?1]");
    EXPECT_EQ(sent().back(), "[RS0033]");
    page_->set(0, [](FakePage::Slot& s) { s.state = 100; });
    receive("[?1]");
    EXPECT_EQ(sent().back(), "[RS0004]");
    receive("[?1]");
    EXPECT_EQ(sent().back(), "[RSP]");
}

// A slot found without a drive is answered as such at once on a calm line; on a line that was
// empty, or whose devices were settling, when the start came, it waits the settling time from the
// start for a drive to come, and a drive that comes then is run.
TEST_F(HandlerLinkTest, AnEmptySlotWaitsForADriveOnlyWhenTheLineWasEmptyOrSettling) {
    options_.settleTime = 2s;
    start();
    window_.holdTimers();
    struct Case {
        const char* what;
        bool emptyLine;
        bool settling;
        bool driveComes;  // 1 s after the start
        const char* answer;
    } const cases[] = {
        {"a calm line: at once", false, false, false, "[OK N]"},
        {"an empty line: a drive comes", true, false, true, "[OK P]"},
        {"a settling line: none comes", false, true, false, "[OK N]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        page_->set(0, [](FakePage::Slot& s) {
            s.device = false;
            s.state = -1;
        });
        link_->setDeviceCount(c.emptyLine ? 0 : 1);
        if (c.settling) window_.call([&] { link_->noteDeviceChange(); });
        const std::size_t answers = sent().size();
        const std::size_t runs = page_->startOrder().size();
        receive("[ST 1]");
        if (c.emptyLine || c.settling) {
            window_.advance(1000ms);
            EXPECT_EQ(sent().size(), answers) << "still waiting for a drive";
            if (c.driveComes) page_->plug(0);
            window_.advance(1000ms + THandlerLink::kStartSpacing);
        }
        if (c.driveComes) {
            ASSERT_EQ(page_->startOrder().size(), runs + 1);
            page_->end(0, 100);
        }
        ASSERT_TRUE(waitFor([&] { return sent().size() == answers + 1; }));
        EXPECT_EQ(sent().back(), c.answer);
        // The settling a start began on an empty line is over.
        window_.advance(options_.settleTime);
    }
}

}  // namespace
