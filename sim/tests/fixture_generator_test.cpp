// The fixture generator: one geometry description gives a profile and flash lists that agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "sim/command_table.h"
#include "sim/fixture_generator.h"
#include "sim_test_support.h"

using namespace simtest;

namespace {

sim::GeometryDescription describe(const std::string& text) {
    std::string error;
    auto ini = sim::IniFile::parse(text, &error);
    EXPECT_TRUE(ini) << error;
    auto g = sim::parseGeometryDescription(*ini, &error);
    EXPECT_TRUE(g) << error;
    return g.value_or(sim::GeometryDescription{});
}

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
    auto c8 = in(*dev, cdb({0xC8}), 512);
    EXPECT_EQ(list->get("FLASH_LIST", "FLASH_ID"), sim::hexBytes({c8.data.begin(), c8.data.begin() + 6}));
    EXPECT_EQ(list->get("FLASH_LIST", "PART_NUM"), "SIMU3-A1");
    EXPECT_EQ(list->getUInt("FLASH_LIST", "PCE", 0), 2u);
    EXPECT_EQ(list->getUInt("FLASH_LIST", "CHANNEL", 0), 1u);
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "CODE_BANK_00/2311/directory.ini"));
    EXPECT_EQ(dev->profile().blocksPerDie, 1024);
    EXPECT_EQ(dev->nand().blockClass({1, 0, 900}), sim::BlockClass::FactoryBad);
    EXPECT_EQ(dev->profile().raw.get("FORMAT", "ECC_LEVEL"), "24");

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
    options.extraLists = true;
    ASSERT_TRUE(sim::generateFixture(g, tmp.path(), options, &error)) << error;
    auto text = sim::readFile(tmp.path() / "FLASH_LIST_00/4416AA/SIMC16-A1.txt", &error);
    ASSERT_TRUE(text) << error;
    std::vector<std::string> sections;
    std::string entry;
    std::istringstream in(*text);
    std::string line, current;
    while (std::getline(in, line)) {
        std::size_t blanks = std::count(line.begin(), line.end(), ' ');
        ASSERT_LE(blanks * 2, line.size() + 1) << "a line that would end the file early: " << line;
        if (line.rfind("[", 0) == 0) {
            current = line;
            sections.push_back(line);
        } else if (current == "[FLASH_LIST]") {
            entry = line;
        }
    }
    EXPECT_EQ(sections.size(), 20u);
    auto tokens = sim::splitList(entry);
    ASSERT_EQ(tokens.size(), 1u + 5 + 32);
    EXPECT_EQ(tokens[0], "SIMC16-A1");
    EXPECT_EQ(tokens[1] + tokens[2] + tokens[3] + tokens[4] + tokens[5], "5AC3162601");
    EXPECT_EQ(tokens[1 + 5 + 2], "03") << "log2 of the sectors per page";
    EXPECT_EQ(tokens[1 + 5 + 18], "01") << "log2 of the chip count";
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "FLASH_LIST_00/4416AA/MALFORMED.txt"));
    auto dir = sim::IniFile::load(tmp.path() / "CODE_BANK_00/4416AA/directory.ini", &error);
    ASSERT_TRUE(dir) << error;
    EXPECT_TRUE(dir->section("SIMC16-A1"));
    EXPECT_TRUE(dir->section("5AC3162601"));
}

TEST(SimFixtureGeneratorTest, BadDescriptionsAreRefused) {
    for (const char* text : {"[flash]\npart_name=X\n", "[device]\nfamily=0x6000\n[flash]\npart_name=A/B\n",
                             "[device]\nfamily=0x6000\n[flash]\npart_name=A\nblocks_per_die=1000\n",
                             "[device]\nfamily=0x6000\n[flash]\npart_name=A\nfactory_bad=1:2\n"}) {
        std::string error;
        auto ini = sim::IniFile::parse(text, &error);
        ASSERT_TRUE(ini);
        EXPECT_FALSE(sim::parseGeometryDescription(*ini, &error)) << text;
        EXPECT_FALSE(error.empty());
    }
}

TEST(SimFixtureGeneratorTest, CommandWritesTheFiles) {
    TempDir tmp;
    std::ofstream(tmp.path() / "part.ini") << kU3;
    std::string output;
    ASSERT_EQ(run(binDir() / "corvane-sim", {"generate", (tmp.path() / "part.ini").string(), (tmp.path() / "out").string(), "--extra", "--list"},
                  &output), 0);
    EXPECT_NE(output.find("FLASH_LIST_00/2311/FlashList/2311/SIMU3-A1.txt"), std::string::npos) << output;
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "out/FLASH_LIST_00/2311/FlashList/2311/OTHER-PART.txt"));
}

}  // namespace
