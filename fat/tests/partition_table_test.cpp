// CHS addresses, partition entries and the master boot record without a system.
#include <gtest/gtest.h>

#include <cstring>

#include "fat/boot_sector.h"
#include "fat/geometry.h"
#include "fat/partition_table.h"
#include "sim/bytes.h"

namespace {

TEST(Chs, ValuesOfKnownAddresses) {
    struct Case {
        std::uint64_t value;
        std::uint32_t heads, spt;
        fat::Chs chs;
        std::array<std::uint8_t, 3> packed;
    };
    // Sectors count from 1, heads and cylinders from 0. With 16 heads and 63 sectors, 128 is 2 *
    // 63 + 2, hence head 2, sector 3. The packed bytes are the head, then the sector with cylinder
    // bits 8 and 9 in its top two bits, then the low cylinder byte; so 1023 turns sector 0x3F into
    // 0xFF.
    const Case cases[] = {
        {0, 255, 63, {0, 0, 1}, {0x00, 0x01, 0x00}},
        {128, 16, 63, {0, 2, 3}, {0x02, 0x03, 0x00}},
        {62, 255, 63, {0, 0, 63}, {0x00, 0x3F, 0x00}},
        {63, 255, 63, {0, 1, 1}, {0x01, 0x01, 0x00}},
        {16065, 255, 63, {1, 0, 1}, {0x00, 0x01, 0x01}},
        // Cylinder 1023 uses both high bits; 1024 wraps to 0 in the packed form.
        {1023ull * 16065 + 254 * 63 + 62, 255, 63, {1023, 254, 63}, {0xFE, 0xFF, 0xFF}},
        {1024ull * 16065, 255, 63, {1024, 0, 1}, {0x00, 0x01, 0x00}},
        {300, 2, 15, {10, 0, 1}, {0x00, 0x01, 0x0A}},
    };
    for (const Case& c : cases) {
        const fat::Chs chs = fat::chsOf(c.value, c.heads, c.spt);
        EXPECT_EQ(chs.cylinder, c.chs.cylinder) << c.value;
        EXPECT_EQ(chs.head, c.chs.head) << c.value;
        EXPECT_EQ(chs.sector, c.chs.sector) << c.value;
        EXPECT_EQ(fat::packChs(chs), c.packed) << c.value;
    }
}

// Heads and sectors per track are both divisors, so each is set to zero in turn.
TEST(Chs, NoGeometryGivesZeroNotADivisionByZero) {
    const fat::Chs chs = fat::chsOf(1000, 0, 63);
    EXPECT_EQ(chs.cylinder, 0u);
    EXPECT_EQ(fat::chsOf(1000, 255, 0).cylinder, 0u);
}

TEST(PartitionEntry, SixteenBytesInOrder) {
    fat::PartitionEntry e;
    e.status = 0x80;
    e.startChs = {1, 2, 3};
    e.type = 0x0C;
    e.endChs = {4, 5, 6};
    e.startLba = 0x01020304;
    e.sectorCount = 0xA0B0C0D0;
    // The CHS bytes go in as they are, while the start sector and the count are little-endian.
    const std::array<std::uint8_t, 16> expected = {0x80, 1, 2, 3, 0x0C, 4, 5, 6, 0x04, 0x03, 0x02, 0x01,
                                                   0xD0, 0xC0, 0xB0, 0xA0};
    EXPECT_EQ(e.encode(), expected);

    fat::Sector mbr{};
    fat::putPartitionEntry(mbr, 1, e);
    // The table starts at byte 446 with 16 bytes per entry, so entry 1 is at 462. Index 4 would
    // land on 510, where the signature belongs.
    EXPECT_EQ(std::memcmp(&mbr[462], expected.data(), 16), 0);
    fat::putPartitionEntry(mbr, 4, e);  // no fifth entry: nothing written past 509
    EXPECT_EQ(mbr[510], 0);
}

TEST(NoSystemMbr, CodeTextAndSignature) {
    const fat::Sector mbr = fat::noSystemMbr();
    EXPECT_EQ(mbr[0], 0xFA);
    EXPECT_EQ(mbr[52], 0x18);  // INT 18h closes the code
    for (std::size_t i = 53; i < 184; ++i) ASSERT_EQ(mbr[i], 0) << i;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&mbr[184]), 64),
              "Pen Drive Without Operating System.Remove Pen Drive And Reboot. ");
    // The text fills bytes 184 to 247, and the partition table area from 446 on must be empty as
    // well.
    for (std::size_t i = 248; i < 510; ++i) ASSERT_EQ(mbr[i], 0) << i;
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);
    // The code prints from its copy at 0:0600: the text pointer is 0600h + 184.
    EXPECT_EQ(sim::le16(&mbr[30]), 0x0600 + 184);
}

// A row's limit is inclusive: 2 still takes the first row and 3 moves on to the row for 16. A size
// above the last limit gives no value.
TEST(GeometryTable, FirstRowNotBelowTheSize) {
    const fat::GeometryRow rows[] = {{2, {2, 15}}, {16, {2, 31}}, {32768, {255, 63}}};
    EXPECT_EQ(fat::geometryFor(rows, 0)->sectorsPerTrack, 15);
    EXPECT_EQ(fat::geometryFor(rows, 2)->sectorsPerTrack, 15);
    EXPECT_EQ(fat::geometryFor(rows, 3)->sectorsPerTrack, 31);
    EXPECT_EQ(fat::geometryFor(rows, 32768)->heads, 255);
    EXPECT_FALSE(fat::geometryFor(rows, 32769).has_value());
}

}  // namespace
