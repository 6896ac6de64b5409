#include "platform/named_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/fnv1a.h"
#include "platform/holding_tags.h"
#include "platform/lock_file.h"
#include "platform/lock_holder.h"
#include "platform/running_time.h"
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

std::system_error lastError(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

using Clock = std::chrono::steady_clock;
using Running = Clock::duration;  // the process's running time (platform::RunningWatch)

struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const FileId&) const = default;
};

FileId fileIdOf(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return {};
    return {info.st_dev, info.st_ino};
}

// The holdings of lock files that this process's waits see, and since when (in the process's
// running time): a wait that finds a holding another wait saw begin counts its bound from then,
// so a holding kept past its bound (its holder stopped or hung) ends every later wait for it at
// once, not each after a bound of its own. A holding told apart from the next (tagged, or this
// process's own) is the same turn for as long as it is seen; one of a holder that tags none,
// or that the system does not name, only while waits keep seeing it, a bound apart at most (a
// station's drives come to the lock seconds apart), as that holder may have let go and taken the
// lock again between two looks farther apart.
class SeenHoldings {
public:
    // `from`: when the wait asking first saw it, in the process's running time.
    Running since(const FileId& file, const LockHolding& holding, Running from, std::chrono::milliseconds bound) {
        if (holding.by == LockHolding::By::Nobody) return from;
        const auto stillSeen = std::max<Clock::duration>(std::chrono::seconds(2), bound);
        const auto looked = Clock::now();
        std::lock_guard guard(mutex_);
        Seen& seen = seen_[file];
        const bool same = sameHolding(seen.holding, holding) && (holding.toldApart() || looked - seen.last <= stillSeen);
        if (!same) seen = Seen{holding, from, looked};
        seen.last = looked;
        return seen.since;
    }
    // Taken by this process: the holding seen is over.
    void forget(const FileId& file) {
        std::lock_guard guard(mutex_);
        seen_.erase(file);
    }

private:
    struct Seen {
        LockHolding holding;
        Running since{};
        Clock::time_point last;
    };
    std::mutex mutex_;
    std::map<FileId, Seen> seen_;
};

SeenHoldings& seenHoldings() {
    // Never destroyed: a wait may still run on a thread that outlives the program's end.
    static SeenHoldings* const seen = new SeenHoldings;
    return *seen;
}

void closeOpened(LockFileDescriptors& opened) {
    if (opened.folder >= 0) ::close(opened.folder);
    if (opened.fd >= 0) ::close(opened.fd);
    opened = {};
}

// Closes what an attempt still has open when it ends without the lock.
class OpenedGuard {
public:
    explicit OpenedGuard(LockFileDescriptors& opened) : opened_(opened) {}
    ~OpenedGuard() { closeOpened(opened_); }
    OpenedGuard(const OpenedGuard&) = delete;
    OpenedGuard& operator=(const OpenedGuard&) = delete;

private:
    LockFileDescriptors& opened_;
};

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
    const std::filesystem::path real = lockedFileOf(file);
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

LockFileDescriptors NamedLock::openLockFile() const {
    if (file_.empty()) return {openPrivateLockFile(filePath()), -1};
    return openSharedLockFileIn(file_, guarded_, access_);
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

bool NamedLock::stillNamed(const LockFileDescriptors& opened) const {
    return file_.empty() || lockFileStillNamed(opened.fd, opened.folder, file_.filename());
}

NamedLock::Try NamedLock::settle(LockFileDescriptors& opened) {
    if (!stillNamed(opened)) return Try::Replaced;
    int placeFd = -1;
    if (pinned_) {
        placeFd = holdFolderPlace(opened.folder, file_.parent_path(), folderPlaceOf(file_));
        // Its file was removed under a holder that still holds the folder: busy, as a held file is.
        if (placeFd < 0) {
            ::flock(opened.fd, LOCK_UN);
            return Try::Busy;
        }
    }
    HoldingTag tag = tagHolding(opened.fd);
    if (opened.folder >= 0) ::close(opened.folder);
    std::lock_guard guard(fdMutex_);
    fd_ = opened.fd;
    placeFd_ = placeFd;
    tag_ = std::move(tag);
    opened = {};
    return Try::Taken;
}

NamedLock::Try NamedLock::tryOnce(LockFileDescriptors& opened) {
    if (::flock(opened.fd, LOCK_EX | LOCK_NB) == 0) return settle(opened);
    if (errno == EWOULDBLOCK || errno == EINTR) return Try::Busy;
    throw lastError("cannot lock " + name_);
}

bool NamedLock::takeWithin(LockFileDescriptors& opened, std::chrono::milliseconds timeout, int& reopens) {
    const auto deadline = Clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        switch (tryOnce(opened)) {
        case Try::Taken:
            return true;
        case Try::Replaced:
            // Locked a file that was removed meanwhile: the lock is the file now named.
            closeOpened(opened);
            if (++reopens >= kMaxReopens) throw keepsBeingReplaced(name_, filePath());
            opened = openLockFile();
            continue;
        case Try::Busy:
            break;
        }
        const auto now = Clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

void NamedLock::lock() {
    auto pause = std::chrono::milliseconds(1);
    for (int reopens = 0;;) {
        LockFileDescriptors opened = openLockFile();
        const OpenedGuard guard(opened);
        while (::flock(opened.fd, LOCK_EX) != 0) {
            if (errno != EINTR) throw lastError("cannot lock " + name_);
        }
        switch (settle(opened)) {
        case Try::Taken:
            return;
        case Try::Replaced:
            if (++reopens >= kMaxReopens) throw keepsBeingReplaced(name_, filePath());
            continue;
        case Try::Busy:
            // Its file was removed under a holder that still holds the folder: wait for that one.
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
            continue;
        }
    }
}

bool NamedLock::try_lock() { return try_lock_for(std::chrono::milliseconds(0)); }

bool NamedLock::try_lock_for(std::chrono::milliseconds timeout) {
    LockFileDescriptors opened = openLockFile();
    const OpenedGuard guard(opened);
    int reopens = 0;
    return takeWithin(opened, timeout, reopens);
}

LockHolding NamedLock::holdingOf(const LockFileDescriptors& opened) const {
    LockHolding holding = lockFileHolding(opened.fd);
    if (holding.by != LockHolding::By::Unnamed) return holding;
    // The file's holder was looked for already: only the place on its folder is left.
    if (const auto pid = placeHolder()) {
        holding.by = LockHolding::By::Process;
        holding.pid = *pid;
        if (const auto stat = processStat(*pid)) holding.start = stat->start;
    }
    return holding;
}

LockWaitEnd NamedLock::lockUnlessStuck(std::chrono::milliseconds stuckAfter, const std::function<bool()>& stop,
                                       const std::function<void(const LockHolding&)>& untold) {
    // Between two looks at the holding and two questions to `stop`.
    constexpr auto kLook = RunningWatch::kLookEvery;
    RunningWatch watch;
    LockFileDescriptors opened = openLockFile();
    const OpenedGuard guard(opened);
    int reopens = 0;
    bool saidUntold = false;
    const auto seeing = [&](const LockHolding& holding) {
        if (holding.by != LockHolding::By::Untold || saidUntold) return;
        saidUntold = true;
        if (untold) untold(holding);
    };
    // The system's list of locks is read in pieces while it changes, so one look may show a lock
    // twice or leave one out: a holding is taken for another only when two looks in a row see it.
    // Its bound counts from the first of them: a look takes long on a loaded machine.
    LockHolding seen = holdingOf(opened);
    auto seenFrom = watch.look();
    for (int looks = 0; looks < 4; ++looks) {
        LockHolding again = holdingOf(opened);
        const Running lookedAt = watch.look();
        if (sameHolding(seen, again)) break;
        seen = std::move(again);
        seenFrom = lookedAt;
    }
    seeing(seen);
    std::optional<LockHolding> next;  // another holding, seen once
    Running nextFrom{};
    for (;;) {
        if (stop && stop()) return LockWaitEnd::Stopped;
        // Since this wait saw the holding begin, or another wait of this process before it.
        const Running now = watch.look();
        const Running since = std::min(seenFrom, seenHoldings().since(fileIdOf(opened.fd), seen, seenFrom, stuckAfter));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(since + stuckAfter - now);
        if (takeWithin(opened, std::clamp<std::chrono::milliseconds>(left, std::chrono::milliseconds(0), kLook), reopens)) {
            std::lock_guard hold(fdMutex_);
            seenHoldings().forget({tag_.device, tag_.inode});
            return LockWaitEnd::Taken;
        }
        const Running after = watch.look();
        LockHolding current = holdingOf(opened);
        if (sameHolding(seen, current)) {
            next.reset();
            if (after - since >= stuckAfter) {
                std::lock_guard hold(fdMutex_);
                stuck_ = seen;
                return LockWaitEnd::Stuck;
            }
        } else if (laterTurn(seen, current)) {
            // The holder went on to a later turn (turns shorter than a look are never seen twice):
            // a look between its turns, which shows it without a tag, is of that turn, not of one
            // seen bounds ago.
            seen = std::move(current);
            seenFrom = after;
            next.reset();
        } else if (next && sameHolding(*next, current)) {
            // Another holding (another holder, or the next turn of the same one): its own bound.
            seen = std::move(*next);
            seenFrom = nextFrom;
            next.reset();
            seeing(seen);
        } else {
            next = std::move(current);
            nextFrom = after;
        }
    }
}

LockHolding NamedLock::stuckHolding() const {
    std::lock_guard guard(fdMutex_);
    return stuck_;
}

std::string NamedLock::stuckText(std::chrono::milliseconds bound) const {
    const LockHolding holding = stuckHolding();
    return "is held by " + describeHolding(holding) + " for longer than " + std::to_string(bound.count()) + " ms" +
           holdingAdvice(holding);
}

std::string NamedLock::tagProblem() const {
    std::lock_guard guard(fdMutex_);
    return fd_ >= 0 ? tag_.problem : std::string();
}

void NamedLock::unlock() {
    int fd, placeFd;
    HoldingTag tag;
    {
        std::lock_guard guard(fdMutex_);
        fd = std::exchange(fd_, -1);
        placeFd = std::exchange(placeFd_, -1);
        tag = std::exchange(tag_, HoldingTag{});
    }
    if (fd < 0) return;
    // The tag goes with the holding, before anyone else can take the lock; then the folder's
    // place, so whoever takes the file next finds it free; closing the only descriptors of this
    // acquisition releases both.
    untagHolding(tag);
    if (placeFd >= 0) ::close(placeFd);
    ::close(fd);
}

}  // namespace platform
