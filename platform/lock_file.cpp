#include "platform/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/folder_handle.h"
#include "platform/folder_marks.h"
#include "platform/folder_walk.h"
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

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Whether this user may reach the object `fd` is a descriptor of (a path descriptor too) with
// `mode`, as the system decides it for that very object.
bool mayAccess(int fd, int mode) {
    if (::faccessat(fd, "", mode, AT_EACCESS | AT_EMPTY_PATH) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A kernel that asks only by name: the descriptor's own name in /proc, which is that object.
    return ::faccessat(AT_FDCWD, descriptorPath(fd).c_str(), mode, AT_EACCESS) == 0;
}

// The folder `folder` names, never through another user's symbolic link (a path descriptor).
int openFolder(const std::filesystem::path& folder, const std::filesystem::path& file) {
    const ReachedFolder reached = reachFolder(folder);
    if (reached.fd < 0)
        throw std::system_error(reached.error, std::generic_category(),
                                "lock file " + file.string() + ": cannot reach the folder " +
                                    (folder.empty() ? std::string(".") : folder.string()) + reached.why);
    return reached.fd;
}

bool sameFolderName(std::filesystem::path a, std::filesystem::path b) {
    const auto normal = [](std::filesystem::path p) {
        p = p.empty() ? std::filesystem::path(".") : p.lexically_normal();
        if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
        return p;
    };
    return normal(std::move(a)) == normal(std::move(b));
}

// What a lock file guards, looked at once through descriptors: where it lies in the lock file's
// folder (or is that folder) through the folder's descriptor, a symbolic link at its name never
// followed; elsewhere by its path, as given.
class Guarded {
public:
    Guarded(int lockFolder, const std::filesystem::path& lockFolderPath, const std::filesystem::path& guarded)
        : path_(guarded) {
        if (sameFolderName(guarded, lockFolderPath)) {
            fd_ = lockFolder;
            folder_ = lockFolder;
        } else if (sameFolderName(guarded.parent_path(), lockFolderPath)) {
            folder_ = lockFolder;
            fd_ = ::openat(lockFolder, guarded.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            ownFd_ = fd_ >= 0;
        } else {
            folder_ = openFolder(guarded.parent_path(), guarded);
            ownFolder_ = true;
            fd_ = ::open(guarded.c_str(), O_PATH | O_CLOEXEC);
            ownFd_ = fd_ >= 0;
        }
        if (fd_ < 0 && errno != ENOENT) error_ = errno;
        if (fd_ >= 0 && ::fstat(fd_, &info_) != 0) error_ = errno;
    }
    ~Guarded() {
        if (ownFd_) ::close(fd_);
        if (ownFolder_) ::close(folder_);
    }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    bool exists() const { return fd_ >= 0 && error_ == 0; }
    // A file or folder a lock may guard; a symbolic link at its name is not.
    bool usable() const { return exists() && (S_ISREG(info_.st_mode) || S_ISDIR(info_.st_mode)); }
    // What the mode of its lock file follows: itself, or its folder while it is missing or no
    // file or folder.
    struct stat model() const {
        struct stat folder {};
        if (usable()) return info_;
        if (::fstat(folder_, &folder) != 0) throw lastError("cannot inspect " + path_.string() + " for its lock file");
        return folder;
    }

    // Why this user may not write it (while it is missing, make it in its folder), or empty when
    // it may.
    std::string writeRefusal() const {
        if (error_ != 0) return std::strerror(error_);
        if (exists() && !usable()) return "it is " + std::string(S_ISLNK(info_.st_mode) ? "a symbolic link" : "no regular file") + " now";
        const bool may = exists() ? mayAccess(fd_, W_OK) : mayAccess(folder_, W_OK | X_OK);
        return may ? std::string() : std::strerror(errno);
    }

    const struct stat& info() const { return info_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    int folder_ = -1;
    bool ownFd_ = false;
    bool ownFolder_ = false;
    int error_ = 0;
    struct stat info_ {};
};

// A Writers lock file made with another mode or group (by an earlier version, or before its
// file's mode changed) is given the mode and group its file calls for now, so a user who may
// only read the file, or one outside its group, cannot lock it: by its owner, or by root where
// it lets in more than that. Root changes only a lock file as the programs make it (empty, of
// one name), so nothing else is reached through its name.
void keepWritersMode(int fd, int folder, const Guarded& guarded) {
    struct stat held {};
    if (!guarded.usable() || ::fstat(fd, &held) != 0) return;
    // A second name of it, in a folder others may write, could be anyone's file.
    if (struct stat at {}; ::fstat(folder, &at) != 0 || !mayReshape(held, at)) return;
    const struct stat& model = guarded.info();
    const mode_t wanted = lockFileMode(model, LockAccess::Writers);
    const bool tooOpen = (held.st_mode & 0666 & ~wanted) != 0;
    const bool rootMay = ::geteuid() == 0 && tooOpen && held.st_nlink == 1 && held.st_size == 0;
    if (held.st_uid != ::geteuid() && !rootMay) return;
    // Only a member of the group (or root) may give it; the file then keeps the group it has.
    if (held.st_gid != model.st_gid)
        [[maybe_unused]] const int ignored = ::fchown(fd, static_cast<uid_t>(-1), model.st_gid);
    if ((held.st_mode & 07777) != wanted) [[maybe_unused]] const int ignored = ::fchmod(fd, wanted);
}

// Gives the file `fd` is a descriptor of the name `name` in `folder`: 0, or the errno.
int linkDescriptor(int fd, int folder, const std::string& name) {
    if (::linkat(AT_FDCWD, descriptorPath(fd).c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT) return errno;
    // No /proc: by the descriptor itself (which needs more privilege).
    return ::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

bool noHardLinks(int error) { return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == EMLINK; }

// Makes the lock file `name` in `folder` when it is missing. Its mode is set before it has its
// name, which is then given to it by its descriptor, so no other user ever meets it with the
// creator's umask and no name another user may swap is followed; when another process made it
// meanwhile, that one stays.
void createSharedLockFile(int folder, const std::filesystem::path& file, const Guarded& guarded, LockAccess access) {
    const std::string name = file.filename().string();
    const struct stat model = guarded.model();
    int fd = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    std::string temp;
    if (fd < 0) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            throw lastError("cannot create lock file " + file.string());
        // A file system without unnamed files: under a new name of its own first.
        static std::atomic<unsigned> counter{0};
        temp = name + ".new." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
        fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, 0600);
        if (fd < 0) throw lastError("cannot create lock file " + file.string());
    }
    // The temporary name goes, where it still is this file (another user may have swapped it).
    const auto dropTemp = [&] {
        struct stat made {}, named {};
        if (!temp.empty() && ::fstat(fd, &made) == 0 && ::fstatat(folder, temp.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            made.st_dev == named.st_dev && made.st_ino == named.st_ino)
            ::unlinkat(folder, temp.c_str(), 0);
    };
    if (!shapeNewLockFile(fd, model, access)) {
        auto error = lastError("cannot set the mode of lock file " + file.string());
        dropTemp();
        ::close(fd);
        throw error;
    }
    const int linkError = linkDescriptor(fd, folder, name);
    dropTemp();
    ::close(fd);
    if (linkError == 0 || linkError == EEXIST) return;
    if (temp.empty() || !noHardLinks(linkError)) {
        errno = linkError;
        throw lastError("cannot create lock file " + file.string());
    }
    // Neither unnamed files nor hard links: made in place; a user that opens it in the instant
    // before its mode is set is told that it cannot be opened.
    fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, 0600);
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
    const int folder = openFolder(file.parent_path(), file);
    // O_CLOEXEC: a started program must not inherit (and so keep) the lock.
    const int fd = ::openat(folder, file.filename().c_str(), O_RDWR | O_CREAT | kOpenFlags, 0600);
    const int error = errno;
    ::close(folder);
    if (fd < 0) {
        errno = error;
        throw lastError("cannot open lock file " + file.string());
    }
    return checkedLockFile(fd, file);
}

LockFileDescriptors openSharedLockFileIn(const std::filesystem::path& file, const std::filesystem::path& guarded,
                                         LockAccess access) {
    const int folder = openFolder(file.parent_path(), file);
    try {
        const Guarded what(folder, file.parent_path(), guarded);
        if (access == LockAccess::Writers) {
            if (const std::string refused = what.writeRefusal(); !refused.empty())
                throw std::runtime_error("lock file " + file.string() + ": only those who may write " + guarded.string() +
                                         " take it, and this user may not (" + refused + ")");
        }
        const std::string name = file.filename().string();
        // Bounded: the file would have to vanish between its creation and the open every time.
        for (int attempt = 0; attempt < 16; ++attempt) {
            int fd = ::openat(folder, name.c_str(), O_RDWR | kOpenFlags);
            int error = fd < 0 ? errno : 0;
            const bool denied = error == EACCES || error == EPERM || error == EROFS;
            // Another user's lock file may be read only for this one, which is all flock needs.
            if (denied) {
                fd = ::openat(folder, name.c_str(), O_RDONLY | kOpenFlags);
                error = fd < 0 ? errno : 0;
            }
            if (fd >= 0) {
                checkedLockFile(fd, file);
                if (access == LockAccess::Writers) keepWritersMode(fd, folder, what);
                return {fd, folder};
            }
            if (error != ENOENT) throw openError(file, error, "");
            createSharedLockFile(folder, file, what, access);
        }
        throw std::runtime_error("lock file " + file.string() + " keeps vanishing");
    } catch (...) {
        ::close(folder);
        throw;
    }
}

int openSharedLockFile(const std::filesystem::path& file, const std::filesystem::path& guarded, LockAccess access) {
    const LockFileDescriptors opened = openSharedLockFileIn(file, guarded, access);
    ::close(opened.folder);
    return opened.fd;
}

std::filesystem::path lockedFileOf(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::path named = std::filesystem::absolute(file, ec);
    if (ec) named = file;
    named = named.lexically_normal();
    if (!named.has_filename()) {
        auto canonical = std::filesystem::weakly_canonical(named, ec);
        return ec ? named : canonical.lexically_normal();
    }
    // Bounded as the system bounds a chain of links.
    for (int links = 0; links <= 40; ++links) {
        const ReachedFolder reached = reachFolder(named.parent_path());
        if (reached.fd < 0) return named;  // opening the lock file says why
        const int folder = reached.fd;
        named = reached.real / named.filename();
        struct stat at {};
        const bool folderSeen = ::fstat(folder, &at) == 0;
        const int fd = ::openat(folder, named.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        ::close(folder);
        if (fd < 0) return named;
        struct stat info {};
        char target[PATH_MAX];
        ssize_t length = -1;
        // The very link looked at is the one read.
        if (folderSeen && ::fstat(fd, &info) == 0 && S_ISLNK(info.st_mode) && linkMayBeFollowed(at, info))
            length = ::readlinkat(fd, "", target, sizeof target);
        ::close(fd);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return named;
        const std::filesystem::path next(std::string(target, static_cast<std::size_t>(length)));
        named = (next.is_absolute() ? next : named.parent_path() / next).lexically_normal();
        if (!named.has_filename()) return named;
    }
    return named;
}

bool lockFileStillNamed(int fd, int folder, const std::filesystem::path& name) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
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

int holdFolderPlace(int folderFd, const std::filesystem::path& folder, std::int64_t place) {
    // A descriptor of its own, of the very folder the lock file was reached through.
    const int fd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
    const ReachedFolder reached = reachFolder(folder);
    if (reached.fd < 0) {
        errno = reached.error;
        throw lastError("cannot open the folder " + folder.string() + " to look at its lock places" + reached.why);
    }
    const int fd = ::openat(reached.fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    const int error = errno;
    ::close(reached.fd);
    if (fd < 0) {
        errno = error;
        throw lastError("cannot open the folder " + folder.string() + " to look at its lock places");
    }
    const bool kept = otherMarkAt(fd, folder, place);
    ::close(fd);
    return kept;
}

int openLockFileToLook(const std::filesystem::path& file) {
    const ReachedFolder reached = reachFolder(file.parent_path().empty() ? "." : file.parent_path());
    if (reached.fd < 0) {
        if (reached.error == ENOENT) return -1;
        throw unusable(file, "cannot reach its folder" + reached.why);
    }
    const std::string name = file.filename().string();
    struct stat info {};
    if (::fstatat(reached.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        ::close(reached.fd);
        if (error == ENOENT) return -1;
        throw openError(file, error, "");
    }
    // A symbolic link is refused by the open, as a program's start refuses it; anything else but a
    // regular file is refused unopened (a FIFO would hold the look up).
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
        ::close(reached.fd);
        throw unusable(file, "not a regular file");
    }
    const int fd = ::openat(reached.fd, name.c_str(), O_RDONLY | kOpenFlags);
    const int error = errno;
    ::close(reached.fd);
    if (fd < 0) {
        if (error == ENOENT) return -1;
        throw openError(file, error, "");
    }
    return checkedLockFile(fd, file);
}

bool lockFileTaken(const std::filesystem::path& file) {
    const int fd = openLockFileToLook(file);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    const int error = errno;
    ::close(fd);
    if (free) return false;
    if (error != EWOULDBLOCK) throw std::system_error(error, std::generic_category(), "cannot look at the lock file " + file.string());
    return true;
}

bool isSharedLockFolder(const std::filesystem::path& folder) {
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0 &&
           (info.st_mode & 0777) == 0777 && info.st_uid == 0;
}

std::filesystem::path machineLockFolder() {
    if (const char* env = std::getenv("CORVANE_LOCK_DIR"); env && *env) return std::filesystem::path(env);
    return isSharedLockFolder("/run/lock") ? "/run/lock" : "/tmp";
}

}  // namespace platform
