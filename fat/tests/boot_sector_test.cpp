// Boot sectors, FSInfo and the FAT32 reader: every field lands at its offset, and the reader
// takes exactly what readers would take for FAT32.
#include <gtest/gtest.h>

#include <cstring>

#include "fat/boot_sector.h"
#include "fat/fat32_volume.h"
#include "sim/bytes.h"

namespace {

using fat::Sector;

// One expected value in an encoded sector, so that a layout can be checked as a table.
struct Field {
    std::size_t at;
    int width;  // 1, 2 or 4 bytes, little-endian
    std::uint32_t value;
};

std::uint32_t read(const Sector& s, const Field& f) {
    // Any width other than 1 or 2 is read as 4 bytes.
    return f.width == 1 ? s[f.at] : f.width == 2 ? sim::le16(&s[f.at]) : sim::le32(&s[f.at]);
}

// The valid FAT32 sector that the writer and reader tests share. Data starts at 2048 + 2 x 32768 =
// 67584, which leaves (31000000 - 67584) / 16 = 1933276 clusters. The refusal tests spoil a copy
// of it, so it must itself stay acceptable to the reader.
fat::Fat32BootSector sample32() {
    fat::Fat32BootSector b;
    b.sectorsPerCluster = 16;
    b.reservedSectors = 2048;
    b.sectorsPerTrack = 63;
    b.heads = 255;
    b.hiddenSectors = 128;
    b.totalSectors = 31000000;
    b.fatSize = 32768;
    // Stored in this byte order; read as a little-endian number it is the 0x647A695C expected at
    // byte 67.
    b.volumeId = {0x5C, 0x69, 0x7A, 0x64};
    b.bootCode = fat::noSystemFat32BootCode();
    return b;
}

TEST(Fat32BootSector, PutsEveryFieldAtItsOffset) {
    const Sector s = sample32().encode();
    // The first three bytes are a short jump and a NOP: EB 58 lands 0x58 bytes past its own two,
    // at 2 + 88 = 90, where the boot code begins.
    const Field fields[] = {{0, 1, 0xEB}, {1, 1, 0x58},      {2, 1, 0x90},     {11, 2, 512},    {13, 1, 16},
                            {14, 2, 2048}, {16, 1, 2},      {17, 2, 0},       {19, 2, 0},      {21, 1, 0xF8},
                            {22, 2, 0},    {24, 2, 63},     {26, 2, 255},     {28, 4, 128},    {32, 4, 31000000},
                            {36, 4, 32768}, {40, 4, 0},     {44, 4, 2},       {48, 2, 1},      {50, 2, 6},
                            {52, 4, 0},    {56, 4, 0},      {60, 4, 0},       {64, 1, 0x80},   {65, 1, 0},
                            {66, 1, 0x29}, {67, 4, 0x647A695C}, {510, 1, 0x55}, {511, 1, 0xAA}};
    for (const Field& f : fields) EXPECT_EQ(read(s, f), f.value) << "byte " << f.at;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&s[3]), 8), "MSDOS5.0");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&s[71]), 11), "NO NAME    ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&s[82]), 8), "FAT32   ");
    // The boot code starts where the jump lands and stays clear of the signature.
    EXPECT_EQ(s[90], 0xFA);
    // Compares the full code, so a truncated or shifted copy fails even when its first byte
    // matches.
    EXPECT_EQ(std::memcmp(&s[90], fat::noSystemFat32BootCode().data(), fat::noSystemFat32BootCode().size()), 0);
}

TEST(Fat32BootSector, BootCodeTextIsWhereItsPointerAims) {
    const auto code = fat::noSystemFat32BootCode();
    // mov si, 7C00h + offset: the text must begin there and end with a NUL inside the sector.
    ASSERT_EQ(code[12], 0xBE);
    // A boot sector is loaded at 7C00h, so taking that off the operand gives the text's offset in
    // the sector. The operand is the two bytes after the BE opcode.
    const std::size_t textAt = sim::le16(&code[13]) - 0x7C00;
    ASSERT_GT(textAt, 90u);
    // The code array begins at sector byte 90, so that much comes off to index into it.
    const char* text = reinterpret_cast<const char*>(code.data()) + (textAt - 90);
    EXPECT_EQ(text[0], '\r');
    // Bytes 510 and 511 belong to the 55 AA signature.
    EXPECT_LE(90 + code.size(), 510u);
    EXPECT_EQ(code.back(), 0);
}

TEST(Fat16BootSector, SmallTotalIn16BitsLargeIn32) {
    fat::Fat16BootSector b;
    b.sectorsPerCluster = 64;
    b.reservedSectors = 32;
    b.fatSize = 256;
    // Below 65536, so it fits the 16-bit field at byte 19 and the 32-bit field at byte 32 must be
    // 0.
    b.totalSectors = 40000;
    b.volumeId = {0x13, 0x18, 0xFD, 0xE0};
    Sector s = b.encode();
    const Field fields[] = {{13, 1, 64}, {14, 2, 32}, {16, 1, 2}, {17, 2, 512}, {19, 2, 40000}, {21, 1, 0xF8},
                            {22, 2, 256}, {32, 4, 0}, {36, 1, 0x80}, {38, 1, 0x29}, {39, 4, 0xE0FD1813}};
    for (const Field& f : fields) EXPECT_EQ(read(s, f), f.value) << "byte " << f.at;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&s[54]), 8), "FAT16   ");

    // Too large for 16 bits: the total moves to byte 32 and the small field becomes 0, which tells
    // readers to look there.
    b.totalSectors = 4194304;
    s = b.encode();
    EXPECT_EQ(sim::le16(&s[19]), 0);
    EXPECT_EQ(sim::le32(&s[32]), 4194304u);
    b.totalSectors = 40000;
    // The same 40000 as before, but the flag forces it into the 32-bit field although it would fit
    // the small one.
    b.totalIn32Bits = true;
    s = b.encode();
    EXPECT_EQ(sim::le16(&s[19]), 0);
    EXPECT_EQ(sim::le32(&s[32]), 40000u);
}

TEST(FsInfo, SignaturesCountsAndTrail) {
    const Sector s = fat::fsInfoSector(123456, 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&s[0]), 4), "RRaA");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&s[484]), 4), "rrAa");
    EXPECT_EQ(sim::le32(&s[488]), 123456u);
    EXPECT_EQ(sim::le32(&s[492]), 3u);
    // Read little-endian, this is 00 00 at bytes 508 and 509, then 55 AA at 510 and 511.
    EXPECT_EQ(sim::le32(&s[508]), 0xAA550000u);
    // The area between the two signatures is reserved and has to be zero.
    for (std::size_t i = 4; i < 484; ++i) ASSERT_EQ(s[i], 0) << i;
}

// ---- Reader

TEST(Fat32Reader, ReadsTheGeometryBack) {
    const Sector s = sample32().encode();
    fat::Fat32Volume v;
    std::string why;
    ASSERT_TRUE(fat::parseFat32BootSector(s.data(), v, &why)) << why;
    EXPECT_EQ(v.sectorsPerCluster, 16);
    EXPECT_EQ(v.reservedSectors, 2048);
    EXPECT_EQ(v.fatCount, 2);
    EXPECT_EQ(v.fatSize, 32768u);
    EXPECT_EQ(v.hiddenSectors, 128u);
    EXPECT_EQ(v.firstDataSector(), 2048u + 2 * 32768u);
    // The data area is what remains after the reserved sectors and both FATs, divided into
    // clusters of 16: 1933276.
    EXPECT_EQ(v.clusterCount, (31000000u - 2048u - 65536u) / 16u);
    EXPECT_EQ(v.clusterSector(2), v.firstDataSector());
    // Cluster numbering starts at 2, so cluster 5 lies three clusters, 3 x 16 = 48 sectors, into
    // the data area.
    EXPECT_EQ(v.clusterSector(5), v.firstDataSector() + 48);
    // The backup boot sector is at 6 and FSInfo follows a boot sector by 1, hence 7.
    EXPECT_EQ(v.backupFsInfoSector(), 7u);
}

TEST(Fat32Reader, RefusesWhatIsNotFat32) {
    struct Case {
        const char* name;
        // A plain function pointer suffices because the lambdas in the table capture nothing.
        void (*spoil)(Sector&);
        // Text that must occur in the reader's explanation. It proves that the intended check
        // refused the sector, not some other one.
        const char* reason;
    };
    // The FAT of 1000 sectors holds 128 entries in each, 128000 in all, far fewer than the
    // volume's more than 1.9 million clusters.
    const Case cases[] = {
        {"no signature", [](Sector& s) { s[511] = 0; }, "55 AA"},
        {"4096-byte sectors", [](Sector& s) { sim::putLe16(&s[11], 4096); }, "512"},
        {"cluster size 3", [](Sector& s) { s[13] = 3; }, "power of two"},
        {"no reserved sectors", [](Sector& s) { sim::putLe16(&s[14], 0); }, "reserved"},
        {"three FATs", [](Sector& s) { s[16] = 3; }, "FATs"},
        {"FAT16 root directory", [](Sector& s) { sim::putLe16(&s[17], 512); }, "not FAT32"},
        {"FAT16 FAT size", [](Sector& s) { sim::putLe16(&s[22], 200); }, "not FAT32"},
        // 65524 clusters of 16 sectors after 2048 + 2 x 32768: a FAT16 cluster count.
        {"too few clusters", [](Sector& s) { sim::putLe32(&s[32], 2048 + 65536 + 65524 * 16); }, "65525"},
        {"FAT too small", [](Sector& s) { sim::putLe32(&s[36], 1000); }, "too small"},
        {"root cluster past the end", [](Sector& s) { sim::putLe32(&s[44], 0x0FFFFFF0); }, "root"},
        {"exFAT boot sector", [](Sector& s) {
             // Clears bytes 11 to 63, so the sector size reads as 0 and the reader stops at that
             // check.
             std::memset(&s[11], 0, 53);
             std::memcpy(&s[3], "EXFAT   ", 8);
         }, "512"},
    };
    for (const Case& c : cases) {
        // Encoded anew for each case so that one spoiled field does not carry over into the next.
        Sector s = sample32().encode();
        c.spoil(s);
        fat::Fat32Volume v;
        std::string why;
        EXPECT_FALSE(fat::parseFat32BootSector(s.data(), v, &why)) << c.name;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    }
}

TEST(Fat32Reader, SmallestFat32ClusterCountIsAccepted) {
    Sector s = sample32().encode();
    // One cluster more than the refused "too few clusters" case; together they pin the border
    // between 65524 and 65525.
    sim::putLe32(&s[32], 2048 + 65536 + 65525 * 16);
    fat::Fat32Volume v;
    // Also calls the reader without a place for the reason.
    ASSERT_TRUE(fat::parseFat32BootSector(s.data(), v));
    EXPECT_EQ(v.clusterCount, 65525u);
}

}  // namespace
