// A 16-device line built by the corvane-sim command, opened device by device through the
// host's TScsiIo: each answers its chip id and capacity.
#include <gtest/gtest.h>

#include "controller/scsi_io.h"
#include "sim/sim_line_registry.h"
#include "sim_test_support.h"

using namespace simtest;

namespace {

// Two hubs of eight ports give the 16 devices asked for; the capacity is counted in sectors.
TEST(SimScsiIoLineTest, EveryDeviceOfASixteenDeviceLineAnswersItsChipIdAndCapacity) {
    TempDir tmp;
    ASSERT_EQ(run(binDir() / "corvane-sim", {"--line", tmp.path().string(), "create", "--hubs", "2", "--ports", "8",
                                             "--devices", "16", "--profile", "u3", "--capacity", "2000000"}),
              0);
    std::string error;
    ASSERT_TRUE(sim::attachLine(tmp.path(), &error)) << error;
    // This pointer is fetched before the detach because the cleanup below still reads the device
    // names from it.
    auto line = sim::attachedLine();
    for (const auto& d : line->state().devices) {
        SCOPED_TRACE(d.name);
        TScsiIo io;
        ASSERT_TRUE(io.openByPath(d.devicePath()));
        std::uint8_t cdb[10] = {0xCA};
        std::uint8_t reply[512] = {};
        ASSERT_TRUE(io.sendCommandIn(cdb, 10, reply, sizeof reply));
        // The chip id arrives with its high byte first. Only its upper half, 0x2311, is compared,
        // so the low 16 bits may hold anything.
        std::uint32_t chipId = std::uint32_t(reply[0]) << 24 | std::uint32_t(reply[1]) << 16 | std::uint32_t(reply[2]) << 8 | reply[3];
        EXPECT_EQ(chipId >> 16, 0x2311u);
        std::uint32_t lastLba = 0, blockLength = 0;
        ASSERT_TRUE(io.readCapacity(&lastLba, &blockLength));
        // READ CAPACITY reports the last address, not the count, so 2000000 sectors answer
        // 1999999.
        EXPECT_EQ(lastLba, 1999999u);
        EXPECT_EQ(blockLength, 512u);
        std::string drive;
        EXPECT_TRUE(io.findDriveLetter(drive));
        EXPECT_EQ(drive, d.name);
    }
    sim::detachLine();
    // The names are taken out of the platform registry one by one, after the line is detached.
    for (const auto& d : line->state().devices) platform::sim_registry::remove(d.name);
}

}  // namespace
