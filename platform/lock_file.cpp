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

#include "platform/describe_files.h"
#include "platform/fnv1a.h"
#include "platform/folder_handle.h"
#include "platform/place_locks.h"
#include "platform/path_form.h"

namespace platform {
namespace {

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

// Why FolderHandle::openFile did not open the lock file `file`.
std::runtime_error openRefusal(const std::filesystem::path& file, int error) {
    return error == kNotARegularFile ? unusable(file, "not a regular file") : openError(file, error, "");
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

// The folder `folder` names (the current one when empty), reached as FolderHandle::open reaches
// it; none, with errno and in *why ": " and what stood in the way.
FolderHandle reachLockFolder(const std::filesystem::path& folder, std::string& why) {
    std::error_code ec;
    const std::filesystem::path start =
        folder.empty() ? std::filesystem::current_path(ec) : std::filesystem::absolute(folder, ec);
    if (ec) {
        errno = ec.value();
        return {};
    }
    FolderHandle reached = FolderHandle::open(start, &why);
    if (!reached) why = ": " + why;
    return reached;
}

// The folder of the lock file `file`, or the reason thrown.
FolderHandle lockFolderOf(const std::filesystem::path& file) {
    const std::filesystem::path folder = file.parent_path();
    std::string why;
    FolderHandle reached = reachLockFolder(folder, why);
    if (!reached)
        throw std::system_error(errno, std::generic_category(),
                                "lock file " + file.string() + ": cannot reach the folder " +
                                    (folder.empty() ? std::string(".") : folder.string()) + why);
    return reached;
}

bool sameFolderName(std::filesystem::path a, std::filesystem::path b) {
    const auto normal = [](const std::filesystem::path& p) {
        return p.empty() ? std::filesystem::path(".") : withoutTrailingSeparator(p.lexically_normal());
    };
    return normal(std::move(a)) == normal(std::move(b));
}

// What a lock file guards, the lock file's folder or a name in it, looked at once through the
// folder's descriptor, a symbolic link at its name never followed.
class Guarded {
public:
    Guarded(const FolderHandle& lockFolder, const std::filesystem::path& lockFolderPath,
            const std::filesystem::path& guarded)
        : path_(guarded), folder_(lockFolder.fd()) {
        if (sameFolderName(guarded, lockFolderPath)) {
            fd_ = folder_;
        } else if (sameFolderName(guarded.parent_path(), lockFolderPath)) {
            own_ = Descriptor(::openat(folder_, guarded.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            fd_ = own_.get();
        } else {
            throw std::invalid_argument("lock file in " + lockFolderPath.string() + ": what it guards, " +
                                        guarded.string() + ", is neither its folder nor in it");
        }
        if (fd_ < 0 && errno != ENOENT) error_ = errno;
        if (fd_ >= 0 && ::fstat(fd_, &info_) != 0) error_ = errno;
    }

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
    int folder_ = -1;
    Descriptor own_;
    int fd_ = -1;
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
    if (!mayReshape(held, folder)) return;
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
void createSharedLockFile(const FolderHandle& folder, const std::filesystem::path& file, const Guarded& guarded,
                          LockAccess access) {
    const std::string name = file.filename().string();
    const struct stat model = guarded.model();
    Descriptor fd(::openat(folder.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    std::string temp;
    if (!fd) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            throw lastError("cannot create lock file " + file.string());
        // A file system without unnamed files: under a new name of its own first.
        static std::atomic<unsigned> counter{0};
        temp = name + ".new." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
        fd = folder.openFile(temp, O_WRONLY | O_CREAT | O_EXCL);
        if (!fd) throw lastError("cannot create lock file " + file.string());
    }
    // The temporary name goes, where it still is this file (another user may have swapped it).
    const auto dropTemp = [&] {
        struct stat made {};
        const auto named = temp.empty() ? std::nullopt : folder.stat(temp);
        if (named && ::fstat(fd.get(), &made) == 0 && made.st_dev == named->st_dev && made.st_ino == named->st_ino)
            folder.unlink(temp);
    };
    if (!shapeNewLockFile(fd.get(), model, access)) {
        auto error = lastError("cannot set the mode of lock file " + file.string());
        dropTemp();
        throw error;
    }
    const int linkError = linkDescriptor(fd.get(), folder.fd(), name);
    dropTemp();
    fd.close();
    if (linkError == 0 || linkError == EEXIST) return;
    if (temp.empty() || !noHardLinks(linkError)) {
        errno = linkError;
        throw lastError("cannot create lock file " + file.string());
    }
    // Neither unnamed files nor hard links: made in place; a user that opens it in the instant
    // before its mode is set is told that it cannot be opened.
    fd = folder.openFile(name, O_WRONLY | O_CREAT | O_EXCL);
    if (!fd) {
        if (errno == EEXIST) return;
        throw lastError("cannot create lock file " + file.string());
    }
    if (!shapeNewLockFile(fd.get(), model, access)) throw lastError("cannot set the mode of lock file " + file.string());
}

// With the system's word that another lock stands over the place: whether it keeps the line.
// Only the list of the folder's locks can show that every one is a reader's; a lock the list
// does not show there (a list that names the folder otherwise, or a lock let go meanwhile, which
// the next look finds gone) keeps it.
bool otherPlaceLockKeeps(const std::filesystem::path& folder, std::int64_t place, int ownFd) {
    const std::vector<PlaceLock> locks = placeLocks(folder, place, ownFd);
    return locks.empty() || std::any_of(locks.begin(), locks.end(), [](const PlaceLock& m) { return m.keeps; });
}

// Whether a lock of another open file description than `fd`'s (the folder, opened for reading)
// keeps the line at `place`: first the system's own word that one stands there, then whose it is.
// `fd` is closed when it throws.
bool otherPlaceLockAt(int fd, const std::filesystem::path& folder, std::int64_t place) {
    struct flock other {};
    other.l_type = F_WRLCK;
    other.l_whence = SEEK_SET;
    other.l_start = place;
    other.l_len = 1;
    try {
        if (::fcntl(fd, F_OFD_GETLK, &other) != 0)
            throw lastError("cannot look at the lock places of the folder " + folder.string());
        return other.l_type != F_UNLCK && otherPlaceLockKeeps(folder, place, fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

}  // namespace

int openPrivateLockFile(const std::filesystem::path& file) {
    const FolderHandle folder = lockFolderOf(file);
    // Close-on-exec (as every descriptor openFile gives): a started program must not inherit (and
    // so keep) the lock.
    Descriptor fd = folder.openFile(file.filename().string(), O_RDWR | O_CREAT);
    if (!fd) {
        if (errno == kNotARegularFile) throw unusable(file, "not a regular file");
        throw lastError("cannot open lock file " + file.string());
    }
    return fd.release();
}

LockFileDescriptors openSharedLockFileIn(const std::filesystem::path& file, const std::filesystem::path& guarded,
                                         LockAccess access) {
    const FolderHandle folder = lockFolderOf(file);
    const Guarded what(folder, file.parent_path(), guarded);
    if (access == LockAccess::Writers) {
        if (const std::string refused = what.writeRefusal(); !refused.empty())
            throw std::runtime_error("lock file " + file.string() + ": only those who may write " + guarded.string() +
                                     " take it, and this user may not (" + refused + ")");
    }
    const std::string name = file.filename().string();
    // Bounded: the file would have to vanish between its creation and the open every time.
    for (int attempt = 0; attempt < 16; ++attempt) {
        Descriptor fd = folder.openLockFile(name, O_RDWR);
        // Another user's lock file may be read only for this one, and one with other names is not
        // written: a read descriptor is all flock needs.
        if (!fd && (errno == EACCES || errno == EPERM || errno == EROFS || errno == kFileWithOtherNames))
            fd = folder.openLockFile(name, O_RDONLY);
        if (fd) {
            if (access == LockAccess::Writers) keepWritersMode(fd.get(), folder.fd(), what);
            const int folderFd = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
            if (folderFd < 0) throw lastError("cannot keep the folder of lock file " + file.string());
            return {fd.release(), folderFd};
        }
        if (errno != ENOENT) throw openRefusal(file, errno);
        createSharedLockFile(folder, file, what, access);
    }
    throw std::runtime_error("lock file " + file.string() + " keeps vanishing");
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
    // The file its readers reach; where they are refused (a link another user put at its name),
    // the name itself, and as given where even its folder cannot be reached (opening the lock file
    // says why).
    if (const FileAt at = locateFile(named, nullptr, true)) return at.folder.reached() / at.name;
    if (const FileAt at = locateFile(named)) return at.folder.reached() / at.name;
    return named;
}

bool lockFileStillNamed(int fd, int folder, const std::filesystem::path& name) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::int64_t folderPlaceOf(const std::filesystem::path& file) {
    // Kept below 2^62 so that the place and its length fit an off_t.
    return static_cast<std::int64_t>(fnv1a(file.filename().string()) >> 2);
}

int holdFolderPlace(int folderFd, const std::filesystem::path& folder, std::int64_t place) {
    // A descriptor of its own, of the very folder the lock file was reached through.
    const int fd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw lastError("cannot open the folder " + folder.string() + " to hold a lock's place on it");
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = place;
    lock.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        auto error = lastError("cannot hold a lock's place on the folder " + folder.string());
        ::close(fd);
        throw error;
    }
    // Place locks are shared, so each holder looks for another one once its own stands: of two
    // that come together at least one sees the other, and never do both go on. A lock over the
    // place of one who may not make files in the folder (any reader may take one) is no holder's.
    if (!otherPlaceLockAt(fd, folder, place)) return fd;
    ::close(fd);
    return -1;
}

bool folderPlaceKept(const std::filesystem::path& folder, std::int64_t place) {
    std::string why;
    const FolderHandle reached = reachLockFolder(folder, why);
    if (!reached) throw lastError("cannot open the folder " + folder.string() + " to look at its lock places" + why);
    const int fd = ::openat(reached.fd(), ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw lastError("cannot open the folder " + folder.string() + " to look at its lock places");
    const bool kept = otherPlaceLockAt(fd, folder, place);
    ::close(fd);
    return kept;
}

int openLockFileToLook(const std::filesystem::path& file) {
    std::string why;
    const FolderHandle folder = reachLockFolder(file.parent_path(), why);
    if (!folder) {
        if (errno == ENOENT) return -1;
        throw unusable(file, "cannot reach its folder" + why);
    }
    const std::string name = file.filename().string();
    const auto info = folder.stat(name);
    if (!info) {
        if (errno == ENOENT) return -1;
        throw openError(file, errno, "");
    }
    // A symbolic link is refused by the open, as a program's start refuses it; anything else but a
    // regular file is refused unopened (opening a FIFO would let a writer that waits on it go on).
    if (!S_ISREG(info->st_mode) && !S_ISLNK(info->st_mode)) throw unusable(file, "not a regular file");
    Descriptor fd = folder.openLockFile(name, O_RDONLY);
    if (!fd) {
        if (errno == ENOENT) return -1;
        throw openRefusal(file, errno);
    }
    return fd.release();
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
