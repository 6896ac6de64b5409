// The phase and read/write-test messages into a slot, as the card libraries post and send them
// to the slot's window: states, percentages, errors, the finished display with its capacity and
// bin, and the stop query answered without any other thread's help.
#include <gtest/gtest.h>

#include <thread>

#include "frame_test_support.h"

using namespace frametest;

namespace {

struct Message {
    unsigned message;
    std::uintptr_t wParam;
    std::intptr_t lParam;
};

struct PhaseCase {
    const char* name;
    std::vector<Message> messages;
    int state;
    const char* text;  // what the text starts with
    int pos;
    int rangeHigh;
    std::uint32_t color;
};

void PrintTo(const PhaseCase& c, std::ostream* os) { *os << c.name; }

class PhaseMessageTest : public ::testing::TestWithParam<PhaseCase> {
protected:
    TProgramFolder folder;
    TRecordingHost host;
};

TEST_P(PhaseMessageTest, ShowsTheMessages) {
    const PhaseCase& c = GetParam();
    folder.config().getProduction()->setMode(1);
    // Capacities: sorting 2 x 4 x (1000 - 24) = 7808 sectors, file system 7808 sectors.
    folder.setPhaseResults({2, 4, 0, 0, 1000, 24}, 7808, 5000, 2000);
    auto slot = makeSlot(folder, host);
    ASSERT_TRUE(slot->setDevicePath(folder.addDevice("d1")));
    for (const Message& m : c.messages) postMessageTo(slot->window(), m.message, m.wParam, m.lParam);
    const TSlotPanelState panel = slot->panel().snapshot();
    EXPECT_EQ(slot->getState(), c.state);
    if (c.text) {
        EXPECT_EQ(panel.text.substr(0, std::string(c.text).size()), c.text);
    }
    EXPECT_EQ(panel.pos, c.pos);
    EXPECT_EQ(panel.rangeHigh, c.rangeHigh);
    EXPECT_EQ(panel.barColor, c.color);
}

constexpr std::uint32_t kLlf = 12632256, kErase = 8421504, kFinish = 65280, kRed = 0x0000FF, kIdle = 16711680;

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
    std::unique_ptr<TUsbSlot> identified() {
        auto slot = makeSlot(folder, host);
        EXPECT_TRUE(slot->setDevicePath(folder.addDevice("d1")));
        return slot;
    }
    TProgramFolder folder;
    TRecordingHost host;
};

TEST_F(PhaseSlotTest, PhaseDoneOnlyChangesTheFinishedTextOfOtherPhases) {
    auto slot = identified();
    postMessageTo(slot->window(), WM_PHASE_DONE, 20, 0);
    EXPECT_EQ(slot->getFinishedText(), "Finished");
    EXPECT_EQ(slot->getState(), TUsbSlot::kIdentified);
}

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
    folder.setPhaseResults({65536, 65536, 0, 0, 2, 0}, 0, 0, 0);
    auto slot = identified();
    postMessageTo(slot->window(), WM_PHASE_DONE, 10, 0);
    EXPECT_EQ(slot->getState(), TUsbSlot::kFinished);
    EXPECT_EQ(slot->getFinishedText(), "Elapse: 00:00:00\nCapacity: 4194304MB, Bin[1]");
    EXPECT_EQ(slot->panel().barColor(), 111u);
}

TEST_F(PhaseSlotTest, PhaseDoneWithoutAnOpenCardObjectChangesNothing) {
    TProgramFolder bare(Cards::None);
    auto slot = makeSlot(bare, host);
    ASSERT_TRUE(slot->setDevicePath(bare.addDevice("d2")));
    postMessageTo(slot->window(), WM_PHASE_DONE, 50, 0);
    EXPECT_EQ(slot->getState(), TUsbSlot::kIdentified);
}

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
    folder.arvolt().script(card_library::kOpenCardForUsb3, "sim:d1", "2 gate=1 200");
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
    folder.arvolt().openGate(1);
    ASSERT_TRUE(host.waitEnded(1));
}

TEST_F(PhaseSlotTest, ClosedWindowAnswersNothing) {
    MessageTarget kept{};
    {
        auto slot = identified();
        kept = *slot->window();
    }
    EXPECT_EQ(postMessageTo(&kept, WM_PHASE_START, 30, 0), 0);
    EXPECT_EQ(sendMessageTo(&kept, WM_PHASE_STOPQUERY, 0, 0), 0);
}

}  // namespace
