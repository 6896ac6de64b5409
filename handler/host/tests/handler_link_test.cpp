// The handler link: a stand-in transport drives start by mask, stop, exit and status through the
// dictionary against a fake production page; every batch gets exactly one answer.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include <algorithm>
#include <array>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/system_logger.h"
#include "handler/host/handler_link.h"
#include "host_test_support.h"
#include "link_test_support.h"

namespace {

using namespace handler_test;
using namespace std::chrono_literals;

class HandlerLinkTest : public PluginFolderTest {
protected:
    void SetUp() override {
        PluginFolderTest::SetUp();
        const std::string dictionary = writeFile("dictionary.ini", kTestDictionary);
        options_.defaultIni = writeFile("default.ini", "[DATA_SOURCE]\r\nAUTO_HANDLER_DICTIONARY=" + dictionary + "\r\n");
        options_.pluginList = writeList({{"libTestHandlerA.so", "1"}, {"libTestHandlerB.so", "2"}});
        options_.settleTime = 20ms;
    }
    void TearDown() override {
        if (link_) window_.call([&] { link_.reset(); });
        TSystemLogger::instance().setFolder("");
        PluginFolderTest::TearDown();
    }
    void start(int slotCount = 16) {
        page_ = std::make_unique<FakePage>(slotCount);
        link_ = std::make_unique<THandlerLink>(*page_, window_, options_);
        page_->attach(link_.get());
        window_.call([&] { link_->startUp(); });
        link_->setDeviceCount(1);
    }
    // The handler sends `text`; returns once the link has handled it.
    void receive(const std::string& text) {
        ASSERT_TRUE(inject("libTestHandlerA.so", text, /*wait=*/true));
        window_.call([] {});
    }
    // What the enabled stand-in sent to the handler, in order.
    std::vector<std::string> sent() const {
        return sentByTransportA(calls());
    }
    // The system log goes to a folder of the test's until TearDown; answers the folder.
    std::filesystem::path logHere() {
        const auto logs = temp_.path() / "log";
        std::filesystem::create_directories(logs);
        TSystemLogger::instance().setFolder(logs.string());
        return logs;
    }
    // Every run of the batch is over: the report has gone out once the owner's thread is idle.
    void settle() { window_.call([] {}); }
    // Whether `condition` came true within the bound, looked at after each turn of the owner.
    template <typename Condition>
    bool waitFor(Condition condition, std::chrono::milliseconds bound = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            settle();
            std::this_thread::yield();
        }
        return true;
    }

    THandlerLink::Options options_;
    FakeWindow window_;
    std::unique_ptr<FakePage> page_;
    std::unique_ptr<THandlerLink> link_;
};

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
// as it shows (not ready, code 49) within its batch's one answer, and it was never started.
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
    EXPECT_EQ(answers[1], "[OK 0031]");
    EXPECT_EQ(answers[2], "[OK 0031 P P]") << "one answer for the whole batch";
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
// in a slot that had no drive before: in a status query, and in a start's answer once the wait for
// the drive is over. That wait is counted from the start's arrival: changes elsewhere every second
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
        EXPECT_EQ(sent().back(), "[OK 0031]");
        EXPECT_EQ(page_->slot(0).starts, 0);
        for (int n = 1; n < 4; ++n) page_->set(n, [](FakePage::Slot& s) { s.changed = false; });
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

// Counts in the log, for the flood tests: the number before `words`, and the lines that hold `part`.
long countedIn(const std::string& log, const std::string& words) {
    std::smatch found;
    return std::regex_search(log, found, std::regex("(\\d+) " + words)) ? std::stol(found[1]) : 0L;
}
long linesWith(const std::string& log, const std::string& part) {
    long n = 0;
    for (std::size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
}

// A flood while the owner's thread is busy: the blocks it cannot take in time are dropped and
// counted in one line, however long the flood; every block is either answered or counted.
TEST_F(HandlerLinkTest, BlocksNotTakenInTimeAreSaidInOneLineNotALineEach) {
    const auto logs = logHere();
    start();
    std::promise<void> release;
    window_.runOnOwnerThread([held = release.get_future().share()] { held.wait(); });
    const int flood = 100;
    for (int n = 0; n < flood; ++n) ASSERT_TRUE(inject("libTestHandlerA.so", "[?1]" + std::string(1000, 'x'), true));
    release.set_value();
    settle();
    settle();
    const std::string log = handler_test::logText(logs);
    const long dropped = countedIn(log, "received blocks dropped \\(not taken in time\\)");
    EXPECT_GT(dropped, 0) << log;
    EXPECT_EQ(linesWith(log, "received blocks dropped"), 1) << log;
    EXPECT_EQ(dropped + long(sent().size()) - 1, flood) << "the greeting, then an answer a block taken";
}

// Answers that cannot be sent (no plug-in serves the catalog): the first is said in full, the
// others are counted in one line an interval for as long as they go on; after a quiet interval
// the next one is said in full again.
TEST_F(HandlerLinkTest, AnswersNotSentAreSaidInFullOnceAndCountedInALineAnIntervalWhileTheyGoOn) {
    const auto logs = logHere();
    window_.catalog_ = 3;
    start();
    window_.holdTimers();
    const auto queries = [&](int count) {
        window_.call([&] {
            for (int n = 0; n < count; ++n) link_->handleText("[?1]");
        });
    };
    queries(100);
    window_.advance(THandlerLink::kTallyInterval);
    queries(100);
    window_.advance(THandlerLink::kTallyInterval);
    window_.advance(THandlerLink::kTallyInterval);  // a quiet one
    queries(1);
    window_.advance(THandlerLink::kTallyInterval);
    const std::string log = handler_test::logText(logs);
    EXPECT_EQ(linesWith(log, "to the status query of slots 1 not sent: no plug-in serves catalog 3"), 2) << log;
    EXPECT_NE(log.find("Handler link, last 500 ms: 99 more answers not sent"), std::string::npos) << log;
    EXPECT_NE(log.find("Handler link, last 500 ms: 100 more answers not sent"), std::string::npos) << log;
    EXPECT_EQ(linesWith(log, "Handler link, last 500 ms: "), 2) << log;
}

// A transport reports answers undelivered after they went out (a datagram refused, a connection
// broken before the handler took them): each is logged as the answer it was, with its batch and
// slots; of texts alike, the latest one sent is named first.
TEST_F(HandlerLinkTest, AnAnswerReportedUndeliveredIsLoggedWithItsBatchAndSlots) {
    const auto logs = logHere();
    start();
    page_->plug(0);
    page_->plug(1);
    int runs = 0;
    for (const char* text : {"[ST 1]", "[ST 11]", "[ST 1]"}) {
        receive(text);
        const int slots = int(std::string(text).size()) - 5;
        ASSERT_TRUE(page_->waitStarted(runs += slots));
        for (int n = 0; n < slots; ++n) page_->end(n, 100);
        settle();
    }
    receive("[?12]");
    ASSERT_EQ(sent(), (std::vector<std::string>{"[HELLO]", "[OK P]", "[OK P P]", "[OK P]", "[RSP P]"}));
    for (const char* text : {"[OK P]", "[RSP P]", "[OK P]", "[HELLO]", "[OK X]"})
        ASSERT_TRUE(reportUndelivered("libTestHandlerA.so", text));
    ASSERT_TRUE(waitFor([&] { return handler_test::logText(logs).find("[OK X]") != std::string::npos; }));
    TSystemLogger::instance().setFolder("");
    const std::string log = handler_test::logText(logs);
    std::size_t at = 0;
    for (const char* line : {"answer \"[OK P]\" to batch 3 (slots 1) went out but did not reach the handler machine",
                             "answer \"[RSP P]\" to the status query of slots 1 2 went out but did not reach",
                             "answer \"[OK P]\" to batch 1 (slots 1) went out but did not reach",
                             "greeting \"[HELLO]\" went out but did not reach",
                             "\"[OK X]\" went out but did not reach the handler machine"}) {
        const std::size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        at = found;
    }
    EXPECT_EQ(log.find("batch 2"), std::string::npos) << "delivered, as far as anyone knows";
}

// The link shuts down (an exit command, a termination) with a batch whose run goes, a start
// whose slot waits for its drive and one that waits for two: nothing more starts, and no answer
// is lost without a word: each is in the log with its batch and slots.
TEST_F(HandlerLinkTest, ShutDownWithRunsAndStartsPendingLogsEveryStartNotAnswered) {
    const auto logs = logHere();
    start();
    window_.holdTimers();
    for (int n = 0; n < 3; ++n) page_->plug(n);
    receive("[ST 1]");
    window_.advance(THandlerLink::kStartSpacing);
    ASSERT_TRUE(page_->waitStarted(1));
    for (int n : {1, 2}) page_->set(n, [](FakePage::Slot& s) { s.identifying = true; });
    receive("[ST 11]");
    window_.advance(2 * THandlerLink::kStartSpacing);
    receive("[ST 111]");
    window_.advance(3 * THandlerLink::kStartSpacing);
    window_.call([&] { link_->shutDown(); });
    TSystemLogger::instance().setFolder("");
    for (int n : {1, 2}) page_->set(n, [](FakePage::Slot& s) { s.identifying = false; });
    window_.advance(THandlerLink::kIdentifyRetry);
    EXPECT_EQ(page_->slot(1).starts, 0) << "nothing started once shut down";
    EXPECT_EQ(page_->slot(2).starts, 0);
    EXPECT_FALSE(isMapped("libTestHandlerA.so"));
    EXPECT_EQ(link_->openBatches(), 0u);
    const std::string log = handler_test::logText(logs);
    for (const char* line : {"no answer to batch 1 (slots 1): the program closes before its runs ended",
                             "no answer to batch 2 (slots 1 2): the program closes before its slots were started",
                             "no answer to batch 3 (slots 1 2 3): the program closes before its slots were started"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// The same with the bridge program: a batch whose run goes, and one that ended but waits for the
// report of the earlier one.
TEST_F(HandlerLinkTest, ShutDownLogsEveryBridgeBatchNotReported) {
    const auto logs = logHere();
    window_.catalog_ = 4;
    start();
    page_->plug(0);
    page_->plug(1);
    for (int slot : {0, 1}) {
        std::array<std::uint8_t, kHandlerMaxSlots> mask{};
        mask[static_cast<std::size_t>(slot)] = 1;
        window_.call([&] { link_->startBridgeBatch(mask); });
        ASSERT_TRUE(page_->waitStarted(slot + 1));
    }
    page_->end(1, 100);
    settle();
    window_.call([&] { link_->shutDown(); });
    TSystemLogger::instance().setFolder("");
    EXPECT_TRUE(window_.records().empty());
    const std::string log = handler_test::logText(logs);
    for (const char* line : {"no report of batch 1 (slots 1): the program closes before its runs ended",
                             "no report of batch 2 (slots 2): the program closes before an earlier batch of its bridge "
                             "program was reported"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

}  // namespace
