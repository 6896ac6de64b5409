// The bridge's command stream against a recording dialog: framing of received bytes, the five
// operations and their replies, the main window's records, and what happens when the main
// window cannot be reached or goes away.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "handler/host/auto_handler_dictionary.h"
#include "handler/host/handler_batch.h"
#include "platform/program_folder.h"
#include "platform/tests/temp_folder.h"
#include "velmar/bridge_session.h"

namespace {

using namespace std::chrono_literals;

class RecordingDialog : public IBridgeDialog {
public:
    TRecordSend sendRecord(const TBridgeRecord& record, std::chrono::milliseconds timeout) override {
        records.push_back(record);
        timeouts.push_back(timeout);
        if (!delivered) return TRecordSend::NotSent;
        if (whileSending) whileSending(record);
        return answeredInTime ? TRecordSend::Handled : TRecordSend::Unanswered;
    }
    bool sendText(const std::string& text) override {
        if (!connected) return false;
        texts.push_back(text);
        return true;
    }
    void connectHandler(const std::string& address, std::uint16_t port, const std::string& greeting) override {
        connects.push_back(address + ":" + std::to_string(port) + " " + greeting);
    }
    void closeProgram() override { ++closed; }
    void runLater(std::chrono::milliseconds delay, std::function<void()> task) override {
        later.emplace_back(delay, std::move(task));
    }
    void report(const std::string& text) override { reports.push_back(text); }
    bool ending() const override { return endingNow; }

    // The program was asked to end.
    bool endingNow = false;
    // False: no main window, or the link failed.
    bool delivered = true;
    // False: no connection to the handler machine.
    bool connected = true;
    // False: the record went onto the link but the main window answered too late.
    bool answeredInTime = true;
    // What the main window does inside the send (its echo arrives here).
    std::function<void(const TBridgeRecord&)> whileSending;
    std::vector<TBridgeRecord> records;
    std::vector<std::chrono::milliseconds> timeouts;
    std::vector<std::string> texts, connects, reports;
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> later;
    int closed = 0;
};

const char* kDictionary =
    "[STATUS]\r\nSTATUS_COUNT=5\r\nSTATUS_SPACE_EN=1\r\nSTATUS_00=NONE\r\nSTATUS_01=BUSY\r\nSTATUS_02=PASS\r\n"
    "STATUS_03=SKIP\r\nSTATUS_04=FAIL\r\nHELLO=HELLO HANDLER\r\n"
    "[COMMANDS]\r\nCOMMAND_COUNT=6\r\nCOMMAND_PREFIX=[\r\nCOMMAND_SUFFIX=]\r\n"
    "COMMAND_NAME_00=START\r\nCOMMAND_OP_00=2\r\nCOMMAND_RESPOND_00=STARTED\r\n"
    "COMMAND_NAME_01=STOP\r\nCOMMAND_OP_01=3\r\nCOMMAND_RESPOND_01=STOPPED\r\n"
    "COMMAND_NAME_02=EXIT\r\nCOMMAND_OP_02=4\r\nCOMMAND_RESPOND_02=BYE\r\n"
    "COMMAND_NAME_03=PING\r\nCOMMAND_OP_03=1\r\nCOMMAND_RESPOND_03=PONG\r\n"
    "COMMAND_NAME_04=QUIET\r\nCOMMAND_OP_04=0\r\nCOMMAND_RESPOND_04=NEVER\r\n"
    "COMMAND_NAME_05=ODD\r\nCOMMAND_OP_05=9\r\nCOMMAND_RESPOND_05=NEVER\r\n";

class BridgeSessionTest : public ::testing::Test {
protected:
    BridgeSessionTest() {
        platform::setProgramFolder(folder_.path());
        loadDictionary(kDictionary);
    }
    ~BridgeSessionTest() override { platform::setProgramFolder({}); }

    void loadDictionary(const std::string& text) {
        std::ofstream(folder_.path() / "dict.ini", std::ios::binary) << text;
        dictionary_.load("dict.ini");
        session_.dictionaryLoaded();
    }
    static TBridgeRecord record(std::uint16_t command, std::uint8_t echo = 0) {
        TBridgeRecord r{};
        r.setCommand(command);
        r.echoRequest = echo;
        return r;
    }
    bool deliver(TBridgeRecord r, int depth = 0, std::vector<TBridgeRecord>* echoed = nullptr) {
        return session_.onRecord(r, depth, [&](const TBridgeRecord& back) {
            if (echoed) echoed->push_back(back);
        });
    }
    // Record 64 as the main window sends it at the end of a batch.
    void slotsEnded(const std::string& chars) {
        TBridgeRecord r = record(kBridgeSlotStatus);
        std::copy(chars.begin(), chars.end(), r.slotBytes());
        deliver(r);
    }

    platform::test_support::TempFolder folder_{"velmar-session"};
    THandlerDictionary dictionary_;
    RecordingDialog dialog_;
    TBridgeSession session_{dictionary_, dialog_};
};

// ---- Framing ------------------------------------------------------------------------------------

TEST_F(BridgeSessionTest, ACommandSplitOverBlocksRunsOnceAndTwoInOneBlockRunInOrder) {
    session_.received("[PI");
    EXPECT_TRUE(dialog_.texts.empty());
    session_.received("NG]");
    EXPECT_EQ(dialog_.texts, std::vector<std::string>({"[PONG]"}));

    dialog_.whileSending = [&](const TBridgeRecord& r) {
        TBridgeRecord back = r;
        back.acknowledge = 1;
        deliver(back, 1);
    };
    session_.received("junk[PING][STOP][PI");
    session_.received("NG]");
    EXPECT_EQ(dialog_.texts, std::vector<std::string>({"[PONG]", "[PONG]", "[STOPPED]", "[PONG]"}));
}

TEST_F(BridgeSessionTest, AnUnfinishedTextIsBoundedAndACloseDropsIt) {
    session_.received("[PING " + std::string(TReceivedFramer::kMaxPending, 'x'));
    session_.received("]");
    EXPECT_TRUE(dialog_.texts.empty()) << "the overlong text was dropped, not joined";
    session_.received("[PI");
    session_.handlerClosed();
    session_.received("NG]");
    EXPECT_TRUE(dialog_.texts.empty());
    session_.received("[PING]");
    EXPECT_EQ(dialog_.texts.size(), 1u);
}

// A start of slot 1 past the bound, read 1024 bytes at a time as the bridge reads: dropped (the
// first said), never sent to Pressline, whichever read brings its end; a start after it runs.
TEST_F(BridgeSessionTest, AStartLongerThanTheBoundRunsNothingHoweverTheReadsCutIt) {
    for (const std::size_t length : {std::size_t(4097), std::size_t(4160), std::size_t(5120)}) {
        const std::string start = "[START" + std::string(length - 8, ' ') + "1]";
        for (std::size_t at = 0; at < start.size(); at += 1024) session_.received(start.substr(at, 1024));
    }
    EXPECT_TRUE(dialog_.records.empty()) << "nothing reached Pressline";
    ASSERT_EQ(dialog_.reports.size(), 1u);
    session_.received("[START 1]");
    ASSERT_EQ(dialog_.records.size(), 1u);
    EXPECT_EQ(dialog_.records[0].slotBytes()[0], 1);
}

// A handler machine sending unfinished texts without end: the first of a connection is reported,
// the rest are dropped without a line each; the next connection's first is reported again.
TEST_F(BridgeSessionTest, UnfinishedTextsTooLongAreReportedOnceAConnection) {
    const std::string unfinished = "[PING " + std::string(TReceivedFramer::kMaxPending, 'x');
    for (int n = 0; n < 20; ++n) session_.received(unfinished);
    ASSERT_EQ(dialog_.reports.size(), 1u);
    EXPECT_NE(dialog_.reports[0].find("Text of more than 4096 bytes"), std::string::npos) << dialog_.reports[0];
    session_.received("[PING]");
    EXPECT_EQ(dialog_.texts, std::vector<std::string>{"[PONG]"});
    session_.handlerClosed();
    session_.received(unfinished);
    session_.received(unfinished);
    EXPECT_EQ(dialog_.reports.size(), 2u);
}

TEST_F(BridgeSessionTest, TextsThatMatchNothingOrRunNothingGetNoReply) {
    session_.received("[RESET 1][QUIET][ODD 1]");
    EXPECT_TRUE(dialog_.texts.empty());
    EXPECT_TRUE(dialog_.records.empty());
    ASSERT_TRUE(session_.currentCommand().has_value());
    EXPECT_EQ(session_.currentCommand()->name, "ODD");
}

// Random bytes on the line: nothing in them stops or ends the line, and no start selects a slot.
TEST_F(BridgeSessionTest, LineNoiseStartsStopsAndEndsNothing) {
    std::mt19937 random(76);
    std::string block(1024, '\0');
    for (int n = 0; n < 1024; ++n) {
        for (char& c : block) c = static_cast<char>(random() & 0xFF);
        session_.received(block);
    }
    // What noise makes a start of selects no slot: it only looks at the slots.
    for (const TBridgeRecord& r : dialog_.records) ASSERT_EQ(r.command(), kBridgeSlotStatus);
    EXPECT_TRUE(dialog_.later.empty()) << "no exit under way";
    EXPECT_EQ(dialog_.closed, 0);
    session_.received("][PING]");
    EXPECT_EQ(dialog_.texts.back(), "[PONG]");
}

// ---- Start ----------------------------------------------------------------------------------------

TEST_F(BridgeSessionTest, StartSendsTheMaskAndAnswersWithTheSixteenStatusWordsWhenTheSlotsEnd) {
    session_.received("[START 1010]");
    ASSERT_EQ(dialog_.records.size(), 1u);
    const TBridgeRecord& start = dialog_.records[0];
    EXPECT_EQ(start.command(), kBridgeStartByMask);
    EXPECT_EQ(start.echoRequest, 0);
    const std::uint8_t expected[16] = {1, 0, 1, 0};
    EXPECT_EQ(std::memcmp(start.slotBytes(), expected, 16), 0);
    EXPECT_TRUE(dialog_.texts.empty()) << "no reply before the slots end";
    EXPECT_EQ(session_.waitingStarts(), 1u);

    slotsEnded("2423000000000000");
    ASSERT_EQ(dialog_.texts.size(), 1u);
    EXPECT_EQ(dialog_.texts[0], "[STARTED PASS FAIL PASS SKIP NONE NONE NONE NONE NONE NONE NONE NONE NONE NONE NONE NONE ]");
    EXPECT_EQ(session_.waitingStarts(), 0u);
    slotsEnded("2222222222222222");
    EXPECT_EQ(dialog_.texts.size(), 1u) << "a report nobody waits for is not answered";
}

// Blanks in a start's mask are skipped on the bridge as on the plug-ins: each start below selects
// on the bridge the slots its digits select, and on the plug-ins the slots its bytes select (there
// the digit 0 is a byte that starts its slot too); no blank starts a slot on either. On the bridge
// a start that selects no slot looks at the slots instead.
TEST_F(BridgeSessionTest, BlanksInAStartsMaskAreSkippedOnTheBridgeAndThePluginsAlike) {
    struct Case {
        std::string text;
        std::vector<int> bridge;   // the slots record 48 starts; none: a look at the slots
        std::vector<int> plugins;  // the slots a plug-in's start selects
    };
    const Case cases[] = {
        {"[ST 00001]", {5}, {1, 2, 3, 4, 5}},
        {"[ST  00001]", {5}, {1, 2, 3, 4, 5}},
        {"[ST 00001 ]", {5}, {1, 2, 3, 4, 5}},
        {"[ST 0 0 0 0 1]", {5}, {1, 2, 3, 4, 5}},
        {"[ST" + std::string(4000, ' ') + "0]", {}, {1}},
        {"[ST 1 0 1]", {1, 3}, {1, 2, 3}},
        {"[ST    ]", {}, {}},
        {"[ST 0000 0000 0000 0001 1]", {16}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
    };
    TAutoHandlerDictionary plugins;
    plugins.loadText("[COMMAND]\nPREFIX=[\nSUFFIX=]\nCOUNT=1\nCONTEXT_00=ST\nRESPONSE_00=OK\nHAS_SPACE_00=1\n"
                     "FEED_BACK_00=1\nACTION_CODE_00=16\n[STATUS]\nCOUNT=0\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size() > 40 ? c.text.substr(0, 6) + "... " + std::to_string(c.text.size()) + " bytes" : c.text);
        dialog_.records.clear();
        session_.received(c.text);
        ASSERT_EQ(dialog_.records.size(), 1u);
        const TBridgeRecord& sent = dialog_.records[0];
        std::vector<int> bridge;
        if (sent.command() == kBridgeStartByMask) {
            for (int slot = 1; slot <= 16; ++slot)
                if (sent.slotBytes()[slot - 1] != 0) bridge.push_back(slot);
            EXPECT_FALSE(bridge.empty()) << "a start of no slot is a look";
        } else {
            EXPECT_EQ(sent.command(), kBridgeSlotStatus) << "a look at the slots";
        }
        EXPECT_EQ(bridge, c.bridge) << "the bridge";

        TAutoHandlerCommand command;
        std::string argument;
        ASSERT_TRUE(plugins.parseCommand(c.text, command, argument));
        ASSERT_EQ(command.actionCode, kHandlerStartByMask);
        const auto mask = slotMaskOf(argument);
        std::vector<int> started;
        for (int slot = 1; slot <= 16; ++slot)
            if (mask[std::size_t(slot - 1)] != 0) started.push_back(slot);
        EXPECT_EQ(started, c.plugins) << "the plug-ins";
    }
}

TEST_F(BridgeSessionTest, OnlyTheFirstSixteenMaskCharactersAreUsed) {
    const TBridgeRecord r = TBridgeSession::startRecord("11111111111111110000");
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(r.slotBytes()[i], 1) << i;
    for (std::size_t i = 16; i < TBridgeRecord::kBodySize; ++i) ASSERT_EQ(r.body[i], 0) << i;
    EXPECT_EQ(r.acknowledge, 0);
}

TEST_F(BridgeSessionTest, StatusCharactersOutsideTheListGiveNoWordAndTheJoinIsBounded) {
    EXPECT_EQ(session_.statusWords(std::string("2\0" "9/4", 5)), "PASS FAIL ");
    loadDictionary("[STATUS]\r\nSTATUS_COUNT=3\r\nSTATUS_00=\r\nSTATUS_01=\r\nSTATUS_02=" + std::string(259, 'w') + "\r\n");
    const std::string words = session_.statusWords("2222222222222222");
    EXPECT_EQ(words.size(), TBridgeSession::kResultMax);
    EXPECT_EQ(words, std::string(TBridgeSession::kResultMax, 'w'));
}

TEST_F(BridgeSessionTest, AStartThatCannotReachPresslineIsReportedAndNotAnswered) {
    dialog_.delivered = false;
    session_.received("[START 11]");
    EXPECT_EQ(session_.waitingStarts(), 0u);
    EXPECT_TRUE(dialog_.texts.empty());
    ASSERT_FALSE(dialog_.reports.empty());
    EXPECT_NE(dialog_.reports.back().find("not delivered"), std::string::npos);
}

TEST_F(BridgeSessionTest, PresslineGoingAwayEndsTheWaitOfEveryStart) {
    session_.received("[START 1][START 01]");
    EXPECT_EQ(session_.waitingStarts(), 2u);
    session_.mainWindowClosed();
    EXPECT_EQ(session_.waitingStarts(), 0u);
    EXPECT_EQ(dialog_.reports.size(), 2u);
    slotsEnded("2222222222222222");
    EXPECT_TRUE(dialog_.texts.empty()) << "a new Pressline's report answers no start of the old one";
}

TEST_F(BridgeSessionTest, EachStartIsAnsweredOnceWithItsOwnBatchsReportInOrder) {
    // Two batches in flight, reported in the order they were started.
    session_.received("[START 1][START 01]");
    EXPECT_EQ(session_.waitingStarts(), 2u);
    slotsEnded("2300000000000000");
    slotsEnded("3400000000000000");
    EXPECT_EQ(dialog_.texts,
              std::vector<std::string>({"[STARTED PASS SKIP NONE NONE NONE NONE NONE NONE NONE NONE NONE NONE NONE NONE NONE NONE ]",
                                        "[STARTED SKIP FAIL NONE NONE NONE NONE NONE NONE NONE NONE NONE NONE NONE NONE NONE NONE ]"}));
    EXPECT_EQ(session_.waitingStarts(), 0u);
    slotsEnded("2222222222222222");
    EXPECT_EQ(dialog_.texts.size(), 2u) << "no start left to answer";
}

TEST_F(BridgeSessionTest, ABatchReportedInsideTheStartsOwnSendAnswersThatStart) {
    // A batch that starts no drive (its slots are empty) is over at once: its report comes back
    // inside the send of record 48.
    dialog_.whileSending = [&](const TBridgeRecord& r) {
        if (r.command() == kBridgeStartByMask) slotsEnded("3000000000000000");
    };
    session_.received("[START 1]");
    ASSERT_EQ(dialog_.texts.size(), 1u);
    EXPECT_EQ(dialog_.texts[0].substr(0, 19), "[STARTED SKIP NONE ");
    EXPECT_EQ(session_.waitingStarts(), 0u);
    EXPECT_TRUE(dialog_.reports.empty());
}

// A start of no slot is the handler's look at the slots: answered at once with their states as
// Pressline gives them now (record 64's echo), also while an earlier start waits for its slots,
// whose report still answers that start alone, after it.
TEST_F(BridgeSessionTest, AStartOfNoSlotIsAnsweredAtOnceWithTheSlotsAsTheyAreWhileAnotherStartWaits) {
    session_.received("[START 00001]");
    EXPECT_EQ(session_.waitingStarts(), 1u);
    std::string now = "0000100000000000";
    dialog_.whileSending = [&](const TBridgeRecord& r) {
        if (r.command() != kBridgeSlotStatus) return;
        TBridgeRecord back = r;
        std::copy(now.begin(), now.end(), back.slotBytes());
        std::vector<TBridgeRecord> echoed;
        deliver(back, 1, &echoed);
        EXPECT_TRUE(echoed.empty()) << "the answer is never sent back";
    };
    for (const std::string start : {"[START 0]", "[START]", "[START 0000000000000000]"}) {
        SCOPED_TRACE(start);
        dialog_.texts.clear();
        session_.received(start);
        ASSERT_EQ(dialog_.records.back().command(), kBridgeSlotStatus);
        EXPECT_EQ(dialog_.records.back().echoRequest, 1);
        ASSERT_EQ(dialog_.texts.size(), 1u) << "answered inside its own send";
        EXPECT_EQ(dialog_.texts[0].substr(0, 39), "[STARTED NONE NONE NONE NONE BUSY NONE ");
        EXPECT_EQ(session_.waitingStarts(), 1u) << "the start of slot 5 still waits";
    }
    EXPECT_EQ(std::count_if(dialog_.records.begin(), dialog_.records.end(),
                            [](const TBridgeRecord& r) { return r.command() == kBridgeStartByMask; }),
              1);

    dialog_.texts.clear();
    slotsEnded("0000200000000000");
    ASSERT_EQ(dialog_.texts.size(), 1u);
    EXPECT_EQ(dialog_.texts[0].substr(0, 39), "[STARTED NONE NONE NONE NONE PASS NONE ");
    EXPECT_EQ(session_.waitingStarts(), 0u);

    // Pressline takes the look only after the send's time: its echo answers it then, and a
    // batch's report never does.
    dialog_.whileSending = nullptr;
    dialog_.answeredInTime = false;
    dialog_.texts.clear();
    session_.received("[START 0]");
    EXPECT_EQ(session_.waitingStarts(), 1u);
    slotsEnded("2222222222222222");
    EXPECT_TRUE(dialog_.texts.empty());
    TBridgeRecord late = record(kBridgeSlotStatus, 1);
    std::fill(late.slotBytes(), late.slotBytes() + TBridgeRecord::kSlotCount, std::uint8_t('4'));
    deliver(late, 1);
    ASSERT_EQ(dialog_.texts.size(), 1u);
    EXPECT_EQ(dialog_.texts[0].substr(0, 19), "[STARTED FAIL FAIL ");
    EXPECT_EQ(session_.waitingStarts(), 0u);
}

TEST_F(BridgeSessionTest, EveryStartIsCarriedOutHoweverManyWaitAndEachGetsItsOwnReport) {
    constexpr std::size_t kStarts = 40;
    for (std::size_t i = 0; i < kStarts; ++i) session_.received("[START " + std::string(i % 16, '0') + "1]");
    EXPECT_EQ(session_.waitingStarts(), kStarts);
    EXPECT_EQ(dialog_.records.size(), kStarts) << "every start reaches Pressline";
    EXPECT_TRUE(dialog_.reports.empty());
    // Batch i reports its own slot as passed.
    for (std::size_t i = 0; i < kStarts; ++i) {
        std::string chars(16, '1');
        chars[i % 16] = '2';
        slotsEnded(chars);
    }
    ASSERT_EQ(dialog_.texts.size(), kStarts);
    for (std::size_t i = 0; i < kStarts; ++i) {
        const std::string& reply = dialog_.texts[i];
        EXPECT_EQ(reply.find("PASS"), std::string("[STARTED ").size() + 5 * (i % 16)) << i << ": " << reply;
    }
    EXPECT_EQ(session_.waitingStarts(), 0u);
}

TEST_F(BridgeSessionTest, AStartThatPresslineTakesLateWaitsForItsReportAndIsAnsweredOnce) {
    // The report arrived inside the send, yet the send itself reports no answer in time.
    dialog_.whileSending = [&](const TBridgeRecord&) { slotsEnded("2000000000000000"); };
    dialog_.answeredInTime = false;
    session_.received("[START 1]");
    EXPECT_EQ(dialog_.texts.size(), 1u);
    EXPECT_EQ(session_.waitingStarts(), 0u);

    // Pressline was too slow to take the next one in time (it was stopped for a while): the
    // record is on the link, so Pressline still carries it out, and its report answers it, not
    // the start after it.
    dialog_.whileSending = nullptr;
    session_.received("[START 1]");
    EXPECT_EQ(session_.waitingStarts(), 1u);
    dialog_.answeredInTime = true;
    session_.received("[START 01]");
    EXPECT_EQ(session_.waitingStarts(), 2u);
    slotsEnded("4000000000000000");
    slotsEnded("1200000000000000");
    ASSERT_EQ(dialog_.texts.size(), 3u);
    EXPECT_EQ(dialog_.texts[1].substr(0, 19), "[STARTED FAIL NONE ");
    EXPECT_EQ(dialog_.texts[2].substr(0, 19), "[STARTED BUSY PASS ");
    EXPECT_EQ(session_.waitingStarts(), 0u);
    for (const std::string& line : dialog_.reports) EXPECT_EQ(line.find("not delivered"), std::string::npos) << line;
}

// ---- Stop and exit --------------------------------------------------------------------------------

// A stop is answered once Pressline confirms it: inside the send, or after the send's time (the
// ejects took long), then with the next confirmation that comes; never without one.
TEST_F(BridgeSessionTest, StopIsAnsweredWhenPresslineConfirmsItHoweverLate) {
    struct Case {
        const char* what;
        bool delivered;
        bool answeredInTime;
        std::uint8_t acknowledge;     // of the echo inside the send (none when not answered in time)
        bool confirmedLater;          // a confirmation arrives after the send's time
        bool answered;
    } cases[] = {
        {"confirmed inside the send", true, true, 1, false, true},
        {"answered without confirmation", true, true, 0, false, false},
        {"confirmed after the send's time", true, false, 0, true, true},
        {"not delivered", false, true, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dialog_.texts.clear();
        dialog_.records.clear();
        dialog_.delivered = c.delivered;
        dialog_.answeredInTime = c.answeredInTime;
        dialog_.whileSending = [&](const TBridgeRecord& r) {
            if (!c.answeredInTime) return;
            TBridgeRecord back = r;
            back.acknowledge = c.acknowledge;
            std::vector<TBridgeRecord> echoed;
            EXPECT_FALSE(deliver(back, 1, &echoed) && !echoed.empty()) << "the stop answer is never sent back";
        };
        session_.received("[STOP]");
        ASSERT_EQ(dialog_.records.size(), 1u);
        EXPECT_EQ(dialog_.records[0].command(), kBridgeStop);
        EXPECT_EQ(dialog_.records[0].echoRequest, 1);
        EXPECT_EQ(dialog_.timeouts.back(), TBridgeSession::kStopTimeout);
        if (c.confirmedLater) {
            EXPECT_TRUE(dialog_.texts.empty());
            EXPECT_EQ(session_.waitingStops(), 1u);
            TBridgeRecord late = record(kBridgeStop);
            late.acknowledge = 1;
            deliver(late);
        }
        EXPECT_EQ(dialog_.texts, c.answered ? std::vector<std::string>{"[STOPPED]"} : std::vector<std::string>{});
        EXPECT_EQ(session_.waitingStops(), 0u);
    }
    // A confirmation with no stop waiting answers nothing.
    dialog_.texts.clear();
    TBridgeRecord stray = record(kBridgeStop);
    stray.acknowledge = 1;
    deliver(stray);
    EXPECT_TRUE(dialog_.texts.empty());
}

// A command is answered on the connection it came on: a start whose handler connection closed
// before its batch ended gets no reply on the next connection, and its report is still its own,
// so the next start gets the next one. A reply that cannot be sent is reported with its command.
TEST_F(BridgeSessionTest, AStartIsAnsweredOnlyOnTheConnectionItCameOn) {
    session_.received("[START 1]");
    session_.handlerClosed();
    session_.received("[START 01]");
    slotsEnded("2000000000000000");
    EXPECT_TRUE(dialog_.texts.empty()) << "the first batch's report goes to no other handler";
    ASSERT_FALSE(dialog_.reports.empty());
    EXPECT_NE(dialog_.reports.back().find("to start 1 \"START 1\" not sent"), std::string::npos) << dialog_.reports.back();
    slotsEnded("1400000000000000");
    ASSERT_EQ(dialog_.texts.size(), 1u);
    EXPECT_EQ(dialog_.texts[0].substr(0, 19), "[STARTED BUSY FAIL ");

    dialog_.connected = false;
    session_.received("[PING]");
    EXPECT_NE(dialog_.reports.back().find("Reply \"[PONG]\" to command 3 \"PING\" not sent"), std::string::npos)
        << dialog_.reports.back();
}

// The program is asked to end while Pressline takes records and answers none: the command whose
// send the end cut short waits like the others, no further command is carried out or answered,
// and what is left unsent is said in one line rather than a report a start.
TEST_F(BridgeSessionTest, OnceEndingNoCommandIsCarriedOutAndWhatIsLeftIsSaidInOneLine) {
    EXPECT_EQ(session_.leftUnsent(), "");
    dialog_.answeredInTime = false;
    session_.received("[START 1][STOP]");
    dialog_.whileSending = [&](const TBridgeRecord&) { dialog_.endingNow = dialog_.records.size() == 3; };
    session_.received("[START 1][START 1][PING][START 11]");
    EXPECT_EQ(dialog_.records.size(), 3u);
    EXPECT_TRUE(dialog_.texts.empty());
    EXPECT_EQ(session_.leftUnsent(),
              "3 commands of the handler machine not carried out; "
              "2 starts Pressline has not reported (no reply goes to the handler machine); "
              "1 stop Pressline has not confirmed (no reply goes to the handler machine)");
    EXPECT_EQ(dialog_.reports.size(), 2u) << "one for the start and one for the stop before the end";
}

// The exit only by its word with nothing but blanks after it: an argument, or a zero byte that
// cuts the text before its suffix, ends nothing (noise or a handler's stray argument would end
// production).
TEST_F(BridgeSessionTest, AnExitWithAnythingAfterItsWordEndsNothing) {
    for (const std::string& text : {std::string("[EXIT 1]"), std::string("[EXIT\0 1]", 9), std::string("[EXIT\0]", 7),
                                   std::string("[EXIT \0x]", 9), std::string("[EXIT\0\0]", 8)}) {
        session_.received(text);
        EXPECT_TRUE(dialog_.later.empty()) << text;
    }
    EXPECT_TRUE(dialog_.records.empty());
    EXPECT_TRUE(dialog_.texts.empty());
    session_.received("[EXIT ]");
    EXPECT_EQ(dialog_.later.size(), 1u);
}

TEST_F(BridgeSessionTest, ExitSendsRecord96ASecondLaterThenClosesWithoutAReply) {
    session_.received("[EXIT][EXIT]");
    EXPECT_TRUE(dialog_.records.empty());
    ASSERT_EQ(dialog_.later.size(), 1u) << "a second exit changes nothing";
    EXPECT_EQ(dialog_.later[0].first, 1000ms);
    dialog_.later[0].second();
    ASSERT_EQ(dialog_.records.size(), 1u);
    EXPECT_EQ(dialog_.records[0].command(), kBridgeExit);
    EXPECT_EQ(dialog_.closed, 1);
    EXPECT_TRUE(dialog_.texts.empty());
}

// ---- The main window's records --------------------------------------------------------------------

TEST_F(BridgeSessionTest, RecordsOfTheMainWindowFollowTheTableAndTheEchoRule) {
    std::vector<TBridgeRecord> echoed;
    EXPECT_TRUE(deliver(record(kBridgeAcknowledge, 1), 0, &echoed));
    ASSERT_EQ(echoed.size(), 1u);
    EXPECT_EQ(echoed[0].acknowledge, 1);
    echoed.clear();
    deliver(record(kBridgeAcknowledge, 0), 0, &echoed);
    deliver(record(kBridgeAcknowledge, 1), 1, &echoed);
    EXPECT_TRUE(echoed.empty()) << "no echo without the request, none for an answer";

    TBridgeRecord address = record(17);
    const std::uint8_t octets[4] = {10, 1, 2, 3};
    std::copy(octets, octets + 4, address.ipv4());
    address.body[TBridgeRecord::kPortAt] = 0x1B;
    address.body[TBridgeRecord::kPortAt + 1] = 0x58;
    EXPECT_TRUE(deliver(address));
    TBridgeRecord announce = address;
    announce.setCommand(kBridgeAnnounceAddress);
    EXPECT_TRUE(deliver(announce));
    EXPECT_EQ(dialog_.connects, std::vector<std::string>({"10.1.2.3:7000 ", "10.1.2.3:7000 HELLO HANDLER"}));

    EXPECT_FALSE(deliver(record(kBridgeLoadConfig, 1), 0, &echoed)) << "not one of the bridge's commands";
    EXPECT_FALSE(deliver(record(kBridgeExit, 1), 0, &echoed));
    EXPECT_TRUE(echoed.empty());
    EXPECT_TRUE(dialog_.texts.empty());
}

}  // namespace
