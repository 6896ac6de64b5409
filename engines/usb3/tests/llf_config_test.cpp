// The LLF flash-configuration reader: finding the entry, the record layout, and refusing
// malformed entries.
#include "engines/usb3/llf_config.h"

#include <gtest/gtest.h>

#include "usb3_test_support.h"

namespace {

using namespace usb3;
using usb3test::LlfValues;

// 24 digits with the letters in lower case; the case-sensitivity test depends on there being
// letters to raise.
const std::string kId = "98de94937650000000000000";

// Fixes the ID, so the tests vary only the text, the part name and the options. The reason for a
// refusal is collected only when a string is passed for it.
LlfFind parse(const std::string& text, const std::string& part, LlfEntry& entry, const LlfOptions& options = {},
              std::string* why = nullptr) {
    return parseLlfFlashConfig(text, kId, part, options, entry, why);
}

TEST(LlfConfigReader, TakesTheEntryOfThePartNameAndSkipsOthers) {
    LlfValues first, second;
    first.set(0, "11111111");
    second.set(0, "22222222");
    // The first entry has the right ID under another part name, the last the right part name under
    // another ID; only the middle one matches on both.
    const std::string text = first.text(kId, "OTHERPART") + second.text(kId, "H27UCG8T2ATR") +
                             first.text("ffffffffffffffffffffffff", "H27UCG8T2ATR");
    LlfEntry entry;
    ASSERT_EQ(parse(text, "H27UCG8T2ATR", entry), LlfFind::Found);
    EXPECT_EQ(entry.record.word(0), 0x22222222u);
    EXPECT_EQ(entry.partName, "H27UCG8T2ATR");
    EXPECT_EQ(entry.idDigits, kId);

    // No part name: the first entry of the ID.
    ASSERT_EQ(parse(text, "", entry), LlfFind::Found);
    EXPECT_EQ(entry.record.word(0), 0x11111111u);
    EXPECT_EQ(entry.partName, "OTHERPART");

    // Keys are compared case-sensitively: upper-case digits never match.
    std::string upper = kId;
    for (char& c : upper) c = char(std::toupper(c));
    EXPECT_EQ(parse(first.text(upper, "P"), "", entry), LlfFind::NotFound);
    EXPECT_EQ(parse("", "", entry), LlfFind::NotFound);
}

TEST(LlfConfigReader, StoresEachRunOfValuesAtItsOffsetAndWidth) {
    LlfValues v;
    v.set(usb3test::kIndexText, "Q");
    v.set(usb3test::kIndexHalf, "12345");       // 16-bit field keeps the low half
    v.set(usb3test::kIndexHalf + 1, "abcd");
    // The largest 32-bit value, 2^32 - 1, must arrive as 0xFFFFFFFF, while the word before it, at
    // byte 216, keeps the 128 that the helper supplies.
    v.set(usb3test::kIndexDecimal + 1, "4294967295");
    v.set(146, "0x89abcdef");                   // the last word, at byte 508
    LlfEntry entry;
    ASSERT_EQ(parse(v.text(kId, "P"), "P", entry), LlfFind::Found);
    // A reference to the member, not a copy, so the check after the second parse sees the new
    // bytes.
    const auto& b = entry.record.bytes;
    EXPECT_EQ(b[188], 'Q');
    EXPECT_EQ(b[189], 0);
    EXPECT_EQ(b[190], 0);
    EXPECT_EQ(b[191], 0x20);
    EXPECT_EQ(entry.record.half(380), 0x2345);
    EXPECT_EQ(entry.record.half(382), 0xABCD);
    EXPECT_EQ(entry.record.word(220), 0xFFFFFFFFu);
    EXPECT_EQ(entry.record.word(216), 128u);
    EXPECT_EQ(entry.record.word(508), 0x89ABCDEFu);
    EXPECT_EQ(b[495], 0xFF);
    for (std::size_t i = 512; i < LlfRecord::kSize; ++i) ASSERT_EQ(b[i], 0) << i;

    v.set(usb3test::kIndexText, "ABC");
    ASSERT_EQ(parse(v.text(kId, "P"), "P", entry), LlfFind::Found);
    // Three characters fill the field and leave no terminator, so the length is given; the fourth
    // character is the space at byte 191.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[188]), 4), "ABC ");
}

TEST(LlfConfigReader, OptionBitsFollowTheSettingsOnlyWhenExactlyOne) {
    LlfValues v;
    // The words start opposite to each other, so the cases show bits being cleared in one and set
    // in the other. Up to here each value takes four bytes: 53 * 4 = 212 and 51 * 4 = 204.
    v.set(53, "ffffffff");  // word 212 all set
    v.set(51, "00000000");  // word 204 clear
    struct Case {
        LlfOptions options;
        bool silo, ssc, u1u2;
    } cases[] = {
        {{1, 1, 1}, true, true, true},
        {{2, 0, 0}, false, false, false},
        {{0, 1, 2}, false, true, false},
    };
    for (const Case& c : cases) {
        LlfEntry entry;
        ASSERT_EQ(parse(v.text(kId, "P"), "P", entry, c.options), LlfFind::Found);
        EXPECT_EQ((entry.record.word(204) >> 12) & 1, c.silo ? 1u : 0u);
        EXPECT_EQ((entry.record.word(212) >> 8) & 1, c.ssc ? 1u : 0u);
        EXPECT_EQ((entry.record.word(212) >> 9) & 1, c.u1u2 ? 1u : 0u);
        // The mask leaves out bits 8 and 9, the two that the options decide.
        EXPECT_EQ(entry.record.word(212) & 0xFFFFFCFFu, 0xFFFFFCFFu);  // other bits as read
    }
}

TEST(LlfConfigReader, RefusesMalformedEntriesNamingTheFault) {
    struct Case {
        const char* what;
        std::size_t index;
        const char* token;
        const char* fault;
    } cases[] = {
        {"hex value with a stray letter", 2, "0000zz00", "value 3"},
        {"decimal value with hex digits", usb3test::kIndexDecimal, "12a", "not a decimal"},
        {"negative decimal", usb3test::kIndexDecimal + 2, "-1", "not a decimal"},
        {"hex value beyond 32 bits", 0, "123456789", "value 1"},
        {"text longer than its field", usb3test::kIndexText, "ABCD", "longer than 3"},
        {"zone size 0", usb3test::kIndexZoneSize, "0", "zone size"},
    };
    for (const Case& c : cases) {
        LlfValues v;
        // One token replaces a default in an otherwise complete entry, so the reported fault can
        // only come from it.
        v.set(c.index, c.token);
        LlfEntry entry;
        std::string why;
        EXPECT_EQ(parse(v.text(kId, "P"), "P", entry, {}, &why), LlfFind::Malformed) << c.what;
        EXPECT_NE(why.find(c.fault), std::string::npos) << c.what << ": " << why;
        EXPECT_NE(why.find("line 1"), std::string::npos) << why;
    }
    // An entry cut short.
    std::string text = LlfValues().text(kId, "P");
    text.resize(text.size() / 2);
    // Cuts back to the last line break so that no half token remains: the entry is then short of
    // values rather than holding a bad one. The first half must contain a line break, or resize
    // would be given npos and throw.
    text.resize(text.rfind('\n'));
    LlfEntry entry;
    std::string why;
    EXPECT_EQ(parse(text, "P", entry, {}, &why), LlfFind::Malformed);
    EXPECT_NE(why.find("ends after"), std::string::npos) << why;
}

}  // namespace
