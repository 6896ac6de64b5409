// The flash parameter block by part number: which read-retry table, its fixed fields, and the
// seed table beside it.
#include <gtest/gtest.h>

#include <algorithm>

#include "engines/cv2321/flash_parameter_block.h"
#include "sim/bytes.h"

TEST(FlashParameterBlock, TableByPartNumberPrefix) {
    struct Case {
        const char* part;
        std::uint32_t kind;
        std::uint8_t p254, p255;
        std::uint16_t bodyLength;
        bool seedTable;  // false: the whole block, seed table too, is 0xFF-filled first
    };
    const Case cases[] = {
        {"SIMC21-A1", 0, 0, 0, 0, true},
        {"K9ACGD8U0M", 16, 12, 40, 640, false},
        {"K9ACGD8U0MX", 16, 12, 40, 640, false},
        {"K9ABGD8U0B", 16, 12, 40, 640, false},
        {"K9ACGD8U0A", 8, 8, 25, 200, false},
        {"MT29F64G08EBAAA", 1, 0x89, 7, 7, true},
        {"JS29F16B08CATE1", 1, 0x89, 7, 7, true},
        {"MT29F128G08EFAAA", 0, 0, 0, 0, true},  // its code bank has a group, its retry data none
        {"H27UBG8T2BTR", 8, 4, 6, 48, true},
        {"H27UBG8T2CTR", 0, 0, 0, 0, true},
        {"MT29F64G08CBABA", 1, 0x89, 3, 3, true},
    };
    for (const Case& c : cases) {
        auto b = cv2321::buildFlashParameterBlock(c.part);
        EXPECT_EQ(sim::le32(&b[0]), c.kind) << c.part;
        EXPECT_EQ(b[254], c.p254) << c.part;
        EXPECT_EQ(b[255], c.p255) << c.part;
        EXPECT_EQ(sim::le16(&b[252]), c.bodyLength) << c.part;
        EXPECT_EQ(sim::le16(&b[1024 + 2 * 5]), c.seedTable ? cv2321::seedEntry(5) : 0xFFFF) << c.part;
    }
}

TEST(FlashParameterBlock, FixedTableOfTheH27Part) {
    auto b = cv2321::buildFlashParameterBlock("H27UBG8T2BTR");
    EXPECT_EQ(b[4], 0xA7);
    EXPECT_EQ(b[7], 0xAF);
    EXPECT_EQ(b[8], 0) << "the rest of the header stays clear";
    const std::uint8_t row4[] = {0, 0, 26, 30, 1, 1, 2, 2};
    EXPECT_TRUE(std::equal(row4, row4 + 8, &b[256 + 4 * 8]));
    EXPECT_TRUE(std::all_of(&b[256 + 48], &b[1024], [](std::uint8_t v) { return v == 0; }));
    for (std::size_t i = 0; i < cv2321::kSeedEntries; ++i) ASSERT_EQ(sim::le16(&b[1024 + 2 * i]), cv2321::seedEntry(i)) << i;
}
