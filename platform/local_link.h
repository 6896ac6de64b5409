#pragma once
// The local link: how the programs of this user find each other and exchange numbered messages
// with data, as one window sends another a message and waits for its answer.
//
// A program serves a link under a name (its window class): a Unix-domain socket
// "<runtime folder>/<name>.link", in the runtime folder that only this user can enter. Another
// program connects to it by that name; the connection then carries messages both ways. Only a
// peer running under this user's id is accepted (SO_PEERCRED), on either end.
//
// On the connection every message is one frame (LinkFrame): a post (no answer), a send (the
// receiver answers with a reply frame carrying the handler's result) or a reply.
//
// Threads. One I/O thread per LocalLink accepts, reads, and writes what waits to go out; it
// never runs a handler. Received messages wait in the link's inbox until the owner thread (the
// one that made the link) takes them: dispatchPending(), which the waker asks for. A send made on
// the owner thread handles the sends that arrive meanwhile itself (as a window's thread does while
// it waits in a send), so two programs that send to each other at once, or a receiver that
// answers by sending back to its sender before it replies, never deadlock. Those that arrived
// before the answer are handled before the send returns, whether the receiver waited in its send
// back or not: what it sent back while it handled ours reaches us inside our send, as it would if
// it had waited. Sends from other threads only wait. Every wait is bounded.
//
// Writing never waits: a frame the socket cannot take now (a peer that reads nothing, its buffer
// full) waits in the connection's outbox (LinkOutbox) and goes out in order when the peer reads
// again. A peer that takes nothing of it for the write bound, or lets more wait than the outbox
// holds, is dropped (dropReason()). A send that does not wait is waited for no longer than the
// answer bound, and at most kMaxUnanswered of them per peer: a peer that reads everything and
// answers nothing holds nothing here for long. Only a connect made with connectAsync waits for a listener
// that takes no connection now, and it waits on a thread of its own.
//
// Depth: a send made while the owner handles a received send is nested one level deeper; the
// handler sees the depth its sender gave the message, and sends nested deeper than kMaxDepth
// (counting what is on our own stack) are refused unhandled (answer 0), so two peers can never
// answer each other without end.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/link_frame.h"
#include "platform/link_outbox.h"

namespace platform {

struct LinkMessage {
    std::uint32_t message = 0;
    std::int64_t param = 0;
    std::vector<std::uint8_t> data;
};

// One connection, named by the endpoint it leads to; what a window handle names in a message.
class LinkPeer {
public:
    ~LinkPeer();
    LinkPeer(const LinkPeer&) = delete;
    LinkPeer& operator=(const LinkPeer&) = delete;

    std::uint64_t id() const { return id_; }
    pid_t pid() const { return pid_; }
    bool isOpen() const { return open_.load(); }
    // The bytes that wait in its outbox for the peer to read.
    std::size_t waitingBytes() const;
    // Why this end dropped the connection (the peer took nothing for too long, or let too much
    // wait); empty while it is open and when it closed otherwise.
    std::string dropReason() const;

private:
    friend class LocalLink;
    LinkPeer(int fd, std::uint64_t id, pid_t pid) : fd_(fd), id_(id), pid_(pid) {}

    int fd_;
    const std::uint64_t id_;
    const pid_t pid_;
    std::atomic<bool> open_{true};
    mutable std::mutex writeMutex_;  // taken before the link's own lock, never after it
    LinkOutbox outbox_;              // writeMutex_
    std::string dropReason_;         // writeMutex_
    LinkFrameReader reader_;         // I/O thread only
};
using LinkPeerRef = std::shared_ptr<LinkPeer>;

// Why a send that does not wait is no longer waited for: no answer within the answer bound, or
// kMaxUnanswered later sends to the same peer wait for theirs.
enum class LinkUnanswered { TimedOut, TooMany };

class LocalLink {
public:
    // Runs on the owner thread for every received send or post; the answer of a send goes back
    // to the sender. `depth` is the sender's: 0 for a message it sent of its own accord, 1 and
    // more for one it sent while handling a message (an answer to a send of ours). A message of
    // the first kind stays at 0 when it is taken while we wait in a send of our own.
    using Handler = std::function<std::int64_t(const LinkMessage& message, const LinkPeerRef& from, int depth)>;
    // Called when received messages or tasks wait (on the I/O thread, or on a thread whose send
    // gave up an older one): the owner thread should call dispatchPending() soon. Must not block.
    using Waker = std::function<void()>;
    // Runs on the owner thread (from dispatchPending) when a connection has closed.
    using ClosedHandler = std::function<void(const LinkPeerRef& peer)>;
    // Runs on the owner thread with the connection made, or none and why.
    using ConnectedHandler = std::function<void(const LinkPeerRef& peer, const std::string& error)>;

    static constexpr std::chrono::milliseconds kDefaultSendTimeout{5000};
    // How long a peer may take nothing while frames wait for it, before it is dropped.
    static constexpr std::chrono::milliseconds kDefaultWriteBound{5000};
    // How long connectAsync waits for a listener to take the connection.
    static constexpr std::chrono::milliseconds kConnectBound{1000};
    // How long the answer to a send that does not wait is waited for, and how many such sends to
    // one peer may wait for theirs.
    static constexpr std::chrono::milliseconds kDefaultAnswerBound{60000};
    static constexpr std::size_t kMaxUnanswered = 1024;

    // The owner thread is the thread that makes the link. Throws std::system_error when the
    // I/O thread's wake-up descriptor cannot be made.
    LocalLink(Handler handler, Waker waker);
    ~LocalLink();
    LocalLink(const LocalLink&) = delete;
    LocalLink& operator=(const LocalLink&) = delete;

    void setClosedHandler(ClosedHandler handler);
    void setWriteBound(std::chrono::milliseconds bound);
    // For the sends that do not wait made from now on.
    void setAnswerBound(std::chrono::milliseconds bound);
    std::chrono::milliseconds answerBound() const { return std::chrono::milliseconds(answerBoundMs_.load()); }

    // "<runtime folder>/<name>.link"; empty for a name that is not letters, digits, '_' and '-'.
    static std::filesystem::path pathFor(const std::string& name);
    // Whether a link is served under the name now (a live socket answers, at once or not).
    static bool isServed(const std::string& name);

    // Serves the link under `name`. False (with *error) when another live endpoint serves it,
    // the name is not valid or the socket cannot be made; a socket left by an endpoint that
    // died is replaced.
    bool listen(const std::string& name, std::string* error = nullptr);
    const std::filesystem::path& listenPath() const { return listenPath_; }

    // Window classes. Several windows of one class live at once, as the system's windows do,
    // each with a link of its own: the class's name while no other window serves it, else
    // "<class>.<process id>". Serves this window's link; false (with *error) only when no
    // socket can be made.
    bool listenAsWindow(const std::string& windowClass, std::string* error = nullptr);
    // The links of the live windows of a class: the window of process `preferred` first when
    // there is one, then the one under the class's name, then the others by process id.
    static std::vector<std::filesystem::path> windowsOf(const std::string& windowClass, pid_t preferred = 0);
    // The window of the class that process `pid` serves here; empty when it serves none.
    static std::filesystem::path windowOfProcess(const std::string& windowClass, pid_t pid);
    // The first of windowsOf; empty when no window of the class lives (FindWindow by class).
    static std::filesystem::path findWindow(const std::string& windowClass, pid_t preferred = 0);

    // Connects to the link at `socketPath` without waiting. Null (with *error) when nothing
    // serves it, its endpoint takes no connection now, or it runs under another user id.
    LinkPeerRef connect(const std::filesystem::path& socketPath, std::string* error = nullptr);
    LinkPeerRef connectTo(const std::string& name, std::string* error = nullptr) { return connect(pathFor(name), error); }
    // Connects on a thread of the link's own, waiting at most kConnectBound for an endpoint that
    // takes no connection now; `connected` runs later on the owner thread, from dispatchPending
    // (never once the link is closed). Connects are made one after another, in order.
    void connectAsync(const std::filesystem::path& socketPath, ConnectedHandler connected);

    // Sends and waits at most `timeout` for the answer; none when the peer closed, the
    // connection failed or was dropped, or the peer did not answer in time. `delivered` (when
    // given) tells whether the connection took the message, on the socket or in its outbox, so
    // that a peer that is only slow still gets it.
    std::optional<std::int64_t> send(const LinkPeerRef& to, const LinkMessage& message,
                                     std::chrono::milliseconds timeout = kDefaultSendTimeout,
                                     bool* delivered = nullptr);
    // Sends and returns at once: true when the connection took the message (on the socket or in
    // its outbox), so the caller never waits for the peer. `answered` runs later on the owner
    // thread, from dispatchPending, with the peer's answer; `lost` instead when the connection
    // closes first (not when this link closes), told whether the message had gone out whole;
    // `unanswered` instead when it is waited for no longer (a later answer is dropped). Exactly one
    // of them runs, unless this link closes first. The peer takes it in order with every other
    // message this end sends it.
    bool sendAsync(const LinkPeerRef& to, const LinkMessage& message, std::function<void(std::int64_t)> answered,
                   std::function<void(bool wentOut)> lost = {}, std::function<void(LinkUnanswered)> unanswered = {});
    // Test aid: the sends that do not wait still waiting for their answers.
    std::size_t unansweredSends() const;
    // Queues the message at the peer; false when the connection is gone.
    bool post(const LinkPeerRef& to, const LinkMessage& message);

    // Owner thread: handles every received message and closed connection, in order.
    void dispatchPending();

    // Stops the I/O and connect threads, closes every connection and removes the served socket.
    // Pending sends end without an answer, frames still waiting to go out are dropped. Also done
    // by the destructor.
    void close();
    // Any thread: every send waiting for its answer gives up now, and every later one does not
    // wait (the program ends). Nothing else changes.
    void abandonWaits();

    std::size_t connectionCount() const;

private:
    struct Incoming {
        enum Kind { Message, Closed, Task } kind = Message;
        LinkFrame frame;
        LinkPeerRef from;
        std::function<void()> task;  // Task: an answer, a loss or a connect, told to whom it goes
        std::uint64_t arrival = 0;   // its place among everything queued
    };
    struct Pending {
        LinkPeerRef peer;
        bool answered = false;
        std::int64_t answer = 0;
        std::function<void(std::int64_t)> answeredLater;  // set for a send that does not wait
        std::function<void(bool)> lost;                   // the same, when its connection closes
        std::function<void(LinkUnanswered)> unanswered;   // the same, when it is waited for no longer
        std::chrono::steady_clock::time_point expires{};  // a send that does not wait: its answer bound
        std::uint64_t placed = 0;                         // the same: its place among them all
        std::uint64_t answeredAfter = 0;  // the arrivals queued before the answer came
        std::uint64_t end = 0;            // where the frame ends in the connection's outbox count
    };
    struct ConnectRequest {
        std::filesystem::path path;
        ConnectedHandler connected;
    };
    enum class Written { Sent, Waiting, Dropped };

    bool listenAt(const std::filesystem::path& path, const std::string& name, std::string* error);
    bool isOwnerThread() const { return std::this_thread::get_id() == owner_; }
    void ioLoop();
    void connectLoop();
    void wakeIo();
    // Takes a connected descriptor on as a peer (or closes it, with *error, for another user).
    LinkPeerRef adopt(int fd, const std::filesystem::path& socketPath, std::string* error);
    void acceptConnections();
    // I/O thread: reads what the peer sent; false when the connection is to be closed.
    bool readFrom(const LinkPeerRef& peer);
    // I/O thread: how long the peer has left to take some of what waits for it (-1: nothing
    // waits, 0: its bound has run out).
    int untilWriteBound(const LinkPeerRef& peer) const;
    // I/O thread: how long until the first send that does not wait runs out of its answer bound
    // (-1: none waits).
    int untilAnswerBound() const;
    // I/O thread: gives up the sends that do not wait whose answer bound has run out.
    void expireUnanswered();
    // With the link's lock held: gives up the send, telling whoever made it why.
    void giveUpLocked(std::map<std::uint32_t, Pending>::iterator it, LinkUnanswered why);
    // With the link's lock held: gives up the oldest sends to `to` that do not wait, so that one
    // more leaves at most kMaxUnanswered waiting; true when it gave one up.
    bool makeRoomLocked(const LinkPeerRef& to);
    // I/O thread: writes what waits in the outboxes the poll found room for, and drops the peers
    // that took nothing within the bound.
    void writeWaiting(const std::vector<LinkPeerRef>& peers, const std::vector<bool>& writable);
    void received(const LinkPeerRef& peer, LinkFrame frame);
    void closePeer(const LinkPeerRef& peer);
    // With the peer's write lock held: puts the bytes onto the connection.
    Written putLocked(const LinkPeerRef& peer, const std::vector<std::uint8_t>& bytes);
    // After the write lock is let go: wakes the I/O thread for bytes that wait, drops a
    // connection that failed. True unless dropped.
    bool afterPut(const LinkPeerRef& peer, Written written);
    bool writeFrame(const LinkPeerRef& peer, const LinkFrame& frame);
    // Writes a send frame and lists it as pending (with `answered`: one that does not wait);
    // its sequence, or none when it did not go out.
    std::optional<std::uint32_t> writeSend(const LinkPeerRef& to, const LinkMessage& message,
                                           std::function<void(std::int64_t)> answered,
                                           std::function<void(bool)> lost,
                                           std::function<void(LinkUnanswered)> unanswered);
    void queueTask(std::function<void()> task);
    // With the link's lock held: queues the item for the owner thread, numbered by its arrival.
    void queueLocked(Incoming item);
    void queueTaskLocked(std::function<void()> task);
    void handle(Incoming item);
    // `depth` counts our own stack too (the bound, our nested sends); `senderDepth` is the frame's.
    std::int64_t runHandler(const LinkMessage& message, const LinkPeerRef& from, int depth, int senderDepth);

    const Handler handler_;
    const Waker waker_;
    const std::thread::id owner_;
    ClosedHandler closedHandler_;  // owner thread
    std::atomic<std::int64_t> writeBoundMs_{kDefaultWriteBound.count()};
    std::atomic<std::int64_t> answerBoundMs_{kDefaultAnswerBound.count()};

    int wakeFd_ = -1;
    int listenFd_ = -1;
    std::filesystem::path listenPath_;
    dev_t listenDev_ = 0;
    ino_t listenIno_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable connectsChanged_;
    std::vector<LinkPeerRef> peers_;
    std::deque<Incoming> inbox_;
    std::uint64_t arrivals_ = 0;
    std::map<std::uint32_t, Pending> pending_;
    std::deque<ConnectRequest> connects_;
    std::uint32_t nextSequence_ = 1;
    std::uint64_t placedAsync_ = 0;
    std::uint64_t nextPeerId_ = 1;
    bool stopping_ = false;
    bool abandoned_ = false;

    // Owner thread: the depth of the message being handled (-1 outside a handler) and how many
    // handlers are on its stack.
    int handlingDepth_ = -1;
    int handlerNesting_ = 0;
    std::thread io_;
    std::thread connector_;  // made at the first connectAsync
};

}  // namespace platform
