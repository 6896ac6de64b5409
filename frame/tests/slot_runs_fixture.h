// The slot run tests: a slot on a simulated device whose scripted card library runs `script`.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "frame/run_counters.h"
#include "frame_test_support.h"

namespace frametest {

sim::Profile u3() { return sim::Profile::forFamily(sim::Family::U3); }

class RunTest : public ::testing::Test {
protected:
    // The override is process-wide; a test that stops early at a failed ASSERT must not pass it on
    // to the next one.
    void TearDown() override { runTypeOverride() = kNoOverride; }

    std::unique_ptr<TUsbSlot> slotWith(const std::string& name, const std::string& script,
                                       sim::Profile profile = u3(), int index = 0) {
        const std::string path = folder.addDevice(name, profile);
        const char* entry = profile.family == sim::Family::C21 ? card_library::kOpenCardForCv2321
                                                                : card_library::kOpenCardForUsb3;
        (profile.family == sim::Family::C21 ? folder.brisel() : folder.arvolt()).script(entry, path, script);
        auto slot = makeSlot(folder, host, index);
        // An ASSERT cannot be used in a function that returns a value, so a refused device is
        // reported and the slot returned anyway.
        EXPECT_TRUE(slot->setDevicePath(path));
        return slot;
    }

    TProgramFolder folder;
    TRecordingHost host;
};

}  // namespace frametest
