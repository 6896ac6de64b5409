// The drive a slot takes for raw work: a simulated drive is held under the line's lock, which a
// second taker (another slot, or a process under any runtime folder) cannot get until the first
// lets go; a name from outside that is no plain device name, or a disk that does not exist, is
// refused.
#include "engines/production/volume_control.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/process_start.h"
#include "platform/scsi_transport.h"
#include "production_test_support.h"
#include "sim/sim_line_registry.h"
#include "sim/usb_line.h"

namespace {

namespace fs = std::filesystem;
using production::systemVolumeControl;

// A drive kept in this process's memory (no line folder) is held within the process: one taker
// at a time, and no lock file left behind in the runtime folder for each drive and run.
TEST(VolumeControlTest, ASimulatedDriveIsHeldByOneTakerAtATime) {
    session_test::SafeTempFolder runtime;
    ::setenv("CORVANE_RUNTIME_DIR", runtime.path().c_str(), 1);
    {
        production_test::C16Line line;
        production_test::C16Line other;
        std::string error;
        auto first = systemVolumeControl().open(line.name(), &error);
        auto second = systemVolumeControl().open(line.name(), &error);
        auto otherDrive = systemVolumeControl().open(other.name(), &error);
        ASSERT_TRUE(first && second && otherDrive) << error;
        EXPECT_FALSE(first->locked());
        ASSERT_TRUE(first->lock(&error)) << error;
        EXPECT_TRUE(first->lock(&error)) << "taking it again is no conflict";
        EXPECT_FALSE(second->lock(&error));
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(otherDrive->lock(&error)) << "another drive is free";
        first.reset();
        EXPECT_TRUE(second->lock(&error)) << error;
    }
    ::unsetenv("CORVANE_RUNTIME_DIR");
    EXPECT_TRUE(fs::is_empty(runtime.path()));
}

// Programs of one simulated line each run under a runtime folder of their own (two users, two
// stations): a drive one of them holds is refused to the others, and taken once let go.
TEST(VolumeControlTest, ADriveOfTheLineIsHeldAgainstProgramsOfOtherRuntimeFolders) {
    session_test::SafeTempFolder tmp;
    const fs::path lineFolder = tmp.path() / "line", otherRuntime = tmp.path() / "other-run";
    fs::create_directory(otherRuntime);
    fs::permissions(otherRuntime, fs::perms::owner_all, fs::perm_options::replace);
    const std::string drive = "vol-" + std::to_string(::getpid());
    std::string error;
    ASSERT_TRUE(sim::UsbLine::create(lineFolder, {1, 4}, &error)) << error;
    {
        auto line = sim::UsbLine::open(lineFolder, &error);
        ASSERT_TRUE(line && line->addDevice(drive, sim::Profile::forFamily(sim::Family::C16), 1, 1, &error)) << error;
    }
    ASSERT_TRUE(sim::attachLine(lineFolder, &error)) << error;
    ASSERT_TRUE(platform::sim_registry::find(drive));

    const auto helper = fs::read_symlink("/proc/self/exe").parent_path() / "production_volume_lock_helper";
    const auto otherTakes = [&] {
        auto run = platform::startProcess(helper, {otherRuntime.string(), lineFolder.string(), drive},
                                          platform::ProcessOptions::waitAtMost(std::chrono::minutes(1)));
        EXPECT_TRUE(run.finished) << run.error;
        return run.exitCode;
    };
    auto mine = systemVolumeControl().open(drive, &error);
    ASSERT_TRUE(mine && mine->lock(&error)) << error;
    EXPECT_EQ(otherTakes(), 3) << "another runtime folder's program took a drive that is held";
    mine.reset();
    EXPECT_EQ(otherTakes(), 0);

    platform::sim_registry::remove(drive);
    sim::detachLine();
}

TEST(VolumeControlTest, NamesThatAreNoDriveAreRefused) {
    for (const char* name : {"", "../sda", "sda/1", ".", "..", "no-such-disk-here"}) {
        std::string error;
        EXPECT_FALSE(systemVolumeControl().open(name, &error)) << name;
        EXPECT_FALSE(error.empty()) << name;
    }
}

}  // namespace
