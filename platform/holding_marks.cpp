#include "platform/holding_marks.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>
#include <utility>

#include "platform/lock_holder.h"
#include "platform/proc_lock_line.h"

namespace platform {
namespace {

// A mark's byte: the lock file's key above, the taking below, every other byte left free so that
// two marks of one process never run together into one listed lock.
constexpr int kTakingBits = 21;
constexpr std::uint64_t kTakingMask = (std::uint64_t(1) << kTakingBits) - 1;
constexpr int kKeyBits = 40;

std::uint64_t keyOf(dev_t device, ino_t inode) {
    std::uint64_t h = 14695981039346656037ull;
    const auto mix = [&h](std::uint64_t value) {
        for (int i = 0; i < 8; ++i, value >>= 8) {
            h ^= value & 0xFF;
            h *= 1099511628211ull;
        }
    };
    mix(static_cast<std::uint64_t>(device));
    mix(static_cast<std::uint64_t>(inode));
    return h >> (64 - kKeyBits);
}

std::int64_t placeOf(dev_t device, ino_t inode, std::uint64_t taking) {
    return static_cast<std::int64_t>((keyOf(device, inode) << (kTakingBits + 1)) | ((taking & kTakingMask) << 1));
}

// The byte of a process's stamp on a lock file: far above where any version put anything else on
// one (process ids stay below 2^22).
constexpr std::int64_t kStampBase = std::int64_t(1) << 61;
constexpr std::int64_t kStampEnd = kStampBase + (std::int64_t(1) << 22);

// Whether a lock of another open file description stands on bytes `start` to `end` (not
// included) of the file `fd` is on.
bool lockedOn(int fd, std::int64_t start, std::int64_t end) {
    if (end <= start) return false;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = static_cast<off_t>(start);
    probe.l_len = static_cast<off_t>(end - start);
    return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

struct flock stampOf(pid_t pid, short type) {
    struct flock stamp {};
    stamp.l_type = type;
    stamp.l_whence = SEEK_SET;
    stamp.l_start = static_cast<off_t>(kStampBase + pid);
    stamp.l_len = 1;
    return stamp;
}

// The file this process's marks stand on, made once and never closed: closing any descriptor of a
// file lets go of every POSIX lock the process has on it. A process forked from one that made it
// makes its own (the inherited one left open), so every holder's marks stand on a file of its own.
struct MarkFile {
    int fd = -1;
    int error = 0;
    pid_t maker = 0;
};

const MarkFile& markFile() {
    static std::mutex mutex;
    static MarkFile file;
    std::lock_guard guard(mutex);
    if (file.maker != ::getpid()) {
        file.maker = ::getpid();
        file.fd = ::memfd_create("corvane-lock-marks", MFD_CLOEXEC);
        file.error = file.fd < 0 ? errno : 0;
    }
    return file;
}

struct Holdings {
    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, std::uint64_t> taken;
};

Holdings& holdings() {
    // Never destroyed: a lock may still be let go of on a thread that outlives the program's end.
    static Holdings* const h = new Holdings;
    return *h;
}

// What keeps a mark from its place: the lock the system reports there. One of an open file
// description (a process that opened this process's file of marks through /proc: its user's, or
// root's) is named through the descriptors this user is shown.
std::string inTheWay(int fd, struct flock mark) {
    const std::int64_t place = mark.l_start;
    if (::fcntl(fd, F_GETLK, &mark) != 0 || mark.l_type == F_UNLCK) return "its place was taken for a moment";
    if (mark.l_pid > 0) return "a lock of " + describeProcess(mark.l_pid) + " stands in its place";
    struct stat info {};
    std::optional<pid_t> holder;
    if (::fstat(fd, &info) == 0) {
        const pid_t self = ::getpid();
        detail::eachDescriptorOn(info, [&](pid_t pid, const std::string&, const std::vector<detail::LockLine>& locks) {
            if (pid == self) return true;
            for (const detail::LockLine& line : locks)
                if (line.kind == "OFDLCK" && detail::covers(line, place)) holder = pid;
            return !holder;
        });
    }
    if (holder) return "a lock of " + describeProcess(*holder) + " stands in its place";
    return "a lock stands in its place of a process this user is not shown (root's, or one outside this "
           "process's pid namespace)";
}

}  // namespace

HoldingMark markHolding(int lockFd) {
    static std::atomic<std::uint64_t> takings{0};
    HoldingMark mark;
    struct stat info {};
    if (::fstat(lockFd, &info) != 0) {
        mark.problem = std::string("the lock file cannot be inspected (") + std::strerror(errno) + ")";
        return mark;
    }
    mark.device = info.st_dev;
    mark.inode = info.st_ino;
    mark.taking = takings.fetch_add(1) + 1;
    {
        Holdings& h = holdings();
        std::lock_guard guard(h.mutex);
        h.taken[{mark.device, mark.inode}] = mark.taking;
    }
    // The stamp, on the lock file's own open file description.
    struct flock stamp = stampOf(::getpid(), F_RDLCK);
    ::fcntl(lockFd, F_OFD_SETLK, &stamp);
    const MarkFile& file = markFile();
    if (file.fd < 0) {
        mark.problem = std::string("this process cannot make the file its marks stand on (") + std::strerror(file.error) + ")";
        return mark;
    }
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(placeOf(mark.device, mark.inode, mark.taking));
    lock.l_len = 1;
    if (::fcntl(file.fd, F_SETLK, &lock) == 0) {
        mark.place = lock.l_start;
    } else if (errno == EAGAIN || errno == EACCES) {
        mark.problem = inTheWay(file.fd, lock);
    } else {
        mark.problem = std::strerror(errno);
    }
    return mark;
}

void unmarkHolding(const HoldingMark& mark) {
    if (mark.place >= 0) {
        struct flock lock {};
        lock.l_type = F_UNLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = static_cast<off_t>(mark.place);
        lock.l_len = 1;
        ::fcntl(markFile().fd, F_SETLK, &lock);
    }
    if (mark.taking == 0) return;
    Holdings& h = holdings();
    std::lock_guard guard(h.mutex);
    const auto found = h.taken.find({mark.device, mark.inode});
    if (found != h.taken.end() && found->second == mark.taking) h.taken.erase(found);
}

std::optional<std::uint64_t> ownHolding(dev_t device, ino_t inode) {
    Holdings& h = holdings();
    std::lock_guard guard(h.mutex);
    const auto found = h.taken.find({device, inode});
    if (found == h.taken.end()) return std::nullopt;
    return found->second;
}

bool stampedBy(int lockFd, pid_t pid) { return pid > 0 && lockedOn(lockFd, kStampBase + pid, kStampBase + pid + 1); }

bool stampedByAnother(int lockFd, pid_t pid) {
    const std::int64_t own = kStampBase + std::max(pid, 0);
    return lockedOn(lockFd, kStampBase, own) || lockedOn(lockFd, own + 1, kStampEnd);
}

std::optional<std::uint32_t> markedTaking(dev_t device, ino_t inode, std::int64_t start, std::int64_t end) {
    if (start != end || start < 0 || (start & 1) != 0) return std::nullopt;
    const auto byte = static_cast<std::uint64_t>(start);
    if ((byte >> (kTakingBits + 1)) != keyOf(device, inode)) return std::nullopt;
    return static_cast<std::uint32_t>((byte >> 1) & kTakingMask);
}

}  // namespace platform
