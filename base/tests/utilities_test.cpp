/*
 * Checks the free helper functions for number formatting and parsing, text buffers, hex
 * conversion, path splitting and file lookup, mostly with tables of input and expected output.
 * Many helpers write into a char buffer of kTextBufferSize, 260 bytes, so the longest text they
 * hold has 259 characters. Tests of that limit place a marker just behind the buffer or pass text
 * without a terminator. The file tests build a temporary folder tree and make it the drive root,
 * so stored paths such as C:\Data resolve inside it.
 */
#include "base/utilities.h"

#include <gtest/gtest.h>

#include "platform/path_resolver.h"

#include <clocale>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// The selector is an index and not the radix itself: 0 is binary, 1 octal, 2 decimal and 3
// hexadecimal.
struct FormatCase {
    std::int32_t value;
    int selector;
    const char* expected;
};

// Only the decimal form is signed. The other three print the 32 bits as they stand, so -1 becomes
// 32 ones in binary and ffffffff in hex. An unknown selector gives an empty text.
TEST(FormatNumberInBase, FormatsEachSelector) {
    const FormatCase cases[] = {
        {5, 0, "101"},
        {0, 0, "0"},
        {1, 0, "1"},
        {0x7FFFFFFF, 0, "1111111111111111111111111111111"},
        {-1, 0, "11111111111111111111111111111111"},
        {8, 1, "10"},
        {-1, 1, "37777777777"},
        {-42, 2, "-42"},
        {255, 3, "ff"},
        {-1, 3, "ffffffff"},
        {255, 4, ""},
        {255, -1, ""},
    };
    for (const auto& c : cases) {
        char out[kTextBufferSize];
        // Fills the buffer with non-zero bytes, so a missing terminator shows, as does an unknown
        // selector that leaves the buffer unwritten.
        std::memset(out, 'z', sizeof out);
        formatNumberInBase(c.value, c.selector, out);
        EXPECT_STREQ(out, c.expected) << c.value << " selector " << c.selector;
    }
}

TEST(ParseNumberInBase, ReadsEachRadix) {
    // Digits are added up without validation: "1a" read as decimal is 1 * 10 + 10 = 20. Overflow
    // wraps, so 4294967296, which is 2 to the power of 32, reads as 0. An empty text and an
    // unknown selector give 0 too, hence 0 is no proof of a valid number.
    struct Case {
        const char* text;
        int selector;
        std::uint32_t expected;
    } const cases[] = {
        {"101", 0, 5},
        {"777", 1, 0777},
        {"4294967295", 2, 0xFFFFFFFFu},
        {"4294967296", 2, 0},  // wraps at 32 bits
        {"FF", 3, 255},
        {"ff", 3, 255},
        {"DeadBeef", 3, 0xDEADBEEFu},
        {"", 3, 0},
        {"12", 4, 0},
        {"12", -1, 0},
        {"1a", 2, 20},  // not validated: 'a' counts 10
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseNumberInBase(c.text, c.selector), c.expected) << c.text;
}

TEST(ParseNumberInBase, RoundTripsFormatNumberInBase) {
    // Runs through the four valid selectors. The result is unsigned, so the value is cast before
    // the comparison.
    for (int selector = 0; selector < 4; ++selector)
        for (std::int32_t value : {0, 1, 7, 255, 65535, 123456789, 0x7FFFFFFF}) {
            char text[kTextBufferSize];
            formatNumberInBase(value, selector, text);
            EXPECT_EQ(parseNumberInBase(text, selector), static_cast<std::uint32_t>(value))
                << value << " selector " << selector;
        }
}

TEST(ParseNumberInBase, ReadsAtMostOneTextBuffer) {
    std::vector<char> text(1000, '1');  // not terminated within the buffer
    text.back() = '\0';
    // 259 ones in binary wrap to 32 ones.
    EXPECT_EQ(parseNumberInBase(text.data(), 0), 0xFFFFFFFFu);
}

TEST(ParseHexNumber, ReadsPrefixAndCutsAtNonHex) {
    // The function edits its argument: the text is cut at the first character that is no hex
    // digit, so "12G4" gives 0x12 and leaves "12". The prefix stays in the text, and so do digits
    // beyond the limit, which are left out of the value but not cut off. On overflow the high
    // digits are lost, as the last row shows.
    struct Case {
        const char* text;
        std::uint32_t expected;
        const char* after;  // the text after the in-place cut
    } const cases[] = {
        {"0x1F", 31, "0x1F"},
        {"1F", 31, "1F"},
        {"0X1f", 31, "0X1f"},
        {"12G4", 0x12, "12"},
        {"A", 10, "A"},
        {"a", 10, "a"},
        {"", 0, ""},
        {"0x", 0, "0x"},
        {"ff ff", 0xFF, "ff"},
        {"00000000000000000000000012", 0, "00000000000000000000000012"},  // 19 digits only
        {"0x0000000000000000012", 0x12, "0x0000000000000000012"},
        {"123456789", 0x23456789, "123456789"},  // wraps at 32 bits
    };
    for (const auto& c : cases) {
        // The function needs a writable copy, because it may cut the text and a string literal
        // must not be modified.
        char text[kTextBufferSize];
        std::strcpy(text, c.text);
        EXPECT_EQ(parseHexNumber(text), c.expected) << c.text;
        EXPECT_STREQ(text, c.after) << c.text;
    }
}

TEST(ParseHexNumber, StaysInsideAnUnterminatedBuffer) {
    char text[kTextBufferSize];
    std::memset(text, 'f', sizeof text);  // no terminator at all
    // Without a terminator the buffer size alone ends the read. Any run of eight or more f digits
    // gives the same value, since the higher digits wrap away.
    EXPECT_EQ(parseHexNumber(text), 0xFFFFFFFFu);
}

TEST(StringToDouble, StopsAtTheEndOfTheNumber) {
    // Leading spaces are skipped and reading ends at the first character that does not fit, so
    // "7,5" gives 7. Text without a number gives 0.0, which a caller cannot tell from a real zero.
    struct Case {
        const char* text;
        double expected;
    } const cases[] = {
        {"1.5", 1.5}, {"  -2.25xyz", -2.25}, {"+3e2", 300.0}, {"abc", 0.0},
        {"", 0.0},    {"7,5", 7.0},          {".5", 0.5},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(stringToDouble(c.text), c.expected) << c.text;
}

TEST(StringToDouble, IgnoresTheProcessLocale) {
    // A program with a German locale must still read and write "1.5".
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // The string returned by setlocale may be overwritten by a later call, so it is copied before
    // the locale is changed.
    const std::string saved = old ? old : "C";
    // A failed setlocale leaves the locale as it was, so the test can be skipped here without
    // restoring anything.
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no de_DE locale";
    EXPECT_DOUBLE_EQ(stringToDouble("1.5"), 1.5);
    EXPECT_EQ(formatFixed(1.5, 2), "1.50");
    // The locale belongs to the whole process and would otherwise stay German for later tests. The
    // checks above are non-fatal, so this line is reached even when one of them fails.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(FormatFixed, UsesTheGivenDecimals) {
    // 2.5 lies exactly between 2 and 3 and goes to the even digit, giving "2". A negative number
    // of decimals counts as 0.
    struct Case {
        double value;
        int decimals;
        const char* expected;
    } const cases[] = {
        {3.14159, 2, "3.14"}, {2.5, 0, "2"},         {-1.0, 3, "-1.000"},
        {1.005, 1, "1.0"},    {0.0, -4, "0"},        {1e20, 1, "100000000000000000000.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatFixed(c.value, c.decimals), c.expected) << c.value;
    // The parts of the sum are the sign, the 309 digits before the point of the lowest finite
    // double, the point, and 100 decimals. The request for 1000 decimals is therefore limited to
    // 100.
    EXPECT_EQ(formatFixed(-1.7976931348623157e308, 1000).size(), 1u + 309u + 1u + 100u);
}

TEST(FormatSizeText, SwitchesToMegabytesAt1024) {
    // The input is in kilobytes, and megabytes are the largest unit used. 1536 / 1024 gives 1.5,
    // while 1023 stays in kB. The largest input is just under 2 to the power of 64; divided by
    // 1024 it rounds to 2 to the power of 54, the number in the last row.
    struct Case {
        std::uint64_t kilobytes;
        const char* expected;
    } const cases[] = {
        {512, "512.0kB"}, {0, "0.0kB"},       {1023, "1023.0kB"},
        {1024, "1.0MB"},  {2048, "2.0MB"},    {1536, "1.5MB"},
        {UINT64_MAX, "18014398509481984.0MB"},
    };
    for (const auto& c : cases) {
        char out[kTextBufferSize];
        formatSizeText(c.kilobytes, out);
        EXPECT_STREQ(out, c.expected) << c.kilobytes;
    }
}

TEST(SplitMilliseconds, SplitsIntoHoursMinutesSeconds) {
    // Milliseconds below a full second are dropped, so 59999 gives 59 seconds. Hours are not
    // folded into days: 90061000 ms is 25 h 1 min 1 s. The 32-bit maximum is 4294967 whole
    // seconds, which splits into 1193 h, 2 min and 47 s.
    struct Case {
        std::uint32_t ms;
        std::uint32_t h, m, s;
    } const cases[] = {
        {3723000, 1, 2, 3}, {0, 0, 0, 0},      {59999, 0, 0, 59},
        {3599999, 0, 59, 59}, {3600000, 1, 0, 0}, {90061000, 25, 1, 1},
        {UINT32_MAX, 1193, 2, 47},
    };
    for (const auto& c : cases) {
        // Starts at 99, a value found in no expected result, so an output the function leaves
        // unwritten is noticed.
        std::uint32_t h = 99, m = 99, s = 99;
        splitMilliseconds(c.ms, h, m, s);
        EXPECT_EQ(h, c.h) << c.ms;
        EXPECT_EQ(m, c.m) << c.ms;
        EXPECT_EQ(s, c.s) << c.ms;
    }
}

TEST(IntegerPower, RaisesAndWraps) {
    EXPECT_EQ(integerPower(2, 10), 1024);
    EXPECT_EQ(integerPower(7, 0), 1);
    EXPECT_EQ(integerPower(0, 0), 1);
    EXPECT_EQ(integerPower(-3, 3), -27);
    // A negative exponent gives 1, just as 0 does; there is no fraction and no error value.
    EXPECT_EQ(integerPower(5, -1), 1);
    EXPECT_EQ(integerPower(2, 32), 0);  // 32-bit wrap, no overflow fault
    // 16 to the power of 7 is 2 to the power of 28, which still fits in 32 bits.
    EXPECT_EQ(integerPower(16, 7), 0x10000000);
}

TEST(TextBuffers, ChangeInPlace) {
    char text[kTextBufferSize];
    std::strcpy(text, "abc1");
    reverseText(text);
    EXPECT_STREQ(text, "1cba");
    std::strcpy(text, "");
    reverseText(text);
    EXPECT_STREQ(text, "");

    // The flag true means lower case and false upper case. Only ASCII letters change: the digit,
    // the space and the byte 0xe9 stay as they are.
    std::strcpy(text, "MiXed 1\xe9");
    changeCase(text, true);
    EXPECT_STREQ(text, "mixed 1\xe9");
    changeCase(text, false);
    EXPECT_STREQ(text, "MIXED 1\xe9");
    std::strcpy(text, "abc");
    toUpperText(text);
    EXPECT_STREQ(text, "ABC");

    std::string s = "Hello World";
    toUpperCase(s);
    EXPECT_EQ(s, "HELLO WORLD");
    toLowerCase(s);
    EXPECT_EQ(s, "hello world");
}

TEST(TextBuffers, StayInsideAnUnterminatedBuffer) {
    // No byte in this vector is zero, so the two functions can stop only at the buffer size.
    // Without that bound they would change the Q and the letters behind it.
    std::vector<char> buffer(kTextBufferSize + 10, 'a');
    buffer[kTextBufferSize] = 'Q';  // beyond the text buffer: must not be touched
    changeCase(buffer.data(), false);
    reverseText(buffer.data());
    // Index 258 must be converted. Index 259 is left unchecked, so the test does not settle
    // whether the last byte counts as text or as room for a terminator.
    EXPECT_EQ(buffer[kTextBufferSize - 2], 'A');
    EXPECT_EQ(buffer[kTextBufferSize], 'Q');
    EXPECT_EQ(buffer[kTextBufferSize + 1], 'a');
}

TEST(ToCharArray, CopiesOrGivesNull) {
    // An empty text gives null and not an empty copy, so callers must test the pointer before they
    // read from it. A copy is owned by the returned smart pointer.
    EXPECT_EQ(toCharArray(""), nullptr);
    auto copy = toCharArray("abc");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy.get(), "abc");
}

TEST(CutAtParenthesis, ZeroesFromTheParenthesis) {
    // The returned length counts what stays before the parenthesis, including a trailing space, as
    // in the first row. Text without a parenthesis is left alone and its full length returned.
    struct Case {
        const char* text;
        int length;
        const char* after;
    } const cases[] = {
        {"Kingmax (2G)", 8, "Kingmax "},
        {"(x)", 0, ""},
        {"none", 4, "none"},
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        char text[kTextBufferSize] = {};
        std::strcpy(text, c.text);
        EXPECT_EQ(cutAtParenthesis(text), c.length) << c.text;
        EXPECT_STREQ(text, c.after);
        // Every byte from the cut to the old end must be zero. A single terminator at the
        // parenthesis would pass the text comparison above but fail here.
        for (std::size_t i = std::strlen(c.after); i < std::strlen(c.text); ++i)
            EXPECT_EQ(text[i], '\0') << c.text << " at " << i;
    }
}

TEST(GroupText, GroupsWithSeparatorBetween) {
    // Separators stand only between groups and never at the end, and the last group may be short:
    // seven letters in threes give "ABC DEF G". A group size of 0 copies the text unchanged.
    struct Case {
        const char* text;
        int group;
        char separator;
        const char* expected;
    } const cases[] = {
        {"ABCDEFGH", 2, '-', "AB-CD-EF-GH"},
        {"ABCDEFG", 3, ' ', "ABC DEF G"},
        {"AB", 4, '-', "AB"},
        {"", 2, '-', ""},
        {"ABC", 0, '-', "ABC"},
        {"ABC", 1, ':', "A:B:C"},
    };
    for (const auto& c : cases) {
        char out[kTextBufferSize];
        groupText(c.text, c.group, c.separator, out);
        EXPECT_STREQ(out, c.expected) << c.text;
    }
}

TEST(GroupText, CutsAt259Characters) {
    // With a separator between all letters the full result would have 300 + 299 = 599 characters,
    // far beyond the 259 that fit. The extra byte in the output buffer holds the marker.
    const std::string text(300, 'A');
    char out[kTextBufferSize + 1];
    out[kTextBufferSize] = 'Q';
    groupText(text.c_str(), 1, '-', out);
    EXPECT_EQ(std::strlen(out), kTextBufferSize - 1);
    EXPECT_EQ(out[kTextBufferSize], 'Q');
}

TEST(LabelWithValue, ReplacesTheTextAfterTheSeparator) {
    // The text before the first separator is kept, followed by a colon, a space and the value. The
    // colon is written even if the separator is another character, so "Name=" becomes "Name: ". If
    // the separator does not occur, the label is copied and the value is ignored.
    struct Case {
        char separator;
        const char* label;
        const char* value;
        const char* expected;
    } const cases[] = {
        {':', "Version:", "1.0", "Version: 1.0"},
        {':', "Version", "1.0", "Version"},
        {':', "Fw: old: x", "2", "Fw: 2"},
        {'=', "Name=", "", "Name: "},
    };
    for (const auto& c : cases) {
        char out[kTextBufferSize];
        labelWithValue(c.separator, c.label, c.value, out);
        EXPECT_STREQ(out, c.expected) << c.label;
    }
    // The value alone is longer than the buffer, so the result must be cut at 259 characters with
    // the terminator still inside.
    const std::string longValue(400, 'v');
    char out[kTextBufferSize + 1];
    out[kTextBufferSize] = 'Q';
    labelWithValue(':', "L:", longValue.c_str(), out);
    EXPECT_EQ(std::strlen(out), kTextBufferSize - 1);
    EXPECT_EQ(out[kTextBufferSize], 'Q');
}

TEST(HexChars, ClassifyAndConvertDigits) {
    // x and X are accepted as well, which lets a prefix such as 0x pass. A true answer therefore
    // does not mean the character has a digit value.
    const char* hex = "0123456789abcdefABCDEFxX";
    for (const char* p = hex; *p; ++p) EXPECT_TRUE(isHexChar(*p)) << *p;
    for (char c : {'g', 'G', ' ', '\0', '-', 'y'}) EXPECT_FALSE(isHexChar(c)) << int(c);

    EXPECT_EQ(hexDigitChar(0), '0');
    EXPECT_EQ(hexDigitChar(10), 'A');
    EXPECT_EQ(hexDigitChar(0x1F), 'F');  // low 4 bits only

    EXPECT_EQ(hexDigitValue('9'), 9);
    EXPECT_EQ(hexDigitValue('A'), 10);
    EXPECT_EQ(hexDigitValue('f'), 15);
    EXPECT_EQ(hexDigitValue('g'), 16);  // any other character: code - 87

    // Two bytes are enough, because the function writes the high and the low digit and no
    // terminator.
    char pair[2];
    byteToHexChars(0x5C, pair);
    EXPECT_EQ(pair[0], '5');
    EXPECT_EQ(pair[1], 'C');
    // Upper and lower case may be mixed in one pair: 11 * 16 + 12 = 188, which is 0xBC.
    EXPECT_EQ(hexPairValue('b', 'C'), 0xBC);
}

TEST(HexText, ConvertsBytesBothWays) {
    // With an odd number of digits the first digit makes a byte by itself, so "ABC" becomes 0x0A,
    // 0xBC and not 0xAB, 0x0C.
    struct Case {
        const char* text;
        std::vector<std::uint8_t> bytes;
    } const cases[] = {
        {"ABC", {0x0A, 0xBC}},
        {"00ff10", {0x00, 0xFF, 0x10}},
        {"7", {0x07}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::uint8_t bytes[8] = {};
        ASSERT_EQ(hexTextToBytes(c.text, bytes, sizeof bytes), static_cast<int>(c.bytes.size()))
            << c.text;
        EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + c.bytes.size()), c.bytes) << c.text;
    }
    const std::uint8_t bytes[] = {0x00, 0xAB, 0x7F};
    char text[kTextBufferSize];
    // The result counts the bytes converted and not the characters written: 3 for the six
    // characters of "00AB7F".
    EXPECT_EQ(bytesToHexText(bytes, 3, text), 3);
    EXPECT_STREQ(text, "00AB7F");
}

TEST(HexText, BoundsBothOutputs) {
    std::uint8_t bytes[3] = {1, 2, 3};
    std::uint8_t out[4] = {0, 0, 0, 0xEE};
    // The text holds six bytes but the limit is three. The result is the number written, and the
    // marker behind the third byte must survive.
    EXPECT_EQ(hexTextToBytes("112233445566", out, 3), 3);
    EXPECT_EQ(out[2], 0x33);
    EXPECT_EQ(out[3], 0xEE);

    char text[6];
    text[5] = 'Q';
    // Each byte needs two characters and the text one terminator. Two bytes take 2 * 2 + 1 = 5,
    // the given size, while three would need 7. A byte is left out whole and not cut in half.
    EXPECT_EQ(bytesToHexText(bytes, 3, text, 5), 2);  // two bytes and the terminator fit
    EXPECT_STREQ(text, "0102");
    // A negative count is treated as nothing to convert, and the output is still terminated.
    EXPECT_EQ(bytesToHexText(bytes, -1, text, sizeof text), 0);
    EXPECT_STREQ(text, "");
}

// A tick's counts in one line: zeros left out, a count of one said in the singular where given.
TEST(JoinCounts, LeavesZerosOutAndSaysOneInTheSingular) {
    // The singular form is optional. When all counts are zero the result is empty, so a caller can
    // tell from the text that there is nothing to say.
    EXPECT_EQ(joinCounts({{0, "texts dropped", "text dropped"}, {0, "blocks refused"}}), "");
    EXPECT_EQ(joinCounts({{3, "texts dropped", "text dropped"}, {0, "blocks refused"}, {1, "datagrams lost", "datagram lost"}}),
              "3 texts dropped; 1 datagram lost");
}

TEST(PathParts, SplitLikeTheRunTimeSplitter) {
    // In these rows the four parts joined together give the path again. Both slash kinds end the
    // directory, and only the last dot after the last slash starts the extension: "dir.d/file" has
    // none, while ".profile" is all extension with an empty name.
    struct Case {
        const char* path;
        const char* drive;
        const char* directory;
        const char* name;
        const char* extension;
    } const cases[] = {
        {"C:\\Corvane\\Pressline.exe", "C:", "\\Corvane\\", "Pressline", ".exe"},
        {"C:Pressline", "C:", "", "Pressline", ""},
        {"/opt/corvane/bin/pressline", "", "/opt/corvane/bin/", "pressline", ""},
        {"dir\\archive.tar.gz", "", "dir\\", "archive.tar", ".gz"},
        {"dir.d/file", "", "dir.d/", "file", ""},
        {".profile", "", "", "", ".profile"},
        {"folder\\", "", "folder\\", "", ""},
        {"", "", "", "", ""},
    };
    for (const auto& c : cases) {
        const PathParts parts = splitPath(c.path);
        EXPECT_EQ(parts.drive, c.drive) << c.path;
        EXPECT_EQ(parts.directory, c.directory) << c.path;
        EXPECT_EQ(parts.fileName, c.name) << c.path;
        EXPECT_EQ(parts.extension, c.extension) << c.path;
        // The two buffer functions must agree with splitPath on every row.
        char out[kTextBufferSize];
        extensionOf(c.path, out);
        EXPECT_STREQ(out, c.extension) << c.path;
        fileNameOf(c.path, out);
        EXPECT_STREQ(out, c.name) << c.path;
    }
}

TEST(PathParts, CutLongPartsTo255) {
    // The path has 2 + 300 + 1 + 300 = 603 characters. Cut at 259, it leaves "d\" and 257 letters,
    // so fileNameOf sees no extension and then cuts the name to 255. The splitPath call below
    // still reaches the extension, where the dot counts as one of its 255 characters.
    const std::string path = "d\\" + std::string(300, 'n') + "." + std::string(300, 'e');
    char out[kTextBufferSize];
    fileNameOf(path.c_str(), out);  // the path itself is cut at 259 first
    EXPECT_EQ(std::strlen(out), 255u);
    const PathParts parts = splitPath(path);
    EXPECT_EQ(parts.fileName.size(), 255u);
    EXPECT_EQ(parts.extension.size(), 255u);
}

TEST(EnsureTrailingBackslash, AddsOneBackslash) {
    // Only a backslash counts as present, so "a/" gets one added after its slash. An empty text
    // becomes a lone backslash, so a caller for whom empty means no folder must check that first.
    struct Case {
        const char* text;
        const char* expected;
    } const cases[] = {
        {"", "\\"}, {"C:\\log", "C:\\log\\"}, {"C:\\log\\", "C:\\log\\"}, {"a/", "a/\\"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        ensureTrailingBackslash(text);
        EXPECT_EQ(text, c.expected) << c.text;
    }
}

class FileTests : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time from sharing, and
        // deleting, one another's tree.
        root = std::filesystem::temp_directory_path() /
               ("util_files_" + std::to_string(::getpid()));
        // The folder "c" below the root stands for drive C:. The mixed case of the names below it
        // is deliberate, as the tests ask for them in other spellings.
        std::filesystem::create_directories(root / "c" / "Data");
        std::ofstream(root / "c" / "Data" / "Default.INI") << "x";
        // Set only after the tree exists. The setting outlives the fixture object, so TearDown has
        // to clear it, or later tests would resolve drive paths into a deleted folder.
        platform::setDriveRoot(root);
    }
    void TearDown() override {
        platform::setDriveRoot({});
        std::filesystem::remove_all(root);
    }
    std::filesystem::path root;
};

TEST_F(FileTests, TellFilesFromFolders) {
    // The host path of the folder, used beside the drive-letter form: both functions accept either
    // kind.
    const std::string data = (root / "c" / "Data").string();
    EXPECT_TRUE(fileExists(data + "/Default.INI"));
    EXPECT_TRUE(fileExists("C:\\data\\default.ini"));  // stored form, other case
    EXPECT_FALSE(fileExists(data));                    // a folder is not a file
    EXPECT_FALSE(fileExists("C:\\Data"));
    EXPECT_FALSE(fileExists(data + "/missing.ini"));
    EXPECT_FALSE(fileExists(""));

    EXPECT_TRUE(directoryExists(data));
    // Neither the case of the drive letter and folder nor a trailing backslash may matter here.
    EXPECT_TRUE(directoryExists("c:\\DATA\\"));
    EXPECT_FALSE(directoryExists(data + "/Default.INI"));
    EXPECT_FALSE(directoryExists("C:\\Data\\none"));
    EXPECT_FALSE(directoryExists(""));
}

}  // namespace
