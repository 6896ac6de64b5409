#include "platform/local_link.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "hung_endpoint.h"
#include "link_owner.h"
#include "platform/process_start.h"
#include "platform/runtime_folder.h"
#include "temp_folder.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::LinkFrame;
using platform::LinkFrameKind;
using platform::LinkFrameReader;
using platform::LinkMessage;
using platform::LinkPeerRef;
using platform::LocalLink;
using platform::test_support::HungEndpoint;
using platform::test_support::LinkOwner;

namespace {

// Waits for `done` with a bound, handling what the link received meanwhile.
template <typename Done>
bool dispatchUntil(LocalLink& link, Done done, std::chrono::milliseconds bound = 5s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        link.dispatchPending();
        std::this_thread::yield();
    }
    return true;
}

template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds bound = 5s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A link connected to a program that has taken the connection and does nothing of itself: the
// test reads (or not) what comes on `program`, and answers (or not) there.
struct ConnectedToHung {
    explicit ConnectedToHung(const std::string& name) : endpoint(LocalLink::pathFor(name), 4) {
        if (endpoint.listening()) peer = client.connectTo(name);
        if (peer) program = endpoint.accept();
    }
    bool ready() const { return peer && program >= 0; }

    HungEndpoint endpoint;
    LocalLink client{nullptr, nullptr};
    LinkPeerRef peer;
    int program = -1;
};

class LocalLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = temp_.path() / "run";
        ::setenv("CORVANE_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("CORVANE_RUNTIME_DIR"); }

    pid_t startHelper(const std::string& name, const std::string& mode = "serve") {
        const fs::path helper = fs::read_symlink("/proc/self/exe").parent_path() / "platform_local_link_helper";
        const auto started = platform::startProcess(helper, {mode, runtime_.string(), name},
                                                    platform::ProcessOptions::noWait(false));
        EXPECT_TRUE(started.started) << started.error;
        EXPECT_TRUE(waitFor([&] { return LocalLink::isServed(name); })) << "helper never served " << name;
        return started.pid;
    }

    platform::test_support::TempFolder temp_{"corvane-link"};
    fs::path runtime_;
};

std::vector<LinkFrame> sampleFrames() {
    LinkFrame send;
    send.kind = LinkFrameKind::Send;
    send.sequence = 7;
    send.message = 0x4A;
    send.param = 516;
    send.data.assign(516, 0xAB);
    LinkFrame reply;
    reply.kind = LinkFrameKind::Reply;
    reply.sequence = 7;
    reply.param = -1;
    LinkFrame post;
    post.kind = LinkFrameKind::Post;
    post.depth = 2;
    post.message = 0x10;
    return {send, reply, post};
}

void expectSame(const std::vector<LinkFrame>& expected, LinkFrameReader& reader) {
    for (const LinkFrame& want : expected) {
        auto got = reader.next();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->kind, want.kind);
        EXPECT_EQ(got->depth, want.depth);
        EXPECT_EQ(got->sequence, want.sequence);
        EXPECT_EQ(got->message, want.message);
        EXPECT_EQ(got->param, want.param);
        EXPECT_EQ(got->data, want.data);
    }
    EXPECT_FALSE(reader.next());
}

}  // namespace

// ---- Frames ------------------------------------------------------------------------------------

TEST(LinkFrameReaderTest, FramesComeOutWhateverTheBlocksTheStreamArrivesIn) {
    const auto frames = sampleFrames();
    std::vector<std::uint8_t> stream;
    for (const auto& f : frames) {
        const auto bytes = platform::encodeLinkFrame(f);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    for (std::size_t block : {std::size_t(1), std::size_t(5), std::size_t(28), std::size_t(100), stream.size()}) {
        SCOPED_TRACE("block of " + std::to_string(block));
        LinkFrameReader reader;
        for (std::size_t at = 0; at < stream.size(); at += block)
            ASSERT_TRUE(reader.feed(stream.data() + at, std::min(block, stream.size() - at)));
        expectSame(frames, reader);
    }
}

TEST(LinkFrameReaderTest, AMalformedHeaderEndsTheStreamForGood) {
    struct Case {
        const char* what;
        std::size_t offset;
        std::uint8_t value;
    };
    const Case cases[] = {
        {"wrong magic", 0, 'X'},       {"kind 0", 4, 0},  {"kind 4", 4, 4},
        {"reserved byte", 6, 1},       {"length over the bound", 27, 0x01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LinkFrame good;
        good.message = 1;
        auto bytes = platform::encodeLinkFrame(good);
        auto bad = bytes;
        bad[c.offset] = c.value;
        bad.insert(bad.end(), bytes.begin(), bytes.end());  // a good frame behind it is not taken
        LinkFrameReader reader;
        EXPECT_FALSE(reader.feed(bad.data(), bad.size()));
        EXPECT_TRUE(reader.failed());
        EXPECT_FALSE(reader.next());
        EXPECT_FALSE(reader.feed(bytes.data(), bytes.size()));
    }
    LinkFrame reply;
    reply.kind = LinkFrameKind::Reply;
    reply.data = {1};
    const auto bytes = platform::encodeLinkFrame(reply);
    LinkFrameReader reader;
    EXPECT_FALSE(reader.feed(bytes.data(), bytes.size())) << "a reply carries no data";
}

// ---- Endpoints ---------------------------------------------------------------------------------

TEST_F(LocalLinkTest, ASendGetsTheHandlersAnswerAndAPostArrivesInOrder) {
    std::vector<std::int64_t> posted;
    LinkOwner server([&](LocalLink&, const LinkMessage& m, const LinkPeerRef&, int depth) -> std::int64_t {
        if (m.message == 2) posted.push_back(m.param);
        return m.message == 1 ? std::int64_t(m.data.size()) * 1000 + m.param + depth : 0;
    });
    ASSERT_TRUE(server.onOwner([](LocalLink& link) { return link.listen("CORVANE"); }));
    EXPECT_TRUE(fs::exists(runtime_ / "CORVANE.link"));

    LocalLink client(nullptr, nullptr);
    const LinkPeerRef peer = client.connectTo("CORVANE");
    ASSERT_TRUE(peer);
    EXPECT_EQ(client.send(peer, {1, 5, std::vector<std::uint8_t>(516, 1)}), 516005);
    EXPECT_TRUE(client.post(peer, {2, 10, {}}));
    EXPECT_TRUE(client.post(peer, {2, 11, {}}));
    EXPECT_EQ(client.send(peer, {1, 0, {}}), 0) << "a send behind the posts is answered after them";
    EXPECT_EQ(server.onOwner([&](LocalLink&) { return posted; }), (std::vector<std::int64_t>{10, 11}));
}

TEST_F(LocalLinkTest, AReceiverThatSendsBackBeforeItAnswersIsHeardWhileTheSenderWaits) {
    LinkOwner server([](LocalLink& link, const LinkMessage& m, const LinkPeerRef& from, int depth) -> std::int64_t {
        if (m.message != 2) return -1;
        const auto back = link.send(from, {3, m.param, {}});
        return back ? 100 + *back + depth : -1;
    });
    ASSERT_TRUE(server.onOwner([](LocalLink& link) { return link.listen("CORVANE"); }));
    std::vector<int> depths;
    LocalLink client([&](const LinkMessage& m, const LinkPeerRef&, int depth) -> std::int64_t {
        depths.push_back(depth);
        return m.message == 3 ? m.param * 2 : -1;
    }, nullptr);
    const LinkPeerRef peer = client.connectTo("CORVANE");
    ASSERT_TRUE(peer);
    EXPECT_EQ(client.send(peer, {2, 21, {}}), 142);
    EXPECT_EQ(depths, std::vector<int>{1}) << "the answer back is nested one level deeper";
}

// A receiver that sends back without waiting, then answers: what it sent back is handled inside
// the sender's send, before the answer is returned, as when the receiver waited in its send back.
TEST_F(LocalLinkTest, WhatAReceiverSentBackWithoutWaitingIsHeardBeforeTheAnswerIsReturned) {
    LinkOwner server([](LocalLink& link, const LinkMessage& m, const LinkPeerRef& from, int) -> std::int64_t {
        if (m.message != 2) return -1;
        link.sendAsync(from, {3, m.param, {}}, {});
        return 100 + m.param;
    });
    ASSERT_TRUE(server.onOwner([](LocalLink& link) { return link.listen("CORVANE"); }));
    std::vector<std::int64_t> heard;
    std::vector<int> depths;
    LocalLink client([&](const LinkMessage& m, const LinkPeerRef&, int depth) -> std::int64_t {
        heard.push_back(m.param);
        depths.push_back(depth);
        return 1;
    }, nullptr);
    const LinkPeerRef peer = client.connectTo("CORVANE");
    ASSERT_TRUE(peer);
    // Rounds, since the answer and what came before it may reach this end in either order.
    for (int round = 0; round < 50; ++round) {
        EXPECT_EQ(client.send(peer, {2, round, {}}), 100 + round);
        ASSERT_EQ(heard.size(), std::size_t(round + 1)) << "round " << round;
        EXPECT_EQ(heard.back(), round);
        EXPECT_EQ(depths.back(), 1) << "nested one level deeper";
    }
}

// A send that does not wait is on the connection when the call returns, whether the peer takes
// it now or later; its answer comes through the owner's dispatch, in order with the other sends,
// and never from a connection that closed before it answered.
TEST_F(LocalLinkTest, ASendThatDoesNotWaitGetsItsAnswerThroughTheDispatchOrNoneOnceClosed) {
    LinkOwner server([](LocalLink&, const LinkMessage& m, const LinkPeerRef&, int) -> std::int64_t { return m.param * 10; });
    ASSERT_TRUE(server.onOwner([](LocalLink& link) { return link.listen("CORVANE"); }));
    LocalLink client(nullptr, nullptr);
    const LinkPeerRef peer = client.connectTo("CORVANE");
    ASSERT_TRUE(peer);
    std::vector<std::int64_t> answers;
    server.pause(true);  // the peer hangs
    const auto before = std::chrono::steady_clock::now();
    for (int n = 1; n <= 3; ++n)
        EXPECT_TRUE(client.sendAsync(peer, {1, n, {}}, [&](std::int64_t answer) { answers.push_back(answer); }));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    client.dispatchPending();
    EXPECT_TRUE(answers.empty()) << "no answer before the peer took them";
    server.pause(false);
    EXPECT_TRUE(dispatchUntil(client, [&] { return answers.size() == 3; }));
    EXPECT_EQ(answers, (std::vector<std::int64_t>{10, 20, 30}));

    server.pause(true);
    EXPECT_TRUE(client.sendAsync(peer, {1, 4, {}}, [&](std::int64_t answer) { answers.push_back(answer); }));
    server.onOwner([](LocalLink& link) { link.close(); });
    ASSERT_TRUE(waitFor([&] { return !peer->isOpen(); }));
    client.dispatchPending();
    EXPECT_EQ(answers.size(), 3u);
    EXPECT_FALSE(client.sendAsync(peer, {1, 5, {}}, [](std::int64_t) {})) << "a closed connection takes nothing";
}

// A peer that reads every send that does not wait and answers none holds nothing here for long:
// each send is given up once its answer bound runs out, and beyond kMaxUnanswered sends waiting
// the oldest at once; whoever sent it is told which, and an answer that comes after that runs
// nothing.
TEST_F(LocalLinkTest, ASendThatDoesNotWaitIsGivenUpAfterItsAnswerBoundOrWhenTooManyWait) {
    using platform::LinkUnanswered;
    ConnectedToHung silent("SILENT");
    ASSERT_TRUE(silent.ready());
    LocalLink& client = silent.client;
    const LinkPeerRef& peer = silent.peer;
    const int program = silent.program;
    std::vector<std::string> told;
    const auto send = [&](int n) {
        return client.sendAsync(
            peer, {1, n, {}}, [&, n](std::int64_t) { told.push_back(std::to_string(n) + " answered"); },
            [&, n](bool) { told.push_back(std::to_string(n) + " lost"); },
            [&, n](LinkUnanswered why) {
                told.push_back(std::to_string(n) + (why == LinkUnanswered::TimedOut ? " timed out" : " too many"));
            });
    };

    client.setAnswerBound(100ms);
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(send(n));
    const std::vector<LinkFrame> read = platform::test_support::readFrames(program, 3, 5s);
    ASSERT_EQ(read.size(), 3u) << "the program reads them";
    ASSERT_TRUE(dispatchUntil(client, [&] { return told.size() == 3; }));
    EXPECT_EQ(told, (std::vector<std::string>{"0 timed out", "1 timed out", "2 timed out"}));
    EXPECT_EQ(client.unansweredSends(), 0u);
    // A late answer runs nothing; the answer to a send still waited for, written after it, comes.
    client.setAnswerBound(60s);
    ASSERT_TRUE(send(3));
    const std::vector<LinkFrame> fourth = platform::test_support::readFrames(program, 1, 5s);
    ASSERT_EQ(fourth.size(), 1u);
    for (const std::uint32_t sequence : {read[0].sequence, fourth[0].sequence}) {
        LinkFrame reply;
        reply.kind = LinkFrameKind::Reply;
        reply.sequence = sequence;
        const auto bytes = platform::encodeLinkFrame(reply);
        ASSERT_EQ(::send(program, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    ASSERT_TRUE(dispatchUntil(client, [&] { return told.size() == 4; }));
    EXPECT_EQ(told.back(), "3 answered");
    told.clear();

    const int sends = int(LocalLink::kMaxUnanswered) + 3;
    for (int n = 0; n < sends; ++n) ASSERT_TRUE(send(100 + n)) << n;
    EXPECT_EQ(client.unansweredSends(), LocalLink::kMaxUnanswered);
    ASSERT_TRUE(dispatchUntil(client, [&] { return told.size() == 3; }));
    EXPECT_EQ(told, (std::vector<std::string>{"100 too many", "101 too many", "102 too many"})) << "the oldest";
    EXPECT_TRUE(peer->isOpen());
}

// A peer that reads nothing (its socket's buffer full) holds up no send: what the socket does not
// take waits on this end, and goes out in order once the peer reads again.
TEST_F(LocalLinkTest, ASendToAPeerThatReadsNothingReturnsAtOnceAndWhatWaitedGoesOutInOrderWhenItReads) {
    ConnectedToHung hung("HUNG");
    ASSERT_TRUE(hung.ready());
    LocalLink& client = hung.client;
    const LinkPeerRef& peer = hung.peer;
    const int taken = hung.program;
    const std::vector<std::uint8_t> data(platform::kLinkMaxData, 0x5A);
    int sent = 0;
    // Until the socket takes no more, then a few behind it; the peer has read nothing all along.
    for (int behind = 0; sent < 64 && behind < 3; ++sent) {
        ASSERT_TRUE(client.sendAsync(peer, {1, sent, data}, {})) << "send " << sent;
        ASSERT_TRUE(peer->isOpen()) << "send " << sent;
        if (peer->waitingBytes() > 0) ++behind;
    }
    ASSERT_GT(peer->waitingBytes(), 0u) << "the socket took " << sent << " frames of the largest size";
    ASSERT_TRUE(client.post(peer, {2, sent, {}}));

    const std::vector<LinkFrame> frames = platform::test_support::readFrames(taken, std::size_t(sent) + 1, 10s);
    ASSERT_EQ(frames.size(), std::size_t(sent) + 1);
    for (int n = 0; n < sent; ++n) {
        EXPECT_EQ(frames[std::size_t(n)].kind, LinkFrameKind::Send);
        EXPECT_EQ(frames[std::size_t(n)].param, n) << "in the order sent";
        EXPECT_EQ(frames[std::size_t(n)].data, data);
    }
    EXPECT_EQ(frames.back().kind, LinkFrameKind::Post);
    EXPECT_EQ(peer->waitingBytes(), 0u);
    EXPECT_TRUE(peer->isOpen());
}

// A peer that takes nothing within the write bound, or lets more wait than the connection holds,
// is dropped, with its reason; each send that did not wait is told whether it had gone out.
TEST_F(LocalLinkTest, APeerThatTakesNothingWithinTheBoundOrLetsTooMuchWaitIsDroppedAndEverySendIsTold) {
    struct Case {
        const char* what;
        std::chrono::milliseconds bound;
        int framesBehind;  // sent once frames wait; past the outbox's room for the overflow
        const char* reason;
    };
    const Case cases[] = {
        {"took nothing", 100ms, 2, "took nothing for 100 ms"},
        {"too much waits", 60s, 1000, "more than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HungEndpoint hung(LocalLink::pathFor("HUNG"), 4);
        ASSERT_TRUE(hung.listening());
        std::vector<LinkPeerRef> closed;
        LocalLink client(nullptr, nullptr);
        client.setClosedHandler([&](const LinkPeerRef& peer) { closed.push_back(peer); });
        client.setWriteBound(c.bound);
        const LinkPeerRef peer = client.connectTo("HUNG");
        ASSERT_TRUE(peer);
        ASSERT_GE(hung.accept(), 0);
        const std::vector<std::uint8_t> data(platform::kLinkMaxData, 0x5A);
        int accepted = 0;
        std::vector<bool> answeredOrLost;
        std::vector<int> wentOut, notOut;
        for (int behind = 0; accepted < 200 && behind < c.framesBehind; ++accepted) {
            answeredOrLost.push_back(false);
            const bool took = client.sendAsync(
                peer, {1, accepted, data}, [&, n = accepted](std::int64_t) { answeredOrLost[std::size_t(n)] = true; },
                [&, n = accepted](bool out) {
                    answeredOrLost[std::size_t(n)] = true;
                    (out ? wentOut : notOut).push_back(n);
                });
            if (!took) {
                answeredOrLost.pop_back();
                break;
            }
            if (peer->waitingBytes() > 0) ++behind;
        }
        ASSERT_TRUE(waitFor([&] { return !peer->isOpen(); }, 10s)) << peer->waitingBytes() << " bytes still wait";
        EXPECT_NE(peer->dropReason().find(c.reason), std::string::npos) << peer->dropReason();
        ASSERT_TRUE(dispatchUntil(client, [&] { return !closed.empty(); }));
        EXPECT_EQ(closed, std::vector<LinkPeerRef>{peer});
        EXPECT_EQ(std::count(answeredOrLost.begin(), answeredOrLost.end(), false), 0) << "every send is told";
        ASSERT_FALSE(wentOut.empty());
        ASSERT_FALSE(notOut.empty());
        EXPECT_LT(wentOut.back(), notOut.front()) << "those that went out are the first ones";
        EXPECT_EQ(wentOut.size() + notOut.size(), std::size_t(accepted));
    }
}

// A program that hangs with its queue of connections full: a connect made at once is refused at
// once; one made on the link's connect thread holds up nothing, is made when the program takes
// it, and gives up after its bound when it never does.
TEST_F(LocalLinkTest, AConnectToAProgramThatAcceptsNothingHoldsUpNothingAndIsMadeOnceItAccepts) {
    const fs::path path = LocalLink::pathFor("HUNG");
    LocalLink client(nullptr, nullptr);
    std::vector<LinkPeerRef> connected;
    std::vector<std::string> errors;
    const auto connect = [&] {
        client.connectAsync(path, [&](const LinkPeerRef& peer, const std::string& error) {
            connected.push_back(peer);
            errors.push_back(error);
        });
    };
    {
        HungEndpoint hung(path, 0);
        ASSERT_TRUE(hung.fillQueue());
        EXPECT_TRUE(LocalLink::isServed("HUNG")) << "a program that hangs still serves its link";
        std::string error;
        EXPECT_FALSE(client.connectTo("HUNG", &error));
        EXPECT_NE(error.find("takes no connection now"), std::string::npos) << error;
        connect();
        // It takes the connection that filled its queue, then ours.
        ASSERT_GE(hung.accept(), 0);
        const int taken = hung.accept();
        ASSERT_GE(taken, 0);
        ASSERT_TRUE(dispatchUntil(client, [&] { return !connected.empty(); }));
        ASSERT_TRUE(connected[0]) << errors[0];
        EXPECT_EQ(connected[0]->pid(), ::getpid());
        ASSERT_TRUE(client.post(connected[0], {7, 1, {}}));
        const auto frames = platform::test_support::readFrames(taken, 1, 5s);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].message, 7u);
    }
    {
        HungEndpoint hung(path, 0);
        ASSERT_TRUE(hung.fillQueue());
        connect();
        ASSERT_TRUE(dispatchUntil(client, [&] { return connected.size() == 2; }, 10s));
        EXPECT_FALSE(connected[1]);
        EXPECT_NE(errors[1].find("took no connection within 1000 ms"), std::string::npos) << errors[1];
    }
    connect();  // nothing serves it: told at once
    ASSERT_TRUE(dispatchUntil(client, [&] { return connected.size() == 3; }));
    EXPECT_FALSE(connected[2]);
    EXPECT_FALSE(errors[2].empty());
}

TEST_F(LocalLinkTest, TwoEndpointsSendingToEachOtherAtOnceBothGetTheirAnswers) {
    LinkOwner server([](LocalLink&, const LinkMessage& m, const LinkPeerRef&, int) -> std::int64_t { return m.param + 1; });
    ASSERT_TRUE(server.onOwner([](LocalLink& link) { return link.listen("CORVANE"); }));
    LocalLink client([](const LinkMessage& m, const LinkPeerRef&, int) -> std::int64_t { return m.param + 2; }, nullptr);
    ASSERT_TRUE(client.listen("VELMAR"));
    const LinkPeerRef toServer = client.connectTo("CORVANE");
    ASSERT_TRUE(toServer);
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> ready{0};
        auto serverSend = std::async(std::launch::async, [&] {
            return server.onOwner([&](LocalLink& link) {
                static thread_local LinkPeerRef toClient;
                if (!toClient || !toClient->isOpen()) toClient = link.connectTo("VELMAR");
                ++ready;
                waitFor([&] { return ready.load() == 2; });
                return link.send(toClient, {1, 100, {}});
            });
        });
        ++ready;
        waitFor([&] { return ready.load() == 2; });
        EXPECT_EQ(client.send(toServer, {1, 10, {}}), 11);
        // A send that arrives after ours was answered waits for the next dispatch.
        ASSERT_TRUE(dispatchUntil(client, [&] { return serverSend.wait_for(0s) == std::future_status::ready; }));
        EXPECT_EQ(serverSend.get(), 102);
    }
}

TEST_F(LocalLinkTest, TwoPeersThatAlwaysAnswerBySendingBackStopAtTheDepthBound) {
    std::atomic<int> serverCalls{0};
    LinkOwner server([&](LocalLink& link, const LinkMessage& m, const LinkPeerRef& from, int) -> std::int64_t {
        ++serverCalls;
        const auto back = link.send(from, m);
        return back ? *back + 1 : 0;
    });
    ASSERT_TRUE(server.onOwner([](LocalLink& link) { return link.listen("CORVANE"); }));
    int clientCalls = 0;
    LocalLink* self = nullptr;
    LocalLink client([&](const LinkMessage& m, const LinkPeerRef& from, int) -> std::int64_t {
        ++clientCalls;
        const auto back = self->send(from, m);
        return back ? *back + 1 : 0;
    }, nullptr);
    self = &client;
    const LinkPeerRef peer = client.connectTo("CORVANE");
    ASSERT_TRUE(peer);
    const auto answer = client.send(peer, {1, 0, {}});
    ASSERT_TRUE(answer);
    EXPECT_LE(serverCalls.load() + clientCalls, platform::kLinkMaxDepth + 1);
    EXPECT_GE(serverCalls.load(), 1);
}

TEST_F(LocalLinkTest, APeerThatDoesNotAnswerEndsTheSendAtItsTimeOut) {
    LinkOwner server([](LocalLink&, const LinkMessage&, const LinkPeerRef&, int) -> std::int64_t { return 1; });
    ASSERT_TRUE(server.onOwner([](LocalLink& link) { return link.listen("CORVANE"); }));
    server.pause(true);
    LocalLink client(nullptr, nullptr);
    const LinkPeerRef peer = client.connectTo("CORVANE");
    ASSERT_TRUE(peer);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.send(peer, {1, 0, {}}, 50ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    server.pause(false);
    // The late answer is dropped; the next send gets its own.
    EXPECT_EQ(client.send(peer, {1, 0, {}}), 1);
}

TEST_F(LocalLinkTest, AProgramThatEndsWhileAnswerIsAwaitedEndsTheWaitAndIsReported) {
    const pid_t helper = startHelper("HELPER");
    std::vector<std::uint64_t> closed;
    LocalLink client(nullptr, nullptr);
    client.setClosedHandler([&](const LinkPeerRef& peer) { closed.push_back(peer->id()); });
    const LinkPeerRef peer = client.connectTo("HELPER");
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid(), helper);
    EXPECT_EQ(client.send(peer, {1, 41, {}}), 42);

    auto killer = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(20ms);
        ::kill(helper, SIGKILL);
    });
    // Killed while we send: the wait ends without an answer, at once.
    const auto start = std::chrono::steady_clock::now();
    while (peer->isOpen() && std::chrono::steady_clock::now() - start < 5s) client.send(peer, {1, 0, {}}, 1s);
    killer.get();
    EXPECT_FALSE(peer->isOpen());
    EXPECT_FALSE(client.send(peer, {1, 0, {}}));
    ASSERT_TRUE(dispatchUntil(client, [&] { return !closed.empty(); }));
    EXPECT_EQ(closed, std::vector<std::uint64_t>{peer->id()});
    ::waitpid(helper, nullptr, 0);
}

TEST_F(LocalLinkTest, ANameServedByALiveProgramIsRefusedAndOneLeftByADeadProgramIsTakenOver) {
    const pid_t helper = startHelper("CORVANE");
    LocalLink second(nullptr, nullptr);
    std::string error;
    EXPECT_FALSE(second.listen("CORVANE", &error));
    EXPECT_NE(error.find("served"), std::string::npos) << error;

    // The helper answers across processes, nested send included.
    LocalLink client([](const LinkMessage& m, const LinkPeerRef&, int) -> std::int64_t { return m.param * 3; }, nullptr);
    const LinkPeerRef peer = client.connectTo("CORVANE");
    ASSERT_TRUE(peer);
    EXPECT_EQ(client.send(peer, {2, 5, {}}), 115);

    ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, 0);
    ASSERT_TRUE(fs::exists(runtime_ / "CORVANE.link")) << "a killed program leaves its socket";
    EXPECT_TRUE(second.listen("CORVANE", &error)) << error;
    second.close();
    EXPECT_FALSE(fs::exists(runtime_ / "CORVANE.link")) << "a closed link removes its own socket";
}

// Window classes: a second window of a class serves a link of its own, and a search by class
// finds every live window (the one of a given process first), never a class that only shares
// the beginning of the name, nor a window that is gone.
TEST_F(LocalLinkTest, WindowsOfOneClassLiveAtOnceAndAreFoundByTheirClass) {
    const pid_t helper = startHelper("CORVANE", "window");
    LinkOwner other([](LocalLink&, const LinkMessage&, const LinkPeerRef&, int) -> std::int64_t { return 0; });
    ASSERT_TRUE(other.onOwner([](LocalLink& link) { return link.listen("CORVANE-X"); }));
    LinkOwner own([](LocalLink&, const LinkMessage& m, const LinkPeerRef&, int) -> std::int64_t { return m.param * 10; });
    std::string error;
    ASSERT_TRUE(own.onOwner([&](LocalLink& link) { return link.listenAsWindow("CORVANE", &error); })) << error;
    const fs::path ownPath = runtime_ / ("CORVANE." + std::to_string(::getpid()) + ".link");

    EXPECT_EQ(LocalLink::windowsOf("CORVANE"), (std::vector<fs::path>{runtime_ / "CORVANE.link", ownPath}));
    EXPECT_EQ(LocalLink::findWindow("CORVANE", ::getpid()), ownPath);
    EXPECT_TRUE(LocalLink::windowsOf("CORVAN").empty());
    // Each window answers for itself.
    LocalLink client(nullptr, nullptr);
    const LinkPeerRef first = client.connect(LocalLink::findWindow("CORVANE"));
    ASSERT_TRUE(first);
    EXPECT_EQ(client.send(first, {1, 5, {}}), 6) << "the helper's window";
    const LinkPeerRef second = client.connect(ownPath);
    ASSERT_TRUE(second);
    EXPECT_EQ(client.send(second, {1, 5, {}}), 50);

    // A window that hangs, its queue of connections full, is found too.
    const fs::path hungPath = runtime_ / "CORVANE.9999999.link";
    {
        HungEndpoint hung(hungPath, 0);
        ASSERT_TRUE(hung.fillQueue());
        EXPECT_EQ(LocalLink::windowsOf("CORVANE"), (std::vector<fs::path>{runtime_ / "CORVANE.link", ownPath, hungPath}));
    }

    ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, 0);
    EXPECT_EQ(LocalLink::windowsOf("CORVANE"), std::vector<fs::path>{ownPath}) << "a window that is gone is not found";
    own.onOwner([](LocalLink& link) {
        link.close();
        return true;
    });
    EXPECT_TRUE(LocalLink::findWindow("CORVANE").empty());
}

// A program of another pid namespace that shares the runtime folder may have this one's process
// id there, and with it the name of a second window's own link: this window serves a name of its
// own all the same, and is found by its class.
TEST_F(LocalLinkTest, AWindowWhoseOwnLinkNameIsServedTakesAnother) {
    const auto answers = [](std::int64_t by) {
        return [by](LocalLink&, const LinkMessage& m, const LinkPeerRef&, int) -> std::int64_t { return m.param * by; };
    };
    LinkOwner first(answers(1)), namesake(answers(2)), own(answers(3));
    const std::string pid = std::to_string(::getpid());
    ASSERT_TRUE(first.onOwner([](LocalLink& link) { return link.listen("CORVANE"); }));
    // Its own name taken as this process's would be.
    ASSERT_TRUE(namesake.onOwner([](LocalLink& link) { return link.listenAsWindow("CORVANE"); }));
    ASSERT_TRUE(fs::exists(runtime_ / ("CORVANE." + pid + ".link")));
    std::string error;
    ASSERT_TRUE(own.onOwner([&](LocalLink& link) { return link.listenAsWindow("CORVANE", &error); })) << error;
    const fs::path ownPath = runtime_ / ("CORVANE." + pid + "1.link");
    ASSERT_TRUE(fs::exists(ownPath));
    EXPECT_EQ(LocalLink::windowsOf("CORVANE").size(), 3u);
    LocalLink client(nullptr, nullptr);
    const LinkPeerRef peer = client.connect(ownPath);
    ASSERT_TRUE(peer);
    EXPECT_EQ(client.send(peer, {1, 5, {}}), 15);
}

TEST_F(LocalLinkTest, NamesThatCouldLeaveTheRuntimeFolderAreRefused) {
    LocalLink link(nullptr, nullptr);
    for (const char* name : {"", "../CORVANE", "a/b", "x y", ".."}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(LocalLink::pathFor(name).empty());
        EXPECT_FALSE(link.listen(name));
        EXPECT_FALSE(link.connectTo(name));
    }
    EXPECT_EQ(LocalLink::pathFor("VELMAR"), platform::runtimeFolder() / "VELMAR.link");
}

TEST_F(LocalLinkTest, AProgramOfAnotherUserIsNeverHeard) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a program as another user";
    std::atomic<int> calls{0};
    LinkOwner server([&](LocalLink&, const LinkMessage&, const LinkPeerRef&, int) -> std::int64_t { return ++calls; });
    ASSERT_TRUE(server.onOwner([](LocalLink& link) { return link.listen("CORVANE"); }));
    // Open the way for the other user: the credentials check is what must refuse it.
    ::chmod(temp_.path().c_str(), 0711);
    ::chmod(runtime_.c_str(), 0711);
    ::chmod((runtime_ / "CORVANE.link").c_str(), 0666);
    LinkFrame frame;
    frame.message = 1;
    const auto bytes = platform::encodeLinkFrame(frame);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (runtime_ / "CORVANE.link").c_str(), sizeof address.sun_path - 1);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size())) ::_exit(0);  // already closed
        // The endpoint closes without a word.
        timeval bound{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        char reply[64];
        const ssize_t got = ::read(fd, reply, sizeof reply);
        ::_exit(got == 0 || (got < 0 && errno == ECONNRESET) ? 0 : got > 0 ? 1 : 2);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::chmod(runtime_.c_str(), 0700);
    ::chmod(temp_.path().c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's connection was not closed at once";
    EXPECT_EQ(calls.load(), 0);
}
