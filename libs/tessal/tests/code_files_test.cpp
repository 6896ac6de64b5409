// The files the search reads: Intel HEX and raw code images, the hex text of the INI layer.
#include <gtest/gtest.h>

#include "libs/tessal/code_files.h"
#include "platform/tests/temp_folder.h"
#include "controller/tests/session_fixtures.h"
#include "tessal_test_support.h"

using tessal::parseIntelHex;

TEST(IntelHexTest, ReadsDataRecordsWithSegmentAndLinearBases) {
    // 2 bytes at 0x0002, then 0x1000 (segment) << 4 + 0x0001 = 0x10001: the image runs from 0.
    const char* text =
        ":02000200AABB97\n"
        ":020000021000EC\n"
        ":01000100CC32\n"
        ":00000001FF\n"
        ":01000000EE11\n";  // after the end record: ignored
    std::string error;
    auto image = parseIntelHex(text, &error);
    ASSERT_TRUE(image) << error;
    // The highest byte written is at 0x10001, so the size is one more.
    ASSERT_EQ(image->bytes.size(), 0x10002u);
    // No record covers byte 0: the gap before the first data is filled with 0xFF.
    EXPECT_EQ(image->bytes[0], 0xFF);
    EXPECT_EQ(image->bytes[2], 0xAA);
    EXPECT_EQ(image->bytes[3], 0xBB);
    EXPECT_EQ(image->bytes[0x10001], 0xCC);

    // A type 04 record gives the upper 16 bits of the address: 0x0001 << 16 = 0x10000, where the
    // single byte 42 lands.
    auto linear = parseIntelHex(":020000040001F9\n:0100000042BD\n", &error);
    ASSERT_TRUE(linear) << error;
    EXPECT_EQ(linear->bytes.size(), 0x10001u);
    EXPECT_EQ(linear->bytes[0x10000], 0x42);
}

TEST(IntelHexTest, RoundTripsTheGeneratedSearchImage) {
    // Called without an error text, which also shows that the second argument may be left out.
    auto image = parseIntelHex(tessal_test::intelHex(tessal_test::searchImage()));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->bytes, tessal_test::searchImage());
}

TEST(IntelHexTest, RefusesMalformedRecords) {
    // The checksums are right except where the checksum is the point, so that the named fault
    // causes the refusal. In "count disagrees", 02 + 42 = 44 and BC completes it to 100, leaving
    // just the count wrong. "beyond the image" sets the base to 0x0040 << 16 = 0x400000.
    struct Case {
        const char* name;
        const char* text;
    } cases[] = {
        {"bad checksum", ":0100000042BE\n"},
        {"no record mark", "0100000042BD\n"},
        {"odd digit count", ":0100000042BD0\n"},
        {"not a digit", ":01000000G2BD\n"},
        {"short record", ":0100000042\n"},
        {"count disagrees", ":0200000042BC\n"},
        {"unknown type", ":0100000742B6\n"},
        {"no data record", ":00000001FF\n"},
        {"empty text", ""},
        {"beyond the image", ":020000040040BA\n:0100000042BD\n"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(parseIntelHex(c.text, &error)) << c.name;
        // A refusal has to come with a text saying why.
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

TEST(CodeImageFileTest, ChoosesTheReaderByExtension) {
    platform::test_support::TempFolder tmp("tessal-code");
    // The upper-case extension checks that the reader is chosen without regard to case. The
    // content is text that a raw read would return as characters, not as the one byte 42.
    session_test::writeFile(tmp.path() / "a.HEX", ":0100000042BD\n");
    session_test::writeFile(tmp.path() / "b.bin", std::string("\x01\x02\x03", 3));
    session_test::writeFile(tmp.path() / "c.txt", "x");
    session_test::writeFile(tmp.path() / "d.bin", "");

    auto hex = tessal::loadCodeImage((tmp.path() / "a.HEX").string());
    ASSERT_TRUE(hex);
    EXPECT_EQ(hex->bytes, std::vector<std::uint8_t>{0x42});
    auto bin = tessal::loadCodeImage((tmp.path() / "b.bin").string());
    ASSERT_TRUE(bin);
    EXPECT_EQ(bin->bytes, (std::vector<std::uint8_t>{1, 2, 3}));
    // Refused for its extension, since the file has content; d.bin below has a known extension but
    // is empty.
    EXPECT_FALSE(tessal::loadCodeImage((tmp.path() / "c.txt").string()));
    EXPECT_FALSE(tessal::loadCodeImage((tmp.path() / "d.bin").string()));
    EXPECT_FALSE(tessal::loadCodeImage((tmp.path() / "missing.hex").string()));
}

// Both letter cases give the same value and leading zeros are accepted. A prefix or a leading
// blank is refused, not skipped, and nine digits fail on length though each one is valid.
TEST(HexTextTest, WeighsEachDigitAndRefusesOtherCharacters) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> value;
    } cases[] = {
        {"0", 0u}, {"1a", 0x1Au}, {"1A", 0x1Au}, {"FFFFFFFF", 0xFFFFFFFFu}, {"00000010", 0x10u},
        {"", std::nullopt}, {"0x10", std::nullopt}, {"12g", std::nullopt}, {"123456789", std::nullopt},
        {" 1", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(tessal::parseHexText(c.text), c.value) << '"' << c.text << '"';
}

// A backslash is added even after a folder written with slashes, and an empty folder adds none.
// Separators already inside the name stay as they are.
TEST(StoredPathTest, JoinsFolderAndNameWithOneSeparator) {
    EXPECT_EQ(tessal::joinStoredPath("C:\\Bank\\", "4416AA\\S.hex"), "C:\\Bank\\4416AA\\S.hex");
    EXPECT_EQ(tessal::joinStoredPath("/tmp/bank", "S.hex"), "/tmp/bank\\S.hex");
    EXPECT_EQ(tessal::joinStoredPath("", "S.hex"), "S.hex");
}
