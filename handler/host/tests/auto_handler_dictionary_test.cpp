// The handler dictionary: reading the file, taking received texts apart, building replies and
// status texts.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "handler/host/auto_handler_dictionary.h"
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
    const std::string overlap =
        "COUNT=2\r\nCONTEXT_00=STA\r\nACTION_CODE_00=1\r\nCONTEXT_01=ST\r\nACTION_CODE_01=2\r\n";
    const std::string one = "COUNT=1\r\nCONTEXT_00=ST\r\n";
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
        {"COUNT past the entries: empty word matches the rest", "PREFIX=[\r\nSUFFIX=]\r\nCOUNT=2\r\nCONTEXT_00=ST\r\n",
         "[QQ 7]", true, "", "QQ7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TAutoHandlerDictionary d = dictionaryOf("[COMMAND]\r\n" + c.commands);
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

TEST(HandlerDictionary, ArgumentIsCutAt259Characters) {
    const TAutoHandlerDictionary d = dictionaryOf("[COMMAND]\r\nPREFIX=<\r\nSUFFIX=>\r\nCOUNT=1\r\nCONTEXT_00=Q\r\n");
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
    const TAutoHandlerDictionary d =
        dictionaryOf("[COMMAND]\r\nCOUNT=2147483647\r\nCONTEXT_00=ST\r\n[STATUS]\r\nCOUNT=99999999\r\n");
    EXPECT_EQ(d.getCommands().size(), std::size_t(TAutoHandlerDictionary::kMaxEntries));
    EXPECT_EQ(d.getStatusEntries().size(), std::size_t(TAutoHandlerDictionary::kMaxEntries));
    EXPECT_EQ(d.getCommands()[0].context, "ST");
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
