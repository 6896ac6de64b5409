#include "platform/lock_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace platform {
namespace {

constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

std::system_error lastError(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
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
        throw std::runtime_error("lock file " + file.string() + " is not a regular file");
    }
    return fd;
}

// Gives a new lock file the group and read bits of what it guards.
bool shapeNewLockFile(int fd, const struct stat& model) {
    if (model.st_gid != ::getegid()) {
        // Only a member of the group may give it; the file then keeps the creator's group.
        [[maybe_unused]] const int ignored = ::fchown(fd, static_cast<uid_t>(-1), model.st_gid);
    }
    return ::fchmod(fd, 0600 | (model.st_mode & 0044)) == 0;
}

// Makes `file` when it is missing. Its mode is set on a new name first and the name linked to
// `file` complete, so no other user ever meets it with the creator's umask; when another
// process made it meanwhile, that one stays.
void createSharedLockFile(const std::filesystem::path& file, const std::filesystem::path& guarded) {
    const std::filesystem::path folder = file.parent_path();
    struct stat model {};
    if (::stat(guarded.c_str(), &model) != 0 && ::stat(folder.c_str(), &model) != 0)
        throw lastError("cannot inspect " + guarded.string() + " for its lock file");

    static std::atomic<unsigned> counter{0};
    const std::filesystem::path temp = folder / (file.filename().string() + ".new." + std::to_string(::getpid()) +
                                                 "." + std::to_string(counter.fetch_add(1)));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, 0600);
    if (fd < 0) throw lastError("cannot create lock file " + file.string());
    const bool shaped = shapeNewLockFile(fd, model);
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
    const bool madeInPlace = shapeNewLockFile(fd, model);
    ::close(fd);
    if (!madeInPlace) throw lastError("cannot set the mode of lock file " + file.string());
}

}  // namespace

int openPrivateLockFile(const std::filesystem::path& file) {
    // O_CLOEXEC: a started program must not inherit (and so keep) the lock.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw lastError("cannot open lock file " + file.string());
    return fd;
}

int openSharedLockFile(const std::filesystem::path& file, const std::filesystem::path& guarded) {
    // Bounded: the file would have to vanish between its creation and the open every time.
    for (int attempt = 0; attempt < 16; ++attempt) {
        int fd = ::open(file.c_str(), O_RDWR | kOpenFlags);
        // Another user's lock file is read only for this one, which is all flock needs.
        if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
            fd = ::open(file.c_str(), O_RDONLY | kOpenFlags);
        if (fd >= 0) return checkedLockFile(fd, file);
        if (errno != ENOENT) throw lastError("cannot open lock file " + file.string());
        createSharedLockFile(file, guarded);
    }
    throw std::runtime_error("lock file " + file.string() + " keeps vanishing");
}

bool lockFileStillNamed(int fd, const std::filesystem::path& file) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::lstat(file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

std::optional<pid_t> lockFileHolder(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    // "1: FLOCK  ADVISORY  WRITE 8090 fe:00:11044421 0 EOF"; a waiter's line has "->" after the
    // number and is passed over.
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, advisory, access, device;
        long pid = 0;
        if (!(fields >> number >> kind) || kind != "FLOCK") continue;
        if (!(fields >> advisory >> access >> pid >> device)) continue;
        unsigned major = 0, minor = 0;
        unsigned long inode = 0;
        if (std::sscanf(device.c_str(), "%x:%x:%lu", &major, &minor, &inode) != 3) continue;
        if (major == ::major(info.st_dev) && minor == ::minor(info.st_dev) && inode == info.st_ino && pid > 0)
            return static_cast<pid_t>(pid);
    }
    return std::nullopt;
}

std::filesystem::path machineLockFolder() {
    if (const char* env = std::getenv("CORVANE_LOCK_DIR"); env && *env) return std::filesystem::path(env);
    struct stat info {};
    const bool shared = ::stat("/run/lock", &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0 &&
                        (info.st_mode & 0777) == 0777;
    return shared ? "/run/lock" : "/tmp";
}

}  // namespace platform
