// Reading LLF configuration records: which records match, which are refused whole, what lands
// in the image, and which of the two files is searched.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cv2321_test_support.h"
#include "engines/cv2321/llf_config.h"

using cv2321::ConfigKind;
using cv2321::TConfigImage;

namespace {
// The 12 ID bytes as 24 lower-case hex digits; a record's key is this text followed directly by
// the part number.
const std::string kId = "98de94937651000000000000";
const std::string kPart = "SIMC21-A1";

std::string record(ConfigKind kind, const std::string& key, const TConfigImage& image) {
    return cv2321::formatLlfRecord(kind, key, image.data());
}
std::string good(std::uint32_t seed, const std::string& key = kId + kPart, ConfigKind kind = ConfigKind::Normal) {
    return record(kind, key, cv2321test::sampleImage(kind, seed));
}
// The record with the value after `label` replaced by `token`.
std::string withValue(std::string line, const std::string& label, const std::string& token) {
    // The spaces around the label keep a short label from matching inside a longer one, such as
    // o40 in o400. Adding 2 skips both of them, and the value ends at the next space, which is
    // there because the closing label follows the last value.
    std::size_t at = line.find(" " + label + " ");
    EXPECT_NE(at, std::string::npos) << label;
    at += label.size() + 2;
    return line.replace(at, line.find(' ', at) - at, token);
}
}  // namespace

// A record whose key fits counts as a match when it converts and as refused when it does not; one
// with another key is passed over and counts as neither. A refused record must leave the image as
// the last good one set it, so a followed by badValue still ends with seed 1.
TEST(LlfConfigParse, MatchingRefusingAndTheLastGoodRecordWinning) {
    const std::string a = good(1), b = good(2);
    const std::string badValue = withValue(good(3), "o400", "12x4");
    std::string badLabel = good(4);
    // The new label is as long as the old one, so the values keep their places and just the name
    // is wrong.
    badLabel.replace(badLabel.find(" o28 "), 5, " o29 ");
    std::string noEnd = good(5);
    noEnd.erase(noEnd.rfind(" end"));
    const std::string hexTooLong = withValue(good(6), "o0", "123456789");
    struct Case {
        const char* what;
        std::vector<std::string> records;
        std::string part;
        int matches, refused;
        int imageSeed;  // 0: all zeros
    };
    const std::vector<Case> cases = {
        {"one match among other flashes", {good(9, "0000000000000000000000aa" + kPart), a}, kPart, 1, 0, 1},
        {"two matches, the last wins", {a, b}, kPart, 2, 0, 2},
        {"another part of the same flash is skipped", {good(7, kId + "OTHER"), a}, kPart, 1, 0, 1},
        {"a part number that only begins with the part name", {good(7, kId + kPart + "X")}, kPart, 0, 0, 0},
        {"the bare id matches an empty part name", {good(8, kId)}, "", 1, 0, 8},
        {"the bare id does not match a part name", {good(8, kId)}, kPart, 0, 0, 0},
        {"a short key never matches", {good(8, kId.substr(0, 20))}, "", 0, 0, 0},
        {"upper-case id digits never match", {good(8, "98DE94937651000000000000" + kPart)}, kPart, 0, 0, 0},
        {"a value that does not convert refuses the record", {a, badValue}, kPart, 1, 1, 1},
        {"a label out of place refuses the record", {badLabel, a}, kPart, 1, 1, 1},
        {"a record without its closing label", {noEnd, a}, kPart, 1, 1, 1},
        {"a hex value of nine digits", {hexTooLong}, kPart, 0, 1, 0},
    };
    for (const Case& c : cases) {
        std::istringstream in(cv2321test::configFile(c.records));
        // The wrong size of 1 shows that the parser sizes the image itself; without a match it
        // must hold kNormalImageSize zero bytes.
        TConfigImage image(1);
        auto r = cv2321::parseLlfConfig(in, ConfigKind::Normal, kId, c.part, image);
        EXPECT_EQ(r.matches, c.matches) << c.what;
        EXPECT_EQ(r.refused, c.refused) << c.what;
        EXPECT_EQ(int(r.why.size()), c.refused) << c.what;
        TConfigImage expected = c.imageSeed ? cv2321test::sampleImage(ConfigKind::Normal, std::uint32_t(c.imageSeed))
                                            : TConfigImage(cv2321::kNormalImageSize);
        EXPECT_TRUE(image == expected) << c.what;
        if (c.matches) {
            EXPECT_EQ(r.partNumber, c.part) << c.what;
        }
    }
}

// The record is well formed and its key fits, so byte 418 being 0 is what refuses it. The output
// still gets the 8LC size.
TEST(LlfConfigParse, EightLcRecordWithoutSlcModeIsRefused) {
    TConfigImage image = cv2321test::sampleImage(ConfigKind::EightLc, 3);
    image.set8(418, 0);
    std::istringstream in(cv2321test::configFile({record(ConfigKind::EightLc, kId + kPart, image)}));
    TConfigImage out;
    auto r = cv2321::parseLlfConfig(in, ConfigKind::EightLc, kId, kPart, out);
    EXPECT_EQ(r.matches, 0);
    EXPECT_EQ(r.refused, 1);
    EXPECT_EQ(out.size(), cv2321::kEightLcImageSize);
}

TEST(LlfConfigParse, ValuesLandInTheirWidthAndForm) {
    std::istringstream in(cv2321test::configFile({withValue(good(1), "o252", "AB")}));
    TConfigImage image;
    ASSERT_EQ(cv2321::parseLlfConfig(in, ConfigKind::Normal, kId, kPart, image).matches, 1);
    // Text3 takes up to three characters from the low byte up, with zeros for those left out, and
    // the fourth byte is 0x20.
    EXPECT_EQ(image.u8(252), 'A');
    EXPECT_EQ(image.u8(253), 'B');
    EXPECT_EQ(image.u8(254), 0);
    EXPECT_EQ(image.u8(255), 0x20);

    struct Case {
        const char* label;
        const char* token;
        std::size_t offset, width;
        std::uint32_t stored;
    };
    // A value converts by its form and is then cut to the field's width: 70000 is 0x11170, so two
    // bytes keep 0x1170 = 4464, and -1 leaves 0xFF in one byte. Hex values may have a 0x prefix
    // and digits in either case, unlike the ID in the key.
    const Case cases[] = {
        {"o450", "12345678", 450, 2, 0x5678},  // 2-byte field, low-order bytes of an 8-digit value
        {"o404", "70000", 404, 2, 70000 & 0xFFFF},
        {"o400", "256", 400, 4, 256},
        {"o20", "0x03000001", 20, 4, 0x03000001},
        {"o381", "-1", 381, 1, 0xFF},
        {"o364", "fE", 364, 1, 0xFE},
    };
    for (const Case& c : cases) {
        std::istringstream one(cv2321test::configFile({withValue(good(1), c.label, c.token)}));
        ASSERT_EQ(cv2321::parseLlfConfig(one, ConfigKind::Normal, kId, kPart, image).matches, 1) << c.label;
        std::uint32_t v = 0;
        // Puts the bytes together low byte first, so the check covers the byte order in the image
        // as well as the value.
        for (std::size_t i = 0; i < c.width; ++i) v |= std::uint32_t(image.u8(c.offset + i)) << (8 * i);
        EXPECT_EQ(v, c.stored) << c.label;
    }
}

TEST(LlfConfigParse, TokensThatDoNotConvert) {
    struct Case {
        cv2321::ValueForm form;
        const char* token;
        bool converts;
    };
    using F = cv2321::ValueForm;
    // Decimals run from -2147483648 to 4294967295, the signed and unsigned 32-bit ranges joined. A
    // bare 0x or minus sign has no digits and is refused. The limit belongs to the form and not to
    // the field width, which parseValue is not given.
    const Case cases[] = {
        {F::Hex8, "ffffffff", true}, {F::Hex8, "1ffffffff", false}, {F::Hex8, "0x", false}, {F::Hex8, "g1", false},
        {F::Hex4, "ffff", true},     {F::Hex4, "10000", false},     {F::Hex2, "100", false}, {F::Dec, "4294967295", true},
        {F::Dec, "4294967296", false}, {F::Dec, "-2147483648", true}, {F::Dec, "-2147483649", false},
        {F::Dec, "12a", false},      {F::Dec, "-", false},          {F::Text3, "ABCD", false}, {F::Text3, "A", true},
    };
    for (const Case& c : cases) {
        std::uint32_t v = 0;
        EXPECT_EQ(cv2321::parseValue(c.form, c.token, v), c.converts) << c.token;
    }
}

// The 8LC file is searched when the Normal file exists but has no match. A missing Normal file
// ends the search with kind Normal, even if the 8LC file would match; a missing 8LC file gives
// kind EightLc with 0 matches. A caller therefore has to look at matches, since kind alone does
// not say that a record was found.
TEST(LlfConfigSelect, NormalFileFirstThenEightLc) {
    const std::string normalMatch = cv2321test::configFile({good(1)});
    const std::string normalOther = cv2321test::configFile({good(1, kId + "OTHER")});
    const std::string eightLcMatch = cv2321test::configFile({good(2, kId + kPart, ConfigKind::EightLc)});
    struct Case {
        const char* what;
        const std::string* normal;  // null: no file
        const std::string* eightLc;
        ConfigKind kind;
        int matches;
    };
    const Case cases[] = {
        {"a match in the Normal file", &normalMatch, &eightLcMatch, ConfigKind::Normal, 1},
        {"no match in Normal, one in 8LC", &normalOther, &eightLcMatch, ConfigKind::EightLc, 1},
        {"no Normal file: the 8LC file is not tried", nullptr, &eightLcMatch, ConfigKind::Normal, 0},
        {"no match anywhere", &normalOther, nullptr, ConfigKind::EightLc, 0},
    };
    for (const Case& c : cases) {
        cv2321test::TempDir dir;
        // Folder names in another case than the engine spells them.
        if (c.normal) cv2321test::writeText(dir.path() / "normal" / "llfflashconfig.txt", *c.normal);
        if (c.eightLc) cv2321test::writeText(dir.path() / "8lc" / "LLFFlashConfig.TXT", *c.eightLc);
        TConfigImage normal, eightLc;
        auto s = cv2321::selectLlfConfig(dir.path(), kId, kPart, normal, eightLc);
        EXPECT_EQ(s.kind, c.kind) << c.what;
        EXPECT_EQ(s.matches, c.matches) << c.what;
        EXPECT_EQ(s.normalFileFound, c.normal != nullptr) << c.what;
        if (c.matches && c.kind == ConfigKind::EightLc) {
            EXPECT_TRUE(eightLc == cv2321test::sampleImage(ConfigKind::EightLc, 2)) << c.what;
        }
    }
}

TEST(LlfConfigParse, IdTextIsLowerCaseHexOfTheFirstTwelveBytes) {
    // 0xAB is the twelfth byte and gives the last two digits; 0xCD is the thirteenth and must not
    // show up.
    std::uint8_t table[512] = {0x98, 0xDE, 0x94, 0x93, 0x76, 0x51, 0, 0, 0, 0, 0, 0xAB, 0xCD};
    EXPECT_EQ(cv2321::flashIdText(table), "98de949376510000000000ab");
}
