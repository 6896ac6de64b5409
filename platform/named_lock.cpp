#include "platform/named_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/runtime_folder.h"

namespace platform {
namespace {

constexpr std::size_t kMaxEncodedName = 200;  // well below NAME_MAX with ".lock" and a hash

bool plainChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::system_error lastError(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

}  // namespace

std::string NamedLock::fileNameFor(const std::string& name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : name) {
        if (plainChar(static_cast<char>(c))) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 0xF];
        }
    }
    if (encoded.size() > kMaxEncodedName) {
        // Very long names keep a readable start and a stable hash of the whole name.
        static const char digits[] = "0123456789abcdef";
        std::uint64_t h = fnv1a(name);
        std::string tail = "~";
        for (int shift = 60; shift >= 0; shift -= 4) tail += digits[(h >> shift) & 0xF];
        encoded.resize(kMaxEncodedName - tail.size());
        encoded += tail;
    }
    return encoded + ".lock";
}

NamedLock::NamedLock(std::string name) : name_(std::move(name)) {
    if (name_.empty()) throw std::invalid_argument("a named lock needs a name");
}

NamedLock::~NamedLock() { unlock(); }

std::filesystem::path NamedLock::filePath() const { return runtimeFolder() / fileNameFor(name_); }

int NamedLock::openLockFile() const {
    const auto path = filePath();
    // O_CLOEXEC: a started program must not inherit (and so keep) the lock.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw lastError("cannot open lock file " + path.string());
    return fd;
}

void NamedLock::adopt(int fd) {
    std::lock_guard guard(fdMutex_);
    fd_ = fd;
}

void NamedLock::lock() {
    int fd = openLockFile();
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        auto error = lastError("cannot lock " + name_);
        ::close(fd);
        throw error;
    }
    adopt(fd);
}

bool NamedLock::try_lock() { return try_lock_for(std::chrono::milliseconds(0)); }

bool NamedLock::try_lock_for(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    int fd = openLockFile();
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            adopt(fd);
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            auto error = lastError("cannot lock " + name_);
            ::close(fd);
            throw error;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    ::close(fd);
    return false;
}

void NamedLock::unlock() {
    int fd;
    {
        std::lock_guard guard(fdMutex_);
        fd = fd_;
        fd_ = -1;
    }
    // Closing the only descriptor of this acquisition releases the flock.
    if (fd >= 0) ::close(fd);
}

}  // namespace platform
