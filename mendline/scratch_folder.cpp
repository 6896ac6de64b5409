#include "mendline/scratch_folder.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mendline {

namespace {

constexpr int kAttempts = 8;

// The folder at `path` is still the one `fd` holds (a cleaner may have removed it in between).
bool samePlace(int fd, const std::filesystem::path& path) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

}  // namespace

ScratchFolder::ScratchFolder(const std::filesystem::path& parent, const std::string& prefix, std::string* error) {
    std::string why = "no folder " + parent.string();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::string pattern = (parent / (prefix + "XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) {  // mode 0700
            why = "cannot make a folder in " + parent.string() + ": " + std::strerror(errno);
            break;
        }
        const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 && ::flock(fd, LOCK_EX) == 0 && samePlace(fd, pattern)) {
            m_path = pattern;
            m_lock = fd;
            return;
        }
        // Taken for a dead run's folder and removed between its making and its lock.
        if (fd >= 0) ::close(fd);
        why = "the folder made in " + parent.string() + " went away";
    }
    if (error) *error = why;
}

ScratchFolder::~ScratchFolder() {
    if (m_path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
    ::close(m_lock);
}

std::vector<std::filesystem::path> removeDeadScratch(const std::filesystem::path& parent, const std::string& prefix) {
    std::vector<std::filesystem::path> removed;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(parent, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) != 0 || !e.is_directory(ec) || e.is_symlink(ec)) continue;
        const int fd = ::open(e.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // A live owner holds the lock; the lock is kept while the folder goes.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && samePlace(fd, e.path())) {
            std::error_code gone;
            std::filesystem::remove_all(e.path(), gone);
            if (!gone) removed.push_back(e.path());
        }
        ::close(fd);
    }
    return removed;
}

}  // namespace mendline
