// The engine's FAT32 format on a device served through its vendor sector commands: what it
// writes passes fsck.fat and reads in mtools at the sizes around each boundary, it writes
// exactly its first pass and compares all of it, and it refuses before writing anything.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>

#include "fat/boot_sector.h"
#include "fat/fat32_volume.h"
#include "engines/usb3/pre_copy.h"
#include "sim/bytes.h"
#include "usb3_fat_fixture.h"

namespace {

using usb3_test::FatFixture;

class Fat32Format : public FatFixture {};

TEST_F(Fat32Format, BoundarySizesPassFsckAndMtools) {
    struct Case {
        std::uint32_t sectors;
        std::uint32_t hidden;
        const char* label;
        std::uint8_t spc;
    };
    const std::uint32_t smallest = 2048 + 2 * 15360 + 65525;
    const std::uint32_t edge8 = 2048 + 2 * 15360 + 65525 * 8;
    const Case cases[] = {
        {smallest, 0, "TINY", 1},                // the smallest region FAT32 allows
        {smallest + 128, 128, "", 1},            // the same behind a master boot record
        {edge8, 0, "EDGE", 8},                   // 65525 clusters of 8 sectors
        {edge8 - 1, 128, "Below edge", 4},       // one sector less: smaller clusters
        {8192u * 2048u, 128, "EIGHT GB", 16},    // 8 GB: 16 sectors a cluster
        {32768u * 2048u, 128, "BIG", 64},        // 32 GB: 64 sectors, 255/63
    };
    const std::uint32_t start = 64;  // the region does not begin at sector 0
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sectors) + " sectors, " + std::to_string(c.hidden) + " hidden");
        auto& drive = addDrive(start + std::uint64_t(c.sectors));
        auto volume = volumeOn(drive);
        std::uint32_t left = 0;
        ASSERT_TRUE(volume->format(c.label, 2, start, c.sectors, &left, c.hidden));
        EXPECT_EQ(volume->sectorsPerCluster(), c.spc);
        EXPECT_EQ(left, c.sectors - volume->layout().firstPassSectors());

        const auto file = drive.volumeFile(start + c.hidden, c.sectors - c.hidden, path("volume.img"));
        const auto fsck = fat_test::fsckVolume(file);
        EXPECT_TRUE(fat_test::fsckFoundNothing(fsck, true)) << fsck.output;
        const auto list = fat_test::listVolume(file);
        EXPECT_EQ(list.exitCode, 0) << list.output;
        if (c.label[0]) {
            std::string upper = c.label;
            for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
            EXPECT_NE(list.output.find("Volume in drive : is " + upper), std::string::npos) << list.output;
        } else {
            EXPECT_NE(list.output.find("has no label"), std::string::npos) << list.output;
        }
        if (c.hidden != 0) {
            // The master boot record points at the volume.
            std::uint8_t mbr[512];
            ASSERT_TRUE(drive.store->readSectors(start, 1, mbr));
            EXPECT_EQ(sim::le32(&mbr[454]), c.hidden);
            EXPECT_EQ(sim::le32(&mbr[458]), c.sectors - c.hidden);
        }
    }
}

TEST_F(Fat32Format, WritesExactlyItsFirstPassAndReadsAllOfItBack) {
    const std::uint32_t start = 1000, sectors = 600000;
    auto& drive = addDrive(start + sectors + 1000);
    // Old content past the first pass must stay as it was.
    std::vector<std::uint8_t> old(512, 0xA5);
    auto volume = volumeOn(drive);
    const std::uint64_t beyond = start + 128 + 2048 + 2 * 15360 + 2048;
    ASSERT_TRUE(drive.store->writeSectors(beyond, 1, old.data()));
    ASSERT_TRUE(drive.store->writeSectors(start - 1, 1, old.data()));
    std::uint32_t left = 0;
    ASSERT_TRUE(volume->format("DATA", 2, start, sectors, &left, 128));
    const std::uint32_t pass = volume->layout().firstPassSectors();
    EXPECT_EQ(start + pass, beyond);

    std::uint64_t nextWrite = start, nextRead = start;
    for (const auto& t : drive.target->target->transfers()) {
        ASSERT_EQ(t.opcode, 0xD8);
        ASSERT_LE(t.count, 128u);
        if (t.sub == 0x08) {
            EXPECT_EQ(t.lba, nextWrite);
            nextWrite += t.count;
        } else {
            EXPECT_EQ(t.lba, nextRead);
            nextRead += t.count;
        }
    }
    EXPECT_EQ(nextWrite, start + pass);
    EXPECT_EQ(nextRead, start + pass);
    std::uint8_t s[512];
    ASSERT_TRUE(drive.store->readSectors(beyond, 1, s));
    EXPECT_EQ(s[0], 0xA5);
    ASSERT_TRUE(drive.store->readSectors(start - 1, 1, s));
    EXPECT_EQ(s[0], 0xA5);
}

// A store that returns one changed byte for one sector.
struct FlakyStore : fat::MemorySectorDevice {
    std::uint64_t bad;
    explicit FlakyStore(std::uint64_t sector) : fat::MemorySectorDevice(0), bad(sector) {}
    bool readSectors(std::uint64_t lba, std::uint32_t count, void* buffer) override {
        if (!fat::MemorySectorDevice::readSectors(lba, count, buffer)) return false;
        if (bad >= lba && bad < lba + count) static_cast<std::uint8_t*>(buffer)[(bad - lba) * 512 + 100] ^= 0x40;
        return true;
    }
};

TEST_F(Fat32Format, ReadBackCatchesAChangedByteAnywhereInThePass) {
    // In the zeros between the FATs, in FAT2, in the cleared data area: all compared.
    for (std::uint64_t bad : {2048u + 7000u, 2048u + 15360u + 1u, 2048u + 30720u + 2000u}) {
        FlakyStore store(bad);
        usb3::TPreCopyVolume volume;
        volume.setConfig(config.get());
        volume.setDevice(&store);
        std::uint32_t left = 0;
        EXPECT_FALSE(volume.format("DATA", 2, 0, 600000, &left, 0)) << bad;
        EXPECT_EQ(left, 0u);
    }
}

TEST_F(Fat32Format, RefusesBeforeWritingAnything) {
    struct Case {
        const char* name;
        const char* label;
        int kind;
        std::uint32_t sectors;
    };
    const Case cases[] = {
        {"forbidden label character", "A*B", 2, 600000},
        {"label of another code page", "Caf\xC3\xA9", 2, 600000},
        {"not FAT32", "DATA", 1, 600000},
        {"no sectors", "DATA", 2, 0},
        {"too few clusters for FAT32", "DATA", 2, 98292},
        {"past the device's end", "DATA", 2, 700000},
    };
    for (const Case& c : cases) {
        auto& drive = addDrive(650000);
        auto volume = volumeOn(drive);
        volume->sectorAccess().setCapacity(650000);
        std::uint32_t left = 1;
        EXPECT_FALSE(volume->format(c.label, c.kind, 0, c.sectors, &left, 0)) << c.name;
        EXPECT_EQ(left, 0u) << c.name;
        EXPECT_TRUE(drive.target->target->transfers().empty()) << c.name;
    }
}

TEST_F(Fat32Format, FailedWriteFailsTheFormat) {
    auto& drive = addDrive(600000);
    drive.target->target->failWritesAt(2048 + 15360);
    auto volume = volumeOn(drive);
    std::uint32_t left = 0;
    EXPECT_FALSE(volume->format("DATA", 2, 0, 600000, &left, 0));
}

TEST_F(Fat32Format, VerifyFormatComparesTheFourSectors) {
    auto& drive = addDrive(700000);
    auto volume = volumeOn(drive);
    std::uint32_t left = 0;
    ASSERT_TRUE(volume->format("QC", 2, 0, 600000, &left, 128));
    auto checker = volumeOn(drive);
    EXPECT_TRUE(checker->verifyFormat("QC", 2, 0, 600000, &left, 128));
    EXPECT_EQ(left, 600000 - volume->layout().firstPassSectors());
    drive.target->target->clearTransfers();
    ASSERT_TRUE(checker->verifyFormat("QC", 2, 0, 600000, &left, 128));
    for (const auto& t : drive.target->target->transfers()) EXPECT_EQ(t.sub, 0x07);  // nothing written
    EXPECT_EQ(drive.target->target->transfers().size(), 4u);

    EXPECT_FALSE(checker->verifyFormat("OTHER", 2, 0, 600000, &left, 128));
    EXPECT_FALSE(checker->verifyFormat("QC", 2, 0, 600000, &left, 0));
    EXPECT_FALSE(checker->verifyFormat("QC", 2, 0, 500000, &left, 128));
    // A changed FSInfo (as after files were added) fails it.
    std::uint8_t info[512];
    ASSERT_TRUE(drive.store->readSectors(129, 1, info));
    info[488] ^= 1;
    ASSERT_TRUE(drive.store->writeSectors(129, 1, info));
    EXPECT_FALSE(checker->verifyFormat("QC", 2, 0, 600000, &left, 128));
}

TEST_F(Fat32Format, TwoTebibyteRegionStaysSparse) {
    fat::MemorySectorDevice store;  // no end; only sectors that hold data take room
    usb3::TPreCopyVolume volume;
    volume.setConfig(config.get());
    volume.setDevice(&store);
    std::uint32_t left = 0;
    ASSERT_TRUE(volume.format("LARGE", 2, 0, 0xFFFFFFFF, &left, 128));
    EXPECT_EQ(volume.sectorsPerCluster(), 64);
    EXPECT_EQ(volume.fatSize(), 524288u);
    EXPECT_LE(store.chunksHeld(), 6u);
    std::uint8_t boot[512];
    ASSERT_TRUE(store.readSectors(128, 1, boot));
    fat::Fat32Volume v;
    std::string why;
    ASSERT_TRUE(fat::parseFat32BootSector(boot, v, &why)) << why;
    EXPECT_EQ(v.totalSectors, 0xFFFFFFFFu - 128u);
    EXPECT_EQ(v.clusterCount, volume.clusterCount());
    EXPECT_TRUE(volume.verifyFormat("LARGE", 2, 0, 0xFFFFFFFF, &left, 128));

    // The same sectors in a sparse image (its zeros stay holes) for mtools; fsck.fat would
    // need close to 1 GB for the clusters of a volume this size.
    const int fd = ::open(path("large.img").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    if (::ftruncate(fd, off_t(0xFFFFFFFFull * 512)) != 0) {
        ::close(fd);
        GTEST_SKIP() << "no 2 TiB sparse file on this file system";
    }
    fat::FileSectorDevice image(fd, 0xFFFFFFFF, path("large.img"));
    ASSERT_TRUE(volume.layout().plan().writeListed(image, 0));
    image.sync();
    const auto list = fat_test::listVolume(path("large.img"), 128);
    EXPECT_EQ(list.exitCode, 0) << list.output;
    EXPECT_NE(list.output.find("Volume in drive : is LARGE"), std::string::npos) << list.output;
    // Free space from FSInfo: every cluster but the root's, 32 KiB each, in groups of three digits.
    std::string free = std::to_string(std::uint64_t(volume.clusterCount() - 1) * 32768);
    for (int at = int(free.size()) - 3; at > 0; at -= 3) free.insert(std::size_t(at), " ");
    EXPECT_NE(list.output.find(free + " bytes free"), std::string::npos) << free << "\n" << list.output;
}

}  // namespace
