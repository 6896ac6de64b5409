#include "platform/holding_tags.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

#include "platform/fnv1a.h"
#include "platform/lock_holder.h"
#include "platform/proc_lock_line.h"

namespace platform {
namespace {

// A tag's byte: the lock file's key above, the turn below, every other byte left free so that
// two tags of one process never run together into one listed lock.
constexpr int kTurnBits = 21;
constexpr std::uint64_t kTurnMask = (std::uint64_t(1) << kTurnBits) - 1;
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

std::int64_t byteOf(dev_t device, ino_t inode, std::uint64_t turn) {
    return static_cast<std::int64_t>((keyOf(device, inode) << (kTurnBits + 1)) | ((turn & kTurnMask) << 1));
}

// The byte of a holding's stamp on a lock file: that of its holder's file of tags, far above where
// any version put anything else on one (earlier ones stamped process ids from 2^61 on).
constexpr int kStampBits = 60;
constexpr std::int64_t kStampBase = std::int64_t(1) << 62;
constexpr std::int64_t kStampEnd = kStampBase + (std::int64_t(1) << kStampBits);

std::int64_t stampByte(const TagsFile& tags) {
    // The three numbers' bytes, lowest first.
    char bytes[16];
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<char>(tags.major >> (8 * i));
        bytes[4 + i] = static_cast<char>(tags.minor >> (8 * i));
    }
    for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<char>(static_cast<std::uint64_t>(tags.inode) >> (8 * i));
    return kStampBase + static_cast<std::int64_t>(fnv1a(std::string_view(bytes, sizeof bytes)) >> (64 - kStampBits));
}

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

// The file this process's tags stand on, made once and never closed: closing any descriptor of a
// file lets go of every POSIX lock the process has on it. A process forked from one that made it
// makes its own (the inherited one left open), so every holder's tags stand on a file of its own.
struct TagFile {
    int fd = -1;
    int error = 0;
    pid_t maker = 0;
    TagsFile listed;
};

const TagFile& tagFile() {
    static std::mutex mutex;
    static TagFile file;
    std::lock_guard guard(mutex);
    if (file.maker != ::getpid()) {
        file.maker = ::getpid();
        file.fd = ::memfd_create("corvane-lock-tags", MFD_CLOEXEC);
        file.error = file.fd < 0 ? errno : 0;
        struct stat info {};
        if (file.fd >= 0 && ::fstat(file.fd, &info) == 0)
            file.listed = {::major(info.st_dev), ::minor(info.st_dev), static_cast<unsigned long>(info.st_ino)};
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

// What keeps a tag from its byte: the lock the system reports there. One of an open file
// description (a process that opened this process's file of tags through /proc: its user's, or
// root's) is named through the descriptors this user is shown.
std::string inTheWay(int fd, struct flock tag) {
    const std::int64_t byte = tag.l_start;
    if (::fcntl(fd, F_GETLK, &tag) != 0 || tag.l_type == F_UNLCK) return "its byte was taken for a moment";
    if (tag.l_pid > 0) return "a lock of " + describeProcess(tag.l_pid) + " stands on its byte";
    struct stat info {};
    std::optional<pid_t> holder;
    if (::fstat(fd, &info) == 0) {
        const pid_t self = ::getpid();
        detail::eachDescriptorOn(info, [&](pid_t pid, const std::string&, const std::vector<detail::LockLine>& locks) {
            if (pid == self) return true;
            for (const detail::LockLine& line : locks)
                if (line.kind == "OFDLCK" && detail::covers(line, byte)) holder = pid;
            return !holder;
        });
    }
    if (holder) return "a lock of " + describeProcess(*holder) + " stands on its byte";
    return "a lock stands on its byte of a process this user is not shown (root's, or one outside this "
           "process's pid namespace)";
}

}  // namespace

HoldingTag tagHolding(int lockFd) {
    static std::atomic<std::uint64_t> turns{0};
    HoldingTag tag;
    struct stat info {};
    if (::fstat(lockFd, &info) != 0) {
        tag.problem = std::string("the lock file cannot be inspected (") + std::strerror(errno) + ")";
        return tag;
    }
    tag.device = info.st_dev;
    tag.inode = info.st_ino;
    tag.turn = turns.fetch_add(1) + 1;
    {
        Holdings& h = holdings();
        std::lock_guard guard(h.mutex);
        h.taken[{tag.device, tag.inode}] = tag.turn;
    }
    const TagFile& file = tagFile();
    if (file.fd < 0) {
        tag.problem = std::string("this process cannot make the file its tags stand on (") + std::strerror(file.error) + ")";
        return tag;
    }
    // The stamp, on the lock file's own open file description.
    struct flock stamp {};
    stamp.l_type = F_RDLCK;
    stamp.l_whence = SEEK_SET;
    stamp.l_start = static_cast<off_t>(stampByte(file.listed));
    stamp.l_len = 1;
    ::fcntl(lockFd, F_OFD_SETLK, &stamp);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(byteOf(tag.device, tag.inode, tag.turn));
    lock.l_len = 1;
    if (::fcntl(file.fd, F_SETLK, &lock) == 0) {
        tag.byte = lock.l_start;
    } else if (errno == EAGAIN || errno == EACCES) {
        tag.problem = inTheWay(file.fd, lock);
    } else {
        tag.problem = std::strerror(errno);
    }
    return tag;
}

void untagHolding(const HoldingTag& tag) {
    if (tag.byte >= 0) {
        struct flock lock {};
        lock.l_type = F_UNLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = static_cast<off_t>(tag.byte);
        lock.l_len = 1;
        ::fcntl(tagFile().fd, F_SETLK, &lock);
    }
    if (tag.turn == 0) return;
    Holdings& h = holdings();
    std::lock_guard guard(h.mutex);
    const auto found = h.taken.find({tag.device, tag.inode});
    if (found != h.taken.end() && found->second == tag.turn) h.taken.erase(found);
}

std::optional<std::uint64_t> ownTurn(dev_t device, ino_t inode) {
    Holdings& h = holdings();
    std::lock_guard guard(h.mutex);
    const auto found = h.taken.find({device, inode});
    if (found == h.taken.end()) return std::nullopt;
    return found->second;
}

bool stampedBy(int lockFd, const TagsFile& tags) {
    const std::int64_t byte = stampByte(tags);
    return lockedOn(lockFd, byte, byte + 1);
}

bool stampedByAnother(int lockFd, const std::optional<TagsFile>& tags) {
    if (!tags) return lockedOn(lockFd, kStampBase, kStampEnd);
    const std::int64_t own = stampByte(*tags);
    return lockedOn(lockFd, kStampBase, own) || lockedOn(lockFd, own + 1, kStampEnd);
}

std::optional<std::uint32_t> taggedTurn(dev_t device, ino_t inode, std::int64_t start, std::int64_t end) {
    if (start != end || start < 0 || (start & 1) != 0) return std::nullopt;
    const auto byte = static_cast<std::uint64_t>(start);
    if ((byte >> (kTurnBits + 1)) != keyOf(device, inode)) return std::nullopt;
    return static_cast<std::uint32_t>((byte >> 1) & kTurnMask);
}

}  // namespace platform
