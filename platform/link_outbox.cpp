/*
 * Sends bytes on a socket without blocking and keeps what it does not take, in order, for a later
 * flush. put() writes directly only when nothing waits, otherwise it appends. The part of the
 * buffer from start_ on is what waits, and the accepted and taken counts differ by its size.
 */
#include "platform/link_outbox.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace platform {

bool LinkOutbox::write(int fd, const std::uint8_t* data, std::size_t size, std::size_t* done) {
    *done = 0;
    while (*done < size) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that could
        // end the process.
        const ssize_t sent = ::send(fd, data + *done, size - *done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            *done += std::size_t(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        // A full socket is no failure; *done tells the caller how far it got.
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        error_ = sent < 0 ? std::strerror(errno) : "the socket took nothing";
        return false;
    }
    return true;
}

LinkOutbox::Put LinkOutbox::put(int fd, const std::vector<std::uint8_t>& bytes, Clock::time_point now) {
    if (waiting()) {
        // Behind what waits, in order; the socket is written when it has room.
        if (waitingBytes() + bytes.size() > kMaxWaiting) return Put::Overflow;
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        accepted_ += bytes.size();
        return Put::Waiting;
    }
    std::size_t done = 0;
    if (!write(fd, bytes.data(), bytes.size(), &done)) return Put::Broken;
    if (bytes.size() - done > kMaxWaiting) return Put::Overflow;
    accepted_ += bytes.size();
    // With 100 bytes put and 60 taken at once, accepted_ grows by 100, taken_ by 60, and 40 wait.
    taken_ += done;
    if (done == bytes.size()) return Put::Sent;
    bytes_.assign(bytes.begin() + std::ptrdiff_t(done), bytes.end());
    start_ = 0;
    stalledSince_ = now;
    return Put::Waiting;
}

bool LinkOutbox::flush(int fd, Clock::time_point now) {
    if (!waiting()) return true;
    std::size_t done = 0;
    const bool ok = write(fd, bytes_.data() + start_, waitingBytes(), &done);
    if (done > 0) {
        start_ += done;
        taken_ += done;
        // Only progress moves the stall time, so a flush that sends nothing leaves it running.
        stalledSince_ = now;
    }
    if (!waiting()) {
        bytes_.clear();
        start_ = 0;
    } else if (start_ * 2 >= bytes_.size()) {
        bytes_.erase(bytes_.begin(), bytes_.begin() + std::ptrdiff_t(start_));
        start_ = 0;
    }
    return ok;
}

}  // namespace platform
