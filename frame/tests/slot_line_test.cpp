// Sixteen slots on a simulated line of sixteen devices: each identifies its device and shows its
// controller, flash and drive; a device pulled from the line in the middle of a run leaves its
// slot clean while the other slots run on.
#include <gtest/gtest.h>

#include "base/run_settings.h"
#include "frame_test_support.h"

using namespace frametest;

namespace {

TEST(SlotLine, SixteenSlotsIdentifyTheirDevices) {
    TProgramFolder folder;
    TRecordingHost host;
    TSimulatedLine line(folder, 16);
    std::vector<std::unique_ptr<TUsbSlot>> slots;
    for (int i = 0; i < 16; ++i) {
        slots.push_back(makeSlot(folder, host, i));
        ASSERT_TRUE(slots.back()->setDevicePath(TSimulatedLine::path(i))) << i;
    }
    for (int i = 0; i < 16; ++i) {
        const TSlotPanelState panel = slots[i]->panel().snapshot();
        EXPECT_EQ(slots[i]->getState(), TUsbSlot::kIdentified);
        EXPECT_EQ(panel.text, "CV4411, Channel:1\nSIMU3-A1, CE:1") << i;
        EXPECT_EQ(panel.buttonText, TSimulatedLine::name(i));
    }
}

TEST(SlotLine, DevicePulledMidRunLeavesItsSlotCleanAndTheOthersRunOn) {
    TProgramFolder folder;
    TRecordingHost host;
    TSimulatedLine line(folder, 4);
    TRunSettings::instance().setMpOption(1);
    std::vector<std::unique_ptr<TUsbSlot>> slots;
    for (int i = 0; i < 4; ++i) {
        folder.arvolt().script(card_library::kOpenCardForUsb3, TSimulatedLine::path(i),
                               i == 2 ? "2 stop" : "2 100 gate=1 200");
        slots.push_back(makeSlot(folder, host, i));
        ASSERT_TRUE(slots.back()->setDevicePath(TSimulatedLine::path(i)));
        ASSERT_EQ(slots.back()->start(), TStartResult::Started);
    }
    ASSERT_TRUE(waitForPanel(*slots[2], [](const TSlotPanelState& s) { return s.pos == 2; }));
    line.unplug(2);
    slots[2]->setDevicePath("");
    ASSERT_TRUE(host.waitEnded(1));
    EXPECT_EQ(slots[2]->getState(), TUsbSlot::kNoDevice);
    EXPECT_FALSE(slots[2]->isBusy());
    folder.arvolt().openGate(1);
    ASSERT_TRUE(host.waitEnded(4));
    for (int i : {0, 1, 3}) EXPECT_EQ(slots[i]->getState(), TUsbSlot::kFinished) << i;
    TRunSettings::instance().setMpOption(kNoMpOption);
}

}  // namespace
