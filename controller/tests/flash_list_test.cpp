// Flash lists: the sectioned text format with its parameter block, the INI format with its
// part-number suffix, the files the simulator's fixture generator writes, and malformed files.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "controller/error_catalogue.h"
#include "controller/flash_list.h"
#include "session_fixtures.h"

using namespace session_test;

namespace {

// The malformed-list test needs this option on, because it loads the MALFORMED.txt lists from the
// generated folders.
sim::FixtureOptions withExtraLists() {
    sim::FixtureOptions options;
    options.extraLists = true;
    return options;
}

// Builds one [FLASH_LIST] data line without its line end. The parameter bytes count up from base,
// so a block that is shifted by even one byte shows a wrong value: base 0x40 with 32 bytes gives
// 40 to 5F.
std::string entryLine(const std::string& part, const std::string& idTokens, int parameterBytes, int base = 0) {
    std::string line = part + "," + idTokens;
    char b[8];
    for (int i = 0; i < parameterBytes; ++i) {
        // The mask keeps each value to two hex digits, so a token is three characters and fits the
        // buffer with its terminator.
        std::snprintf(b, sizeof b, ",%02X", (base + i) & 0xFF);
        line += b;
    }
    return line;
}

class FlashListTest : public ::testing::Test {
protected:
    // Returns the path as the string that load takes and that getFileName is compared with. For a
    // name with a folder in it, such as box2/plain.txt, the caller creates the folder first.
    std::string write(const std::string& name, const std::string& text) {
        writeFile(tmp.path() / name, text);
        return (tmp.path() / name).string();
    }
    SafeTempFolder tmp;
};

// ---- generator fixtures -------------------------------------------------------------------

TEST_F(FlashListTest, ReadsTheSectionedListTheFixtureGeneratorWritesForAUsb2Part) {
    sim::Profile p = sim::Profile::forFamily(sim::Family::C16);
    // These settings must be made before SimPart is built from the profile. They come back in the
    // checks below: two groups as a CE count of 2, then 256 pages, 1024 blocks and 8 sectors.
    p.groups = {0, 2};
    p.pagesPerBlock = 256;
    p.blocksPerDie = 1024;
    p.sectorsPerPage = 8;
    SimPart part(p, tmp.path(), "fl-c16");

    TFlashListUsb2 list;
    ASSERT_TRUE(list.load(part.flashListRoot() + "\\" + part.folderName() + "\\SIMC16-A1.txt"));
    ASSERT_EQ(list.getEntryCount(), 1);
    EXPECT_EQ(list.getPartNumber(0), "SIMC16-A1");
    EXPECT_EQ(list.getFlashId(), "5AC3162601");
    EXPECT_EQ(list.getEntryCeCount(0), 2);
    EXPECT_EQ(list.getSectorsPerPage(), 8);
    EXPECT_EQ(list.getPagesPerBlock(), 256);
    EXPECT_EQ(list.getBlocksPerChip(), 1024);
    EXPECT_EQ(list.getFlashType(), 2);
    EXPECT_EQ(list.getSectorSize(), 512);
    EXPECT_EQ(list.isUsb2List(), 1);

    auto block = list.buildParameterBlock(0);
    ASSERT_TRUE(block);
    // Sizes are stored as exponents: 8 sectors give 3 and 2 CEs give 1.
    EXPECT_EQ(block->bytes[0x02], 3);     // log2 sectors per page
    EXPECT_EQ(block->bytes[0x12], 1);     // log2 CE count
    // The offset is the section's start plus the byte index: MMC_COMP_PARAS starts at 0x60, and
    // 0x60 + 21 = 0x75. In the same way the flash type is byte 24, at 0x78, and MMC_EXT_CSD byte
    // 15 is 0x90 + 15 = 0x9F.
    EXPECT_EQ(block->bytes[0x75], 0x30);  // MMC_COMP_PARAS byte 21 (the list's value, not the filler)
    EXPECT_EQ(block->bytes[0x78], 2);     // flash type
    EXPECT_EQ(block->bytes[0x7A], 0x01);
    EXPECT_EQ(block->bytes[0x7B], 0x00);
    EXPECT_EQ(block->bytes[0x9F], 64);   // MMC_EXT_CSD byte 15
    EXPECT_EQ(block->bytes[0x80], 0x01);  // VERSION
    // Every field the block takes from the list is written, none keeps the filler.
    for (std::size_t i = 0; i < 0x160; ++i) {
        // The gaps are the bytes between the end of one section's data and the start of the next.
        // VERSION, for example, fills two bytes at 0x80 and leaves 0x82 to 0x8F as filler. Offset
        // 0x75 is exempt because its real value happens to equal the filler 0x30.
        bool gap = i == 0x75 || (i >= 0x82 && i < 0x90) || (i >= 0xDC && i < 0xE0) || (i >= 0xEC && i < 0xF0) ||
                   (i >= 0xFC && i < 0x100) || (i >= 0x10C && i < 0x110) || (i >= 0x118 && i < 0x120) ||
                   (i >= 0x124 && i < 0x130);
        if (!gap) {
            EXPECT_NE(block->bytes[i], 0x30) << "offset " << i << " keeps the filler";
        }
    }
    // The trailer takes the four bytes from 0x1FC to 0x1FF, whatever the list holds.
    const std::uint8_t trailer[4] = {0xA5, 0x00, 0x5A, 0x00};
    EXPECT_EQ(std::memcmp(block->bytes + 0x1FC, trailer, 4), 0);
}

TEST_F(FlashListTest, ReadsTheIniListTheFixtureGeneratorWritesForAUsb3Part) {
    sim::Profile p = sim::Profile::forFamily(sim::Family::U3);
    // The two CEs set here are what both CE getters must report below.
    p.ces = {0, 1};
    SimPart part(p, tmp.path(), "fl-u3");

    TFlashListUsb3 list;
    const std::string path = part.flashListRoot() + "\\2311\\FlashList\\2311\\SIMU3-A1.txt";
    ASSERT_TRUE(list.load(path));
    EXPECT_EQ(list.getFlashId(), "5AA531323334");
    EXPECT_EQ(list.getPartNumber(0), "SIMU3-A1");
    EXPECT_EQ(list.getEntryCeCount(0), 2);
    EXPECT_EQ(list.getCeCount(), 2);
    EXPECT_EQ(list.getChannelCount(), 1);
    EXPECT_EQ(list.getEntryCount(), 1);
    EXPECT_EQ(list.isUsb2List(), 0);
    EXPECT_EQ(list.getFileName(), path);
    // An INI list gives no parameter block even for a valid entry index, so code that handles both
    // list types must test the pointer before it reads bytes. The page count is likewise 0 and
    // must not be used as a divisor.
    EXPECT_EQ(list.buildParameterBlock(0), nullptr);
    EXPECT_EQ(list.getPagesPerBlock(), 0);
}

// ---- the sectioned format, case by case ------------------------------------------------------

struct SectionedCase {
    // Becomes part of the googletest name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::string text;
    // With 0 here, the part number and ID text of the case are not compared.
    int entries;
    std::string partNumber;  // of entry 0
    std::string idText;      // of entry 0
    // Each case checks one section. Cases about entries name a section their text leaves out and
    // expect it to be empty.
    TFlashListUsb2::Section section;
    std::string sectionText;
};

// googletest finds this through the argument's namespace, so it has to stay beside the struct.
// Without it a failure would print the raw bytes of the case.
void PrintTo(const SectionedCase& c, std::ostream* os) { *os << c.name; }

class SectionedFormatTest : public FlashListTest, public ::testing::WithParamInterface<SectionedCase> {};

TEST_P(SectionedFormatTest, ParsesAsTheHostReadsIt) {
    const SectionedCase& c = GetParam();
    TFlashListUsb2 list;
    // Loading succeeds even when the text yields no entry at all, so the entry count has to be
    // checked separately.
    ASSERT_TRUE(list.load(write("list.txt", c.text)));
    EXPECT_EQ(list.getEntryCount(), c.entries);
    if (c.entries > 0) {
        EXPECT_EQ(list.getPartNumber(0), c.partNumber);
        EXPECT_EQ(list.getFlashId(), c.idText);
    }
    EXPECT_EQ(list.getSectionField(c.section), c.sectionText);
}

// Some cases traced: 1FF,0x3c,77 in VERSION gives FF3C, because 1FF keeps its low byte, the prefix
// is dropped and the section holds only two bytes. The longest line that fits is 255 digits plus
// four characters, 259 in all, and its first token again shrinks to its low byte, 11. Eight blanks
// before an x end the file, so P2 is never read, while single digits between single spaces remain
// data.
INSTANTIATE_TEST_SUITE_P(
    Cases, SectionedFormatTest,
    ::testing::Values(
        SectionedCase{"LowerCaseMarkerAndPartNumber", "[flash_list]\nab12cd,98,d7,94,32,76\n", 1, "AB12CD",
                      "98D7943276", TFlashListUsb2::kSdCid, ""},
        SectionedCase{"SecondDataLineOfASectionWins", "[SD_CID]\n01,02,03\n04,05,06\n", 0, "", "",
                      TFlashListUsb2::kSdCid, "040506"},
        SectionedCase{"LowByteOfLongTokensAndHexPrefix", "[VERSION]\n1FF,0x3c,77\n", 0, "", "",
                      TFlashListUsb2::kVersion, "FF3C"},
        SectionedCase{"MarkerAfterMarkerIsIgnoredDataOfTheFirst",
                      "[SD_CID]\n[MMC_CID]\n0A,0B,0C\n", 0, "", "", TFlashListUsb2::kSdCid, "0A0B0C"},
        SectionedCase{"CommentsAndShortLinesAreSkipped",
                      "// comment line\nab\n[FLASH_LIST]\n//P1,01\nP2,01 02\tAB,CD,EF\n", 1, "P2", "0102ABCDEF",
                      TFlashListUsb2::kSdCid, ""},
        SectionedCase{"AMostlyBlankLineEndsTheFile",
                      "[FLASH_LIST]\nP1,01,02,03,04,05\n        x\nP2,01,02,03,04,05\n", 1, "P1", "0102030405",
                      TFlashListUsb2::kSdCid, ""},
        SectionedCase{"SpacedSingleDigitsAreDataNotTheEnd",
                      "[SD_CID]\n0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n[ADVANCE]\n11,22\n", 0, "", "",
                      TFlashListUsb2::kAdvance, "1122"},
        SectionedCase{"SingleLettersBetweenSingleSpacesAreAnEntry",
                      "[FLASH_LIST]\nA B C D E F\nP2,01,02,03,04,05\n", 2, "A", "0B0C0D0E0F",
                      TFlashListUsb2::kSdCid, ""},
        SectionedCase{"ALineTooLongForTheBufferIsSkippedWhole",
                      "[FLASH_LIST]\nP1,01,02,03,04,05\nPX" + [] {
                          // PX and 120 tokens of three characters make 362 characters, well over
                          // the 259 that fit. The count of one entry also proves that the rest of
                          // the line is not read as a line of its own.
                          std::string tokens;
                          for (int i = 0; i < 120; ++i) tokens += ",0A";
                          return tokens;
                      }() + "\n", 1, "P1", "0102030405", TFlashListUsb2::kSdCid, ""},
        SectionedCase{"TheLongestLineThatFitsIsRead",
                      "[SD_CID]\n" + std::string(255, '1') + ",02,\n", 0, "", "",
                      TFlashListUsb2::kSdCid, "1102"},
        SectionedCase{"CrLfLineEnds", "[FLASH_LIST]\r\nP1,0A,0B,0C,0D,0E\r\n[ADVANCE]\r\n11,22,33\r\n", 1, "P1",
                      "0A0B0C0D0E", TFlashListUsb2::kAdvance, "112233"},
        SectionedCase{"SectionTextIsCutToItsByteCount", "[SD_SIZE_OF_PROTECTED_AREA]\n1,2,3,4,5,6\n", 0, "", "",
                      TFlashListUsb2::kSdSizeOfProtectedArea, "01020304"},
        SectionedCase{"ShortEntryKeepsWhatItHas", "[FLASH_LIST]\nP1,01,02\n", 1, "P1", "0102",
                      TFlashListUsb2::kSdCid, ""},
        SectionedCase{"DataBeforeAnyMarkerIsDropped", "P0,01,02,03\n[FLASH_LIST]\nP1,05,06,07,08,09\n", 1,
                      "P1", "0506070809", TFlashListUsb2::kSdCid, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlashListTest, EarlyEndAndSkippedLinesAreLogged) {
    // The capture must exist before load runs, since the messages are written during parsing.
    CapturedLog log;
    std::string longLine = "PX";
    for (int i = 0; i < 120; ++i) longLine += ",0A";
    const std::string path = write("l.txt", "[FLASH_LIST]\nP1,01,02,03,04,05\n" + longLine + "\n" + longLine +
                                                 "\n          x\n[SD_CID]\n01,02\n");
    TFlashListUsb2 list;
    ASSERT_TRUE(list.load(path));
    EXPECT_EQ(list.getEntryCount(), 1);
    const std::string text = log.text();
    EXPECT_NE(text.find("Flash list " + path + ": 2 line(s) longer than 259 characters skipped, the first at line 3"),
              std::string::npos) << text;
    EXPECT_NE(text.find("Flash list " + path + ": line 5 is mostly blank and ends the list"), std::string::npos) << text;

    // A blank tail after the last data line is no early end.
    TFlashListUsb2 quiet;
    ASSERT_TRUE(quiet.load(write("q.txt", "[FLASH_LIST]\nP1,01,02,03,04,05\n          \n\n")));
    // The captured text still holds the first list's messages, so the search goes by file name.
    EXPECT_EQ(log.text().find("q.txt"), std::string::npos);
}

TEST_F(FlashListTest, EntryLineWithoutTokensIsDroppedWithError74) {
    TFlashListUsb2 list;
    // The last error stays set until it is overwritten, so it is cleared to make sure that 74
    // comes from this load.
    storeLastError(0);
    // A line of separators alone has no part number. Only that line is lost: load returns true and
    // P1 becomes entry 0, so the last error is the only sign a caller gets.
    ASSERT_TRUE(list.load(write("l.txt", "[FLASH_LIST]\n,,,,,,\nP1,01,02,03,04,05\n")));
    EXPECT_EQ(lastError(), 74);
    ASSERT_EQ(list.getEntryCount(), 1);
    EXPECT_EQ(list.getPartNumber(0), "P1");
}

TEST_F(FlashListTest, IdByteCountDecidesWhereTheParametersStart) {
    TFlashListUsb2 list;
    // The count has to be set before load, because the line is split while it is parsed. With the
    // five-byte split that the other tests rely on, 06 would become the first parameter byte.
    list.setIdByteCount(6);
    ASSERT_TRUE(list.load(write("l.txt", "[FLASH_LIST]\n" + entryLine("P1", "01,02,03,04,05,06", 32, 0x40) + "\n")));
    EXPECT_EQ(list.getFlashId(), "010203040506");
    const TFlashListEntry* e = list.getEntry(0);
    ASSERT_NE(e, nullptr);
    // 32 parameter bytes are kept as 64 hex digits, starting with 4041 for the base 0x40.
    ASSERT_EQ(e->parameterText.size(), 64u);
    EXPECT_EQ(e->parameterText.substr(0, 4), "4041");
    // An index past the end is allowed: the entry comes back as null and the part number as an
    // empty string.
    EXPECT_EQ(list.getEntry(1), nullptr);
    EXPECT_EQ(list.getPartNumber(5), "");
}

TEST_F(FlashListTest, ParameterBlockOfAnEntryWithoutSections) {
    TFlashListUsb2 list;
    ASSERT_TRUE(list.load(write("l.txt", "[FLASH_LIST]\n" + entryLine("P1", "01,02,03,04,05", 32, 0x80) + "\n")));
    auto block = list.buildParameterBlock(0);
    ASSERT_TRUE(block);
    // The entry's own parameters fill the first 32 bytes, here 0x80 to 0x9F.
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(block->bytes[i], 0x80 + i);
    // Everything up to the trailer stays filler. The assertion stops at the first wrong byte,
    // where an expectation could report up to 476 of them.
    for (std::size_t i = 32; i < 0x1FC; ++i) ASSERT_EQ(block->bytes[i], 0x30) << i;
    const std::uint8_t trailer[4] = {0xA5, 0x00, 0x5A, 0x00};
    EXPECT_EQ(std::memcmp(block->bytes + 0x1FC, trailer, 4), 0);
    EXPECT_EQ(list.buildParameterBlock(1), nullptr);
}

TEST_F(FlashListTest, SectionsLandAtTheirBlockOffsetsAndBin2StaysOut) {
    // Each section that belongs in the block has its own byte value, so a misplaced one can be
    // recognised by what it wrote. The three BIN2 sections share EE.
    const std::string text = "[FLASH_LIST]\n" + entryLine("P1", "1,2,3,4,5", 32) +
                             "\n[MMC_CID]\nC1,C1\n[SD_CID]\nC2,C2\n[MMC_CSD]\nC3,C3\n[SD_CSD]\nC4,C4\n"
                             "[MMC_COMP_PARAS]\nC5,C5\n[VERSION]\nC6,C6\n[MMC_EXT_CSD]\nC7,C7\n[SD_COMP_PARAS]\nC8,C8\n"
                             "[MULPAGE_WRITE_CMD_SET]\nC9,C9\n[MULPAGE_READ_CMD_SET]\nCA,CA\n[MULPAGE_CB_CMD_SET]\nCB,CB\n"
                             "[MULBLOCK_ERASE_CMD_SET]\nCC,CC\n[SD_SCR]\nCD,CD\n[SD_SIZE_OF_PROTECTED_AREA]\nCE,CE\n"
                             "[SD_EXT_CSD]\nCF,CF\n[ADVANCE]\nD0,D0\n[BIN2_01]\nEE,EE\n[BIN2_02]\nEE,EE\n[BIN2_03]\nEE,EE\n";
    TFlashListUsb2 list;
    ASSERT_TRUE(list.load(write("l.txt", text)));
    auto block = list.buildParameterBlock(0);
    ASSERT_TRUE(block);
    const std::pair<std::size_t, std::uint8_t> expected[] = {
        {0x020, 0xC1}, {0x030, 0xC2}, {0x040, 0xC3}, {0x050, 0xC4}, {0x060, 0xC5}, {0x080, 0xC6},
        {0x090, 0xC7}, {0x0B0, 0xC8}, {0x0D0, 0xC9}, {0x0E0, 0xCA}, {0x0F0, 0xCB}, {0x100, 0xCC},
        {0x110, 0xCD}, {0x120, 0xCE}, {0x130, 0xCF}, {0x150, 0xD0}};
    for (auto [offset, value] : expected) {
        EXPECT_EQ(block->bytes[offset], value) << offset;
        EXPECT_EQ(block->bytes[offset + 1], value) << offset;
        // Only the two bytes given in the list are written. The rest of the section's space keeps
        // the filler and is not zeroed.
        EXPECT_EQ(block->bytes[offset + 2], 0x30) << offset;
    }
    // The entry parameters run from 00 to 1F, and neither the filler nor the trailer contains EE,
    // so an EE anywhere could only have come from a BIN2 section.
    for (std::size_t i = 0; i < TParameterBlock::kSize; ++i) EXPECT_NE(block->bytes[i], 0xEE) << i;
    // The BIN2 sections are still parsed and can be read by name, though they stay out of the
    // block.
    EXPECT_EQ(list.getSectionField(TFlashListUsb2::kBin203), "EEEE");
}

TEST_F(FlashListTest, FlashTypeOnlyFromOneToThree) {
    // The upper hex digit does not count: 12 gives type 2 and F1 gives type 1. A byte of 04 is
    // outside the range and gives 0.
    for (auto [byte, type] : {std::pair{"12", 2}, std::pair{"03", 3}, std::pair{"04", 0}, std::pair{"F1", 1}}) {
        std::string comp;
        // 24 zero bytes put the tested value at byte 24 of the section, which is offset 0x78 in
        // the parameter block.
        for (int i = 0; i < 24; ++i) comp += "00,";
        comp += byte;
        TFlashListUsb2 list;
        ASSERT_TRUE(list.load(write("l.txt", "[MMC_COMP_PARAS]\n" + comp + "\n")));
        EXPECT_EQ(list.getFlashType(), type) << byte;
    }
}

TEST_F(FlashListTest, ReloadKeepsNoSectionOfTheEarlierFileAndClonesShareEntries) {
    TFlashListUsb2 list;
    ASSERT_TRUE(list.load(write("a.txt", "[FLASH_LIST]\nPA,01,02,03,04,05\n[ADVANCE]\n11,22\n")));
    // The clone is taken between the two loads, so it must hold the first file's data after the
    // original has moved on to the second.
    auto copy = list.clone();
    ASSERT_TRUE(list.load(write("b.txt", "[FLASH_LIST]\nPB,06,07,08,09,0A\n")));
    // The second file has no [ADVANCE], so an empty result shows that the reload cleared the
    // section.
    EXPECT_EQ(list.getSectionField(TFlashListUsb2::kAdvance), "");
    EXPECT_EQ(list.getPartNumber(0), "PB");
    // The clone keeps the first file: its entries, path and sections.
    auto* first = dynamic_cast<TFlashListUsb2*>(copy.get());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getPartNumber(0), "PA");
    EXPECT_EQ(first->getSectionField(TFlashListUsb2::kAdvance), "1122");
    EXPECT_EQ(first->getFileName(), (tmp.path() / "a.txt").string());
}

// ---- malformed input -------------------------------------------------------------------------

TEST_F(FlashListTest, MissingFileGivesError91AndKeepsTheList) {
    TFlashListUsb2 usb2;
    // A good list is loaded first so that the failed load below has something it could destroy.
    ASSERT_TRUE(usb2.load(write("a.txt", "[FLASH_LIST]\nPA,01,02,03,04,05\n")));
    storeLastError(0);
    EXPECT_FALSE(usb2.load((tmp.path() / "missing.txt").string()));
    EXPECT_EQ(lastError(), 91);
    EXPECT_EQ(usb2.getPartNumber(0), "PA");
    EXPECT_FALSE(usb2.load(tmp.path().string()));  // a folder is no list

    TFlashListUsb3 usb3;
    storeLastError(0);
    EXPECT_FALSE(usb3.load((tmp.path() / "missing.txt").string()));
    EXPECT_EQ(lastError(), 91);
    // A load that fails leaves the file name unset, so the name is not a record of the last
    // attempt.
    EXPECT_EQ(usb3.getFileName(), "");
}

TEST_F(FlashListTest, GarbageLongLinesAndBinaryBytesLoadWithoutHarm) {
    std::string garbage;
    // Because 37 is odd, the sequence runs through all 256 byte values before it repeats: 11, 48,
    // 85 and so on. Zero bytes and line feeds are therefore included, and the line feeds cut the
    // data into pieces of 255 characters, short enough to be parsed and not skipped.
    for (int i = 0; i < 5000; ++i) garbage += char((i * 37 + 11) & 0xFF);
    std::string text = "[FLASH_LIST]\n" + std::string(1000, 'A') + ",01\n" + garbage + "\n[SD_CID]\n" +
                       std::string(600, '1') + "\n";
    TFlashListUsb2 list;
    // 400 ID bytes are more than a line of 259 characters can supply, so the parser has to stop at
    // the end of the line and not at the count.
    list.setIdByteCount(400);
    EXPECT_TRUE(list.load(write("g.txt", text)));
    for (int i = 0; i < list.getEntryCount(); ++i) {
        // The limits follow from the format: no text can be longer than its line, and 32 parameter
        // bytes make 64 digits.
        EXPECT_LE(list.getPartNumber(i).size(), 259u);
        EXPECT_LE(list.getEntry(i)->idText.size(), 259u);
        EXPECT_LE(list.getEntry(i)->parameterText.size(), 64u);
        EXPECT_TRUE(list.buildParameterBlock(i));
        // The result does not matter here; the call only has to return for an entry made from
        // garbage.
        list.getEntryCeCount(i);
    }
    // The section holds 16 bytes, so its text is at most 32 digits however long the line is.
    EXPECT_LE(list.getSectionField(TFlashListUsb2::kSdCid).size(), 32u);

    TFlashListUsb3 usb3;
    // Even random bytes load successfully as an INI list. The empty flash ID, not the return
    // value, shows that nothing usable was found.
    EXPECT_TRUE(usb3.load(write("g3.txt", garbage)));
    EXPECT_EQ(usb3.getFlashId(), "");
    EXPECT_EQ(usb3.getCeCount(), 0);
}

TEST_F(FlashListTest, GeneratorMalformedListsAreReadWithoutAMatchOrACrash) {
    sim::GeometryDescription g;
    g.profile = sim::Profile::forFamily(sim::Family::U3);
    std::string error;
    ASSERT_TRUE(sim::generateFixture(g, tmp.path(), withExtraLists(), &error)) << error;
    TFlashListUsb3 list;
    ASSERT_TRUE(list.load((tmp.path() / "FLASH_LIST_00/2311/FlashList/2311/MALFORMED.txt").string()));
    EXPECT_EQ(list.getFlashId(), "");
    EXPECT_EQ(list.getPartNumber(0), "");

    // The description is reused with another family and generated into the same temporary folder,
    // so the second list is looked up under the folder name of the new profile.
    g.profile = sim::Profile::forFamily(sim::Family::C16);
    ASSERT_TRUE(sim::generateFixture(g, tmp.path(), withExtraLists(), &error)) << error;
    TFlashListUsb2 usb2;
    ASSERT_TRUE(usb2.load((tmp.path() / "FLASH_LIST_00" / sim::fixtureFolderName(g.profile) / "MALFORMED.txt").string()));
    EXPECT_EQ(usb2.getEntryCount(), 0);
    EXPECT_EQ(usb2.getFlashId(), "");
}

// ---- the INI format ----------------------------------------------------------------------------

TEST_F(FlashListTest, PartNumberSuffixFollowsTheFileName) {
    // The suffix is case-sensitive, x2 wins when the name also contains x4, and a part number that
    // already ends in the suffix is not given it twice.
    struct Case {
        const char* file;
        const char* partNum;
        const char* expected;
    } cases[] = {
        {"partx2.txt", "P1", "P1x2"},   {"partx2.txt", "P1x2", "P1x2"}, {"partx4.txt", "P1", "P1x4"},
        {"x4_x2.txt", "P1", "P1x2"},    {"x4_x2.txt", "P1x2", "P1x2"},  {"partX2.txt", "P1", "P1"},
        {"plain.txt", "P1", "P1"},
        // Only the file's own name counts, never the folders it lies in.
        {"box2/plain.txt", "P1", "P1"}, {"quad_x4/partx2.txt", "P1", "P1x2"}, {"dual_x2/partx4.txt", "P1", "P1x4"},
    };
    for (const Case& c : cases) {
        // Needed for the cases with a folder in their name. For the others the parent is the
        // temporary folder itself, and an existing folder is no error.
        std::filesystem::create_directories((tmp.path() / c.file).parent_path());
        TFlashListUsb3 list;
        ASSERT_TRUE(list.load(write(c.file, std::string("[FLASH_LIST]\nFLASH_ID=AA\nPART_NUM=") + c.partNum + "\n")));
        EXPECT_EQ(list.getPartNumber(0), c.expected) << c.file << " " << c.partNum;
        // The raw part number stays as written in the file; only getPartNumber adds the suffix.
        EXPECT_EQ(list.getRawPartNumber(), c.partNum);
    }
}

TEST_F(FlashListTest, IniListDefaultsAndCloneCopiesEverything) {
    TFlashListUsb3 list;
    // The key stands in a section other than [FLASH_LIST], so its 7 must not be picked up and the
    // counts stay 0.
    ASSERT_TRUE(list.load(write("d.txt", "[OTHER]\nPCE=7\n")));
    EXPECT_EQ(list.getFlashId(), "");
    EXPECT_EQ(list.getCeCount(), 0);
    EXPECT_EQ(list.getChannelCount(), 0);

    // Section and key names match in any case, blanks around the equals sign are ignored and the
    // quotes are removed from the value.
    ASSERT_TRUE(list.load(write("e.txt", "[flash_list]\nflash_id = \"98DE\"\nPART_NUM=AB\nPCE=4\nCHANNEL=2\n")));
    auto copy = list.clone();
    // The values are read through the pointer that clone returns, without a cast, so code that
    // holds a copied list can use these getters without knowing its format.
    EXPECT_EQ(copy->getFlashId(), "98DE");
    EXPECT_EQ(copy->getPartNumber(0), "AB");
    EXPECT_EQ(copy->getEntryCeCount(0), 4);
    EXPECT_EQ(copy->getChannelCount(), 2);
    EXPECT_EQ(copy->getFileName(), (tmp.path() / "e.txt").string());
}

}  // namespace
