#include "platform/shared_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <fstream>
#include <string>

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

}  // namespace platform
