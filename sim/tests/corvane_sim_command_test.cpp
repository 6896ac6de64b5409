// The corvane-sim command as a user meets it: help, one-line answers, arguments refused with
// their name, an injected unplug that unplugs, the fault file it writes, names never paths,
// and the logical store exported for outside checkers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>

#include "platform/lock_file.h"
#include "platform/named_lock.h"
#include "platform/scsi_transport.h"
#include "platform/tests/as_other_user.h"
#include "platform/tests/lock_holding_process.h"
#include "sim/fixture_generator.h"
#include "sim/sim_line_registry.h"
#include "sim/usb_line.h"
#include "sim_test_support.h"

using namespace simtest;
using namespace std::chrono_literals;

namespace {

std::filesystem::path cli() { return binDir() / "corvane-sim"; }

constexpr std::uint32_t kCapacity = 16384;  // sectors: 8 MiB

// A line of one hub with dev01 (u3, 8 MiB store) on port 1 and dev02 on port 2.
class SimCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sim({"create", "--hubs", "1", "--ports", "4", "--devices", "2", "--capacity", std::to_string(kCapacity)}), 0)
            << errors;
    }
    int sim(std::vector<std::string> args) {
        args.insert(args.begin(), {"--line", tmp.path().string()});
        return run(cli(), args, &output, &errors);
    }
    TempDir tmp;
    std::string output, errors;
};

std::size_t lines(const std::string& text) { return std::size_t(std::count(text.begin(), text.end(), '\n')); }

TEST(SimCommandHelpTest, EveryCommandHasHelpAndTheOverviewNamesThemAll) {
    const std::vector<std::string> all = {"create", "list", "plug", "unplug", "fault", "dump", "check", "held", "export", "generate", "help"};
    std::string overview;
    ASSERT_EQ(run(cli(), {"help"}, &overview), 0);
    for (const auto& c : all) {
        EXPECT_NE(overview.find("\n  " + c + " "), std::string::npos) << c << " missing from the overview:\n" << overview;
        std::string viaHelp, viaOption;
        EXPECT_EQ(run(cli(), {"help", c}, &viaHelp), 0) << c;
        EXPECT_EQ(run(cli(), {c, "--help"}, &viaOption), 0) << c;
        EXPECT_EQ(viaHelp, viaOption) << c;
        EXPECT_EQ(viaHelp.rfind("usage: corvane-sim [--line DIR] " + c, 0), 0u) << viaHelp;
    }
    std::string text;
    ASSERT_EQ(run(cli(), {"--help"}, &text), 0);
    EXPECT_EQ(text, overview);
    std::string errors;
    EXPECT_EQ(run(cli(), {"help", "nosuch"}, &text, &errors), 2);
    EXPECT_EQ(run(cli(), {"nosuch"}, &text, &errors), 2);
    EXPECT_NE(errors.find("unknown command 'nosuch'"), std::string::npos) << errors;
    EXPECT_EQ(run(cli(), {}, &text, &errors), 2) << "no command: the overview on stderr, and a usage status";
    EXPECT_EQ(errors, overview);
    EXPECT_EQ(text, "");
}

TEST(SimCommandHelpTest, FaultHelpHoldsTheRuleGrammarAndTheSampleGeometryGenerates) {
    std::string text;
    ASSERT_EQ(run(cli(), {"help", "fault"}, &text), 0);
    for (const char* word : {"op=", "sub=", "nth=", "count=", "action=", "phase=", "sense=", "delay_ms=", "ms_per_mib=",
                             "unplug", "--bad", "--clear"})
        EXPECT_NE(text.find(word), std::string::npos) << word;
    // Every action the help names is one the rule parser takes.
    for (const char* action : {"fail", "timeout", "check", "unplug", "delay"})
        EXPECT_TRUE(sim::parseFaultRule(std::string("action=") + action, nullptr)) << action;

    ASSERT_EQ(run(cli(), {"help", "generate"}, &text), 0);
    auto sample = binDir() / "sim" / "sample-geometry.ini";
    EXPECT_NE(text.find(sample.string()), std::string::npos) << text;
    TempDir tmp;
    std::string errors;
    ASSERT_EQ(run(cli(), {"generate", sample.string(), tmp.path().string()}, &text, &errors), 0) << errors;
    EXPECT_EQ(lines(text), 1u) << text;
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "FLASH_LIST_00/2311/FlashList/2311/SAMPLE-U3.txt"));
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "CODE_BANK_00/2311/directory.ini"));
    ASSERT_EQ(run(cli(), {"--line", (tmp.path() / "line").string(), "create", "--devices", "1", "--profile",
                          (tmp.path() / "profile.ini").string()}, &text, &errors), 0)
        << errors;
}

TEST_F(SimCommandTest, ArgumentsAreRefusedNamingTheArgument) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> says;
    };
    const std::vector<Case> cases = {
        {{"create", "--hubs", "x"}, 2, {"--hubs takes a number 1-16, not 'x'"}},
        {{"create", "--ports", "99"}, 2, {"--ports takes a number 1-32, not '99'"}},
        {{"create", "--capacity"}, 2, {"--capacity needs a value"}},
        {{"create", "--hubs", "1", "--ports", "2", "--devices", "3"}, 2, {"3 devices do not fit on 2 ports"}},
        {{"create", "--profile", "nosuch"}, 2, {"unknown profile 'nosuch'", "u3", "c21", "c16", "c26", "foreign", "FILE.ini"}},
        {{"plug", "dev01", "1", "x"}, 2, {"PORT takes a number"}},
        {{"plug", "dev01", "0", "1"}, 2, {"HUB takes a number 1-16, not '0'"}},
        {{"plug", "nosuch"}, 1, {"the line has no device nosuch"}},
        {{"plug", "dev01", "9", "9"}, 1, {"no port 9:9: the line's ports are hub 1 port 1-4"}},
        {{"plug", "dev01", "1", "5"}, 1, {"no port 1:5: the line's ports are hub 1 port 1-4"}},
        {{"unplug"}, 2, {"takes one device NAME"}},
        {{"fault", "dev01", "op=0x2A", "action=explode"}, 2, {"explode"}},
        {{"export", "dev01", "out.img", "--first", "x"}, 2, {"--first takes a number"}},
        {{"export", "dev01", "out.img", "--first", "16384"}, 2, {"past the store's last sector 16383"}},
        {{"export", "dev01", "out.img", "--first", "16300", "--sectors", "100"}, 2, {"runs past the store's 16384 sectors"}},
        {{"generate", "only-one.ini"}, 2, {"takes GEOMETRY.ini and FOLDER"}},
        {{"list", "extra"}, 2, {"takes no arguments"}},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(sim(c.args), c.status) << shown << errors;
        for (const auto& s : c.says) EXPECT_NE(errors.find(s), std::string::npos) << shown << "\n" << errors;
    }
}

TEST_F(SimCommandTest, ChangesAnswerInOneLine) {
    const std::vector<std::vector<std::string>> commands = {
        {"unplug", "dev02"},
        {"plug", "dev02", "1", "4"},
        {"unplug", "dev01"},
        {"plug", "dev01"},
        {"fault", "dev01", "op=0x28", "nth=2", "action=check", "sense=03/11/00"},
        {"fault", "dev01", "--bad", "0:0:5"},
        {"fault", "dev01", "--clear"},
        {"export", "dev01", (tmp.path() / "dev01.img").string(), "--sectors", "8"},
    };
    for (const auto& c : commands) {
        ASSERT_EQ(sim(c), 0) << c[0] << ": " << errors;
        EXPECT_EQ(lines(output), 1u) << c[0] << ":\n" << output;
        EXPECT_TRUE(errors.empty()) << errors;
    }
    ASSERT_EQ(sim({"list"}), 0);
    EXPECT_NE(output.find("port 1: dev01"), std::string::npos) << "the first free port:\n" << output;
    EXPECT_NE(output.find("port 4: dev02"), std::string::npos) << output;
}

// A plug where the device already is, or an unplug of a device that is not plugged in, says so and
// changes nothing: no new generation of the line, no power-on of the device.
TEST_F(SimCommandTest, APlugOrUnplugThatChangesNothingSaysSo) {
    const auto line = [&] { return sim::readFile(tmp.path() / "line.ini", nullptr).value_or(""); };
    const struct {
        std::vector<std::string> command;
        std::string said;
    } cases[] = {
        {{"plug", "dev01", "1", "1"}, "dev01 is already plugged into hub 1 port 1; nothing changed\n"},
        {{"plug", "dev02"}, "dev02 is already plugged into hub 1 port 2; nothing changed\n"},
        {{"unplug", "dev02"}, "unplugged dev02 (was hub 1 port 2)\n"},
        {{"unplug", "dev02"}, "dev02 is not plugged in; nothing changed\n"},
        {{"plug", "dev02", "1", "3"}, "plugged dev02 into hub 1 port 3\n"},
        {{"plug", "dev02", "1", "3"}, "dev02 is already plugged into hub 1 port 3; nothing changed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command[0] + " " + c.command[1]);
        const std::string before = line();
        ASSERT_EQ(sim(c.command), 0) << errors;
        EXPECT_EQ(output, c.said);
        EXPECT_EQ(errors, "");
        if (c.said.ends_with("nothing changed\n")) EXPECT_EQ(line(), before);
    }
}

TEST_F(SimCommandTest, AMalformedBadBlockIsRefusedAndTheDeviceStillOpens) {
    for (const char* bad : {"0:0", "a:b:c", "0:0:-1", "0:1:5", "3:0:5", "0:0:256", "0:0:5:1"}) {
        EXPECT_EQ(sim({"fault", "dev01", "--bad", bad}), 2) << bad;
        EXPECT_FALSE(errors.empty()) << bad;
        EXPECT_FALSE(std::filesystem::exists(tmp.path() / "devices/dev01/faults.ini")) << bad << " left a fault file";
    }
    ASSERT_EQ(sim({"fault", "dev01", "--bad", "0:0:255"}), 0) << errors;
    std::string error;
    auto dev = sim::SimDevice::open(tmp.path() / "devices/dev01", &error);
    ASSERT_TRUE(dev) << error;
    EXPECT_EQ(dev->nand().blockClass({0, 0, 255}), sim::BlockClass::GrownBad);
}

// A block grown bad stays bad until the device is made anew: --clear drops the rules only.
// Nothing opens the device for writing before the clear, so only the fault file can keep it.
TEST_F(SimCommandTest, ClearDropsTheRulesAndABlockGrownBadStaysBad) {
    ASSERT_EQ(sim({"fault", "dev01", "--bad", "0:0:5"}), 0) << errors;
    ASSERT_EQ(sim({"fault", "dev01", "op=0x28", "count=0", "action=fail"}), 0) << errors;
    ASSERT_EQ(sim({"fault", "dev01", "--clear"}), 0) << errors;
    EXPECT_EQ(output, "dev01: fault rules cleared (blocks grown bad stay bad)\n");

    EXPECT_EQ(sim({"check", "dev01"}), 1) << output;
    EXPECT_NE(output.find("grown-bad block CE 0 plane 0 block 5 is in no defect table"), std::string::npos) << output;
    ASSERT_EQ(sim({"dump", "dev01"}), 0) << errors;
    EXPECT_NE(output.find(" 0:0:5"), std::string::npos) << "the bad blocks list it:\n" << output;
    EXPECT_EQ(output.find("  fault "), std::string::npos) << "no rule is left:\n" << output;

    std::string error;
    auto dev = sim::SimDevice::open(tmp.path() / "devices/dev01", &error);
    ASSERT_TRUE(dev) << error;
    EXPECT_EQ(dev->nand().blockClass({0, 0, 5}), sim::BlockClass::GrownBad);
    EXPECT_TRUE(dev->faults().empty());
    dev.reset();

    // Cleared again, and once more grown: the block is still bad, and so is the new one.
    ASSERT_EQ(sim({"fault", "dev01", "--clear"}), 0) << errors;
    ASSERT_EQ(sim({"fault", "dev01", "--bad", "0:0:6"}), 0) << errors;
    ASSERT_EQ(sim({"dump", "dev01"}), 0) << errors;
    EXPECT_NE(output.find(" 0:0:5 0:0:6"), std::string::npos) << output;
}

// A fault file that keeps the device from opening is what --clear mends: rules that do not
// read and list entries that name no block go, the blocks it names stay bad, and a file that
// does not read at all goes whole. Each is said.
TEST_F(SimCommandTest, ClearMendsAFaultFileThatKeepsTheDeviceFromOpening) {
    struct Case {
        const char* text;
        const char* says;
        bool grownKept;
    };
    const std::vector<Case> cases = {
        {"[FAULTS]\nRULE1=action=explode\n[BAD]\nGROWN=0:0:5, x:y\n", "dropped the grown entry 'x:y'", true},
        {"[BAD]\nGROWN=0:0:5\nnot a key\n", "removed, with any block it listed as grown bad", false},
    };
    const auto folder = tmp.path() / "devices/dev02";
    for (const auto& c : cases) {
        {
            std::ofstream(folder / "faults.ini") << c.text;
        }
        std::string error;
        EXPECT_FALSE(sim::SimDevice::open(folder, &error)) << c.text;
        EXPECT_NE(error.find("corvane-sim fault dev02 --clear"), std::string::npos) << error;

        ASSERT_EQ(sim({"fault", "dev02", "--clear"}), 0) << c.text << errors;
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
        auto dev = sim::SimDevice::open(folder, &error);
        ASSERT_TRUE(dev) << c.text << error;
        EXPECT_TRUE(dev->faults().empty());
        if (c.grownKept) { EXPECT_EQ(dev->nand().blockClass({0, 0, 5}), sim::BlockClass::GrownBad) << c.text; }
        EXPECT_EQ(std::filesystem::exists(folder / "faults.ini"), c.grownKept) << c.text;
    }
}

TEST_F(SimCommandTest, DumpAndCheckTakeADeviceNameNeverAPath) {
    ASSERT_EQ(sim({"dump", "dev01"}), 0) << errors;
    EXPECT_NE(output.find("device dev01 (CV4411"), std::string::npos) << output;
    for (const std::string command : {"dump", "check"}) {
        for (const std::string& path : {std::string("../line/devices/dev01"), (tmp.path() / "devices/dev01").string(),
                                        std::string("devices/dev01"), std::string("..")}) {
            EXPECT_EQ(sim({command, path}), 1) << command << " " << path;
            EXPECT_NE(errors.find("no device name"), std::string::npos) << errors;
            EXPECT_TRUE(output.empty()) << output;
        }
    }
}

// Every file of a device folder with its size and contents, to see that a look changed nothing.
std::map<std::string, std::string> folderContents(const std::filesystem::path& folder) {
    std::map<std::string, std::string> all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        if (e.is_regular_file()) all[e.path().string()] = sim::readFile(e.path(), nullptr).value_or("?");
    return all;
}

// A device no host has formatted: its firmware finds no system block and the factory-bad
// blocks are in no defect table. The check says so, fails, and leaves the device as it was.
TEST_F(SimCommandTest, CheckSaysWhyADeviceDoesNotBootAndWritesNothing) {
    const auto before = folderContents(tmp.path() / "devices/dev01");
    EXPECT_EQ(sim({"check", "dev01"}), 1) << output << errors;
    // Its store (the profile's) is ready, but its firmware does not boot: said first, as such.
    EXPECT_EQ(output.rfind("dev01: does not boot:\n  no system block (it was never produced, or its format is lost: "
                           "produce it)\n",
                           0),
              0u)
        << output;
    EXPECT_NE(output.find("is in no defect table"), std::string::npos) << output;
    EXPECT_EQ(folderContents(tmp.path() / "devices/dev01"), before);
    EXPECT_EQ(sim({"check"}), 2);
    EXPECT_EQ(sim({"check", "dev09"}), 1) << "no such device";
}

// Every file of a folder with its size and time of change, and the text of the small ones (the
// line's state, the fault file): a change to any of them shows, without reading the images.
std::map<std::string, std::string> fileStamps(const std::filesystem::path& folder) {
    std::map<std::string, std::string> all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file()) continue;
        struct stat st {};
        if (::stat(e.path().c_str(), &st) != 0) continue;
        std::string stamp = std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                            std::to_string(st.st_mtim.tv_nsec);
        if (st.st_size < 65536) stamp += ":" + sim::readFile(e.path(), nullptr).value_or("?");
        all[e.path().string()] = stamp;
    }
    return all;
}

// A block already bad, grown by hand (the page's example followed twice), by the device's own
// wear in a run, or marked by the factory, is said to be so, with the list that holds it, and
// nothing of the line changes: no fault file, no new generation for the holders to reload.
TEST_F(SimCommandTest, ABadBlockAskedForAgainIsSaidWithItsListAndChangesNothing) {
    const auto folder = tmp.path() / "devices/dev01";
    std::string error;
    const auto profile = sim::Profile::load((folder / "profile.ini").string(), &error);
    ASSERT_TRUE(profile) << error;
    const sim::NandModel asMade(*profile);
    ASSERT_FALSE(asMade.badBlocks().empty()) << "the profile marks blocks bad";
    const std::string factory = sim::formatBlockAddress(asMade.badBlocks().front());
    for (const sim::BlockAddress b : {sim::BlockAddress{0, 0, 5}, sim::BlockAddress{0, 0, 9}})
        ASSERT_EQ(asMade.blockClass(b), sim::BlockClass::Good) << sim::formatBlockAddress(b);

    ASSERT_EQ(sim({"fault", "dev01", "--bad", "0:0:5"}), 0) << errors;
    {
        auto dev = sim::SimDevice::open(folder, &error);
        ASSERT_TRUE(dev) << error;
        dev->withLock([](sim::SimDevice& d) { d.nand().markGrownBad({0, 0, 9}); });
    }

    struct Case {
        std::string block, list;
    };
    for (const Case& c : {Case{"0:0:5", "grown-bad"}, Case{"0:0:9", "grown-bad"}, Case{factory, "factory-bad"}}) {
        SCOPED_TRACE(c.block);
        const auto before = fileStamps(tmp.path());
        EXPECT_EQ(sim({"fault", "dev01", "--bad", c.block}), 0) << errors;
        EXPECT_EQ(output, "dev01: block " + c.block + " is already bad, on its " + c.list + " list; nothing changed\n");
        EXPECT_EQ(errors, "");
        EXPECT_EQ(fileStamps(tmp.path()), before);
    }
    ASSERT_EQ(sim({"fault", "dev01", "--bad", "0:0:6"}), 0) << errors;
    EXPECT_EQ(output, "dev01: block 0:0:6 grown bad\n") << "a good block still grows bad";
}

TEST_F(SimCommandTest, AnInjectedUnplugUnplugsTheDeviceFromTheLineUntilItIsPlugged) {
    std::string error;
    ASSERT_TRUE(sim::attachLine(tmp.path(), &error)) << error;
    auto line = sim::attachedLine();
    auto handle = platform::openScsiTransport("sim:dev02", &error);
    ASSERT_TRUE(handle) << error;
    auto before = line->generation();
    ASSERT_EQ(sim({"fault", "dev02", "op=0xCA", "action=unplug"}), 0) << errors;
    ASSERT_TRUE(line->waitForGeneration(before, 10s));

    EXPECT_EQ(chipIdRead(*handle).status, platform::TransportStatus::Gone);
    EXPECT_FALSE(line->state().device("dev02")->plugged()) << "the line knows at once, in this process";
    EXPECT_EQ(chipIdRead(*handle).status, platform::TransportStatus::Gone);
    EXPECT_FALSE(platform::openScsiTransport("sim:dev02", &error)) << "a fresh open fails";
    ASSERT_EQ(sim({"list"}), 0);
    EXPECT_NE(output.find("unplugged: dev02"), std::string::npos) << output;

    before = line->generation();
    ASSERT_EQ(sim({"plug", "dev02"}), 0) << errors;
    ASSERT_TRUE(line->waitForGeneration(before, 10s));
    auto again = platform::openScsiTransport("sim:dev02", &error);
    ASSERT_TRUE(again) << error;
    EXPECT_TRUE(chipIdRead(*again).accepted()) << "the rule fired once; the replugged device answers";
    sim::detachLine();
    platform::sim_registry::remove("dev02");
}

// A delay takes real time only on a device whose profile says [TIMING] REAL_TIME=1: elsewhere the
// command says so, naming the file and the lines that make it take the time; done as it says,
// the device's commands take their delay.
TEST_F(SimCommandTest, ADelayThatTakesNoTimeIsSaidWithTheWayToMakeItTakeTime) {
    const std::vector<std::string> delay = {"fault", "dev01", "op=0xCA", "count=0", "action=delay", "delay_ms=300"};
    ASSERT_EQ(sim(delay), 0) << errors;
    EXPECT_EQ(lines(output), 1u) << output;
    const std::filesystem::path profile = tmp.path() / "devices" / "dev01" / "profile.ini";
    EXPECT_EQ(errors.find("note: dev01's profile has no [TIMING] REAL_TIME=1"), 0u) << errors;
    EXPECT_NE(errors.find("add these two lines to " + profile.string() + "\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("\n[TIMING]\nREAL_TIME=1\n"), std::string::npos) << errors;
    // A rule that acts without the device's time is said nothing of.
    ASSERT_EQ(sim({"fault", "dev02", "op=0xCA", "action=fail"}), 0) << errors;
    EXPECT_EQ(errors, "");

    std::ofstream(profile, std::ios::app) << "[TIMING]\nREAL_TIME=1\n";
    ASSERT_EQ(sim(delay), 0) << errors;
    EXPECT_EQ(errors, "") << "the device takes its time now";
    std::string error;
    ASSERT_TRUE(sim::attachLine(tmp.path(), &error)) << error;
    auto handle = platform::openScsiTransport("sim:dev01", &error);
    ASSERT_TRUE(handle) << error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(chipIdRead(*handle).accepted());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms) << "both rules' delays were slept";
    handle.reset();
    sim::detachLine();
    platform::sim_registry::remove("dev01");
}

std::vector<std::uint8_t> sectors(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n * 512);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::uint8_t(seed + i * 13 + (i >> 9));
    return v;
}

std::vector<std::uint8_t> fileBytes(const std::filesystem::path& p) {
    auto text = sim::readFile(p, nullptr);
    return text ? std::vector<std::uint8_t>(text->begin(), text->end()) : std::vector<std::uint8_t>();
}

TEST_F(SimCommandTest, ExportWritesTheLogicalStoreAsASparseImage) {
    auto head = sectors(16, 1), tail = sectors(8, 2);
    {
        std::string error;
        auto dev = sim::SimDevice::open(tmp.path() / "devices/dev01", &error);
        ASSERT_TRUE(dev) << error;
        ASSERT_TRUE(out(*dev, write10(0, 16), head).good());
        ASSERT_TRUE(out(*dev, write10(kCapacity - 8, 8), tail).good());
    }
    auto image = tmp.path() / "dev01.img";
    ASSERT_EQ(sim({"export", "dev01", image.string()}), 0) << errors;
    auto bytes = fileBytes(image);
    ASSERT_EQ(bytes.size(), kCapacity * 512u);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin()));
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), bytes.end() - std::ptrdiff_t(tail.size())));
    EXPECT_TRUE(std::all_of(bytes.begin() + 16 * 512, bytes.end() - 8 * 512, [](std::uint8_t c) { return c == 0; }));
    struct stat st {};
    ::stat(image.c_str(), &st);
    EXPECT_LT(std::uint64_t(st.st_blocks) * 512, 1024u * 1024) << "8 MiB, 12 KiB of them written: the rest stays a hole";

    ASSERT_EQ(sim({"export", "dev01", image.string(), "--first", "8", "--sectors", "4"}), 0) << errors;
    EXPECT_EQ(fileBytes(image), std::vector<std::uint8_t>(head.begin() + 8 * 512, head.begin() + 12 * 512));

    ASSERT_EQ(sim({"create", "--devices", "1", "--blank", "--profile", "c21"}), 1) << "the folder already holds a line";
    TempDir other;
    ASSERT_EQ(run(cli(), {"--line", other.path().string(), "create", "--devices", "1", "--blank"}, &output, &errors), 0);
    EXPECT_EQ(run(cli(), {"--line", other.path().string(), "export", "dev01", image.string()}, &output, &errors), 1);
    EXPECT_NE(errors.find("no logical store"), std::string::npos) << errors;
}

// What the export is for: an outside checker reads the file system the host wrote.
TEST_F(SimCommandTest, AnExportedFatVolumePassesTheOutsideChecker) {
    std::filesystem::path mkfs, fsck;
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin"}) {
        if (mkfs.empty() && std::filesystem::exists(std::string(dir) + "/mkfs.fat")) mkfs = std::string(dir) + "/mkfs.fat";
        if (fsck.empty() && std::filesystem::exists(std::string(dir) + "/fsck.fat")) fsck = std::string(dir) + "/fsck.fat";
    }
    if (mkfs.empty() || fsck.empty()) GTEST_SKIP() << "dosfstools is not installed (scripts/install-deps.sh installs it)";
    auto volume = tmp.path() / "volume.img";
    ASSERT_EQ(run(mkfs, {"-F", "16", "-s", "1", "-C", volume.string(), "4096"}, &output, &errors), 0) << errors;
    auto bytes = fileBytes(volume);
    {
        auto dev = sim::SimDevice::open(tmp.path() / "devices/dev01", nullptr);
        ASSERT_TRUE(dev);
        const auto& data = bytes;
        for (std::size_t at = 0; at < data.size(); at += 65536) {
            std::size_t n = std::min<std::size_t>(65536, data.size() - at);
            ASSERT_TRUE(out(*dev, write10(std::uint32_t(at / 512), std::uint16_t(n / 512)),
                            std::vector<std::uint8_t>(data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(at + n)))
                            .good());
        }
    }
    auto exported = tmp.path() / "exported.img";
    ASSERT_EQ(sim({"export", "dev01", exported.string(), "--sectors", std::to_string(bytes.size() / 512)}), 0) << errors;
    EXPECT_EQ(fileBytes(exported), bytes);
    EXPECT_EQ(run(fsck, {"-n", exported.string()}, &output, &errors), 0) << output << errors;
}

// A line in a folder other users reach, of the group kGroup (mode 2775: its members take the
// line's lock), with dev01 and dev02; the command also as another user, with what it said.
class SimLineOfAGroupTest : public ::testing::Test {
protected:
    static constexpr gid_t kGroup = 60150;
    static constexpr platform::test_support::OtherUser kHolder{60151, kGroup}, kMember{60152, kGroup},
        kOutsider{60153, 60153};

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
        ASSERT_EQ(run(cli(), {"--line", line.string(), "create", "--hubs", "1", "--ports", "2", "--devices", "2",
                              "--capacity", std::to_string(kCapacity)},
                      &output, &errors),
                  0)
            << errors;
        ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
        ASSERT_EQ(::chown(line.c_str(), 0, kGroup), 0);
        ASSERT_EQ(::chmod(line.c_str(), 02775), 0);
    }
    // The command on the line as `user` (none: root).
    int sim(const std::vector<std::string>& args, const platform::test_support::OtherUser* user = nullptr) {
        std::vector<std::string> all = {"--line", line.string()};
        all.insert(all.end(), args.begin(), args.end());
        if (!user) return run(cli(), all, &output, &errors);
        all.insert(all.begin(), {"--reuid=" + std::to_string(user->uid), "--regid=" + std::to_string(user->gid),
                                 "--clear-groups", cli().string()});
        return run("/usr/bin/setpriv", all, &output, &errors);
    }
    // A program's lock of the line taken in another process (as `user`; none: root), kept until it goes.
    std::unique_ptr<platform::test_support::HoldingProcess> hold(const std::string& lockName,
                                                                 const platform::test_support::OtherUser* user) {
        const std::filesystem::path file = line / (lockName + ".lock");
        const auto take = [lockName, file] { return platform::NamedLock::pinned(lockName, file).release()->try_lock(); };
        return user ? std::make_unique<platform::test_support::HoldingProcess>(*user, take)
                    : std::make_unique<platform::test_support::HoldingProcess>(take);
    }

    TempDir tmp{platform::test_support::folderOtherUsersReach()};
    const std::filesystem::path line = tmp.path() / "line";
    std::string output, errors;
};

// `held` as the line's check asks it: free, or held by the program named as the programs' refusal
// names it (by the lock on the folder once its lock file was removed), whichever user holds it and
// whichever asks; a lock on the folder that others may read, which this user is not shown, is said
// as one that may be no program's. A look makes no lock file.
TEST_F(SimLineOfAGroupTest, HeldNamesTheProgramThatHoldsTheLine) {
    using platform::test_support::OtherUser;
    const struct {
        const char* what;
        const char* lockName;  // held; none: the line is free
        const OtherUser* holder;
        bool fileRemoved;      // an outsider holds no lock: it locks the folder over the line's place
        const OtherUser* asker;
        const char* held;    // what the line is held by
        const char* holder_;  // how its holder is named; empty: by its process
    } cases[] = {
        {"a free line", nullptr, nullptr, false, nullptr, "", ""},
        {"a free line, asked by a member", nullptr, nullptr, false, &kMember, "", ""},
        {"Pressline's lock, another process", "CorvanePressline", nullptr, false, nullptr, "is held by Pressline or Checkline", ""},
        {"Pressline's lock, its file removed", "CorvanePressline", nullptr, true, nullptr, "is held by Pressline or Checkline", ""},
        {"Mendline's lock, another user", "CorvaneMendline", &kHolder, false, nullptr, "is held by Mendline", ""},
        {"another user's, its file removed", "CorvanePressline", &kHolder, true, nullptr, "is held by Pressline or Checkline", ""},
        {"another user's, asked by a member", "CorvanePressline", &kHolder, false, &kMember,
         "is held by Pressline or Checkline", ""},
        // Others may read the line's folder (2775): what the member is not shown may be theirs.
        {"another user's, its file removed, asked by a member", "CorvanePressline", &kHolder, true, &kMember,
         "is kept by a lock on its folder",
         "a process of another user, which the system names to that user and root alone (a program of the line whose "
         "lock file was removed, or a process of any user who may read the folder"},
        {"an outsider's lock over the line's place, asked by a member", "CorvanePressline", &kOutsider, false, &kMember,
         "is kept by a lock on its folder", "; have its user or root end it, and keep those who do not run the line out of "
                                            "the folder (chmod 2770"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<platform::test_support::HoldingProcess> holder;
        if (c.holder == &kOutsider) {
            const std::filesystem::path folder = line;
            const std::int64_t place = platform::folderPlaceOf(line / (std::string(c.lockName) + ".lock"));
            holder = std::make_unique<platform::test_support::HoldingProcess>(kOutsider, [folder, place] {
                const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
                struct flock lock {};
                lock.l_type = F_RDLCK;
                lock.l_whence = SEEK_SET;
                lock.l_start = place;
                lock.l_len = 1;
                return fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
            });
            ASSERT_TRUE(holder->holds());
        } else if (c.lockName) {
            holder = hold(c.lockName, c.holder);
            ASSERT_TRUE(holder->holds());
            if (c.fileRemoved) {
                ASSERT_TRUE(std::filesystem::remove(line / (std::string(c.lockName) + ".lock")));
            }
        }
        const int status = sim({"held"}, c.asker);
        if (!c.lockName) {
            EXPECT_EQ(status, 0) << output << errors;
            EXPECT_EQ(output, "free: no program holds the line in " + line.string() + "\n");
            for (const char* file : {"CorvanePressline.lock", "CorvaneMendline.lock"})
                EXPECT_FALSE(std::filesystem::exists(line / file)) << file << " made by a look";
            continue;
        }
        EXPECT_EQ(status, 3) << output << errors;
        const std::string named = *c.holder_ ? std::string(c.holder_)
                                             : "process " + std::to_string(holder->pid()) + " of user " +
                                                   (c.holder ? "uid 60151" : "root (uid 0)");
        EXPECT_EQ(output.rfind("the line in " + line.string() + " " + c.held + ": ", 0), 0u) << output;
        EXPECT_NE(output.find(named), std::string::npos) << output;
        EXPECT_EQ(lines(output), 1u) << output;
        EXPECT_EQ(errors, "");
        holder.reset();
        std::filesystem::remove(line / (std::string(c.lockName) + ".lock"));
    }
}

// What stands at a lock file's path and is no lock file (another user's FIFO, a link out of the
// folder) leaves `held` untold, said as a program's start says it: the look waits on nothing and
// makes nothing where the link points.
TEST_F(SimLineOfAGroupTest, HeldCannotTellWhatIsNoLockFileAndTouchesNothingThere) {
    const std::filesystem::path fifo = line / "CorvanePressline.lock", link = line / "CorvaneMendline.lock";
    const std::filesystem::path target = tmp.path() / "elsewhere";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(::chown(fifo.c_str(), kHolder.uid, kGroup), 0);
    ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);
    std::filesystem::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), kHolder.uid, kGroup), 0);

    EXPECT_EQ(sim({"held"}), 1) << output << errors;
    EXPECT_EQ(output, "");
    EXPECT_NE(errors.find("corvane-sim: cannot tell whether Pressline or Checkline holds the line in " + line.string() +
                          ": lock file " + fifo.string() + ": not a regular file; it is a FIFO of user uid 60151, mode "
                          "0666; have its owner or root remove it (rm -r " + fifo.string() + ")\n"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("corvane-sim: cannot tell whether Mendline holds the line in " + line.string() +
                          ": lock file " + link.string() + ": cannot open it: "),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("it is a symbolic link of user uid 60151"), std::string::npos) << errors;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target))) << "made through the link";

    // Held all the same by a program that took the line before the FIFO came: that is said.
    std::filesystem::remove(fifo);
    auto holder = hold("CorvanePressline", &kHolder);
    ASSERT_TRUE(holder->holds());
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    EXPECT_EQ(sim({"held"}), 3) << output << errors;
    EXPECT_NE(output.find("process " + std::to_string(holder->pid()) + " of user uid 60151"), std::string::npos) << output;
}

// As a user the line's files keep out: a line behind a folder it may not search is named with that
// folder and what to do, not taken for no line; a drive whose files it may not read is not opened,
// said alike by every look at it, with whose they are and what to do, with a code of its own (the
// station's fault, not the drive's).
TEST_F(SimLineOfAGroupTest, AUserKeptOutIsToldWhichFolderOrFileAndWhatToDo) {
    const std::filesystem::path device = line / "devices" / "dev01";
    for (const char* file : {"profile.ini", "state.ini", "nand.img", "store.img"}) {
        ASSERT_EQ(::chown((device / file).c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod((device / file).c_str(), 0600), 0);
    }
    const std::string refused = "cannot open " + (device / "profile.ini").string() +
                                ": Permission denied (a regular file of user root (uid 0), mode 0600, which this user "
                                "may not read: have its owner or root give the line's files to this user, or to a group "
                                "of the line's users (chgrp -R GROUP " + line.string() + " && chmod -R g+rwX " +
                                line.string() + "), or run as its owner)";
    for (const std::vector<std::string>& look : {std::vector<std::string>{"check", "dev01"}, {"dump", "dev01"},
                                                 {"export", "dev01", (tmp.path() / "dev01.img").string()}}) {
        SCOPED_TRACE(look[0]);
        EXPECT_EQ(sim(look, &kMember), 4) << output << errors;
        EXPECT_EQ(errors, "corvane-sim: dev01 not opened: " + refused + "\n");
        EXPECT_EQ(output, "");
    }
    EXPECT_EQ(sim({"check", "dev02"}, &kMember), 1) << "its own verdict: " << output << errors;
    EXPECT_EQ(output.find("not opened"), std::string::npos) << output;

    // A change of its faults is refused alike, before anything is read or written: the profile it
    // may not read, a fault file it may read but not replace, the line's folder and lock that the
    // change is told to the line's holders through. A plug or unplug, a change of the
    // line alone, is refused by the line's and left as it was.
    ASSERT_EQ(::chown(device.c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod(device.c_str(), 02775), 0);
    ASSERT_EQ(sim({"fault", "dev01", "action=fail", "op=0x28"}), 0) << errors;
    ASSERT_EQ(sim({"unplug", "dev02"}), 0) << errors;
    const auto readText = [](const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string faults = readText(device / "faults.ini");
    ASSERT_EQ(sim({"list"}), 0) << errors;
    const std::string listed = output;
    const std::filesystem::path lock = line / "line.lock";
    const std::string whatToDo = ": have its owner or root give the line's files to this user, or to a group of the "
                                 "line's users (chgrp -R GROUP " + line.string() + " && chmod -R g+rwX " +
                                 line.string() + "), or run as its owner)";
    const struct {
        const char* name;
        std::filesystem::path refused;
        std::string said;  // after "cannot open FILE: Permission denied ("
        bool ofTheLine;    // plug and unplug are refused too
    } cases[] = {
        {"a profile it may not read", device / "profile.ini",
         "a regular file of user root (uid 0), mode 0600, which this user may not read", false},
        {"a fault file it may not replace", device / "faults.ini",
         "a regular file of user root (uid 0), mode 0644, which this user may not read and write", false},
        {"the line's lock it may not take", lock,
         "a regular file of user root (uid 0), mode 0600, which this user may not read and write", true},
        {"the line's folder it may not write", line,
         "a folder of user root (uid 0), mode 2755, which this user may not make files in", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chmod((device / "profile.ini").c_str(), c.refused == device / "profile.ini" ? 0600 : 0644), 0);
        ASSERT_EQ(::chmod((device / "faults.ini").c_str(), c.refused == device / "faults.ini" ? 0644 : 0666), 0);
        ASSERT_EQ(::chown(lock.c_str(), 0, c.refused == lock ? 0 : kGroup), 0);
        ASSERT_EQ(::chmod(lock.c_str(), c.refused == lock ? 0600 : 0660), 0);
        ASSERT_EQ(::chmod(line.c_str(), c.refused == line ? 02755 : 02775), 0);
        const std::string refused = "cannot open " + c.refused.string() + ": Permission denied (" + c.said + whatToDo;
        for (const std::vector<std::string>& change : {std::vector<std::string>{"fault", "dev01", "--bad", "0:0:5"},
                                                       {"fault", "dev01", "action=unplug"}, {"fault", "dev01", "--clear"}}) {
            SCOPED_TRACE(change[2]);
            EXPECT_EQ(sim(change, &kMember), 4) << output << errors;
            EXPECT_EQ(errors, "corvane-sim: dev01 not changed: " + refused + "\n");
            EXPECT_EQ(output, "");
        }
        for (const std::vector<std::string>& change : {std::vector<std::string>{"plug", "dev02"}, {"plug", "dev02", "1", "2"},
                                                       {"unplug", "dev01"}}) {
            if (!c.ofTheLine) break;
            SCOPED_TRACE(change[0] + " " + change[1]);
            EXPECT_EQ(sim(change, &kMember), 4) << output << errors;
            EXPECT_EQ(errors, "corvane-sim: " + change[1] + " not " + change[0] + "ged: " + refused + "\n");
            EXPECT_EQ(output, "");
        }
        EXPECT_EQ(readText(device / "faults.ini"), faults);
        ASSERT_EQ(sim({"list"}), 0) << errors;
        EXPECT_EQ(output, listed) << "the line changed";
    }

    ASSERT_EQ(::chmod(tmp.path().c_str(), 0700), 0);
    for (const std::string command : {"list", "held"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(sim({command}, &kOutsider), 1) << output << errors;
        EXPECT_EQ(errors, "corvane-sim: simulated line " + line.string() + ": this user may not search the folder " +
                              tmp.path().string() + " (user root (uid 0), group root (gid 0), mode 0700): ask its owner "
                              "(user root (uid 0)) or root for access to it\n");
    }
}

}  // namespace
