// The local link's connects: at once on the caller's thread, or on the link's connect thread,
// which may wait (bounded) for an endpoint that takes no connection now.
#include <unistd.h>

#include "platform/link_socket.h"
#include "platform/local_link.h"

namespace platform {

// Turns a connected socket into a peer the link lists. Both ways end in adopt, which checks the
// user at the other end, adds the peer to peers_ under mutex_ and wakes the I/O thread. connect
// returns the peer or null with a reason, while connectAsync queues a request that connectLoop
// works off one at a time, handing the result to the handler as a task.
LinkPeerRef LocalLink::connect(const std::filesystem::path& socketPath, std::string* error) {
    if (socketPath.empty()) {
        if (error) *error = "no link path";
        return nullptr;
    }
    const int fd = link_socket::connectNow(socketPath, error);
    return fd < 0 ? nullptr : adopt(fd, socketPath, error);
}

// Owns fd from the call on: it goes to the new peer or is closed on each refusal.
LinkPeerRef LocalLink::adopt(int fd, const std::filesystem::path& socketPath, std::string* error) {
    pid_t pid = 0;
    if (!link_socket::sameUser(fd, &pid)) {
        if (error) *error = "the link " + socketPath.string() + " is served under another user";
        ::close(fd);
        return nullptr;
    }
    LinkPeerRef peer;
    {
        std::lock_guard lock(mutex_);
        // Looked at under the same lock as the push_back, so no peer is added once stopping_ is
        // set.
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

void LocalLink::connectAsync(const std::filesystem::path& socketPath, ConnectedHandler connected) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    connects_.push_back({socketPath, std::move(connected)});
    if (!connector_.joinable()) connector_ = std::thread([this] { connectLoop(); });
    connectsChanged_.notify_all();
}

void LocalLink::connectLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        connectsChanged_.wait(lock, [this] { return stopping_ || !connects_.empty(); });
        if (stopping_) return;
        ConnectRequest request = std::move(connects_.front());
        connects_.pop_front();
        // Released while connecting, which may take up to kConnectBound: the stop check below and
        // adopt lock mutex_ themselves and would deadlock otherwise.
        lock.unlock();
        std::string error;
        LinkPeerRef peer;
        if (request.path.empty()) {
            error = "no link path";
        } else {
            const int fd = link_socket::connectWaiting(request.path, kConnectBound, [this] {
                std::lock_guard stopped(mutex_);
                return stopping_;
            }, &error);
            if (fd >= 0) peer = adopt(fd, request.path, &error);
        }
        // The handler gets either a peer or null with the error text.
        queueTask([connected = std::move(request.connected), peer, error] {
            if (connected) connected(peer, error);
        });
        lock.lock();
    }
}

}  // namespace platform
