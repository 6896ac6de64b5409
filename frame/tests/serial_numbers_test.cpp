// Serial numbers drawn by 16 slots of this process and 16 of another at the same time, on one
// configuration: every device gets a number of its own and the counter ends past all of them.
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

}  // namespace
