#include "platform/named_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/lock_file.h"
#include "platform/lock_holder.h"
#include "platform/runtime_folder.h"

namespace platform {
namespace {

constexpr std::size_t kMaxEncodedName = 200;  // well below NAME_MAX with ".lock" and a hash
constexpr std::size_t kMaxFileName = 255;
constexpr int kMaxReopens = 16;  // a lock file removed under its waiters this often is refused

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

using Clock = std::chrono::steady_clock;

// The holdings of lock files that this process's waits see, and since when: a wait that finds a
// holding another wait saw begin counts its bound from then, so a holding kept past its bound
// (its holder stopped or hung) ends every later wait for it at once, not each after a bound of
// its own. A holding told by its mark alone is the same taking for as long as it is seen; one
// told by its process alone only while waits keep seeing it, as that process may have let go
// and taken the lock again between two looks far apart.
class SeenHoldings {
public:
    Clock::time_point since(const std::filesystem::path& file, const LockHolding& holding, Clock::time_point now) {
        if (!holding.known()) return now;
        constexpr auto kStillSeen = std::chrono::seconds(5);
        std::lock_guard guard(mutex_);
        Seen& seen = seen_[file];
        const bool same = seen.holding == holding && (holding.mark || now - seen.last <= kStillSeen);
        if (!same) seen = Seen{holding, now, now};
        seen.last = now;
        return seen.since;
    }
    // Taken by this process: the holding seen is over.
    void forget(const std::filesystem::path& file) {
        std::lock_guard guard(mutex_);
        seen_.erase(file);
    }

private:
    struct Seen {
        LockHolding holding;
        Clock::time_point since, last;
    };
    std::mutex mutex_;
    std::map<std::filesystem::path, Seen> seen_;
};

SeenHoldings& seenHoldings() {
    // Never destroyed: a wait may still run on a thread that outlives the program's end.
    static SeenHoldings* const seen = new SeenHoldings;
    return *seen;
}

std::runtime_error keepsBeingReplaced(const std::string& name, const std::filesystem::path& file) {
    return std::runtime_error("cannot lock " + name + ": its lock file " + file.string() + " keeps being replaced");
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

NamedLock::NamedLock(std::string name, std::filesystem::path file, std::filesystem::path guarded, LockAccess access)
    : NamedLock(std::move(name)) {
    if (file.empty()) throw std::invalid_argument("a kept lock needs a file");
    file_ = std::move(file);
    guarded_ = std::move(guarded);
    access_ = access;
}

std::unique_ptr<NamedLock> NamedLock::beside(const std::filesystem::path& file, std::string name, LockAccess access) {
    std::error_code ec;
    std::filesystem::path real = std::filesystem::absolute(file, ec);
    if (!ec) {
        auto canonical = std::filesystem::weakly_canonical(real, ec);
        if (!ec) real = std::move(canonical);
    }
    real = real.lexically_normal();
    std::string lockName = "." + real.filename().string() + "." + fileNameFor(name);
    if (lockName.size() > kMaxFileName) lockName = "." + fileNameFor(real.filename().string() + "." + name);
    return std::make_unique<NamedLock>(std::move(name), real.parent_path() / lockName, real, access);
}

std::unique_ptr<NamedLock> NamedLock::inFolder(const std::filesystem::path& folder, std::string name) {
    std::filesystem::path file = folder / fileNameFor(name);
    return std::make_unique<NamedLock>(std::move(name), std::move(file), folder);
}

std::unique_ptr<NamedLock> NamedLock::pinned(std::string name, std::filesystem::path file) {
    std::filesystem::path folder = file.parent_path();
    auto lock = std::make_unique<NamedLock>(std::move(name), std::move(file), std::move(folder), LockAccess::Writers);
    lock->pinned_ = true;
    return lock;
}

NamedLock::~NamedLock() { unlock(); }

std::filesystem::path NamedLock::filePath() const {
    return file_.empty() ? runtimeFolder() / fileNameFor(name_) : file_;
}

int NamedLock::openLockFile() const {
    return file_.empty() ? openPrivateLockFile(filePath()) : openSharedLockFile(file_, guarded_, access_);
}

std::optional<pid_t> NamedLock::holder() const {
    if (auto pid = lockFileHolder(filePath())) return pid;
    return placeHolder();
}

std::optional<pid_t> NamedLock::placeHolder() const {
    if (pinned_) return folderPlaceHolder(file_.parent_path(), folderPlaceOf(file_));
    return std::nullopt;
}

std::string NamedLock::holderText() const {
    if (const auto pid = holder()) return describeProcess(*pid);
    // Every process of this user shows its descriptors to it: a holder found by none of them,
    // its file removed, is another user's.
    if (pinned_) return "another user's program, which the system names to that user and root alone";
    return "a process the system does not name to this user";
}

bool NamedLock::stillNamed(int fd) const { return file_.empty() || lockFileStillNamed(fd, file_); }

bool NamedLock::holdPlace(int& placeFd) const {
    placeFd = -1;
    if (!pinned_) return true;
    placeFd = holdFolderPlace(file_.parent_path(), folderPlaceOf(file_));
    return placeFd >= 0;
}

void NamedLock::adopt(int fd, int placeFd) {
    markLockHolding(fd);
    std::lock_guard guard(fdMutex_);
    fd_ = fd;
    placeFd_ = placeFd;
}

void NamedLock::lock() {
    auto pause = std::chrono::milliseconds(1);
    for (int reopens = 0;;) {
        int fd = openLockFile();
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            auto error = lastError("cannot lock " + name_);
            ::close(fd);
            throw error;
        }
        if (!stillNamed(fd)) {
            ::close(fd);
            if (++reopens >= kMaxReopens) throw keepsBeingReplaced(name_, filePath());
            continue;
        }
        int placeFd = -1;
        try {
            if (holdPlace(placeFd)) {
                adopt(fd, placeFd);
                return;
            }
        } catch (...) {
            ::close(fd);
            throw;
        }
        // Its file was removed under a holder that still holds the folder: wait for that one.
        ::close(fd);
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

bool NamedLock::try_lock() { return try_lock_for(std::chrono::milliseconds(0)); }

bool NamedLock::try_lock_for(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    int fd = openLockFile();
    int reopens = 0;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (!stillNamed(fd)) {
                // Locked a file that was removed meanwhile: the lock is the file now named.
                ::close(fd);
                if (++reopens >= kMaxReopens) throw keepsBeingReplaced(name_, filePath());
                fd = openLockFile();
                continue;
            }
            int placeFd = -1;
            bool held = false;
            try {
                held = holdPlace(placeFd);
            } catch (...) {
                ::close(fd);
                throw;
            }
            if (held) {
                adopt(fd, placeFd);
                return true;
            }
            // A holder whose file was removed still holds the folder: busy, as a held file is.
            ::flock(fd, LOCK_UN);
        } else if (errno != EWOULDBLOCK && errno != EINTR) {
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

LockWaitEnd NamedLock::lockUnlessStuck(std::chrono::milliseconds stuckAfter, const std::function<bool()>& stop) {
    // Between two looks at the holding and two questions to `stop`.
    constexpr auto kLook = std::chrono::milliseconds(250);
    const std::filesystem::path file = filePath();
    const auto look = [&] {
        LockHolding now = lockFileHolding(file);
        // The file's holder was looked for already: only the place on its folder is left.
        if (!now.known()) now.pid = placeHolder();
        return now;
    };
    LockHolding seen = look();
    auto seenFrom = Clock::now();
    for (;;) {
        if (stop && stop()) return LockWaitEnd::Stopped;
        // Since this wait saw the holding begin, or another wait of this process before it.
        const auto since = std::min(seenFrom, seenHoldings().since(file, seen, Clock::now()));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(since + stuckAfter - Clock::now());
        if (try_lock_for(std::clamp(left, std::chrono::milliseconds(0), kLook))) {
            seenHoldings().forget(file);
            return LockWaitEnd::Taken;
        }
        const auto after = Clock::now();
        if (LockHolding current = look(); current != seen) {
            // Another holding (another holder, or the next taking of the same one): its own bound.
            seen = std::move(current);
            seenFrom = after;
        } else if (after - since >= stuckAfter) {
            return LockWaitEnd::Stuck;
        }
    }
}

void NamedLock::unlock() {
    int fd, placeFd;
    {
        std::lock_guard guard(fdMutex_);
        fd = std::exchange(fd_, -1);
        placeFd = std::exchange(placeFd_, -1);
    }
    // The folder's place first, so whoever takes the file next finds it free; closing the only
    // descriptors of this acquisition releases both.
    if (placeFd >= 0) ::close(placeFd);
    if (fd >= 0) ::close(fd);
}

}  // namespace platform
