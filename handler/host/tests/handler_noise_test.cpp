// The handler link on a noisy line: texts that are no command (ordinary words holding a command's
// word, line noise) start, stop and end nothing, and the log counts them in one line per window;
// masks of more bytes than there are slots say what they leave out.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/system_logger.h"
#include "handler/host/handler_link.h"
#include "handler/host/received_framer.h"
#include "host_test_support.h"
#include "link_test_support.h"

namespace {

using namespace handler_test;
using namespace std::chrono_literals;

// A 16-slot line with a drive in every slot, the program folder's sample dictionary.
class HandlerNoiseTest : public PluginFolderTest {
protected:
    void SetUp() override {
        PluginFolderTest::SetUp();
        options_.defaultIni = writeFile(
            "default.ini", std::string("[DATA_SOURCE]\r\nAUTO_HANDLER_DICTIONARY=") + CORVANE_SAMPLE_DICTIONARY + "\r\n");
        options_.pluginList = writeList({{"libTestHandlerA.so", "1"}});
        logs_ = temp_.path() / "log";
        std::filesystem::create_directories(logs_);
        TSystemLogger::instance().setFolder(logs_.string());
        page_ = std::make_unique<FakePage>(16);
        link_ = std::make_unique<THandlerLink>(*page_, window_, options_);
        page_->attach(link_.get());
        window_.call([&] { link_->startUp(); });
        for (int n = 0; n < 16; ++n) page_->plug(n);
        link_->setDeviceCount(16);
    }
    void TearDown() override {
        window_.call([&] { link_.reset(); });
        TSystemLogger::instance().setFolder("");
        PluginFolderTest::TearDown();
    }
    // The bytes arrive as a transport hands them over; returns once the link has handled them.
    void receive(const std::string& bytes) {
        ASSERT_TRUE(inject("libTestHandlerA.so", bytes, /*wait=*/true));
        window_.call([] {});
    }
    std::vector<std::string> sent() const {
        return sentByTransportA(calls());
    }
    std::size_t logCount(const std::string& text) const {
        const std::string log = logText(logs_);
        std::size_t count = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
        return count;
    }
    void expectNothingRan() {
        EXPECT_TRUE(page_->startOrder().empty());
        EXPECT_EQ(page_->ejects_, 0);
        EXPECT_EQ(window_.exits_, 0);
        EXPECT_EQ(link_->openBatches(), 0u);
    }

    THandlerLink::Options options_;
    FakeWindow window_;
    std::unique_ptr<FakePage> page_;
    std::unique_ptr<THandlerLink> link_;
    std::filesystem::path logs_;
};

TEST_F(HandlerNoiseTest, TextsThatOnlyHoldACommandWordRunNothingAndAreCountedOnceAWindow) {
    window_.holdTimers();
    const std::vector<std::string> words = {"[NEXT]", "[EXAMPLE]", "[STATUS]", "[SPARE 1]", "[EX 1]", "[ST \x80\x01]"};
    for (const std::string& text : words) receive(text);
    expectNothingRan();
    EXPECT_EQ(sent(), std::vector<std::string>{"[HELLO]"});
    EXPECT_EQ(link_->droppedTexts(), words.size());

    // One line for the window, however many came in it, with the first of them.
    window_.advance(TDroppedTexts::kWindow - 1ms);
    EXPECT_EQ(logCount("no command dropped"), 0u);
    window_.advance(1ms);
    EXPECT_EQ(logCount("Handler link: 6 texts that are no command dropped (the first: \"[NEXT]\")"), 1u);
    // The next window has its own line; a window with nothing dropped has none.
    receive("[ST \x1b]");
    window_.advance(TDroppedTexts::kWindow);
    window_.advance(TDroppedTexts::kWindow);
    EXPECT_EQ(logCount("Handler link: 1 text that is no command dropped (the first: \"[ST \\x1B]\")"), 1u);
    EXPECT_EQ(logCount("no command dropped"), 2u);

    // The words still work where they begin the text.
    receive("[? 11]");
    EXPECT_EQ(sent().back(), "[RS 0031 0031]");  // two drives identified, not run
    receive("[ST1]");
    window_.advance(THandlerLink::kStartSpacing);
    ASSERT_TRUE(page_->waitStarted(1));
    EXPECT_EQ(page_->startOrder(), std::vector<int>{0});
    EXPECT_EQ(link_->droppedTexts(), words.size() + 1);
}

// Unfinished texts longer than the framer keeps, one after another: each is dropped and counted
// with the other texts that are no command, in one line a window, not a line each; a command
// after them is served.
TEST_F(HandlerNoiseTest, UnfinishedTextsPastTheBoundAreCountedInOneLineAWindow) {
    window_.holdTimers();
    const std::string unfinished = "[ST " + std::string(TReceivedFramer::kMaxPending, '1');
    constexpr std::size_t kTexts = 50;
    for (std::size_t n = 0; n < kTexts; ++n) receive(unfinished);
    expectNothingRan();
    EXPECT_EQ(link_->droppedTexts(), kTexts);
    window_.advance(TDroppedTexts::kWindow);
    EXPECT_EQ(logCount("Handler link: " + std::to_string(kTexts) + " texts that are no command dropped (the first: \"[ST 111"),
              1u)
        << logText(logs_).substr(0, 2000);
    EXPECT_EQ(logCount("dropped"), 1u) << "one line for the window, none a text";

    receive("[?1]");
    EXPECT_EQ(sent().back(), "[RS 0031]");
}

// A status query's word begins these: they are answered as queries and start nothing.
TEST_F(HandlerNoiseTest, QueriesWithWordsInTheirMaskAreAnsweredAndStartNothing) {
    receive("[? STATE]");
    receive("[? LAST 11111]");
    expectNothingRan();
    const std::vector<std::string> texts = sent();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1], "[RS 0031 0031 0031 0031 0031]");
    EXPECT_EQ(std::count(texts[2].begin(), texts[2].end(), ' '), 9);
}

TEST_F(HandlerNoiseTest, RandomBytesOnTheLineStartStopAndEndNothingAndCommandsAreStillAnswered) {
    std::mt19937 random(76);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string noise(1 << 20, '\0');
    for (char& c : noise) c = static_cast<char>(byte(random));
    for (std::size_t at = 0; at < noise.size(); at += 4096) receive(noise.substr(at, 4096));
    expectNothingRan();
    EXPECT_GT(link_->droppedTexts(), 1000u);

    // The line is no worse for it: a start and a query after the noise are served.
    receive("]]][ST 11]");
    ASSERT_TRUE(page_->waitStarted(2));
    page_->end(0, 100);
    page_->end(1, 100);
    ASSERT_TRUE(page_->waitReported(1));
    window_.call([] {});
    EXPECT_EQ(sent().back(), "[OK P P]");
}

// Only the first 16 bytes of a mask stand for slots: the rest is said in the log and left out,
// also of the answer; a mask within 16 bytes has no such line.
TEST_F(HandlerNoiseTest, AMaskPastSixteenBytesRunsSlotsOneToSixteenAndSaysWhatItIgnores) {
    receive("[ST " + std::string(16, '\0') + "1]");
    std::string expected = "[OK";
    for (int n = 0; n < 16; ++n) expected += " 0031";
    expected += "]";
    EXPECT_EQ(sent().back(), expected) << "nothing started, answered at once, 16 texts";
    EXPECT_TRUE(page_->startOrder().empty());
    EXPECT_EQ(logCount("start with a mask of 17 bytes: the bytes past slot 16 are ignored"), 1u);

    receive("[ST " + std::string(20, '1') + "]");
    ASSERT_TRUE(page_->waitStarted(16));
    for (int n = 0; n < 16; ++n) page_->end(n, 100);
    ASSERT_TRUE(page_->waitReported(2));
    window_.call([] {});
    std::string passed = "[OK";
    for (int n = 0; n < 16; ++n) passed += " P";
    EXPECT_EQ(sent().back(), passed + "]");
    EXPECT_EQ(logCount("start with a mask of 20 bytes"), 1u);

    receive("[?" + std::string(18, '1') + "]");
    EXPECT_EQ(logCount("status query with a mask of 18 bytes"), 1u);
    receive("[?" + std::string(16, '1') + "]");
    receive("[ST 1]");
    EXPECT_EQ(logCount("are ignored"), 3u);
}

}  // namespace
