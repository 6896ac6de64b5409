// The handler dictionary: reading the file, taking received texts apart, building replies and
// status texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <tuple>
#include <string>
#include <vector>

#include "handler/host/auto_handler_dictionary.h"
#include "handler/host/tests/dictionary_cuts.h"
#include "platform/ini_profile.h"
#include "platform/program_folder.h"
#include "platform/tests/temp_folder.h"

namespace {

// The dictionary of the worked example: start (16) and a status query (0).
const char* const kExample =
    "[COMMAND]\r\nPREFIX=[\r\nSUFFIX=]\r\nCOUNT=2\r\nHELLO=HI\r\n"
    "CONTEXT_00=ST\r\nRESPONSE_00=OK\r\nHAS_SPACE_00=1\r\nFEED_BACK_00=1\r\nACTION_CODE_00=16\r\n"
    "CONTEXT_01=?\r\nRESPONSE_01=RS\r\nHAS_SPACE_01=0\r\nFEED_BACK_01=1\r\nACTION_CODE_01=0\r\n"
    "[STATUS]\r\nCOUNT=2\r\nSEPARATE_BY_SPACE=1\r\nLENGTH=4\r\nBASE=X\r\n"
    "ERROR_CODE_00=0\r\nSTATUS_CODE_00=P\r\nERROR_CODE_01=1\r\nSTATUS_CODE_01=N\r\n";

// A whole COMMAND entry: its word, an answer, the action.
std::string commandEntry(int n, const std::string& context, int action) {
    const std::string nn = "0" + std::to_string(n);
    return "CONTEXT_" + nn + "=" + context + "\r\nRESPONSE_" + nn + "=R\r\nHAS_SPACE_" + nn + "=0\r\nFEED_BACK_" + nn +
           "=1\r\nACTION_CODE_" + nn + "=" + std::to_string(action) + "\r\n";
}
const std::string kNoStatusTexts = "[STATUS]\r\nCOUNT=0\r\n";

TAutoHandlerDictionary dictionaryOf(const std::string& text) {
    TAutoHandlerDictionary dictionary;
    dictionary.loadText(text);
    return dictionary;
}

TEST(HandlerDictionary, WorkedExample) {
    const TAutoHandlerDictionary d = dictionaryOf(kExample);
    EXPECT_EQ(d.getHello(), "[HI]");
    struct Case {
        const char* received;
        std::vector<std::uint16_t> slotCodes;
        std::int32_t action;
        const char* argument;
        const char* reply;
    };
    const Case cases[] = {
        // Slot 1 finished, 2 empty, 3 failed with 0x6001, 4 an unknown device.
        {"[ST 11 11]", {0, 1, 0x6001, 4}, 16, "1111", "[OK P N 6001 0004]"},
        {"[?12]", {0, 1}, 0, "12", "[RSP N]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.received);
        TAutoHandlerCommand command;
        std::string argument;
        ASSERT_TRUE(d.parseCommand(c.received, command, argument));
        EXPECT_EQ(command.actionCode, c.action);
        EXPECT_EQ(argument, c.argument);
        const std::string status = d.formatStatusReply(c.slotCodes.data(), c.slotCodes.size());
        std::string reply;
        ASSERT_TRUE(d.buildResponse(command, status, reply));
        EXPECT_EQ(reply, c.reply);
    }
}

TEST(HandlerDictionary, TakesReceivedTextsApartByTheFileOrderOfTheWords) {
    struct Case {
        const char* what;
        std::string commands;  // COMMAND entries after PREFIX/SUFFIX
        std::string received;
        bool known;
        const char* context;
        std::string argument;
    };
    const std::string overlap = "COUNT=2\r\n" + commandEntry(0, "STA", 1) + commandEntry(1, "ST", 2);
    const std::string one = "COUNT=1\r\n" + commandEntry(0, "ST", 0);
    const Case cases[] = {
        {"spaces inside the argument go", "PREFIX=[\r\nSUFFIX=]\r\n" + one, "[ST 1 1 1 1]", true, "ST", "1111"},
        {"no prefix", "PREFIX=[\r\nSUFFIX=]\r\n" + one, "ST 11]", false, "", ""},
        {"no suffix", "PREFIX=[\r\nSUFFIX=]\r\n" + one, "[ST 11", false, "", ""},
        {"no command word", "PREFIX=[\r\nSUFFIX=]\r\n" + one, "[XX 11]", false, "", ""},
        {"only the first suffix goes", "PREFIX=[\r\nSUFFIX=]\r\n" + one, "[ST 1]1]", true, "ST", "11]"},
        {"earlier word wins inside a longer one", "PREFIX=[\r\nSUFFIX=]\r\n" + overlap, "[STA 1]", true, "STA", "1"},
        {"earlier word wins only where it begins the text", "PREFIX=[\r\nSUFFIX=]\r\n" + overlap, "[ST 1 STA]", true,
         "ST", "1STA"},
        {"later word when the earlier is absent", "PREFIX=[\r\nSUFFIX=]\r\n" + overlap, "[ST 12]", true, "ST", "12"},
        {"empty framing: every text is framed", one, "ST 11", true, "ST", "11"},
        {"empty framing, no word: dropped", one, "XY 11", false, "", ""},
        {"a zero byte is an ordinary byte", "PREFIX=[\r\nSUFFIX=]\r\n" + one, std::string("[ST 1\0" "1]", 8), true, "ST",
         std::string("1\0" "1", 3)},
        {"COUNT past the entries: nothing is taken, nothing matches",
         "PREFIX=[\r\nSUFFIX=]\r\nCOUNT=2\r\n" + commandEntry(0, "ST", 0), "[QQ 7]", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TAutoHandlerDictionary d = dictionaryOf("[COMMAND]\r\n" + c.commands + kNoStatusTexts);
        TAutoHandlerCommand command;
        command.context = "untouched";
        std::string argument = "untouched";
        ASSERT_EQ(d.parseCommand(c.received, command, argument), c.known);
        if (!c.known) {
            EXPECT_EQ(command.context, "untouched");
            EXPECT_EQ(argument, "untouched");
            continue;
        }
        EXPECT_EQ(command.context, c.context);
        EXPECT_EQ(argument, c.argument);
    }
}

#ifdef CORVANE_SAMPLE_DICTIONARY
// The program folder's sample dictionary: a text is a command only where a command's word begins
// it; a word found further in, a longer word that begins with one, an exit with more after its
// word, and line noise run nothing. Every form the sample shows is still read as it was.
TEST(HandlerDictionary, OnlyAWordThatBeginsTheTextIsACommand) {
    TAutoHandlerDictionary d;
    d.load(CORVANE_SAMPLE_DICTIONARY);
    ASSERT_EQ(d.getHello(), "[HELLO]");
    constexpr std::int32_t kDropped = -1;
    struct Case {
        std::string received;
        std::int32_t action;  // kDropped: no command
        std::string argument;
    };
    const std::string zeros(4, '\0');
    const Case cases[] = {
        // Ordinary words holding a command's word.
        {"[NEXT]", kDropped, ""},
        {"[EXAMPLE]", kDropped, ""},
        {"[STATUS]", kDropped, ""},
        {"[SPARE 1]", kDropped, ""},
        {"[START 1111]", kDropped, ""},
        {"[A ST1]", kDropped, ""},
        {"[1 SP]", kDropped, ""},
        // The exit takes nothing after its word.
        {"[EX 1]", kDropped, ""},
        {"[EX?]", kDropped, ""},
        {"[EX]", kHandlerExit, ""},
        {"[ EX  ]", kHandlerExit, ""},
        // A status query's word begins these: answered, nothing started.
        {"[? STATE]", 0, "STATE"},
        {"[? LAST 11111]", 0, "LAST11111"},
        // Line noise: control bytes and bytes past 0x7E.
        {"[ST \x80\x01]", kDropped, ""},
        {"[ST1\x1b]", kDropped, ""},
        {"[\xff?1]", kDropped, ""},
        {"[SP\x07]", kDropped, ""},
        // The forms the README and the sample show.
        {"[ST1]", kHandlerStartByMask, "1"},
        {"[ST 1111]", kHandlerStartByMask, "1111"},
        {"[ST 0001]", kHandlerStartByMask, "0001"},
        {"[ST 11 11]", kHandlerStartByMask, "1111"},
        {"[ST " + zeros + "1]", kHandlerStartByMask, zeros + "1"},
        {std::string("[ST \0" "1\0\0" "1]", 10), kHandlerStartByMask, std::string("\0" "1\0\0" "1", 5)},
        {"[  ST1]", kHandlerStartByMask, "1"},
        {"[? 11111]", 0, "11111"},
        {"[?11111]", 0, "11111"},
        {"[?]", 0, ""},
        {"[SP]", kHandlerStopAndEject, ""},
        {"[SP 12]", kHandlerStopAndEject, "12"},
        {"[ST 1111]\r\n", kHandlerStartByMask, "1111\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.received);
        TAutoHandlerCommand command;
        command.actionCode = kDropped;
        std::string argument;
        EXPECT_EQ(d.parseCommand(c.received, command, argument), c.action != kDropped);
        EXPECT_EQ(command.actionCode, c.action);
        EXPECT_EQ(argument, c.argument);
    }
}
#endif

#ifdef CORVANE_SAMPLE_DICTIONARY
// The sample cut after each of its lines, as a copy that stopped short: a cut that holds every
// entry its COUNTs count is the whole dictionary; any other is refused whole, naming a key the cut
// lost, and answers nothing, where a part of it would answer wrongly (every text matching a
// command without a word, a start taken for a status query, slot texts run together).
TEST(HandlerDictionary, TheSampleCutAfterAnyLineIsEitherWholeOrRefusedNamingAKeyItLost) {
    const std::string full = handler_test::fileText(CORVANE_SAMPLE_DICTIONARY);
    const TAutoHandlerDictionary whole = dictionaryOf(full);
    ASSERT_EQ(whole.getCommands().size(), 4u);
    ASSERT_EQ(whole.getStatusEntries().size(), 2u);
    const std::string received[] = {"[ST 0]", std::string("[ST \0" "1]", 7), "[?11]", "[SP]", "[EX]", "[? 1]"};
    std::size_t taken = 0;
    std::size_t refused = 0;
    for (const std::string& cut : handler_test::cutsAtEveryLine(full)) {
        SCOPED_TRACE("cut after: " + handler_test::lastLine(cut));
        const TAutoHandlerDictionary d = dictionaryOf(cut);
        const TDictionaryLoad& load = d.lastLoad();
        EXPECT_EQ(load.commands, d.getCommands().size()) << "the count said is the count loaded";
        EXPECT_EQ(load.statusTexts, d.getStatusEntries().size());
        if (!d.getCommands().empty()) {
            ++taken;
            EXPECT_EQ(load.entryProblem, "");
            EXPECT_EQ(d.getHello(), whole.getHello());
            ASSERT_EQ(d.getCommands().size(), whole.getCommands().size());
            for (std::size_t i = 0; i < d.getCommands().size(); ++i) {
                const TAutoHandlerCommand& a = d.getCommands()[i];
                const TAutoHandlerCommand& b = whole.getCommands()[i];
                EXPECT_EQ(std::tie(a.context, a.response, a.hasSpace, a.feedBack, a.actionCode),
                          std::tie(b.context, b.response, b.hasSpace, b.feedBack, b.actionCode));
            }
            const std::uint16_t codes[] = {0, 1, 0x31};
            EXPECT_EQ(d.formatStatusReply(codes, 3), whole.formatStatusReply(codes, 3));
            continue;
        }
        ++refused;
        EXPECT_NE(load.problem("Pressline"), "") << "said at the start";
        for (const std::string& text : received) {
            TAutoHandlerCommand command;
            std::string argument;
            EXPECT_FALSE(d.parseCommand(text, command, argument)) << text;
        }
        if (load.entryProblem.empty()) continue;  // no COUNT of commands yet: "has no commands"
        EXPECT_EQ(d.getHello(), "") << "nothing of a refused file is taken";
        const auto [section, key] = handler_test::namedKey(load.entryProblem);
        EXPECT_FALSE(platform::findProfileValue(cut, section, key).has_value()) << load.entryProblem;
        EXPECT_TRUE(platform::findProfileValue(full, section, key).has_value()) << load.entryProblem;
    }
    EXPECT_GT(taken, 0u);
    EXPECT_GT(refused, 0u);

    // Where the testers cut it.
    struct Case {
        const char* lastLine;
        const char* problem;
    };
    const Case cases[] = {
        {"COUNT=4", "[COMMAND] CONTEXT_00 is missing"},
        {"FEED_BACK_00=1", "[COMMAND] ACTION_CODE_00 is missing"},
        {"ACTION_CODE_00=16", "[COMMAND] CONTEXT_01 is missing"},
        {"ACTION_CODE_03=0", "[STATUS] COUNT is missing"},
        {"COUNT=2", "[STATUS] ERROR_CODE_00 is missing"},
        {"ERROR_CODE_01=1", "[STATUS] STATUS_CODE_01 is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lastLine);
        const std::vector<std::string> cuts = handler_test::cutsAtEveryLine(full);
        const auto cut = std::find_if(cuts.begin(), cuts.end(),
                                      [&](const std::string& text) { return handler_test::lastLine(text) == c.lastLine; });
        ASSERT_NE(cut, cuts.end());
        EXPECT_EQ(dictionaryOf(*cut).lastLoad().entryProblem, c.problem);
    }
}
#endif

// A number that reads as none, and an entry whose keys are there in another order or without the
// ones it does not use (the exit's and an unanswered command's reply word and space).
TEST(HandlerDictionary, AnEntryIsWholeWithTheKeysItUsesAndNumbersThatReadAsNumbers) {
    const std::string head = "[COMMAND]\r\nPREFIX=[\r\nSUFFIX=]\r\nCOUNT=1\r\n";
    struct Case {
        const char* what;
        std::string entry;
        const char* problem;
    };
    const Case cases[] = {
        {"keys in another order", "ACTION_CODE_00=16\r\nFEED_BACK_00=1\r\nHAS_SPACE_00=1\r\nRESPONSE_00=OK\r\nCONTEXT_00=ST\r\n", ""},
        {"an exit needs no reply word", "CONTEXT_00=EX\r\nACTION_CODE_00=23\r\n", ""},
        {"an unanswered command neither", "CONTEXT_00=SP\r\nFEED_BACK_00=0\r\nACTION_CODE_00=21\r\n", ""},
        {"an answered one does", "CONTEXT_00=SP\r\nFEED_BACK_00=1\r\nACTION_CODE_00=21\r\n", "[COMMAND] RESPONSE_00 is missing"},
        {"an empty word is a word", "CONTEXT_00=\r\nFEED_BACK_00=0\r\nACTION_CODE_00=0\r\n", ""},
        {"an action cut after its =", "CONTEXT_00=ST\r\nFEED_BACK_00=0\r\nACTION_CODE_00=\r\n",
         "[COMMAND] ACTION_CODE_00 is no number (\"\")"},
        {"an action of letters", "CONTEXT_00=ST\r\nFEED_BACK_00=0\r\nACTION_CODE_00=start\r\n",
         "[COMMAND] ACTION_CODE_00 is no number (\"start\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TAutoHandlerDictionary d = dictionaryOf(head + c.entry + kNoStatusTexts);
        EXPECT_EQ(d.lastLoad().entryProblem, c.problem);
        EXPECT_EQ(d.getCommands().size(), std::string(c.problem).empty() ? 1u : 0u);
    }
    // A status entry's code likewise; and COUNT itself.
    EXPECT_EQ(dictionaryOf("[STATUS]\r\nCOUNT=1\r\nERROR_CODE_00=P\r\nSTATUS_CODE_00=P\r\n").lastLoad().entryProblem,
              "[STATUS] ERROR_CODE_00 is no number (\"P\")");
    EXPECT_EQ(dictionaryOf("[COMMAND]\r\nCOUNT=four\r\n").lastLoad().entryProblem, "[COMMAND] COUNT is no number (\"four\")");
}

TEST(HandlerDictionary, ArgumentIsCutAt259Characters) {
    const TAutoHandlerDictionary d =
        dictionaryOf("[COMMAND]\r\nPREFIX=<\r\nSUFFIX=>\r\nCOUNT=1\r\n" + commandEntry(0, "Q", 0) + kNoStatusTexts);
    TAutoHandlerCommand command;
    std::string argument;
    ASSERT_TRUE(d.parseCommand("<Q" + std::string(5000, '1') + ">", command, argument));
    EXPECT_EQ(argument, std::string(259, '1'));
}

TEST(HandlerDictionary, BuildsRepliesByFeedBackAndHasSpace) {
    const TAutoHandlerDictionary d = dictionaryOf("[COMMAND]\r\nPREFIX=<\r\nSUFFIX=>\r\n");
    struct Case {
        std::int32_t hasSpace;
        std::int32_t feedBack;
        const char* argument;
        bool built;
        const char* reply;
    };
    const Case cases[] = {
        {1, 1, "P N", true, "<OK P N>"},
        {2, 1, "P N", true, "<OKP N>"},  // only exactly 1 puts a space
        {0, 1, "P", true, "<OKP>"},
        {1, 1, "", true, "<OK>"},        // a status query with an empty argument
        {1, 0, "P", false, "untouched"},
        {1, 5, "P", true, "<OK P>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.hasSpace) + "/" + std::to_string(c.feedBack) + "/" + c.argument);
        TAutoHandlerCommand command;
        command.response = "OK";
        command.hasSpace = c.hasSpace;
        command.feedBack = c.feedBack;
        std::string reply = "untouched";
        EXPECT_EQ(d.buildResponse(command, c.argument, reply), c.built);
        EXPECT_EQ(reply, c.reply);
    }
}

TEST(HandlerDictionary, PrintsCodesWithoutEntryByLengthAndBaseNeverAsAFormat) {
    struct Case {
        const char* status;  // STATUS keys
        std::uint16_t code;
        std::string text;
    };
    const Case cases[] = {
        {"", 0x6001, "6001"},  // defaults: LENGTH 4, BASE X
        {"", 5, "0005"},
        {"BASE=x\r\n", 0xBEEF, "beef"},
        {"BASE=d\r\nLENGTH=6\r\n", 51, "000051"},
        {"BASE=u\r\nLENGTH=2\r\n", 65535, "65535"},
        {"BASE=o\r\nLENGTH=3\r\n", 8, "010"},
        {"LENGTH=0\r\n", 0x1F, "1F"},
        {"LENGTH=-7\r\n", 0x1F, "1F"},
        {"LENGTH=100000\r\n", 1, std::string(31, '0') + "1"},
        {"BASE=%s%s%n\r\n", 0x6001, "6001"},  // not a conversion: X
        {"BASE=lX\r\n", 0x6001, "6001"},
        {"BASE=\r\n", 7, "0007"},
        {"BASE=D\r\n", 7, "0007"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " code " + std::to_string(c.code));
        const TAutoHandlerDictionary d = dictionaryOf(std::string("[STATUS]\r\n") + c.status);
        std::string text;
        EXPECT_FALSE(d.statusText(c.code, text));
        EXPECT_EQ(text, c.text);
    }
}

TEST(HandlerDictionary, StatusRepliesJoinEntriesAndPrintedCodes) {
    const std::string entries =
        "COUNT=3\r\nERROR_CODE_00=0\r\nSTATUS_CODE_00=PASS\r\nERROR_CODE_01=0\r\nSTATUS_CODE_01=SECOND\r\n"
        "ERROR_CODE_02=65537\r\nSTATUS_CODE_02=ONE\r\n";
    const std::uint16_t codes[] = {0, 1, 0x6001};
    // The first entry of a code wins; a code is kept in 16 bits (65537 is 1).
    EXPECT_EQ(dictionaryOf("[STATUS]\r\nSEPARATE_BY_SPACE=1\r\n" + entries).formatStatusReply(codes, 3),
              "PASS ONE 6001");
    EXPECT_EQ(dictionaryOf("[STATUS]\r\nSEPARATE_BY_SPACE=0\r\n" + entries).formatStatusReply(codes, 3),
              "PASSONE6001");
    EXPECT_EQ(dictionaryOf("[STATUS]\r\nSEPARATE_BY_SPACE=1\r\n" + entries).formatStatusReply(codes, 1), "PASS");
}

// A failed slot whose code the dictionary spells as a pass (here 0x6002, and code 0 itself) is
// answered with its code printed; a passed slot and other failures read as their entries.
TEST(HandlerDictionary, AFailedSlotNeverReadsAsThePassEntry) {
    const TAutoHandlerDictionary d = dictionaryOf(
        "[STATUS]\r\nSEPARATE_BY_SPACE=1\r\nCOUNT=3\r\nERROR_CODE_00=0\r\nSTATUS_CODE_00=P\r\n"
        "ERROR_CODE_01=24578\r\nSTATUS_CODE_01=P\r\nERROR_CODE_02=24577\r\nSTATUS_CODE_02=CE\r\n");
    const std::uint16_t codes[] = {0, 0x6002, 0x6001, 0x6002, 0};
    const bool failed[] = {false, true, true, false, true};
    EXPECT_EQ(d.formatStatusReply(codes, 5, failed), "P 6002 CE P 0000");
    EXPECT_EQ(d.formatStatusReply(codes, 5), "P P CE P P") << "without the marks, the entries as they stand";
}

TEST(HandlerDictionary, HostileCountsAreBounded) {
    // Past the bound nothing is read: the first thousand entries, whole, are the dictionary.
    std::string commands, status;
    for (int i = 0; i < TAutoHandlerDictionary::kMaxEntries; ++i) {
        const std::string nn = (i < 10 ? "0" : "") + std::to_string(i);
        commands += "CONTEXT_" + nn + "=C" + nn + "\r\nFEED_BACK_" + nn + "=0\r\nACTION_CODE_" + nn + "=0\r\n";
        status += "ERROR_CODE_" + nn + "=" + std::to_string(i) + "\r\nSTATUS_CODE_" + nn + "=S\r\n";
    }
    const TAutoHandlerDictionary d = dictionaryOf("[COMMAND]\r\nCOUNT=2147483647\r\n" + commands +
                                                  "[STATUS]\r\nCOUNT=99999999\r\n" + status);
    EXPECT_EQ(d.getCommands().size(), std::size_t(TAutoHandlerDictionary::kMaxEntries));
    EXPECT_EQ(d.getStatusEntries().size(), std::size_t(TAutoHandlerDictionary::kMaxEntries));
    EXPECT_EQ(d.getCommands()[0].context, "C00");
    const TAutoHandlerDictionary negative = dictionaryOf("[COMMAND]\r\nCOUNT=-5\r\n[STATUS]\r\nCOUNT=-1\r\n");
    EXPECT_TRUE(negative.getCommands().empty());
    EXPECT_TRUE(negative.getStatusEntries().empty());
}

TEST(HandlerDictionary, LoadsTheFileFromTheProgramFolderAndAMissingFileGivesDefaults) {
    platform::test_support::TempFolder folder("corvane-dictionary");
    platform::setProgramFolder(folder.path());
    std::ofstream(folder.path() / "handler.ini", std::ios::binary) << kExample;

    TAutoHandlerDictionary d;
    EXPECT_TRUE(d.load("handler.ini"));
    EXPECT_EQ(d.getHello(), "[HI]");
    EXPECT_EQ(d.getCommands().size(), 2u);

    // Each load replaces the content; a missing file (or no name) reads as empty.
    for (const char* name : {"missing.ini", ""}) {
        EXPECT_TRUE(d.load(name));
        EXPECT_EQ(d.getHello(), "");
        EXPECT_TRUE(d.getCommands().empty());
        TAutoHandlerCommand command;
        std::string argument;
        EXPECT_FALSE(d.parseCommand("[ST 11]", command, argument));
    }
    platform::setProgramFolder({});
}

}  // namespace
