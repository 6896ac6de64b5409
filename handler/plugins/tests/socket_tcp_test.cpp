// The TCP transport against a fake handler machine on loopback.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "base/system_logger.h"
#include "handler/host/tests/link_test_support.h"
#include "handler/plugins/quillon/socket_tcp.h"
#include "transport_test_support.h"

namespace {

using namespace transport_test;

const TNetworkTiming kFast{5ms, 300ms, 1000ms};

class SocketTcpTest : public ProgramFolderTest {};

TEST_F(SocketTcpTest, DoesNotConnectWithoutAddressOrPortOrToAClosedPort) {
    std::uint16_t closedPort = 0;
    {
        FakeTcpHandler gone;
        closedPort = gone.port();
    }
    struct Case {
        const char* ip;
        std::uint16_t port;
    };
    const Case cases[] = {{"", 5000}, {"127.0.0.1", 0}, {"not-an-address", 5000}, {"127.0.0.1", closedPort}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + ":" + std::to_string(c.port));
        TSocketTcp tcp(kFast);
        configure(tcp, c.ip, c.port);
        EXPECT_EQ(tcp.Enable(1), kPluginConnectFailed);
        EXPECT_TRUE(tcp.isEnabled());  // stays enabled, without a connection
        EXPECT_EQ(send(tcp, "[HI]"), kPluginSendFailed);
        EXPECT_EQ(tcp.Enable(1), 0);  // no change of state: nothing is tried again
        EXPECT_EQ(tcp.Enable(0), 0);
        EXPECT_EQ(tcp.Enable(0), 0);
    }
}

TEST_F(SocketTcpTest, AConnectThatIsNeverAnsweredGivesUpWithinItsTimeOut) {
    // A listener whose queue is full drops further connection requests unanswered.
    FakeTcpHandler busy(0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(busy.port());
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    TSocketTcp tcp(kFast);
    configure(tcp, "127.0.0.1", busy.port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tcp.Enable(1), kPluginConnectFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kFast.connectTimeout + 2s);
    for (int fd : fillers) ::close(fd);
}

TEST_F(SocketTcpTest, SendsExactlyTheBytesAndDeliversBlocksByTheirLength) {
    FakeTcpHandler handler;
    TSocketTcp tcp(kFast);
    configure(tcp, "127.0.0.1", handler.port());
    ASSERT_EQ(tcp.Enable(1), 0);
    ASSERT_TRUE(handler.accept());
    EXPECT_EQ(tcp.Enable(1), 0);  // no second connection
    EXPECT_FALSE(handler.hasPendingConnection(50ms));

    EXPECT_EQ(send(tcp, "[HI]"), 0);
    EXPECT_EQ(send(tcp, std::string("[A\0B]", 5)), 0);
    EXPECT_EQ(handler.receive(9), std::string("[HI][A\0B]", 9));  // no terminator, no line end
    EXPECT_TRUE(handler.silent(50ms));

    // 300 bytes at once: a block of 260, then one of 40.
    const std::string big(300, 'b');
    handler.send(big);
    ASSERT_TRUE(owner_.waitForBytes(300));
    auto blocks = owner_.blocks();
    EXPECT_EQ(blocks.front().size(), 260u);
    EXPECT_EQ(owner_.joined(), big);
    // A short block after a longer one carries none of its bytes.
    handler.send("123456789012");
    ASSERT_TRUE(owner_.waitForBytes(312));
    handler.send("abcde");
    ASSERT_TRUE(owner_.waitForBytes(317));
    blocks = owner_.blocks();
    EXPECT_EQ(blocks.back(), "abcde");
    EXPECT_EQ(owner_.unterminated(), 0);
}

// Everything waiting at a tick is read at that tick, in blocks of at most 260 bytes: a handler
// that sends more than a block a tick is not left behind.
TEST_F(SocketTcpTest, EverythingWaitingAtATickIsReadAtThatTickInBlocks) {
    FakeTcpHandler handler;
    TSocketTcp tcp({1000ms, 300ms, 1000ms});
    configure(tcp, "127.0.0.1", handler.port());
    ASSERT_EQ(tcp.Enable(1), 0);
    ASSERT_TRUE(handler.accept());
    std::string sent;
    for (int n = 0; n < 100; ++n) sent += "[?" + std::to_string(n % 10) + "1]";
    handler.send(sent);
    ASSERT_TRUE(owner_.waitForBytes(sent.size()));
    EXPECT_EQ(owner_.joined(), sent);
    for (const std::string& block : owner_.blocks()) EXPECT_LE(block.size(), TSocketTcp::kBlockSize);
    EXPECT_LE(tcp.ticksRead(), 2u);
}

// A handler that sent megabytes of noise is heard soon after: what the system holds for the
// connection is read at memory speed, so its query comes a tick or two after the noise, with the
// real pause between ticks, not once the backlog has crept through a bounded size a tick.
TEST_F(SocketTcpTest, AQueryAfterMegabytesOfNoiseIsDeliveredWithinATickOrTwo) {
    FakeTcpHandler handler;
    TSocketTcp tcp;
    configure(tcp, "127.0.0.1", handler.port());
    ASSERT_EQ(tcp.Enable(1), 0);
    ASSERT_TRUE(handler.accept());
    const std::string bytes = noise(4 << 20);
    ASSERT_EQ(handler.sendWithin(bytes, 60s), bytes.size()) << "the noise is read as it comes";
    // Every byte of the noise is in the system now, the part not read yet waiting there.
    const std::uint64_t ticks = tcp.ticksRead();
    const std::size_t held = bytes.size() - owner_.bytes();
    const auto sent = std::chrono::steady_clock::now();
    handler.send("[?1]");
    ASSERT_TRUE(owner_.waitForBytes(bytes.size() + 4, 60s)) << held << " bytes held at the end of the noise";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    EXPECT_LE(tcp.ticksRead(), ticks + 3) << held << " bytes held at the end of the noise; the query came after "
                                          << took.count() << " ms";
    EXPECT_EQ(owner_.joined().substr(bytes.size()), "[?1]");
}

// A handler machine that sends its start and then ends its sending (a half-close) still reads:
// every later answer reaches it, whether the reader has seen the end of its stream or not yet,
// and none is reported undelivered.
TEST_F(SocketTcpTest, AHandlerThatEndedOnlyItsSendingGetsEveryLaterAnswer) {
    for (const bool readerLooks : {true, false}) {
        SCOPED_TRACE(readerLooks ? "the reader saw the end" : "the reader has not looked yet");
        FakeTcpHandler handler;
        // A reader that has not looked: its wait before each receive outlasts the case.
        TSocketTcp tcp(readerLooks ? kFast : TNetworkTiming{60s, 300ms, 1000ms});
        configure(tcp, "127.0.0.1", handler.port());
        ASSERT_EQ(tcp.Enable(1), 0);
        ASSERT_TRUE(handler.accept());
        handler.send("[ST 1]");
        handler.endSending();
        if (readerLooks) { ASSERT_TRUE(tcp.waitReadingEnded(kBound)); }
        EXPECT_FALSE(tcp.waitReaderEnded(0ms)) << "the reader watches the connection still";
        for (const std::string answer : {"[OK P]", "[RS P]", "[OK 6001]"}) {
            EXPECT_EQ(send(tcp, answer), 0);
            EXPECT_EQ(handler.receive(answer.size()), answer);
        }
        EXPECT_TRUE(owner_.undelivered().empty());
        EXPECT_EQ(tcp.Enable(0), 0);
        EXPECT_TRUE(tcp.waitReaderEnded(0ms)) << "a disable ends the reader, also one watching the connection";
    }
}

// The handler machine closes the connection for good, with a reset or with its plain end (which
// the network answers with a reset only once something is sent to it). A text that went out but
// never reached it is reported undelivered, every send after the break fails, and nothing
// reconnects: only a disable and an enable open a new connection.
TEST_F(SocketTcpTest, AConnectionTheHandlerClosedFailsItsSendsOnceBrokenAndNothingReconnects) {
    struct Case {
        const char* what;
        bool reset;
        const char* wentOut;  // a send that the network took before the break showed
        bool readerLooks;     // the reader saw the end of the stream before that send
    } const cases[] = {
        {"reset", true, nullptr, true},
        {"end of stream, then closed", false, "[OK P]", true},
        {"end of stream the reader has not seen, then closed", false, "[OK P]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingOwner owner;
        FakeTcpHandler handler;
        // A reader that has not looked: its wait before each receive outlasts the send.
        TSocketTcp tcp(c.readerLooks ? kFast : TNetworkTiming{2s, 300ms, 1000ms});
        configure(tcp, "127.0.0.1", handler.port());
        ASSERT_EQ(tcp.SetParameter(IAction::kOwnerWindow, owner.target(), 0), 0);
        ASSERT_EQ(tcp.Enable(1), 0);
        ASSERT_TRUE(handler.accept());
        handler.close(c.reset);
        if (c.readerLooks) { ASSERT_TRUE(tcp.waitReadingEnded(kBound)); }
        if (c.wentOut != nullptr) {
            EXPECT_EQ(send(tcp, c.wentOut), 0) << "nothing tells yet that no one reads";
            ASSERT_TRUE(owner.waitForUndelivered(1)) << "the reset that answers it breaks the connection";
            EXPECT_EQ(owner.undelivered(), std::vector<std::string>{c.wentOut});
        }
        ASSERT_TRUE(tcp.waitReaderEnded(kBound));
        EXPECT_EQ(send(tcp, "[RS P]"), kPluginSendFailed);
        EXPECT_EQ(send(tcp, "[RS P]"), kPluginSendFailed) << "and every later send";
        EXPECT_EQ(owner.undelivered().size(), c.wentOut != nullptr ? 1u : 0u) << "a text not sent is the caller's to log";
        EXPECT_FALSE(handler.hasPendingConnection(50ms));
        EXPECT_EQ(tcp.Enable(0), 0);
        EXPECT_EQ(tcp.Enable(1), 0);
        ASSERT_TRUE(handler.accept());
        EXPECT_EQ(send(tcp, "[HI]"), 0);
        EXPECT_EQ(handler.receive(4), "[HI]");
    }
}

// A handler machine that sends and never reads: the owner's sends never wait for it. What the
// network cannot take waits in the send queue, at most TSendQueue::kMaxTexts answers; later ones
// are refused at once. That it reads nothing is said once, and that it reads again once; what
// was taken reaches it whole and in order once it reads. A send time of a minute would hold each
// send that long if a send waited.
TEST_F(SocketTcpTest, AHandlerThatReadsNothingNeverHoldsTheOwnersSendsUp) {
    for (const auto quiet : {60000ms, 200ms}) {
        SCOPED_TRACE(quiet.count());
        const auto logs = folder_.path() / ("log" + std::to_string(quiet.count()));
        std::filesystem::create_directories(logs);
        TSystemLogger& log = transportLogger();
        const std::string kept = log.getFolder();
        log.setFolder(logs.string());
        FakeTcpHandler handler;
        const int small = 4096;
        ::setsockopt(handler.listener(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        TSocketTcp tcp({5ms, 300ms, quiet});
        configure(tcp, "127.0.0.1", handler.port());
        ASSERT_EQ(tcp.Enable(1), 0);
        ASSERT_TRUE(handler.accept());
        handler.send("[?1111111111111111]");  // it keeps sending
        std::string taken;
        int refused = 0;
        ASSERT_NO_FATAL_FAILURE(sendUntilRefused(tcp, 200000, 1000, 240, taken, refused));
        ASSERT_EQ(refused, 1000) << "the network and the queue hold it all";
        EXPECT_EQ(tcp.answersWaiting(), TSendQueue::kMaxTexts);
        const std::string stalled = "the handler machine has read nothing for";
        if (quiet < 1s) {
            const auto deadline = std::chrono::steady_clock::now() + kBound;
            while (handler_test::logText(logs).find(stalled) == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(handler.receive(taken.size()), taken) << "whole and in order";
        EXPECT_EQ(tcp.answersWaiting(), 0u);
        EXPECT_EQ(send(tcp, "[RS again]"), 0);
        EXPECT_EQ(handler.receive(10), "[RS again]");
        EXPECT_EQ(tcp.Enable(0), 0);
        log.setFolder(kept);
        const std::string text = handler_test::logText(logs);
        const auto count = [&](const std::string& what) {
            std::size_t n = 0;
            for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
            return n;
        };
        // Once a stall, not once an answer; a reader held up past the quiet limit while it takes
        // the rest (a loaded machine) is another stall, said with its end the same way.
        if (quiet < 1s) {
            EXPECT_GE(count(stalled), 1u) << text;
            EXPECT_LT(count(stalled), 10u) << "not a line a refused answer: " << text;
        } else {
            EXPECT_EQ(count(stalled), 0u) << text;
        }
        EXPECT_EQ(count("the handler machine reads again"), count(stalled)) << text;
        EXPECT_EQ(count("bytes not sent"), 0u) << "a refusal is the caller's to say: " << text;
    }
}

TEST_F(SocketTcpTest, ReleaseWhileReadingEndsTheReaderFirst) {
    FakeTcpHandler handler;
    auto tcp = std::make_unique<TSocketTcp>(kFast);
    configure(*tcp, "127.0.0.1", handler.port());
    ASSERT_EQ(tcp->Enable(1), 0);
    ASSERT_TRUE(handler.accept());
    handler.send(std::string(20000, 'r'));
    ASSERT_TRUE(owner_.waitForBlocks(2));
    // ReleaseInstance disables (the reader is joined) and destroys while blocks keep coming.
    EXPECT_EQ(handler_plugin::releaseInstance<TSocketTcp>(tcp.release()), 0);
    EXPECT_LE(owner_.joined().size(), 20000u);
}

TEST_F(SocketTcpTest, WorksWithTheRealPollInterval) {
    FakeTcpHandler handler;
    TSocketTcp tcp;  // 500 ms before every receive
    configure(tcp, "127.0.0.1", handler.port());
    ASSERT_EQ(tcp.Enable(1), 0);
    ASSERT_TRUE(handler.accept());
    EXPECT_EQ(send(tcp, "[HI]"), 0);
    EXPECT_EQ(handler.receive(4), "[HI]");
    // Two short messages within the interval usually arrive as one block.
    handler.send("[ST");
    handler.send(" 11]");
    ASSERT_TRUE(owner_.waitForBytes(7));
    EXPECT_EQ(owner_.joined(), "[ST 11]");
}

}  // namespace
