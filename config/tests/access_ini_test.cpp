/*
 * Tests TAccessIni on real files in a temp folder: how typed reads convert text, what typed writes
 * store, which folder a file name leads to, and the file that is one bare hexadecimal number. The
 * fixture binds m_ini to test.ini, which a test fills through setValue, writeFile or the
 * accessor's own writes. Tests about file names use accessors of their own, because m_ini already
 * has an absolute path. Table tests rewrite or remove the file in each round, so no case depends
 * on the one before it.
 */
#include "config/access_ini.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/path_resolver.h"
#include "platform/program_folder.h"

namespace fs = std::filesystem;

namespace {

// Returns the file byte for byte, since tests compare the CRLF line ends as well as the values.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Creates missing parent folders and cuts any older content, so one call sets the complete file.
void writeFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// A temp folder that stands in for the program folder and the drive root; the current
// directory is restored afterwards.
class AccessIniTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X in this buffer, so it has to be a writable string; afterwards
        // it holds the real folder name.
        std::string pattern = (fs::temp_directory_path() / "access_ini_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        fs::create_directories(programDir());
        fs::create_directories(driveDir());
        platform::setProgramFolder(programDir());
        platform::setDriveRoot(driveDir());
        // Kept because some tests change the current directory, which belongs to the whole process
        // and would carry over into later tests.
        m_oldCwd = fs::current_path();
        m_ini.setFileName((m_root / "test.ini").string());
    }
    void TearDown() override {
        // Comes before the removal, as a test may have made a folder inside the temp folder
        // current.
        fs::current_path(m_oldCwd);
        // Program folder and drive root are settings outside the fixture object; left alone, they
        // would still name the removed folder when the next test starts.
        platform::setProgramFolder({});
        platform::setDriveRoot({});
        // With an error code, a failed removal does not throw out of the tear-down.
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    fs::path programDir() const { return m_root / "prog"; }
    fs::path driveDir() const { return m_root / "drives"; }
    fs::path iniFile() const { return m_root / "test.ini"; }
    // The file holding one key of section S.
    void setValue(const std::string& value) { writeFile(iniFile(), "[S]\r\nk=" + value + "\r\n"); }

    fs::path m_root;
    fs::path m_oldCwd;
    TAccessIni m_ini;
};

// Letter case, outer blanks and enclosing double quotes do not matter, but the whole word must
// match: "enabled" and "yes!" are false, and so is the number 2.
TEST_F(AccessIniTest, ReadBoolIsTrueOnlyForItsFourWords) {
    struct Case {
        std::optional<std::string> value;  // nullopt: key missing
        bool expected;
    };
    const std::vector<Case> cases = {
        {"1", true},      {"yes", true},     {"true", true},   {"enable", true},
        {"TRUE", true},   {"Yes", true},     {"Enable", true}, {" yes ", true},
        {"\"true\"", true}, {"on", false},   {"2", false},     {"enabled", false},
        {"0", false},     {"", false},       {"yes!", false},  {std::nullopt, false},
    };
    for (const auto& c : cases) {
        // For a missing key the section is still written, so that the key alone is absent.
        if (c.value) setValue(*c.value);
        else writeFile(iniFile(), "[S]\r\nother=1\r\n");
        EXPECT_EQ(m_ini.readBool("S", "k"), c.expected) << "value " << c.value.value_or("<missing>");
    }
}

// The expected values follow from adding up digits in 32 bits: "ffffffff" fills all bits and reads
// as -1, and "100000001" loses its top digit and leaves 1. The default is itself hexadecimal text,
// so "A" gives 10, and it counts only when the key is missing.
TEST_F(AccessIniTest, ReadHexAddsDigitValuesWithoutValidation) {
    struct Case {
        std::optional<std::string> value;
        std::string defaultText;
        std::int32_t expected;
    };
    const std::vector<Case> cases = {
        {"1F", "", 31},
        {"001f", "", 31},
        {"ff", "", 255},
        {"", "5", 0},                          // present but empty
        {" ", "5", 0},                         // an empty text as written
        {"ffffffff", "", -1},
        {"100000001", "", 1},                  // a ninth digit wraps around
        {std::nullopt, "A", 10},               // missing key: the default text is converted
        {std::nullopt, "", 0},
    };
    for (const auto& c : cases) {
        if (c.value) setValue(*c.value);
        else writeFile(iniFile(), "[S]\r\n");
        EXPECT_EQ(m_ini.readHex("S", "k", c.defaultText), c.expected)
            << "value " << c.value.value_or("<missing>") << " default " << c.defaultText;
    }
    // No prefix is understood: the x counts as a digit.
    setValue("0x1f");
    // Only the difference from 31 is checked; the test does not pin down what the x contributes.
    EXPECT_NE(m_ini.readHex("S", "k", ""), 31);
}

// Reading stops at the first character that cannot continue the number: "2.5abc" gives 2.5 and
// "1e2" gives 100. Text with no number at its start, such as "--1", gives 0, as does a missing
// key.
TEST_F(AccessIniTest, ReadDoubleTakesTheLeadingNumber) {
    struct Case {
        std::optional<std::string> value;
        double expected;
    };
    const std::vector<Case> cases = {
        {"1.5", 1.5},  {"-3", -3.0},     {"+2.25", 2.25}, {"2.5abc", 2.5}, {"1e2", 100.0},
        {".5", 0.5},   {"abc", 0.0},     {"", 0.0},       {"--1", 0.0},    {std::nullopt, 0.0},
    };
    for (const auto& c : cases) {
        if (c.value) setValue(*c.value);
        else writeFile(iniFile(), "[S]\r\n");
        EXPECT_DOUBLE_EQ(m_ini.readDouble("S", "k"), c.expected) << "value " << c.value.value_or("<missing>");
    }
}

TEST_F(AccessIniTest, ReadIntAndStringFollowTheProfileRules) {
    setValue("12abc");
    // The leading digits count and the rest is ignored; the default 7 is for a missing key, not
    // for trailing text.
    EXPECT_EQ(m_ini.readInt("S", "k", 7), 12);
    EXPECT_EQ(m_ini.readInt("S", "missing", 7), 7);
    // Section and key are asked for in the other letter case and must still be found.
    EXPECT_EQ(m_ini.readString("s", "K", "d"), "12abc");
    EXPECT_EQ(m_ini.readString("S", "missing", "d"), "d");
}

TEST_F(AccessIniTest, ALongValueReadsBackAsItsFirst259Characters) {
    std::string value;
    // The digits repeat 0 to 9, so the expected 259 characters end in 8.
    for (int i = 0; i < 300; ++i) value.push_back(static_cast<char>('0' + i % 10));
    // The write must report success although the value is longer than a read returns.
    ASSERT_TRUE(m_ini.writeString("S", "k", value));
    EXPECT_EQ(m_ini.readString("S", "k", ""), value.substr(0, 259));
}

TEST_F(AccessIniTest, TypedWritesStoreTheFileConventions) {
    struct Case {
        std::function<bool(const TAccessIni&)> write;
        std::string stored;
    };
    // Hexadecimal is stored in lower case without prefix or leading zeros, and -1 as its 32-bit
    // pattern. Doubles are rounded to one decimal, so 1.26 becomes "1.3" and 1234.56 becomes
    // "1234.6".
    const std::vector<Case> cases = {
        {[](const TAccessIni& ini) { return ini.writeString("S", "k", ""); }, " "},
        {[](const TAccessIni& ini) { return ini.writeString("S", "k", "text"); }, "text"},
        {[](const TAccessIni& ini) { return ini.writeInt("S", "k", -5); }, "-5"},
        {[](const TAccessIni& ini) { return ini.writeBool("S", "k", true); }, "1"},
        {[](const TAccessIni& ini) { return ini.writeBool("S", "k", false); }, "0"},
        {[](const TAccessIni& ini) { return ini.writeHex("S", "k", 255); }, "ff"},
        {[](const TAccessIni& ini) { return ini.writeHex("S", "k", 0); }, "0"},
        {[](const TAccessIni& ini) { return ini.writeHex("S", "k", -1); }, "ffffffff"},
        {[](const TAccessIni& ini) { return ini.writeHex("S", "k", 0x0abc); }, "abc"},
        {[](const TAccessIni& ini) { return ini.writeDouble("S", "k", 1.26); }, "1.3"},
        {[](const TAccessIni& ini) { return ini.writeDouble("S", "k", 0.0); }, "0.0"},
        {[](const TAccessIni& ini) { return ini.writeDouble("S", "k", 1234.56); }, "1234.6"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Each case starts from the same comment line and old value, so comparing the whole file
        // shows that the write changed the value and nothing else.
        writeFile(iniFile(), "; kept\r\n[S]\r\nk=old\r\n");
        EXPECT_TRUE(cases[i].write(m_ini)) << "case " << i;
        EXPECT_EQ(readFile(iniFile()), "; kept\r\n[S]\r\nk=" + cases[i].stored + "\r\n") << "case " << i;
    }
}

TEST_F(AccessIniTest, ValuesSurviveASaveAndALoad) {
    ASSERT_TRUE(m_ini.writeString("S", "empty", ""));
    ASSERT_TRUE(m_ini.writeHex("S", "hex", 0x1f2e));
    ASSERT_TRUE(m_ini.writeHex("S", "negative", -2));
    ASSERT_TRUE(m_ini.writeDouble("S", "double", 1.26));
    ASSERT_TRUE(m_ini.writeBool("S", "flag", true));
    ASSERT_TRUE(m_ini.writeInt("S", "int", -123));

    EXPECT_EQ(m_ini.readString("S", "empty", "default"), "");  // present, not the default
    EXPECT_EQ(m_ini.readHex("S", "hex", "0"), 0x1f2e);
    EXPECT_EQ(m_ini.readHex("S", "negative", "0"), -2);
    // The write rounds to one decimal, so 1.26 comes back as 1.3; the second decimal is lost on
    // saving.
    EXPECT_DOUBLE_EQ(m_ini.readDouble("S", "double"), 1.3);
    EXPECT_TRUE(m_ini.readBool("S", "flag"));
    EXPECT_EQ(m_ini.readInt("S", "int", 0), -123);
    // A new file is written the way the stored files are: CRLF lines.
    EXPECT_EQ(readFile(iniFile()).substr(0, 11), "[S]\r\nempty=");
}

TEST_F(AccessIniTest, BareNamesLiveInTheProgramFolderWhateverTheCurrentDirectory) {
    fs::create_directories(m_root / "elsewhere");
    // The current directory is neither the program folder nor its parent, so a file created
    // relative to it would show up in the last check.
    fs::current_path(m_root / "elsewhere");
    TAccessIni ini;
    ini.setFileName("default.ini");
    EXPECT_EQ(fs::path(ini.getFileName()), programDir() / "default.ini");
    ASSERT_TRUE(ini.writeInt("S", "k", 1));
    EXPECT_TRUE(fs::exists(programDir() / "default.ini"));
    EXPECT_FALSE(fs::exists(m_root / "elsewhere" / "default.ini"));
}

TEST_F(AccessIniTest, BareNamesAreFoundCaseInsensitively) {
    writeFile(programDir() / "PC.INI", "[S]\r\nk=v\r\n");
    TAccessIni ini;
    ini.setFileName("pc.ini");
    // The file exists in upper case and is asked for in lower case; the accessor must report the
    // spelling on disk.
    EXPECT_EQ(fs::path(ini.getFileName()), programDir() / "PC.INI");
    EXPECT_EQ(ini.readString("S", "k", ""), "v");
}

TEST_F(AccessIniTest, NamesWithABackslashGoThroughThePathResolver) {
    TAccessIni drive;
    drive.setFileName("C:\\corvane_port_map.cfg");
    // The drive letter becomes a lower-case folder below the drive root, so "C:\" leads to "c".
    EXPECT_EQ(fs::path(drive.getFileName()), driveDir() / "c" / "corvane_port_map.cfg");

    // A relative name with a backslash depends on the current directory.
    fs::create_directories(m_root / "cwd" / "Default");
    fs::current_path(m_root / "cwd");
    TAccessIni relative;
    relative.setFileName("Default\\default.cfg");
    ASSERT_TRUE(relative.writeString("AUTO_HANDLER", "CATALOG", "1"));
    EXPECT_TRUE(fs::exists(m_root / "cwd" / "Default" / "default.cfg"));
    EXPECT_FALSE(fs::exists(programDir() / "Default" / "default.cfg"));
}

// An accessor not bound to a file does not throw: reads fall back to the caller's default and
// writes return false.
TEST_F(AccessIniTest, WithoutAFileNameReadsGiveDefaultsAndWritesFail) {
    TAccessIni ini;
    EXPECT_EQ(ini.getFileName(), "");
    EXPECT_EQ(ini.readString("S", "k", "d"), "d");
    EXPECT_EQ(ini.readInt("S", "k", 4), 4);
    EXPECT_FALSE(ini.writeString("S", "k", "v"));
}

TEST_F(AccessIniTest, ReadHexFromFileTakesAtMostThreeCharacters) {
    struct Case {
        std::optional<std::string> content;  // nullopt: no file
        std::int32_t expected;
    };
    // Leading white space does not use up the three characters: "1a2b" stops at 0x1a2, while the
    // blanks and line break before "7f" are skipped. Text without hexadecimal digits and a missing
    // file both give 0.
    const std::vector<Case> cases = {
        {"1a2b", 0x1a2}, {"  \n7f\n", 0x7f}, {"FFF", 0xfff}, {"5", 5}, {"zz", 0}, {"", 0},
        {std::nullopt, 0},
    };
    const auto file = driveDir() / "c" / "pc.ini";
    for (const auto& c : cases) {
        std::error_code ec;
        // Without this the missing-file case would read what the case before it wrote.
        fs::remove(file, ec);
        if (c.content) writeFile(file, *c.content);
        EXPECT_EQ(TAccessIni::readHexFromFile("C:\\pc.ini"), c.expected) << c.content.value_or("<missing>");
        // The same answer again shows that reading neither changes the file nor depends on an
        // earlier read.
        EXPECT_EQ(TAccessIni::readHexFromFile("C:\\pc.ini"), c.expected) << "second read";
    }
}

}  // namespace
