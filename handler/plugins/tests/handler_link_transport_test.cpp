// Each transport plug-in loaded by the plug-in host and driven through the handler link and its
// dictionary by a fake handler machine: greeting, start by mask with its one answer, status,
// stop, texts split over blocks and several in one block, a mask with zero bytes, and the end of
// the link while the handler is still talking.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "base/system_logger.h"
#include "handler/host/handler_link.h"
#include "handler/host/tests/link_test_support.h"
#include "platform/program_folder.h"
#include "handler_peers.h"
#include "transport_test_support.h"

namespace {

using namespace transport_test;
using handler_test::FakePage;
using handler_test::FakeWindow;

class HandlerLinkTransportTest : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        platform::setProgramFolder(HANDLER_FAST_PLUGIN_DIR);
        const auto dir = folder_.path();
        std::filesystem::create_directories(dir / "dev");
        ::setenv("CORVANE_TEST_DEV_ROOT", (dir / "dev").c_str(), 1);
        peer_ = makePeer(GetParam(), dir / "dev");
        write("dictionary.ini", handler_test::kTestDictionary);
        write("line.cfg", "[AUTO_HANDLER]\r\n" + peer_->settings());
        write("default.ini", "[CONFIG_FILE]\r\nCURRENT_FILE=line.cfg\r\nCONFIG_PATH=" + dir.string() +
                                 "/\r\n[DATA_SOURCE]\r\nAUTO_HANDLER=1\r\nAUTO_HANDLER_DICTIONARY=" +
                                 (dir / "dictionary.ini").string() + "\r\n");
        write("AutoHandler.xml",
              "<AutoHandler><Plugin src=\"libQuillon.so\" id=\"1\"/><Plugin src=\"libRavelin.so\" id=\"2\"/>"
              "<Plugin src=\"libOstrel.so\" id=\"3\"/><Plugin src=\"libSorrel.so\" id=\"0\"/></AutoHandler>");
        THandlerLink::Options options;
        options.defaultIni = (dir / "default.ini").string();
        options.pluginList = (dir / "AutoHandler.xml").string();
        options.settleTime = 20ms;
        window_.catalog_ = peer_->catalog();
        link_ = std::make_unique<THandlerLink>(page_, window_, options);
        page_.attach(link_.get());
        window_.call([&] { link_->startUp(); });
        link_->setDeviceCount(2);
        ASSERT_EQ(link_->host().plugins().getCount(), 4);
    }
    void TearDown() override {
        window_.call([&] { link_.reset(); });
        ::unsetenv("CORVANE_TEST_DEV_ROOT");
        platform::setProgramFolder({});
    }
    void write(const std::string& name, const std::string& text) {
        std::ofstream(folder_.path() / name, std::ios::binary) << text;
    }

    platform::test_support::TempFolder folder_{"corvane-link-transport"};
    std::unique_ptr<Peer> peer_;
    FakeWindow window_;
    FakePage page_;
    std::unique_ptr<THandlerLink> link_;
};

TEST_P(HandlerLinkTransportTest, AWholeBatchOverTheTransport) {
    EXPECT_EQ(peer_->greeting(), "[HELLO]");
    page_.plug(0);
    page_.plug(1);
    peer_->send("[ST 11]");
    ASSERT_TRUE(page_.waitStarted(2));
    peer_->send("[?12]");
    EXPECT_EQ(peer_->reply(13), "[RS0031 0031]");  // both running

    page_.end(0, 100);
    page_.end(1, -2, 0x6001);
    window_.call([] {});
    EXPECT_EQ(peer_->reply(11), "[OK P 6001]");
    EXPECT_TRUE(peer_->silent(100ms));  // one answer per batch

    peer_->send("[SP 1]");
    EXPECT_EQ(peer_->reply(6), "[SP 1]");
    EXPECT_EQ(page_.ejects_, 1);

    // A text split over two blocks is handled once; two texts in one block in order.
    peer_->send("[?");
    peer_->send("1]");
    EXPECT_EQ(peer_->reply(5), "[RSP]");
    peer_->send("[?1][?12]");
    EXPECT_EQ(peer_->reply(5), "[RSP]");
    EXPECT_EQ(peer_->reply(10), "[RSP 6001]");
    EXPECT_TRUE(peer_->silent(100ms));
}

// Slot 5 alone, written as four zero bytes and one other: the zero bytes travel every transport
// and leave their slots out, so slot 5's run alone starts, and the answer gives a text for each
// of the five bytes. A status query of five bytes answers slots 1 to 5.
TEST_P(HandlerLinkTransportTest, AStartOfSlotFiveAloneWrittenWithZeroBytesStartsItAlone) {
    EXPECT_EQ(peer_->greeting(), "[HELLO]");
    for (int slot = 0; slot < 5; ++slot) page_.plug(slot);
    peer_->send(std::string("[ST \0\0\0\0" "1]", 10));
    ASSERT_TRUE(page_.waitStarted(1));
    page_.end(4, 100);
    EXPECT_EQ(peer_->reply(26), "[OK 0031 0031 0031 0031 P]");
    EXPECT_EQ(page_.startOrder(), std::vector<int>{4}) << "slot 5 alone";
    peer_->send("[?11111]");
    EXPECT_EQ(peer_->reply(25), "[RS0031 0031 0031 0031 P]");
}

// Noise with a prefix and no suffix, longer than the link waits for, then a start in the same
// send, laid out so that the block crossing the bound ends inside the start (TCP reads 260 bytes a
// block, a datagram and a serial read carry 1024): the noise is dropped, the start runs and is
// answered.
TEST_P(HandlerLinkTransportTest, AStartAfterAnOverlongUnfinishedTextInTheSameSendIsAnswered) {
    EXPECT_EQ(peer_->greeting(), "[HELLO]");
    page_.plug(0);
    const bool tcp = GetParam() == Transport::Tcp;
    const std::string bytes = "[" + std::string(tcp ? 4156 : 5116, 'A') + "[ST 1]";
    if (GetParam() == Transport::Udp) {
        for (std::size_t at = 0; at < bytes.size(); at += 1024) peer_->send(bytes.substr(at, 1024));
    } else {
        peer_->send(bytes);
    }
    ASSERT_TRUE(page_.waitStarted(1));
    page_.end(0, 100);
    window_.call([] {});
    EXPECT_EQ(peer_->reply(6), "[OK P]");
    EXPECT_EQ(page_.startOrder(), std::vector<int>{0});
    EXPECT_EQ(link_->droppedTexts(), 1u) << "the noise, said as a text that is no command";
}

// A start of slot 1 written as "[ST", blanks and "1]" past the bound, its end in the read that
// crosses it (TCP reads 260 bytes a block, a datagram and a serial read carry 1024) or in a later
// one: it is dropped and counted, never run, and the query after it is answered.
TEST_P(HandlerLinkTransportTest, AStartLongerThanTheBoundIsDroppedHoweverTheReadsCutIt) {
    EXPECT_EQ(peer_->greeting(), "[HELLO]");
    page_.plug(0);
    std::size_t dropped = 0;
    for (const std::size_t length : {std::size_t(4097), std::size_t(4160), std::size_t(5120)}) {
        SCOPED_TRACE(length);
        const std::string start = "[ST" + std::string(length - 5, ' ') + "1]";
        if (GetParam() == Transport::Udp) {
            for (std::size_t at = 0; at < start.size(); at += 1024) peer_->send(start.substr(at, 1024));
        } else {
            peer_->send(start);
        }
        peer_->send("[?1]");
        EXPECT_EQ(peer_->reply(8), "[RS0031]");
        window_.call([] {});
        EXPECT_EQ(link_->droppedTexts(), ++dropped);
    }
    EXPECT_TRUE(page_.startOrder().empty()) << "no start ran";
    EXPECT_TRUE(peer_->silent(100ms));
}

// The answer cannot be delivered: the serial line refuses it at once; the datagram, and the bytes
// to a handler that closed its connection, go out and are refused only then. The batch is over
// all the same, and the answer is in the log with its batch and slot either way.
TEST_P(HandlerLinkTransportTest, TheHandlerGoingAwayMidRunLeavesTheBatchToEndWithTheUndeliveredAnswerLogged) {
    const auto logs = folder_.path() / "log";
    std::filesystem::create_directories(logs);
    TSystemLogger::instance().setFolder(logs.string());
    EXPECT_EQ(peer_->greeting(), "[HELLO]");
    page_.plug(0);
    peer_->send("[ST 1]");
    ASSERT_TRUE(page_.waitStarted(1));
    peer_->goAway();
    page_.end(0, 100);
    window_.call([] {});
    EXPECT_EQ(page_.reported(), 1);
    EXPECT_EQ(link_->openBatches(), 0u);
    const std::string line = peer_->catalog() == 3
                                 ? "answer \"[OK P]\" to batch 1 (slots 1) not sent: the plug-in answered -5000"
                                 : "answer \"[OK P]\" to batch 1 (slots 1) went out but did not reach the handler machine";
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (handler_test::logText(logs).find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    TSystemLogger::instance().setFolder("");
    const std::string log = handler_test::logText(logs);
    EXPECT_NE(log.find(line), std::string::npos) << log;
}

// Noise far beyond what the link holds for the window's thread, then a query: the transport reads
// only what the link has room for, so no block is dropped on the way, the noise is dropped as no
// command and the query is answered.
TEST_P(HandlerLinkTransportTest, AQueryAfterMegabytesOfNoiseIsAnsweredWithNoBlockDropped) {
    if (GetParam() == Transport::Serial) GTEST_SKIP() << "a network transport";
    const auto logs = folder_.path() / "log";
    std::filesystem::create_directories(logs);
    TSystemLogger::instance().setFolder(logs.string());
    EXPECT_EQ(peer_->greeting(), "[HELLO]");
    page_.plug(0);
    // A datagram carries a block at most, and the system's queue holds some hundred of them.
    const std::size_t block = GetParam() == Transport::Udp ? 1024 : 64 * 1024;
    const std::size_t total = GetParam() == Transport::Udp ? 150 * block : 4 << 20;
    const std::string bytes = noise(total);
    for (std::size_t at = 0; at < bytes.size(); at += block) peer_->send(bytes.substr(at, block));
    peer_->send("[?1]");
    EXPECT_EQ(peer_->reply(8), "[RS0031]");
    window_.call([] {});
    TSystemLogger::instance().setFolder("");
    const std::string log = handler_test::logText(logs);
    EXPECT_EQ(log.find("received block"), std::string::npos) << log.substr(0, 4000);
    EXPECT_GT(link_->droppedTexts(), 0u);
    EXPECT_TRUE(page_.startOrder().empty());
}

// A serial handler whose adapter is pulled and put back (its line hangs up, its node goes and
// comes back): the window is told the link is down meanwhile, and once the port is opened again
// the handler's queries are answered again.
TEST_P(HandlerLinkTransportTest, ASerialHandlerThatHungUpIsHeardAgainOnceItsPortIsBack) {
    if (GetParam() != Transport::Serial) GTEST_SKIP() << "a serial line hangs up";
    auto& serial = static_cast<SerialPeer&>(*peer_);
    EXPECT_EQ(peer_->greeting(), "[HELLO]");
    page_.plug(0);
    peer_->send("[?1]");
    EXPECT_EQ(peer_->reply(8), "[RS0031]");

    peer_->goAway();
    ASSERT_TRUE(window_.waitLink(false));
    EXPECT_NE(window_.links().back().second.find("the serial port COM33 hung up; opening it again"), std::string::npos)
        << window_.links().back().second;
    serial.comeBack();
    ASSERT_TRUE(window_.waitLink(true));
    for (int n = 0; n < 3; ++n) {
        peer_->send("[?1]");
        EXPECT_EQ(peer_->reply(8), "[RS0031]");
    }
    peer_->send("[ST 1]");
    ASSERT_TRUE(page_.waitStarted(1));
    page_.end(0, 100);
    EXPECT_EQ(peer_->reply(6), "[OK P]");
}

TEST_P(HandlerLinkTransportTest, TheLinkEndsWhileTheHandlerKeepsTalking) {
    EXPECT_EQ(peer_->greeting(), "[HELLO]");
    page_.plug(0);
    peer_->send("[ST 1]");
    ASSERT_TRUE(page_.waitStarted(1));
    for (int i = 0; i < 50; ++i) peer_->send("[?1]");
    // The plug-ins are disabled (their readers joined) and unloaded while blocks still arrive.
    window_.call([&] { link_.reset(); });
    for (const char* library : {"libQuillon.so", "libRavelin.so", "libOstrel.so", "libSorrel.so"}) {
        void* handle = ::dlopen((std::string(HANDLER_FAST_PLUGIN_DIR) + "/" + library).c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_EQ(handle, nullptr) << library;
        if (handle) ::dlclose(handle);
    }
}

// A TCP handler machine that sends status queries and reads nothing: the window's thread keeps
// turning (each turn asked for is taken), its answers are refused once the network and the send
// queue are full, and the log says so in a few lines, not a line an answer. A send that waited
// for the handler would hold the window's thread a second an answer.
TEST_P(HandlerLinkTransportTest, AHandlerThatSendsAndNeverReadsLeavesTheWindowsThreadTurning) {
    if (GetParam() != Transport::Tcp) GTEST_SKIP() << "a stream only";
    const auto logs = folder_.path() / "log";
    std::filesystem::create_directories(logs);
    TSystemLogger::instance().setFolder(logs.string());
    EXPECT_EQ(peer_->greeting(), "[HELLO]");
    std::string queries;
    for (int n = 0; n < 500; ++n) queries += "[?1111111111111111]";
    const std::string notSent = "more answers not sent";
    // The link's interval passes at each round's end: what it counted is said then.
    window_.holdTimers();
    int rounds = 0;
    // Megabytes of answers fill the network first: a slow build (a sanitizer's) needs long.
    for (const auto deadline = std::chrono::steady_clock::now() + 6 * kBound;
         handler_test::logText(logs).find(notSent) == std::string::npos && std::chrono::steady_clock::now() < deadline;
         ++rounds) {
        peer_->send(queries);
        window_.call([] {});
        window_.advance(THandlerLink::kTallyInterval);
    }
    TSystemLogger::instance().setFolder("");
    const std::string log = handler_test::logText(logs);
    EXPECT_NE(log.find(notSent), std::string::npos) << "the network holds it all? " << rounds << " rounds";
    EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 2 * rounds + 5)
        << "two lines an interval at most, for " << 500 * rounds << " queries: " << log.substr(0, 4000);
}

// The handler swaps slot 1's passed drive at each moment of a start, on a line slow to say so: the
// page has not scanned the change (the slot still shows the pass), only a look at its port tells.
// No answer reads the pass of the drive that left: a query says not ready (0031) until the scan
// hands the slot what is there; a start waits for the new drive and is answered with its run, or,
// when no drive is known in time, as not started (0004), never as still running.
TEST_P(HandlerLinkTransportTest, ADriveSwappedAtAnyMomentIsNeverAnsweredWithTheResultOfTheOneThatLeft) {
    EXPECT_EQ(peer_->greeting(), "[HELLO]");
    window_.holdTimers();
    const auto swapped = [&] { page_.set(0, [](FakePage::Slot& s) { s.changed = true; }); };
    const auto scanned = [&](bool device, int state, bool identifying) {
        page_.set(0, [&](FakePage::Slot& s) {
            s.changed = false;
            s.device = device;
            s.state = state;
            s.identifying = identifying;
        });
    };
    const auto query = [&](const std::string& expected) {
        peer_->send("[?1]");
        EXPECT_EQ(peer_->reply(expected.size()), expected);
    };
    // The start's first try comes a spacing after it arrived.
    const auto sendStart = [&] {
        const std::size_t timers = window_.pendingTimers();
        peer_->send("[ST 1]");
        ASSERT_TRUE(window_.waitTimers(timers + 1));
        window_.advance(THandlerLink::kStartSpacing);
    };
    const auto passedBefore = [&] {
        page_.plug(0, 100);
        query("[RSP]");
    };
    int runs = 0;

    {
        SCOPED_TRACE("before the start");
        passedBefore();
        swapped();
        query("[RS0031]");
        ASSERT_NO_FATAL_FAILURE(sendStart());
        EXPECT_EQ(page_.slot(0).starts, 0) << "not started on the drive that left";
        scanned(true, 0, true);
        window_.advance(THandlerLink::kIdentifyRetry);
        query("[RS0031]");
        scanned(true, 1, false);
        window_.advance(THandlerLink::kIdentifyRetry);
        ASSERT_TRUE(page_.waitStarted(++runs));
        page_.end(0, -2, 0x6002);
        EXPECT_EQ(peer_->reply(9), "[OK 6002]") << "the new drive's run";
    }
    {
        SCOPED_TRACE("while the start waits for the drive");
        passedBefore();
        page_.set(0, [](FakePage::Slot& s) { s.identifying = true; });
        ASSERT_NO_FATAL_FAILURE(sendStart());
        page_.set(0, [](FakePage::Slot& s) { s.identifying = false; });
        swapped();
        query("[RS0031]");
        window_.advance(15000ms);
        EXPECT_EQ(peer_->reply(9), "[OK 0004]") << "not started: told from a run still going";
        query("[RS0031]");
        EXPECT_EQ(page_.slot(0).starts, runs);
        scanned(false, -1, false);
        query("[RSN]");
    }
    {
        SCOPED_TRACE("mid-run");
        page_.plug(0, 1);
        ASSERT_NO_FATAL_FAILURE(sendStart());
        ASSERT_TRUE(page_.waitStarted(++runs));
        swapped();
        query("[RS0031]");
        page_.end(0, 100);
        EXPECT_EQ(peer_->reply(6), "[OK P]") << "its own run's outcome answers the start";
        query("[RS0031]");
        scanned(true, 0, true);
        query("[RS0031]");
    }
    {
        SCOPED_TRACE("after the result");
        scanned(true, 1, false);
        ASSERT_NO_FATAL_FAILURE(sendStart());
        ASSERT_TRUE(page_.waitStarted(++runs));
        page_.end(0, 100);
        EXPECT_EQ(peer_->reply(6), "[OK P]");
        swapped();
        query("[RS0031]");
        scanned(false, -1, false);
        query("[RSN]");
    }
    EXPECT_TRUE(peer_->silent(50ms));
}

INSTANTIATE_TEST_SUITE_P(Transports, HandlerLinkTransportTest,
                         ::testing::Values(Transport::Tcp, Transport::Udp, Transport::Serial),
                         [](const auto& info) { return transportName(info.param); });

}  // namespace
