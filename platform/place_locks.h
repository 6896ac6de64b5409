#pragma once
// The locks that stand on a folder at a line's place (platform::holdFolderPlace), and who holds
// them. Anyone who may read a folder can put a read lock on it; only a lock of one who may make
// files in the folder (who could make and remove the line's lock file there) keeps the line.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace platform {

struct PlaceLock {
    // Its process, when the system names it to this one: a POSIX lock's in /proc/locks to
    // everyone; an open-file-description lock's only through the descriptors this process may
    // see (its user's processes; every one for root).
    std::optional<pid_t> pid;
    // Its user (file-system id), when the process is named.
    std::optional<uid_t> uid;
    // Keeps the line: its holder may make files in the folder, or (holder unnamed) no one may
    // read the folder who may not also write it, or another user than this one may write it
    // (the holder may be a program of the line that this user is not shown).
    bool keeps = false;
    // The lock a line's program makes (a read lock of its own descriptor at the place alone);
    // any other is some other program's lock over the place.
    bool linesOwnForm = false;
    // Its holder is not named, and users who may not make files in the folder may read it (and so
    // lock it): it may be a process of none of those who run the line.
    bool mayBeOutsider = false;
};

// Whether users who may not make files in the folder that `folder` (a stat's answer) describes may
// read it, and so lock it.
bool othersMayLock(const struct stat& folder);

// Every lock at `place` on `folder` but the one on this process's descriptor `ownFd` (-1: none).
std::vector<PlaceLock> placeLocks(const std::filesystem::path& folder, std::int64_t place, int ownFd = -1);

// The first of them that keeps the line, if any.
std::optional<PlaceLock> keepingPlaceLock(const std::filesystem::path& folder, std::int64_t place, int ownFd = -1);

}  // namespace platform
