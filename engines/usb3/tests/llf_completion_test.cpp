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

TEST(LlfCompletion, CapacityOfTwoChipEnablesOfTwoPlanesByHand) {
    // The line's flash: two CEs of two planes, 1024 blocks of 256 pages, 8 sectors a page
    // (4 GiB); its entry gives E = 4 (a page of 16 sectors over both planes) and B = 0, zones of
    // 1000 blocks, no reserved blocks.
    LlfRecord r;
    r.setWord(llf::kGeometry1, 0x04000000);
    r.setWord(llf::kGeometry2, 0x0008000A);
    r.setWord(llf::kBlocksPerList, 1024);
    r.setWord(44, 0x20);
    r.setWord(llf::kPagesPerBlock, 256);
    r.setWord(228, 1);
    r.setWord(llf::kZoneSize, 1000);
    LlfCompletion in;
    in.a = 1;  // two CEs interleaved
    in.e = 4;
    in.f = 1;
    in.ces = 2;
    // The remap table of CE 0 gives its top six entries to the system blocks and entries 1016
    // down to 1013 to its bad blocks 0 (the system block), 17, 230 and 333: U0 = 1013.
    in.usable = 1013;
    std::uint32_t capacity = 0;
    ASSERT_EQ(completeLlfRecord(r, in, capacity), LlfCompletionResult::Done);
    // An interleaved page is 16 << A = 32 sectors (a page of each plane of each CE), a block
    // 256 x 32 = 8192.
    EXPECT_EQ(r.word(264), 32u);
    EXPECT_EQ(r.word(276), 8192u);
    // T = (L << D) x (N >> A) = 1024 blocks of 8192 sectors: the whole 4 GiB; the second plane
    // adds lists, not blocks.
    EXPECT_EQ(r.word(296), 1024u);
    // 1013 = 1 x 1000 + 13: a second zone; 506 blocks a zone, 1012 in all.
    EXPECT_EQ(r.word(300), 2u);
    EXPECT_EQ(r.word(292), 506u);
    EXPECT_EQ(r.word(308), 1012u);
    // S = 1012 x 40 / 1000 = 40; Dz = ceil(972 / 2) - 4 = 482; Db = 964.
    EXPECT_EQ(r.word(288), 482u);
    EXPECT_EQ(r.word(312), 964u);
    // 964 x 8192 sectors: 3,948,544 KB, 94 % of the flash.
    EXPECT_EQ(capacity, 7897088u);
    EXPECT_EQ(capacity / 2, 3948544u);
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
