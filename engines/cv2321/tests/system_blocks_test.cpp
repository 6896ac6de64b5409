// Where the format puts its system data: the configuration-block candidates and search, the
// system block of a chip enable, the block tables with their remapping on hand-computed
// geometries, and the sentry and SLC-unit arithmetic.
#include <gtest/gtest.h>

#include <vector>

#include "engines/cv2321/system_blocks.h"
#include "sim/bytes.h"

using cv2321::TConfigImage;
using cv2321::TFlashGeometry;

namespace {
// A flash of `ces` chip enables with N blocks a group, one plane, 16 pages a block, all pages
// safe, layout kind 0.
TFlashGeometry flash(int ces, std::uint32_t n, std::uint8_t layoutKind = 0) {
    TFlashGeometry g;
    for (int c = 0; c < ces; ++c) g.ces.push_back(c);
    g.ceShift = ces >= 4 ? 2 : ces >= 2 ? 1 : 0;
    g.unitShift = g.ceShift;
    g.blocksPerGroup = n;
    g.sectorShift = 3;
    g.pagesPerBlock = 256;
    g.pageMaskWidth = 8;
    g.layoutKind = layoutKind;
    g.safePageCountLimit = 255;
    for (std::uint16_t p = 0; p < 128; ++p) g.safePages.push_back(p);
    return g;
}

std::vector<std::uint16_t> entries(const std::vector<std::uint16_t>& table, std::size_t n) {
    return {table.begin(), table.begin() + std::ptrdiff_t(n)};
}
constexpr std::uint16_t F = 0xFFFF;
}  // namespace

TEST(ConfigBlock, CandidateSequences) {
    struct Case {
        std::uint8_t kind;
        std::uint32_t b, block, page;
    };
    const Case cases[] = {
        {0, 0, 0, 0}, {0, 2, 1, 162 & 0xFF}, {0, 4, 258, (324 | 1 << 15) & 0xFF}, {0, 5, 259, (405 | 1 << 15) & 0xFF},
        {1, 1, 2, 257 & 0xFF}, {2, 1, 2, 257 & 0xFF}, {2, 3, 6, 771 & 0xFF},
    };
    for (const Case& c : cases) {
        auto bp = cv2321::configCandidate(c.kind, c.b, 0xFF);
        EXPECT_EQ(bp.block, c.block) << int(c.kind) << "/" << c.b;
        EXPECT_EQ(bp.page, c.page) << int(c.kind) << "/" << c.b;
    }
}

TEST(ConfigBlock, FirstGoodCandidateWithASafeStartPage) {
    struct Case {
        const char* what;
        std::vector<std::uint16_t> bad;
        std::vector<std::uint16_t> safe;
        std::uint32_t limit;
        std::int32_t block;
        std::uint16_t start, next;
        std::size_t cursor;
    };
    std::vector<std::uint16_t> all;
    for (std::uint16_t p = 0; p < 128; ++p) all.push_back(p);
    const Case cases[] = {
        {"candidate 0", {}, all, 1024, 0, 0, 1, 2},
        // Candidates 1 (block 0) and 2, 3 (block 1, pages 162 and 243 beyond the safe pages)
        // fail; candidate 4 is block 258, page 68.
        {"bad block at candidate 0", {0}, all, 1024, 258, 68, 69, 70},
        {"start page not among the safe pages", {}, {2, 5, 81, 90}, 1024, 0, 81, 90, 4},
        {"a start page without a safe page after it", {}, {5, 81}, 1024, -1, 0, 0, 0},
        {"limit reached", {0, 1}, all, 2, -1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        TFlashGeometry g = flash(1, 1024);
        g.safePages = c.safe;
        auto r = cv2321::findConfigBlock(g, c.limit, c.bad);
        EXPECT_EQ(r.block, c.block) << c.what;
        if (r.block < 0) continue;
        EXPECT_EQ(r.startPage, c.start) << c.what;
        EXPECT_EQ(r.nextPage, c.next) << c.what;
        EXPECT_EQ(r.cursor, c.cursor) << c.what;
    }
}

TEST(ConfigBlock, SearchLimitByLayoutKind) {
    TFlashGeometry g = flash(1, 1024);
    g.planeShift = 1;
    g.groupShiftB = 1;
    EXPECT_EQ(cv2321::configSearchLimit(g, 0), 1024u << 2);
    g.layoutKind = 2;
    EXPECT_EQ(cv2321::configSearchLimit(g, 100), 200u);
}

TEST(SystemBlock, HighestGoodBlockOfTheFirstGroup) {
    EXPECT_EQ(cv2321::findSystemBlock(16, {}), 15);
    EXPECT_EQ(cv2321::findSystemBlock(16, {15, 14, 3}), 13);
    std::vector<std::uint16_t> allBad;
    for (std::uint16_t b = 0; b < 16; ++b) allBad.push_back(b);
    EXPECT_EQ(cv2321::findSystemBlock(16, allBad), -1);
}

TEST(BlockTables, OneChipEnableByHand) {
    // N = 16; bad blocks 3 and 9; configuration block 0; system block 15.
    TFlashGeometry g = flash(1, 16);
    cv2321::TBlockTableInput in{{{3, 9}}, 0, {15}, 0};
    cv2321::TBlockTables t;
    ASSERT_EQ(cv2321::buildBlockTables(g, in, t), "");
    // Table blocks: the highest free entries, 9 being bad.
    EXPECT_EQ(t.tableBlocks, (std::array<std::int32_t, 6>{14, 13, 12, 11, 10, 8}));
    // The configuration block takes the highest serving entry (7), bad block 3 the next (6);
    // bad block 9 finds only entry 5, below its place, and stays unserved.
    ASSERT_EQ(t.remap.size(), 1u);
    EXPECT_EQ(entries(t.remap[0], 16), (std::vector<std::uint16_t>{7, 1, 2, 6, 4, 5, F, F, F, F, F, F, F, F, F, F}));
    const std::vector<std::uint16_t> dbt{0x7FFF, F, F, 0x7FFF, F, F, 0xF7FF, 0xF7FF, 0xF7FF, 0x7FFF,
                                         0xF7FF, 0xF7FF, 0xF7FF, 0xF7FF, 0xF7FF, 0x7FFF};
    EXPECT_EQ(entries(t.dbt, 16), dbt);
    ASSERT_EQ(t.dbtFile.size(), 32u);
    EXPECT_EQ(sim::le16(&t.dbtFile[2 * 6]), 0xF7FF);
    ASSERT_EQ(t.rbtFile.size(), 32u);
    EXPECT_EQ(sim::le16(&t.rbtFile[0]), 7);
    EXPECT_EQ(t.usableBlocks, 6u);
}

TEST(BlockTables, ChipEnableWithoutBadBlocksKeepsTheIdentity) {
    // Two chip enables (CE shift 1): two remap tables, interleaved in the RBT.
    TFlashGeometry g = flash(2, 16);
    cv2321::TBlockTableInput in{{{3}, {}}, 0, {15, 14}, 0};
    cv2321::TBlockTables t;
    ASSERT_EQ(cv2321::buildBlockTables(g, in, t), "");
    EXPECT_EQ(t.tableBlocks, (std::array<std::int32_t, 6>{13, 12, 11, 10, 9, 8}));
    EXPECT_EQ(entries(t.remap[1], 16), (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5, 6, 7, F, F, F, F, F, F, F, 15}))
        << "only its system block (14) and the table blocks are left out";
    // Chip enable 0 serves its configuration block with entry 14 (a good block of its own) and
    // its bad block 3 with entry 7.
    EXPECT_EQ(entries(t.remap[0], 16), (std::vector<std::uint16_t>{14, 1, 2, 7, 4, 5, 6, F, F, F, F, F, F, F, F, F}));
    ASSERT_EQ(t.rbtFile.size(), 64u);
    EXPECT_EQ(sim::le16(&t.rbtFile[0]), 14) << "entry 0 of table 0";
    EXPECT_EQ(sim::le16(&t.rbtFile[2]), 0) << "entry 0 of table 1";
    EXPECT_EQ(sim::le16(&t.rbtFile[4 * 15 + 2]), 15) << "entry 15 of table 1";
    EXPECT_EQ(t.usableBlocks, (7u + 9u) >> 1);
}

TEST(BlockTables, GeometriesBeyondTheTablesAreRefused) {
    cv2321::TBlockTables t;
    TFlashGeometry big = flash(1, 8193);
    EXPECT_NE(cv2321::buildBlockTables(big, {{{}}, 0, {8192}, 0}, t), "");
    TFlashGeometry slc = flash(1, 16, 2);
    EXPECT_NE(cv2321::buildBlockTables(slc, {{{}}, 0, {15}, 0}, t), "") << "kind 2 without an SLC area";
    TFlashGeometry full = flash(1, 8);
    std::vector<std::uint16_t> bad{1, 2, 3, 4, 5, 6};
    EXPECT_NE(cv2321::buildBlockTables(full, {{bad}, 0, {7}, 0}, t), "") << "no free blocks for the six table blocks";
}

TEST(SentryBlocks, CountAndStep) {
    std::vector<std::uint16_t> remap(8192);
    for (std::size_t i = 0; i < remap.size(); ++i) remap[i] = std::uint16_t(i + 1000);
    struct Case {
        std::uint32_t usable;
        std::uint16_t spacing;
        bool ok;
        std::uint32_t count, step;
    };
    const Case cases[] = {
        {1012, 100, true, 11, 92},  // h mod s = 12: one more sentry
        {1011, 100, true, 10, 99},  // h mod s = 11: h drops to 999
        {1000, 100, true, 10, 99},  // h mod s = 0: h = 999, step 99
        {5, 100, false, 0, 0},      // too few blocks for one sentry
        {1000, 0, false, 0, 0},
        {2600, 10, false, 0, 0},    // 260 sentries do not fit the count byte
    };
    for (const Case& c : cases) {
        TConfigImage normal(cv2321::kNormalImageSize);
        std::vector<std::uint16_t> sentries;
        EXPECT_EQ(cv2321::computeSentryBlocks(c.usable, c.spacing, remap, normal, sentries).empty(), c.ok) << c.usable;
        if (!c.ok) continue;
        EXPECT_EQ(normal.u8(395), c.count) << c.usable;
        EXPECT_EQ(normal.u16(388), c.step) << c.usable;
        EXPECT_EQ(normal.u16(426), c.count * c.step) << c.usable;
        ASSERT_EQ(sentries.size(), c.count);
        EXPECT_EQ(sentries[1], 1000 + c.step);
    }
    std::vector<std::uint16_t> holes(8192, 0xFFFF);
    TConfigImage normal(cv2321::kNormalImageSize);
    std::vector<std::uint16_t> sentries;
    EXPECT_NE(cv2321::computeSentryBlocks(1012, 100, holes, normal, sentries), "") << "a sentry on an unserved entry";
}

TEST(SlcUnits, UnitsAndBlocksPerUnit) {
    struct Case {
        std::uint32_t usable, slc;
        bool ok;
        std::uint32_t units, perUnit;
    };
    const Case cases[] = {
        {2100, 100, true, 2, 1000}, {1125, 100, true, 2, 512}, {103, 100, true, 1, 2}, {1124, 100, true, 1, 1024},
        {100, 100, false, 0, 0},    {50, 100, false, 0, 0},  // no blocks above the SLC area: no endless loop
    };
    for (const Case& c : cases) {
        TConfigImage im(cv2321::kEightLcImageSize);
        EXPECT_EQ(cv2321::computeSlcUnits(c.usable, c.slc, im).empty(), c.ok) << c.usable;
        if (!c.ok) continue;
        EXPECT_EQ(im.u8(395), c.units) << c.usable;
        EXPECT_EQ(im.u16(388), c.perUnit) << c.usable;
    }
}
