// The UDP transport against a fake handler peer on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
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
    // The sum of the counts N of the log's lines "N `words`".
    static long logged(const std::filesystem::path& logs, const std::string& words) {
        long count = 0;
        const std::string text = handler_test::logText(logs);
        const std::regex line("(\\d+) " + words);
        for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) count += std::atol((*it)[1].str().c_str());
        return count;
    }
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

// The reader waits on the socket, not the poll interval: each datagram is read as it comes, one
// block each, in order. A reader that slept the interval first would deliver none within the bound.
TEST_F(SocketUdpTest, DatagramsAreReadAsTheyComeEachOneBlockInOrder) {
    FakeUdpHandler handler;
    TSocketUdp udp({60s, 300ms, 1000ms});
    open(udp, handler);
    std::vector<std::string> sent;
    for (int n = 1; n <= 6; ++n) {
        sent.push_back("[?" + std::string(std::size_t(n), '1') + "]");
        handler.sendTo(udp.localPort(), sent.back());
        ASSERT_TRUE(owner_.waitForBlocks(sent.size()));
    }
    EXPECT_EQ(owner_.blocks(), sent);
}

// While the owner has no room for a block the reader reads nothing: the datagrams wait in the
// system and come, whole and in order, once it has room; a query after a queue of noise among them.
TEST_F(SocketUdpTest, WhileTheOwnerHasNoRoomDatagramsWaitInTheSystemAndComeInOrderOnceItHas) {
    FakeUdpHandler handler;
    TSocketUdp udp({5ms, 300ms, 1000ms, 20ms});
    open(udp, handler);
    owner_.setRoom(0);
    // As many as the queue holds whatever net.core.rmem_max allows by default: none is dropped.
    constexpr std::size_t kDatagrams = 150;
    const std::string bytes = noise(kDatagrams * TSocketUdp::kBlockSize);
    std::vector<std::string> sent;
    for (std::size_t n = 0; n < kDatagrams; ++n) {
        sent.push_back(bytes.substr(n * TSocketUdp::kBlockSize, TSocketUdp::kBlockSize));
        handler.sendTo(udp.localPort(), sent.back());
    }
    sent.push_back("[?1]");
    handler.sendTo(udp.localPort(), sent.back());
    // Ticks end while the reader waits for room (20 ms each): a few of them have passed.
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (udp.ticksRead() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(owner_.blocks().empty());
    owner_.unboundRoom();
    ASSERT_TRUE(owner_.waitForBlocks(sent.size()));
    EXPECT_EQ(owner_.blocks(), sent);
}

// A burst longer than the receive queue holds while the reader cannot read (the owner has no
// room): what the system dropped is in the log with how many, and every datagram is either
// delivered, in order, or counted there. The datagram after the burst is delivered too.
TEST_F(SocketUdpTest, DatagramsTheSystemDroppedAreLoggedWithHowMany) {
    const auto logs = logToFolder();
    FakeUdpHandler handler;
    TSocketUdp udp({5ms, 300ms, 1000ms, 20ms});
    configure(udp, "127.0.0.1", handler.port());
    ASSERT_EQ(udp.Enable(1), 0);
    owner_.setRoom(0);
    const int burst = 20000;
    for (int n = 0; n < burst; ++n) handler.sendTo(udp.localPort(), "[?" + std::to_string(n) + "]");
    owner_.unboundRoom();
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

// Other senders flood the transport's port: every datagram of theirs is dropped and counted by
// sender, with its bytes, the first few senders each by name and the rest together, in one line
// an interval (the log grows with the time, not with the flood or the senders); the handler's
// query after it is delivered, alone.
TEST_F(SocketUdpTest, DatagramsFromOtherSendersAreCountedBySenderInOneLineAnInterval) {
    const auto logs = logToFolder();
    FakeUdpHandler handler;
    TSocketUdp udp({5ms, 300ms, 1000ms, 500ms, 60s});
    open(udp, handler);
    // Few and small enough for any receive queue: none is dropped by the system.
    std::vector<std::unique_ptr<FakeUdpHandler>> strangers;
    for (int n = 0; n < 6; ++n) strangers.push_back(std::make_unique<FakeUdpHandler>());
    for (int n = 0; n < 200; ++n) strangers[0]->sendTo(udp.localPort(), std::string(100, 'x'));
    for (int n = 0; n < 20; ++n) strangers[1]->sendTo(udp.localPort(), "[ST 1111]");
    for (std::size_t n = 2; n < strangers.size(); ++n) strangers[n]->sendTo(udp.localPort(), "[?11]");
    handler.sendTo(udp.localPort(), "[?1]");
    ASSERT_TRUE(owner_.waitForBlocks(1));
    EXPECT_EQ(udp.Enable(0), 0);  // says what is left
    restoreLog();

    // A message longer than a log line goes on over the next, ending " ..." and starting "... ".
    const std::regex goesOn(" \\.\\.\\.\r\n\\d+, [0-9:]+, \\.\\.\\. ");
    const std::string text = std::regex_replace(handler_test::logText(logs), goesOn, " ");
    const auto from = [&](std::size_t n) { return " from 127.0.0.1:" + std::to_string(strangers[n]->port()); };
    const std::string counted = "224 datagrams not from the handler dropped: 200 (20000 bytes)" + from(0) +
                                ", 20 (180 bytes)" + from(1) + ", 1 (5 bytes)" + from(2) + ", 1 (5 bytes)" + from(3) +
                                ", 2 (10 bytes) from other senders\r\n";
    EXPECT_NE(text.find(counted), std::string::npos) << text;
    EXPECT_EQ(logged(logs, "datagrams not from the handler dropped"), 224) << "in one line: " << text;
    EXPECT_EQ(owner_.blocks(), std::vector<std::string>{"[?1]"});
}

// What was dropped is said once its interval has passed, though nothing more comes.
TEST_F(SocketUdpTest, WhatWasDroppedIsSaidOnceItsIntervalHasPassed) {
    const auto logs = logToFolder();
    FakeUdpHandler handler;
    FakeUdpHandler stranger;
    TSocketUdp udp({5ms, 300ms, 1000ms, 500ms, 50ms});
    open(udp, handler);
    const std::string from = " from 127.0.0.1:" + std::to_string(stranger.port());
    const auto said = [&](const std::string& line) {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        const auto found = [&] { return handler_test::logText(logs).find(line) != std::string::npos; };
        while (!found() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        return found();
    };
    stranger.sendTo(udp.localPort(), "[?11]");
    EXPECT_TRUE(said("1 datagram not from the handler dropped: 1 (5 bytes)" + from)) << handler_test::logText(logs);
    stranger.sendTo(udp.localPort(), "[?1]");
    stranger.sendTo(udp.localPort(), "[?1]");
    EXPECT_TRUE(said("2 datagrams not from the handler dropped: 2 (8 bytes)" + from)) << handler_test::logText(logs);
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

TEST_F(SocketUdpTest, WorksWithTheDefaultTiming) {
    FakeUdpHandler handler;
    TSocketUdp udp;
    open(udp, handler);
    handler.sendTo(udp.localPort(), "[ST 11]");
    handler.sendTo(udp.localPort(), "[?11]");
    ASSERT_TRUE(owner_.waitForBlocks(2));
    EXPECT_EQ(owner_.blocks(), (std::vector<std::string>{"[ST 11]", "[?11]"}));
}

}  // namespace
