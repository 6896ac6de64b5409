/*
 * Checks the reading and writing of INI-style settings files, mostly on real files in a temporary
 * folder. One parameterized test runs a table of rules: it lays down a starting file, does one
 * read or write, and compares the value or the whole file. Separate tests cover sections and key
 * removal, replacement through a private temp file, links and locks in folders a group shares, and
 * writers racing as threads and as processes. The replace observer and the write lock bound are
 * process-wide, so a test that changes one puts it back. The group tests need root and are skipped
 * without it.
 */
#include "platform/ini_profile.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "as_other_user.h"
#include "lock_holding_process.h"
#include "swapped_entry.h"
#include "temp_folder.h"

// Handed to posix_spawn below, so that the writer helpers run with this process's own environment.
extern char** environ;

namespace fs = std::filesystem;
using platform::getProfileInt;
using platform::getProfileString;
using platform::writeProfileString;

namespace {

using platform::test_support::TempFolder;

// Reads in binary, so that CRLF and stray bytes are compared as they stand on disk. A file that
// cannot be opened gives an empty text, the same as an empty file; a test that must tell the two
// apart asks fs::exists as well.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Writes in place and not through a rename: an existing file keeps its inode and mode, and a link
// is followed. It bypasses the code under test, so a starting file can hold text which that code
// would refuse to write.
void writeFile(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// Permission bits of a file; 0 when it cannot be read.
unsigned modeOf(const fs::path& file) {
    // stat follows links, so for a link the result is its target's mode. The mask drops the file
    // type and keeps the set-id bits: 0100640 becomes 0640.
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
}

// Lists hidden names too, which is how leftover temp files and lock files come to light. The order
// is whatever the folder iterator gives, so callers sort before they compare a whole list. A
// folder that is missing throws.
std::vector<std::string> folderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    return names;
}

// 300 letters running a to z over and over, so that a cut at the wrong end or a shifted one shows
// up. The longest value read is 259 characters: the last one kept has index 258, and 258 % 26 = 24
// makes it a 'y'.
const std::string k300 = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
}();

// --- One table for every read and write rule ------------------------------------------------

enum class Op { ReadString, ReadInt, Write };

// One row of the rule table. The three builders below fill it by position, so the order of the
// fields must not change without them. Fields that an operation does not use stay empty or at
// their defaults.
struct RuleCase {
    const char* rule;
    std::optional<std::string> file;  // nullopt: the file does not exist
    Op op;
    std::string section;
    std::string key;
    std::string argument;       // default text (ReadString) or value (Write)
    std::string expected;       // text read (ReadString) or whole file after the write (Write)
    int intDefault = 0;         // ReadInt
    int expectedInt = 0;        // ReadInt
    bool writeSucceeds = true;  // Write
};

// A row for reading a text; the integer fields and writeSucceeds keep their defaults.
RuleCase readCase(const char* rule, std::optional<std::string> file, std::string section,
                  std::string key, std::string defaultText, std::string expected) {
    return {rule, std::move(file), Op::ReadString, std::move(section), std::move(key),
            std::move(defaultText), std::move(expected)};
}

// A row for reading a number, always from section "A". The two empty texts stand in the places of
// argument and expected, so that def and expected land in intDefault and expectedInt.
RuleCase intCase(const char* rule, std::optional<std::string> file, std::string key, int def,
                 int expected) {
    return {rule, std::move(file), Op::ReadInt, "A", std::move(key), "", "", def, expected};
}

// A row for a write, where expectedFile is the whole file afterwards. For a refused write it
// repeats the starting file, or stays empty when there was none.
RuleCase writeCase(const char* rule, std::optional<std::string> file, std::string section,
                   std::string key, std::string value, std::string expectedFile, bool ok = true) {
    // The two zeros fill the unused integer fields, so that ok reaches writeSucceeds, the last
    // field.
    return {rule,  std::move(file),        Op::Write, std::move(section), std::move(key),
            std::move(value), std::move(expectedFile), 0, 0, ok};
}

// Built once, on the first call. Each rule text also becomes a test name through caseName, so two
// rows must differ in their letters or digits and not just in punctuation: googletest refuses
// duplicate names. Rows whose file is nullopt and rows whose file is "" are different cases, a
// missing file and an empty one.
const std::vector<RuleCase>& ruleCases() {
    static const std::vector<RuleCase> cases = {
        // names and matching
        readCase("section names compare case-insensitively", "[Main]\r\nKey=v\r\n", "MAIN", "Key", "d", "v"),
        readCase("key names compare case-insensitively", "[Main]\r\nKey=v\r\n", "main", "KEY", "d", "v"),
        readCase("first matching section wins", "[A]\nk=1\n[a]\nk=2\n", "A", "k", "d", "1"),
        readCase("a key only in a later duplicate section is not seen", "[A]\nk=1\n[A]\nj=3\n", "A", "j", "d", "d"),
        readCase("first matching key wins", "[A]\nk=1\nK=2\n", "A", "k", "d", "1"),
        readCase("a key of another section is not seen", "[A]\n[B]\nk=1\n", "A", "k", "d", "d"),
        readCase("keys before the first section belong to none", "k=0\n[A]\nk=1\n", "A", "k", "d", "1"),
        readCase("section header name is trimmed", "[  Main \t]\nk=v\n", "main", "k", "d", "v"),
        readCase("text after ']' of a header is ignored", "[A] tail\nk=v\n", "A", "k", "d", "v"),
        readCase("caller's names are trimmed", "[A]\nk=v\n", " A ", " k ", "d", "v"),
        readCase("a ';' line is a comment, not a key", "[A]\n;k=1\n  ;k=2\nk=3\n", "A", "k", "d", "3"),
        readCase("a ';' line is not a section header", "[A]\n;[B]\nk=1\n", "A", "k", "d", "1"),
        readCase("a line without '=' is not a key", "[A]\nk\nk=1\n", "A", "k", "d", "1"),
        // values
        readCase("the value is the text after the first '='", "[A]\nk=a=b\n", "A", "k", "d", "a=b"),
        readCase("key and value are trimmed", "[A]\n \tk \t=  v w \t\r\n", "A", "k", "d", "v w"),
        readCase("one pair of double quotes is removed", "[A]\nk=\" x \"\n", "A", "k", "d", " x "),
        readCase("only one pair of quotes is removed", "[A]\nk=\"\"x\"\"\n", "A", "k", "d", "\"x\""),
        readCase("one pair of single quotes is removed", "[A]\nk='x'\n", "A", "k", "d", "x"),
        readCase("unmatched quotes stay", "[A]\nk=\"x'\n", "A", "k", "d", "\"x'"),
        readCase("a lone quote stays", "[A]\nk=\"\n", "A", "k", "d", "\""),
        readCase("a value of one space (an empty text) reads empty", "[A]\r\nk= \r\n", "A", "k", "d", ""),
        readCase("an empty value is present, not the default", "[A]\nk=\n", "A", "k", "d", ""),
        readCase("a value is cut at 259 characters", "[A]\nk=" + k300 + "\n", "A", "k", "d", k300.substr(0, 259)),
        readCase("quotes go before the cut", "[A]\nk=\"" + k300 + "\"\n", "A", "k", "d", k300.substr(0, 259)),
        readCase("last line without line end", "[A]\r\nk=v", "A", "k", "d", "v"),
        // defaults
        readCase("a missing file gives the default", std::nullopt, "A", "k", "dflt", "dflt"),
        readCase("an empty file gives the default", "", "A", "k", "dflt", "dflt"),
        readCase("a missing section gives the default", "[B]\nk=1\n", "A", "k", "dflt", "dflt"),
        readCase("a missing key gives the default", "[A]\nj=1\n", "A", "k", "dflt", "dflt"),
        readCase("trailing blanks of the default are removed", "", "A", "k", "d  \t", "d"),
        readCase("the default is cut at 259 characters", "", "A", "k", k300, k300.substr(0, 259)),
        // integers
        intCase("integer: decimal", "[A]\nk=42\n", "k", 7, 42),
        intCase("integer: minus sign", "[A]\nk=-17\n", "k", 7, -17),
        intCase("integer: plus sign", "[A]\nk=+5\n", "k", 7, 5),
        intCase("integer: leading digits only", "[A]\nk=12abc\n", "k", 7, 12),
        intCase("integer: no leading digit gives 0", "[A]\nk=abc\n", "k", 7, 0),
        intCase("integer: a sign without digits gives 0", "[A]\nk=-x\n", "k", 7, 0),
        intCase("integer: a 0x prefix reads hexadecimal", "[A]\nk=0x1F\n", "k", 7, 31),
        intCase("integer: hexadecimal digits in either case", "[A]\nk=0xfF\n", "k", 7, 255),
        intCase("integer: hexadecimal stops at the first non-digit", "[A]\nk=0x1Fg7\n", "k", 7, 31),
        intCase("integer: a sign before the prefix", "[A]\nk=-0x10\n", "k", 7, -16),
        intCase("integer: a prefix without digits gives 0", "[A]\nk=0x\n", "k", 7, 0),
        intCase("integer: hexadecimal wraps at 32 bits", "[A]\nk=0xFFFFFFFF\n", "k", 7, -1),
        intCase("integer: a 0o prefix reads octal", "[A]\nk=0o17\n", "k", 7, 15),
        intCase("integer: a 0b prefix reads binary", "[A]\nk=0b1012\n", "k", 7, 5),
        intCase("integer: only a lower-case prefix counts", "[A]\nk=0X1F\n", "k", 7, 0),
        intCase("integer: a leading zero alone stays decimal", "[A]\nk=010\n", "k", 7, 10),
        intCase("integer: blank after the sign stops", "[A]\nk=- 5\n", "k", 7, 0),
        intCase("integer: quotes are removed first", "[A]\nk=\"12\"\n", "k", 7, 12),
        intCase("integer: wraps at 32 bits", "[A]\nk=4294967297\n", "k", 7, 1),
        intCase("integer: missing key gives the default", "[A]\nj=1\n", "k", 7, 7),
        intCase("integer: missing file gives the default", std::nullopt, "k", -3, -3),
        intCase("integer: an empty value gives the default", "[A]\nk=\n", "k", 7, 7),
        intCase("integer: a one-space value gives the default", "[A]\nk= \n", "k", 7, 7),
        // writes
        writeCase("write replaces the value in place; comments, unknown keys and CRLF stay",
                  "; top\r\n[A]\r\nx=1\r\nK=old\r\n; c\r\ny=2\r\n", "a", "k", "new",
                  "; top\r\n[A]\r\nx=1\r\nK=new\r\n; c\r\ny=2\r\n"),
        writeCase("write keeps the line up to '=' and replaces all after it",
                  "[A]\n  k =  old  \n", "A", "k", "new", "[A]\n  k =new\n"),
        writeCase("write changes the first key of the first matching section",
                  "[A]\nk=1\nk=2\n[a]\nk=3\n", "A", "k", "9", "[A]\nk=9\nk=2\n[a]\nk=3\n"),
        writeCase("a missing key goes after the section's last key line, before comments and blanks",
                  "[A]\r\nx=1\r\n; about B\r\n\r\n[B]\r\ny=2\r\n", "A", "k", "v",
                  "[A]\r\nx=1\r\nk=v\r\n; about B\r\n\r\n[B]\r\ny=2\r\n"),
        writeCase("a missing key of a section without keys goes right after its header",
                  "[A]\n\n[B]\n", "A", "k", "v", "[A]\nk=v\n\n[B]\n"),
        writeCase("a missing key goes into the first matching section",
                  "[A]\nx=1\n[A]\ny=2\n", "A", "k", "v", "[A]\nx=1\nk=v\n[A]\ny=2\n"),
        writeCase("a missing section goes at the end of the file",
                  "[A]\r\nx=1\r\n\r\n", "S", "k", "v", "[A]\r\nx=1\r\n\r\n[S]\r\nk=v\r\n"),
        writeCase("a file without final line end stays without one when a key is added",
                  "[A]\r\nx=1", "A", "k", "v", "[A]\r\nx=1\r\nk=v"),
        writeCase("a file without final line end stays without one when a value is replaced",
                  "[A]\r\nk=1", "A", "k", "2", "[A]\r\nk=2"),
        writeCase("a new section starts on a new line", "[A]\nx=1", "S", "k", "v", "[A]\nx=1\n[S]\nk=v\n"),
        writeCase("an LF file gets LF lines", "[A]\nx=1\n", "A", "k", "v", "[A]\nx=1\nk=v\n"),
        writeCase("a new file is written with CRLF", std::nullopt, "S", "k", "v", "[S]\r\nk=v\r\n"),
        writeCase("an empty file is written with CRLF", "", "S", "k", "v", "[S]\r\nk=v\r\n"),
        writeCase("written names keep the caller's spelling; the header keeps the file's",
                  "[main]\n", "MAIN", "Key", "v", "[main]\nKey=v\n"),
        writeCase("an empty text is written as given", "[A]\nk=1\n", "A", "k", "", "[A]\nk=\n"),
        writeCase("a line break in the value is refused, file unchanged",
                  "[A]\nx=1\n", "A", "k", "a\n[B]", "[A]\nx=1\n", false),
        writeCase("a carriage return in the value is refused", "[A]\nx=1\n", "A", "k", "a\rb",
                  "[A]\nx=1\n", false),
        writeCase("'=' in the key is refused", "[A]\nx=1\n", "A", "k=x", "v", "[A]\nx=1\n", false),
        writeCase("']' in the section is refused", "[A]\nx=1\n", "A]", "k", "v", "[A]\nx=1\n", false),
        writeCase("a key that would read as a comment is refused", "[A]\n", "A", ";k", "v", "[A]\n", false),
        writeCase("an empty key is refused", "[A]\n", "A", "  ", "v", "[A]\n", false),
        writeCase("a refused write does not create the file", std::nullopt, "A", "k", "a\nb", "", false),
    };
    return cases;
}

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RuleCase. Without it a failing row would be printed as raw bytes and not as its rule.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.rule; }

// Turns a rule into a name googletest accepts, made of letters, digits and underscores. Each run
// of other characters becomes one underscore, and none stays at either end: "a ';' line is a
// comment, not a key" becomes "a_line_is_a_comment_not_a_key".
std::string caseName(const ::testing::TestParamInfo<RuleCase>& info) {
    std::string name;
    for (const char* p = info.param.rule; *p; ++p) {
        // The cast matters for bytes above 127: where char is signed they are negative, and
        // isalnum is undefined for such values.
        const bool alnum = std::isalnum(static_cast<unsigned char>(*p)) != 0;
        // While the name is still empty, other characters add nothing, so "'=' in the key is
        // refused" starts with "in" and not with an underscore.
        if (alnum) name.push_back(*p);
        else if (!name.empty() && name.back() != '_') name.push_back('_');
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name;
}

// Holds no state of its own; each row gets a fresh folder inside the test body, so rows cannot
// affect one another and may run in any order.
class IniRuleTest : public ::testing::TestWithParam<RuleCase> {};

// Runs one row: the starting file is laid down, then the row's single operation is done and
// judged. The write branch also reads the value back and looks for leftovers in the folder.
TEST_P(IniRuleTest, FollowsRule) {
    const auto& c = GetParam();
    TempFolder folder;
    const auto file = folder.path() / "rules.ini";
    // A row without a file leaves the path absent, while a row with an empty text makes a file of
    // no bytes.
    if (c.file) writeFile(file, *c.file);

    switch (c.op) {
    case Op::ReadString:
        EXPECT_EQ(getProfileString(c.section, c.key, c.argument, file), c.expected);
        // The same rule must hold for text already in memory. There is no missing file there, so
        // such a row is tried with an empty text, which must lead to the same default.
        EXPECT_EQ(platform::readProfileString(c.file.value_or(""), c.section, c.key, c.argument), c.expected);
        break;
    case Op::ReadInt:
        // Numbers are kept to 32 bits: 4294967297 is 2^32 + 1 and reads as 1, and 0xFFFFFFFF reads
        // as -1. Digits end at the first one that does not fit the base, so 0b1012 reads 101 in
        // binary, which is 5.
        EXPECT_EQ(getProfileInt(c.section, c.key, c.intDefault, file), c.expectedInt);
        break;
    case Op::Write:
        EXPECT_EQ(writeProfileString(c.section, c.key, c.argument, file), c.writeSucceeds);
        // readFile would give an empty text for a file wrongly made empty as well as for none, so
        // a refused write to a missing file is checked by existence.
        if (!c.file && !c.writeSucceeds) {
            EXPECT_FALSE(fs::exists(file));
        } else {
            // The whole file is compared, so a write that disturbs a comment, a line end or a
            // neighbouring key fails the row even when the key itself came out right.
            EXPECT_EQ(readFile(file), c.expected);
        }
        if (c.writeSucceeds) {
            // Reading back must give the written text as the reading rules see it, not always the
            // argument itself; profileValueText supplies that form. A written empty text must come
            // back empty and not as "default".
            EXPECT_EQ(getProfileString(c.section, c.key, "default", file),
                      platform::profileValueText(c.argument));
        }
        // Beside the file, its write lock's file at most.
        std::vector<std::string> left = folderEntries(folder.path());
        // The lock file is taken out of the list without asking whether it was there, since this
        // check is about temp files.
        std::erase(left, ".rules.ini.WriteMutex.lock");
        // One entry is left when the file existed before or was made by the write, and none when a
        // write to a missing file was refused.
        EXPECT_EQ(left.size(), c.writeSucceeds || c.file ? 1u : 0u) << "no temp file may be left behind";
        break;
    }
}

// Tests appear as Rules/IniRuleTest.FollowsRule/ followed by the name from caseName, which is what
// a filter has to match to run one row.
INSTANTIATE_TEST_SUITE_P(Rules, IniRuleTest, ::testing::ValuesIn(ruleCases()), caseName);

// --- Sections and key removal ---------------------------------------------------------------

TEST(IniSectionTest, NamesAndEntriesFollowTheReadingRules) {
    // The text packs the edge cases together: a blank-padded header, a comment and an empty line
    // inside a section, a line without '=', a second [ONE] that differs from the first in case
    // alone, and a last header without a line end.
    const std::string text =
        "; head\r\n[ One ]\r\nk=1\r\n ; note\r\n\r\n  bare line  \r\nK2 = two \r\n[two]\r\n[ONE]\r\nlate=1\r\n[empty]";
    // [ONE] counts as a repeat of "One", and the first spelling is the one reported.
    EXPECT_EQ(platform::profileSectionNames(text), std::vector<std::string>({"One", "two", "empty"}))
        << "each name once, in file order";
    const auto one = platform::profileSectionEntries(text, "one");
    ASSERT_TRUE(one.has_value());
    // Comment and blank lines are dropped and the outer blanks of a line go, but the blanks around
    // '=' stay, hence "K2 = two". late=1 stands under the second header and is not listed.
    EXPECT_EQ(*one, std::vector<std::string>({"k=1", "bare line", "K2 = two"})) << "the first section only";
    ASSERT_TRUE(platform::profileSectionEntries(text, "EMPTY").has_value());
    // A section that is there but has no lines gives an empty list, while a missing section gives
    // no list at all; callers can rely on the difference.
    EXPECT_TRUE(platform::profileSectionEntries(text, "empty")->empty());
    EXPECT_FALSE(platform::profileSectionEntries(text, "missing").has_value());
    EXPECT_TRUE(platform::profileSectionNames("no sections\nk=v\n").empty());
}

// Works on text alone, without a file, and compares everything that is left, so that a removal
// taking a byte too many or too few fails.
TEST(IniSectionTest, RemovingAKeyTakesItsOneLineAndKeepsEveryOtherByte) {
    struct Case {
        const char* what;
        const char* section;
        const char* key;
        std::string before, after;
    };
    // Section A appears twice and k occurs three times, so that a removal which goes past the
    // first match, or into another section, changes the result.
    const std::string text = "[A]\r\nk=1\r\nbare\r\nk=2\r\n[B]\r\nk=3\r\n[a]\r\nz=4";
    // After the first case k=2 is still there and becomes the value a read would find, since one
    // line goes per call. In the last case the key's line has no line end of its own, and the one
    // before it belongs to the header and stays.
    const Case cases[] = {
        {"first match, names without regard to case", "a", " K ", text, "[A]\r\nbare\r\nk=2\r\n[B]\r\nk=3\r\n[a]\r\nz=4"},
        {"a line without '=' named as the key", "A", "BARE", text, "[A]\r\nk=1\r\nk=2\r\n[B]\r\nk=3\r\n[a]\r\nz=4"},
        {"a key of another section stays", "B", "k", text, "[A]\r\nk=1\r\nbare\r\nk=2\r\n[B]\r\n[a]\r\nz=4"},
        {"a later section of the same name is never reached", "A", "z", text, text},
        {"a missing key changes nothing", "A", "none", text, text},
        {"a missing section changes nothing", "C", "k", text, text},
        {"the last line without its line end", "x", "y", "[x]\ny=1", "[x]\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::removeProfileKey(c.before, c.section, c.key), c.after) << c.what;
    }
}

// Deleting what is not there counts as success, because the wanted state already holds; a false
// answer is left for a key that is there and could not be removed.
TEST(IniSectionTest, DeletingAKeyRewritesTheFileOnlyWhenTheKeyIsThere) {
    TempFolder folder;
    const auto file = folder.path() / "keys.ini";
    EXPECT_TRUE(platform::deleteProfileKey("A", "k", file));
    EXPECT_FALSE(fs::exists(file)) << "no file is made to delete nothing";
    writeFile(file, "[A]\nk=1\nj=2\n");
    EXPECT_TRUE(platform::deleteProfileKey("A", "k", file));
    EXPECT_EQ(readFile(file), "[A]\nj=2\n");
    EXPECT_EQ(platform::getProfileSection("a", file), std::optional<std::vector<std::string>>({{"j=2"}}));
    EXPECT_EQ(platform::getProfileSectionNames(file), std::vector<std::string>({"A"}));
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    // The key is present and the file has no write bit, so the removal is refused. Root is refused
    // too, although the system would let it write.
    EXPECT_FALSE(platform::deleteProfileKey("A", "j", file));
    EXPECT_EQ(readFile(file), "[A]\nj=2\n");
}

// --- Files ----------------------------------------------------------------------------------

TEST(IniProfileFileTest, ReplacedFileKeepsItsPermissionBits) {
    TempFolder folder;
    const auto file = folder.path() / "perm.ini";
    writeFile(file, "[A]\nk=1\n");
    // 0640 is neither the temp file's 0600 nor the 0644 of a new file under umask 022, so finding
    // it afterwards shows that it was taken over from the old file.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    ASSERT_TRUE(writeProfileString("A", "k", "2", file));
    EXPECT_EQ(modeOf(file), 0640u);
}

TEST(IniProfileFileTest, ReadOnlyFileIsLeftAsItWasAndTheWriteFails) {
    TempFolder folder;
    const auto file = folder.path() / "ro.ini";
    writeFile(file, "[A]\nk=1\n");
    // Replacing a file by a rename needs write permission on the folder and not on the file, so
    // the system alone would let this through. The refusal has to come from the writing code
    // looking at the mode first.
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    EXPECT_FALSE(writeProfileString("A", "k", "2", file));
    // The batch write and the whole-file replacement are further ways in, and each must respect
    // the missing write bit just as the single write does.
    const platform::ProfileEntry entries[] = {{"A", "k", "2"}};
    EXPECT_FALSE(platform::writeProfileStrings(entries, file));
    EXPECT_FALSE(platform::replaceProfileFile(file, "[B]\n"));

    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // A replacement brings a new inode even when text and mode are the same, so this catches one
    // that the checks below could not.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
    EXPECT_EQ(modeOf(file), 0444u);
    EXPECT_EQ(readFile(file), "[A]\nk=1\n");
    // One entry means that neither a temp file nor a write lock's file was made: the refusal comes
    // before the folder is touched.
    EXPECT_EQ(folderEntries(folder.path()).size(), 1u);
}

// What a write would meet is said before any write, as the write decides it: the file's path and
// why (no write bit, not a file, a folder this process may not make the temp file in); nothing
// for a file the write would replace, or one it would make.
TEST(IniProfileFileTest, AWriteThatWouldBeRefusedIsSaidBeforehand) {
    // The answer of profileWriteProblem is an empty text when a write may go ahead, and otherwise
    // a message that starts with the path. Where it can, the test follows the question with the
    // write itself, since the two must agree.
    TempFolder folder;
    const auto file = folder.path() / "counter.ini";
    writeFile(file, "[A]\nk=1\n");
    EXPECT_EQ(platform::profileWriteProblem(file), "");
    EXPECT_EQ(platform::profileWriteProblem(folder.path() / "new.ini"), "");
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    const std::string readOnly = platform::profileWriteProblem(file);
    // rfind with position 0 looks at the start of the text only, so this asks for the beginning of
    // the message and leaves the reason after it open.
    EXPECT_EQ(readOnly.rfind("cannot write " + file.string() + ": ", 0), 0u) << readOnly;
    EXPECT_FALSE(writeProfileString("A", "k", "2", file)) << "the write refuses what was said";
    // A folder bearing the name of a settings file exists but is no file to replace.
    fs::create_directory(folder.path() / "sub.ini");
    EXPECT_NE(platform::profileWriteProblem(folder.path() / "sub.ini"), "");
    EXPECT_EQ(platform::profileWriteProblem(folder.path() / "none" / "new.ini"),
              "cannot write " + (folder.path() / "none" / "new.ini").string() + ": its folder " +
                  (folder.path() / "none").string() + " does not exist");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    // A folder that refuses new files; root may write in it all the same, and so may its write.
    const auto locked = folder.path() / "locked";
    fs::create_directory(locked);
    writeFile(locked / "counter.ini", "[A]\nk=1\n");
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    const std::string inLocked = platform::profileWriteProblem(locked / "counter.ini");
    // Asks for agreement and not for a fixed answer, so it holds for root, who may write into a
    // 0555 folder, and for a user who may not. The message was fetched before the write, so it
    // really is a forecast.
    EXPECT_EQ(inLocked.empty(), writeProfileString("A", "k", "2", locked / "counter.ini")) << inLocked;
    if (::geteuid() != 0) {
        EXPECT_NE(inLocked.find("its folder " + locked.string()), std::string::npos) << inLocked;
    }
    // Without the write bit an ordinary user cannot remove what is in the folder, so the bit comes
    // back before the test ends.
    ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
}

// What the replacing write looked like at the moment a crash would leave its temp file behind.
struct TempSeen {
    // The count grows with each replacement, while mode and text keep what the latest one showed.
    int count = 0;
    unsigned mode = 0;
    std::string text;
};

// Hooks a TempSeen up to the replacing writes for as long as the object lives. It holds a
// reference, so the TempSeen must be declared first and thereby outlive it. The hook serves the
// whole process, so two of these must not be alive together: the later one would displace the
// earlier.
class ReplaceObserver {
public:
    explicit ReplaceObserver(TempSeen& seen) {
        platform::setProfileReplaceObserver([&seen](const fs::path& temp) {
            // Mode and text are read here, inside the callback, because the temp file is gone
            // under this name once the write has finished.
            ++seen.count;
            seen.mode = modeOf(temp);
            seen.text = readFile(temp);
        });
    }
    // Clears the hook; otherwise a write in a later test would store into a TempSeen that no
    // longer exists.
    ~ReplaceObserver() { platform::setProfileReplaceObserver({}); }
};

// The temp file holds a full copy of the settings, so for as long as it stands under its own name
// it must not be more open than 0600, whatever mode the finished file gets.
TEST(IniProfileFileTest, TempFileIsPrivateUntilItReplacesTheFile) {
    TempFolder folder;
    const auto file = folder.path() / "secret.ini";
    writeFile(file, "[A]\nk=1\n");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    TempSeen seen;
    ReplaceObserver observe(seen);
    ASSERT_TRUE(writeProfileString("A", "k", "hash", file));
    // One write makes one temp file, and the observer was called for it, so the mode and text
    // below are not just the defaults of TempSeen.
    EXPECT_EQ(seen.count, 1);
    EXPECT_EQ(seen.mode, 0600u) << "a temp copy readable by others";
    EXPECT_EQ(seen.text, "[A]\nk=hash\n");
    EXPECT_EQ(modeOf(file), 0644u);

    // A new file gets the usual mode once it is in place, never before.
    const mode_t previous = ::umask(022);
    const auto fresh = folder.path() / "fresh.ini";
    // The umask belongs to the whole process. It is fixed at 022 for this one write, so that the
    // expected mode does not depend on who runs the test, and is put back straight after.
    ASSERT_TRUE(writeProfileString("A", "k", "v", fresh));
    ::umask(previous);
    EXPECT_EQ(seen.mode, 0600u);
    // The usual mode of a new file is 0666 less the umask: with 022 that leaves 0644.
    EXPECT_EQ(modeOf(fresh), 0644u);
}

// The next write clears away what dead writers left. It tells a dead writer from a live one by the
// lock on the temp file, and a temp file of this settings file from others by the exact form of
// its name.
TEST(IniProfileFileTest, TempFilesOfWritersThatDiedAreRemovedByTheNextWrite) {
    TempFolder folder;
    const auto file = folder.path() / "t.ini";
    writeFile(file, "[A]\nk=1\n");
    // Left by writers killed mid-write: full copies of the file.
    writeFile(folder.path() / ".t.ini.tmp4242_0_7", "[A]\nk=secret\n");
    // The form that counts is a dot, the file's name, ".tmp" and three numbers joined by
    // underscores.
    writeFile(folder.path() / ".t.ini.tmp4243_3_123456", "[A]\nk=secret\n");
    // A writer still at work holds the lock of its temp file.
    const auto live = folder.path() / ".t.ini.tmp4343_1_8";
    writeFile(live, "[A]\nk=2\n");
    // flock does not ask for write access, so a descriptor opened for reading is enough to play
    // the live writer.
    const int liveFd = ::open(live.c_str(), O_RDONLY);
    ASSERT_GE(liveFd, 0);
    // Such a lock belongs to the opened file and not to the process, so it also stands against the
    // write below, which runs in this same process and opens the temp file anew.
    ASSERT_EQ(::flock(liveFd, LOCK_EX), 0);
    // Not temp files of this file.
    writeFile(folder.path() / ".u.ini.tmp1_2_3", "u");
    // Near misses: this name has no numbers after ".tmp", and the next one has a second ".tmp" in
    // the place of the numbers. Clean-up by prefix alone would take both.
    writeFile(folder.path() / ".t.ini.tmp-notes", "n");
    writeFile(folder.path() / ".t.ini.tmp5_x.tmp6_7_8", "x");

    ASSERT_TRUE(writeProfileString("A", "k", "3", file));
    std::vector<std::string> names = folderEntries(folder.path());
    std::sort(names.begin(), names.end());
    // The files of the two dead writers are gone. The locked one, the near misses and the file of
    // u.ini remain, next to the settings file and its write lock.
    EXPECT_EQ(names, (std::vector<std::string>{".t.ini.WriteMutex.lock", ".t.ini.tmp-notes", ".t.ini.tmp4343_1_8",
                                               ".t.ini.tmp5_x.tmp6_7_8", ".u.ini.tmp1_2_3", "t.ini"}));

    ::close(liveFd);  // that writer died too
    // Closing the descriptor released the lock, so the same temp file now counts as abandoned and
    // this write removes it.
    ASSERT_TRUE(writeProfileString("A", "k", "4", file));
    EXPECT_FALSE(fs::exists(live));
    EXPECT_EQ(readFile(file), "[A]\nk=4\n");
}

// A batch is applied to the text in memory and then written in one replacement, so a reader never
// meets a state with half of the entries.
TEST(IniProfileFileTest, SeveralKeysAreOneRewrite) {
    TempFolder folder;
    const auto file = folder.path() / "batch.ini";
    writeFile(file, "[A]\r\nk=1\r\n; tail\r\n");
    TempSeen seen;
    ReplaceObserver observe(seen);
    // The entries work in order on the result of those before them: k becomes 2, and the last
    // entry, matching without regard to case, turns it into 4 and keeps the file's spelling. The
    // empty value still makes its key and, here, its section.
    const platform::ProfileEntry entries[] = {{"A", "k", "2"}, {"A", "j", "3"}, {"B", "x", ""}, {"A", "K", "4"}};
    ASSERT_TRUE(platform::writeProfileStrings(entries, file));
    EXPECT_EQ(seen.count, 1);
    // j goes right after the last key line of [A], ahead of the comment, and the new section goes
    // to the end with the file's own CRLF.
    EXPECT_EQ(readFile(file), "[A]\r\nk=4\r\nj=3\r\n; tail\r\n[B]\r\nx=\r\n");

    // One entry that cannot be written refuses the whole batch: nothing changes.
    const platform::ProfileEntry bad[] = {{"A", "k", "9"}, {"A", "bad=key", "1"}};
    // The first entry would be fine by itself; the '=' in the second one's key refuses both.
    EXPECT_FALSE(platform::writeProfileStrings(bad, file));
    // The count has not moved, so the refusal came before any temp file was put forward as a
    // replacement.
    EXPECT_EQ(seen.count, 1);
    EXPECT_EQ(readFile(file), "[A]\r\nk=4\r\nj=3\r\n; tail\r\n[B]\r\nx=\r\n");

    // Nothing to write: no rewrite, and no file made.
    EXPECT_TRUE(platform::writeProfileStrings({}, folder.path() / "none.ini"));
    EXPECT_FALSE(fs::exists(folder.path() / "none.ini"));
    EXPECT_EQ(seen.count, 1);
}

// Replaces the text as a whole, without looking at sections or keys, yet by the same route as the
// keyed writes: private temp file first, then the rename, under the write lock.
TEST(IniProfileFileTest, WholeFileReplacedUnderTheSameRules) {
    TempFolder folder;
    const auto file = folder.path() / "whole.ini";
    TempSeen seen;
    ReplaceObserver observe(seen);
    // The file does not exist yet, so there is no mode to take over and the one given here
    // decides.
    ASSERT_TRUE(platform::replaceProfileFile(file, "[A]\r\nk=1\r\n", 0600));
    EXPECT_EQ(seen.mode, 0600u);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(readFile(file), "[A]\r\nk=1\r\n");
    // A missing folder is not made on the way; the write fails, and the listing below shows that
    // nothing was left behind.
    EXPECT_FALSE(platform::replaceProfileFile(folder.path() / "missing" / "x.ini", "[A]\n"));
    std::vector<std::string> names = folderEntries(folder.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".whole.ini.WriteMutex.lock", "whole.ini"}));
}

TEST(IniProfileFileTest, WriteIntoMissingFolderFailsWithoutCreatingAnything) {
    TempFolder folder;
    const auto file = folder.path() / "missing" / "x.ini";
    EXPECT_FALSE(writeProfileString("A", "k", "v", file));
    EXPECT_FALSE(fs::exists(folder.path() / "missing"));
    // Reading below a missing folder is no error to the caller: it gets the default, as for any
    // missing file.
    EXPECT_EQ(getProfileString("A", "k", "d", file), "d");
}

TEST(IniProfileFileTest, WriteThroughSymlinkChangesTheTargetAndKeepsTheLink) {
    TempFolder folder;
    const auto target = folder.path() / "real.ini";
    const auto link = folder.path() / "link.ini";
    writeFile(target, "[A]\nk=1\n");
    fs::create_symlink(target, link);
    ASSERT_TRUE(writeProfileString("A", "k", "2", link));
    // Renaming the temp file onto the link's own path would put a plain file in the link's place
    // and leave the target as it was. The link therefore has to be resolved before the
    // replacement.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readFile(target), "[A]\nk=2\n");
}

// A settings file in a folder a group writes (the program folder of a group's station): a link
// there is followed only when root or the writer made it (two stations' shared counter), never
// another member's, which could lead a root's write to any file; a FIFO reads as nothing and
// is not written, without waiting; and a link swapped in while root writes and reads again and
// again changes nothing outside.
class IniGroupFolderTest : public ::testing::Test {
protected:
    // Root can chown to these ids and switch to them by number, so no account or group of that
    // number need exist. kMember is the writer and kOther another member, whose links are not to
    // be followed.
    static constexpr gid_t kGroup = 60140;
    static constexpr uid_t kMember = 60141, kOther = 60142;
    // Lays out three things side by side in the temporary folder: shared_, which the group may
    // write, common_, the group's folder the good links lead to, and victim_, a file of root's
    // that nothing may touch. A skip here also skips the test body.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the members of a group";
        // The members must be able to pass through the temporary folder to reach what lies below
        // it.
        ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);
        shared_ = temp_.path() / "bin";
        fs::create_directory(shared_);
        ASSERT_EQ(::chown(shared_.c_str(), 0, kGroup), 0);
        // The group may create and rename entries here and others have no access. The set-group-id
        // bit hands the folder's group on to new entries, whoever makes them.
        ASSERT_EQ(::chmod(shared_.c_str(), 02770), 0);
        victim_ = temp_.path() / "root.ini";
        writeFile(victim_, "[A]\nk=root\n");
        common_ = temp_.path() / "common";
        fs::create_directory(common_);
        EXPECT_EQ(::chown(common_.c_str(), 0, kGroup), 0);
        EXPECT_EQ(::chmod(common_.c_str(), 02770), 0);
    }
    TempFolder temp_;
    fs::path shared_, victim_, common_;  // common_: a folder of the group the links lead into
};

// Each case puts a link or a FIFO where the settings file should be and lets one user ask, read
// and write. The three answers must agree: an entry that is not followed is also not read, and the
// problem is said beforehand.
TEST_F(IniGroupFolderTest, OnlyALinkRootOrTheWriterMadeIsFollowed) {
    using platform::test_support::OtherUser;
    using platform::test_support::runAs;
    struct Case {
        const char* name;
        uid_t linkOwner;  // the link's maker; 0 also for no link: a FIFO stands there
        bool fifo;
        OtherUser writer;  // uid 0: root writes
        bool written;
        const char* said;  // in profileWriteProblem
    };
    // What decides is who made the link compared with who writes, not where it leads: the target
    // is the same and writable in every case. Root gets no exception, so another member's link
    // stops root as well.
    const Case cases[] = {
        {"another member's link, root writes", kOther, false, {0, 0, 022}, false, "is a symbolic link of user uid 60142"},
        {"another member's link, a member writes", kOther, false, {kMember, kGroup, 022}, false, "is a symbolic link"},
        {"root's link, a member writes", 0, false, {kMember, kGroup, 022}, true, ""},
        {"the writer's own link", kMember, false, {kMember, kGroup, 022}, true, ""},
        {"a FIFO, root writes", 0, true, {0, 0, 022}, false, "is a FIFO of user uid 60142"},
    };
    const auto file = shared_ / "simline.cfg", target = common_ / "simline.cfg";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the link or FIFO of the case before; remove does not follow a link, so the
        // target stays.
        fs::remove(file);
        writeFile(target, "[A]\nk=root\n");
        ASSERT_EQ(::chmod(target.c_str(), 0666), 0);  // the writer may write it: only the link stands between
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0);
            ASSERT_EQ(::chown(file.c_str(), kOther, kGroup), 0);
        } else {
            fs::create_symlink(target, file);
            // lchown changes the owner of the link itself. Plain chown would follow it and give
            // the target away, leaving the link root's.
            ASSERT_EQ(::lchown(file.c_str(), c.linkOwner, kGroup), 0);
        }
        // May run in a forked child, where a failed EXPECT would not reach this process, so the
        // result travels as a number: 1 for a wrong read or write, 2 for a wrong forecast.
        const auto write = [&] {
            const std::string problem = platform::profileWriteProblem(file);
            const std::string read = getProfileString("A", "k", "none", file);
            const bool written = writeProfileString("A", "k", "written", file);
            // The target holds "root", so reading that text shows the link was followed, and
            // "none" shows that it, or the FIFO, was treated as no file.
            if (written != c.written || read != (c.written ? "root" : "none")) return 1;
            // An empty said is found in any text, so for the allowed cases it is the second half
            // that counts: the problem must be empty exactly when the write is expected to work.
            return problem.find(c.said) != std::string::npos && problem.empty() == c.written ? 0 : 2;
        };
        // Opening a FIFO to read normally waits until someone opens it to write. The bound turns
        // such a wait into a failure here and keeps the test from hanging.
        EXPECT_EQ(platform::test_support::runBounded([&] { return c.writer.uid == 0 ? write() : runAs(c.writer, write); }), 0);
        // Looks at the target itself, from this process: its text must have changed when the link
        // was to be followed, and must be the old one otherwise.
        EXPECT_EQ(readFile(target), c.written ? "[A]\nk=written\n" : "[A]\nk=root\n");
    }
}

// A check of the path followed by a separate open could meet two different entries when a member
// swaps them in between. The test keeps swapping while root writes and reads, and then looks at
// what lies outside the shared folder.
TEST_F(IniGroupFolderTest, ALinkSwappedInWhileRootWritesReachesNothingOutside) {
    const auto file = shared_ / "simline.cfg";
    writeFile(file, "[VENDOR]\nUSB_SN_CURRENT=1\n");
    ASSERT_EQ(::chown(file.c_str(), kMember, kGroup), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0660), 0);
    // The set-user-id mode is unlike the 0660 of the settings file, so a mode carried across to
    // this file would be a real change.
    ASSERT_EQ(::chmod(victim_.c_str(), 04755), 0);
    // Taken before the swapping begins and compared once the swapper has gone, so the two pictures
    // enclose the whole race.
    const auto before = platform::test_support::faceOf(victim_);
    {
        const platform::test_support::EntrySwapper swapper({kMember, kGroup, 077}, file, victim_);
        ASSERT_TRUE(swapper.started());
        for (int n = 0; n < 300; ++n) {
            // The results are left unchecked on purpose: a round may succeed or be refused,
            // depending on which entry stands there at that moment. What must hold in each round
            // is checked after the loop.
            writeProfileString("VENDOR", "USB_SN_CURRENT", std::to_string(n), file);
            getProfileString("VENDOR", "USB_SN_CURRENT", "", file);
        }
    }
    EXPECT_EQ(platform::test_support::faceOf(victim_), before);
    // SetUp made exactly these three entries. A temp file or lock file made beside the link's
    // target, because the link was followed, would turn up here as a fourth.
    for (const auto& e : fs::directory_iterator(temp_.path()))
        EXPECT_TRUE(e.path() == shared_ || e.path() == victim_ || e.path() == common_) << e.path() << " made outside";
}

// The build's program folder of a group's station lets others search and read it (2775) and its
// settings (0664), so anyone may open them, or the folder, and lock them. The write lock is its
// own file, which only the writers open: such locks hold up no write of a member or of root, of
// a file there or of one made there, and the write lock's file is closed to the outsider.
TEST_F(IniGroupFolderTest, LocksOfAUserWhoMayOnlyReadHoldUpNoWrite) {
    using platform::test_support::OtherUser;
    using platform::test_support::runAs;
    // Neither the owner nor in the group, so only the permission bits for others apply to this
    // user.
    static constexpr uid_t kOutsider = 60143;
    const OtherUser member{kMember, kGroup, 002}, outsider{kOutsider, kOutsider, 022};
    const fs::path bin = temp_.path() / "open";
    fs::create_directory(bin);
    ASSERT_EQ(::chown(bin.c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod(bin.c_str(), 02775), 0);
    const auto file = bin / "simline.cfg", other = bin / "default.ini";
    for (const fs::path& f : {file, other}) {
        writeFile(f, "[VENDOR]\nUSB_SN_CURRENT=1\n");
        ASSERT_EQ(::chown(f.c_str(), kMember, kGroup), 0);
        ASSERT_EQ(::chmod(f.c_str(), 0664), 0);
    }
    // A first write makes the write lock's file, as the group's.
    ASSERT_EQ(runAs(member, [&] { return writeProfileString("VENDOR", "USB_SN_CURRENT", "2", file) ? 0 : 1; }), 0);
    const fs::path lockFile = bin / ".simline.cfg.WriteMutex.lock";
    ASSERT_TRUE(fs::is_regular_file(lockFile));
    // The settings file is 0664 and the folder readable by others, but the lock file has no bits
    // for others: opening it for reading would already be enough to lock it.
    EXPECT_EQ(modeOf(lockFile), 0660u);

    // The outsider locks the folder and every file in it that it may open, the write lock's last
    // (only system calls in the child: the paths are made here).
    const std::vector<std::string> paths = {bin.string(), file.string(), other.string(), lockFile.string()};
    // Runs the step in another process as the outsider and keeps that process there afterwards.
    // The descriptors are not closed, since closing one would give up its lock.
    platform::test_support::HoldingProcess locker(outsider, [&paths] {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const int fd = ::open(paths[i].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            // For the last path success means the opposite: the outsider must fail to open it.
            // With four paths, the first three have to be opened and locked, and the answer is
            // given here for the fourth.
            if (i + 1 == paths.size()) return fd < 0;  // the writers' alone
            // Without LOCK_NB the child would wait on a lock someone else holds and never answer;
            // this way it reports a failure.
            if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
        }
        return false;
    });
    ASSERT_TRUE(locker.holds()) << "the outsider could not lock what it may read, or could open the write lock";

    // Goes through every kind of write while the outsider's locks stand, and returns the number of
    // the first step that failed, since it also runs in a child. The steps are a batch, a single
    // key in another file, a new file, a removal and a read.
    const auto writes = [&] {
        const platform::ProfileEntry entries[] = {{"VENDOR", "USB_SN_CURRENT", "3"}, {"VENDOR", "USB_PID", "1"}};
        if (!platform::writeProfileStrings(entries, file)) return 1;
        if (!writeProfileString("A", "k", "v", other)) return 2;
        if (!writeProfileString("A", "k", "new", bin / "made.cfg")) return 3;  // no file yet: the folder was locked
        if (!platform::deleteProfileKey("VENDOR", "USB_PID", file)) return 4;
        return getProfileString("VENDOR", "USB_SN_CURRENT", "", file) == "3" ? 0 : 5;
    };
    // A write that waited on one of the outsider's locks would either fail or run into this bound.
    EXPECT_EQ(platform::test_support::runBounded([&] { return runAs(member, writes); }, std::chrono::seconds(30)), 0)
        << "a member's writes";
    // Root goes second, so it replaces the files the member's run left behind, made.cfg among
    // them.
    EXPECT_EQ(platform::test_support::runBounded(writes, std::chrono::seconds(30)), 0) << "root's writes";
}

// A writer stopped or hung while it holds the write lock holds up another write for the bound
// at most; the write fails, the file as it was, naming the lock file and its holder, and goes
// through once that holder has let go.
TEST(IniProfileFileTest, AWriteLockHeldPastItsBoundFailsTheWriteNamingItsHolder) {
    TempFolder folder;
    const auto file = folder.path() / "line.cfg";
    writeFile(file, "[VENDOR]\nUSB_SN_CURRENT=1\n");
    // This write makes the lock file, so that the process below has one to hold.
    ASSERT_TRUE(writeProfileString("VENDOR", "USB_SN_CURRENT", "2", file));
    const fs::path lockFile = folder.path() / ".line.cfg.WriteMutex.lock";
    ASSERT_TRUE(fs::exists(lockFile));
    // Shortened for the whole process, to keep the two failing writes quick; the message is
    // expected to state this same figure.
    platform::setProfileWriteLockBound(std::chrono::milliseconds(300));
    {
        platform::test_support::LockHoldingProcess holder(lockFile);
        ASSERT_TRUE(holder.holds());
        // Twice, because a write that gave up must leave nothing behind that would let the next
        // one through or change its message.
        for (int write = 0; write < 2; ++write) {
            std::string why;
            const platform::ProfileEntry entries[] = {{"VENDOR", "USB_SN_CURRENT", "3"}};
            EXPECT_FALSE(platform::writeProfileStrings(entries, file, &why));
            EXPECT_NE(why.find("cannot write " + file.string() + ": its write lock " + lockFile.string() + " is held by"),
                      std::string::npos)
                << why;
            // The holder is named by its process id, which tells an operator which process to look
            // at.
            EXPECT_NE(why.find("process " + std::to_string(holder.pid())), std::string::npos) << why;
            EXPECT_NE(why.find("for longer than 300 ms"), std::string::npos) << why;
        }
        // Still the 2 of the first write: a write that does not get the lock does not fall back to
        // writing without it.
        EXPECT_EQ(readFile(file), "[VENDOR]\nUSB_SN_CURRENT=2\n");
    }
    platform::setProfileWriteLockBound(platform::kProfileWriteLockBound);
    // The holder went away with its scope and the normal bound is back, so the same write now
    // succeeds and nothing has to be cleaned up by hand.
    EXPECT_TRUE(writeProfileString("VENDOR", "USB_SN_CURRENT", "3", file));
}

TEST(IniProfileFileTest, BadBytesNeitherCrashNorGetLost) {
    TempFolder folder;
    const auto file = folder.path() / "bad.ini";
    // The length has to be given because the text contains zero bytes: built from the pointer
    // alone it would end at the first byte and be empty.
    std::string binary("\x00\xff[A\x00]\n\x01=\x02\r\r\n", 13);
    binary += "[A]\nk=1\n";
    // 1048576 characters in one line. It has no '=', so it is no key of [A], and it must survive
    // the rewrite in full.
    binary += std::string(1 << 20, 'x');  // one huge line without line end
    writeFile(file, binary);
    EXPECT_EQ(getProfileString("A", "k", "d", file), "1");
    ASSERT_TRUE(writeProfileString("A", "k", "2", file));
    auto expected = binary;
    // The expected text differs from the original in these three bytes; zero bytes, doubled
    // carriage returns and the missing last line end all have to come through unchanged.
    expected.replace(expected.find("k=1"), 3, "k=2");
    EXPECT_EQ(readFile(file), expected);
}

// --- Concurrency ----------------------------------------------------------------------------

constexpr int kKeysPerWriter = 50;

// For example "t0_7". The prefix keeps the keys of different writers apart, so a missing key means
// a lost write and not one that another writer replaced.
std::string keyOf(const std::string& prefix, int i) { return prefix + "_" + std::to_string(i); }

// Expects kKeysPerWriter keys for each prefix, 200 with four writers. The missing ones are counted
// and reported once, so a broken lock gives one number and not a flood of failures.
void expectAllKeys(const fs::path& file, const std::vector<std::string>& prefixes) {
    int missing = 0;
    for (const auto& prefix : prefixes) {
        for (int i = 0; i < kKeysPerWriter; ++i) {
            const auto key = keyOf(prefix, i);
            if (getProfileString("Data", key, "", file) != "v_" + key) ++missing;
        }
    }
    EXPECT_EQ(missing, 0);
}

// Each write reads the file, changes it and replaces it. If two threads read the same old text,
// the second replacement would drop the key of the first, so the write lock must hold between
// threads of one process too.
TEST(IniProfileConcurrencyTest, ThreadsWritingDifferentKeysLoseNone) {
    TempFolder folder;
    const auto file = folder.path() / "threads.ini";
    std::vector<std::string> prefixes = {"t0", "t1", "t2", "t3"};
    std::atomic<int> failures{0};
    {
        // The threads are joined when this scope ends, so the checks below see the finished file.
        std::vector<std::jthread> writers;
        for (const auto& prefix : prefixes) {
            writers.emplace_back([&, prefix] {
                for (int i = 0; i < kKeysPerWriter; ++i) {
                    const auto key = keyOf(prefix, i);
                    if (!writeProfileString("Data", key, "v_" + key, file)) ++failures;
                }
            });
        }
    }
    EXPECT_EQ(failures.load(), 0);
    expectAllKeys(file, prefixes);
}

// Looks beside the running test program, so it does not matter from which folder the test is
// started.
fs::path helperPath() {
    return fs::read_symlink("/proc/self/exe").parent_path() / "platform_ini_writer_helper";
}

// Whole file: the fixed head and tail around the [Data] section the writers fill.
constexpr std::string_view kHead = "[Head]\r\nfirst=1\r\n[Data]\r\n";
// Because [Data] lies between the two, each new key goes in ahead of the tail. Head and tail thus
// stay at the ends of the file throughout, and a reader can tell a whole file from a partial one.
constexpr std::string_view kTail = "[Tail]\r\nlast=1\r\n";

// Four helper processes add keys to one file while a thread here reads it without a lock. Because
// a write replaces the file by a rename, each read must find a complete version, old or new.
TEST(IniProfileConcurrencyTest, ProcessesWritingDifferentKeysLoseNoneAndReadersSeeWholeFiles) {
    TempFolder folder;
    const auto file = folder.path() / "shared.ini";
    writeFile(file, std::string(kHead) + std::string(kTail));
    const auto helper = helperPath();
    ASSERT_TRUE(fs::exists(helper)) << helper;

    // The helpers block on their standard input until we close the pipe, so they start together.
    int start[2];
    // Close-on-exec matters here: a helper that inherited the writing end would keep the pipe
    // open, and the end of input that starts them would never come. The copy made on standard
    // input does not carry the flag and stays open.
    ASSERT_EQ(::pipe2(start, O_CLOEXEC), 0);
    const std::vector<std::string> prefixes = {"p0", "p1", "p2", "p3"};
    std::vector<pid_t> children;
    for (const auto& prefix : prefixes) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, start[0], STDIN_FILENO);
        std::vector<std::string> args = {helper.string(), file.string(), "Data", prefix,
                                         std::to_string(kKeysPerWriter)};
        std::vector<char*> argv;
        // posix_spawn wants writable pointers ended by a null one. They point into args, which
        // therefore must not change or go away before the call.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(rc, 0);
        children.push_back(pid);
    }
    ::close(start[0]);

    std::atomic<bool> writersDone{false};
    // Plain integers are enough: the reader thread alone changes them, and this thread looks at
    // them after the join.
    int reads = 0, torn = 0, shrunk = 0;
    std::thread reader([&] {
        std::size_t lastLines = 0;
        // One more pass after the writers are done, so at least one read happens.
        for (bool last = false; !last;) {
            // The flag is read before the file. When it is already set, the pass that follows sees
            // the finished file and is the last one.
            last = writersDone.load();
            const auto text = readFile(file);
            ++reads;
            // The length is tested first because the subtraction below would wrap round on a
            // shorter text. Head and tail have 25 and 16 bytes, so anything under 41 cannot be
            // whole.
            const bool whole = text.size() >= kHead.size() + kTail.size() &&
                               text.compare(0, kHead.size(), kHead) == 0 &&
                               text.compare(text.size() - kTail.size(), kTail.size(), kTail) == 0;
            if (!whole) ++torn;
            // Each write is a read-modify-write under the lock: the file never loses a line.
            const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
            // The file starts with 5 lines and grows by one with each key, to 205 at the end. A
            // lower count than before means that a replacement was built on an outdated text.
            if (lines < lastLines) ++shrunk;
            lastLines = std::max(lastLines, lines);
        }
    });

    ::close(start[1]);
    // The closed pipe gives the helpers the end of their input, and they begin. The reader is told
    // to finish only after each of them has been waited for.
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A helper killed by a signal has no exit code, so both conditions are needed to call its
        // run a success.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "helper status " << status;
    }
    writersDone = true;
    // Joining also makes the reader's counts visible to this thread, so none of them may be
    // checked before this line.
    reader.join();

    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_EQ(shrunk, 0);
    expectAllKeys(file, prefixes);
    EXPECT_EQ(getProfileString("Tail", "last", "", file), "1");
    std::vector<std::string> left = folderEntries(folder.path());
    std::sort(left.begin(), left.end());
    // The lock file remains by design; any further name would be a temp file of one of the
    // helpers.
    EXPECT_EQ(left, (std::vector<std::string>{".shared.ini.WriteMutex.lock", "shared.ini"})) << "no temp file may be left behind";
}

}  // namespace
