// Completion of the LLF record: block accounting, zones, spare blocks and the capacity.
#include <gtest/gtest.h>

#include "engines/usb3/llf_config.h"

namespace {

using namespace usb3;

// One CE, one plane, 8 sectors a page, 128 pages a block, 256 blocks, zones of 64 blocks.
LlfRecord tinyRecord() {
    LlfRecord r;
    r.setWord(llf::kGeometry2, 0x00070008);
    r.setWord(llf::kBlocksPerList, 256);
    r.setWord(llf::kPagesPerBlock, 128);
    r.setWord(llf::kZoneSize, 64);
    return r;
}

LlfCompletion tinyInput() {
    LlfCompletion in;
    in.e = 3;
    in.ces = 1;
    in.usable = 256;
    return in;
}

TEST(LlfCompletion, CapacityOfASmallGeometryByHand) {
    LlfRecord r = tinyRecord();
    LlfCompletion in = tinyInput();
    in.mapBlocks[0] = 2;
    in.mapBlocks[1] = 3;
    in.sblkBlock = 0;
    in.sblkFirstPage = 6;
    in.ramCodeVersion = 0x21;
    std::uint32_t capacity = 0;
    ASSERT_EQ(completeLlfRecord(r, in, capacity), LlfCompletionResult::Done);
    // T 256; 4 zones; U 255 -> 63 a zone -> 252; spare 10; 57 data blocks a zone.
    EXPECT_EQ(r.word(296), 256u);
    EXPECT_EQ(r.word(300), 4u);
    EXPECT_EQ(r.word(292), 63u);
    EXPECT_EQ(r.word(308), 252u);
    EXPECT_EQ(r.word(288), 57u);
    EXPECT_EQ(r.word(312), 228u);
    EXPECT_EQ(r.word(276), 128u * 8);
    EXPECT_EQ(capacity, 128u * 8 * 228);
    EXPECT_EQ(r.word(llf::kCapacity), capacity);
    EXPECT_EQ(r.word(252), 8u);
    EXPECT_EQ(r.word(264), 8u);
    EXPECT_EQ(r.word(220), 127u);
    EXPECT_EQ(r.word(348), 3u);  // 2^3 x 16 >= 128
    EXPECT_EQ(r.word(360), 2u);  // 256 blocks in one half-page of 2048 bytes, plus one
    EXPECT_EQ(r.half(380), 2);
    EXPECT_EQ(r.half(382), 3);
    EXPECT_EQ(r.word(400), 6u);
    EXPECT_EQ(r.bytes[487], 0x21);
    EXPECT_EQ(r.bytes[488], 8);
}

TEST(LlfCompletion, ZoneRemainderOfElevenDropsTwelveBlocksTwelveAddsAZone) {
    struct Case {
        std::uint32_t usable, zones, perZone;
    } cases[] = {{64 * 3 + 11, 3, 62}, {64 * 3 + 12, 4, 51}, {256, 4, 63}};
    for (const Case& c : cases) {
        LlfRecord r = tinyRecord();
        LlfCompletion in = tinyInput();
        in.usable = c.usable;
        std::uint32_t capacity = 0;
        ASSERT_EQ(completeLlfRecord(r, in, capacity), LlfCompletionResult::Done) << c.usable;
        EXPECT_EQ(r.word(300), c.zones) << c.usable;
        EXPECT_EQ(r.word(292), c.perZone) << c.usable;
        EXPECT_EQ(r.word(308) % 2, 0u) << c.usable;
    }
}

TEST(LlfCompletion, CapacityCriterionOfBinMp) {
    struct Case {
        std::int32_t enCap, capCrt;
        bool cm;
        LlfCompletionResult result;
        std::uint32_t dataPerZone;
    } cases[] = {
        {0, 95, false, LlfCompletionResult::Done, 57},                // off: 4 % spare
        {1, 90, false, LlfCompletionResult::Done, 57},                // S = 24 - 0 - 16 = 8
        {1, 95, false, LlfCompletionResult::CapacityCriterion, 0},    // S = 11 - 16 < 0
        {1, 95, true, LlfCompletionResult::Done, 57},                 // "_CM" parts use 90
        {1, 120, false, LlfCompletionResult::CapacityCriterion, 0},   // a share below zero
    };
    for (const Case& c : cases) {
        LlfRecord r = tinyRecord();
        LlfCompletion in = tinyInput();
        in.enCap = c.enCap;
        in.capCrt = c.capCrt;
        in.cmPart = c.cm;
        std::uint32_t capacity = 0;
        EXPECT_EQ(completeLlfRecord(r, in, capacity), c.result) << c.capCrt;
        if (c.result == LlfCompletionResult::Done) {
            EXPECT_EQ(r.word(288), c.dataPerZone) << c.capCrt;
        }
    }
}

TEST(LlfCompletion, NoZoneOrNoCapacityIsRefused) {
    LlfRecord r = tinyRecord();
    LlfCompletion in = tinyInput();
    in.usable = 11;  // fewer blocks than one zone needs
    std::uint32_t capacity = 0;
    EXPECT_EQ(completeLlfRecord(r, in, capacity), LlfCompletionResult::NoZone);
    r = tinyRecord();
    r.setWord(llf::kZoneSize, 0);
    EXPECT_EQ(completeLlfRecord(r, tinyInput(), capacity), LlfCompletionResult::NoZone);
    // More sectors than the 32-bit capacity word holds.
    r = tinyRecord();
    r.setWord(llf::kBlocksPerList, 1u << 20);
    r.setWord(llf::kZoneSize, 1000);
    in = tinyInput();
    in.e = 6;
    in.ces = 4;
    in.a = 2;
    in.usable = 1u << 21;
    EXPECT_EQ(completeLlfRecord(r, in, capacity), LlfCompletionResult::TooLarge);
}

}  // namespace
