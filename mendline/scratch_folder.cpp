#include "mendline/scratch_folder.h"

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mendline {

namespace {

constexpr int kAttempts = 8;

// The folder `name` of `in` is still the one `fd` holds (a cleaner may have removed it in between).
bool samePlace(int fd, const platform::FolderHandle& in, const std::string& name) {
    struct stat held {};
    const auto named = in.stat(name);
    return ::fstat(fd, &held) == 0 && named && held.st_dev == named->st_dev && held.st_ino == named->st_ino;
}

}  // namespace

ScratchFolder::ScratchFolder(const std::filesystem::path& parent, const std::string& prefix, std::string* error) {
    std::string why;
    const platform::FolderHandle in = platform::FolderHandle::open(parent, &why);
    if (!in) {
        if (error) *error = "cannot make a folder in " + parent.string() + ": " + why;
        return;
    }
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    why = "no free name in " + parent.string();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::string name = prefix;
        for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
        platform::FolderHandle made = in.makeChild(name, 0700, false);
        if (!made) {
            if (errno == EEXIST) continue;
            why = "cannot make a folder in " + parent.string() + ": " + std::strerror(errno);
            break;
        }
        if (::flock(made.fd(), LOCK_EX) == 0 && samePlace(made.fd(), in, name)) {
            m_path = parent / name;
            m_folder = std::move(made);
            return;
        }
        // Taken for a dead run's folder and removed between its making and its lock.
        why = "the folder made in " + parent.string() + " went away";
    }
    if (error) *error = why;
}

ScratchFolder::~ScratchFolder() {
    if (m_path.empty()) return;
    platform::removeTreeAt(m_path);
}

// Each folder is opened, locked and emptied through descriptors, never through a link.
std::vector<std::filesystem::path> removeDeadScratch(const std::filesystem::path& parent, const std::string& prefix) {
    std::vector<std::filesystem::path> removed;
    const platform::FolderHandle folder = platform::FolderHandle::open(parent);
    const auto entries = folder ? folder.list() : std::nullopt;
    for (const auto& e : entries.value_or(std::vector<platform::FolderHandle::Entry>{})) {
        if (e.name.rfind(prefix, 0) != 0 || !e.isFolder()) continue;
        const platform::FolderHandle dead = folder.child(e.name);
        if (!dead) continue;
        // A live owner holds the lock; the lock is kept while the folder goes.
        if (::flock(dead.fd(), LOCK_EX | LOCK_NB) == 0 && samePlace(dead.fd(), folder, e.name) &&
            folder.removeTree(e.name))
            removed.push_back(parent / e.name);
    }
    return removed;
}

}  // namespace mendline
