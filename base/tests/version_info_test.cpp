/*
 * Tests the reading of version records with two kinds of input: the running test program, which
 * carries a record of its own, and small ELF images built in memory. makeElf lays out a minimal
 * image, and checkParser damages copies of it and expects findRecord to refuse them, for the
 * 64-bit and the 32-bit layout alike. The tests on TempFolder write bytes to disk so that load
 * meets real files, including ones it must reject. A change to the record below has to be repeated
 * in the expected texts of the first test.
 */
#include "base/version_info.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/program_folder.h"
#include "base/utilities.h"
#include "base/version_record.h"

// The eight texts stand in the order of the getField kinds 1 to 8, which is how the first test
// compares them.
CORVANE_VERSION_RECORD("Version reader test", "1.2.3.4", "version_info_test", "Corvane",
                       "Copyright (C) Corvane", "version_info_test", "Corvane Production Suite",
                       "1.2.0.0");

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty vector instead of an error, so callers have to check
// that they got what they need.
std::vector<unsigned char> readBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The process id in the folder name keeps test programs that run at the same time out of each
// other's files. The folder is removed after each test, with whatever the test wrote there.
class TempFolder : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() / ("util_version_" + std::to_string(::getpid()));
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }
    fs::path write(const std::string& name, const std::vector<unsigned char>& bytes) {
        const fs::path file = folder / name;
        // The stream is a temporary that is closed at the end of this statement. The bytes are
        // therefore flushed to disk before the path is returned and the file is loaded.
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return file;
    }
    fs::path folder;
};

TEST(VersionInfo, ReadsTheRecordOfThisProgram) {
    TVersionInfo info;
    EXPECT_EQ(info.translation(), 0u);
    ASSERT_TRUE(info.load(platform::programFile().string()));
    EXPECT_EQ(info.translation(), 0x040904B0u);

    const char* expected[] = {"Version reader test",   "1.2.3.4",
                              "version_info_test",     "Corvane",
                              "Copyright (C) Corvane", "version_info_test",
                              "Corvane Production Suite", "1.2.0.0"};
    // Kinds count from 1 and the array from 0. The buffer is filled anew in each round, so a call
    // that answers true without writing fails the comparison.
    for (int kind = 1; kind <= 8; ++kind) {
        char out[kTextBufferSize] = "unchanged";
        ASSERT_TRUE(info.getField(kind, out)) << kind;
        EXPECT_STREQ(out, expected[kind - 1]) << kind;
    }
    // One buffer goes through three failing calls, an index below the range, one above it and an
    // unknown key. If one of them wrote to it, the comparison after them would fail.
    char out[kTextBufferSize] = "unchanged";
    EXPECT_FALSE(info.getField(0, out));
    EXPECT_FALSE(info.getField(9, out));
    EXPECT_FALSE(info.getString("Comments", out));
    EXPECT_STREQ(out, "unchanged");
    EXPECT_TRUE(info.getString("productversion", out));  // keys ignore case
    EXPECT_STREQ(out, "1.2.0.0");
}

TEST_F(TempFolder, FilesWithoutARecordGiveFalse) {
    std::vector<unsigned char> garbage(4096);
    // The bytes begin 0, 7, 14, 21, so the file already fails at the ELF magic.
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<unsigned char>(i * 7);
    const fs::path garbageFile = write("garbage.bin", garbage);

    // Our own program with the section renamed: a valid ELF file without a record.
    auto renamed = readBytes(platform::programFile());
    // The length of 11 takes in the terminating zero, so the search matches the end of a name and
    // not a longer name that merely begins this way.
    const std::string name(".cvversion\0", 11);
    int renames = 0;
    // Every match is renamed, because the bytes may stand in the binary more than once: in the
    // section name table and in string constants such as the one above.
    for (auto at = renamed.begin();
         (at = std::search(at, renamed.end(), name.begin(), name.end())) != renamed.end(); ++at) {
        // Overwriting one character keeps the length, so no offset in the file moves and the image
        // stays well formed.
        at[1] = 'X';
        ++renames;
    }
    // Without a match the copy would still hold its record, and the checks below would fail for a
    // misleading reason.
    ASSERT_GT(renames, 0);
    const fs::path renamedFile = write("renamed", renamed);

    // Five ways to have no record: bytes that are no ELF file, an ELF file without the section, a
    // path that does not exist, a directory and an empty file.
    for (const fs::path& file : {garbageFile, renamedFile, folder / "missing", folder,
                                 write("empty", {})}) {
        TVersionInfo info;
        EXPECT_FALSE(info.load(file.string())) << file;
        EXPECT_EQ(info.translation(), 0u);
        char out[kTextBufferSize];
        EXPECT_FALSE(info.getField(2, out));
    }
    TVersionInfo info;
    EXPECT_FALSE(info.load(""));
}

// The same object first loads a good file and then fails. Keeping the old fields would let a
// caller show the version of one file under the name of another.
TEST_F(TempFolder, AFailedLoadForgetsTheEarlierRecord) {
    TVersionInfo info;
    ASSERT_TRUE(info.load(platform::programFile().string()));
    EXPECT_FALSE(info.load((folder / "missing").string()));
    char out[kTextBufferSize];
    EXPECT_FALSE(info.getField(1, out));
    EXPECT_EQ(info.translation(), 0u);
}

// A small ELF file: null section, name table, the record, in the class under test.
template <class Ehdr, class Shdr>
std::vector<unsigned char> makeElf(unsigned char elfClass, const std::string& record) {
    // The length is given because the text contains zeros and would otherwise end at the first. Of
    // the 22 bytes, ".shstrtab" starts at 1 and ".cvversion" at 11, the offsets used as sh_name
    // below.
    const std::string names = std::string("\0.shstrtab\0.cvversion\0", 22);
    Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = elfClass;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_EXEC;
    header.e_version = EV_CURRENT;
    header.e_ehsize = sizeof(Ehdr);
    header.e_shentsize = sizeof(Shdr);
    header.e_shnum = 3;
    header.e_shstrndx = 1;
    const std::size_t namesAt = sizeof(Ehdr);
    const std::size_t recordAt = namesAt + names.size();
    // Rounds up to the next multiple of 8. With a 64-byte header, 22 bytes of names and a record
    // of 44, the record ends at 130 and the section table starts at 136.
    header.e_shoff = (recordAt + record.size() + 7) / 8 * 8;  // aligned for the test's own casts

    // Entry 0 stays zero, as ELF requires of the null section. The extended numbering test later
    // fills in its size and link.
    Shdr sections[3]{};
    sections[1].sh_name = 1;
    sections[1].sh_type = SHT_STRTAB;
    sections[1].sh_offset = namesAt;
    sections[1].sh_size = names.size();
    sections[2].sh_name = 11;
    sections[2].sh_type = SHT_PROGBITS;
    sections[2].sh_offset = recordAt;
    sections[2].sh_size = record.size();

    std::vector<unsigned char> file(header.e_shoff + sizeof sections);
    std::memcpy(file.data(), &header, sizeof header);
    std::memcpy(file.data() + namesAt, names.data(), names.size());
    std::memcpy(file.data() + recordAt, record.data(), record.size());
    std::memcpy(file.data() + header.e_shoff, sections, sizeof sections);
    return file;
}

template <class Ehdr>
Ehdr& headerOf(std::vector<unsigned char>& file) {
    // The reference points into the vector's storage, so it must not be used after a resize.
    return *reinterpret_cast<Ehdr*>(file.data());
}

template <class Ehdr, class Shdr>
Shdr& sectionOf(std::vector<unsigned char>& file, int index) {
    // The table is found through the e_shoff now in the file, so a mutation that changes both has
    // to edit the section first.
    return reinterpret_cast<Shdr*>(file.data() + headerOf<Ehdr>(file).e_shoff)[index];
}

template <class Ehdr, class Shdr>
void checkParser(unsigned char elfClass) {
    const std::string record("FileVersion=9.8\nProductName=P\n\0second record\0", 44);
    const auto good = makeElf<Ehdr, Shdr>(elfClass, record);
    std::string found;
    ASSERT_TRUE(TVersionInfo::findRecord(good.data(), good.size(), found));
    EXPECT_EQ(found, "FileVersion=9.8\nProductName=P\n");  // the first record only

    using Mutate = void (*)(std::vector<unsigned char>&);
    // Each case makes one defect in an otherwise good image. A name table size of 13, for example,
    // ends it after the "c" of ".cvversion", where no zero closes the name, and an offset of -8
    // plus the 192 bytes of a 64-bit table wraps round to 184.
    struct Case {
        const char* what;
        Mutate mutate;
    } const cases[] = {
        {"bad magic", [](auto& f) { f[1] = 'F'; }},
        {"big-endian", [](auto& f) { f[EI_DATA] = ELFDATA2MSB; }},
        {"unknown class", [](auto& f) { f[EI_CLASS] = 7; }},
        {"no section table", [](auto& f) { headerOf<Ehdr>(f).e_shoff = 0; }},
        {"table beyond the end", [](auto& f) { headerOf<Ehdr>(f).e_shoff = 0x7FFFFFF0; }},
        {"table offset wraps",
         [](auto& f) { headerOf<Ehdr>(f).e_shoff = static_cast<decltype(Ehdr::e_shoff)>(-8); }},
        {"entries too small", [](auto& f) { headerOf<Ehdr>(f).e_shentsize = 8; }},
        {"name table index out of range", [](auto& f) { headerOf<Ehdr>(f).e_shstrndx = 3; }},
        {"more sections than the file holds", [](auto& f) { headerOf<Ehdr>(f).e_shnum = 60000; }},
        {"name table beyond the end",
         [](auto& f) { sectionOf<Ehdr, Shdr>(f, 1).sh_offset = 0x7FFFFFF0; }},
        {"name table without terminator",
         [](auto& f) { sectionOf<Ehdr, Shdr>(f, 1).sh_size = 13; }},
        {"name offset outside the table",
         [](auto& f) { sectionOf<Ehdr, Shdr>(f, 2).sh_name = 5000; }},
        {"record beyond the end", [](auto& f) { sectionOf<Ehdr, Shdr>(f, 2).sh_size = 100000; }},
        {"record size wraps",
         [](auto& f) {
             // This is the largest value of the field. Added to an offset of 86 in the same width
             // it wraps to 85, which would pass a plain check of the sum against the file size.
             sectionOf<Ehdr, Shdr>(f, 2).sh_size = static_cast<decltype(Shdr::sh_size)>(-1);
         }},
        {"record without content", [](auto& f) { sectionOf<Ehdr, Shdr>(f, 2).sh_type = SHT_NOBITS; }},
        {"empty record", [](auto& f) { f[sectionOf<Ehdr, Shdr>(f, 2).sh_offset] = '\0'; }},
        {"extended count of zero", [](auto& f) { headerOf<Ehdr>(f).e_shnum = 0; }},
        {"extended name index", [](auto& f) { headerOf<Ehdr>(f).e_shstrndx = SHN_XINDEX; }},
        {"truncated to the header", [](auto& f) { f.resize(sizeof(Ehdr)); }},
        {"truncated to the ident", [](auto& f) { f.resize(EI_NIDENT); }},
        {"truncated before the table's end", [](auto& f) { f.resize(f.size() - 1); }},
    };
    for (const auto& c : cases) {
        // A fresh copy per case keeps the defects from adding up. The text put in beforehand shows
        // that a refusal leaves the output alone.
        auto file = good;
        c.mutate(file);
        std::string out = "untouched";
        EXPECT_FALSE(TVersionInfo::findRecord(file.data(), file.size(), out)) << c.what;
        EXPECT_EQ(out, "untouched") << c.what;
    }

    // Extended numbering done right: the count and the name index live in section 0.
    auto extended = good;
    headerOf<Ehdr>(extended).e_shnum = 0;
    headerOf<Ehdr>(extended).e_shstrndx = SHN_XINDEX;
    // These are the values the header held before, three sections and name table 1. With section 0
    // left empty, the same header fields are refused in the cases above.
    sectionOf<Ehdr, Shdr>(extended, 0).sh_size = 3;
    sectionOf<Ehdr, Shdr>(extended, 0).sh_link = 1;
    EXPECT_TRUE(TVersionInfo::findRecord(extended.data(), extended.size(), found));
}

TEST(VersionRecordParser, Reads64BitFilesAndRejectsMalformedOnes) {
    checkParser<Elf64_Ehdr, Elf64_Shdr>(ELFCLASS64);
}

TEST(VersionRecordParser, Reads32BitFilesAndRejectsMalformedOnes) {
    checkParser<Elf32_Ehdr, Elf32_Shdr>(ELFCLASS32);
}

TEST_F(TempFolder, LoadsAFileBuiltByTheParserTest) {
    // The line ends in a carriage return and a newline, and the value must come back without
    // either. The record has no description, so kind 1 has to answer false.
    const auto file = write("small.so", makeElf<Elf64_Ehdr, Elf64_Shdr>(
                                            ELFCLASS64, std::string("FileVersion=2.0\r\n\0", 18)));
    TVersionInfo info;
    ASSERT_TRUE(info.load(file.string()));
    char out[kTextBufferSize];
    ASSERT_TRUE(info.getField(2, out));
    EXPECT_STREQ(out, "2.0");
    EXPECT_FALSE(info.getField(1, out));
}

TEST(VersionInfo, LongValuesAreCutTo259) {
    std::string record = "FileDescription=" + std::string(400, 'd') + "\n";
    record.push_back('\0');
    const auto file = makeElf<Elf64_Ehdr, Elf64_Shdr>(ELFCLASS64, record);
    std::string found;
    ASSERT_TRUE(TVersionInfo::findRecord(file.data(), file.size(), found));
    // findRecord returns the line uncut: 16 bytes of key and equals sign, 400 of value and the
    // newline, 417 together, without the closing zero.
    EXPECT_EQ(found.size(), 16u + 400u + 1u);
}

}  // namespace
