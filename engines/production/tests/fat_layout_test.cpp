// The CV4416A FAT layout: volumes at the table's sizes and boundaries written sector by sector
// into an otherwise untouched device image, each accepted by fsck.fat and mtools; the pinned
// bytes; the search for an aligned start; and the LUNs refused before anything is written.
#include "engines/production/fat_layout.h"

#include <gtest/gtest.h>

#include "fat/sector_device.h"
#include "fat_tools.h"
#include "sim/bytes.h"

namespace {

using production::buildFatLayout;
using production::kFat16;
using production::kFat32;
using production::TFatLayoutPass;

constexpr std::time_t kMoment = 1765700000;  // 2025-12-14

constexpr std::uint32_t mib(std::uint32_t n) { return n * 2048; }

// Writes the pass into a sparse device image and checks the volume with the outside tools.
void expectToolsAccept(const TFatLayoutPass& pass, const std::string& label) {
    const std::uint32_t total = pass.layout.volumeSize;
    const std::uint32_t start = pass.layout.partitionStart;
    fat_test::TempFolder dir("production-fat");
    auto disk = fat::FileSectorDevice::create(dir / "disk.img", total, nullptr);
    ASSERT_TRUE(disk);
    ASSERT_TRUE(pass.plan.writeListed(*disk, 0));
    disk->sync();
    ASSERT_TRUE(fat_test::extractSectors(dir / "disk.img", start, total - start, dir / "volume.img"));
    const auto fsck = fat_test::fsckVolume(dir / "volume.img");
    EXPECT_TRUE(fat_test::fsckFoundNothing(fsck, false)) << fsck.output;
    const auto list = fat_test::listVolume(dir / "disk.img", start);
    EXPECT_EQ(list.exitCode, 0) << list.output;
    EXPECT_NE(list.output.find("Volume in drive : is " + label), std::string::npos) << list.output;
}

TEST(FatLayoutTest, VolumesAtTheTableSizesPassTheOutsideChecks) {
    struct Case {
        const char* name;
        std::uint32_t type;
        std::uint32_t sectors;
        std::uint32_t align;
        std::uint16_t heads, sectorsPerTrack;
        std::uint8_t sectorsPerCluster;
    } cases[] = {
        {"smallest FAT16", kFat16, mib(16), 8, 2, 32, 4},
        {"FAT16 below 128 MiB", kFat16, mib(128) - 1, 32, 8, 32, 4},
        {"FAT16 1000 MiB", kFat16, mib(1000), 64, 32, 63, 32},
        // The top of the 64-sector row holds too many clusters for FAT16 at that size.
        {"FAT16 2048 MiB", kFat16, mib(2048), 64, 128, 63, 128},
        {"FAT32 just above 2048 MiB", kFat32, mib(2049), 16, 128, 63, 8},
        {"FAT32 8 GiB", kFat32, mib(8192), 32, 128, 63, 16},
        {"FAT32 past the geometry table", kFat32, mib(131073), 64, 255, 63, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TFatLayoutPass pass;
        std::string why;
        ASSERT_TRUE(buildFatLayout(c.type, c.sectors, c.align, "PRODUCED", kMoment, pass, &why)) << why;
        const auto& l = pass.layout;
        EXPECT_EQ(l.geometry.heads, c.heads);
        EXPECT_EQ(l.geometry.sectorsPerTrack, c.sectorsPerTrack);
        EXPECT_EQ(l.sectorsPerCluster, c.sectorsPerCluster);
        EXPECT_GT(l.partitionStart, 0u);
        EXPECT_EQ(l.partitionStart % 8, 0u);
        // The data area (FAT16) or cluster 3 (FAT32) starts on the super-page, unless the
        // aligned start was sector 0, which the master boot record holds: then it is 8.
        const std::uint32_t root = c.type == kFat32 ? l.sectorsPerCluster : 32;
        if (l.partitionStart != 8) { EXPECT_EQ((l.rootStart() + root) % c.align, 0u); }
        expectToolsAccept(pass, "PRODUCED");
    }
}

TEST(FatLayoutTest, PinnedBytesOfEachSector) {
    TFatLayoutPass pass;
    ASSERT_TRUE(buildFatLayout(kFat32, mib(4096), 32, "A-LABEL-LONGER-THAN-11", kMoment, pass));
    const auto& l = pass.layout;
    const std::uint32_t s = l.partitionStart;
    // Write order: MBR, boot, backup boot, FSInfo, signature, backup FSInfo and signature, FATs, root.
    EXPECT_EQ(pass.plan.order(), (std::vector<std::uint64_t>{0, s, s + 6, s + 1, s + 2, s + 7, s + 8, s + 32,
                                                            s + 32 + l.fatSize, l.rootStart()}));
    const fat::Sector mbr = pass.plan.at(0);
    EXPECT_EQ(sim::le32(&mbr[440]), 0x04030201u);
    EXPECT_EQ(mbr[446 + 4], 0x0C);
    EXPECT_EQ(sim::le32(&mbr[446 + 8]), s);
    EXPECT_EQ(sim::le32(&mbr[446 + 12]), mib(4096) - s);

    const fat::Sector boot = pass.plan.at(s);
    EXPECT_EQ(boot, pass.plan.at(s + 6)) << "one volume id for the boot sector and its backup";
    EXPECT_EQ(sim::le32(&boot[67]), std::uint32_t(kMoment));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&boot[71]), 11), "A-LABEL-LON");
    EXPECT_EQ(boot[0], 0xEB);
    EXPECT_EQ(boot[1], 0x58);

    const fat::Sector info = pass.plan.at(s + 1);
    EXPECT_EQ(sim::le32(&info[488]), l.clusterCount - 1) << "every cluster but the root's is free";
    EXPECT_EQ(sim::le32(&info[492]), 3u);

    const fat::Sector fat = pass.plan.at(s + 32);
    EXPECT_EQ(sim::le32(&fat[8]), 0x0FFFFFFFu);
    const fat::Sector root = pass.plan.at(l.rootStart());
    EXPECT_EQ(root[11], 0x08);
    EXPECT_EQ(l.dataStart(), l.rootStart() + l.sectorsPerCluster);

    TFatLayoutPass small;
    ASSERT_TRUE(buildFatLayout(kFat16, mib(64), 8, "", kMoment, small));
    const fat::Sector boot16 = small.plan.at(small.layout.partitionStart);
    EXPECT_EQ(boot16[1], 0x00);
    EXPECT_EQ(sim::le32(&boot16[39]), 0xE0FD1813u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&boot16[43]), 11), std::string(11, ' '));
    EXPECT_EQ(sim::le16(&boot16[19]), 0u);
    EXPECT_EQ(sim::le32(&boot16[32]), mib(64) - small.layout.partitionStart);
    EXPECT_EQ(small.plan.at(0)[446 + 4], 0x06);
    EXPECT_EQ(small.plan.order().size(), 5u);
    EXPECT_EQ(small.layout.dataStart(), small.layout.rootStart() + 32);
}

TEST(FatLayoutTest, PastTheGeometryTableTheEndChsIsCapped) {
    // Up to the largest LUN a 32-bit sector count gives: 255 heads, 63 sectors, and an end
    // CHS that cannot be written as it is gets the 1023/254/63 every tool reads as "use the LBA".
    for (const std::uint32_t sectors : {mib(131073), 0xFFFFFFFFu}) {
        SCOPED_TRACE(sectors);
        TFatLayoutPass pass;
        std::string why;
        ASSERT_TRUE(buildFatLayout(kFat32, sectors, 64, "BIG", kMoment, pass, &why)) << why;
        EXPECT_EQ(pass.layout.geometry.heads, 255);
        EXPECT_EQ(pass.layout.geometry.sectorsPerTrack, 63);
        const fat::Sector mbr = pass.plan.at(0);
        const std::uint32_t start = pass.layout.partitionStart;
        const std::vector<std::uint8_t> startChs(&mbr[446 + 1], &mbr[446 + 4]), endChs(&mbr[446 + 5], &mbr[446 + 8]);
        EXPECT_EQ(startChs, (std::vector<std::uint8_t>{std::uint8_t(start / 63 % 255), std::uint8_t(start % 63 + 1), 0}));
        EXPECT_EQ(endChs, (std::vector<std::uint8_t>{0xFE, 0xFF, 0xFF}));
        EXPECT_EQ(sim::le32(&mbr[446 + 12]), sectors - start);
    }
}

TEST(FatLayoutTest, AnAlignedFirstCandidateStartsAtEight) {
    TFatLayoutPass pass;
    ASSERT_TRUE(buildFatLayout(kFat16, mib(64), 1, "X", kMoment, pass));
    EXPECT_EQ(pass.layout.partitionStart, 8u);
    expectToolsAccept(pass, "X");
}

TEST(FatLayoutTest, LunsTheRulesCannotLayOutAreRefused) {
    struct Case {
        const char* name;
        std::uint32_t type;
        std::uint32_t sectors;
        std::uint32_t align;
    } cases[] = {
        {"FAT16 below 16 MiB", kFat16, mib(16) - 1, 8},
        {"small type below 16 MiB", production::kFatSmall, 16383, 8},
        {"FAT32 below 512 MiB", kFat32, mib(511), 8},
        {"no align factor", kFat16, mib(64), 0},
        {"no aligned start", kFat32, mib(4096), 1u << 24},
        {"unknown FAT type", 3, mib(64), 8},
    };
    for (const auto& c : cases) {
        TFatLayoutPass pass;
        std::string why;
        EXPECT_FALSE(buildFatLayout(c.type, c.sectors, c.align, "X", kMoment, pass, &why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
}

TEST(FatLayoutTest, Crc32CheckValue) {
    EXPECT_EQ(production::calcCrc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(production::calcCrc32("", 0), 0u);
}

}  // namespace
