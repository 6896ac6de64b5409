// Section COLORS.
#include "config/corvane_config_colors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/section_fixture.h"

namespace {

using cfgtest::readText;

// Loads nine colours and compares them as one list, both with expected values and across a save
// and reload. The helper below fixes the order of that list, so the expected lists must follow any
// change to it.
class ColorsTest : public cfgtest::SectionTest {};

std::vector<std::int32_t> allColors(const TCorvaneConfigColors& c) {
    return {c.getUnknownDevice(), c.getUnknownFlash(), c.getHasProducted(),
            c.getSorting(),       c.getErasing(),      c.getLlfing(),
            c.getFdming(),        c.getVerifying(),    c.getFinish()};
}

TEST_F(ColorsTest, LoadTable) {
    struct Case {
        const char* name;
        const char* fileText;
        std::vector<std::int32_t> colors;
    };
    // A word such as red gives 0, 0x10 is read as hexadecimal 16, and -1 keeps its sign because
    // the colours are signed 32-bit values. Keys left out give 0.
    const Case cases[] = {
        {"no section", "[BIN]\nOPTION=2\n", {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"stored values",
         "[COLORS]\nUNKNOWN_DEVICE=255\nUNKNOWN_FLASH=65535\nHAS_PRODUCTED=65280\nSORTING=1\n"
         "ERASING=2\nLLFING=3\nFDMING=255\nVERIFYING=16711680\nFINISH=16777215\n",
         {255, 65535, 65280, 1, 2, 3, 255, 16711680, 16777215}},
        {"malformed values and a hexadecimal one",
         "[COLORS]\nUNKNOWN_DEVICE=red\nFDMING=0x10\nFINISH=-1\n",
         {0, 0, 0, 0, 0, 0, 16, 0, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TCorvaneConfigColors section;
        EXPECT_TRUE(section.load(iniFile("c.cfg", c.fileText)));
        EXPECT_FALSE(section.isModified());
        EXPECT_EQ(allColors(section), c.colors);
        EXPECT_EQ(section.summary(), "");  // never part of the checksum
    }
}

TEST_F(ColorsTest, SaveLoadRoundTripIsByteIdentical) {
    TCorvaneConfigColors first;
    first.load(iniFile("src.cfg", "[COLORS]\nUNKNOWN_DEVICE=255\nERASING=7\nFINISH=-1\n"));
    first.save(file("one.cfg"));
    TCorvaneConfigColors second;
    second.load(file("one.cfg"));
    EXPECT_EQ(allColors(second), allColors(first));
    // Comparing the two texts also catches differences the getters cannot show, such as key order
    // or number format.
    second.save(file("two.cfg"));
    EXPECT_EQ(readText(file("one.cfg")), readText(file("two.cfg")));
}

}  // namespace
