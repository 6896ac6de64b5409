// The drive a slot takes for raw work: a simulated drive is held under the line's lock, which a
// second taker (another slot or process) cannot get until the first lets go; a name from
// outside that is no plain device name, or a disk that does not exist, is refused.
#include "engines/production/volume_control.h"

#include <gtest/gtest.h>

#include "production_test_support.h"

namespace {

using production::systemVolumeControl;

TEST(VolumeControlTest, ASimulatedDriveIsHeldByOneTakerAtATime) {
    production_test::C16Line line;
    std::string error;
    auto first = systemVolumeControl().open(line.name(), &error);
    auto second = systemVolumeControl().open(line.name(), &error);
    ASSERT_TRUE(first && second) << error;
    EXPECT_FALSE(first->locked());
    ASSERT_TRUE(first->lock(&error)) << error;
    EXPECT_TRUE(first->lock(&error)) << "taking it again is no conflict";
    EXPECT_FALSE(second->lock(&error));
    EXPECT_FALSE(error.empty());
    first.reset();
    EXPECT_TRUE(second->lock(&error)) << error;
}

TEST(VolumeControlTest, NamesThatAreNoDriveAreRefused) {
    for (const char* name : {"", "../sda", "sda/1", ".", "..", "no-such-disk-here"}) {
        std::string error;
        EXPECT_FALSE(systemVolumeControl().open(name, &error)) << name;
        EXPECT_FALSE(error.empty()) << name;
    }
}

}  // namespace
