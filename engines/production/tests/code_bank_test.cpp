// Code banks of the phases: directory.ini keys and entries, no fallback to the current folder,
// and the generated code images read back through the session (good and malformed files).
#include "engines/production/code_bank.h"

#include <gtest/gtest.h>

#include "production_test_support.h"
#include "sim/fixture_generator.h"

namespace {

using production_test::C16Line;

// Index 14 is one past SORT_RESULT and -1 is below the table. Both must give an empty string, not
// a null pointer, because EXPECT_STREQ tells the two apart.
TEST(DirectoryKeyTest, NamesByIndex) {
    const std::pair<int, const char*> cases[] = {{0, "CODE_SWAP"}, {1, "SORTING"},  {2, "SORTING_2"}, {4, "ERASE"},
                                                 {6, "FDM"},       {13, "SORT_RESULT"}, {14, ""},     {-1, ""}};
    for (const auto& [index, name] : cases) EXPECT_STREQ(production::directoryKeyName(index), name) << index;
}

TEST(DirectoryEntryTest, ReadsTheSessionsPartOrSaysWhyNot) {
    C16Line line;
    const std::string folder = production::modelBankFolder(line.session());
    const std::string part = line.session().getCodeBankLookup()->getName();
    // The lookups below pass this name on, and an empty part would make them fail for the wrong
    // reason, so the test ends here.
    ASSERT_FALSE(part.empty());
    EXPECT_EQ(production::readDirectoryEntry(folder, part, production::kErase), "ERASE.hex");
    EXPECT_EQ(production::readDirectoryEntry(folder, part, production::kFdm), "FDM.bin");
    struct Case {
        const char* name;
        std::string folder;
        std::string part;
        int key;
    } failures[] = {
        {"key without an entry", folder, part, production::kVerify},
        {"key outside the table", folder, part, 14},
        {"unknown part", folder, "NO-SUCH-PART", production::kErase},
        {"missing folder", folder + "gone\\", part, production::kErase},
        {"empty folder (never the current one)", "", part, production::kErase},
    };
    // Each row spoils one argument of a call that succeeds above. The error string is new per row,
    // so a message left by an earlier row cannot satisfy the check.
    for (const auto& c : failures) {
        std::string error;
        EXPECT_FALSE(production::readDirectoryEntry(c.folder, c.part, c.key, &error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

TEST(SessionCodeImageTest, GeneratedImagesReadBackExactly) {
    C16Line line;
    const struct {
        int key;
        const char* tag;
        const char* file;
        std::size_t size;
    } cases[] = {
        {production::kSorting, "SIM:SORT1", "SORT1.hex", 32 * 1024},
        {production::kSorting2, "SIM:SORT2", "SORT2.bin", 32 * 1024},
        {production::kErase, "SIM:ERASE", "ERASE.hex", 24 * 1024},
    };
    for (const auto& c : cases) {
        std::string error;
        auto image = production::readSessionCodeImage(line.session(), c.key, &error);
        // An ASSERT, because the image is dereferenced below.
        ASSERT_TRUE(image) << c.file << ": " << error;
        const std::string expected = sim::fixtureCodeImage(c.tag, c.file, c.size);
        // The string comparison covers length as well as content, so an image padded or cut short
        // fails too. Wrapped in EXPECT_TRUE, a mismatch prints the file name instead of up to 32
        // KiB of binary.
        EXPECT_TRUE(std::string(image->bytes.begin(), image->bytes.end()) == expected) << c.file;
    }
}

TEST(SessionCodeImageTest, MalformedHexFilesAreRefused) {
    C16Line line;
    const std::string malformed = line.codeBank() + "/malformed/";
    for (const char* file : {"bad-checksum.hex", "past-4mib.hex", "short-record.hex", "no-data.hex"}) {
        std::string error;
        EXPECT_FALSE(loadCodeImage(malformed + file, &error)) << file;
        EXPECT_FALSE(error.empty()) << file;
    }
    // The first address record sets the file's addressing; records of the other kind are
    // ignored, so the bytes land at 0x10010 in both files.
    for (const char* file : {"mixed-02-04.hex", "mixed-04-02.hex"}) {
        auto mixed = loadCodeImage(malformed + file);
        ASSERT_TRUE(mixed) << file;
        // The image runs from address 0 to the last data byte: 0x10010 plus the four bytes 01 to
        // 04 gives 0x10014. An ASSERT, because the lines below index into it.
        ASSERT_EQ(mixed->bytes.size(), 0x10014u) << file;
        EXPECT_EQ(mixed->bytes[0x10010], 0x01) << file;
        EXPECT_EQ(mixed->bytes[0x10013], 0x04) << file;
        // The space below the first record is filled with 0xFF, not zero.
        EXPECT_EQ(mixed->bytes[0], 0xFF) << file;
    }
    // The extension decides, whatever the case; a folder name is no extension.
    EXPECT_FALSE(loadCodeImage(line.codeBank() + "/directory.ini"));
}

}  // namespace
