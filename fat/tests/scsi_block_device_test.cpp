// Sectors through READ(10)/WRITE(10) of an open device: split into commands of 128 sectors,
// and a command the device refuses (CHECK CONDITION) is a failure, not a success.
#include <gtest/gtest.h>

#include "controller/scsi_io.h"
#include "fat/scsi_block_device.h"
#include "fat_tools.h"

namespace {

// Member order matters: the target needs the store, and io is destroyed first, before the target
// leaves the registry. The test name in the target name keeps the registrations of different tests
// apart.
struct ScsiBlockDeviceTest : ::testing::Test {
    std::shared_ptr<fat::MemorySectorDevice> store = std::make_shared<fat::MemorySectorDevice>(10000);
    fat_test::RegisteredTarget target{"fat-blk-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()),
                                      store, 10000};
    TScsiIo io;
    void SetUp() override { ASSERT_TRUE(io.openByPath(target.path())); }
};

TEST_F(ScsiBlockDeviceTest, SplitsTransfersAndReadsBack) {
    fat::ScsiBlockDevice device(io);
    EXPECT_EQ(device.sectorCount(), 10000u);
    std::vector<std::uint8_t> data(300 * 512);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 13);
    ASSERT_TRUE(device.writeSectors(500, 300, data.data()));
    std::vector<std::uint8_t> back(data.size());
    ASSERT_TRUE(device.readSectors(500, 300, back.data()));
    EXPECT_EQ(back, data);
    const auto t = target.target->transfers();
    // 300 sectors make commands of 128, 128 and 44, starting at 500, 628 and 756. That is three
    // for the write and three for the read, so t[3] is the first read.
    ASSERT_EQ(t.size(), 6u);
    EXPECT_EQ(t[0].opcode, 0x2A);
    EXPECT_EQ(t[0].lba, 500u);
    EXPECT_EQ(t[0].count, 128u);
    EXPECT_EQ(t[1].lba, 628u);
    EXPECT_EQ(t[2].lba, 756u);
    EXPECT_EQ(t[2].count, 44u);
    EXPECT_EQ(t[3].opcode, 0x28);
}

TEST_F(ScsiBlockDeviceTest, RefusedCommandIsAFailure) {
    fat::ScsiBlockDevice device(io);
    std::vector<std::uint8_t> s(2 * 512, 7);
    // 9999 is the last valid sector, so only the second sector of this transfer is out of range.
    EXPECT_FALSE(device.writeSectors(9999, 2, s.data()));  // past the capacity
    EXPECT_FALSE(device.readSectors(9999, 2, s.data()));
    target.target->failWritesAt(42);
    EXPECT_FALSE(device.writeSectors(40, 4, s.data()));
    // Starts just after the failing sector 42, which shows that the mark hits only ranges
    // containing it.
    EXPECT_TRUE(device.writeSectors(43, 2, s.data()));
    target.target->failReadsAt(43);
    EXPECT_FALSE(device.readSectors(43, 1, s.data()));
    // Past what READ(10) can address.
    EXPECT_FALSE(device.readSectors(0xFFFFFFFFull, 2, s.data()));
}

}  // namespace
