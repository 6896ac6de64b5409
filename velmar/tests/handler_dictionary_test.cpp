// The bridge's handler dictionary: what a file gives, how received texts are taken apart and
// matched, and how replies are built.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include "handler/host/tests/dictionary_cuts.h"
#include "platform/ini_profile.h"
#include "platform/program_folder.h"
#include "platform/tests/temp_folder.h"
#include "velmar/handler_dictionary.h"

namespace {

namespace fs = std::filesystem;

// Each test writes a dictionary file into a temporary folder that stands in as the program folder,
// loads it by its bare name and checks what the dictionary then holds or answers. The one
// dictionary object is loaded again and again within a test, so a load must replace all that the
// one before it left. What went wrong with a file is read from lastLoad(), while matching and
// reply building work on the contents of the latest load. The parameterized matching tests derive
// from this fixture and build their command list through make().
class HandlerDictionaryTest : public ::testing::Test {
protected:
    // The members are built before this body runs, so the folder already has its path when it is
    // handed over.
    HandlerDictionaryTest() { platform::setProgramFolder(folder_.path()); }
    // The program folder is reset here, before the members go, so the setting no longer names the
    // temporary folder once that is gone and nothing leaks into later tests.
    ~HandlerDictionaryTest() override { platform::setProgramFolder({}); }

    // An existing file is overwritten. Binary mode keeps each "\r\n" as given, and the stream is a
    // temporary that closes at the end of the statement, so a load or rename on the next line
    // finds the complete text.
    void write(const std::string& name, const std::string& text) {
        std::ofstream(folder_.path() / name, std::ios::binary) << text;
    }
    // A dictionary with the framing and commands "NAME=op,respond".
    THandlerDictionary& make(const std::string& prefix, const std::string& suffix,
                             const std::vector<std::tuple<std::string, int, std::string>>& commands) {
        // STATUS_COUNT=0 is spelled out because a file with a start command and no STATUS_COUNT is
        // refused, and then no test using make() would have commands.
        std::string text = "[STATUS]\r\nSTATUS_COUNT=0\r\n[COMMANDS]\r\nCOMMAND_PREFIX=" + prefix + "\r\nCOMMAND_SUFFIX=" + suffix +
                           "\r\nCOMMAND_COUNT=" + std::to_string(commands.size()) + "\r\n";
        for (std::size_t i = 0; i < commands.size(); ++i) {
            // Entry numbers have at least two digits: 0 gives COMMAND_NAME_00 and 10 gives
            // COMMAND_NAME_10.
            const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
            text += "COMMAND_NAME_" + n + "=" + std::get<0>(commands[i]) + "\r\nCOMMAND_OP_" + n + "=" +
                    std::to_string(std::get<1>(commands[i])) + "\r\nCOMMAND_RESPOND_" + n + "=" +
                    std::get<2>(commands[i]) + "\r\n";
        }
        write("dict.ini", text);
        // The load result is not checked here; a test that depends on it looks at lastLoad() or at
        // the commands. The reference returned is to the fixture's own dictionary, so a second
        // make() changes what an earlier reference shows.
        dictionary_.load("dict.ini");
        return dictionary_;
    }

    platform::test_support::TempFolder folder_{"velmar-dict"};
    THandlerDictionary dictionary_;
};

TEST_F(HandlerDictionaryTest, LoadsStatusTextsGreetingAndCommandsFromTheProgramFolder) {
    write("dict.ini",
          "[STATUS]\r\nSTATUS_COUNT=5\r\nSTATUS_SPACE_EN=1\r\nSTATUS_00=EMPTY\r\nSTATUS_01=BUSY\r\nSTATUS_02=PASS\r\n"
          "STATUS_03=SKIP\r\nSTATUS_04=FAIL\r\nSTATUS_05=NEVER\r\nHELLO=HI %s%n\r\n"
          "[COMMANDS]\r\nCOMMAND_COUNT=2\r\nCOMMAND_PREFIX=[\r\nCOMMAND_SUFFIX=]\r\n"
          "COMMAND_NAME_00=START\r\nCOMMAND_OP_00=2\r\nCOMMAND_RESPOND_00=STARTED\r\n"
          "COMMAND_NAME_01=EXIT\r\nCOMMAND_OP_01=65540\r\nCOMMAND_RESPOND_01=BYE\r\n");
    // The file holds one status text more than its count of 5, to show that the count and not the
    // keys present sets the end of the list.
    EXPECT_TRUE(dictionary_.load("dict.ini"));
    EXPECT_FALSE(dictionary_.isModified());
    EXPECT_EQ(dictionary_.getStatusCount(), 5);
    // STATUS_SPACE_EN=1 puts one blank behind each text, so PASS is read back as "PASS " and texts
    // joined in a reply stay apart.
    EXPECT_EQ(dictionary_.getStatusText(2), "PASS ");
    EXPECT_EQ(dictionary_.getStatusText(4), "FAIL ");
    // Indexes run from 0 to 4 here; 5, 9 and -1 lie outside and give an empty text instead of an
    // error.
    EXPECT_EQ(dictionary_.getStatusText(5), "") << "beyond STATUS_COUNT";
    EXPECT_EQ(dictionary_.getStatusText(9), "");
    EXPECT_EQ(dictionary_.getStatusText(-1), "");
    EXPECT_EQ(dictionary_.getHello(), "HI %s%n") << "a value is text, never a format";
    EXPECT_EQ(dictionary_.getPrefix(), "[");
    EXPECT_EQ(dictionary_.getSuffix(), "]");
    ASSERT_EQ(dictionary_.getCommandCount(), 2u);
    EXPECT_EQ(dictionary_.getCommand(0).name, "START");
    EXPECT_EQ(dictionary_.getCommand(0).operation, kOpStart);
    EXPECT_EQ(dictionary_.getCommand(0).respond, "STARTED");
    // 65540 is 65536 + 4, so the low 16 bits leave 4.
    EXPECT_EQ(dictionary_.getCommand(1).operation, 4) << "kept in 16 bits";
    EXPECT_TRUE(dictionary_.getCommand(1).argument.empty());
}

TEST_F(HandlerDictionaryTest, AMissingFileOrNameGivesAnEmptyDictionaryAndAHugeCountIsCut) {
    // The dictionary is filled first, so the empty results below prove that a failed load clears
    // old commands and framing and does not merely leave a new object empty.
    make("[", "]", {{"START", 2, "OK"}});
    EXPECT_TRUE(dictionary_.lastLoad().readProblem.empty()) << dictionary_.lastLoad().readProblem;
    // load() returns true even though there is no such file; the failure shows only in
    // readProblem, which names the file.
    EXPECT_TRUE(dictionary_.load("missing.ini"));
    EXPECT_EQ(dictionary_.getCommandCount(), 0u);
    EXPECT_EQ(dictionary_.getPrefix(), "");
    // This text fits the framing and command loaded at the top of the test, so a leftover entry
    // would be found here.
    EXPECT_EQ(dictionary_.matchCommand("[START 1]"), nullptr);
    EXPECT_NE(dictionary_.lastLoad().readProblem.find("missing.ini"), std::string::npos) << dictionary_.lastLoad().readProblem;
    EXPECT_TRUE(dictionary_.load(""));
    EXPECT_EQ(dictionary_.getStatusCount(), 0);
    EXPECT_EQ(dictionary_.lastLoad().readProblem, "no file named");

    // Past the bound nothing is read: the first thousand status texts, each there, are the list.
    std::string big = "[STATUS]\r\nSTATUS_COUNT=40000\r\n";
    // All the entries up to the bound must exist, since a counted status text that is missing gets
    // the file refused. The names run from STATUS_00 through STATUS_99 to three digits.
    for (int i = 0; i < THandlerDictionary::kMaxEntries; ++i) big += "STATUS_" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "=S\r\n";
    // A negative count is taken as no commands, so -3 gives a count of 0.
    write("big.ini", big + "[COMMANDS]\r\nCOMMAND_COUNT=-3\r\n");
    dictionary_.load("big.ini");
    EXPECT_EQ(dictionary_.getStatusCount(), THandlerDictionary::kMaxEntries);
    EXPECT_EQ(dictionary_.getCommandCount(), 0u);
}

// The program folder's sample cut after each of its lines, as a copy that stopped short: the
// bridge program's part comes last, so only the whole file is taken; every cut is refused whole
// (naming a key it lost) or has no commands, and answers nothing.
TEST_F(HandlerDictionaryTest, TheSampleCutAfterAnyLineIsEitherWholeOrRefusedNamingAKeyItLost) {
    const std::string full = handler_test::fileText(CORVANE_SAMPLE_DICTIONARY);
    write("dict.ini", full);
    dictionary_.load("dict.ini");
    // The whole sample has to load before the cuts mean anything: if it failed too, empty
    // dictionaries further down would prove nothing.
    ASSERT_EQ(dictionary_.getCommandCount(), 4u);
    ASSERT_EQ(dictionary_.getStatusCount(), 5);
    EXPECT_EQ(dictionary_.lastLoad().line("the bridge program"), "Handler dictionary dict.ini: 4 commands, 5 status texts");
    const std::string received[] = {"[ST 0]", "[ST 00001]", "[SP]", "[EX]", "[? 1]"};
    std::size_t refused = 0;
    for (const std::string& cut : handler_test::cutsAtEveryLine(full)) {
        SCOPED_TRACE("cut after: " + handler_test::lastLine(cut));
        write("dict.ini", cut);
        dictionary_.load("dict.ini");
        const TDictionaryLoad& load = dictionary_.lastLoad();
        EXPECT_EQ(load.commands, dictionary_.getCommandCount()) << "the count said is the count loaded";
        // The uncut text is the one that must load without an entry problem; it skips the checks
        // for refusals.
        if (cut == full) {
            EXPECT_EQ(load.entryProblem, "");
            continue;
        }
        ++refused;
        EXPECT_EQ(dictionary_.getCommandCount(), 0u);
        // problem() has a text for both kinds of cut, the refused one and the one that has no
        // commands, whereas entryProblem is set for the refused one alone.
        EXPECT_NE(load.problem("the bridge program"), "") << "said at the start";
        for (const std::string& text : received) EXPECT_EQ(dictionary_.matchCommand(text), nullptr) << text;
        // Such a cut is not refused, so status texts read before the cut may remain, and there is
        // no lost key to look up.
        if (load.entryProblem.empty()) continue;  // no COMMAND_COUNT yet: "has no commands"
        EXPECT_EQ(dictionary_.getStatusCount(), 0) << "nothing of a refused file is taken";
        EXPECT_EQ(dictionary_.getHello(), "");
        // The problem text is split back into section and key so that both can be looked up. The
        // key must be absent from the cut and present in the full sample, which shows that the
        // message names something the cut really took away.
        const auto [section, key] = handler_test::namedKey(load.entryProblem);
        EXPECT_FALSE(platform::findProfileValue(cut, section, key).has_value()) << load.entryProblem;
        EXPECT_TRUE(platform::findProfileValue(full, section, key).has_value()) << load.entryProblem;
    }
    // Without this the test would pass if the helper returned nothing but the full text.
    EXPECT_GT(refused, 0u);

    // Where the testers cut it.
    const std::vector<std::string> cuts = handler_test::cutsAtEveryLine(full);
    struct Case {
        const char* lastLine;
        const char* problem;
    };
    // Each problem names the first key needed after the cut. With COMMAND_OP_01=3 as the last
    // line, name and operation of entry 01 are there, so its respond text is the first one
    // missing.
    const Case cases[] = {
        {"COMMAND_COUNT=4", "[COMMANDS] COMMAND_NAME_00 is missing"},
        {"COMMAND_RESPOND_00=OK", "[COMMANDS] COMMAND_NAME_01 is missing"},
        {"COMMAND_OP_01=3", "[COMMANDS] COMMAND_RESPOND_01 is missing"},
        {"COMMAND_NAME_03=?", "[COMMANDS] COMMAND_OP_03 is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lastLine);
        const auto cut = std::find_if(cuts.begin(), cuts.end(),
                                      [&](const std::string& text) { return handler_test::lastLine(text) == c.lastLine; });
        // This must stop the test before *cut is read, as the end iterator points at nothing.
        ASSERT_NE(cut, cuts.end());
        write("dict.ini", *cut);
        dictionary_.load("dict.ini");
        EXPECT_EQ(dictionary_.lastLoad().entryProblem, c.problem);
    }
    // An exit, and an operation that answers nothing, may go without a respond text; a status
    // text counted must be there, and an operation must read as a number.
    const struct {
        const char* what;
        const char* text;
        // An empty text means the file is accepted. The exit file has no [STATUS] section and
        // still passes, while the start file without STATUS_COUNT is refused.
        const char* problem;
    } entries[] = {
        {"exit without respond", "[COMMANDS]\r\nCOMMAND_COUNT=1\r\nCOMMAND_NAME_00=EX\r\nCOMMAND_OP_00=4\r\n", ""},
        {"status text missing", "[STATUS]\r\nSTATUS_COUNT=2\r\nSTATUS_00=N\r\n", "[STATUS] STATUS_01 is missing"},
        {"operation of letters", "[COMMANDS]\r\nCOMMAND_COUNT=1\r\nCOMMAND_NAME_00=ST\r\nCOMMAND_OP_00=start\r\n",
         "[COMMANDS] COMMAND_OP_00 is no number (\"start\")"},
        // Its commands before its status texts, cut between them: a start would be answered with
        // no slot's result.
        {"status section cut off", "[COMMANDS]\r\nCOMMAND_COUNT=1\r\nCOMMAND_NAME_00=ST\r\nCOMMAND_OP_00=2\r\nCOMMAND_RESPOND_00=OK\r\n",
         "[STATUS] STATUS_COUNT is missing"},
    };
    for (const auto& e : entries) {
        SCOPED_TRACE(e.what);
        write("dict.ini", e.text);
        dictionary_.load("dict.ini");
        EXPECT_EQ(dictionary_.lastLoad().entryProblem, e.problem);
    }
}

// The file is replaced (a new one renamed over it) again and again while it is loaded: every load
// gives one version whole, never the count of one and the commands or framing of the other.
TEST_F(HandlerDictionaryTest, ADictionaryReplacedWhileItLoadsGivesOneVersionWhole) {
    // The two versions differ in counts, framing, names and texts, so a mixture of them shows in
    // at least one of the values compared below.
    const std::string versions[2] = {
        "[STATUS]\r\nSTATUS_COUNT=1\r\nSTATUS_00=ONE\r\nHELLO=H1\r\n[COMMANDS]\r\nCOMMAND_COUNT=1\r\n"
        "COMMAND_PREFIX=[\r\nCOMMAND_SUFFIX=]\r\nCOMMAND_NAME_00=START\r\nCOMMAND_OP_00=2\r\nCOMMAND_RESPOND_00=R1\r\n",
        "[STATUS]\r\nSTATUS_COUNT=2\r\nSTATUS_00=TWO\r\nSTATUS_01=TWO\r\nHELLO=H2\r\n[COMMANDS]\r\nCOMMAND_COUNT=2\r\n"
        "COMMAND_PREFIX=<\r\nCOMMAND_SUFFIX=>\r\nCOMMAND_NAME_00=GO\r\nCOMMAND_OP_00=2\r\nCOMMAND_RESPOND_00=R2\r\n"
        "COMMAND_NAME_01=STOP\r\nCOMMAND_OP_01=3\r\nCOMMAND_RESPOND_01=R2\r\n",
    };
    // The first version is in place before the thread starts, so even the first load finds a file.
    write("dict.ini", versions[0]);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int n = 0; !done.load(); ++n) {
            // The new text is written under another name and closed before the rename, so dict.ini
            // itself is never seen half written.
            write("dict.new", versions[n % 2]);
            fs::rename(folder_.path() / "dict.new", folder_.path() / "dict.ini");
        }
    });
    for (int load = 0; load < 300; ++load) {
        dictionary_.load("dict.ini");
        // The greeting decides which version to expect. An empty dictionary counts as the second
        // one and then fails, since its counts are 0 and not 2.
        const int v = dictionary_.getHello() == "H1" ? 0 : 1;
        const std::size_t count = std::size_t(v) + 1;
        // The order matters: the command count is compared before any command is read, so the
        // indexes 0 and count - 1 are in range by then.
        const bool whole = dictionary_.getStatusCount() == count && dictionary_.getStatusText(0) == (v == 0 ? "ONE" : "TWO") &&
                           dictionary_.getCommandCount() == count && dictionary_.getPrefix() == (v == 0 ? "[" : "<") &&
                           dictionary_.getCommand(0).name == (v == 0 ? "START" : "GO") &&
                           dictionary_.getCommand(count - 1).respond == (v == 0 ? "R1" : "R2");
        EXPECT_TRUE(whole) << "load " << load << " of version " << v + 1 << ": " << dictionary_.getStatusCount()
                           << " status texts, " << dictionary_.getCommandCount() << " commands, prefix "
                           << dictionary_.getPrefix();
        // Leaving the loop, not the test, lets the lines below stop and join the writer;
        // destroying a thread that is still joinable ends the process.
        if (!whole) break;
    }
    done.store(true);
    writer.join();
}

struct MatchCase {
    // It becomes part of the test's name, so it must be unique in the table and made of letters,
    // digits or underscores.
    const char* name;
    const char* prefix;
    const char* suffix;
    // A std::string, unlike the other fields, because some received texts contain zero bytes and
    // need their length kept.
    std::string received;
    const char* command;  // the name of the matched command; null: none
    const char* argument;
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of MatchCase;
// without it, a failure would print the struct's raw bytes.
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class MatchTest : public HandlerDictionaryTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(MatchTest, TakesTheTextApart) {
    const MatchCase& c = GetParam();
    // The order of the commands counts: "STAR" is part of both START and STARTUP, and the first in
    // the file wins. "STARTUP" is not part of START, so it goes on to the second. The stop and the
    // exit need their whole word, so "O" does not find STOP although STOP contains it.
    make(c.prefix, c.suffix, {{"START", 2, "A"}, {"STARTUP", 1, "B"}, {"STOP", 3, "C"}, {"EXIT", 4, "D"}});
    const THandlerCommand* match = dictionary_.matchCommand(c.received);
    if (c.command == nullptr) {
        // The streamed part is evaluated only when the comparison fails, and then match is not
        // null.
        EXPECT_EQ(match, nullptr) << match->name;
        return;
    }
    ASSERT_NE(match, nullptr);
    EXPECT_EQ(match->name, c.command);
    EXPECT_EQ(match->argument, c.argument);
}

// Texts with a zero byte carry their length, because a plain literal would end at that byte:
// "[STOP]", the zero and "[START 1]" are 6 + 1 + 9 = 16. Literals such as "\x1b" "1" are split so
// that the digit is not read as part of the escape.
INSTANTIATE_TEST_SUITE_P(
    Table, MatchTest,
    ::testing::Values(
        MatchCase{"NameAndArgumentBetweenOneCharacterFraming", "[", "]", "[START 0101]", "START", "0101"},
        MatchCase{"NoBlankNoArgument", "[", "]", "[START]", "START", ""},
        MatchCase{"WithoutFramingTheArgumentRunsToTheEnd", "", "", "START 1", "START", "1"},
        MatchCase{"ALongerNameIsNotPartOfAShorterOne", "", "", "STARTUP", "STARTUP", ""},
        MatchCase{"ACutNameFindsTheFirstCommandHoldingIt", "", "", "STAR", "START", ""},
        MatchCase{"LongerFramingIsTakenWhole", "<<", ">>", "<<START 0110>>", "START", "0110"},
        MatchCase{"BytesBeforeThePrefixAndBlanksInThemAreNoPart", "[", "]", "x y[STOP now]", "STOP", "now"},
        MatchCase{"TheArgumentEndsAtTheLastSuffix", "[", "]", "[START 1]0]", "START", "1]0"},
        MatchCase{"TextAfterAZeroByteIsNotRead", "[", "]", std::string("[STOP]\0[START 1]", 16), "STOP", ""},
        MatchCase{"AnUnknownNameMatchesNothing", "[", "]", "[RESET 1]", nullptr, ""},
        MatchCase{"AnEmptyNameMatchesNothing", "[", "]", "[ 11]", nullptr, ""},
        MatchCase{"ACutNameIsNoStop", "[", "]", "[STO]", nullptr, ""},
        MatchCase{"AOneLetterNameIsNoStop", "[", "]", "[O]", nullptr, ""},
        MatchCase{"AStopByItsWholeName", "[", "]", "[STOP]", "STOP", ""},
        MatchCase{"LineNoiseMatchesNothing", "[", "]", "[ 1\x85\x01]", nullptr, ""},
        MatchCase{"ALetterOfNoiseMatchesNothing", "[", "]", "[S \x1b" "1]", nullptr, ""},
        MatchCase{"NoiseBehindAZeroByteMakesTheTextNoise", "[", "]", std::string("[S\0\x85\x01 1]", 8), nullptr, ""},
        MatchCase{"AZeroByteCutsAMaskOfText", "[", "]", std::string("[START \0\0" "1]", 11), "START", ""},
        MatchCase{"NoiseOutsideTheFramingIsNoPart", "[", "]", "\x85[STOP 1]\r\n", "STOP", "1"},
        MatchCase{"ATextTheSuffixDoesNotCloseIsNone", "[", "]", "[EXIT", nullptr, ""},
        MatchCase{"ATextThePrefixDoesNotOpenIsNone", "[", "]", "EXIT]", nullptr, ""},
        MatchCase{"AnExitByItsWordAlone", "[", "]", "[EXIT]", "EXIT", ""},
        MatchCase{"AnExitWithBlanksAfterItsWord", "[", "]", "[EXIT  ]", "EXIT", ""},
        MatchCase{"BlanksInTheArgumentAreSkipped", "[", "]", "[START  0 1 ]", "START", "01"},
        MatchCase{"AnExitWithAnArgumentIsNone", "[", "]", "[EXIT 1]", nullptr, ""},
        MatchCase{"AnExitCutAtAZeroByteBeforeItsArgumentIsNone", "[", "]", std::string("[EXIT\0 1]", 9), nullptr, ""},
        MatchCase{"AnExitCutAtAZeroByteIsNone", "[", "]", std::string("[EXIT\0]", 7), nullptr, ""},
        MatchCase{"AnExitCutAtAZeroByteAfterABlankIsNone", "[", "]", std::string("[EXIT \0x]", 9), nullptr, ""},
        MatchCase{"AnExitCutAtAZeroByteWithoutFramingIsNone", "", "", std::string("EXIT\0", 5), nullptr, ""},
        MatchCase{"AZeroByteAfterTheSuffixLeavesTheExit", "[", "]", std::string("[EXIT]\0 1", 9), "EXIT", ""},
        MatchCase{"AStartByAPartOfItsWordCutAtAZeroByte", "[", "]", std::string("[S\0 1]", 6), "START", ""},
        MatchCase{"AStartByAPartOfItsWordWithItsMask", "[", "]", "[T 1]", "START", "1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandlerDictionaryTest, TheArgumentChangesWithEveryMatchingText) {
    make("[", "]", {{"START", 2, "A"}});
    ASSERT_NE(dictionary_.matchCommand("[START 11]"), nullptr);
    // The first text leaves "11" in the stored command and this one has to empty it. The argument
    // lives in the dictionary's own entry, so a caller must use it before the next match.
    ASSERT_NE(dictionary_.matchCommand("[START]"), nullptr);
    EXPECT_EQ(dictionary_.getCommand(0).argument, "");
}

struct ReplyCase {
    const char* prefix;
    const char* suffix;
    const char* result;
    const char* reply;
};

TEST_F(HandlerDictionaryTest, RepliesAreFramedWithTheResultAfterOneBlank) {
    // An empty result adds no blank, and a blank at the end of a result is kept. "\\r" is a
    // backslash and an r, two characters that come out as they went in, and "%s" is copied as
    // text.
    const ReplyCase cases[] = {
        {"[", "]", "", "[ACK]"},
        {"[", "]", "x", "[ACK x]"},
        {"", "", "PASS PASS ", "ACK PASS PASS "},
        {"@@", "\\r", "%s", "@@ACK %s\\r"},
    };
    for (const ReplyCase& c : cases) {
        // The framing belongs to the loaded file, so each case loads its own, and the command is
        // fetched from the dictionary only afterwards.
        make(c.prefix, c.suffix, {{"GO", 1, "ACK"}});
        EXPECT_EQ(dictionary_.buildReply(dictionary_.getCommand(0), c.result), c.reply) << c.reply;
    }
}

}  // namespace
