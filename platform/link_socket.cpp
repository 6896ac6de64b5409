/*
 * Builds Unix socket addresses, checks the peer's user and connects to a listener, either at once
 * or within a bound. Both ways of connecting hand back a close-on-exec, non-blocking descriptor
 * that the caller must close. The waiting one sleeps in a blocking connect cut into short slices,
 * so that it can ask its stop function in between.
 */
#include "platform/link_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::link_socket {
namespace {

// How long one wait of a blocking connect lasts before `stop` is asked again.
constexpr std::chrono::milliseconds kConnectSlice{100};

// On Linux the send timeout also bounds a blocking connect on a Unix socket. 1500 ms becomes 1 s
// and 500000 us; zero means no limit.
bool setTimeout(int fd, std::chrono::milliseconds wait) {
    timeval bound{};
    bound.tv_sec = time_t(wait.count() / 1000);
    bound.tv_usec = suseconds_t(wait.count() % 1000 * 1000);
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) == 0;
}

}  // namespace

bool validName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    // Plain ASCII ranges keep the answer independent of the locale and shut out '/' and '.'.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

bool socketAddress(const std::filesystem::path& path, sockaddr_un& address, std::string* error) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The >= leaves room for the terminating zero that the copy below includes.
    if (text.empty() || text.size() >= sizeof(address.sun_path)) {
        if (error) *error = "link path too long or empty: " + text;
        return false;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// The kernel supplies these credentials, so the peer cannot choose them. *pid is filled in even
// when the user differs, but stays untouched when the query fails.
bool sameUser(int fd, pid_t* pid) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    if (pid) *pid = credentials.pid;
    return credentials.uid == ::geteuid();
}

int connectNow(const std::filesystem::path& path, std::string* error, bool* busy) {
    if (busy) *busy = false;
    sockaddr_un address{};
    if (!socketAddress(path, address, error)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        if (error) *error = errnoText("socket");
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    // A Unix socket connects at once or not at all: EAGAIN is a listener whose queue is full.
    const bool full = errno == EAGAIN || errno == EINPROGRESS;
    // Set apart from other failures so that answersAt() can tell a full queue from a socket nobody
    // listens on.
    if (busy) *busy = full;
    if (error) {
        *error = full ? "the link " + path.string() + " takes no connection now: its program accepts none"
                      : errnoText("connect " + path.string());
    }
    ::close(fd);
    return -1;
}

int connectWaiting(const std::filesystem::path& path, std::chrono::milliseconds bound,
                   const std::function<bool()>& stop, std::string* error) {
    sockaddr_un address{};
    if (!socketAddress(path, address, error)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = errnoText("socket");
        return -1;
    }
    // A steady clock keeps the bound right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // A blocking connect sleeps until the listener takes it or the slice is over.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Checked before each attempt, so a bound of zero or less fails without connecting.
        if (left.count() <= 0 || (stop && stop())) {
            if (error) *error = "the link " + path.string() + " took no connection within " + std::to_string(bound.count()) + " ms";
            break;
        }
        // The wait is the shorter of the time left and one slice: with 250 ms left it is 100 ms,
        // with 30 ms left it is 30 ms. It must not be 0, which would wait without end.
        if (!setTimeout(fd, std::max(std::chrono::milliseconds(1), std::min(left, kConnectSlice)))) {
            if (error) *error = errnoText("connect " + path.string());
            break;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            // Takes the slice's timeout off again, so it does not stay on the descriptor handed
            // out.
            setTimeout(fd, std::chrono::milliseconds(0));
            if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0) return fd;
            if (error) *error = errnoText("connect " + path.string());
            break;
        }
        // The slice ran out or a signal cut it short; the loop tries again on the same socket
        // until the deadline.
        if (errno == EAGAIN || errno == EINPROGRESS || errno == EINTR) continue;
        if (error) *error = errnoText("connect " + path.string());
        break;
    }
    ::close(fd);
    return -1;
}

bool answersAt(const std::filesystem::path& path) {
    bool busy = false;
    const int fd = connectNow(path, nullptr, &busy);
    // No descriptor but busy still means a listener is there.
    if (fd < 0) return busy;
    ::close(fd);
    return true;
}

}  // namespace platform::link_socket
