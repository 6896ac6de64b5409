// The geometry the engine derives from the present chip enables and the configuration image,
// and the safe-page list of the five safe-page words.
#include <gtest/gtest.h>

#include <vector>

#include "engines/cv2321/flash_geometry.h"

using cv2321::ConfigKind;
using cv2321::TConfigImage;
using cv2321::TFlashGeometry;

namespace {
// The defaults describe a flash the engine accepts, so a refusal or a changed result comes from
// the fields a test sets. Span is an exponent: 2 to the 10th equals blocksPerGroup, which leaves
// no gap between groups.
struct Words {
    std::uint32_t planeShift = 0, subPlane = 0, groupA = 0, groupB = 0, ceShift = 0, sectorShift = 4;
    std::uint32_t span = 10, pageMaskWidth = 8, blocksPerGroup = 1024, pagesPerBlock = 256;
    std::uint32_t flags68 = 6, w0 = 0, w4 = 256 << 8;
};

TConfigImage image(ConfigKind kind, const Words& w) {
    TConfigImage im(cv2321::imageSize(kind));
    im.set32(20, w.planeShift | w.subPlane << 4 | w.groupA << 8 | w.groupB << 10 | w.ceShift << 16 | w.sectorShift << 24);
    im.set32(24, w.span | w.pageMaskWidth << 16);
    im.set32(28, w.blocksPerGroup);
    im.set32(68, w.flags68);
    im.set32(116, w.w0);
    im.set32(132, w.w4);
    im.set32(400, w.pagesPerBlock);
    if (kind == ConfigKind::EightLc) im.set8(418, 1);
    return im;
}

// deriveGeometry stores the chip-enable mask in the image at offset 112, so a caller that checks
// the mask passes out. An empty result means the flash was accepted.
std::string derive(ConfigKind kind, std::vector<int> ces, const Words& w, TFlashGeometry& g, TConfigImage* out = nullptr) {
    TConfigImage im = image(kind, w);
    std::string why = cv2321::deriveGeometry(kind, ces, im, g);
    if (out) *out = im;
    return why;
}
}  // namespace

TEST(FlashGeometry, ChipEnablesAreTakenFromTheIdTable) {
    // Each chip enable owns 12 bytes, and a nonzero byte among its first six marks it present. CE
    // 2 has its 1 in byte 29, so a look at the first byte alone would miss it.
    std::uint8_t table[512] = {};
    table[0] = 0x98;         // CE 0
    table[2 * 12 + 5] = 1;   // CE 2, its sixth byte
    table[3 * 12 + 6] = 1;   // CE 3: only bytes beyond the sixth: absent
    table[7 * 12] = 0x2C;    // CE 7
    EXPECT_EQ(cv2321::presentChipEnables(table), (std::vector<int>{0, 2, 7}));
}

// CE shift and group shift A add up to the unit shift, which may reach 3 at most. The mask has a 0
// at bit 2 * n for each present CE n: CEs 0 and 2 clear bits 0 and 4, giving 0xFFFFFFEE. Three CEs
// count as shift 1, rounded down to a power of two.
TEST(FlashGeometry, ChipEnableShiftMaskAndUnitShiftLimit) {
    struct Case {
        const char* what;
        std::vector<int> ces;
        Words w;
        std::uint32_t ceShift, groupA, unitShift, mask;
    };
    // 3 + 2 is over the limit of 3, so the CE shift falls by 2 to 1 and group shift A keeps its 2.
    Words k3a2;
    k3a2.ceShift = 3;
    k3a2.groupA = 2;
    Words a3;
    a3.groupA = 3;
    Words k2;
    k2.ceShift = 2;
    const Case cases[] = {
        {"CE 0 and 2", {0, 2}, Words{}, 1, 0, 1, 0xFFFFFFEE},
        {"one CE", {0}, Words{}, 0, 0, 0, 0xFFFFFFFE},
        {"three CEs", {0, 1, 2}, Words{}, 1, 0, 1, 0xFFFFFFEA},
        {"the image's CE shift wins over the counted one", {0}, k2, 2, 0, 2, 0xFFFFFFFE},
        {"limit lowers the CE shift first", {1}, k3a2, 1, 2, 3, 0xFFFFFFFB},
        {"limit lowers group shift A once the CE shift is 0", {0, 1, 2, 3}, a3, 0, 3, 3, 0xFFFFFFAA},
    };
    for (const Case& c : cases) {
        TFlashGeometry g;
        TConfigImage im;
        ASSERT_EQ(derive(ConfigKind::Normal, c.ces, c.w, g, &im), "") << c.what;
        EXPECT_EQ(g.ces, c.ces) << c.what;
        EXPECT_EQ(g.ceShift, c.ceShift) << c.what;
        EXPECT_EQ(g.groupShiftA, c.groupA) << c.what;
        EXPECT_EQ(g.unitShift, c.unitShift) << c.what;
        EXPECT_EQ(im.u32(112), c.mask) << c.what;
    }
}

TEST(FlashGeometry, FlashesTheEngineCannotServeAreRefused) {
    struct Case {
        const char* what;
        std::vector<int> ces;
        Words w;
    };
    Words planes8, sub, sector7, sector2, noBlocks, noPages, wide;
    planes8.planeShift = 3;
    sub.planeShift = 1;
    sub.subPlane = 2;
    sector7.sectorShift = 7;
    sector2.sectorShift = 2;
    noBlocks.blocksPerGroup = 0;
    noPages.pagesPerBlock = 0;
    wide.blocksPerGroup = 0x1FFFFF;
    const Case cases[] = {
        {"five chip enables", {0, 1, 2, 3, 4}, Words{}},
        {"no chip enable", {}, Words{}},
        {"eight planes", {0}, planes8},
        {"sub-plane shift above the plane shift", {0}, sub},
        {"128 sectors a page", {0}, sector7},
        {"4 sectors a page", {0}, sector2},
        {"no blocks", {0}, noBlocks},
        {"no pages", {0}, noPages},
        {"block numbers beyond 16 bits", {0}, wide},
    };
    for (const Case& c : cases) {
        TFlashGeometry g;
        EXPECT_NE(derive(ConfigKind::Normal, c.ces, c.w, g), "") << c.what;
    }
}

TEST(FlashGeometry, LayoutKindSlcKindAndPageLimits) {
    struct Case {
        const char* what;
        ConfigKind kind;
        std::vector<std::pair<int, std::uint8_t>> bytes;
        std::uint32_t w0;
        std::uint8_t layout, slc;
        std::uint16_t safeLimit, pageLimit;
    };
    // With 256 pages a block the last safe page is 255, 256 / 2 - 1 = 127 or 256 / 3 - 1 = 84 for
    // the values 0, 1 and 2 of W0 bits 3-4. In a Normal image byte 448 has an effect when byte 449
    // is set too. In an 8LC image byte 417 raises the page limit from 84 to 255, while the safe
    // limit stays at 84.
    const Case cases[] = {
        {"Normal", ConfigKind::Normal, {}, 0, 0, 0, 255, 255},
        {"Normal, W0 bits 3-4 = 1", ConfigKind::Normal, {}, 1 << 3, 0, 0, 127, 255},
        {"Normal, W0 bits 3-4 = 2", ConfigKind::Normal, {}, 2 << 3, 0, 0, 84, 255},
        {"Normal, SLC prefix", ConfigKind::Normal, {{449, 1}}, 0, 0, 1, 255, 255},
        {"Normal, SLC enter and prefix", ConfigKind::Normal, {{449, 1}, {448, 1}}, 0, 0, 2, 255, 255},
        {"Normal, SLC enter alone", ConfigKind::Normal, {{448, 1}}, 0, 0, 0, 255, 255},
        {"8LC, byte 418", ConfigKind::EightLc, {{418, 1}}, 0, 2, 1, 84, 84},
        {"8LC, bytes 418 and 417", ConfigKind::EightLc, {{418, 1}, {417, 1}}, 0, 1, 2, 84, 255},
    };
    for (const Case& c : cases) {
        Words w;
        w.w0 = c.w0;
        TConfigImage im = image(c.kind, w);
        for (auto [at, v] : c.bytes) im.set8(std::size_t(at), v);
        TFlashGeometry g;
        ASSERT_EQ(cv2321::deriveGeometry(c.kind, {0}, im, g), "") << c.what;
        EXPECT_EQ(g.layoutKind, c.layout) << c.what;
        EXPECT_EQ(g.slcKind, c.slc) << c.what;
        EXPECT_EQ(g.safePageCountLimit, c.safeLimit) << c.what;
        EXPECT_EQ(g.pageCountLimit, c.pageLimit) << c.what;
    }
    TConfigImage im = image(ConfigKind::EightLc, Words{});
    im.set8(418, 0);
    TFlashGeometry g;
    EXPECT_NE(cv2321::deriveGeometry(ConfigKind::EightLc, {0}, im, g), "") << "an 8LC image must not give layout kind 0";
}

TEST(FlashGeometry, GroupGapFlagsAndPageSectorMap) {
    Words w;
    w.planeShift = 1;
    w.groupA = 1;
    w.span = 11;
    w.sectorShift = 3;
    w.flags68 = 0x86;
    TFlashGeometry g;
    ASSERT_EQ(derive(ConfigKind::Normal, {0, 1}, w, g), "");
    // 2 to the 11th is 2048 block numbers for 1024 blocks; the 1024 unused ones, doubled by the
    // plane shift of 1, give 2048.
    EXPECT_EQ(g.groupGap, (2048u - 1024u) << 1);
    EXPECT_TRUE(g.fullPage);
    EXPECT_TRUE(g.badColumnTable);
    const std::uint8_t full[] = {0, 2, 4, 6, 0xFF};
    for (int i = 0; i < 2; ++i)
        for (int p = 0; p < 2; ++p) EXPECT_TRUE(std::equal(full, full + 5, g.sectorRow(i, p))) << i << p;
    EXPECT_EQ(g.sectorRow(0, 2)[0], 0xFF) << "a plane the flash does not have";
    EXPECT_EQ(g.sectorRow(2, 0)[0], 0xFF) << "a position without a chip enable";

    // g and w are used again, so the old gap of 2048 must be overwritten. Span is still 11, yet
    // without a group shift the gap is 0.
    w.flags68 = 0x05;
    w.groupA = 0;
    ASSERT_EQ(derive(ConfigKind::Normal, {0}, w, g), "");
    EXPECT_EQ(g.groupGap, 0u);
    EXPECT_FALSE(g.fullPage);
    EXPECT_FALSE(g.badColumnTable);
    const std::uint8_t partial[] = {0, 2, 4, 0xFF};
    EXPECT_TRUE(std::equal(partial, partial + 4, g.sectorRow(0, 0)));
}

// W4 holds the number of tested pages in its low byte and the page limit above it. A tested page
// has two bits, in W1 for pages 0 to 15 and in W2 from page 16, and is listed when both are 0.
// Untested pages up to the limit follow. 0b00010011 reads 11, 00, 01, 00 for pages 0 to 3, which
// keeps 1 and 3; limit 8 then adds 4 to 7.
TEST(SafePageList, FromTheFiveWords) {
    struct Case {
        const char* what;
        std::uint32_t w0, w1, w2, w4;
        std::vector<std::uint16_t> pages;
    };
    std::vector<std::uint16_t> first128;
    for (std::uint16_t p = 0; p < 128; ++p) first128.push_back(p);
    // The case with runs repeats 0, 1, 3 every 8 pages and stops at 19, because the next page, 24,
    // is past the limit of 20.
    const Case cases[] = {
        {"W4 = 0: empty", 0, 0, 0, 0, {}},
        {"limit 4, no tested pages", 0, 0, 0, 0x400, {0, 1, 2, 3}},
        {"tested pages with bits 00 only", 0, 0b00010011, 0, 0x804, {1, 3, 4, 5, 6, 7}},
        {"tested pages beyond 16 from W2", 0, 0xFFFFFFFF, 0b1100, 18, {16}},
        {"runs of short steps and a long step", 2 << 8 | 1 << 3, 0, 0, 20 << 8, {0, 1, 3, 8, 9, 11, 16, 17, 19}},
        {"at most 128 pages", 0, 0, 0, 511 << 8, first128},
    };
    for (const Case& c : cases) EXPECT_EQ(cv2321::buildSafePageList(c.w0, c.w1, c.w2, 0, c.w4), c.pages) << c.what;
}
