#pragma once
// What one connection of the local link has to send that its socket has not taken yet. Putting
// bytes never waits: what the socket does not take at once waits here, behind what already
// waits, and goes out as the socket has room again (the link's I/O thread writes it). The bytes
// that may wait are bounded; the link also bounds how long a peer may take none of them.
//
// Not thread-safe: the connection's write lock guards it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

class LinkOutbox {
public:
    using Clock = std::chrono::steady_clock;
    // What may wait at most: many frames of the largest size.
    static constexpr std::size_t kMaxWaiting = 1024 * 1024;

    enum class Put {
        Sent,      // the socket took it whole
        Waiting,   // some or all of it waits
        Overflow,  // it would not fit beside what waits: none of it was taken
        Broken,    // the socket failed (error())
    };

    // Writes `bytes` to `fd` as far as the socket takes them without waiting; the rest waits.
    Put put(int fd, const std::vector<std::uint8_t>& bytes, Clock::time_point now);
    // Writes what waits as far as the socket takes it; false when the socket failed.
    bool flush(int fd, Clock::time_point now);

    bool waiting() const { return start_ < bytes_.size(); }
    std::size_t waitingBytes() const { return bytes_.size() - start_; }
    // Since when the socket has taken none of the bytes that wait.
    Clock::time_point stalledSince() const { return stalledSince_; }
    // Counted from the connection's start: every byte put, and every byte the socket took. A
    // frame has gone out whole once taken() reaches the end it was put at.
    std::uint64_t accepted() const { return accepted_; }
    std::uint64_t taken() const { return taken_; }
    const std::string& error() const { return error_; }

private:
    // Sends what it can of [data, data + size); false when the socket failed.
    bool write(int fd, const std::uint8_t* data, std::size_t size, std::size_t* done);

    std::vector<std::uint8_t> bytes_;
    std::size_t start_ = 0;
    Clock::time_point stalledSince_{};
    std::uint64_t accepted_ = 0;
    std::uint64_t taken_ = 0;
    std::string error_;
};

}  // namespace platform
