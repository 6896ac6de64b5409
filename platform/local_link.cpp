#include "platform/local_link.h"

#include <fcntl.h>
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

#include "platform/named_lock.h"
#include "platform/runtime_folder.h"
#include "platform/byte_order.h"

namespace platform {
namespace {

constexpr std::uint32_t kMagic = 0x4B4C5643;  // "CVLK"
constexpr std::chrono::milliseconds kWriteTimeout{5000};
constexpr std::chrono::milliseconds kConnectTimeout{1000};

bool validName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

bool socketAddress(const std::filesystem::path& path, sockaddr_un& address, std::string* error) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.empty() || text.size() >= sizeof(address.sun_path)) {
        if (error) *error = "link path too long or empty: " + text;
        return false;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// The peer's credentials: true when it runs under our user id.
bool sameUser(int fd, pid_t* pid) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    if (pid) *pid = credentials.pid;
    return credentials.uid == ::geteuid();
}

// Connects without waiting longer than the bound; the descriptor stays non-blocking.
int connectSocket(const std::filesystem::path& path, std::string* error) {
    sockaddr_un address{};
    if (!socketAddress(path, address, error)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        if (error) *error = errnoText("socket");
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EAGAIN && errno != EINPROGRESS) {
            if (error) *error = errnoText("connect " + path.string());
            ::close(fd);
            return -1;
        }
        pollfd waiting{fd, POLLOUT, 0};
        int soError = 0;
        socklen_t size = sizeof soError;
        if (::poll(&waiting, 1, int(kConnectTimeout.count())) != 1 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &size) != 0 || soError != 0) {
            if (error) *error = "connect " + path.string() + ": no answer";
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

// An endpoint accepts connections at `path` now (a socket left by one that died does not).
bool answersAt(const std::filesystem::path& path) {
    const int fd = connectSocket(path, nullptr);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

// ---- Frames ------------------------------------------------------------------------------------

std::vector<std::uint8_t> encodeLinkFrame(const LinkFrame& frame) {
    std::vector<std::uint8_t> bytes(kLinkHeaderSize + frame.data.size());
    platform::putLe32(&bytes[0], kMagic);
    bytes[4] = static_cast<std::uint8_t>(frame.kind);
    bytes[5] = frame.depth;
    platform::putLe32(&bytes[8], frame.sequence);
    platform::putLe32(&bytes[12], frame.message);
    platform::putLe64(&bytes[16], static_cast<std::uint64_t>(frame.param));
    platform::putLe32(&bytes[24], static_cast<std::uint32_t>(frame.data.size()));
    std::copy(frame.data.begin(), frame.data.end(), bytes.begin() + kLinkHeaderSize);
    return bytes;
}

bool LinkFrameReader::feed(const std::uint8_t* bytes, std::size_t size) {
    if (failed()) return false;
    buffer_.insert(buffer_.end(), bytes, bytes + size);
    parse();
    return !failed();
}

void LinkFrameReader::parse() {
    while (!failed() && buffer_.size() - start_ >= kLinkHeaderSize) {
        const std::uint8_t* h = buffer_.data() + start_;
        const std::uint32_t length = platform::le32(h + 24);
        const std::uint8_t kind = h[4];
        if (platform::le32(h) != kMagic) error_ = "not a link frame";
        else if (kind < 1 || kind > 3) error_ = "unknown frame kind " + std::to_string(kind);
        else if (h[6] != 0 || h[7] != 0) error_ = "reserved bytes set";
        else if (length > kLinkMaxData) error_ = "frame of " + std::to_string(length) + " bytes";
        else if (kind == std::uint8_t(LinkFrameKind::Reply) && length != 0) error_ = "reply with data";
        if (failed()) break;
        if (buffer_.size() - start_ < kLinkHeaderSize + length) break;
        LinkFrame frame;
        frame.kind = static_cast<LinkFrameKind>(kind);
        frame.depth = h[5];
        frame.sequence = platform::le32(h + 8);
        frame.message = platform::le32(h + 12);
        frame.param = static_cast<std::int64_t>(platform::le64(h + 16));
        frame.data.assign(h + kLinkHeaderSize, h + kLinkHeaderSize + length);
        frames_.push_back(std::move(frame));
        start_ += kLinkHeaderSize + length;
    }
    if (failed()) {
        buffer_.clear();
        start_ = 0;
        frames_.clear();
    } else if (start_ > 0 && start_ * 2 >= buffer_.size()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(start_));
        start_ = 0;
    }
}

std::optional<LinkFrame> LinkFrameReader::next() {
    if (frames_.empty()) return std::nullopt;
    LinkFrame frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
}

// ---- Endpoint ----------------------------------------------------------------------------------

LinkPeer::~LinkPeer() {
    if (fd_ >= 0) ::close(fd_);
}

LocalLink::LocalLink(Handler handler, Waker waker)
    : handler_(std::move(handler)), waker_(std::move(waker)), owner_(std::this_thread::get_id()) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    io_ = std::thread([this] { ioLoop(); });
}

LocalLink::~LocalLink() { close(); }

void LocalLink::setClosedHandler(ClosedHandler handler) { closedHandler_ = std::move(handler); }

std::filesystem::path LocalLink::pathFor(const std::string& name) {
    if (!validName(name)) return {};
    return runtimeFolder() / (name + ".link");
}

bool LocalLink::isServed(const std::string& name) {
    std::filesystem::path path;
    try {
        path = pathFor(name);
    } catch (const std::exception&) {
        return false;
    }
    return !path.empty() && answersAt(path);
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

bool LocalLink::listenAsWindow(const std::string& windowClass, std::string* error) {
    if (!validName(windowClass)) {
        if (error) *error = "not a window class: " + windowClass;
        return false;
    }
    std::string first;
    if (listen(windowClass, &first)) return true;
    try {
        // The class's name is another window's: this one serves a link of its own beside it.
        const std::string own = windowClass + "." + std::to_string(::getpid());
        return listenAt(runtimeFolder() / (own + ".link"), own, error);
    } catch (const std::exception& e) {
        if (error) *error = first + "; " + e.what();
        return false;
    }
}

namespace {

struct LiveWindow {
    long order;
    std::filesystem::path path;
    pid_t pid;
};

// The live windows of a class in the runtime folder: (order of the name, link, process).
std::vector<LiveWindow> liveWindows(const std::string& windowClass) {
    std::vector<LiveWindow> found;
    std::error_code ec;
    std::filesystem::path folder;
    try {
        folder = runtimeFolder();
    } catch (const std::exception&) {
        return {};
    }
    const std::string prefix = windowClass + ".";
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string file = entry.path().filename().string();
        if (file.size() < 5 || file.compare(file.size() - 5, 5, ".link") != 0) continue;
        const std::string stem = file.substr(0, file.size() - 5);
        long order = 0;
        if (stem == windowClass) {
            order = 0;
        } else if (stem.size() > prefix.size() && stem.compare(0, prefix.size(), prefix) == 0 &&
                   stem.find_first_not_of("0123456789", prefix.size()) == std::string::npos &&
                   stem.size() - prefix.size() < 10) {
            order = std::stol(stem.substr(prefix.size()));
        } else {
            continue;
        }
        const int fd = connectSocket(entry.path(), nullptr);
        if (fd < 0) continue;  // left by a window that is gone
        pid_t peerPid = 0;
        if (sameUser(fd, &peerPid)) found.push_back({order, entry.path(), peerPid});
        ::close(fd);
    }
    return found;
}

}  // namespace

std::vector<std::filesystem::path> LocalLink::windowsOf(const std::string& windowClass, pid_t preferred) {
    if (!validName(windowClass)) return {};
    std::vector<std::pair<long, std::filesystem::path>> found;  // (order, path)
    for (LiveWindow& window : liveWindows(windowClass))
        found.emplace_back(preferred > 0 && window.pid == preferred ? -1 : window.order, std::move(window.path));
    std::sort(found.begin(), found.end());
    std::vector<std::filesystem::path> paths;
    for (auto& item : found) paths.push_back(std::move(item.second));
    return paths;
}

std::filesystem::path LocalLink::windowOfProcess(const std::string& windowClass, pid_t pid) {
    if (!validName(windowClass) || pid <= 0) return {};
    for (LiveWindow& window : liveWindows(windowClass))
        if (window.pid == pid) return std::move(window.path);
    return {};
}

std::filesystem::path LocalLink::findWindow(const std::string& windowClass, pid_t preferred) {
    const auto windows = windowsOf(windowClass, preferred);
    return windows.empty() ? std::filesystem::path() : windows.front();
}

bool LocalLink::listenAt(const std::filesystem::path& path, const std::string& name, std::string* error) {
    try {
        // Two endpoints that find the same stale socket must not remove each other's new one.
        NamedLock guard("link-" + name);
        std::lock_guard held(guard);
        sockaddr_un address{};
        if (!socketAddress(path, address, error)) return false;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            if (error) *error = errnoText("socket");
            return false;
        }
        auto bindIt = [&] { return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0; };
        if (!bindIt()) {
            if (errno != EADDRINUSE) {
                if (error) *error = errnoText("bind " + path.string());
                ::close(fd);
                return false;
            }
            struct stat info {};
            if (answersAt(path) || ::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
                if (error) *error = "the link " + name + " is served by another program";
                ::close(fd);
                return false;
            }
            // Left by an endpoint that died.
            ::unlink(path.c_str());
            if (!bindIt()) {
                if (error) *error = errnoText("bind " + path.string());
                ::close(fd);
                return false;
            }
        }
        ::chmod(path.c_str(), 0600);
        struct stat info {};
        if (::listen(fd, 16) != 0 || ::stat(path.c_str(), &info) != 0) {
            if (error) *error = errnoText("listen " + path.string());
            ::unlink(path.c_str());
            ::close(fd);
            return false;
        }
        std::lock_guard lock(mutex_);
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
    wakeIo();
    return true;
}

LinkPeerRef LocalLink::connect(const std::filesystem::path& socketPath, std::string* error) {
    if (socketPath.empty()) {
        if (error) *error = "no link path";
        return nullptr;
    }
    const int fd = connectSocket(socketPath, error);
    if (fd < 0) return nullptr;
    pid_t pid = 0;
    if (!sameUser(fd, &pid)) {
        if (error) *error = "the link " + socketPath.string() + " is served under another user";
        ::close(fd);
        return nullptr;
    }
    LinkPeerRef peer;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            if (error) *error = "link closed";
            return nullptr;
        }
        peer = LinkPeerRef(new LinkPeer(fd, nextPeerId_++, pid));
        peers_.push_back(peer);
    }
    wakeIo();
    return peer;
}

void LocalLink::wakeIo() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
}

void LocalLink::ioLoop() {
    std::vector<pollfd> fds;
    std::vector<LinkPeerRef> polled;
    for (;;) {
        fds.clear();
        polled.clear();
        fds.push_back({wakeFd_, POLLIN, 0});
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
            for (const LinkPeerRef& peer : peers_) {
                fds.push_back({peer->fd_, POLLIN, 0});
                polled.push_back(peer);
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto got = ::read(wakeFd_, &count, sizeof count);
        }
        std::size_t at = 1;
        if (fds.size() > polled.size() + 1) {
            if (fds[1].revents) acceptConnections();
            at = 2;
        }
        for (std::size_t n = 0; n < polled.size(); ++n) {
            if (fds[at + n].revents && !readFrom(polled[n])) closePeer(polled[n]);
        }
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
        if (fd < 0) return;
        pid_t pid = 0;
        if (!sameUser(fd, &pid)) {
            // Another user's program: never heard.
            ::close(fd);
            continue;
        }
        std::lock_guard lock(mutex_);
        peers_.push_back(LinkPeerRef(new LinkPeer(fd, nextPeerId_++, pid)));
    }
}

bool LocalLink::readFrom(const LinkPeerRef& peer) {
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(peer->fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0) return false;
        if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        if (!peer->reader_.feed(buffer, std::size_t(got))) return false;
        while (auto frame = peer->reader_.next()) received(peer, std::move(*frame));
        if (std::size_t(got) < sizeof buffer) return true;
    }
}

void LocalLink::received(const LinkPeerRef& peer, LinkFrame frame) {
    {
        std::lock_guard lock(mutex_);
        if (frame.kind == LinkFrameKind::Reply) {
            auto found = pending_.find(frame.sequence);
            // A reply to nothing we sent that peer (or too late) is dropped.
            if (found == pending_.end() || found->second.peer != peer) return;
            if (!found->second.answeredLater) {
                found->second.answered = true;
                found->second.answer = frame.param;
                found->second.answeredAfter = arrivals_;
                changed_.notify_all();
                return;
            }
            // A send that did not wait: its answer goes to the owner thread like a message.
            Incoming item{Incoming::Answer, std::move(frame), peer, std::move(found->second.answeredLater), ++arrivals_};
            pending_.erase(found);
            inbox_.push_back(std::move(item));
        } else {
            inbox_.push_back({Incoming::Message, std::move(frame), peer, {}, ++arrivals_});
        }
        changed_.notify_all();
    }
    if (waker_) waker_();
}

void LocalLink::closePeer(const LinkPeerRef& peer) {
    {
        std::lock_guard lock(mutex_);
        if (!peer->open_.exchange(false)) return;
        peers_.erase(std::remove(peers_.begin(), peers_.end(), peer), peers_.end());
        // A send that did not wait gets no answer from a closed connection.
        std::erase_if(pending_, [&](const auto& entry) { return entry.second.answeredLater && entry.second.peer == peer; });
        if (!stopping_) inbox_.push_back({Incoming::Closed, {}, peer, {}, ++arrivals_});
        changed_.notify_all();
    }
    ::shutdown(peer->fd_, SHUT_RDWR);
    if (waker_) waker_();
}

bool LocalLink::writeFrame(const LinkPeerRef& peer, const LinkFrame& frame) {
    const std::vector<std::uint8_t> bytes = encodeLinkFrame(frame);
    bool ok = true;
    {
        std::lock_guard lock(peer->writeMutex_);
        if (!peer->isOpen()) return false;
        const auto deadline = std::chrono::steady_clock::now() + kWriteTimeout;
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t sent = ::send(peer->fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                done += std::size_t(sent);
                continue;
            }
            if (sent < 0 && errno == EINTR) continue;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd waiting{peer->fd_, POLLOUT, 0};
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && left.count() > 0 &&
                ::poll(&waiting, 1, int(left.count())) == 1 && !(waiting.revents & (POLLERR | POLLHUP))) {
                continue;
            }
            // A peer that takes nothing for so long is not listening any more.
            ok = false;
            break;
        }
    }
    if (!ok) closePeer(peer);
    return ok;
}

std::optional<std::uint32_t> LocalLink::writeSend(const LinkPeerRef& to, const LinkMessage& message,
                                                  std::function<void(std::int64_t)> answered) {
    if (!to || !to->isOpen()) return std::nullopt;
    LinkFrame frame;
    frame.kind = LinkFrameKind::Send;
    const int depth = isOwnerThread() && handlingDepth_ >= 0 ? handlingDepth_ + 1 : 0;
    if (depth > kLinkMaxDepth) return std::nullopt;
    frame.depth = std::uint8_t(depth);
    frame.message = message.message;
    frame.param = message.param;
    frame.data = message.data;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return std::nullopt;
        frame.sequence = nextSequence_++;
        if (nextSequence_ == 0) nextSequence_ = 1;
        pending_[frame.sequence] = Pending{to, false, 0, std::move(answered)};
    }
    if (!writeFrame(to, frame)) {
        std::lock_guard lock(mutex_);
        pending_.erase(frame.sequence);
        return std::nullopt;
    }
    return frame.sequence;
}

bool LocalLink::sendAsync(const LinkPeerRef& to, const LinkMessage& message, std::function<void(std::int64_t)> answered) {
    if (!answered) answered = [](std::int64_t) {};
    return writeSend(to, message, std::move(answered)).has_value();
}

std::optional<std::int64_t> LocalLink::send(const LinkPeerRef& to, const LinkMessage& message,
                                            std::chrono::milliseconds timeout, bool* delivered) {
    if (delivered) *delivered = false;
    const bool owner = isOwnerThread();
    const std::optional<std::uint32_t> written = writeSend(to, message, {});
    if (!written) return std::nullopt;
    const std::uint32_t sequence = *written;
    if (delivered) *delivered = true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        const Pending& waiting = pending_[sequence];
        if (owner) {
            // Sends that arrive meanwhile are handled here, as their senders may wait on us; once
            // the answer is here, only those that came before it (sent back while it handled ours).
            auto found = std::find_if(inbox_.begin(), inbox_.end(), [&](const Incoming& item) {
                return item.kind == Incoming::Message && item.frame.kind == LinkFrameKind::Send &&
                       (!waiting.answered || item.arrival <= waiting.answeredAfter);
            });
            if (found != inbox_.end()) {
                Incoming item = std::move(*found);
                inbox_.erase(found);
                lock.unlock();
                handle(std::move(item));
                lock.lock();
                continue;
            }
        }
        if (waiting.answered) {
            const std::int64_t answer = waiting.answer;
            pending_.erase(sequence);
            return answer;
        }
        if (!to->isOpen() || stopping_) break;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            const Pending& last = pending_[sequence];
            if (last.answered) continue;
            break;
        }
    }
    pending_.erase(sequence);
    return std::nullopt;
}

bool LocalLink::post(const LinkPeerRef& to, const LinkMessage& message) {
    if (!to || !to->isOpen()) return false;
    LinkFrame frame;
    frame.kind = LinkFrameKind::Post;
    frame.message = message.message;
    frame.param = message.param;
    frame.data = message.data;
    return writeFrame(to, frame);
}

void LocalLink::dispatchPending() {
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
    if (item.kind == Incoming::Answer) {
        item.answered(item.frame.param);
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

void LocalLink::close() {
    std::vector<LinkPeerRef> peers;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && !io_.joinable()) return;
        stopping_ = true;
        peers.swap(peers_);
        inbox_.clear();
        changed_.notify_all();
    }
    wakeIo();
    if (io_.joinable()) io_.join();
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
    return peers_.size();
}

}  // namespace platform
