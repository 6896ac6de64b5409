#pragma once
// A program that hangs, on either end of a link: a raw Unix socket that reads nothing and
// accepts nothing unless the test does it. What reaches it is read only when the test asks.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/link_frame.h"

namespace platform::test_support {

// Connects a raw socket to `path` (blocking); -1 when it cannot.
inline int rawConnect(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Reads the frames that came on `fd` until `count` are in or `bound` has passed.
inline std::vector<LinkFrame> readFrames(int fd, std::size_t count, std::chrono::milliseconds bound) {
    LinkFrameReader reader;
    std::vector<LinkFrame> frames;
    const auto end = std::chrono::steady_clock::now() + bound;
    std::vector<std::uint8_t> buffer(64 * 1024);
    while (frames.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd readable{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, int(left.count())) != 1) break;
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got <= 0 || !reader.feed(buffer.data(), std::size_t(got))) break;
        while (auto frame = reader.next()) frames.push_back(std::move(*frame));
    }
    return frames;
}

// A link served by a program that hangs: its socket listens with room for `backlog` more
// connections, and takes one only when the test calls accept.
class HungEndpoint {
public:
    HungEndpoint(const std::filesystem::path& path, int backlog) : path_(path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listenFd_, backlog) != 0) {
            ::close(listenFd_);
            listenFd_ = -1;
        }
    }
    ~HungEndpoint() {
        for (int fd : fds_) ::close(fd);
        if (listenFd_ >= 0) ::close(listenFd_);
        ::unlink(path_.c_str());
    }
    HungEndpoint(const HungEndpoint&) = delete;
    HungEndpoint& operator=(const HungEndpoint&) = delete;

    bool listening() const { return listenFd_ >= 0; }
    // Fills the listener's queue with connections of its own: no other is taken then.
    bool fillQueue() {
        for (int n = 0; n < 64; ++n) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd);
                return errno == EAGAIN;
            }
            fds_.push_back(fd);
        }
        return false;
    }
    // Takes the oldest connection waiting in its queue, within `bound`; -1 when none came.
    int accept(std::chrono::milliseconds bound = std::chrono::seconds(5)) {
        pollfd waiting{listenFd_, POLLIN, 0};
        if (::poll(&waiting, 1, int(bound.count())) != 1) return -1;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) fds_.push_back(fd);
        return fd;
    }

private:
    std::filesystem::path path_;
    int listenFd_ = -1;
    std::vector<int> fds_;
};

}  // namespace platform::test_support
