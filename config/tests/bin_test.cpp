// Section BIN and its bin table.
#include "config/corvane_config_bin.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures/section_fixture.h"

namespace {

using cfgtest::readText;

// Writes small configuration texts to disk, loads them into a fresh section and compares its
// getters with tables of expected values. The graded table below feeds the load, search and
// round-trip tests, so a capacity changed there changes the results they expect. Loading leaves
// the section unmodified even when values are malformed; a setter raises the flag only by changing
// a value.
class BinTest : public cfgtest::SectionTest {};

// Capacities fall from bin 1 to bin 10, and the search test depends on that order. Keys count bins
// from 01 while getBinEntry and findBinIndex count from 0, so BIN10 is index 9.
const char* const kGradedTable =
    "[BIN]\nOPTION=2\nRESERVE=100\nMIN=1\nMAX=2\nBAD_BLOCK=3\nSCAN_LEVEL=4\nECC_LEVEL=5\n"
    "SORT_METHOD=6\nPATTERN_SETTING=7\nCLOCK=8\nODBT_RANDOMIZER=9\nSORTING_BY_UNIT=0\n"
    "BIN01_CAPACITY=8000\nBIN01_FIXED=1\nBIN01_COLOR=255\nBIN02_CAPACITY=4000\n"
    "BIN03_CAPACITY=2000\nBIN04_CAPACITY=1000\nBIN05_CAPACITY=500\nBIN06_CAPACITY=250\n"
    "BIN07_CAPACITY=128\nBIN08_CAPACITY=64\nBIN09_CAPACITY=32\nBIN10_CAPACITY=16\n"
    "BIN10_FIXED=yes\nBIN10_COLOR=65280\n";

TEST_F(BinTest, LoadTable) {
    struct Case {
        const char* name;
        const char* fileText;
        std::int32_t option, reserve, odbt;
        bool byUnit;
        std::uint32_t bin1Capacity, bin10Capacity;
        bool bin10Fixed;
        std::int32_t bin10Color;
    };
    // A value that is no number gives 0, but a negative one is kept: RESERVE stays -5, and a
    // capacity of -1 becomes 0xFFFFFFFF because capacities are unsigned. For the flags, yes and
    // enable read as true while 2 reads as false.
    const Case cases[] = {
        {"no section", "[COLORS]\n", 0, 0, 0, false, 0, 0, false, 0},
        {"stored values", kGradedTable, 2, 100, 9, false, 8000, 16, true, 65280},
        {"malformed values",
         "[BIN]\nOPTION=two\nRESERVE=-5\nSORTING_BY_UNIT=enable\nBIN01_CAPACITY=-1\n"
         "BIN10_FIXED=2\nBIN10_COLOR=abc\n",
         0, -5, 0, true, 0xFFFFFFFFu, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TCorvaneConfigBin section;
        EXPECT_TRUE(section.load(iniFile("b.cfg", c.fileText)));
        EXPECT_FALSE(section.isModified());
        EXPECT_EQ(section.getOption(), c.option);
        EXPECT_EQ(section.getReserve(), c.reserve);
        EXPECT_EQ(section.getOdbtRandomizer(), c.odbt);
        EXPECT_EQ(section.getSortingByUnit(), c.byUnit);
        EXPECT_EQ(section.getBinEntry(0).getCapacity(), c.bin1Capacity);
        EXPECT_EQ(section.getBinEntry(9).getCapacity(), c.bin10Capacity);
        EXPECT_EQ(section.getBinEntry(9).isFixed(), c.bin10Fixed);
        EXPECT_EQ(section.getBinEntry(9).getColor(), c.bin10Color);
        EXPECT_EQ(section.summary(), "");
    }
}

TEST_F(BinTest, FindBinIndexTakesTheFirstBinReached) {
    TCorvaneConfigBin section;
    section.load(iniFile("b.cfg", kGradedTable));
    struct Case {
        std::uint32_t capacity;
        int index;
    };
    // The result is the first bin whose capacity does not exceed the one asked for: 3900 passes
    // over 8000 and 4000 and stops at 2000, index 2. 10 is below even the last bin's 16, so it
    // gives -1. 0xFFFFFFFF gives 0, which a signed comparison, seeing -1, would miss.
    for (const Case& c : {Case{3900, 2}, Case{8000, 0}, Case{9000, 0}, Case{10, -1}, Case{16, 9},
                          Case{1500, 3}, Case{0xFFFFFFFFu, 0}}) {
        SCOPED_TRACE(c.capacity);
        EXPECT_EQ(section.findBinIndex(c.capacity), c.index);
    }
    EXPECT_EQ(section.getBinEntry(10).getCapacity(), 0u);

    // With no stored table every capacity is 0, so the first bin already accepts whatever is
    // asked, even 0.
    TCorvaneConfigBin empty;
    empty.load(file("none.cfg"));
    EXPECT_EQ(empty.findBinIndex(0), 0);
    EXPECT_EQ(empty.findBinIndex(123456), 0);
}

TEST_F(BinTest, ReloadAndRoundTrip) {
    TCorvaneConfigBin first;
    first.load(iniFile("src.cfg", kGradedTable));
    first.load(file("src.cfg"));
    first.save(file("one.cfg"));

    TCorvaneConfigBin second;
    second.load(file("one.cfg"));
    for (int i = 0; i < TCorvaneConfigBin::kBinCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(second.getBinEntry(i).getCapacity(), first.getBinEntry(i).getCapacity());
        EXPECT_EQ(second.getBinEntry(i).isFixed(), first.getBinEntry(i).isFixed());
        EXPECT_EQ(second.getBinEntry(i).getColor(), first.getBinEntry(i).getColor());
    }
    EXPECT_EQ(second.getMin(), 1);
    EXPECT_EQ(second.getMax(), 2);
    EXPECT_EQ(second.getBadBlock(), 3);
    EXPECT_EQ(second.getScanLevel(), 4);
    EXPECT_EQ(second.getEccLevel(), 5);
    EXPECT_EQ(second.getSortMethod(), 6);
    EXPECT_EQ(second.getPatternSetting(), 7);
    EXPECT_EQ(second.getClock(), 8);
    second.save(file("two.cfg"));
    EXPECT_EQ(readText(file("one.cfg")), readText(file("two.cfg")));

    // A capacity above 2^31 survives the signed decimal form of the file.
    TCorvaneConfigBin big;
    big.load(iniFile("big.cfg", "[BIN]\nBIN01_CAPACITY=-1294967296\n"));
    // -1294967296 + 4294967296 = 3000000000: the same 32 bits, read as unsigned.
    EXPECT_EQ(big.getBinEntry(0).getCapacity(), 3000000000u);
    big.save("");
    big.load(file("big.cfg"));
    EXPECT_EQ(big.getBinEntry(0).getCapacity(), 3000000000u);
}

TEST_F(BinTest, SettersMarkModifiedOnlyOnAChange) {
    TCorvaneConfigBin section;
    section.load(file("none.cfg"));
    // Both values equal the loaded defaults, so neither call counts as a change.
    section.setOption(0);
    section.setSortingByUnit(false);
    EXPECT_FALSE(section.isModified());
    section.setReserve(12);
    EXPECT_TRUE(section.isModified());
}

}  // namespace
