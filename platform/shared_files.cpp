#include "platform/shared_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <exception>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace platform {

void shareAsFolder(int fd, const std::filesystem::path& folder) {
    struct stat dir {}, made {};
    const std::filesystem::path at = folder.empty() ? std::filesystem::path(".") : folder;
    if (::stat(at.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) return;
    if ((dir.st_mode & (S_IWGRP | S_IXGRP)) != (S_IWGRP | S_IXGRP)) return;
    if (::fstat(fd, &made) != 0 || made.st_uid != ::geteuid()) return;
    const bool isFolder = S_ISDIR(made.st_mode);
    if (!isFolder && !S_ISREG(made.st_mode)) return;
    // Only a member of the group (or root) may give it; anyone else leaves the file as made.
    if (made.st_gid != dir.st_gid && ::fchown(fd, static_cast<uid_t>(-1), dir.st_gid) != 0) return;
    const mode_t before = made.st_mode & 07777;
    mode_t mode = before | ((before & (isFolder ? 0700 : 0600)) >> 3);
    if (isFolder && (dir.st_mode & S_ISGID)) mode |= S_ISGID;
    if (mode != before) [[maybe_unused]] const int ignored = ::fchmod(fd, mode);
}

void shareAsFolder(const std::filesystem::path& made) {
    const int fd = ::open(made.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    shareAsFolder(fd, made.parent_path());
    ::close(fd);
}

mode_t currentUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            try {
                return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
            } catch (const std::exception&) {
                break;
            }
        }
    }
    return 022;
}

bool keepWhoMayUse(int fd, const std::filesystem::path& replaced, std::optional<mode_t> wanted) {
    struct stat old {}, now {};
    if (::stat(replaced.c_str(), &old) != 0) {
        if (errno != ENOENT) return false;
        if (::fchmod(fd, wanted ? *wanted & 07777 : 0666 & ~currentUmask()) != 0) return false;
        if (!wanted) shareAsFolder(fd, replaced.parent_path());
        return true;
    }
    if (::fstat(fd, &now) != 0) return false;
    mode_t mode = (wanted ? *wanted : old.st_mode) & 07777;
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
        const bool kept = ::geteuid() == 0 ? ::fchown(fd, old.st_uid, old.st_gid) == 0
                          : now.st_gid == old.st_gid || ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0;
        // The group the file has instead gets what everyone gets, never what the old one had.
        if (!kept) mode = (mode & ~mode_t(S_IRWXG)) | ((mode & S_IRWXO) << 3);
    }
    return ::fchmod(fd, mode) == 0;
}

int openSharedFile(const std::filesystem::path& file, int flags) {
    flags = (flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC;
    // Bounded: the file would have to vanish between each failed creation and the next open.
    for (int attempt = 0; attempt < 16; ++attempt) {
        int fd = ::open(file.c_str(), flags);
        if (fd >= 0 || errno != ENOENT) return fd;
        fd = ::open(file.c_str(), flags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            shareAsFolder(fd, file.parent_path());
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

bool makeSharedFolders(const std::filesystem::path& folder, std::error_code& error) {
    error.clear();
    std::error_code ec;
    if (folder.empty() || std::filesystem::is_directory(folder, ec)) return true;
    const std::filesystem::path parent = folder.parent_path();
    if (!parent.empty() && parent != folder && !makeSharedFolders(parent, error)) return false;
    if (::mkdir(folder.c_str(), 0777) == 0) {
        shareAsFolder(folder);
        return true;
    }
    const int made = errno;
    if (made == EEXIST && std::filesystem::is_directory(folder, ec)) return true;
    error = std::error_code(made == EEXIST ? ENOTDIR : made, std::generic_category());
    return false;
}

namespace {

constexpr std::string_view kTempMarker = ".tmp";

std::string tempNameFor(const std::filesystem::path& target) {
    static std::atomic<unsigned> counter{0};
    static thread_local std::mt19937 random{std::random_device{}()};
    return "." + target.filename().string() + std::string(kTempMarker) + std::to_string(::getpid()) + "_" +
           std::to_string(counter.fetch_add(1)) + "_" + std::to_string(random() % 1000000u);
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::mutex observerMutex;
std::function<void(const std::filesystem::path&)> replaceObserver;

void notifyObserver(const std::filesystem::path& temp) {
    std::function<void(const std::filesystem::path&)> observer;
    {
        std::lock_guard<std::mutex> guard(observerMutex);
        observer = replaceObserver;
    }
    if (observer) observer(temp);
}

}  // namespace

void setReplaceObserver(std::function<void(const std::filesystem::path& temp)> observer) {
    std::lock_guard<std::mutex> guard(observerMutex);
    replaceObserver = std::move(observer);
}

bool isTempOf(std::string_view name, std::string_view fileName) {
    const std::string prefix = "." + std::string(fileName) + std::string(kTempMarker);
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    for (int part = 0; part < 3; ++part) {
        std::size_t digits = 0;
        while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
        if (digits == 0) return false;
        name.remove_prefix(digits);
        if (part < 2) {
            if (name.empty() || name.front() != '_') return false;
            name.remove_prefix(1);
        }
    }
    return name.empty();
}

void removeLeftTemps(const std::filesystem::path& target, std::chrono::seconds leftFor) {
    const auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    const std::string fileName = target.filename().string();
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    const std::time_t now = std::time(nullptr);
    std::error_code ec;
    std::vector<std::string> left;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!isTempOf(name, fileName)) continue;
        const int temp = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (temp < 0) continue;
        struct stat info {};
        // A time stamp may stand a second ahead of std::time (it is finer): with no wait asked,
        // age does not count.
        if (::fstat(temp, &info) == 0 && S_ISREG(info.st_mode) &&
            (leftFor.count() <= 0 || now - info.st_mtime >= leftFor.count()) && ::flock(temp, LOCK_EX | LOCK_NB) == 0)
            left.push_back(name);
        ::close(temp);
    }
    for (const std::string& name : left) ::unlinkat(dir, name.c_str(), 0);
    ::close(dir);
}

bool replaceFile(const std::filesystem::path& target, std::string_view text,
                 const std::function<bool(int fd, const std::filesystem::path& temp)>& beforeRename,
                 std::chrono::seconds leftFor) {
    removeLeftTemps(target, leftFor);
    const auto folder = target.parent_path();
    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = folder / tempNameFor(target);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    if (ok) notifyObserver(temp);
    ok = ok && (!beforeRename || beforeRename(fd, temp)) && ::rename(temp.c_str(), target.c_str()) == 0;
    int saved = errno;
    if (!ok) ::unlink(temp.c_str());
    // Closing releases the temp's lock, now the target's.
    if (::close(fd) != 0 && ok) ok = false, saved = errno;
    errno = saved;
    return ok;
}

}  // namespace platform
