// The fixture generator: one geometry description gives a profile and flash lists that agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/command_table.h"
#include "sim/fixture_generator.h"
#include "sim_test_support.h"

using namespace simtest;

namespace {

// Turns INI text into a geometry description in two steps, reporting a failure in either with its
// error text. The checks are EXPECT and not ASSERT because ASSERT returns without a value, which a
// function with a result cannot do. A refused description comes back default-constructed, so the
// calling test carries on with the failure already recorded.
sim::GeometryDescription describe(const std::string& text) {
    std::string error;
    auto ini = sim::IniFile::parse(text, &error);
    EXPECT_TRUE(ini) << error;
    auto g = sim::parseGeometryDescription(*ini, &error);
    EXPECT_TRUE(g) << error;
    return g.value_or(sim::GeometryDescription{});
}

// A two-chip U3 part used both as a parsed description and as the input file of the command test.
// The tests read several of its values back: CEs 0 and 1 become a chip count of 2, the bad block
// 1:0:900 means CE 1, plane 0, block 900, and the ID bytes must reappear in the device's reply.
// Changing a value here means changing those expectations too.
const char* kU3 =
    "[device]\nfamily = 0x6000\nchip_id = 0x23111406\nrevision = 0x80\nvariant = v2a\n"
    "[flash]\npart_name = SIMU3-A1\nflash_id = 5A A5 31 32 33 34 00 00 00 00 00 00\nces = 0,1\nplanes = 1\ndies = 1\n"
    "blocks_per_die = 1024\npages_per_block = 256\nsectors_per_page = 8\nfactory_bad = 0:0:17, 1:0:900\n"
    "grown_bad = 0:0:33@2\nweak = 1:0:40:0-255:0x30:3\n"
    "[format]\nzone_size = 1000\nreserved_per_zone = 1\necc_level = 24\nflash_type = 0\ncode_version = V2\n";

TEST(SimFixtureGeneratorTest, U3ListMatchesWhatTheDeviceAnswers) {
    TempDir tmp;
    auto g = describe(kU3);
    std::string error;
    auto written = sim::generateFixture(g, tmp.path(), {}, &error);
    ASSERT_TRUE(written) << error;

    auto list = sim::IniFile::load(tmp.path() / "FLASH_LIST_00/2311/FlashList/2311/SIMU3-A1.txt", &error);
    ASSERT_TRUE(list) << error;
    // The session compares FLASH_ID with the first six C8 bytes as 12 upper-case digits, and
    // PCE with the chips it counts.
    auto dev = sim::SimDevice::createInMemory(*sim::Profile::load((tmp.path() / "profile.ini").string(), &error));
    // The device is built from the generated profile.ini and not from the description in memory,
    // so its reply and the list file are two separate outputs of one run. For this part both
    // should read 5AA531323334, the first six ID bytes.
    auto c8 = in(*dev, cdb({0xC8}), 512);
    EXPECT_EQ(list->get("FLASH_LIST", "FLASH_ID"), sim::hexBytes({c8.data.begin(), c8.data.begin() + 6}));
    EXPECT_EQ(list->get("FLASH_LIST", "PART_NUM"), "SIMU3-A1");
    EXPECT_EQ(list->getUInt("FLASH_LIST", "PCE", 0), 2u);
    EXPECT_EQ(list->getUInt("FLASH_LIST", "CHANNEL", 0), 1u);
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "CODE_BANK_00/2311/directory.ini"));
    // These checks cover the other direction: what the description said about size, bad blocks and
    // ECC must survive being written to profile.ini and loaded again.
    EXPECT_EQ(dev->profile().blocksPerDie, 1024);
    EXPECT_EQ(dev->nand().blockClass({1, 0, 900}), sim::BlockClass::FactoryBad);
    EXPECT_EQ(dev->profile().raw.get("FORMAT", "ECC_LEVEL"), "24");

    // The expectations file is a further output with the same facts in a form that tests can read.
    // Its bad block list keeps the spelling of the description, including the comma and blank,
    // because it is compared as text.
    auto expect = sim::IniFile::load(tmp.path() / "expectations.ini", &error);
    ASSERT_TRUE(expect);
    EXPECT_EQ(expect->getUInt("EXPECT", "CE_COUNT", 0), 2u);
    EXPECT_EQ(expect->get("EXPECT", "FACTORY_BAD"), "0:0:17, 1:0:900");
}

// The sectioned format as the host reads it: lines upper-cased, comma/space/tab tokens, a line
// with more blanks than half its characters ends the file.
TEST(SimFixtureGeneratorTest, C16ListHasOneEntryAndEverySection) {
    TempDir tmp;
    auto g = describe(
        "[device]\nfamily = 0x2300\nchip_id = 0x23161102\nrevision = 0x80\n"
        "[flash]\npart_name = SIMC16-A1\nflash_id = 5A C3 16 26 01\ngroups = 0,2\nblocks_per_die = 128\n"
        "pages_per_block = 64\nsectors_per_page = 8\n");
    std::string error;
    sim::FixtureOptions options;
    // This option adds deliberately odd lists beside the good one; MALFORMED.txt, looked for
    // further down, is one of them.
    options.extraLists = true;
    ASSERT_TRUE(sim::generateFixture(g, tmp.path(), options, &error)) << error;
    auto text = sim::readFile(tmp.path() / "FLASH_LIST_00/4416AA/SIMC16-A1.txt", &error);
    ASSERT_TRUE(text) << error;
    std::vector<std::string> sections;
    std::string entry;
    // This stream hides the command helper of the same name for the rest of the test, so no device
    // command can be sent below this line without renaming it.
    std::istringstream in(*text);
    std::string line, current;
    while (std::getline(in, line)) {
        std::size_t blanks = std::count(line.begin(), line.end(), ' ');
        // Doubling the blanks avoids a division: in a line of 10 characters, 5 blanks pass because
        // 10 <= 11, and 6 fail because 12 > 11. An empty line passes with 0 <= 1. Without this
        // check a badly padded line would cut the list short for the host while this loop still
        // read it to the end.
        ASSERT_LE(blanks * 2, line.size() + 1) << "a line that would end the file early: " << line;
        // A search limited to position 0 is a starts-with test, so a bracket later in a line does
        // not open a section.
        if (line.rfind("[", 0) == 0) {
            current = line;
            sections.push_back(line);
        } else if (current == "[FLASH_LIST]") {
            // Keeps the last line seen inside the section, so the section has to end with the
            // entry itself for the token checks below to hold.
            entry = line;
        }
    }
    EXPECT_EQ(sections.size(), 20u);
    auto tokens = sim::splitList(entry);
    // 38 tokens: the part name, the five ID bytes each as a token of its own, and 32 parameters. A
    // parameter's index is therefore 6 plus its position, which is why the checks below write 1 +
    // 5 + n.
    ASSERT_EQ(tokens.size(), 1u + 5 + 32);
    EXPECT_EQ(tokens[0], "SIMC16-A1");
    EXPECT_EQ(tokens[1] + tokens[2] + tokens[3] + tokens[4] + tokens[5], "5AC3162601");
    // The description has 8 sectors per page, and 8 is 2 to the power 3, hence 03. In the next
    // check groups 0 and 2 make two chips, and 2 is 2 to the power 1, hence 01.
    EXPECT_EQ(tokens[1 + 5 + 2], "03") << "log2 of the sectors per page";
    EXPECT_EQ(tokens[1 + 5 + 18], "01") << "log2 of the chip count";
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "FLASH_LIST_00/4416AA/MALFORMED.txt"));
    auto dir = sim::IniFile::load(tmp.path() / "CODE_BANK_00/4416AA/directory.ini", &error);
    ASSERT_TRUE(dir) << error;
    // The code directory has to be reachable both by part name and by the ID bytes run together,
    // so one section is expected under each.
    EXPECT_TRUE(dir->section("SIMC16-A1"));
    EXPECT_TRUE(dir->section("5AC3162601"));
}

TEST(SimFixtureGeneratorTest, BadDescriptionsAreRefused) {
    // The entries fail for different reasons: no device section, a slash in a part name that also
    // serves as a file name, a block count of 1000, which is not a power of two, and a bad block
    // with two fields where three are needed.
    for (const char* text : {"[flash]\npart_name=X\n", "[device]\nfamily=0x6000\n[flash]\npart_name=A/B\n",
                             "[device]\nfamily=0x6000\n[flash]\npart_name=A\nblocks_per_die=1000\n",
                             "[device]\nfamily=0x6000\n[flash]\npart_name=A\nfactory_bad=1:2\n"}) {
        // Declared inside the loop so that a message left by the previous text cannot satisfy the
        // check for a non-empty error.
        std::string error;
        auto ini = sim::IniFile::parse(text, &error);
        // The text itself must parse as INI; otherwise the refusal below would say nothing about
        // the checks on the description.
        ASSERT_TRUE(ini);
        EXPECT_FALSE(sim::parseGeometryDescription(*ini, &error)) << text;
        EXPECT_FALSE(error.empty());
    }
}

TEST(SimFixtureGeneratorTest, CommandWritesTheFiles) {
    TempDir tmp;
    // The stream is a temporary, so it is flushed and closed at the end of this statement. A named
    // stream would still be open, with the text perhaps in its buffer, when the command reads the
    // file.
    std::ofstream(tmp.path() / "part.ini") << kU3;
    std::string output;
    ASSERT_EQ(run(binDir() / "corvane-sim", {"generate", (tmp.path() / "part.ini").string(), (tmp.path() / "out").string(), "--extra", "--list"},
                  &output), 0);
    EXPECT_NE(output.find("FLASH_LIST_00/2311/FlashList/2311/SIMU3-A1.txt"), std::string::npos) << output;
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "out/FLASH_LIST_00/2311/FlashList/2311/OTHER-PART.txt"));
    // A fixture profile by its name; an unknown name is answered with the names there are.
    ASSERT_EQ(run(binDir() / "corvane-sim", {"generate", "c21-tiny", (tmp.path() / "c21").string()}, &output), 0);
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "c21/FlashList/2321/Normal/LLFFlashConfig.txt"));
    std::string errors;
    EXPECT_EQ(run(binDir() / "corvane-sim", {"generate", "c16-nosuch", (tmp.path() / "none").string()}, &output, &errors), 1);
    EXPECT_NE(errors.find("'c16-nosuch'; the fixture profiles are c16-tiny, "), std::string::npos) << errors;
    // An unknown name has to be refused before the output folder is made, so a mistyped call
    // leaves nothing behind.
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "none"));
}

// Intel HEX as the generator writes it: 16-byte data records, type 04 above 64 KiB, type 01.
std::optional<std::string> parseHex(const std::string& text) {
    // Grows as data records arrive. A file whose records are well formed but carry no data yields
    // an empty image, which differs from the nullopt returned for a damaged record.
    std::string image;
    // The upper 16 address bits from the latest type 04 record. They apply to the data records
    // after it until another one replaces them, and start at 0 for images that need none.
    std::uint32_t upper = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // getline removes the line feed but keeps the carriage return of a CRLF file, which would
        // otherwise upset the length test below.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The shortest record has a colon and ten digits: one byte of count, two of offset, one of
        // type and one of checksum. The end record :00000001FF is exactly that long.
        if (line.size() < 11 || line[0] != ':') return std::nullopt;
        std::vector<std::uint8_t> b;
        for (std::size_t i = 1; i + 1 < line.size(); i += 2) b.push_back(std::uint8_t(std::stoul(line.substr(i, 2), nullptr, 16)));
        unsigned sum = 0;
        for (auto x : b) sum += x;
        // The count byte covers the data alone, so the record holds five bytes more. The checksum
        // makes all bytes add up to a multiple of 256: in :00000001FF, 01 + FF is 0x100, whose low
        // byte is 0.
        if (b.size() != std::size_t(b[0]) + 5 || (sum & 0xFF) != 0) return std::nullopt;
        const std::uint32_t offset = std::uint32_t(b[1] << 8 | b[2]);
        if (b[3] == 0x04) upper = std::uint32_t(b[4] << 8 | b[5]);
        // Runs after the type 04 case so that the new upper half is kept before the record is
        // passed over. The end record is skipped in the same way.
        if (b[3] != 0x00) continue;
        // Widened before the shift. With an upper half of 0x0001 and an offset of 0x0010 the data
        // goes to 0x10010.
        const std::size_t at = (std::size_t(upper) << 16) + offset;
        // The image only ever grows, so records may come in any address order. Bytes between
        // records that no record covers stay 0xFF.
        if (image.size() < at + b[0]) image.resize(at + b[0], '\xFF');
        for (std::size_t i = 0; i < b[0]; ++i) image[at + i] = char(b[4 + i]);
    }
    return image;
}

TEST(SimFixtureGeneratorTest, Usb2PartsGetTheirCodeImagesAndDirectoryKeys) {
    // A fixture, the folder its images are written to, and for each image the tag its contents
    // start with.
    struct Case {
        const char* fixture;
        const char* folder;
        std::vector<std::pair<const char*, const char*>> images;  // file, tag
    };
    const Case cases[] = {
        {"c16-2ce", "4416AA", {{"SORT1.hex", "SIM:SORT1"}, {"SORT2.bin", "SIM:SORT2"}, {"ERASE.hex", "SIM:ERASE"},
                               {"FDM.bin", "SIM:FDM"}, {"SEARCH.hex", "SIM:SEARCH"}}},
        {"c26-fresh", "4426A", {{"SWAP.bin", "SIM:SWAP"}, {"ERASE.hex", "SIM:ERASE"}, {"FDM.bin", "SIM:FDM"}}},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        std::string error;
        auto g = sim::namedFixture(c.fixture, &error);
        ASSERT_TRUE(g) << error;
        ASSERT_TRUE(sim::generateFixture(*g, tmp.path(), {}, &error)) << error;
        const auto bank = tmp.path() / "CODE_BANK_00" / c.folder;
        auto dir = sim::IniFile::load(bank / "directory.ini", &error);
        ASSERT_TRUE(dir) << error;
        for (const auto& [file, tag] : c.images) {
            auto text = sim::readFile(bank / file, nullptr);
            ASSERT_TRUE(text) << file;
            // A .hex file is converted back to its bytes, while a .bin file already is the image,
            // so the checks below treat both alike.
            auto bytes = std::string(file).find(".hex") != std::string::npos ? parseHex(*text) : text;
            ASSERT_TRUE(bytes) << file << " does not parse back";
            EXPECT_EQ(bytes->compare(0, std::strlen(tag), tag), 0) << file;
            // The expected image is built at the size that was read, so this comparison covers the
            // contents and not the length. The length of FDM.bin is checked separately below.
            std::string expected = sim::fixtureCodeImage(tag, file, bytes->size());
            // Offsets 304 to 511 are the 208 bytes that the generator leaves zero in this image,
            // so the expected copy is blanked there before the two are compared.
            if (std::string(tag) == "SIM:FDM") std::fill(expected.begin() + 304, expected.begin() + 512, '\0');
            EXPECT_TRUE(*bytes == expected) << file << " differs from the image it stands for";
            // Both sections name the file: the part number and the flash ID text.
            bool named = false;
            // Searches by value, whatever the key, and accepts the bare file name or the folder
            // and file joined by a backslash. Only the ID section is searched; the part number
            // section is held to it by the equal key count below.
            for (const auto& [key, value] : dir->section("5AC3162601")->keys)
                named |= value == file || value == std::string(c.folder) + "\\" + file;
            EXPECT_TRUE(named) << file;
            EXPECT_EQ(dir->section(g->profile.partName)->keys.size(), dir->section("5AC3162601")->keys.size());
        }
        if (std::string(c.folder) == "4416AA") {
            auto fdm = sim::readFile(bank / "FDM.bin", nullptr);
            EXPECT_EQ(fdm->size(), 61440u) << "what the two FDM blocks hold";
            EXPECT_EQ(fdm->substr(304, 208), std::string(208, '\0')) << "the header is left to the engine";
            EXPECT_EQ(dir->get("5AC3162601", "CODE_SWAP"), "4416AA\\SEARCH.hex");
            // These files are written with the default options, in a folder of their own beside
            // the good images. Just the two that parseHex refuses are parsed afterwards; for the
            // other four the test checks that they exist.
            for (const char* bad : {"bad-checksum.hex", "past-4mib.hex", "short-record.hex", "no-data.hex", "mixed-02-04.hex", "mixed-04-02.hex"})
                EXPECT_TRUE(std::filesystem::exists(bank / "malformed" / bad)) << bad;
            EXPECT_FALSE(parseHex(*sim::readFile(bank / "malformed/bad-checksum.hex", nullptr))) << "the checksum is wrong";
            EXPECT_FALSE(parseHex(*sim::readFile(bank / "malformed/short-record.hex", nullptr)));
        }
    }
}

TEST(SimFixtureGeneratorTest, EveryUsb2FixtureProfileMakesADevice) {
    // The version and produced columns are compared for C26 rows alone; in C16 rows they are
    // fillers.
    struct Expect {
        const char* fixture;
        std::uint32_t version;
        std::uint8_t produced;
        int chips;
    };
    const Expect cases[] = {
        {"c16-tiny", 0, 0, 1},     {"c16-2ce", 0, 0, 2},   {"c16-interleave", 0, 0, 2}, {"c16-big", 0, 0, 2},
        {"c16-many-bad", 0, 0, 1}, {"c16-slow", 0, 0, 1},  {"c26-fresh", 0x10000, 0, 1}, {"c26-rom", 0, 0, 1},
        {"c26-produced", 0x10000, 0x80, 1},                 {"c26-refuse", 0x10000, 0, 1},
    };
    // Keeps the table complete: a new fixture named with either prefix fails here until it gets a
    // row.
    ASSERT_EQ(std::size(cases), sim::namedFixtures("c16-").size() + sim::namedFixtures("c26-").size());
    for (const auto& c : cases) {
        std::string error;
        auto g = sim::namedFixture(c.fixture, &error);
        ASSERT_TRUE(g) << c.fixture << ": " << error;
        EXPECT_EQ(g->profile.ceCount(), c.chips) << c.fixture;
        auto dev = sim::SimDevice::createInMemory(g->profile);
        auto ca = in(*dev, cdb({0xCA}), 512);
        ASSERT_TRUE(ca.good()) << c.fixture;
        if (g->profile.family == sim::Family::C26) {
            // In the chip ID reply the version is a big-endian word at byte 16 and the produced
            // flag is byte 128.
            EXPECT_EQ(be32(ca.data, 16), c.version) << c.fixture;
            EXPECT_EQ(ca.data[128], c.produced) << c.fixture;
        }
    }
    std::string error;
    EXPECT_FALSE(sim::namedFixture("c16-nosuch", &error));
    EXPECT_NE(error.find("c16-nosuch"), std::string::npos);
    auto bigPart = sim::namedFixture("c16-big", &error);
    EXPECT_GT(bigPart->profile.derivedCapacity(), 4194304u) << "FAT32 with well over 65525 clusters";
}

}  // namespace

namespace {

// The record of `key` in an LLF configuration file: its labels and values in file order.
std::vector<std::pair<std::string, std::string>> llfRecord(const std::filesystem::path& file, const std::string& key) {
    // A missing file is not reported here: the reads fail and the empty result makes the caller's
    // count check fail.
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        // Splitting at white space means a key must contain no blanks to be found.
        std::istringstream tokens(line);
        std::string first, label, value;
        tokens >> first;
        if (first != key) continue;
        std::vector<std::pair<std::string, std::string>> values;
        while (tokens >> label && label != "end" && tokens >> value) values.emplace_back(label, value);
        return values;
    }
    return {};
}

TEST(SimFixtureGeneratorTest, C21RecordsFollowTheControllersFileLayout) {
    // The expected number of label and value pairs, and a sample of them compared as text, so the
    // number base a field is written in matters as much as its value.
    struct Case {
        const char* fixture;
        const char* file;
        std::size_t values;
        std::vector<std::pair<std::string, std::string>> some;  // label, value as the file shows it
    } cases[] = {
        // 104 values in the Normal file: pages per block and the sentry spacing in decimal, the
        // geometry word G0 (sector shift 3 in bits 24-26) in hexadecimal, the text field.
        {"c21-normal", "Normal", 104, {{"o400", "128"}, {"o424", "64"}, {"o20", "3000000"}, {"o252", "C21"}, {"o454", "0"}}},
        // 103 in the 8LC file, with the page data length at 419 in decimal (12 + 4 x 1148,
        // rounded up to 512 bytes).
        {"c21-8lc", "8LC", 103, {{"o400", "128"}, {"o419", "4608"}, {"o418", "1"}, {"o68", "86"}, {"o431", "0"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        TempDir tmp;
        std::string error;
        auto g = sim::namedFixture(c.fixture, &error);
        ASSERT_TRUE(g) << error;
        ASSERT_TRUE(sim::generateFixture(*g, tmp.path(), {}, &error)) << error;
        // The record key is the 12 ID bytes in lower-case hexadecimal, padded with zeros to 24
        // digits, followed directly by the part name.
        const auto values = llfRecord(tmp.path() / "FlashList/2321" / c.file / "LLFFlashConfig.txt",
                                      "5aa531323334000000000000SIMC21-A1");
        ASSERT_EQ(values.size(), c.values);
        for (const auto& [label, value] : c.some)
            EXPECT_NE(std::find(values.begin(), values.end(), std::make_pair(label, value)), values.end()) << label;
    }
}

// Every quoted include of the non-test sources under `folder` that `allowed` refuses.
std::vector<std::string> includesRefused(const std::string& folder, bool (*allowed)(const std::string&)) {
    std::vector<std::string> refused;
    // The environment variable must name the root of the source tree before these tests run.
    const std::filesystem::path root = std::filesystem::path(std::getenv("CORVANE_SOURCE_DIR")) / folder;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        // Tests are exempt, judged by the name of the folder directly above the file; a file in a
        // folder below tests is still read.
        if (!e.is_regular_file() || e.path().parent_path().filename() == "tests") continue;
        std::ifstream in(e.path());
        std::string line;
        for (int n = 1; std::getline(in, line); ++n) {
            // Looks at quoted includes that start in the first column. Headers in angle brackets
            // pass unseen.
            if (line.rfind("#include \"", 0) != 0) continue;
            if (!allowed(line)) refused.push_back(e.path().filename().string() + ":" + std::to_string(n) + ": " + line);
        }
    }
    return refused;
}

TEST(SimIndependenceTest, TheSimulatorIncludesNoCodeOfTheEngines) {
    // The judge of the engines keeps its own descriptions: only its own and the platform's
    // headers.
    const auto refused = includesRefused("sim", [](const std::string& line) {
        // A list of what is permitted: any other quoted include is refused, even one without a
        // folder.
        return line.rfind("#include \"sim/", 0) == 0 || line.rfind("#include \"platform/", 0) == 0;
    });
    EXPECT_TRUE(refused.empty()) << ::testing::PrintToString(refused);
}

TEST(SimIndependenceTest, TheEnginesAndThePlatformIncludeNothingOfTheSimulator) {
    // A layout both sides shared could be wrong on both without a test failing; and the ground
    // floor does not reach up into the judge. Both take their byte-order helpers from the
    // platform.
    for (const char* folder : {"engines", "platform"}) {
        // The reverse of the rule above: here just the simulator's own headers are refused and
        // other quoted includes are accepted.
        const auto refused = includesRefused(folder, [](const std::string& line) {
            return line.rfind("#include \"sim/", 0) != 0;
        });
        EXPECT_TRUE(refused.empty()) << folder << ": " << ::testing::PrintToString(refused);
    }
}

}  // namespace
