// The handler link: a stand-in transport drives start by mask, stop, exit and status through the
// dictionary against a fake production page; every batch gets exactly one answer.
#include "handler_link_fixture.h"

namespace {

using namespace handler_test;
using namespace std::chrono_literals;

TEST_F(HandlerLinkTest, StartByMaskStopAndStatusThroughTheDictionaryWithOneReportPerBatch) {
    start();
    EXPECT_EQ(sent(), std::vector<std::string>{"[HELLO]"});
    // Slot 1 will pass, slot 2 is empty, slot 3 will fail with 0x6001, slot 4 holds a device
    // that was not recognised (it cannot start).
    page_->plug(0);
    page_->plug(2);
    page_->plug(3, -4, SlotStart::Refuse);
    receive("[ST 11 11]");
    ASSERT_TRUE(page_->waitStarted(2));
    EXPECT_TRUE(page_->slot(0).handlerStarted);
    EXPECT_EQ(link_->openBatches(), 1u);
    EXPECT_EQ(sent().size(), 1u);  // no answer while runs are on

    // A status query in between is answered at once and does not disturb the batch.
    receive("[?12]");
    EXPECT_EQ(sent().back(), "[RS0031 N]");  // slot 1 running (49 = 0x31), slot 2 empty

    page_->end(0, 100);
    settle();
    EXPECT_EQ(sent().size(), 2u);
    page_->end(2, -2, 0x6001);
    settle();
    EXPECT_EQ(sent(), (std::vector<std::string>{"[HELLO]", "[RS0031 N]", "[OK P N 6001 0004]"}));
    EXPECT_EQ(page_->reported(), 1);
    EXPECT_FALSE(page_->slot(0).handlerStarted);  // cleared by the report
    EXPECT_EQ(link_->openBatches(), 0u);

    // Stop: eject, answered at once with the argument unchanged.
    receive("[SP 1]");
    EXPECT_EQ(page_->ejects_, 1);
    EXPECT_EQ(sent().back(), "[SP 1]");
    // Status: answered at once, over the argument's length.
    receive("[?12]");
    EXPECT_EQ(sent().back(), "[RSP N]");
    // Exit: no answer.
    receive("[EX]");
    EXPECT_EQ(window_.exits_, 1);
    EXPECT_EQ(sent().back(), "[RSP N]");
    // Unknown words and noise are dropped without an answer.
    receive("[XX 1]garbage");
    EXPECT_EQ(sent().size(), 5u);
}

TEST_F(HandlerLinkTest, EveryBatchShapeIsAnsweredExactlyOnce) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, SlotStart>> devices;  // slot, how it starts
        std::vector<int> busy;
        const char* command;
        int runs;                        // runs the batch launches
        std::vector<int> endTogether;    // ended at one moment from their own threads
        const char* answer;
    };
    const Case cases[] = {
        {"two runs ending at the same moment", {{0, SlotStart::Run}, {1, SlotStart::Run}}, {}, "[ST 11]", 2, {0, 1},
         "[OK P P]"},
        {"a run that fails at once", {{0, SlotStart::FailAtOnce}, {1, SlotStart::Run}}, {}, "[ST 11]", 2, {1},
         "[OK 6002 P]"},
        {"a refused start", {{0, SlotStart::Refuse}, {1, SlotStart::Run}}, {}, "[ST 11]", 1, {1}, "[OK 0031 P]"},
        {"every start refused: answered at once", {{0, SlotStart::Refuse}}, {}, "[ST 1]", 0, {}, "[OK 0031]"},
        {"a mask of zero bytes selects nothing", {{0, SlotStart::Run}}, {}, "[ST 00]", 0, {}, "[OK 0031 N]"},
        {"a slot busy with another start's run is not started again: its run is awaited",
         {{0, SlotStart::Run}, {1, SlotStart::Run}}, {1}, "[ST 11]", 1, {0, 1}, "[OK P P]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearCalls();
        start();
        for (const auto& [slot, how] : c.devices) page_->plug(slot, 1, how);
        for (int slot : c.busy) page_->startElsewhere(slot);
        // "0" is a selecting character too: any character selects; zero bytes do not.
        const std::string command = std::string(c.command) == "[ST 00]" ? std::string("[ST \0\0]", 7) : c.command;
        receive(command);
        ASSERT_TRUE(page_->waitStarted(c.runs));
        if (c.runs == 0) {
            ASSERT_TRUE(page_->waitReported(1));
        }
        // The batch has come to the busy slot (it marks it in the same turn as it waits for it).
        for (int slot : c.busy) ASSERT_TRUE(waitFor([&] { return page_->slot(slot).handlerStarted; }));
        settle();
        std::vector<std::thread> enders;
        std::barrier together(static_cast<std::ptrdiff_t>(c.endTogether.size()));
        for (int slot : c.endTogether) {
            enders.emplace_back([&, slot] {
                together.arrive_and_wait();
                page_->end(slot, 100);
            });
        }
        for (auto& t : enders) t.join();
        // The batch's last slot may still be waiting its turn.
        ASSERT_TRUE(page_->waitReported(1));
        settle();
        const auto texts = sent();
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[1], c.answer);
        EXPECT_EQ(page_->reported(), 1);
        EXPECT_EQ(link_->openBatches(), 0u);
        window_.call([&] { link_.reset(); });
    }
}

TEST_F(HandlerLinkTest, OverlappingBatchesKeepTheirOwnCommandAndMask) {
    start();
    page_->plug(0);
    page_->plug(1);
    page_->plug(2);
    receive("[ST 11]");
    ASSERT_TRUE(page_->waitStarted(2));
    // Zero bytes select nothing (any character selects): the second batch asks for slot 3 only.
    receive(std::string("[ST \0\0" "1]", 8));
    ASSERT_TRUE(page_->waitStarted(3));
    EXPECT_EQ(link_->openBatches(), 2u);
    page_->end(2, 100);
    settle();
    page_->end(0, 100);
    page_->end(1, -2, 0x6003);
    settle();
    // The second batch answers first, over its own three-character mask (slots 1 and 2 still
    // running), the first one over its two characters.
    EXPECT_EQ(sent(), (std::vector<std::string>{"[HELLO]", "[OK 0031 0031 P]", "[OK P 6003]"}));
}

// Slot 1 ran for an earlier start and shows what that run left; start B runs it again, and start C
// selects it while B's run goes. Neither answer carries what the earlier run left: both wait for
// B's run and carry its outcome, B's first; a status query meanwhile reports the slot as running.
// Both ways round, through the plug-ins and through the bridge program's records.
TEST_F(HandlerLinkTest, AStartOfASlotWhoseRunGoesIsAnsweredWithThatRunsOutcome) {
    struct Case {
        int before;
        std::uint32_t beforeError;
        int after;
        std::uint32_t afterError;
        const char* answer;
        char statusChar;
    };
    const Case cases[] = {
        {100, 0, -2, 0x6002, "[OK 6002]", '4'},
        {-2, 0x6002, 100, 0, "[OK P]", '2'},
    };
    for (const int catalog : {1, 4}) {
        for (const Case& c : cases) {
            SCOPED_TRACE("catalog " + std::to_string(catalog) + ", the run ends in state " + std::to_string(c.after));
            clearCalls();
            window_.catalog_ = catalog;
            window_.clearRecords();
            start();
            page_->plug(0, c.before);
            page_->set(0, [&](FakePage::Slot& s) { s.error = c.beforeError; });
            const auto startSlotOne = [&] {
                if (catalog == 4) {
                    std::array<std::uint8_t, kHandlerMaxSlots> mask{};
                    mask[0] = 1;
                    window_.call([&] { link_->startBridgeBatch(mask); });
                } else {
                    receive("[ST 1]");
                }
            };
            startSlotOne();
            ASSERT_TRUE(page_->waitStarted(1));
            startSlotOne();
            // C's turn on the slot has come and gone.
            ASSERT_TRUE(waitFor([&] { return page_->batchesShown_ == 2; }));
            settle();
            settle();
            EXPECT_EQ(page_->slot(0).starts, 1) << "C does not start the slot again";
            EXPECT_EQ(link_->openBatches(), 2u);
            if (catalog == 1) {
                receive("[?1]");
                EXPECT_EQ(sent(), (std::vector<std::string>{"[HELLO]", "[RS0031]"})) << "running, not the last result";
            } else {
                EXPECT_TRUE(window_.records().empty());
            }

            page_->end(0, c.after, c.afterError);
            ASSERT_TRUE(page_->waitReported(2));
            settle();
            if (catalog == 1) {
                EXPECT_EQ(sent(), (std::vector<std::string>{"[HELLO]", "[RS0031]", c.answer, c.answer}));
            } else {
                const auto records = window_.records();
                ASSERT_EQ(records.size(), 2u);
                for (const auto& record : records) EXPECT_EQ(record.slotBytes()[0], c.statusChar);
            }
            EXPECT_EQ(link_->openBatches(), 0u);
            window_.call([&] { link_.reset(); });
        }
    }
}

// A report carries what the batch's run left, even when the slot has begun another run by the
// time the report is built.
TEST_F(HandlerLinkTest, AReportCarriesWhatTheRunLeftThoughTheSlotRunsAgainBeforeItGoesOut) {
    for (const int catalog : {1, 4}) {
        SCOPED_TRACE("catalog " + std::to_string(catalog));
        clearCalls();
        window_.catalog_ = catalog;
        window_.clearRecords();
        start();
        page_->plug(0, 100);
        std::array<std::uint8_t, kHandlerMaxSlots> mask{};
        mask[0] = 1;
        if (catalog == 4) window_.call([&] { link_->startBridgeBatch(mask); });
        else receive("[ST 1]");
        ASSERT_TRUE(page_->waitStarted(1));
        settle();
        // On the owner's thread the report waits its turn behind this: meanwhile the run ends
        // failed and the operator starts the slot again.
        window_.call([&] {
            page_->end(0, -2, 0x6004);
            page_->startElsewhere(0);
        });
        ASSERT_TRUE(page_->waitReported(1));
        if (catalog == 4) {
            ASSERT_EQ(window_.records().size(), 1u);
            EXPECT_EQ(window_.records()[0].slotBytes()[0], '4');
            // Named with its batch and slots, should the bridge program not get it.
            EXPECT_EQ(window_.recordNames(), std::vector<std::string>{"report of batch 1 (slots 1)"});
        } else {
            EXPECT_EQ(sent().back(), "[OK 6004]");
            receive("[?1]");
            EXPECT_EQ(sent().back(), "[RS0031]") << "the slot's new run";
        }
        window_.call([&] { link_.reset(); });
    }
}

// A slot found busy by a start that is still under way elsewhere (its run has not begun) is tried
// again a moment later: once the run begins, the batch waits for it; when that start comes to
// nothing, the batch starts the slot itself.
TEST_F(HandlerLinkTest, ASlotBusyWithAStartStillUnderWayIsTriedAgainUntilItsRunBeginsOrTheStartFails) {
    start();
    window_.holdTimers();
    page_->plug(0);
    struct Case {
        bool begins;
        int startsByTheBatch;
        const char* answer;
    } const cases[] = {{true, 0, "[OK 6001]"}, {false, 1, "[OK 6001]"}};
    int starts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.begins ? "the run begins" : "the start comes to nothing");
        page_->startElsewhere(0, /*begun=*/false);
        const int refusedBefore = page_->slot(0).starts;
        receive("[ST 1]");
        ASSERT_TRUE(window_.waitTimers(1));
        window_.advance(THandlerLink::kStartSpacing);
        window_.advance(THandlerLink::kBusyRetry);
        EXPECT_EQ(page_->slot(0).starts, refusedBefore + 2) << "refused as busy, and tried again";
        EXPECT_EQ(window_.pendingTimers(), 1u);
        page_->settleElsewhere(0, c.begins);
        window_.advance(THandlerLink::kBusyRetry);
        EXPECT_EQ(window_.pendingTimers(), 0u);
        starts += c.startsByTheBatch;
        EXPECT_EQ(page_->startOrder().size(), std::size_t(starts));
        EXPECT_EQ(link_->openBatches(), 1u);
        page_->end(0, -2, 0x6001);
        ASSERT_TRUE(waitFor([&] { return link_->openBatches() == 0; }));
        settle();
        EXPECT_EQ(sent().back(), c.answer);
    }
}

}  // namespace
