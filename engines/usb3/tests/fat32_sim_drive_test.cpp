// The FAT32 step of a card run on a simulated USB 3.0 drive: the engine's partition records
// from its settings block, its vendor sector commands into the drive's logical store; the drive
// then passes fsck.fat, holds exactly the source tree, and its quality check catches a changed
// byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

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

// The CD-ROM image CDROM_ISO names is read as every file a setting names: a regular file goes onto
// the drive's CD-ROM area; a FIFO is refused without waiting for a writer, and so are a folder and
// another user's link in a folder others may write (to a file of root's alone); the system log says
// why and what to set.
TEST_F(Fat32OnSimulatedDrive, TheCdromImageIsARegularFileNeverAFifoOrAnotherUsersLink) {
    partition().setCdrom(true);
    partition().setCdromSize(64);
    ASSERT_TRUE(engine.buildInfoBlock());
    ASSERT_EQ(engine.partitionLayout().records[0].type, usb3::kPartitionCdrom);
    std::ofstream(path("image.iso"), std::ios::binary) << std::string(3000, 'C');
    std::ofstream(path("secret"), std::ios::binary) << "root's alone";
    std::filesystem::permissions(path("secret"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0666), 0);
    std::filesystem::create_directories(path("shared"));
    std::filesystem::permissions(path("shared"), std::filesystem::perms::all);
    std::filesystem::create_symlink(path("secret"), path("shared/image.iso"));
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        ASSERT_EQ(::lchown(path("shared/image.iso").c_str(), 60201, 60201), 0);
    }

    struct Case {
        const char* what;
        std::filesystem::path iso;
        bool written;
    };
    std::vector<Case> cases = {{"a regular file", path("image.iso"), true},
                               {"a FIFO", path("fifo"), false},
                               {"a folder", path("shared"), false}};
    if (asRoot) cases.push_back({"another user's link in a folder others may write", path("shared/image.iso"), false});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        partition().setCdromIso(c.iso.string());
        const int refused = logLines("CD-ROM image \"" + c.iso.string() + "\" cannot be read");
        // A reader that waited on the FIFO would be let go by this writer after 5 s.
        std::atomic<bool> done{false};
        std::thread writer([&] {
            for (int n = 0; n < 500 && !done; ++n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (done) return;
            const int fd = ::open(path("fifo").c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        });
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(engine.writeCdromIso(), c.written);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << "it waited";
        done = true;
        writer.join();
        if (c.written) {
            EXPECT_TRUE(engine.verifyCdromIso());
        } else {
            EXPECT_EQ(logLines("CD-ROM image \"" + c.iso.string() + "\" cannot be read"), refused + 1);
        }
    }
}

}  // namespace
