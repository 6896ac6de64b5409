#include "platform/holding_marks.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "platform/fnv1a.h"
#include "platform/lock_holder.h"

namespace platform {
namespace {

// A mark's byte: the lock file's key above, the taking below, every other byte left free so that
// two marks of one process never run together into one listed lock.
constexpr int kTakingBits = 21;
constexpr std::uint64_t kTakingMask = (std::uint64_t(1) << kTakingBits) - 1;
constexpr int kKeyBits = 40;

std::uint64_t keyOf(dev_t device, ino_t inode) {
    // The two numbers' bytes, lowest first.
    char bytes[16];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<char>(static_cast<std::uint64_t>(device) >> (8 * i));
        bytes[8 + i] = static_cast<char>(static_cast<std::uint64_t>(inode) >> (8 * i));
    }
    return fnv1a(std::string_view(bytes, sizeof bytes)) >> (64 - kKeyBits);
}

std::int64_t placeOf(dev_t device, ino_t inode, std::uint64_t taking) {
    return static_cast<std::int64_t>((keyOf(device, inode) << (kTakingBits + 1)) | ((taking & kTakingMask) << 1));
}

// The file this process's marks stand on, made once and never closed: closing any descriptor of a
// file lets go of every POSIX lock the process has on it.
struct MarkFile {
    int fd = -1;
    int error = 0;
};

const MarkFile& markFile() {
    static const MarkFile file = [] {
        MarkFile made;
        made.fd = ::memfd_create("corvane-lock-marks", MFD_CLOEXEC);
        if (made.fd < 0) made.error = errno;
        return made;
    }();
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

// What keeps a mark from its place: the lock the system reports there.
std::string inTheWay(int fd, struct flock mark) {
    if (::fcntl(fd, F_GETLK, &mark) != 0 || mark.l_type == F_UNLCK) return "its place was taken for a moment";
    if (mark.l_pid > 0) return "a lock of " + describeProcess(mark.l_pid) + " stands in its place";
    return "a lock stands in its place whose process the system does not name";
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

std::optional<std::uint32_t> markedTaking(dev_t device, ino_t inode, std::int64_t start, std::int64_t end) {
    if (start != end || start < 0 || (start & 1) != 0) return std::nullopt;
    const auto byte = static_cast<std::uint64_t>(start);
    if ((byte >> (kTakingBits + 1)) != keyOf(device, inode)) return std::nullopt;
    return static_cast<std::uint32_t>((byte >> 1) & kTakingMask);
}

}  // namespace platform
