// Serial numbers drawn by 16 slots of this process and 16 of another at the same time, on one
// configuration: every device gets a number of its own and the counter ends past all of them;
// slots whose serial writes are slow take the lock in turn and all pass, however long the queue.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <set>
#include <thread>

#include "base/run_settings.h"
#include "frame_test_support.h"
#include "platform/process_start.h"

using namespace frametest;

namespace {

TEST(SerialNumbers, SixteenSlotsInEachOfTwoProcessesNeverShareANumber) {
    TProgramFolder folder;
    TRecordingHost host;
    const fs::path log = folder.path() / "serials.log";
    ::setenv("FAKE_CARD_SERIAL_LOG", log.c_str(), 1);
    TRunSettings::instance().setMpOption(0);
    std::vector<std::unique_ptr<TUsbSlot>> slots;
    for (int i = 0; i < 16; ++i) {
        slots.push_back(makeSlot(folder, host, i));
        ASSERT_TRUE(slots.back()->setDevicePath(folder.addDevice("own" + std::to_string(i))));
    }
    platform::ProcessResult other;
    std::thread helper([&] {
        other = platform::startProcess(fs::path(std::getenv("CORVANE_BIN_DIR")).parent_path() / "tests" /
                                           "frame_serial_numbers_helper",
                                       {folder.path().string()}, platform::ProcessOptions::waitAtMost(std::chrono::seconds(90)));
    });
    for (auto& slot : slots) ASSERT_EQ(slot->start(), TStartResult::Started);
    ASSERT_TRUE(host.waitEnded(16));
    helper.join();
    ::unsetenv("FAKE_CARD_SERIAL_LOG");
    ASSERT_TRUE(other.finished) << other.error;
    EXPECT_EQ(other.exitCode, 0);
    for (auto& slot : slots) EXPECT_EQ(slot->getState(), TUsbSlot::kFinished);

    std::ifstream in(log);
    std::set<std::string> numbers;
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        numbers.insert(line);
    }
    EXPECT_EQ(lines, 32);
    EXPECT_EQ(numbers.size(), 32u);
    // The counter in the file moved past every number given.
    std::ifstream settings(folder.path() / "test.cfg");
    int counter = 0;
    while (std::getline(settings, line))
        if (line.rfind("USB_SN_CURRENT=", 0) == 0) counter = std::stoi(line.substr(15));
    EXPECT_EQ(counter, 33);
}

// The slots of a real-time line end their runs together, each serial write slow: they take
// the serial-number lock in turn, together far longer than its bound, and every drive passes with
// a number of its own (the bound is for one holding, a stopped or hung one).
TEST(SerialNumbers, SlowSerialWritesTakenInTurnAllPassPastTheBoundInAll) {
    TProgramFolder folder;
    TRecordingHost host;
    TRunSettings::instance().setMpOption(0);
    constexpr int kSlots = 8;
    constexpr auto kBound = std::chrono::seconds(1);
    // A holding's bound is the write's and the counter lock's wait: 1.2 s, below the queue's 2.4 s.
    folder.config().getVendor()->setCounterLockBound(std::chrono::milliseconds(200));
    std::vector<std::unique_ptr<TUsbSlot>> slots;
    for (int i = 0; i < kSlots; ++i) {
        const std::string path = folder.addDevice("slow" + std::to_string(i));
        folder.arvolt().script(card_library::kOpenCardForUsb3, path, "2 gate=1 200");
        folder.arvolt().script(card_library::kUpdateSn2Ublk, path, "ms=300 ret=1");
        slots.push_back(makeSlot(folder, host, i));
        ASSERT_TRUE(slots.back()->setDevicePath(path));
        slots.back()->setSerialWriteBound(kBound);
    }
    for (auto& slot : slots) ASSERT_EQ(slot->start(), TStartResult::Started);
    folder.arvolt().openGate(1);
    ASSERT_TRUE(host.waitEnded(kSlots));
    for (int i = 0; i < kSlots; ++i) {
        EXPECT_EQ(slots[i]->getState(), TUsbSlot::kFinished) << "slot " << i;
        EXPECT_EQ(slots[i]->getErrorCode(), 0u) << "slot " << i;
    }
    const auto serials = folder.arvolt().serials();
    EXPECT_EQ(serials.size(), std::size_t(kSlots));
    EXPECT_EQ(std::set<std::string>(serials.begin(), serials.end()).size(), std::size_t(kSlots));
}

}  // namespace
