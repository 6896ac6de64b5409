// Format parameters that complete the configuration image, worked out by hand for small
// geometries, and the info record.
#include <gtest/gtest.h>

#include <cstring>

#include "engines/cv2321/format_params.h"
#include "sim/bytes.h"

using cv2321::TConfigImage;
using cv2321::TFlashGeometry;

namespace {
// The six block numbers land as 16-bit values at offsets 280 to 290; the 5 passed beside them goes
// to 292.
const std::array<std::int32_t, 6> kTables{1020, 1019, 1018, 1017, 1016, 1015};

// deriveGeometry is not run here, so a test that sets the CE or group shift must also set
// unitShift to their sum.
TFlashGeometry geometry(std::uint8_t layoutKind, std::uint32_t ppb) {
    TFlashGeometry g;
    g.ces = {0};
    g.sectorShift = 4;
    g.blocksPerGroup = 1024;
    g.pagesPerBlock = ppb;
    g.pageMaskWidth = 8;
    g.layoutKind = layoutKind;
    return g;
}
}  // namespace

TEST(FormatParams, NormalImageByHand) {
    TFlashGeometry g = geometry(0, 256);
    TConfigImage im(cv2321::kNormalImageSize);
    im.set32(20, 4u << 24);
    im.set32(24, 10 | 8 << 16);
    im.set32(412, 2);
    im.set16(406, 1);
    im.set8(395, 10);  // sentry count and total from the block tables
    im.set16(426, 990);
    ASSERT_EQ(cv2321::computeFormatParams(g, kTables, 5, im), "");
    struct Expect {
        std::size_t at, width;
        std::uint32_t value;
    };
    // With 16 sectors a page and 256 pages a block, offset 420 is 16 * 256 = 4096. Offset 428 is
    // the 92 at offset 390 times the count of 10 at 395, and the capacity at 396 is 920 * 4096 =
    // 3768320 sectors. Masks are one below their size, as in 15 at 418.
    const Expect expected[] = {
        {402, 2, 255},   {431, 1, 8},     {413, 1, 7},     {386, 1, 16},   {414, 1, 15},  {415, 1, 4},
        {384, 2, 16},    {418, 2, 15},    {420, 4, 4096},  {383, 1, 16},   {430, 1, 15},  {416, 2, 1024},
        {390, 2, 92},    {428, 2, 920},   {396, 4, 920 * 4096},            {432, 1, 0},   {433, 1, 1},
        {434, 1, 4},     {435, 1, 1},     {436, 1, 0},     {437, 1, 4},    {438, 1, 15},  {439, 1, 16},
        {392, 2, 2},     {440, 2, 0},     {443, 1, 0},     {387, 1, 128},  {444, 2, 128}, {280, 2, 1020},
        {290, 2, 1015},  {292, 2, 5},     {446, 1, 4},     {375, 1, 16},   {20, 4, 4u << 24},
    };
    for (const Expect& e : expected) {
        std::uint32_t v = e.width == 1 ? im.u8(e.at) : e.width == 2 ? im.u16(e.at) : im.u32(e.at);
        EXPECT_EQ(v, e.value) << "offset " << e.at;
    }
}

// Unit shift 2 turns the 16 sectors at 384 into 16 << 2 = 64, and the value at 375 grows the same
// way. The word at 20 comes in without the CE shift, which must be added there as bit 16.
TEST(FormatParams, NormalImageWithChipEnableAndGroupShifts) {
    TFlashGeometry g = geometry(0, 256);
    g.ces = {0, 1};
    g.ceShift = 1;
    g.groupShiftA = 1;
    g.unitShift = 2;
    TConfigImage im(cv2321::kNormalImageSize);
    im.set32(20, 4u << 24 | 1 << 8);
    im.set32(24, 10 | 8 << 16);
    im.set32(412, 0x12);
    im.set32(52, 0xFF);
    im.set32(260, 0x8800);
    im.set8(395, 10);
    im.set16(426, 990);
    ASSERT_EQ(cv2321::computeFormatParams(g, kTables, 5, im), "");
    EXPECT_EQ(im.u32(20), 4u << 24 | 1u << 16 | 1u << 8);
    EXPECT_EQ(im.u32(32), 8u);
    EXPECT_EQ(im.u32(52), 0xFFu) << "bit 4 cleared for the CE shift, set again for group A with 0x10";
    EXPECT_EQ(im.u32(60), 1u);
    EXPECT_EQ(im.u32(256), 0x200u);
    EXPECT_EQ(im.u32(260), 0x8000u);
    EXPECT_EQ(im.u32(304), 0xF10000u);
    EXPECT_EQ(im.u32(352), 0xF10000u);
    EXPECT_EQ(im.u16(384), 16u << 2);
    EXPECT_EQ(im.u8(413), 6) << "8 - U when the SLC write flag alone is set";
    EXPECT_EQ(im.u8(375), 1u << 6);
}

TEST(FormatParams, NormalImageWithoutCapacityIsRefused) {
    TFlashGeometry g = geometry(0, 256);
    TConfigImage im(cv2321::kNormalImageSize);
    im.set8(395, 1);
    im.set16(426, 3);  // three usable units, fewer than the four reserved
    EXPECT_NE(cv2321::computeFormatParams(g, kTables, 5, im), "");
}

// The SLC units and the 100 at offset 404 add up to the 600 at 402. The capacity at 396 is units
// times 16 sectors times 192 pages: 449 * 3072 = 1379328 for layout kind 2 and 484 * 3072 =
// 1486848 for kind 1.
TEST(FormatParams, EightLcImageByHand) {
    struct Case {
        std::uint8_t kind;
        std::uint32_t units390;
    };
    for (const Case c : {Case{2, 449}, Case{1, 484}}) {
        TFlashGeometry g = geometry(c.kind, 192);
        TConfigImage im(cv2321::kEightLcImageSize);
        im.set32(20, 4u << 24);
        im.set16(404, 100);
        // Results at 382, 383 and 384 overwrite this word, so an input taken from it has to be
        // read before they are stored.
        im.set32(382, 20);
        im.set16(388, 500);  // the SLC units from the block tables
        im.set8(395, 1);
        ASSERT_EQ(cv2321::computeFormatParams8Lc(g, kTables, 5, im), "") << int(c.kind);
        EXPECT_EQ(im.u8(409), 8);
        EXPECT_EQ(im.u8(383), 16);
        EXPECT_EQ(im.u16(410), 0x40);
        EXPECT_EQ(im.u16(384), 16);
        EXPECT_EQ(im.u8(386), 16);
        EXPECT_EQ(im.u8(387), 64);
        EXPECT_EQ(im.u16(390), c.units390) << int(c.kind);
        EXPECT_EQ(im.u16(392), 2);
        EXPECT_EQ(im.u16(402), 600);
        EXPECT_EQ(im.u32(396), c.units390 * 16u * 192u) << int(c.kind);
        EXPECT_EQ(im.u16(412), 128);
        EXPECT_EQ(im.u8(382), 16);
        EXPECT_EQ(im.u16(414), 0x800);
        EXPECT_EQ(im.u16(292), 5);
        EXPECT_EQ(im.u8(375), 16);
    }
}

// The unit size comes from the sector field of the image, not from g, whose sectorShift is 4 in
// both calls. The field is filled in before the second call, so that the zero SLC units are the
// sole cause of that refusal.
TEST(FormatParams, EightLcDivisorsAreChecked) {
    TFlashGeometry g = geometry(2, 192);
    TConfigImage im(cv2321::kEightLcImageSize);
    im.set16(388, 500);
    im.set8(395, 1);
    EXPECT_NE(cv2321::computeFormatParams8Lc(g, kTables, 5, im), "") << "sector field 0: unit size 0";
    im.set32(20, 4u << 24);
    im.set16(388, 0);
    EXPECT_NE(cv2321::computeFormatParams8Lc(g, kTables, 5, im), "") << "no SLC units";
}

// The record starts at byte 512, after 512 zeros. Its text fields have fixed widths and are filled
// up with spaces, without a closing zero: 9 characters and 7 spaces make the 16 bytes from 43 to
// 58. A longer text would run into the byte at 59.
TEST(InfoRecord, FixedFieldsCapacityAndFlag) {
    TFlashGeometry g = geometry(0, 256);
    TConfigImage normal(cv2321::kNormalImageSize), eightLc(cv2321::kEightLcImageSize);
    normal.set32(396, 0x00ABCDEF);
    auto buf = cv2321::buildInfoBuffer(g, normal, eightLc);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + 512, [](std::uint8_t b) { return b == 0; }));
    const std::uint8_t* r = &buf[512];
    const std::uint8_t head[] = {0x55, 0xAA, 0x16, 0x15, 0x31};
    EXPECT_EQ(std::memcmp(r, head, 5), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 5), 11), "bCORVANE 1.");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 16), 27), std::string(23, '0') + "4421");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 43), 16), "USB Drive       ");
    EXPECT_EQ(r[59], 1);
    // The capacity from image offset 396 goes in high byte first, so it can't be copied as a
    // little-endian integer lies in memory.
    const std::uint8_t capacity[] = {0x00, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(std::memcmp(r + 65, capacity, 4), 0);
    EXPECT_EQ(r[103], 0xFF);
    EXPECT_EQ(r[122], 75);
    EXPECT_EQ(r[126], 50);
    EXPECT_EQ(r[269], 1);
    EXPECT_EQ(r[271], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 284), 24), "CORVANE UFD" + std::string(13, ' '));
    const std::uint8_t fixed[] = {2, 16, 0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0x72, 0, 0x3E};
    EXPECT_EQ(std::memcmp(r + 308, fixed, sizeof fixed), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 326), 30), "CORVANE Corporation" + std::string(11, ' '));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 356), 30), "USB Drive" + std::string(21, ' '));
    EXPECT_EQ(r[386], 0);

    struct Case {
        std::uint8_t kind;
        std::size_t at;
        std::uint32_t bits;
        bool eightLcImage;
        std::uint8_t flag;
    };
    // One of bits 30 and 31 at offset 260 or bit 14 at 268 is enough to clear the flag; bit 29
    // leaves it at 1. Layout kind 0 looks in the Normal image and kind 2 in the 8LC one, which is
    // why bit 30 in the Normal image does nothing for kind 2.
    const Case cases[] = {
        {0, 260, 1u << 30, false, 0}, {0, 260, 1u << 31, false, 0}, {0, 268, 1u << 14, false, 0},
        {0, 260, 1u << 29, false, 1}, {2, 260, 1u << 30, true, 0},  {2, 260, 1u << 30, false, 1},
    };
    for (const Case& c : cases) {
        TConfigImage n(cv2321::kNormalImageSize), e(cv2321::kEightLcImageSize);
        (c.eightLcImage ? e : n).set32(c.at, c.bits);
        EXPECT_EQ(cv2321::buildInfoBuffer(geometry(c.kind, 256), n, e)[512 + 269], c.flag) << int(c.kind) << "/" << c.at;
    }
}
