// The FAT32 step of a card run on a simulated USB 3.0 drive: the engine's partition records
// from its settings block, its vendor sector commands into the drive's logical store; the drive
// then passes fsck.fat, holds exactly the source tree, and its quality check catches a changed
// byte.
#include <gtest/gtest.h>

#include "engines/usb3/bad_block_sorting.h"
#include "engines/usb3/fat32_step.h"
#include "fat/fat32_volume.h"
#include "sim/sim_device.h"
#include "usb3_fat_fixture.h"

namespace {

using namespace usb3::precopy;

constexpr std::uint64_t kCapacity = 1u << 21;  // 1 GiB

class Fat32OnSimulatedDrive : public usb3_test::FatFixture {
protected:
    void SetUp() override {
        FatFixture::SetUp();
        sim::Profile profile = sim::Profile::forFamily(sim::Family::U3);
        profile.capacity = kCapacity;
        device = sim::SimDevice::createInMemory(profile);
        name = "fat-sim-" + usb3_test::testName();
        platform::sim_registry::add(name, device);
        ASSERT_TRUE(io.openByPath("sim:" + name));

        partition().setCdrom(false);
        partition().setHidden(0);
        partition().setLun01Ration("100");
        partition().setLun0PrivateRation("0");
        partition().setLun1PrivateRation("0");
        partition().setLun0Type(0);
        partition().setLun0Label("SimDrive");
        config->getMpBin()->setEnableMbr(1);
        engine.setConfig(config.get());
        engine.setScsiIo(&io);
        engine.setCapacity(std::uint32_t(kCapacity));
        ASSERT_TRUE(engine.buildInfoBlock());
    }
    void TearDown() override {
        io.close();
        platform::sim_registry::remove(name);
        FatFixture::TearDown();
    }
    // The drive's volume read through the vendor sector commands into a sparse file.
    std::filesystem::path volumeFile(std::uint64_t written) {
        usb3::TSectorAccess access;
        access.setScsiIo(&io);
        auto file = fat::FileSectorDevice::create(path("volume.img"), kCapacity - 128, nullptr);
        std::vector<std::uint8_t> chunk(128 * 512);
        for (std::uint64_t at = 0; at < written; at += 128) {
            EXPECT_TRUE(access.readSectors(128 + at, 128, chunk.data()));
            if (std::any_of(chunk.begin(), chunk.end(), [](std::uint8_t b) { return b != 0; })) {
                EXPECT_TRUE(file->writeSectors(at, 128, chunk.data()));
            }
        }
        file->sync();
        return path("volume.img");
    }

    std::shared_ptr<sim::SimDevice> device;
    std::string name;
    TScsiIo io;
    usb3::CBadBlockSorting engine;
};

TEST_F(Fat32OnSimulatedDrive, ProducedDriveHoldsTheTreeAndItsCheckCatchesAChangedByte) {
    usb3_test::sampleTree(source());
    enablePreCopy();
    ASSERT_EQ(engine.partitionLayout().count, 1);
    ASSERT_TRUE(usb3::FormatFat32_WithPreCopy(engine, &io));

    const std::uint64_t written = 64 * 2048;  // the first pass and the tree lie in the first 64 MiB
    const auto file = volumeFile(written);
    const auto fsck = fat_test::fsckVolume(file);
    EXPECT_TRUE(fat_test::fsckFoundNothing(fsck, true)) << fsck.output;
    std::filesystem::create_directories(path("out"));
    const auto copy = fat_test::extractVolume(file, 0, path("out"));
    ASSERT_EQ(copy.exitCode, 0) << copy.output;
    std::string why;
    EXPECT_TRUE(fat_test::sameTree(source(), path("out"), &why)) << why;

    int code = 0;
    EXPECT_TRUE(usb3::CheckFat32_AndPreCopy(engine, &io, &code));
    EXPECT_EQ(code, kMatched);

    // One byte of a copied file changed on the drive.
    usb3::TSectorAccess access;
    access.setScsiIo(&io);
    std::uint8_t s[512];
    ASSERT_TRUE(access.readSectors(128, 1, s));
    fat::Fat32Volume volume;
    ASSERT_TRUE(fat::parseFat32BootSector(s, volume));
    const std::uint64_t fileSector = 128 + volume.clusterSector(3);  // the first file's first cluster
    ASSERT_TRUE(access.readSectors(fileSector, 1, s));
    s[77] ^= 0x10;
    ASSERT_TRUE(access.writeSectors(fileSector, 1, s));
    EXPECT_FALSE(usb3::CheckFat32_AndPreCopy(engine, &io, &code));
    EXPECT_EQ(code, kCompareFailed);
}

}  // namespace
