// The UDP transport against a fake handler peer on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <regex>

#include "base/system_logger.h"
#include "handler/plugins/ravelin/socket_udp.h"
#include "handler/host/tests/link_test_support.h"
#include "transport_test_support.h"

namespace {

using namespace transport_test;

const TNetworkTiming kFast{5ms, 300ms, 1000ms};

class SocketUdpTest : public ProgramFolderTest {
protected:
    // Enabled against `handler`, which has learnt the transport's port from its greeting.
    void open(TSocketUdp& udp, FakeUdpHandler& handler) {
        configure(udp, "127.0.0.1", handler.port());
        ASSERT_EQ(udp.Enable(1), 0);
        ASSERT_EQ(send(udp, "[HI]"), 0);
        ASSERT_EQ(handler.receive(), "[HI]");
        ASSERT_EQ(handler.peerPort(), udp.localPort());
    }
    // The transport's log goes to a fresh folder until restoreLog() (or the test's end).
    std::filesystem::path logToFolder() {
        const auto logs = folder_.path() / "log";
        std::filesystem::create_directories(logs);
        keptLog_ = transportLogger().getFolder();
        transportLogger().setFolder(logs.string());
        return logs;
    }
    void restoreLog() {
        if (keptLog_) transportLogger().setFolder(*keptLog_);
        keptLog_.reset();
    }
    void TearDown() override {
        restoreLog();
        ProgramFolderTest::TearDown();
    }
    // The sum of the counts N of the log's lines "N `words`".
    static long logged(const std::filesystem::path& logs, const std::string& words) {
        long count = 0;
        const std::string text = handler_test::logText(logs);
        const std::regex line("(\\d+) " + words);
        for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) count += std::atol((*it)[1].str().c_str());
        return count;
    }

private:
    std::optional<std::string> keptLog_;
};

TEST_F(SocketUdpTest, OneDatagramIsOneBlockUpToTheBlockSize) {
    FakeUdpHandler handler;
    TSocketUdp udp(kFast);
    open(udp, handler);
    const std::string full(1024, 'f');
    handler.sendTo(udp.localPort(), full);
    handler.sendTo(udp.localPort(), std::string(1025, 'o'));  // too long: reported and dropped
    handler.sendTo(udp.localPort(), "[ST 11]");
    handler.sendTo(udp.localPort(), "[?1]");
    ASSERT_TRUE(owner_.waitForBlocks(3));
    EXPECT_EQ(owner_.blocks(), (std::vector<std::string>{full, "[ST 11]", "[?1]"}));
    EXPECT_EQ(owner_.unterminated(), 0);
}

TEST_F(SocketUdpTest, DatagramsFromAnyoneButTheHandlerAreDropped) {
    FakeUdpHandler handler;
    FakeUdpHandler stranger;
    TSocketUdp udp(kFast);
    open(udp, handler);
    stranger.sendTo(udp.localPort(), "[ST 1111]");
    handler.sendTo(udp.localPort(), "[?12]");
    ASSERT_TRUE(owner_.waitForBlocks(1));
    stranger.sendTo(udp.localPort(), "[ST 22]");
    handler.sendTo(udp.localPort(), "[?34]");
    ASSERT_TRUE(owner_.waitForBlocks(2));
    EXPECT_EQ(owner_.blocks(), (std::vector<std::string>{"[?12]", "[?34]"}));
}

// Each datagram the handler's port refuses is reported to the owner with its bytes, in order;
// none is taken for data, and the reader goes on.
TEST_F(SocketUdpTest, ARefusedPortIsReportedNotTakenForDataAndTheReaderGoesOn) {
    std::uint16_t port = 0;
    {
        FakeUdpHandler gone;
        port = gone.port();
    }
    TSocketUdp udp(kFast);
    configure(udp, "127.0.0.1", port);
    ASSERT_EQ(udp.Enable(1), 0);
    // Nothing listens: each datagram is refused by the port, after it went out.
    const std::vector<std::string> refused = {"[HI]", "[OK P]", "[RS 6001]"};
    for (const std::string& text : refused) EXPECT_EQ(send(udp, text), 0);
    ASSERT_TRUE(owner_.waitForUndelivered(refused.size()));
    EXPECT_EQ(owner_.undelivered(), refused);
    // The handler comes up on its port later and is heard.
    const int late = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    ASSERT_EQ(::bind(late, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    FakeUdpHandler::sendFrom(late, udp.localPort(), "[?1]");
    ASSERT_TRUE(owner_.waitForBlocks(1));
    EXPECT_EQ(owner_.blocks(), std::vector<std::string>{"[?1]"});
    EXPECT_EQ(send(udp, "[RS P]"), 0);
    EXPECT_EQ(readBytes(late, 6), "[RS P]");
    ::close(late);
    EXPECT_EQ(owner_.undelivered(), refused) << "what arrived is not reported";
}

// A handler that sends faster than the reader's tick is never left behind: every datagram waiting
// at a tick is read at that tick, each one block, in order. Six sent at once take one tick (two
// if the tick falls among the sends), not six.
TEST_F(SocketUdpTest, EveryDatagramWaitingAtATickIsReadAtThatTickEachOneBlockInOrder) {
    FakeUdpHandler handler;
    TSocketUdp udp({1000ms, 300ms, 1000ms});
    configure(udp, "127.0.0.1", handler.port());
    ASSERT_EQ(udp.Enable(1), 0);
    std::vector<std::string> sent;
    for (int n = 1; n <= 6; ++n) {
        sent.push_back("[?" + std::string(std::size_t(n), '1') + "]");
        handler.sendTo(udp.localPort(), sent.back());
    }
    ASSERT_TRUE(owner_.waitForBlocks(sent.size()));
    EXPECT_EQ(owner_.blocks(), sent);
    EXPECT_LE(udp.ticksRead(), 2u);
}

// A handler that filled the receive queue with noise is heard soon after: every datagram waiting
// is read at one tick, with the real pause between ticks, so its query comes a tick or two after
// the noise, not once the queue has crept through a bounded size a tick.
TEST_F(SocketUdpTest, AQueryAfterAQueueOfNoiseIsDeliveredWithinATickOrTwo) {
    FakeUdpHandler handler;
    TSocketUdp udp;
    open(udp, handler);
    // As many as the queue holds whatever net.core.rmem_max allows by default: none is dropped.
    constexpr std::size_t kDatagrams = 150;
    const std::string bytes = noise(kDatagrams * TSocketUdp::kBlockSize);
    for (std::size_t n = 0; n < kDatagrams; ++n)
        handler.sendTo(udp.localPort(), bytes.substr(n * TSocketUdp::kBlockSize, TSocketUdp::kBlockSize));
    const std::uint64_t ticks = udp.ticksRead();
    const auto sent = std::chrono::steady_clock::now();
    handler.sendTo(udp.localPort(), "[?1]");
    ASSERT_TRUE(owner_.waitForBlocks(kDatagrams + 1, 60s));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    EXPECT_LE(udp.ticksRead(), ticks + 3) << "the query came after " << took.count() << " ms";
    EXPECT_EQ(owner_.blocks().back(), "[?1]");
}

// A burst longer than the receive queue holds: what the system dropped is in the log with how
// many, and every datagram is either delivered, in order, or counted there. The datagram after
// the burst is delivered too.
TEST_F(SocketUdpTest, DatagramsTheSystemDroppedAreLoggedWithHowMany) {
    const auto logs = logToFolder();
    FakeUdpHandler handler;
    TSocketUdp udp({2000ms, 300ms, 1000ms});  // asleep while the burst comes
    configure(udp, "127.0.0.1", handler.port());
    ASSERT_EQ(udp.Enable(1), 0);
    const int burst = 20000;
    for (int n = 0; n < burst; ++n) handler.sendTo(udp.localPort(), "[?" + std::to_string(n) + "]");
    const auto dropped = [&] { return logged(logs, "datagrams dropped by the system before they were read"); };
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (long(owner_.blocks().size()) + dropped() < burst && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    handler.sendTo(udp.localPort(), "[ST 1]");
    ASSERT_TRUE(owner_.waitForBlocks(std::size_t(burst - dropped() + 1)));
    restoreLog();

    const std::vector<std::string> blocks = owner_.blocks();
    EXPECT_GT(dropped(), 0) << "the queue held all " << burst;
    EXPECT_EQ(long(blocks.size()) - 1 + dropped(), burst) << handler_test::logText(logs);
    EXPECT_EQ(blocks.back(), "[ST 1]");
    int last = -1;
    for (std::size_t n = 0; n + 1 < blocks.size(); ++n) {
        const int number = std::atoi(blocks[n].c_str() + 2);
        ASSERT_GT(number, last) << "in order";
        last = number;
    }
}

// Another sender floods the transport's port: every datagram of it is dropped and counted, in one
// line a tick (the log grows with the ticks, not with the flood), with what the system dropped
// meanwhile (the flood outgrows the receive queue); the handler's query after it is delivered,
// alone.
TEST_F(SocketUdpTest, AFloodFromAnotherSenderIsSaidInOneLineATickAndTheHandlerIsStillHeard) {
    const auto logs = logToFolder();
    FakeUdpHandler handler;
    FakeUdpHandler stranger;
    TSocketUdp udp({300ms, 300ms, 1000ms});
    open(udp, handler);
    const long flood = 5000;
    for (long n = 0; n < flood; ++n) stranger.sendTo(udp.localPort(), "[ST 1111]");
    const char* strangers = "datagrams not from the handler dropped";
    const char* dropped = "datagrams dropped by the system";
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (logged(logs, strangers) + logged(logs, dropped) < flood && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    handler.sendTo(udp.localPort(), "[?1]");
    ASSERT_TRUE(owner_.waitForBlocks(1));
    const std::uint64_t ticks = udp.ticksRead();
    EXPECT_EQ(udp.Enable(0), 0);
    restoreLog();

    const std::string text = handler_test::logText(logs);
    EXPECT_EQ(logged(logs, strangers) + logged(logs, dropped), flood) << text;
    EXPECT_NE(text.find("(the first from 127.0.0.1:" + std::to_string(stranger.port()) + ")"), std::string::npos) << text;
    const long lines = std::count(text.begin(), text.end(), '\n') - 1;  // the header
    EXPECT_LE(lines, long(ticks)) << "one line a tick at most: " << text;
    EXPECT_EQ(owner_.blocks(), std::vector<std::string>{"[?1]"});
}

TEST_F(SocketUdpTest, DisableAndEnableStartAFreshReader) {
    FakeUdpHandler handler;
    TSocketUdp udp(kFast);
    open(udp, handler);
    EXPECT_EQ(udp.Enable(0), 0);
    EXPECT_EQ(send(udp, "[X]"), kPluginSendFailed);
    EXPECT_EQ(udp.Enable(1), 0);
    ASSERT_EQ(send(udp, "[HI]"), 0);
    ASSERT_EQ(handler.receive(), "[HI]");
    handler.sendTo(handler.peerPort(), "[?1]");
    ASSERT_TRUE(owner_.waitForBlocks(1));
    EXPECT_EQ(owner_.blocks(), std::vector<std::string>{"[?1]"});
}

TEST_F(SocketUdpTest, WorksWithTheRealPollInterval) {
    FakeUdpHandler handler;
    TSocketUdp udp;  // 500 ms before every receive
    open(udp, handler);
    handler.sendTo(udp.localPort(), "[ST 11]");
    handler.sendTo(udp.localPort(), "[?11]");
    ASSERT_TRUE(owner_.waitForBlocks(2));
    EXPECT_EQ(owner_.blocks(), (std::vector<std::string>{"[ST 11]", "[?11]"}));
}

}  // namespace
