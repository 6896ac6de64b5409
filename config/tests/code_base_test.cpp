// Section CODE_BASE.
#include "config/corvane_config_code_base.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures/section_fixture.h"

namespace {

using cfgtest::readText;

// Loads pairs of flash-list and code-bank folders and checks that their texts stay exactly as
// written through load, reload and save. Turning them into real paths is a separate step, done by
// the resolve methods at the moment of use, and only the test of that step needs the folders on
// disk.
class CodeBaseTest : public cfgtest::SectionTest {};

TEST_F(CodeBaseTest, LoadTable) {
    struct Case {
        const char* name;
        const char* fileText;
        int index;
        const char* flashList;
        const char* codeBank;
        const char* summary;
    };
    // Entries run from 0 to 6; indexes 7 and -1 read as empty. Keys need two digits, so
    // FLASH_LIST_3 is ignored beside FLASH_LIST_03. The summary joins list and bank of each entry
    // in index order without separators: A, B and C give ABC. A backslash at the end of a line
    // belongs to the value and does not continue the line.
    const Case cases[] = {
        {"no section", "[BIN]\n", 6, "", "", ""},
        {"entry 0 and 1", "[CODE_BASE]\nFLASH_LIST_00=A\nCODE_BANK_00=B\nFLASH_LIST_01=C\n", 0, "A",
         "B", "ABC"},
        {"two-digit keys",
         "[CODE_BASE]\nFLASH_LIST_3=no\nFLASH_LIST_03=FlashList\\\nCODE_BANK_03=CodeBank\\\n", 3,
         "FlashList\\", "CodeBank\\", "FlashList\\CodeBank\\"},
        {"entry 6 and beyond", "[CODE_BASE]\nFLASH_LIST_06=/opt/lists\nFLASH_LIST_07=ignored\n", 6,
         "/opt/lists", "", "/opt/lists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TCorvaneConfigCodeBase section;
        EXPECT_TRUE(section.load(iniFile("c.cfg", c.fileText)));
        EXPECT_FALSE(section.isModified());
        EXPECT_EQ(section.getEntry(c.index).getFlashList(), c.flashList);
        EXPECT_EQ(section.getEntry(c.index).getCodeBank(), c.codeBank);
        EXPECT_EQ(section.summary(), c.summary);
        EXPECT_EQ(section.getEntry(7).getFlashList(), "");
        EXPECT_EQ(section.getEntry(-1).getCodeBank(), "");
    }
}

TEST_F(CodeBaseTest, ReloadReplacesEveryEntry) {
    TCorvaneConfigCodeBase section;
    section.load(iniFile("a.cfg", "[CODE_BASE]\nFLASH_LIST_02=old\nCODE_BANK_05=old\n"));
    const TCodeBaseEntry held = section.getEntry(2);
    section.load(iniFile("b.cfg", "[CODE_BASE]\nFLASH_LIST_00=new\n"));
    // Entries the second file does not mention must be emptied, or folders of the previous
    // configuration would stay in use.
    EXPECT_EQ(section.getEntry(2).getFlashList(), "");
    EXPECT_EQ(section.getEntry(5).getCodeBank(), "");
    EXPECT_EQ(section.getEntry(0).getFlashList(), "new");
    EXPECT_EQ(held.getFlashList(), "old");  // a copy: untouched by the reload
}

TEST_F(CodeBaseTest, StoredFoldersAreResolvedOnlyWhenUsed) {
    cfgtest::fs::create_directories(root() / "prog" / "FlashList" / "2311");
    cfgtest::fs::create_directories(root() / "drives" / "d" / "Banks");
    cfgtest::fs::current_path(root() / "prog");
    TCorvaneConfigCodeBase section;
    section.load(iniFile("c.cfg",
                         "[CODE_BASE]\nFLASH_LIST_00=flashlist\\2311\\\nCODE_BANK_00=D:\\banks\n"
                         "FLASH_LIST_01=" +
                             (root() / "prog" / "FlashList").string() + "\n"));
    EXPECT_EQ(section.getEntry(0).getFlashList(), "flashlist\\2311\\");
    EXPECT_EQ(section.getEntry(0).getCodeBank(), "D:\\banks");
    EXPECT_TRUE(cfgtest::fs::is_directory(section.resolveFlashList(0)));
    // Both sides go through canonical so that two spellings of one folder compare equal; it throws
    // if the folder does not exist.
    EXPECT_EQ(cfgtest::fs::canonical(section.resolveCodeBank(0)),
              cfgtest::fs::canonical(root() / "drives" / "d" / "Banks"));
    EXPECT_TRUE(cfgtest::fs::is_directory(section.resolveFlashList(1)));
}

TEST_F(CodeBaseTest, SaveLoadRoundTripIsByteIdentical) {
    TCorvaneConfigCodeBase first;
    first.load(iniFile("src.cfg",
                       "[CODE_BASE]\nFLASH_LIST_00=FlashList\\\nCODE_BANK_00=CodeBank\\\n"
                       "FLASH_LIST_04=x y\n"));
    first.save(file("one.cfg"));
    TCorvaneConfigCodeBase second;
    second.load(file("one.cfg"));
    EXPECT_EQ(second.summary(), first.summary());
    EXPECT_EQ(second.getEntry(4).getFlashList(), "x y");
    // The section is unmodified here, and a save to a new name still writes it in full.
    second.save(file("two.cfg"));
    EXPECT_EQ(readText(file("one.cfg")), readText(file("two.cfg")));
    EXPECT_FALSE(second.isModified());
}

}  // namespace
