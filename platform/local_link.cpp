/*
 * Carries numbered messages between programs over Unix-domain sockets, with one I/O thread and the
 * thread that made the link sharing the work. ioLoop() polls the sockets, readFrom() cuts the
 * bytes into frames, and received() either fills in the answer in pending_ or queues the frame in
 * inbox_. The owner thread takes the inbox in dispatchPending(), or in send() while it waits, and
 * handle() runs the handler and writes the reply. mutex_ guards the lists and counters both
 * threads use; a peer's writeMutex_ is taken before it. Handlers run with neither lock held, so
 * they may send again.
 */
#include "platform/local_link.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/link_socket.h"
#include "platform/named_lock.h"
#include "platform/runtime_folder.h"

namespace platform {

LinkPeer::~LinkPeer() {
    // The descriptor is closed here, when the last reference goes, and not in closePeer(), which
    // only shuts it down. Its number therefore cannot be reused while the I/O thread still polls a
    // copied reference.
    if (fd_ >= 0) ::close(fd_);
}

std::size_t LinkPeer::waitingBytes() const {
    std::lock_guard lock(writeMutex_);
    return outbox_.waitingBytes();
}

std::string LinkPeer::dropReason() const {
    std::lock_guard lock(writeMutex_);
    return dropReason_;
}

LocalLink::LocalLink(Handler handler, Waker waker)
    : handler_(std::move(handler)), waker_(std::move(waker)), owner_(std::this_thread::get_id()) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    // Started last, as ioLoop() polls wakeFd_ from its first turn; if eventfd fails, the
    // constructor throws with no thread running.
    io_ = std::thread([this] { ioLoop(); });
}

LocalLink::~LocalLink() { close(); }

// Stored without a lock because handle() reads it on the owner thread, so set it from that thread.
void LocalLink::setClosedHandler(ClosedHandler handler) { closedHandler_ = std::move(handler); }

void LocalLink::setWriteBound(std::chrono::milliseconds bound) {
    // A bound of zero or less becomes 1 ms. The wake-up makes a poll already under way work out
    // its timeout anew.
    writeBoundMs_.store(std::max<std::int64_t>(1, bound.count()));
    wakeIo();
}

std::filesystem::path LocalLink::pathFor(const std::string& name) {
    // The name becomes part of a file name, so one that fails the check gives an empty path, which
    // the callers must test for.
    if (!link_socket::validName(name)) return {};
    return runtimeFolder() / (name + ".link");
}

bool LocalLink::isServed(const std::string& name) {
    std::filesystem::path path;
    try {
        path = pathFor(name);
    } catch (const std::exception&) {
        return false;
    }
    return !path.empty() && link_socket::answersAt(path);
}

bool LocalLink::listen(const std::string& name, std::string* error) {
    try {
        const std::filesystem::path path = pathFor(name);
        if (path.empty()) {
            if (error) *error = "not a link name: " + name;
            return false;
        }
        return listenAt(path, name, error);
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
}

bool LocalLink::listenAt(const std::filesystem::path& path, const std::string& name, std::string* error) {
    try {
        // Two endpoints that find the same stale socket must not remove each other's new one.
        NamedLock guard("link-" + name);
        // Held until the function returns, so that finding a stale socket, removing it and binding
        // anew are one step to other endpoints that take the same lock.
        std::lock_guard held(guard);
        sockaddr_un address{};
        if (!link_socket::socketAddress(path, address, error)) return false;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            if (error) *error = link_socket::errnoText("socket");
            return false;
        }
        auto bindIt = [&] { return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0; };
        if (!bindIt()) {
            if (errno != EADDRINUSE) {
                if (error) *error = link_socket::errnoText("bind " + path.string());
                ::close(fd);
                return false;
            }
            struct stat info {};
            // The path is cleared only when nothing answers there and it is a socket; a plain file
            // or a symbolic link of that name is left alone and the call fails.
            if (link_socket::answersAt(path) || ::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
                if (error) *error = "the link " + name + " is served by another program";
                ::close(fd);
                return false;
            }
            // Left by an endpoint that died.
            ::unlink(path.c_str());
            if (!bindIt()) {
                if (error) *error = link_socket::errnoText("bind " + path.string());
                ::close(fd);
                return false;
            }
        }
        ::chmod(path.c_str(), 0600);
        struct stat info {};
        // The device and inode are read while the name's lock is still held; close() compares them
        // later to tell our socket from a successor's.
        if (::listen(fd, 16) != 0 || ::stat(path.c_str(), &info) != 0) {
            if (error) *error = link_socket::errnoText("listen " + path.string());
            ::unlink(path.c_str());
            ::close(fd);
            return false;
        }
        std::lock_guard lock(mutex_);
        // Checked only now, under mutex_, because another thread may have listened or closed
        // meanwhile. The socket just made is then removed again.
        if (listenFd_ >= 0 || stopping_) {
            if (error) *error = stopping_ ? "link closed" : "already serving " + listenPath_.string();
            ::unlink(path.c_str());
            ::close(fd);
            return false;
        }
        listenFd_ = fd;
        listenPath_ = path;
        listenDev_ = info.st_dev;
        listenIno_ = info.st_ino;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
    // The poll under way does not include the new descriptor; waking it makes the loop build its
    // list again.
    wakeIo();
    return true;
}


void LocalLink::queueLocked(Incoming item) {
    // Numbers start at 1, so arrivals_ is also the number of the newest item queued. received()
    // notes it when an answer comes, and send() compares against it.
    item.arrival = ++arrivals_;
    inbox_.push_back(std::move(item));
}

void LocalLink::queueTaskLocked(std::function<void()> task) {
    Incoming item;
    item.kind = Incoming::Task;
    item.task = std::move(task);
    queueLocked(std::move(item));
}

void LocalLink::queueTask(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        queueTaskLocked(std::move(task));
        changed_.notify_all();
    }
    // Called after the lock is let go, so a waker that calls back into the link does not block on
    // mutex_.
    if (waker_) waker_();
}

void LocalLink::wakeIo() {
    const std::uint64_t one = 1;
    // The result may be ignored: the eventfd is a counter, and a write that finds it full leaves
    // it readable, which wakes the poll anyway.
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
}

void LocalLink::ioLoop() {
    std::vector<pollfd> fds;
    std::vector<LinkPeerRef> polled;
    std::vector<bool> writable;
    for (;;) {
        fds.clear();
        polled.clear();
        fds.push_back({wakeFd_, POLLIN, 0});
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
            // The copy keeps the peers alive, and their descriptors open, while poll runs without
            // the lock.
            polled = peers_;
        }
        // Woken when a peer reads again, or when the first write or answer bound runs out.
        int timeout = untilAnswerBound();
        // The shortest wait wins: with 800 ms left for an answer, one peer at -1 and another at
        // 300, poll waits 300 ms. If all are -1 it sleeps until a descriptor is ready. POLLOUT is
        // asked for only where bytes wait, since an idle socket is nearly always writable and
        // would keep the loop spinning.
        for (const LinkPeerRef& peer : polled) {
            const int left = untilWriteBound(peer);
            fds.push_back({peer->fd_, short(POLLIN | (left >= 0 ? POLLOUT : 0)), 0});
            if (left >= 0 && (timeout < 0 || left < timeout)) timeout = left;
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Reading sets the counter back to zero, however many wake-ups it gathered; unread, it
        // would make the next poll return at once.
        if (fds[0].revents) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto got = ::read(wakeFd_, &count, sizeof count);
        }
        // The index of the first peer: 1 with the wake-up descriptor alone, 2 when the listening
        // socket stands before the peers. fds[at + n] then belongs to polled[n]; peers accepted in
        // this turn wait for the next.
        const std::size_t at = fds.size() - polled.size();
        if (at == 2 && fds[1].revents) acceptConnections();
        writable.assign(polled.size(), false);
        for (std::size_t n = 0; n < polled.size(); ++n) {
            const short events = fds[at + n].revents;
            writable[n] = (events & POLLOUT) != 0;
            // A hang-up or an error goes through readFrom() too, so frames that arrived before the
            // peer left are still taken before the connection is closed.
            if ((events & ~POLLOUT) && !readFrom(polled[n])) closePeer(polled[n]);
        }
        writeWaiting(polled, writable);
        expireUnanswered();
    }
}

void LocalLink::acceptConnections() {
    for (;;) {
        int listenFd;
        {
            std::lock_guard lock(mutex_);
            listenFd = listenFd_;
        }
        if (listenFd < 0) return;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // The listening socket does not block, so this ends the loop once no connection waits.
        if (fd < 0) return;
        pid_t pid = 0;
        if (!link_socket::sameUser(fd, &pid)) {
            // Another user's program: never heard.
            ::close(fd);
            continue;
        }
        std::lock_guard lock(mutex_);
        // The constructor is private and open to LocalLink as a friend, which std::make_shared
        // could not use.
        peers_.push_back(LinkPeerRef(new LinkPeer(fd, nextPeerId_++, pid)));
    }
}

bool LocalLink::readFrom(const LinkPeerRef& peer) {
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(peer->fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0) return false;
        // An empty socket or an interrupted call keeps the connection; poll reports it again if
        // bytes remain.
        if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        if (!peer->reader_.feed(buffer, std::size_t(got))) return false;
        while (auto frame = peer->reader_.next()) received(peer, std::move(*frame));
        // A short read means the socket was most likely drained, which saves one more recv;
        // anything left, the end of the stream included, shows at the next poll.
        if (std::size_t(got) < sizeof buffer) return true;
    }
}

void LocalLink::received(const LinkPeerRef& peer, LinkFrame frame) {
    {
        std::lock_guard lock(mutex_);
        if (frame.kind == LinkFrameKind::Reply) {
            // The peer must match as well as the sequence, so one peer cannot answer a send made
            // to another.
            auto found = pending_.find(frame.sequence);
            // A reply to nothing we sent that peer (or too late) is dropped.
            if (found == pending_.end() || found->second.peer != peer) return;
            if (!found->second.answeredLater) {
                // The entry stays in pending_ for the waiting send() to read and erase. The waker
                // is not needed here, as changed_ wakes that thread.
                found->second.answered = true;
                found->second.answer = frame.param;
                found->second.answeredAfter = arrivals_;
                changed_.notify_all();
                return;
            }
            // A send that did not wait: its answer goes to the owner thread like a message.
            queueTaskLocked([answered = std::move(found->second.answeredLater), answer = frame.param] { answered(answer); });
            pending_.erase(found);
        } else {
            Incoming item;
            item.frame = std::move(frame);
            item.from = peer;
            queueLocked(std::move(item));
        }
        changed_.notify_all();
    }
    if (waker_) waker_();
}

void LocalLink::closePeer(const LinkPeerRef& peer) {
    {
        // The write lock first: what has gone out is settled while the pending sends are told.
        std::lock_guard write(peer->writeMutex_);
        std::lock_guard lock(mutex_);
        // Only the first call for a peer goes on, so the losses and the closing are told once.
        if (!peer->open_.exchange(false)) return;
        peers_.erase(std::remove(peers_.begin(), peers_.end(), peer), peers_.end());
        const std::uint64_t taken = peer->outbox_.taken();
        // A send that did not wait gets no answer from a closed connection; whoever asks is told.
        for (auto it = pending_.begin(); it != pending_.end();) {
            // A send that waits keeps its entry: its own thread wakes, sees the peer closed and
            // erases it.
            if (!it->second.answeredLater || it->second.peer != peer) {
                ++it;
                continue;
            }
            // With a frame that ends at byte 500 of the connection's count, 500 or more taken
            // means it went out whole, while 420 means it did not. These tasks are queued before
            // the Closed item, so the owner hears of lost sends before the closed handler runs.
            if (it->second.lost && !stopping_)
                queueTaskLocked([lost = std::move(it->second.lost), wentOut = taken >= it->second.end] { lost(wentOut); });
            it = pending_.erase(it);
        }
        if (!stopping_) {
            Incoming item;
            item.kind = Incoming::Closed;
            item.from = peer;
            queueLocked(std::move(item));
        }
        changed_.notify_all();
    }
    ::shutdown(peer->fd_, SHUT_RDWR);
    if (waker_) waker_();
}

std::optional<std::int64_t> LocalLink::send(const LinkPeerRef& to, const LinkMessage& message,
                                            std::chrono::milliseconds timeout, bool* delivered) {
    if (delivered) *delivered = false;
    const bool owner = isOwnerThread();
    const std::optional<std::uint32_t> written = writeSend(to, message, {}, {}, {});
    if (!written) return std::nullopt;
    const std::uint32_t sequence = *written;
    if (delivered) *delivered = true;
    // The time runs from here, after the write. It is looked at only when there is nothing to
    // handle, so handlers run below can make the call last longer than timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        // Looked up again in each turn, since the lock was let go while a handler ran or the
        // thread waited.
        const Pending& waiting = pending_[sequence];
        if (owner) {
            // Sends that arrive meanwhile are handled here, as their senders may wait on us; once
            // the answer is here, only those that came before it (sent back while it handled ours).
            auto found = std::find_if(inbox_.begin(), inbox_.end(), [&](const Incoming& item) {
                // If the answer came when arrivals_ was 3, a send numbered 3 is still handled
                // here, and one numbered 4 stays for dispatchPending(). Posts and closings stay in
                // the inbox, so a send may be handled ahead of an older post.
                return item.kind == Incoming::Message && item.frame.kind == LinkFrameKind::Send &&
                       (!waiting.answered || item.arrival <= waiting.answeredAfter);
            });
            if (found != inbox_.end()) {
                Incoming item = std::move(*found);
                inbox_.erase(found);
                // The handler may itself send, post or close, each of which needs mutex_.
                lock.unlock();
                handle(std::move(item));
                lock.lock();
                continue;
            }
        }
        // Tested after the inbox, so the sends that came before the answer are handled first, and
        // before the closed check, so an answer that arrived just before the connection ended
        // still counts.
        if (waiting.answered) {
            const std::int64_t answer = waiting.answer;
            pending_.erase(sequence);
            return answer;
        }
        if (!to->isOpen() || stopping_ || abandoned_) break;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            // The answer may have come just as the time ran out; it is then taken in one more
            // turn.
            const Pending& last = pending_[sequence];
            if (last.answered) continue;
            break;
        }
    }
    // With the entry gone, received() finds nothing for a late reply and drops it.
    pending_.erase(sequence);
    return std::nullopt;
}

void LocalLink::dispatchPending() {
    // On another thread this does nothing, which keeps handlers on the owner thread.
    if (!isOwnerThread()) return;
    for (;;) {
        Incoming item;
        {
            std::lock_guard lock(mutex_);
            if (inbox_.empty() || stopping_) return;
            item = std::move(inbox_.front());
            inbox_.pop_front();
        }
        handle(std::move(item));
    }
}

void LocalLink::handle(Incoming item) {
    if (item.kind == Incoming::Closed) {
        if (closedHandler_) closedHandler_(item.from);
        return;
    }
    if (item.kind == Incoming::Task) {
        item.task();
        return;
    }
    const LinkFrame& frame = item.frame;
    // A peer may claim any depth; what is on our own stack counts too, for the bound and for the
    // handler's own sends. The handler is told the sender's depth: a message taken while we wait
    // in a send of ours is no answer to it unless its sender sent it while handling one of ours.
    const int depth = std::max<int>(frame.depth, handlerNesting_);
    std::int64_t answer = 0;
    if (depth <= kLinkMaxDepth) {
        LinkMessage message{frame.message, frame.param, frame.data};
        answer = runHandler(message, item.from, depth, frame.depth);
    }
    // A send refused for its depth is answered too, with 0, so that its sender does not wait out
    // its timeout. A post gets no reply.
    if (frame.kind == LinkFrameKind::Send) {
        LinkFrame reply;
        reply.kind = LinkFrameKind::Reply;
        reply.sequence = frame.sequence;
        reply.param = answer;
        writeFrame(item.from, reply);
    }
}

std::int64_t LocalLink::runHandler(const LinkMessage& message, const LinkPeerRef& from, int depth, int senderDepth) {
    if (!handler_) return 0;
    // Handlers nest when one sends and handles others while it waits; the outer one's depth must
    // be back when the inner one returns.
    const int savedDepth = handlingDepth_;
    handlingDepth_ = depth;
    ++handlerNesting_;
    std::int64_t answer = 0;
    try {
        answer = handler_(message, from, senderDepth);
    } catch (...) {
        answer = 0;
    }
    --handlerNesting_;
    handlingDepth_ = savedDepth;
    return answer;
}

void LocalLink::abandonWaits() {
    std::lock_guard lock(mutex_);
    // Waiting sends wake and find this set; an answer that is already here is still returned.
    abandoned_ = true;
    changed_.notify_all();
}

void LocalLink::close() {
    std::vector<LinkPeerRef> peers;
    {
        std::lock_guard lock(mutex_);
        // A second call, such as the destructor's after an explicit close, finds both threads
        // joined and does nothing.
        if (stopping_ && !io_.joinable() && !connector_.joinable()) return;
        stopping_ = true;
        // Taken out of the list so the peers can be shut down below without mutex_, which must not
        // be held when a write lock is taken.
        peers.swap(peers_);
        inbox_.clear();
        connects_.clear();
        changed_.notify_all();
        connectsChanged_.notify_all();
    }
    wakeIo();
    // Joined before the descriptors are closed, as the loop still polls them. For the same reason
    // close() must not be called on the I/O thread, from the waker for instance.
    if (io_.joinable()) io_.join();
    // A connect that waits for a busy listener gives up within a tenth of a second.
    if (connector_.joinable()) connector_.join();

    for (const LinkPeerRef& peer : peers) {
        std::lock_guard write(peer->writeMutex_);
        peer->open_.store(false);
        ::shutdown(peer->fd_, SHUT_RDWR);
    }
    if (listenFd_ >= 0) {
        struct stat info {};
        // Only our own socket: another endpoint may serve the name by now.
        if (::lstat(listenPath_.c_str(), &info) == 0 && info.st_dev == listenDev_ && info.st_ino == listenIno_)
            ::unlink(listenPath_.c_str());
        ::close(listenFd_);
        listenFd_ = -1;
    }
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
}

std::size_t LocalLink::connectionCount() const {
    std::lock_guard lock(mutex_);
    // closePeer() takes a peer out of the list, so a closed connection does not count even while
    // somebody holds a reference to it.
    return peers_.size();
}

}  // namespace platform
