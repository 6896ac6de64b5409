// What the handler link logs: a flood, answers not sent or undelivered, and what a shut-down
// leaves unanswered, each said once or counted in a line, never a line per block.
#include "handler_link_fixture.h"

namespace {

using namespace handler_test;
using namespace std::chrono_literals;

// Counts in the log, for the flood tests: the number before `words`, and the lines that hold `part`.
long countedIn(const std::string& log, const std::string& words) {
    std::smatch found;
    return std::regex_search(log, found, std::regex("(\\d+) " + words)) ? std::stol(found[1]) : 0L;
}
// The log with each message that goes on over several lines (" ..." / "... ") on one.
std::string joinedMessages(const std::string& log) {
    return std::regex_replace(log, std::regex(" \\.\\.\\.\\r?\\n\\d, \\d\\d:\\d\\d:\\d\\d, \\.\\.\\. "), " ");
}
long linesWith(const std::string& log, const std::string& part) {
    long n = 0;
    for (std::size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
}

// A flood while the owner's thread is busy: the blocks it cannot take in time are dropped and
// counted in one line, however long the flood; every block is either answered or counted.
TEST_F(HandlerLinkTest, BlocksNotTakenInTimeAreSaidInOneLineNotALineEach) {
    const auto logs = logHere();
    start();
    std::promise<void> release;
    window_.runOnOwnerThread([held = release.get_future().share()] { held.wait(); });
    const int flood = 100;
    for (int n = 0; n < flood; ++n) ASSERT_TRUE(inject("libTestHandlerA.so", "[?1]" + std::string(1000, 'x'), true));
    release.set_value();
    settle();
    settle();
    const std::string log = handler_test::logText(logs);
    const long dropped = countedIn(log, "received blocks dropped \\(not taken in time\\)");
    EXPECT_GT(dropped, 0) << log;
    EXPECT_EQ(linesWith(log, "received blocks dropped"), 1) << log;
    EXPECT_EQ(dropped + long(sent().size()) - 1, flood) << "the greeting, then an answer a block taken";
}

// Answers that cannot be sent (no plug-in serves the catalog): the first is said in full, the
// others are counted in one line an interval for as long as they go on; after a quiet interval
// the next one is said in full again.
TEST_F(HandlerLinkTest, AnswersNotSentAreSaidInFullOnceAndCountedInALineAnIntervalWhileTheyGoOn) {
    const auto logs = logHere();
    window_.catalog_ = 3;
    start();
    window_.holdTimers();
    const auto queries = [&](int count) {
        window_.call([&] {
            for (int n = 0; n < count; ++n) link_->handleText("[?1]");
        });
    };
    queries(100);
    window_.advance(THandlerLink::kTallyInterval);
    queries(100);
    window_.advance(THandlerLink::kTallyInterval);
    window_.advance(THandlerLink::kTallyInterval);  // a quiet one
    queries(1);
    window_.advance(THandlerLink::kTallyInterval);
    const std::string log = handler_test::logText(logs);
    EXPECT_EQ(linesWith(log, "to the status query of slots 1 not sent: no plug-in serves catalog 3"), 2) << log;
    EXPECT_NE(log.find("Handler link, last 500 ms: 99 more answers not sent"), std::string::npos) << log;
    EXPECT_NE(log.find("Handler link, last 500 ms: 100 more answers not sent"), std::string::npos) << log;
    EXPECT_EQ(linesWith(log, "Handler link, last 500 ms: "), 2) << log;
}

// A transport reports answers undelivered after they went out (a datagram refused, a connection
// broken before the handler took them): each is logged as the answer it was, with its batch and
// slots; of texts alike, the latest one sent is named first.
TEST_F(HandlerLinkTest, AnAnswerReportedUndeliveredIsLoggedWithItsBatchAndSlots) {
    const auto logs = logHere();
    start();
    page_->plug(0);
    page_->plug(1);
    int runs = 0;
    for (const char* text : {"[ST 1]", "[ST 11]", "[ST 1]"}) {
        receive(text);
        const int slots = int(std::string(text).size()) - 5;
        ASSERT_TRUE(page_->waitStarted(runs += slots));
        for (int n = 0; n < slots; ++n) page_->end(n, 100);
        settle();
    }
    receive("[?12]");
    ASSERT_EQ(sent(), (std::vector<std::string>{"[HELLO]", "[OK P]", "[OK P P]", "[OK P]", "[RSP P]"}));
    for (const char* text : {"[OK P]", "[RSP P]", "[OK P]", "[HELLO]", "[OK X]"})
        ASSERT_TRUE(reportUndelivered("libTestHandlerA.so", text));
    ASSERT_TRUE(waitFor([&] { return handler_test::logText(logs).find("[OK X]") != std::string::npos; }));
    TSystemLogger::instance().setFolder("");
    const std::string log = handler_test::logText(logs);
    std::size_t at = 0;
    for (const char* line : {"answer \"[OK P]\" to batch 3 (slots 1) went out but did not reach the handler machine",
                             "answer \"[RSP P]\" to the status query of slots 1 2 went out but did not reach",
                             "answer \"[OK P]\" to batch 1 (slots 1) went out but did not reach",
                             "greeting \"[HELLO]\" went out but did not reach",
                             "\"[OK X]\" went out but did not reach the handler machine"}) {
        const std::size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        at = found;
    }
    EXPECT_EQ(log.find("batch 2"), std::string::npos) << "delivered, as far as anyone knows";
}

// The link shuts down (an exit command, a termination) with a batch whose run goes, a start
// whose slot waits for its drive and one that waits for two: nothing more starts, and no answer
// is lost without a word: each is in the log with its batch and slots.
TEST_F(HandlerLinkTest, ShutDownWithRunsAndStartsPendingLogsEveryStartNotAnswered) {
    const auto logs = logHere();
    start();
    window_.holdTimers();
    for (int n = 0; n < 3; ++n) page_->plug(n);
    receive("[ST 1]");
    window_.advance(THandlerLink::kStartSpacing);
    ASSERT_TRUE(page_->waitStarted(1));
    for (int n : {1, 2}) page_->set(n, [](FakePage::Slot& s) { s.identifying = true; });
    receive("[ST 11]");
    window_.advance(2 * THandlerLink::kStartSpacing);
    receive("[ST 111]");
    window_.advance(3 * THandlerLink::kStartSpacing);
    window_.call([&] { link_->shutDown(); });
    TSystemLogger::instance().setFolder("");
    for (int n : {1, 2}) page_->set(n, [](FakePage::Slot& s) { s.identifying = false; });
    window_.advance(THandlerLink::kIdentifyRetry);
    EXPECT_EQ(page_->slot(1).starts, 0) << "nothing started once shut down";
    EXPECT_EQ(page_->slot(2).starts, 0);
    EXPECT_FALSE(isMapped("libTestHandlerA.so"));
    EXPECT_EQ(link_->openBatches(), 0u);
    const std::string log = handler_test::logText(logs);
    for (const char* line : {"no answer to batch 1 (slots 1): the program closes before its runs ended",
                             "no answer to batch 2 (slots 1 2): the program closes before its slots were started",
                             "no answer to batch 3 (slots 1 2 3): the program closes before its slots were started"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// The same with the bridge program: a batch whose run goes, and one that ended but waits for the
// report of the earlier one.
TEST_F(HandlerLinkTest, ShutDownLogsEveryBridgeBatchNotReported) {
    const auto logs = logHere();
    window_.catalog_ = 4;
    start();
    page_->plug(0);
    page_->plug(1);
    for (int slot : {0, 1}) {
        std::array<std::uint8_t, kHandlerMaxSlots> mask{};
        mask[static_cast<std::size_t>(slot)] = 1;
        window_.call([&] { link_->startBridgeBatch(mask); });
        ASSERT_TRUE(page_->waitStarted(slot + 1));
    }
    page_->end(1, 100);
    settle();
    window_.call([&] { link_->shutDown(); });
    TSystemLogger::instance().setFolder("");
    EXPECT_TRUE(window_.records().empty());
    const std::string log = handler_test::logText(logs);
    for (const char* line : {"no report of batch 1 (slots 1): the program closes before its runs ended",
                             "no report of batch 2 (slots 2): the program closes before an earlier batch of its bridge "
                             "program was reported"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// The dictionary is said at the start: what was loaded or, for a file cut short, the key it lost and
// what to do. A cut file answers nothing and starts nothing (its greeting is empty: nothing goes on
// the line), where a part of it would take a start for a status query and answer it at once.
TEST_F(HandlerLinkTest, TheDictionaryLoadedOrWhyItAnswersNothingIsSaidAtTheStart) {
    const std::string whole = kTestDictionary;
    struct Case {
        const char* what;
        std::string dictionary;
        std::string said;
        bool answers;
        const char* greeting;  // what goes to the plug-ins at the start ("": nothing on the line)
    };
    const std::string unanswered = ": every text from the handler machine goes unanswered; mend the file and start "
                                   "Pressline again";
    const Case cases[] = {
        {"whole", whole, ": 4 commands, 2 status texts", true, "[HELLO]"},
        {"cut after the start's FEED_BACK", whole.substr(0, whole.find("ACTION_CODE_00")),
         " is not loaded: [COMMAND] ACTION_CODE_00 is missing (each entry up to its COUNT needs its keys)" + unanswered,
         false, ""},
        {"cut after COUNT", whole.substr(0, whole.find("CONTEXT_00")),
         " is not loaded: [COMMAND] CONTEXT_00 is missing (each entry up to its COUNT needs its keys)" + unanswered, false,
         ""},
        {"no COUNT", "[COMMAND]\r\nPREFIX=[\r\nSUFFIX=]\r\n", " has no commands ([COMMAND] COUNT is 0 or missing)" + unanswered,
         false, "[]"},
    };
    options_.program = "Pressline";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto logs = logHere();
        std::filesystem::remove_all(logs);
        std::filesystem::create_directories(logs);
        const std::string path = writeFile("dictionary.ini", c.dictionary);
        start();
        page_->plug(0);
        receive("[?1]");
        receive("[SP]");
        if (!c.answers) receive("[ST 1]");
        const std::string log = joinedMessages(handler_test::logText(logs));
        const std::size_t at = log.find("Handler link: Handler dictionary " + path + c.said);
        ASSERT_NE(at, std::string::npos) << log;
        const std::size_t line = log.rfind('\n', at) + 1;
        EXPECT_EQ(log[line], c.answers ? '1' : '3') << "a dictionary that answers nothing is a failure";
        if (c.answers) {
            EXPECT_EQ(sent(), (std::vector<std::string>{c.greeting, "[RS0031]", "[SP]"}));
            EXPECT_EQ(page_->ejects_, 1);
        } else {
            EXPECT_EQ(sent(), std::vector<std::string>{c.greeting}) << "no answer";
            EXPECT_TRUE(page_->startOrder().empty());
            EXPECT_EQ(page_->ejects_, 0);
        }
        window_.call([&] { link_.reset(); });
        clearCalls();
    }
}

}  // namespace
