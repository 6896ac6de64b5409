// Section PRODUCTION.
#include "config/corvane_config_production.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fixtures/section_fixture.h"

namespace {

using cfgtest::readText;

// The tests follow the values from file text to getters and back to a saved file. Three things
// need care here: the two version numbers are hexadecimal in the file, the test size loses
// decimals when saved, and the modified flag and the summary do not cover the same values.
class ProductionTest : public cfgtest::SectionTest {};

// One row of the load table, with its own check because the rows look at different values.
struct LoadCase {
    const char* name;
    const char* fileText;
    std::function<void(const TCorvaneConfigProduction&)> check;
};

TEST_F(ProductionTest, LoadTable) {
    const LoadCase cases[] = {
        {"no section", "[OTHERS]\nLANGUAGE=en\n",
         [](const TCorvaneConfigProduction& p) {
             EXPECT_EQ(p.getFlashDetect(), 0);
             EXPECT_EQ(p.getDefaultFlash(), "");
             EXPECT_EQ(p.getQuantity(), 0);
             EXPECT_EQ(p.getLoops(), 0);
             EXPECT_EQ(p.getDefaultFirmwareVersion(), 0);
             EXPECT_EQ(p.getDefaultHardwareVersion(), 0);
             EXPECT_EQ(p.getReadWriteTestTestSize(), 0.0);
             EXPECT_EQ(p.getFlashId(), "");
             // 16 values joined by hyphens. The empty flash name leaves two hyphens in a row, and
             // the size always has six decimals.
             EXPECT_EQ(p.summary(), "0--0-0-0-0-0-0-0-0-0-0-0-0-0-0.000000");
         }},
        {"stored values",
         "[PRODUCTION]\nFLASH_DETECT=2\nDEFAULT_FLASH=K9GAG08U0E\nQUANTITY=4\nOPTIMIZE=1\nMODE=1\n"
         "SPEED_CHECK=1\nBURN_IN=1\nBURN_IN_CATALOG=1\nLOOPS=35\nAUTO_PRODUCTION=2\nDELAY=3\n"
         "DEFAULT_FIRMWARE_VERSION=1F\nDEFAULT_HARDWARE_VERSION=a0\nENABLE_ReadWriteTest=1\n"
         "ReadWriteTest_Partition=8\nReadWriteTest_TestSize=12.5\nFLASH_ID=98D7 9432\n",
         [](const TCorvaneConfigProduction& p) {
             EXPECT_EQ(p.getFlashDetect(), 2);
             EXPECT_EQ(p.getDefaultFlash(), "K9GAG08U0E");
             EXPECT_EQ(p.getQuantity(), 4);
             EXPECT_EQ(p.getOptimize(), 1);
             EXPECT_EQ(p.getMode(), 1);
             EXPECT_EQ(p.getSpeedCheck(), 1);
             EXPECT_EQ(p.getBurnIn(), 1);
             EXPECT_EQ(p.getBurnInCatalog(), 1);
             EXPECT_EQ(p.getLoops(), 35);
             EXPECT_EQ(p.getAutoProduction(), 2);
             EXPECT_EQ(p.getDelay(), 3);
             // The version keys are read as hexadecimal without a prefix, in upper or lower case:
             // 1F is 31 and a0 is 160. Other numbers such as LOOPS=35 are decimal.
             EXPECT_EQ(p.getDefaultFirmwareVersion(), 31);
             EXPECT_EQ(p.getDefaultHardwareVersion(), 160);
             EXPECT_EQ(p.getEnableReadWriteTest(), 1);
             EXPECT_EQ(p.getReadWriteTestPartition(), 8);
             EXPECT_DOUBLE_EQ(p.getReadWriteTestTestSize(), 12.5);
             // The blank inside the flash id is part of the value.
             EXPECT_EQ(p.getFlashId(), "98D7 9432");
             // The versions appear here in decimal, 31 and 160, unlike in the file. The flash id
             // is missing.
             EXPECT_EQ(p.summary(), "2-K9GAG08U0E-4-1-1-1-1-1-35-2-3-31-160-1-8-12.500000");
         }},
        {"malformed values",
         "[PRODUCTION]\nFLASH_DETECT=two\nQUANTITY=4x\nDEFAULT_FIRMWARE_VERSION=\n"
         "DEFAULT_HARDWARE_VERSION=001f\nReadWriteTest_TestSize=big\nLOOPS=-3\n",
         [](const TCorvaneConfigProduction& p) {
             EXPECT_EQ(p.getFlashDetect(), 0);
             // Digits are read up to the first other character, so "4x" gives 4 while "two" gives
             // 0.
             EXPECT_EQ(p.getQuantity(), 4);
             EXPECT_EQ(p.getDefaultFirmwareVersion(), 0);
             // Leading zeros do no harm: 001f is 31.
             EXPECT_EQ(p.getDefaultHardwareVersion(), 31);
             EXPECT_EQ(p.getReadWriteTestTestSize(), 0.0);
             // A negative count is taken as it is; the load sets no lower limit.
             EXPECT_EQ(p.getLoops(), -3);
         }},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        TCorvaneConfigProduction section;
        // The 99 must not survive the load: the rows give 0, 35 and -3. Setting it also turns on
        // the flag that the load has to clear.
        section.setLoops(99);
        EXPECT_TRUE(section.load(iniFile("p.cfg", c.fileText)));
        EXPECT_FALSE(section.isModified());
        c.check(section);
    }
}

// Gives all 17 values something other than the default, so a key lost in a save or load shows up.
// Two values are special: a negative hardware version, and a test size with more decimals than the
// file keeps.
void setEveryValue(TCorvaneConfigProduction& p) {
    p.setFlashDetect(1);
    p.setDefaultFlash("H27UBG8T2B");
    p.setQuantity(2);
    p.setOptimize(3);
    p.setMode(1);
    p.setSpeedCheck(1);
    p.setBurnIn(1);
    p.setBurnInCatalog(1);
    p.setLoops(7);
    p.setAutoProduction(1);
    p.setDelay(9);
    p.setDefaultFirmwareVersion(0x2311);
    p.setDefaultHardwareVersion(-2);
    p.setEnableReadWriteTest(1);
    p.setReadWriteTestPartition(4);
    p.setReadWriteTestTestSize(1.26);
    p.setFlashId("ADDE94DA");
}

TEST_F(ProductionTest, SaveAndLoadKeepEveryValue) {
    TCorvaneConfigProduction saved;
    setEveryValue(saved);
    saved.save(file("round.cfg"));
    const std::string text = readText(file("round.cfg"));
    EXPECT_NE(text.find("DEFAULT_FIRMWARE_VERSION=2311"), std::string::npos);
    // A negative version is written as its 32-bit two's complement, so -2 becomes fffffffe.
    EXPECT_NE(text.find("DEFAULT_HARDWARE_VERSION=fffffffe"), std::string::npos);
    // The file keeps one decimal, so 1.26 is rounded to 1.3.
    EXPECT_NE(text.find("ReadWriteTest_TestSize=1.3"), std::string::npos);

    TCorvaneConfigProduction loaded;
    loaded.load(file("round.cfg"));
    EXPECT_EQ(loaded.getFlashDetect(), 1);
    EXPECT_EQ(loaded.getDefaultFlash(), "H27UBG8T2B");
    EXPECT_EQ(loaded.getQuantity(), 2);
    EXPECT_EQ(loaded.getOptimize(), 3);
    EXPECT_EQ(loaded.getMode(), 1);
    EXPECT_EQ(loaded.getSpeedCheck(), 1);
    EXPECT_EQ(loaded.getBurnIn(), 1);
    EXPECT_EQ(loaded.getBurnInCatalog(), 1);
    EXPECT_EQ(loaded.getLoops(), 7);
    EXPECT_EQ(loaded.getAutoProduction(), 1);
    EXPECT_EQ(loaded.getDelay(), 9);
    EXPECT_EQ(loaded.getDefaultFirmwareVersion(), 0x2311);
    // fffffffe is larger than the highest signed 32-bit value, yet the load has to turn it back
    // into -2 and not refuse or limit it.
    EXPECT_EQ(loaded.getDefaultHardwareVersion(), -2);
    EXPECT_EQ(loaded.getEnableReadWriteTest(), 1);
    EXPECT_EQ(loaded.getReadWriteTestPartition(), 4);
    // The rounded value comes back, not the 1.26 that was set. A save and load therefore keeps the
    // test size only to one decimal.
    EXPECT_DOUBLE_EQ(loaded.getReadWriteTestTestSize(), 1.3);
    EXPECT_EQ(loaded.getFlashId(), "ADDE94DA");
}

TEST_F(ProductionTest, OurSaveReadBackSavesByteIdentical) {
    TCorvaneConfigProduction first;
    setEveryValue(first);
    // An empty text has to come through the save and load as well.
    first.setDefaultFlash("");
    first.save(file("one.cfg"));
    TCorvaneConfigProduction second;
    second.load(file("one.cfg"));
    second.save(file("two.cfg"));
    // The rounding happens only once: the second section loaded 1.3 and writes 1.3 again.
    EXPECT_EQ(readText(file("one.cfg")), readText(file("two.cfg")));
    // Saving once more under the remembered name must not change anything, so the two files still
    // match.
    second.save("");
    EXPECT_EQ(readText(file("one.cfg")), readText(file("two.cfg")));
}

TEST_F(ProductionTest, ModifiedFlagAndSummary) {
    TCorvaneConfigProduction p;
    p.load(file("none.cfg"));
    const std::string before = p.summary();
    // The flash id marks the section as modified but leaves the summary alone, so comparing
    // summaries would miss it.
    p.setFlashId("ECD7");
    EXPECT_TRUE(p.isModified());
    EXPECT_EQ(p.summary(), before);  // the flash id is no part of the checksum

    p.clearModified();
    p.setLoops(3);
    EXPECT_TRUE(p.isModified());
    EXPECT_NE(p.summary(), before);

    p.clearModified();
    // The same value again is no change.
    p.setLoops(3);
    // The two version setters store their value without turning on the flag, although both
    // versions are part of the summary.
    p.setDefaultFirmwareVersion(0x55);
    p.setDefaultHardwareVersion(0x66);
    EXPECT_FALSE(p.isModified());
    EXPECT_EQ(p.getDefaultFirmwareVersion(), 0x55);
}

}  // namespace
