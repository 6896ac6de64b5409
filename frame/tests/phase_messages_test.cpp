// The phase and read/write-test messages into a slot, as the card libraries post and send them
// to the slot's window: states, percentages, errors, the finished display with its capacity and
// bin, and the stop query answered without any other thread's help.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "frame_test_support.h"

using namespace frametest;

namespace {

// The fields have the order of postMessageTo's arguments after the window.
struct Message {
    unsigned message;
    std::uintptr_t wParam;
    std::intptr_t lParam;
};

// Messages for an identified slot and what it must show after the last of them. A null text leaves
// the text unchecked; pos and rangeHigh describe the progress bar.
struct PhaseCase {
    const char* name;
    std::vector<Message> messages;
    int state;
    const char* text;  // what the text starts with
    int pos;
    int rangeHigh;
    std::uint32_t color;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in a
// failure instead of its raw bytes.
void PrintTo(const PhaseCase& c, std::ostream* os) { *os << c.name; }

// Folder and host are members of the fixture, so they outlive the slot that a test body creates
// with them.
class PhaseMessageTest : public ::testing::TestWithParam<PhaseCase> {
protected:
    TProgramFolder folder;
    TRecordingHost host;
};

TEST_P(PhaseMessageTest, ShowsTheMessages) {
    const PhaseCase& c = GetParam();
    // Sorting results show only in mode 1; SortingDoneOutsideModeOneChangesNothing checks the
    // other side.
    folder.config().getProduction()->setMode(1);
    // Capacities: sorting 2 x 4 x (1000 - 24) = 7808 sectors, file system 7808 sectors.
    folder.setPhaseResults({2, 4, 0, 0, 1000, 24}, 7808, 5000, 2000);
    auto slot = makeSlot(folder, host);
    ASSERT_TRUE(slot->setDevicePath(folder.addDevice("d1")));
    for (const Message& m : c.messages) postMessageTo(slot->window(), m.message, m.wParam, m.lParam);
    // Read straight after the posts without any wait, so the cases rely on a message having taken
    // effect by the time postMessageTo returns.
    const TSlotPanelState panel = slot->panel().snapshot();
    EXPECT_EQ(slot->getState(), c.state);
    if (c.text) {
        // Only the beginning is compared, so a case can leave out whatever follows. A text shorter
        // than expected simply fails the comparison.
        EXPECT_EQ(panel.text.substr(0, std::string(c.text).size()), c.text);
    }
    EXPECT_EQ(panel.pos, c.pos);
    EXPECT_EQ(panel.rangeHigh, c.rangeHigh);
    EXPECT_EQ(panel.barColor, c.color);
}

// Red lies in the low byte, as kRed shows, so 65280 (0x00FF00) is green and 16711680 (0xFF0000) is
// blue.
constexpr std::uint32_t kLlf = 12632256, kErase = 8421504, kFinish = 65280, kRed = 0x0000FF, kIdle = 16711680;

// A start message carries the phase and its step count, where 0 steps give a range of 100. A
// progress message packs the phase into the high 16 bits of wParam and a status into the low ones,
// with the step in lParam: (30 << 16) | 900 is phase 30 with status 900, shown also in hex as 384.
// The 7808 sectors of 512 bytes are 3.8125 MB, which sorting shows as 3MB and the file system as
// 3.8MB. The case names become test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, PhaseMessageTest,
    ::testing::Values(
        PhaseCase{"StartWithoutStepsRunsToAHundred", {{WM_PHASE_START, 30, 0}}, 30, nullptr, 0, 100, kLlf},
        PhaseCase{"ProgressInPercentOfTheSteps",
                  {{WM_PHASE_START, 20, 50}, {WM_PHASE_PROGRESS, 20u << 16, 25}},
                  20, "Erase Flash\n50% complete", 25, 50, kErase},
        // 29 of 100 is 28 %: single precision, cut toward zero.
        PhaseCase{"PercentCutAsAlways",
                  {{WM_PHASE_START, 30, 100}, {WM_PHASE_PROGRESS, 30u << 16, 29}},
                  30, "Low Level Format\n28% complete", 29, 100, kLlf},
        PhaseCase{"StopStatusIsAnError",
                  {{WM_PHASE_START, 30, 100}, {WM_PHASE_PROGRESS, (30u << 16) | 900, 3}},
                  TUsbSlot::kFailed, "Error Code: 900(384)\n", 100, 100, kRed},
        PhaseCase{"SortingDoneShowsItsCapacity",
                  {{WM_PHASE_START, 10, 100}, {WM_PHASE_DONE, 10, 0}},
                  TUsbSlot::kFinished, "Elapse: 00:00:05\nCapacity: 3MB", 100, 100, kFinish},
        PhaseCase{"FileSystemDoneShowsCapacityAndTime",
                  {{WM_PHASE_START, 50, 100}, {WM_PHASE_DONE, 50, 0}},
                  TUsbSlot::kFinished, "Elapse: 00:00:07\nCapacity: 3.8MB", 100, 100, kFinish},
        PhaseCase{"OtherPhaseDoneKeepsTheState", {{WM_PHASE_START, 20, 100}, {WM_PHASE_DONE, 20, 0}}, 20, nullptr, 0,
                  100, kErase},
        PhaseCase{"UnknownMessageChangesNothing", {{WM_USER + 1, 1, 1}}, TUsbSlot::kIdentified, nullptr, 0, 200, kIdle}),
    [](const auto& info) { return std::string(info.param.name); });

class PhaseSlotTest : public ::testing::Test {
protected:
    // Gives a slot that already holds the drive d1. The check is an EXPECT because an ASSERT
    // cannot be used in a function that returns a value.
    std::unique_ptr<TUsbSlot> identified() {
        auto slot = makeSlot(folder, host);
        EXPECT_TRUE(slot->setDevicePath(folder.addDevice("d1")));
        return slot;
    }
    TProgramFolder folder;
    TRecordingHost host;
};

// The message comes without a start before it, so the state to be kept is the identified one and
// not a running phase.
TEST_F(PhaseSlotTest, PhaseDoneOnlyChangesTheFinishedTextOfOtherPhases) {
    auto slot = identified();
    postMessageTo(slot->window(), WM_PHASE_DONE, 20, 0);
    EXPECT_EQ(slot->getFinishedText(), "Finished");
    EXPECT_EQ(slot->getState(), TUsbSlot::kIdentified);
}

// The results are the ones that finish the slot in mode 1, so the mode alone makes the difference.
TEST_F(PhaseSlotTest, SortingDoneOutsideModeOneChangesNothing) {
    folder.config().getProduction()->setMode(0);
    folder.setPhaseResults({2, 4, 0, 0, 1000, 24}, 7808, 5000, 2000);
    auto slot = identified();
    postMessageTo(slot->window(), WM_PHASE_DONE, 10, 0);
    EXPECT_EQ(slot->getState(), TUsbSlot::kIdentified);
}

// A sorting result beyond 32 bits: 65536 x 65536 x 2 sectors is 4 TiB, 4194304 MB, and bin 1.
TEST_F(PhaseSlotTest, LargeSortingCapacityIsCountedIn64BitsWithItsBin) {
    folder.config().getProduction()->setMode(1);
    folder.config().getBin()->setOption(2);
    // In 32 bits 65536 x 65536 would already wrap to 0, so a narrow product anywhere would show as
    // a capacity of 0.
    folder.setPhaseResults({65536, 65536, 0, 0, 2, 0}, 0, 0, 0);
    auto slot = identified();
    postMessageTo(slot->window(), WM_PHASE_DONE, 10, 0);
    EXPECT_EQ(slot->getState(), TUsbSlot::kFinished);
    EXPECT_EQ(slot->getFinishedText(), "Elapse: 00:00:00\nCapacity: 4194304MB, Bin[1]");
    // With a bin the bar does not get the 65280 of the finished cases above.
    EXPECT_EQ(slot->panel().barColor(), 111u);
}

// Phase 50 finishes a slot when a card object is open, as the table shows, so the unchanged state
// here comes from the missing object.
TEST_F(PhaseSlotTest, PhaseDoneWithoutAnOpenCardObjectChangesNothing) {
    TProgramFolder bare(Cards::None);
    auto slot = makeSlot(bare, host);
    ASSERT_TRUE(slot->setDevicePath(bare.addDevice("d2")));
    postMessageTo(slot->window(), WM_PHASE_DONE, 50, 0);
    EXPECT_EQ(slot->getState(), TUsbSlot::kIdentified);
}

// A run's library posts its phase messages to the run's own window. They show on the slot while
// the run's drive is the slot's; once another drive took its place they show nothing, and the
// new drive's slot stays identified, with no result of the old run's.
TEST_F(PhaseSlotTest, ARunsPhaseMessagesShowOnlyForItsOwnDrive) {
    folder.config().getProduction()->setMode(1);
    folder.setPhaseResults({2, 4, 0, 0, 1000, 24}, 7808, 5000, 2000);
    const std::string first = folder.addDevice("d1"), second = folder.addDevice("d2");
    // Writes one post step of the card script; the leading space separates it from the step
    // before.
    const auto post = [](unsigned message, std::uint32_t wParam, std::int32_t lParam) {
        return " post=" + std::to_string(message) + ":" + std::to_string(wParam) + ":" + std::to_string(lParam);
    };
    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "swapped" : "the run's own drive");
        // Its own gates and signals: 1 and 2, then 3 and 4.
        const int at = swapped ? 3 : 1;
        const std::string gate = std::to_string(at), next = std::to_string(at + 1);
        // The run signals and waits at the first gate, which gives the test time to swap the
        // drive. Once let through, it posts start, progress and end of phase 50 and reports the
        // range 100 to 200. Then it signals again and waits at the second gate, so the slot can be
        // checked while the run is still alive.
        folder.arvolt().script(card_library::kOpenCardForUsb3, first,
                               "2 signal=" + gate + " gate=" + gate + post(WM_PHASE_START, 50, 100) +
                                   post(WM_PHASE_PROGRESS, 50u << 16, 40) + post(WM_PHASE_DONE, 50, 0) +
                                   " rw=100:200 signal=" + next + " gate=" + next + " 200");
        TRecordingHost runHost;
        auto slot = makeSlot(folder, runHost);
        ASSERT_TRUE(slot->setDevicePath(first));
        ASSERT_EQ(slot->start(), TStartResult::Started);
        ASSERT_TRUE(folder.arvolt().waitSignal(at));
        if (swapped) {
            slot->handOverDevicePath(second);
            // The swap must be complete before the gate opens; otherwise the messages could still
            // arrive while the first drive is the slot's, and the test would prove nothing.
            ASSERT_TRUE(slot->waitForHandOvers(std::chrono::seconds(20)));
            ASSERT_EQ(slot->getState(), TUsbSlot::kIdentified);
        }
        // Taken after the swap, so a difference later can only come from the old run's messages
        // and not from the change of drive.
        const TSlotPanelState before = slot->panel().snapshot();
        folder.arvolt().openGate(at);
        // The second signal stands behind the posts in the script, so every message has been sent
        // by the time the checks start.
        ASSERT_TRUE(folder.arvolt().waitSignal(at + 1));
        std::uint32_t start = 0, end = 0;
        if (swapped) {
            EXPECT_EQ(slot->getState(), TUsbSlot::kIdentified);
            const TSlotPanelState after = slot->panel().snapshot();
            EXPECT_EQ(after.text, before.text);
            EXPECT_EQ(after.pos, before.pos);
            EXPECT_EQ(after.rangeHigh, before.rangeHigh);
            EXPECT_EQ(after.barColor, before.barColor);
            EXPECT_EQ(slot->getFinishedText(), "");
            // The range is held back as well as the phase messages: the old run's 100 to 200 must
            // not be offered for the new drive.
            EXPECT_FALSE(slot->takeReadWriteRange(start, end));
        } else {
            EXPECT_EQ(slot->getState(), TUsbSlot::kFinished);
            EXPECT_EQ(slot->getFinishedText(), "Elapse: 00:00:07\nCapacity: 3.8MB");
            EXPECT_TRUE(slot->takeReadWriteRange(start, end));
        }
        folder.arvolt().openGate(at + 1);
        // Waits for the run's end before checking again, because the end itself must not put a
        // result on the new drive either. It also keeps runHost and the slot alive until the run
        // has reported.
        ASSERT_TRUE(runHost.waitEnded(1));
        if (swapped) {
            EXPECT_EQ(slot->getState(), TUsbSlot::kIdentified);
            EXPECT_EQ(slot->getDevicePath(), second);
        }
    }
}

// The open-card object a phase message reads stays bound while it reads it, though drives of
// controllers with and without one follow each other on the slot (each binding closes the object
// bound before).
TEST_F(PhaseSlotTest, APhaseMessageReadsAnOpenCardObjectThatStaysBound) {
    folder.config().getProduction()->setMode(1);
    folder.setPhaseResults({2, 4, 0, 0, 1000, 24}, 7808, 5000, 2000);
    const std::string withCard = folder.addDevice("d1");
    const std::string withoutCard = folder.addDevice("c21", sim::Profile::forFamily(sim::Family::C21));
    auto slot = makeSlot(folder, host);
    std::atomic<bool> over{false};
    // Posts phase ends without pause while the loop below changes the binding, so that messages
    // fall before, during and after a change.
    std::thread library([&] {
        while (!over) postMessageTo(slot->window(), WM_PHASE_DONE, 50, 0);
    });
    // Even rounds bind a drive with a card object, odd ones a drive without. An EXPECT is needed
    // here: an ASSERT would leave the test with the thread still joinable, and its destructor
    // would end the program.
    for (int i = 0; i < 12; ++i) EXPECT_TRUE(slot->setDevicePath(i % 2 == 0 ? withCard : withoutCard)) << i;
    over = true;
    // Joined before the exact checks, so that no stray message from the thread can change the
    // state they look at.
    library.join();
    // The last drive bound no object: a phase's end shows nothing.
    ASSERT_TRUE(slot->setDevicePath(withCard));
    ASSERT_TRUE(slot->setDevicePath(withoutCard));
    postMessageTo(slot->window(), WM_PHASE_DONE, 50, 0);
    EXPECT_EQ(slot->getState(), TUsbSlot::kIdentified);
    ASSERT_TRUE(slot->setDevicePath(withCard));
    postMessageTo(slot->window(), WM_PHASE_DONE, 50, 0);
    EXPECT_EQ(slot->getState(), TUsbSlot::kFinished);
}

// An empty range from 0 to 0 is not kept. The range 100 to 200 sent twice is handed out once, and
// sending it again after it was taken gives nothing, because it is compared with the last range
// received and not with what is still waiting.
TEST_F(PhaseSlotTest, ReadWriteRangeIsKeptOncePerChange) {
    auto slot = identified();
    std::uint32_t start = 0, end = 0;
    postMessageTo(slot->window(), WM_RWTEST_PROGRESS, 0, 0);
    EXPECT_FALSE(slot->takeReadWriteRange(start, end));
    postMessageTo(slot->window(), WM_RWTEST_PROGRESS, 100, 200);
    postMessageTo(slot->window(), WM_RWTEST_PROGRESS, 100, 200);
    ASSERT_TRUE(slot->takeReadWriteRange(start, end));
    EXPECT_EQ(start, 100u);
    EXPECT_EQ(end, 200u);
    EXPECT_FALSE(slot->takeReadWriteRange(start, end));
    postMessageTo(slot->window(), WM_RWTEST_PROGRESS, 100, 200);
    EXPECT_FALSE(slot->takeReadWriteRange(start, end));
}

// The library's thread asks while no other thread of the program does anything for it.
TEST_F(PhaseSlotTest, StopQueryIsAnsweredOnTheAskingThread) {
    auto slot = identified();
    // The gate holds the run open, so the stop is asked for while the run is still going on.
    folder.arvolt().script(card_library::kOpenCardForUsb3, "sim:d1", "2 gate=1 200");
    // The test's thread is blocked in join while the question is asked, so an answer that needed
    // this thread would hang here. The start value -1 differs from both real answers, 0 to go on
    // and 1 to stop.
    auto ask = [&] {
        std::intptr_t answer = -1;
        std::thread library([&] { answer = sendMessageTo(slot->window(), WM_PHASE_STOPQUERY, 0, 0); });
        library.join();
        return answer;
    };
    EXPECT_EQ(ask(), 0);
    ASSERT_EQ(slot->start(), TStartResult::Started);
    slot->stop();
    EXPECT_EQ(ask(), 1);
    // The stopped run still waits at the gate; it is let through and must report its end before
    // the slot is destroyed.
    folder.arvolt().openGate(1);
    ASSERT_TRUE(host.waitEnded(1));
}

TEST_F(PhaseSlotTest, ClosedWindowAnswersNothing) {
    MessageTarget kept{};
    {
        auto slot = identified();
        // The target is copied by value, because the slot and its window are gone at the end of
        // this block while the copy can still be used to send.
        kept = *slot->window();
    }
    EXPECT_EQ(postMessageTo(&kept, WM_PHASE_START, 30, 0), 0);
    EXPECT_EQ(sendMessageTo(&kept, WM_PHASE_STOPQUERY, 0, 0), 0);
}

}  // namespace
