// The engine's FAT32 layout: its size tables, FAT size, the master boot record's entry and the
// pinned bytes other stations compare, and the regions it refuses or formats with smaller
// clusters.
#include <gtest/gtest.h>

#include <cstring>

#include "fat/boot_sector.h"
#include "fat/fat32_volume.h"
#include "fat/partition_table.h"
#include "engines/usb3/fat32_layout.h"
#include "sim/bytes.h"

namespace {

using usb3::TArvoltFat32Layout;

constexpr std::uint32_t kMb = 2048;  // sectors

TArvoltFat32Layout layoutOf(std::uint32_t sectors, std::uint32_t hidden = 0, bool cluster32k = false,
                            const char* label = "DATA") {
    TArvoltFat32Layout l;
    std::string why;
    EXPECT_TRUE(usb3::layoutArvoltFat32(sectors, hidden, cluster32k, fat::padLabel(label), label[0] != 0, l, &why))
        << sectors << ": " << why;
    return l;
}

TEST(ArvoltLayout, ClusterSizeAndGeometryBySize) {
    struct Case {
        std::uint32_t sectors;
        bool cluster32k;
        std::uint8_t spc;
        std::uint16_t heads, spt;
    };
    const Case cases[] = {
        {7680 * kMb, false, 8, 255, 63},      // 7.5 GB
        {8191 * kMb + 2047, false, 8, 255, 63},
        {8192 * kMb, false, 16, 255, 63},     // 8 GB exactly
        {16383 * kMb, false, 16, 255, 63},
        {16384 * kMb, false, 32, 255, 63},
        {32767 * kMb, false, 32, 255, 63},
        {32768 * kMb, false, 64, 255, 63},
        {0xFFFFFFFF, false, 64, 255, 63},     // 2 TiB less one sector
        {4096 * kMb, true, 64, 255, 63},      // CLUSTER_32K
        {1008 * kMb, false, 8, 32, 63},
        {1009 * kMb, false, 8, 64, 63},
        {2048 * kMb, false, 8, 128, 63},
        {2049 * kMb, false, 8, 255, 63},
        {256 * kMb, false, 4, 16, 31},        // 61440 clusters at 8: 4
        {300 * kMb, false, 8, 16, 63},
        {100 * kMb, false, 2, 8, 31},         // too few clusters at 8 and 4: 2
    };
    for (const Case& c : cases) {
        const auto l = layoutOf(c.sectors, 0, c.cluster32k);
        EXPECT_EQ(l.sectorsPerCluster, c.spc) << c.sectors;
        EXPECT_EQ(l.heads, c.heads) << c.sectors;
        EXPECT_EQ(l.sectorsPerTrack, c.spt) << c.sectors;
    }
}

TEST(ArvoltLayout, WorkedSixteenGigabyteRegion) {
    // 16 GiB behind a master boot record: 32 sectors a cluster; the estimate
    // (33554432 - 32) / (128 x 32 + 2) + 1 = 8188 rounds to 8192, below the floor of 15360.
    const auto l = layoutOf(33554432, 128);
    EXPECT_EQ(l.sectorsPerCluster, 32);
    EXPECT_EQ(l.fatSize, 15360u);
    EXPECT_EQ(l.dataOffset(), 128u + 2048u + 30720u);
    EXPECT_EQ(l.clusterCount, (33554432u - 128u - 2048u - 30720u) / 32u);
    EXPECT_EQ(l.firstPassSectors(), l.dataOffset() + 2048u);
}

TEST(ArvoltLayout, FatSizeRoundsToWholeMegabytes) {
    // 64 GiB: estimate (134217728 - 32) / 8194 + 1 = 16380 -> 16384.
    EXPECT_EQ(layoutOf(134217728).fatSize, 16384u);
    // 2 TiB: 524160 clusters' worth rounds to 524288.
    EXPECT_EQ(layoutOf(0xFFFFFFFF).fatSize, 524288u);
}

TEST(ArvoltLayout, PinnedBootSectorFsInfoAndLabel) {
    const auto l = layoutOf(33554432, 128, false, "PRODUCT");
    const fat::Sector b = l.bootSector();
    const std::uint8_t head[] = {0xEB, 0x58, 0x90, 'M', 'S', 'D', 'O', 'S', '5', '.', '0', 0x00, 0x02, 32};
    EXPECT_EQ(std::memcmp(b.data(), head, sizeof head), 0);
    EXPECT_EQ(sim::le16(&b[14]), 2048);
    EXPECT_EQ(sim::le32(&b[28]), 128u);
    EXPECT_EQ(sim::le32(&b[32]), 33554432u - 128u);
    EXPECT_EQ(sim::le32(&b[36]), 15360u);
    const std::uint8_t serial[] = {0x5C, 0x69, 0x7A, 0x64};
    EXPECT_EQ(std::memcmp(&b[67], serial, 4), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[71]), 19), "NO NAME    FAT32   ");

    const fat::Sector info = l.fsInfo();
    EXPECT_EQ(sim::le32(&info[488]), l.clusterCount - 1);  // cluster 2 is the root's
    EXPECT_EQ(sim::le32(&info[492]), 3u);

    const fat::Sector label = l.labelSector();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&label[0]), 11), "PRODUCT    ");
    EXPECT_EQ(label[11], 0x08);
    EXPECT_EQ(label[12], 0x00);
    EXPECT_EQ(label[13], 0x12);
    EXPECT_EQ(sim::le16(&label[22]), 0x4351);
    EXPECT_EQ(sim::le16(&label[24]), 0xA654);
    for (std::size_t i = 32; i < 512; ++i) ASSERT_EQ(label[i], 0);

    const fat::Sector fat = l.firstFatSector();
    const std::uint8_t entries[] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0};
    EXPECT_EQ(std::memcmp(fat.data(), entries, sizeof entries), 0);

    // Without a label the first root sector is all zero (and still written).
    const fat::Sector none = layoutOf(33554432, 0, false, "").labelSector();
    EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](std::uint8_t x) { return x == 0; }));
}

TEST(ArvoltLayout, PlanPlacesEverySectorOfTheTable) {
    const auto l = layoutOf(33554432, 128);
    const fat::SectorPlan p = l.plan();
    EXPECT_EQ(p.length(), 128u + 2048u + 2 * 15360u + 2048u);
    EXPECT_EQ(p.at(0), l.masterBootRecord());
    EXPECT_EQ(p.at(128), l.bootSector());
    EXPECT_EQ(p.at(134), l.bootSector());
    EXPECT_EQ(p.at(129), l.fsInfo());
    EXPECT_EQ(p.at(135), l.fsInfo());
    EXPECT_EQ(p.at(130), fat::signatureSector());
    EXPECT_EQ(p.at(136), fat::signatureSector());
    EXPECT_EQ(p.at(128 + 2048), l.firstFatSector());
    EXPECT_EQ(p.at(128 + 2048 + 15360), l.firstFatSector());
    EXPECT_EQ(p.at(l.dataOffset()), l.labelSector());
    EXPECT_EQ(p.order().size(), 10u);
    // Without hidden sectors, sector 0 is the boot sector and there is no MBR.
    const auto flat = layoutOf(33554432, 0);
    EXPECT_EQ(flat.plan().at(0), flat.bootSector());
    EXPECT_EQ(flat.plan().order().size(), 9u);
    // What the reader makes of it.
    fat::Fat32Volume v;
    std::string why;
    ASSERT_TRUE(fat::parseFat32BootSector(l.bootSector().data(), v, &why)) << why;
    EXPECT_EQ(v.clusterCount, l.clusterCount);
    EXPECT_EQ(v.firstDataSector() + 128, l.dataOffset());
}

TEST(ArvoltLayout, MasterBootRecordEntry) {
    const auto l = layoutOf(33554432, 128);
    const fat::Sector mbr = l.masterBootRecord();
    const std::uint8_t* e = &mbr[446];
    EXPECT_EQ(e[0], 0);
    // Start: CHS of sector 128 in 255/63: head 2, sector 3.
    EXPECT_EQ(e[1], 2);
    EXPECT_EQ(e[2], 3);
    EXPECT_EQ(e[3], 0);
    EXPECT_EQ(e[4], 0x0C);  // 2088 cylinders
    const std::uint8_t capped[] = {0xEF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(e + 5, capped, 3), 0);
    EXPECT_EQ(sim::le32(e + 8), 128u);
    EXPECT_EQ(sim::le32(e + 12), 33554432u - 128u);
    for (std::size_t i = 462; i < 510; ++i) ASSERT_EQ(mbr[i], 0);
    EXPECT_EQ(mbr[510], 0x55);
}

TEST(ArvoltLayout, PartitionTypeAtCylinder1024And1025) {
    const std::uint32_t perCylinder = 255 * 63;
    const auto at1024 = layoutOf(1024 * perCylinder + 128, 128);
    EXPECT_EQ(at1024.endCylinder(), 1024u);
    EXPECT_EQ(at1024.masterBootRecord()[450], 0x0B);
    EXPECT_EQ(at1024.masterBootRecord()[451], 0xEF);  // past 1023: capped
    const auto at1025 = layoutOf(1025 * perCylinder + 128, 128);
    EXPECT_EQ(at1025.masterBootRecord()[450], 0x0C);
    // Below the cap, the end is the CHS of the sector count (not of the last sector).
    const auto small = layoutOf(1000 * kMb, 128);
    const fat::Chs end = fat::chsOf(1000 * kMb - 128, 32, 63);
    EXPECT_EQ(small.masterBootRecord()[451], end.head);
    EXPECT_EQ(small.masterBootRecord()[453], end.cylinder & 0xFF);
}

TEST(ArvoltLayout, SmallRegionsTakeSmallerClustersOrAreRefused) {
    // 65525 clusters at 1 sector: 2048 reserved + 2 x 15360 FAT + 65525 data sectors.
    const std::uint32_t smallest = 2048 + 2 * 15360 + 65525;
    const auto l = layoutOf(smallest);
    EXPECT_EQ(l.sectorsPerCluster, 1);
    EXPECT_EQ(l.clusterCount, 65525u);
    TArvoltFat32Layout refused;
    std::string why;
    EXPECT_FALSE(usb3::layoutArvoltFat32(smallest - 1, 0, false, fat::padLabel(""), false, refused, &why));
    EXPECT_NE(why.find("65525"), std::string::npos) << why;
    // With a master boot record the same region is 128 sectors short.
    EXPECT_FALSE(usb3::layoutArvoltFat32(smallest, 128, false, fat::padLabel(""), false, refused, &why));
    EXPECT_EQ(layoutOf(smallest + 128, 128).clusterCount, 65525u);

    // The 65525-cluster edge at 8 sectors a cluster: one sector less and it takes 4.
    const std::uint32_t edge8 = 2048 + 2 * 15360 + 65525 * 8;
    EXPECT_EQ(layoutOf(edge8).sectorsPerCluster, 8);
    EXPECT_EQ(layoutOf(edge8).clusterCount, 65525u);
    EXPECT_EQ(layoutOf(edge8 - 1).sectorsPerCluster, 4);
    // CLUSTER_32K on a region too small for 64-sector clusters.
    EXPECT_EQ(layoutOf(1000 * kMb, 0, true).sectorsPerCluster, 16);

    // No larger than the first pass: refused, whatever the clusters.
    for (std::uint32_t sectors : {0u, 1u, 34815u, 34816u}) {
        EXPECT_FALSE(usb3::layoutArvoltFat32(sectors, 0, false, fat::padLabel(""), false, refused, &why)) << sectors;
        EXPECT_FALSE(why.empty());
    }
    EXPECT_FALSE(usb3::layoutArvoltFat32(34816 + 200, 0, false, fat::padLabel(""), false, refused, &why));
    EXPECT_FALSE(usb3::layoutArvoltFat32(100, 100, false, fat::padLabel(""), false, refused, &why));
}

}  // namespace
