// The read-retry parameter block by part number.
#include "engines/usb3/flash_part_parameters.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "sim/bytes.h"

namespace {

using namespace usb3;

// One part number with what its block must hold. The header is read at fixed offsets: kind at 0,
// table length at 252, register count at 254, levels at 255. The table itself starts at 256.
struct Expect {
    const char* part;
    std::uint32_t kind;
    // Whether bytes 36 to 251 and 896 to 1023 must all be 0xFF.
    bool fills;
    std::uint8_t registerCount;
    std::uint8_t levels;
    // In the rows of kind 8 and 16 this is kind times levels, for example 16 * 40 = 640. In the
    // kind 1 rows it equals levels.
    std::uint16_t tableLength;
    std::uint8_t firstRegister;
    std::uint8_t firstValue;  // row 1, value 1
};

TEST(FlashPartParameters, EachGroupByItsKeys) {
    const Expect cases[] = {
        {"K9ABGD8U0B_X", 16, true, 12, 40, 640, 0x02, 0x06},
        {"MT29F64G08EBAAA", 1, false, 0x89, 7, 7, 0, 0},
        {"H27UCG8T2M", 8, false, 4, 10, 80, 0xAC, 0x00},
        {"H27UBG8T2BTR", 8, false, 4, 6, 48, 0xA7, 0x00},
        {"H27UCG8T2ATR", 16, true, 8, 7, 112, 0xCC, 0x05},  // not H1: differs at the tenth character
        {"H27UBG8T2CTR", 16, true, 8, 7, 112, 0xB0, 0x23},
        {"MT29F64G08CBABA_LONGER", 1, false, 0x89, 3, 3, 0, 0},
        {"TH58TEG7DCJTA20", 8, true, 4, 11, 88, 0x04, 0x7F},
    };
    for (const Expect& c : cases) {
        ReadRetryBlock b{};
        buildFlashPartParameters(c.part, b);
        EXPECT_EQ(sim::le32(&b[0]), c.kind) << c.part;
        EXPECT_EQ(sim::le16(&b[252]), c.tableLength) << c.part;
        EXPECT_EQ(b[254], c.registerCount) << c.part;
        EXPECT_EQ(b[255], c.levels) << c.part;
        EXPECT_EQ(readRetryKind(c.part), c.kind) << c.part;
        // Kind 1 has no register list to compare, so the zeros given for firstRegister and
        // firstValue in those rows are never checked.
        if (c.kind == 1) {
            EXPECT_TRUE(std::all_of(&b[4], &b[252], [](std::uint8_t x) { return x == 0; })) << c.part;
            continue;
        }
        EXPECT_EQ(b[4], c.firstRegister) << c.part;
        EXPECT_EQ(b[256], c.firstValue) << c.part;
        // Nothing after the table.
        EXPECT_TRUE(std::all_of(&b[256 + c.tableLength], &b[896], [](std::uint8_t x) { return x == 0; })) << c.part;
        const bool ff = std::all_of(&b[36], &b[252], [](std::uint8_t x) { return x == 0xFF; }) &&
                        std::all_of(&b[896], &b[1024], [](std::uint8_t x) { return x == 0xFF; });
        EXPECT_EQ(ff, c.fills) << c.part;
    }
}

TEST(FlashPartParameters, FilledGroupsShareTheFixedTable) {
    ReadRetryBlock a{}, b{};
    buildFlashPartParameters("K9ACGD8U0M", a);
    buildFlashPartParameters("FD16B08UCT1-8C", b);
    EXPECT_TRUE(std::equal(&a[1024], &a[2048], &b[1024]));
    // Equality alone would also hold if both areas were nothing but 0xFF fill.
    EXPECT_FALSE(std::all_of(&a[1024], &a[2048], [](std::uint8_t x) { return x == 0xFF; }));
    // Group S rows are twelve values and four zero bytes.
    EXPECT_EQ(a[256 + 39 * 16], 0x37);
    // Byte 892, the thirteenth of the row that starts at 256 + 39 * 16 = 880.
    EXPECT_EQ(a[256 + 39 * 16 + 12], 0x00);
}

TEST(FlashPartParameters, AnUnknownOrShortenedKeyGivesTheZeroBlock) {
    // The last two are keys cut by one character. A longer number such as K9ABGD8U0B_X still
    // matches, a shorter one must not.
    for (const char* part : {"", "UNKNOWN", "H27UBG8T2CT", "K9ACGD8U0"}) {
        ReadRetryBlock b;
        // Stale bytes show that the function clears the block itself even when it finds no key.
        b.fill(0xAB);
        buildFlashPartParameters(part, b);
        EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; })) << part;
    }
}

}  // namespace
