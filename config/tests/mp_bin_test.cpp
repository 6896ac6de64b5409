// Section BIN_MP.
#include "config/corvane_config_mp_bin.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fixtures/section_fixture.h"

namespace {

using cfgtest::readText;

class MpBinTest : public cfgtest::SectionTest {};

// Uses values that differ from the defaults, including 0 for the two switches that default to 1,
// so a key dropped by save or load shows up. RETRY_LEVEL and ENABLE_U1U2 are not set here; the
// round trip takes them from its source file.
void setEveryValue(TCorvaneConfigMpBin& s) {
    s.setMpOption("Erase Good + MP");
    s.setMpType("ROM Patch");
    s.setThreshold(3);
    s.setPwdSilo(1);
    s.setCapCrt(95);
    s.setEnCap(1);
    s.setReproduction(1);
    s.setU2Power(500);
    s.setU3Power(896);
    s.setEnableMbr(1);
    s.setEnableSsc(1);
    s.setDisableU1U2(1);
    s.setEnableQcU3(0);
    s.setEnableWp(1);
    s.setCluster32K(1);
    s.setDdrCheck(0);
    s.setSortingEcc(40);
    s.setSortingPattern(2);
    s.setPreSortBlocks(120);
    s.setEnablePreSort(1);
    s.setVmpOdbtCheck(1);
}

TEST_F(MpBinTest, LoadTable) {
    struct Case {
        const char* name;
        const char* fileText;
        // A function per row, because each row looks at different getters.
        std::function<void(const TCorvaneConfigMpBin&)> check;
    };
    const Case cases[] = {
        {"no section", "[PRODUCTION]\n",
         [](const TCorvaneConfigMpBin& s) {
             EXPECT_EQ(s.getMpOption(), "Erase + MP");
             EXPECT_EQ(s.getMpType(), "");
             EXPECT_EQ(s.getEnableQcU3(), 1);
             EXPECT_EQ(s.getDdrCheck(), 1);
             EXPECT_EQ(s.getReproduction(), 0);
             EXPECT_EQ(s.getVmpOdbtCheck(), 0);
             // The empty type leaves two dashes in a row. The only 1 is ENABLE_QC_U3, third from
             // the end.
             EXPECT_EQ(s.summary(), "Erase + MP--0-0-0-0-0-0-0-0-0-0-0-0-1-0-0");
         }},
        {"stored values",
         "[BIN_MP]\nMP_OPTION=Sorting\nMP_TYPE=Bin\nTHRESHOLD=4\nRETRY_LEVEL=2\nPWD_SILO=1\nCAP_"
         "CRT=80\n"
         "EN_CAP=1\nREPRODUCTION=1\nU2POWER=500\nU3POWER=900\nENABLE_MBR=1\nENABLE_SSC=1\n"
         "DISABLE_U1U2=1\nENABLE_U1U2=1\nENABLE_QC_U3=0\nENABLE_WP=1\nCLUSTER_32K=1\nDDR_CHECK=0\n"
         "VMP_ODBT_CHECK=1\nSORTING_ECC=30\nSORTING_PATTERN=3\nPRE_SORT_BLOCKS=100\nENABLE_PRE_"
         "SORT=1\n",
         [](const TCorvaneConfigMpBin& s) {
             EXPECT_EQ(s.getMpOption(), "Sorting");
             EXPECT_EQ(s.getMpType(), "Bin");
             EXPECT_EQ(s.getCapCrt(), 80);
             EXPECT_EQ(s.getU3Power(), 900);
             EXPECT_EQ(s.getDdrCheck(), 0);
             EXPECT_EQ(s.getVmpOdbtCheck(), 1);
             EXPECT_EQ(s.getSortingPattern(), 3);
             EXPECT_EQ(s.getPreSortBlocks(), 100);
             EXPECT_EQ(s.summary(), "Sorting-Bin-4-2-1-80-1-1-500-900-1-1-1-1-0-1-1");
         }},
        {"malformed values", "[BIN_MP]\nMP_OPTION=\nREPRODUCTION=yes\nU2POWER=-100\nDDR_CHECK=\n",
         [](const TCorvaneConfigMpBin& s) {
             // A key that is present but empty keeps the empty text; the default "Erase + MP"
             // applies only when the key is absent. For numbers it differs: the empty DDR_CHECK
             // below still gives its default, 1.
             EXPECT_EQ(s.getMpOption(), "");
             EXPECT_EQ(s.getReproduction(), 0);
             // These numbers have no 16-bit range check, so a negative value is taken as it
             // stands.
             EXPECT_EQ(s.getU2Power(), -100);
             EXPECT_EQ(s.getDdrCheck(), 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TCorvaneConfigMpBin section;
        // Leaves a 7 and a set flag behind. The first row's summary then shows that an absent
        // U3POWER goes back to 0.
        section.setU3Power(7);
        EXPECT_TRUE(section.load(iniFile("m.cfg", c.fileText)));
        EXPECT_FALSE(section.isModified());
        c.check(section);
    }
}

TEST_F(MpBinTest, RoundTripKeepsEveryValueInFileOrder) {
    TCorvaneConfigMpBin first;
    // These two values must survive from this load through the save into the second section: the 6
    // is the fourth part of the summary.
    first.load(iniFile("src.cfg", "[BIN_MP]\nRETRY_LEVEL=6\nENABLE_U1U2=1\n"));
    setEveryValue(first);
    first.save(file("one.cfg"));
    const std::string text = readText(file("one.cfg"));
    EXPECT_LT(text.find("DDR_CHECK="), text.find("VMP_ODBT_CHECK="));
    EXPECT_LT(text.find("VMP_ODBT_CHECK="), text.find("SORTING_ECC="));

    TCorvaneConfigMpBin second;
    second.load(file("one.cfg"));
    EXPECT_EQ(second.summary(), first.summary());
    EXPECT_EQ(second.summary(), "Erase Good + MP-ROM Patch-3-6-1-95-1-1-500-896-1-1-1-1-0-1-1");
    // The summary leaves out this value and the five after it, so comparing summaries would not
    // notice their loss.
    EXPECT_EQ(second.getDdrCheck(), 0);
    EXPECT_EQ(second.getSortingEcc(), 40);
    EXPECT_EQ(second.getSortingPattern(), 2);
    EXPECT_EQ(second.getPreSortBlocks(), 120);
    EXPECT_EQ(second.getEnablePreSort(), 1);
    EXPECT_EQ(second.getVmpOdbtCheck(), 1);
    second.save(file("two.cfg"));
    EXPECT_EQ(readText(file("one.cfg")), readText(file("two.cfg")));
}

TEST_F(MpBinTest, ModifiedFlagAndSummary) {
    TCorvaneConfigMpBin section;
    section.load(file("none.cfg"));
    const std::string before = section.summary();
    // Both calls repeat the defaults loaded from the missing file, so the flag stays clear.
    section.setMpOption("Erase + MP");
    section.setDdrCheck(1);
    EXPECT_FALSE(section.isModified());
    section.setDdrCheck(0);
    section.setVmpOdbtCheck(1);
    section.setSortingEcc(9);
    section.setSortingPattern(1);
    section.setPreSortBlocks(3);
    section.setEnablePreSort(1);
    EXPECT_TRUE(section.isModified());
    // The six values just changed set the flag but are not part of the summary, so an equal
    // summary does not mean equal settings. The option is part of it, as the next change shows.
    EXPECT_EQ(section.summary(), before);
    section.setMpOption("Erase Good");
    EXPECT_NE(section.summary(), before);
}

}  // namespace
