// Directory entries: labels, short names and aliases, long-name entries, times.
#include <gtest/gtest.h>

#include <cstring>

#include "fat/dir_entry.h"
#include "fat/fat_time.h"
#include "sim/bytes.h"

namespace {

// A short name is eleven bytes with no terminator, so the length has to be given.
std::string text(const fat::ShortName& n) { return std::string(n.data(), 11); }

// ---- Labels

TEST(VolumeLabel, CutUpperCasedPadded) {
    struct Case {
        // The label as typed, followed by the eleven padded characters expected and whether it
        // counts as no label.
        const char* in;
        const char* out;
        bool empty;
    };
    const Case cases[] = {
        {"", "           ", true},
        {"   ", "           ", true},
        {"usb", "USB        ", false},
        {"My Drive", "MY DRIVE   ", false},
        {"ABCDEFGHIJK", "ABCDEFGHIJK", false},
        {"abcdefghijklmnop", "ABCDEFGHIJK", false},  // the 15 characters the settings allow: cut
        {"DISK_1-2#", "DISK_1-2#  ", false},
    };
    for (const Case& c : cases) {
        fat::ShortName out;
        bool empty = false;
        std::string why;
        // A blank label is accepted, not refused: it succeeds with eleven spaces and sets `empty`.
        ASSERT_TRUE(fat::normalizeVolumeLabel(c.in, out, empty, &why)) << c.in << ": " << why;
        EXPECT_EQ(text(out), c.out) << c.in;
        EXPECT_EQ(empty, c.empty) << c.in;
    }
}

TEST(VolumeLabel, RefusesWhatFatForbids) {
    // Besides the punctuation, this covers a tab, the DEL character, a leading space and a
    // character outside ASCII.
    for (const char* bad : {"A*B", "A?", "A.B", "A/B", "A\\B", "A:B", "A;B", "A,B", "A+B", "A=B", "A<B", "A>B",
                            "A[B", "A]B", "A|B", "A\"B", "A\tB", "A\x7F", " LEADING", "Caf\xC3\xA9"}) {
        fat::ShortName out;
        bool empty = false;
        std::string why;
        EXPECT_FALSE(fat::normalizeVolumeLabel(bad, out, empty, &why)) << bad;
        // A refusal has to come with a reason.
        EXPECT_FALSE(why.empty()) << bad;
    }
    // A forbidden character past the eleventh is cut away with the rest.
    fat::ShortName out;
    bool empty = false;
    // The cut to eleven comes before the character check, so the asterisk is never looked at. The
    // reason argument is left out here.
    EXPECT_TRUE(fat::normalizeVolumeLabel("ABCDEFGHIJK*", out, empty));
}

TEST(VolumeLabel, PadKeepsTheTextAsItIs) {
    // Unlike normalizeVolumeLabel, it changes no case; it just pads or cuts to eleven characters.
    EXPECT_EQ(text(fat::padLabel("lower")), "lower      ");
    EXPECT_EQ(text(fat::padLabel("123456789012345")), "12345678901");
    EXPECT_EQ(text(fat::padLabel("")), "           ");
}

TEST(DirEntryCodec, FieldsAndRoundTrip) {
    fat::DirEntry e;
    // Exactly eleven characters, so padLabel passes the 8 + 3 layout through unchanged.
    e.name = fat::padLabel("NAME    TXT");
    e.attributes = fat::kAttrArchive;
    e.createTime = 0x1234;
    e.createDate = 0x5678;
    e.accessDate = 0x9ABC;
    // The cluster number is stored in two halves: the upper 0x0012 at byte 20 and the lower 0x3456
    // at byte 26.
    e.firstCluster = 0x00123456;
    e.writeTime = 0x4351;
    e.writeDate = 0xA654;
    e.size = 0xDEADBEEF;
    const fat::EntryBytes b = e.encode();
    EXPECT_EQ(sim::le16(&b[20]), 0x0012);
    EXPECT_EQ(sim::le16(&b[26]), 0x3456);
    EXPECT_EQ(sim::le16(&b[22]), 0x4351);
    EXPECT_EQ(sim::le16(&b[24]), 0xA654);
    EXPECT_EQ(sim::le32(&b[28]), 0xDEADBEEF);
    const fat::DirEntry d = fat::DirEntry::decode(b.data());
    // Encoding the decoded entry must give the same 32 bytes, which also covers the fields not
    // checked by offset above, such as the creation time.
    EXPECT_EQ(d.encode(), b);
}

TEST(DirEntryCodec, LabelEntryIsToldApartFromFilesAndLongNames) {
    fat::DirEntry label;
    label.name = fat::padLabel("DATA");
    label.attributes = fat::kAttrVolumeId;
    // Differs from the label in nothing but its attribute, so the name plays no part in the
    // result.
    fat::DirEntry file = label;
    file.attributes = fat::kAttrArchive;
    fat::EntryBytes longName{};
    longName[0] = 0x41;
    // The long-name attribute 0x0F contains the volume label bit 0x08, so testing that bit alone
    // would take this entry for a label.
    longName[11] = fat::kAttrLongName;
    fat::EntryBytes deleted = label.encode();
    // E5 in the first byte marks a deleted entry; its attribute still says label.
    deleted[0] = 0xE5;
    EXPECT_TRUE(fat::isVolumeLabelEntry(label.encode().data()));
    EXPECT_FALSE(fat::isVolumeLabelEntry(file.encode().data()));
    EXPECT_FALSE(fat::isVolumeLabelEntry(longName.data()));
    EXPECT_FALSE(fat::isVolumeLabelEntry(deleted.data()));
    // An all-zero entry marks the end of a directory.
    EXPECT_FALSE(fat::isVolumeLabelEntry(fat::EntryBytes{}.data()));
}

// ---- Short names

TEST(ShortNames, ExactFormsOf83Names) {
    struct Case {
        const char* name;
        const char* shortName;  // null: not an 8.3 name
    };
    // The refused names have a base of nine characters, an extension of four, two dots, a leading
    // or trailing dot, a space, a plus sign, or a character outside ASCII. Lower case is accepted
    // and raised.
    const Case cases[] = {
        {"README.TXT", "README  TXT"}, {"readme.txt", "README  TXT"}, {"A", "A          "},
        {"ABCDEFGH.XYZ", "ABCDEFGHXYZ"}, {"FILE_1~2.$$$", "FILE_1~2$$$"}, {"ABCDEFGHI", nullptr},
        {"A.ABCD", nullptr}, {"A.B.C", nullptr}, {".hidden", nullptr}, {"name.", nullptr},
        {"two words", nullptr}, {"a+b.txt", nullptr}, {"caf\xC3\xA9", nullptr},
    };
    for (const Case& c : cases) {
        const auto got = fat::exactShortName(c.name);
        if (c.shortName) {
            ASSERT_TRUE(got.has_value()) << c.name;
            EXPECT_EQ(text(*got), c.shortName) << c.name;
        } else {
            EXPECT_FALSE(got.has_value()) << c.name;
        }
    }
}

TEST(ShortNames, AliasesWithNumericTails) {
    // One table serves the whole test, so every alias stays taken and the order of the calls
    // matters.
    fat::ShortNameTable table;
    auto alias = [&](const char* name) {
        std::u16string u;
        EXPECT_TRUE(fat::utf8ToUtf16(name, u));
        return text(*table.addAlias(u));
    };
    // Spaces are dropped and the base is cut to six characters to leave room for ~1; "document" is
    // cut to DOC.
    EXPECT_EQ(alias("Long File Name.document"), "LONGFI~1DOC");
    EXPECT_EQ(alias("Long File Name 2.document"), "LONGFI~2DOC");
    // The last dot starts the extension, and the earlier one is dropped from the base.
    EXPECT_EQ(alias("archive.tar.gz"), "ARCHIV~1GZ ");
    // The leading dot goes and does not start an extension, so BASHRC keeps its six characters.
    EXPECT_EQ(alias(".bashrc"), "BASHRC~1   ");
    // Characters that a short name cannot hold become underscores: a+b=c[ gives the six characters
    // A_B_C_.
    EXPECT_EQ(alias("a+b=c[1].txt"), "A_B_C_~1TXT");
    // Each accented letter becomes one underscore, although it takes two bytes in UTF-8.
    EXPECT_EQ(alias("\xC3\xA9t\xC3\xA9.txt"), "_T_~1   TXT");
    EXPECT_EQ(alias("\xF0\x9F\x98\x80.txt"), "_~1     TXT");  // one character of two UTF-16 units
    // Tails past 9 take room from the basis.
    for (int i = 3; i <= 9; ++i) alias("Long File Name x.document");
    // Tails 1 and 2 were used above and 3 to 9 by the loop. ~10 takes three characters, so the
    // base shrinks from six to five and the total stays at eight.
    EXPECT_EQ(alias("Long File Name y.document"), "LONGF~10DOC");
}

TEST(ShortNames, AliasAvoidsNamesAlreadyTaken) {
    fat::ShortNameTable table;
    // Registered as an ordinary name, it still blocks the alias that a long name would get first.
    ASSERT_TRUE(table.add(*fat::exactShortName("LONGFI~1.DOC")));
    std::u16string u;
    fat::utf8ToUtf16("Long File Name.doc", u);
    EXPECT_EQ(text(*table.addAlias(u)), "LONGFI~2DOC");
    // addAlias has reserved its result, so adding the same name in lower case is refused as a
    // duplicate.
    EXPECT_FALSE(table.add(*fat::exactShortName("longfi~2.doc")));
}

TEST(ShortNames, ChecksumOfKnownNames) {
    // Rotate right, add the byte, over all eleven bytes.
    auto reference = [](const fat::ShortName& n) {
        unsigned sum = 0;
        // For "README", 'R' gives 52h; rotated that is 29h, and adding 'E' (45h) makes 6Eh. The
        // cast to an unsigned byte matters for characters above 7Fh, which a signed char would
        // turn negative.
        for (char c : n) sum = (((sum & 1) << 7) | (sum >> 1)) + std::uint8_t(c), sum &= 0xFF;
        return std::uint8_t(sum);
    };
    // The last name consists of high bytes and spaces, to catch sign extension and carries out of
    // eight bits.
    for (const char* name : {"README  TXT", "LONGFI~1DOC", "A          ", "\xE5\x80\xFF        "}) {
        const fat::ShortName n = fat::padLabel(name);
        EXPECT_EQ(fat::shortNameChecksum(n), reference(n)) << name;
    }
    // A fixed value as well, so that an error shared by the function and the reference above would
    // still show.
    EXPECT_EQ(fat::shortNameChecksum(fat::padLabel("README  TXT")), 0x73);
}

// ---- Long names

TEST(LongNames, ThirteenUnitsFitOneEntryWithoutTerminator) {
    // Thirteen units are exactly one entry's room (5 + 6 + 2), so neither a terminator nor filler
    // is written.
    const std::u16string name = u"ABCDEFGHIJKLM";
    const auto entries = fat::longNameEntries(name, 0x5A);
    ASSERT_EQ(entries.size(), 1u);
    const auto& e = entries[0];
    // Sequence number 1 with the 0x40 flag of the last piece.
    EXPECT_EQ(e[0], 0x41);
    EXPECT_EQ(e[11], 0x0F);
    EXPECT_EQ(e[12], 0);
    // Bytes 12 and 13 are the type, which is 0, and the checksum of the short name passed in. The
    // cluster field at 26 also has to be 0.
    EXPECT_EQ(e[13], 0x5A);
    EXPECT_EQ(sim::le16(&e[26]), 0);
    // Offsets of the thirteen units. They jump from 9 to 14 and from 24 to 28, because other
    // fields lie in between.
    const std::size_t at[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (std::size_t i = 0; i < 13; ++i) EXPECT_EQ(sim::le16(&e[at[i]]), name[i]) << i;
}

TEST(LongNames, FourteenUnitsTakeTwoEntriesLastFirst) {
    const std::u16string name = u"ABCDEFGHIJKLMN";
    const auto entries = fat::longNameEntries(name, 0x11);
    ASSERT_EQ(entries.size(), 2u);
    // On the medium the last piece comes first.
    EXPECT_EQ(entries[0][0], 0x42);
    // The first piece of the name has number 1 and no flag, since it is not the last.
    EXPECT_EQ(entries[1][0], 0x01);
    // The second piece holds the leftover N, then the terminator; its other eleven slots are
    // filled with FFFF.
    EXPECT_EQ(sim::le16(&entries[0][1]), u'N');
    EXPECT_EQ(sim::le16(&entries[0][3]), 0x0000);
    for (std::size_t at : {5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30}) EXPECT_EQ(sim::le16(&entries[0][at]), 0xFFFF) << at;
    EXPECT_EQ(sim::le16(&entries[1][1]), u'A');
    EXPECT_EQ(sim::le16(&entries[1][30]), u'M');
}

TEST(LongNames, TerminatorMovesToTheNextFieldAtAFieldEnd) {
    // Five units fill the first field: the terminator takes the first slot of the second.
    const auto five = fat::longNameEntries(u"ABCDE", 0);
    EXPECT_EQ(sim::le16(&five[0][9]), u'E');
    EXPECT_EQ(sim::le16(&five[0][14]), 0x0000);
    EXPECT_EQ(sim::le16(&five[0][16]), 0xFFFF);
    const auto eleven = fat::longNameEntries(u"ABCDEFGHIJK", 0);
    // Eleven units end the second field at byte 24, so the terminator skips the cluster field and
    // goes to byte 28.
    EXPECT_EQ(sim::le16(&eleven[0][24]), u'K');
    EXPECT_EQ(sim::le16(&eleven[0][28]), 0x0000);
    EXPECT_EQ(sim::le16(&eleven[0][30]), 0xFFFF);
}

TEST(LongNames, LongestNameTakesTwentyEntries) {
    const std::u16string name(255, u'x');
    EXPECT_TRUE(fat::checkLongName(name));
    // 19 entries hold 247 units; the other 8 need a twentieth.
    EXPECT_EQ(fat::longNameEntries(name, 0).size(), 20u);
    EXPECT_FALSE(fat::checkLongName(std::u16string(256, u'x')));
}

TEST(LongNames, NamesReadersCannotOpenAreRefused) {
    // The empty name, the two dot names, forbidden characters, a control character, and a dot or
    // space at the end.
    for (const char16_t* bad : {u"", u".", u"..", u"a:b", u"a*b", u"a?b", u"a<b", u"a>b", u"a|b", u"a\"b", u"a\\b",
                                u"tab\tname", u"trailing.", u"trailing "}) {
        std::string why;
        // The name is narrowed for the failure message; these characters are all ASCII.
        EXPECT_FALSE(fat::checkLongName(bad, &why)) << std::string(bad, bad + std::char_traits<char16_t>::length(bad));
        EXPECT_FALSE(why.empty());
    }
    // Signs that an 8.3 name refuses, a leading dot and inner spaces are fine in a long name.
    for (const char16_t* good : {u"a+b=c[1];d,e.txt", u".hidden", u"name with  spaces.txt", u"\u00e9t\u00e9"})
        EXPECT_TRUE(fat::checkLongName(good));
}

TEST(LongNames, Utf8Decoding) {
    std::u16string out;
    // Sequences of one, two, three and four bytes. The last becomes a surrogate pair, so four
    // characters give five units.
    ASSERT_TRUE(fat::utf8ToUtf16("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", out));
    EXPECT_EQ(out, std::u16string(u"a\u00e9\u20ac\U0001F600"));
    // In order: a cut-off sequence, an overlong form, an encoded surrogate, a value above 10FFFF,
    // a byte UTF-8 never uses, and a continuation byte with no lead.
    for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "a\x80"})
        EXPECT_FALSE(fat::utf8ToUtf16(bad, out)) << bad;
}

TEST(LongNames, FoldingForDuplicates) {
    // Names that differ only in case must fold to the same text, or a directory could hold both.
    EXPECT_EQ(fat::foldLongName(u"ReadMe.txt"), fat::foldLongName(u"README.TXT"));
    EXPECT_NE(fat::foldLongName(u"a"), fat::foldLongName(u"b"));
}

// ---- Times

TEST(FatTime, EncodingsAndLimits) {
    // Hours from bit 11, minutes from bit 5, seconds halved: 4000h + 340h + 17 = 4351h.
    EXPECT_EQ(fat::fatTime(8, 26, 34), 0x4351);  // 08:26:34
    // The year counts from 1980: 51 in the bits from 9 up gives 6600h, month 3 adds 60h and day 20
    // adds 14h.
    EXPECT_EQ(fat::fatDate(2031, 3, 20), 0x6674);
    EXPECT_EQ(fat::fatDate(2063, 2, 20), 0xA654);
    // Seconds are kept in steps of two, so 59 is stored as 29.
    EXPECT_EQ(fat::fatTime(23, 59, 59), 0xBF7D);
    EXPECT_EQ(fat::fatDate(1980, 1, 1), 0x0021);
    EXPECT_EQ(fat::fatDate(1970, 6, 6), 0x0021);  // before 1980: the first day FAT has
    // Seven bits of year end at 1980 + 127 = 2107; later dates are held at its last day.
    EXPECT_EQ(fat::fatDate(2200, 6, 6), fat::fatDate(2107, 12, 31));

    std::tm t{};
    // std::tm counts years from 1900 and months from 0.
    t.tm_year = 2024 - 1900;
    t.tm_mon = 1;  // February
    t.tm_mday = 29;
    t.tm_hour = 13;
    t.tm_min = 7;
    t.tm_sec = 60;  // a leap second
    const fat::FatStamp s = fat::fatStamp(t);
    EXPECT_EQ(s.date, fat::fatDate(2024, 2, 29));
    // Second 60 is lowered to 59; halved to 30 it would be outside the valid range.
    EXPECT_EQ(s.time, fat::fatTime(13, 7, 59));
    // This is 1960. The whole stamp moves to the start of 1980, so the time becomes midnight and
    // does not stay 13:07.
    t.tm_year = 60;
    EXPECT_EQ(fat::fatStamp(t).date, fat::fatDate(1980, 1, 1));
    EXPECT_EQ(fat::fatStamp(t).time, 0);
}

}  // namespace
