#include "platform/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/folder_marks.h"
#include "platform/lock_holder.h"

namespace platform {
namespace {

constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

std::system_error lastError(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

// A lock file that cannot be used: why, and what stands at its path (another user's file there
// is the usual cause, and only its owner or root can remove it from a sticky folder).
std::runtime_error unusable(const std::filesystem::path& file, const std::string& why) {
    const std::string found = describeFileAt(file);
    return std::runtime_error("lock file " + file.string() + ": " + why + (found.empty() ? "" : "; it is " + found));
}

std::runtime_error openError(const std::filesystem::path& file, int error, const std::string& how) {
    return unusable(file, std::string("cannot open it") + how + ": " + std::strerror(error));
}

// A regular file, or the descriptor is closed and the reason thrown.
int checkedLockFile(int fd, const std::filesystem::path& file) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        auto error = lastError("cannot inspect lock file " + file.string());
        ::close(fd);
        throw error;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        throw unusable(file, "not a regular file");
    }
    return fd;
}

// The mode of a lock file of `access` for what `model` is.
mode_t lockFileMode(const struct stat& model, LockAccess access) {
    if (access == LockAccess::Readers) return 0600 | (model.st_mode & 0044);
    return 0600 | ((model.st_mode & 0020) ? 0060 : 0) | ((model.st_mode & 0002) ? 0006 : 0);
}

// Gives a new lock file the group and mode that what it guards calls for.
bool shapeNewLockFile(int fd, const struct stat& model, LockAccess access) {
    if (model.st_gid != ::getegid()) {
        // Only a member of the group may give it; the file then keeps the creator's group.
        [[maybe_unused]] const int ignored = ::fchown(fd, static_cast<uid_t>(-1), model.st_gid);
    }
    return ::fchmod(fd, lockFileMode(model, access)) == 0;
}

// A Writers lock file made with another mode or group (by an earlier version, or before its
// file's mode changed) is given the mode and group its file calls for now, so a user who may
// only read the file, or one outside its group, cannot lock it: by its owner, or by root where
// it lets in more than that. Root changes only a lock file as the programs make it (empty, of
// one name), so nothing else is reached through its name.
void keepWritersMode(int fd, const std::filesystem::path& guarded) {
    struct stat held {}, model {};
    if (::fstat(fd, &held) != 0 || ::stat(guarded.c_str(), &model) != 0) return;
    const mode_t wanted = lockFileMode(model, LockAccess::Writers);
    const bool tooOpen = (held.st_mode & 0666 & ~wanted) != 0;
    const bool rootMay = ::geteuid() == 0 && tooOpen && held.st_nlink == 1 && held.st_size == 0;
    if (held.st_uid != ::geteuid() && !rootMay) return;
    // Only a member of the group (or root) may give it; the file then keeps the group it has.
    if (held.st_gid != model.st_gid)
        [[maybe_unused]] const int ignored = ::fchown(fd, static_cast<uid_t>(-1), model.st_gid);
    if ((held.st_mode & 07777) != wanted) [[maybe_unused]] const int ignored = ::fchmod(fd, wanted);
}

// Why this user may not write `guarded` (an errno), or 0 when it may; while `guarded` is
// missing, whether it may make it in its folder.
int writeRefusal(const std::filesystem::path& guarded) {
    if (::faccessat(AT_FDCWD, guarded.c_str(), W_OK, AT_EACCESS) == 0) return 0;
    if (errno != ENOENT) return errno;
    const std::filesystem::path folder = guarded.parent_path().empty() ? "." : guarded.parent_path();
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

// Makes `file` when it is missing. Its mode is set on a new name first and the name linked to
// `file` complete, so no other user ever meets it with the creator's umask; when another
// process made it meanwhile, that one stays.
void createSharedLockFile(const std::filesystem::path& file, const std::filesystem::path& guarded, LockAccess access) {
    const std::filesystem::path folder = file.parent_path();
    struct stat model {};
    if (::stat(guarded.c_str(), &model) != 0 && ::stat(folder.c_str(), &model) != 0)
        throw lastError("cannot inspect " + guarded.string() + " for its lock file");

    static std::atomic<unsigned> counter{0};
    const std::filesystem::path temp = folder / (file.filename().string() + ".new." + std::to_string(::getpid()) +
                                                 "." + std::to_string(counter.fetch_add(1)));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, 0600);
    if (fd < 0) throw lastError("cannot create lock file " + file.string());
    const bool shaped = shapeNewLockFile(fd, model, access);
    ::close(fd);
    if (!shaped) {
        auto error = lastError("cannot set the mode of lock file " + file.string());
        ::unlink(temp.c_str());
        throw error;
    }
    const bool linked = ::link(temp.c_str(), file.c_str()) == 0 || errno == EEXIST;
    const int linkError = errno;
    ::unlink(temp.c_str());
    if (linked) return;
    if (linkError != EPERM && linkError != ENOTSUP && linkError != EOPNOTSUPP && linkError != EMLINK) {
        errno = linkError;
        throw lastError("cannot create lock file " + file.string());
    }
    // A file system without hard links: made in place; a user that opens it in the instant
    // before its mode is set is told that it cannot be opened.
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return;
        throw lastError("cannot create lock file " + file.string());
    }
    const bool madeInPlace = shapeNewLockFile(fd, model, access);
    ::close(fd);
    if (!madeInPlace) throw lastError("cannot set the mode of lock file " + file.string());
}

// With the system's word that another lock stands over the place: whether it keeps the line.
// Only the list of the folder's marks can show that every one is a reader's; a lock the list
// does not show there (a list that names the folder otherwise, or a lock let go meanwhile, which
// the next look finds gone) keeps it.
bool otherMarkKeeps(const std::filesystem::path& folder, std::int64_t place, int ownFd) {
    const std::vector<FolderMark> marks = folderMarks(folder, place, ownFd);
    return marks.empty() || std::any_of(marks.begin(), marks.end(), [](const FolderMark& m) { return m.keeps; });
}

// Whether a mark of another open file description than `fd`'s (the folder, opened for reading)
// keeps the line at `place`: first the system's own word that one stands there, then whose it is.
// `fd` is closed when it throws.
bool otherMarkAt(int fd, const std::filesystem::path& folder, std::int64_t place) {
    struct flock other {};
    other.l_type = F_WRLCK;
    other.l_whence = SEEK_SET;
    other.l_start = place;
    other.l_len = 1;
    try {
        if (::fcntl(fd, F_OFD_GETLK, &other) != 0)
            throw lastError("cannot look at the lock places of the folder " + folder.string());
        return other.l_type != F_UNLCK && otherMarkKeeps(folder, place, fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

}  // namespace

int openPrivateLockFile(const std::filesystem::path& file) {
    // O_CLOEXEC: a started program must not inherit (and so keep) the lock.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw lastError("cannot open lock file " + file.string());
    return fd;
}

int openSharedLockFile(const std::filesystem::path& file, const std::filesystem::path& guarded, LockAccess access) {
    if (access == LockAccess::Writers) {
        if (const int refused = writeRefusal(guarded); refused != 0)
            throw std::runtime_error("lock file " + file.string() + ": only those who may write " + guarded.string() +
                                     " take it, and this user may not (" + std::strerror(refused) + ")");
    }
    // Bounded: the file would have to vanish between its creation and the open every time.
    for (int attempt = 0; attempt < 16; ++attempt) {
        int fd = ::open(file.c_str(), O_RDWR | kOpenFlags);
        int error = fd < 0 ? errno : 0;
        const bool denied = error == EACCES || error == EPERM || error == EROFS;
        // Another user's lock file may be read only for this one, which is all flock needs.
        if (denied) {
            fd = ::open(file.c_str(), O_RDONLY | kOpenFlags);
            error = fd < 0 ? errno : 0;
        }
        if (fd >= 0) {
            checkedLockFile(fd, file);
            if (access == LockAccess::Writers) keepWritersMode(fd, guarded);
            return fd;
        }
        if (error != ENOENT) throw openError(file, error, "");
        createSharedLockFile(file, guarded, access);
    }
    throw std::runtime_error("lock file " + file.string() + " keeps vanishing");
}

void markLockHolding(int fd) {
    // This process's id and a count of its takings: no two holdings share a place.
    static std::atomic<std::uint32_t> takings{0};
    struct flock mark {};
    mark.l_type = F_RDLCK;
    mark.l_whence = SEEK_SET;
    mark.l_start = static_cast<off_t>((static_cast<std::uint64_t>(::getpid()) << 32) | takings.fetch_add(1));
    mark.l_len = 1;
    [[maybe_unused]] const int ignored = ::fcntl(fd, F_OFD_SETLK, &mark);
}

std::optional<std::int64_t> lockHoldingMark(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | kOpenFlags);
    if (fd < 0) return std::nullopt;
    // Asked of the file itself, the answer does not depend on how /proc/locks names the file (on
    // btrfs not as stat() does). Marks lie from 2^32 on: a process id above 0, shifted.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = static_cast<off_t>(std::uint64_t(1) << 32);
    probe.l_len = 0;
    const bool answered = ::fcntl(fd, F_OFD_GETLK, &probe) == 0;
    ::close(fd);
    if (!answered || probe.l_type == F_UNLCK) return std::nullopt;
    return static_cast<std::int64_t>(probe.l_start);
}

bool lockFileTaken(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | kOpenFlags);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return !free;
}

bool lockFileStillNamed(int fd, const std::filesystem::path& file) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::lstat(file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

std::int64_t folderPlaceOf(const std::filesystem::path& file) {
    // FNV-1a of the name, kept below 2^62 so that the place and its length fit an off_t.
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : file.filename().string()) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return static_cast<std::int64_t>(h >> 2);
}

int holdFolderPlace(const std::filesystem::path& folder, std::int64_t place) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw lastError("cannot open the folder " + folder.string() + " to hold a lock's place on it");
    struct flock mark {};
    mark.l_type = F_RDLCK;
    mark.l_whence = SEEK_SET;
    mark.l_start = place;
    mark.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &mark) != 0) {
        auto error = lastError("cannot hold a lock's place on the folder " + folder.string());
        ::close(fd);
        throw error;
    }
    // Marks are shared, so each holder looks for another one once its own stands: of two that
    // come together at least one sees the other, and never do both go on. A lock over the place
    // of one who may not make files in the folder (any reader may take one) is no holder's.
    if (!otherMarkAt(fd, folder, place)) return fd;
    ::close(fd);
    return -1;
}

bool folderPlaceKept(const std::filesystem::path& folder, std::int64_t place) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw lastError("cannot open the folder " + folder.string() + " to look at its lock places");
    const bool kept = otherMarkAt(fd, folder, place);
    ::close(fd);
    return kept;
}

int openLockFileToLook(const std::filesystem::path& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) {
        if (errno == ENOENT) return -1;
        throw openError(file, errno, "");
    }
    // A symbolic link is refused by the open, as a program's start refuses it.
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) throw unusable(file, "not a regular file");
    const int fd = ::open(file.c_str(), O_RDONLY | kOpenFlags);
    if (fd < 0) {
        if (errno == ENOENT) return -1;
        throw openError(file, errno, "");
    }
    return checkedLockFile(fd, file);
}

std::filesystem::path machineLockFolder() {
    if (const char* env = std::getenv("CORVANE_LOCK_DIR"); env && *env) return std::filesystem::path(env);
    struct stat info {};
    const bool shared = ::stat("/run/lock", &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0 &&
                        (info.st_mode & 0777) == 0777;
    return shared ? "/run/lock" : "/tmp";
}

}  // namespace platform
