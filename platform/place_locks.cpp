#include "platform/place_locks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/lock_holder.h"
#include "platform/proc_lock_line.h"

namespace platform {
namespace {

using detail::LockLine;

// A lock the system lists, and the process found holding it (when one is).
struct Listed {
    LockLine line;
    std::optional<pid_t> pid;
    bool own = false;
};

bool sameRange(const LockLine& a, const LockLine& b) {
    return a.kind == b.kind && a.access == b.access && a.start == b.start && a.end == b.end;
}

bool isPlaceLock(const LockLine& line) { return line.kind == "POSIX" || line.kind == "OFDLCK"; }

// Every byte-range lock on the folder over `place`, as /proc/locks lists them (to every user).
std::vector<Listed> listedPlaceLocks(const detail::ListedObject& folder, std::int64_t place) {
    std::vector<Listed> locks;
    for (const LockLine& line : detail::locksOn(folder)) {
        if (!isPlaceLock(line) || !detail::covers(line, place)) continue;
        Listed lock{line, std::nullopt};
        if (line.kind == "POSIX" && line.pid > 0) lock.pid = static_cast<pid_t>(line.pid);
        locks.push_back(lock);
    }
    return locks;
}

// Names the open-file-description locks, which /proc/locks lists without a process, through the
// descriptors on the folder that this process may see.
void nameHolders(std::vector<Listed>& locks, const detail::ListedObject& folder, std::int64_t place, int ownFd) {
    const auto unnamed = [&] {
        return std::any_of(locks.begin(), locks.end(), [](const Listed& m) { return !m.pid && !m.own; });
    };
    if (!unnamed()) return;
    const pid_t self = ::getpid();
    detail::eachDescriptorOn(folder.info, [&](pid_t pid, const std::string& fd, const std::vector<LockLine>& lines) {
        const bool own = pid == self && fd == std::to_string(ownFd);
        for (const LockLine& line : lines) {
            if (line.kind != "OFDLCK" || !detail::sameObject(line, folder) || !detail::covers(line, place)) continue;
            const auto listed = std::find_if(locks.begin(), locks.end(), [&](const Listed& m) {
                return !m.pid && !m.own && sameRange(m.line, line);
            });
            if (listed == locks.end()) continue;
            listed->own = own;
            if (!own) listed->pid = pid;
        }
        return unnamed();
    });
}

// Where the folder's device is listed with other subvolumes' objects, leaves out the locks that
// are seen to stand on another folder of the same inode number: a process's whose descriptors
// show that folder and not this one, and one the system does not hold on this folder at all.
void leaveOutOtherFolders(std::vector<Listed>& locks, const std::filesystem::path& path,
                          const detail::ListedObject& folder, int ownFd) {
    if (!folder.shared) return;
    const int fd = ownFd >= 0 ? ownFd : ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::erase_if(locks, [&](const Listed& m) {
        if (m.own) return false;
        if (m.pid && detail::openOfTheNumber(*m.pid, folder) == detail::OpenOfTheNumber::Another) return true;
        return fd >= 0 && !detail::rangeLockedOn(fd, m.line);
    });
    if (fd >= 0 && fd != ownFd) ::close(fd);
}

// The process's user and groups for file access ("Uid:" and "Gid:" give real, effective, saved
// and file-system ids; the last decide).
struct Credentials {
    uid_t uid = 0;
    std::vector<gid_t> groups;
};

std::optional<Credentials> credentialsOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    Credentials who;
    bool uid = false, gid = false;
    for (std::string text; std::getline(status, text);) {
        std::istringstream fields(text);
        std::string key;
        fields >> key;
        unsigned long value = 0, last = 0;
        if (key == "Uid:" || key == "Gid:") {
            int n = 0;
            while (fields >> value) last = value, ++n;
            if (n != 4) return std::nullopt;
            if (key == "Uid:") who.uid = static_cast<uid_t>(last), uid = true;
            else who.groups.push_back(static_cast<gid_t>(last)), gid = true;
        } else if (key == "Groups:") {
            while (fields >> value) who.groups.push_back(static_cast<gid_t>(value));
        }
    }
    if (!uid || !gid) return std::nullopt;
    return who;
}

bool mayWrite(const Credentials& who, const struct stat& folder) {
    constexpr mode_t kOwner = S_IWUSR | S_IXUSR, kGroup = S_IWGRP | S_IXGRP, kOthers = S_IWOTH | S_IXOTH;
    if (who.uid == 0) return true;
    if (who.uid == folder.st_uid) return (folder.st_mode & kOwner) == kOwner;
    if (std::find(who.groups.begin(), who.groups.end(), folder.st_gid) != who.groups.end())
        return (folder.st_mode & kGroup) == kGroup;
    return (folder.st_mode & kOthers) == kOthers;
}

// No one may read the folder (and so lock it) who may not write it: the README's group lock
// folder (2770), or a folder everyone may write (/run/lock).
bool onlyWritersRead(const struct stat& folder) {
    const mode_t mode = folder.st_mode;
    const bool group = !(mode & S_IRGRP) || ((mode & S_IWGRP) && (mode & S_IXGRP));
    const bool others = !(mode & S_IROTH) || ((mode & S_IWOTH) && (mode & S_IXOTH));
    return group && others;
}

// Someone other than this process's user may make files in the folder (its group, others, or
// its owner when that is another): a lock this process cannot name may be a line program's.
bool anotherMayWrite(const struct stat& folder) {
    const mode_t mode = folder.st_mode;
    const auto writes = [mode](mode_t write, mode_t search) { return (mode & write) && (mode & search); };
    if (writes(S_IWGRP, S_IXGRP) || writes(S_IWOTH, S_IXOTH)) return true;
    return folder.st_uid != ::geteuid() && writes(S_IWUSR, S_IXUSR);
}

}  // namespace

bool othersMayLock(const struct stat& folder) { return !onlyWritersRead(folder); }

std::vector<PlaceLock> placeLocks(const std::filesystem::path& folder, std::int64_t place, int ownFd) {
    const auto object = detail::listedObject(folder);
    if (!object) return {};
    const struct stat& info = object->info;
    auto listed = listedPlaceLocks(*object, place);
    nameHolders(listed, *object, place, ownFd);
    leaveOutOtherFolders(listed, folder, *object, ownFd);
    std::vector<PlaceLock> locks;
    const std::string at = std::to_string(place);
    for (const Listed& m : listed) {
        if (m.own) continue;
        PlaceLock lock;
        lock.pid = m.pid;
        const auto who = m.pid ? credentialsOf(*m.pid) : std::nullopt;
        if (who) lock.uid = who->uid;
        lock.keeps = who ? mayWrite(*who, info) : onlyWritersRead(info) || anotherMayWrite(info);
        lock.mayBeOutsider = !who && othersMayLock(info);
        lock.linesOwnForm = m.line.kind == "OFDLCK" && m.line.access == "READ" && m.line.start == at && m.line.end == at;
        locks.push_back(lock);
    }
    return locks;
}

std::optional<PlaceLock> keepingPlaceLock(const std::filesystem::path& folder, std::int64_t place, int ownFd) {
    std::optional<PlaceLock> unnamed;
    for (const PlaceLock& lock : placeLocks(folder, place, ownFd)) {
        if (!lock.keeps) continue;
        if (lock.pid) return lock;
        if (!unnamed) unnamed = lock;
    }
    return unnamed;
}

std::optional<pid_t> folderPlaceHolder(const std::filesystem::path& folder, std::int64_t place) {
    const auto lock = keepingPlaceLock(folder, place);
    return lock ? lock->pid : std::nullopt;
}

}  // namespace platform
