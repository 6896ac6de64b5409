// A program's own arguments beside the toolkit's: the toolkit's options, with one dash or two
// and with their values, are left out; everything else is the program's, for its reader to take
// or refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/program_arguments.h"

namespace {

struct Case {
    const char* name;
    std::vector<std::string> argv;  // after the program's name
    std::vector<std::string> own;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ProgramArguments : public ::testing::TestWithParam<Case> {};

TEST_P(ProgramArguments, AreWhatTheToolkitDoesNotTake) {
    const Case& c = GetParam();
    std::vector<std::string> text = {"program"};
    text.insert(text.end(), c.argv.begin(), c.argv.end());
    std::vector<char*> argv;
    for (std::string& t : text) argv.push_back(t.data());
    EXPECT_EQ(platform::ownArguments(int(argv.size()), argv.data(), {"--screenshot", "--timeout"}), c.own);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProgramArguments,
    ::testing::Values(
        Case{"OwnWithTheirValues", {"--sim", "--screenshot", "x.png", "--timeout", "5"}, {"--sim", "--screenshot", "x.png", "--timeout", "5"}},
        Case{"ThePlatformWithOneDashOrTwo", {"-platform", "offscreen", "--sim", "--platform", "xcb"}, {"--sim"}},
        Case{"ToolkitFlagsAndValuesAfterEquals", {"-reverse", "--widgetcount", "-style=fusion", "-style", "fusion", "--quit"}, {"--quit"}},
        // What is neither the program's nor the toolkit's goes to the program's reader to refuse.
        Case{"AWordOfNoOne", {"foo", "--sim"}, {"foo", "--sim"}},
        Case{"ALookAlike", {"-platformx", "--platform=offscreen", "-sim"}, {"-platformx", "--platform=offscreen", "-sim"}},
        // A value of the program's is its own, whatever it looks like.
        Case{"AValueThatLooksLikeAToolkitOption", {"--screenshot", "-reverse"}, {"--screenshot", "-reverse"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The platform named on the command line, which the programs a program starts are handed: the
// toolkit's reading of it (one dash or two, the last one named), nothing for a look-alike or an
// option without its value.
TEST(ToolkitPlatform, IsTheOneTheToolkitTakes) {
    struct Platform {
        std::vector<std::string> argv;
        std::string platform;
    };
    const Platform table[] = {
        {{"--sim"}, ""},
        {{"-platform", "offscreen", "--sim"}, "offscreen"},
        {{"--sim", "--platform", "xcb"}, "xcb"},
        {{"-platform", "xcb", "--platform", "offscreen"}, "offscreen"},
        {{"-platformx", "offscreen", "--platform=offscreen"}, ""},
        {{"--sim", "-platform"}, ""},
    };
    for (const Platform& p : table) {
        std::vector<std::string> text = {"program"};
        text.insert(text.end(), p.argv.begin(), p.argv.end());
        std::vector<char*> argv;
        for (std::string& t : text) argv.push_back(t.data());
        EXPECT_EQ(platform::toolkitPlatform(int(argv.size()), argv.data()), p.platform) << ::testing::PrintToString(p.argv);
    }
}

}  // namespace
