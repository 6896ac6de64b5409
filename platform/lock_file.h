#pragma once
// The files that named locks are taken on (flock), and the folder of the locks that belong to
// the machine rather than to one user.
#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace platform {

// A descriptor on `file` for a lock of this user alone: created 0600 when missing; a symbolic
// link is refused. Throws std::system_error when it cannot be opened.
int openPrivateLockFile(const std::filesystem::path& file);

// A descriptor on `file` for a lock shared by every process and user that reaches `guarded`
// (a file or a folder). flock needs only a read descriptor, so a lock file is readable by those
// who may read `guarded` and writable by nobody but its creator: a missing one is made, complete
// and in one step (a new name linked to it), with the owner's read and write, the group and
// others' read bits of `guarded` (of its folder while `guarded` is missing) and, where the
// creator may give it, the group of `guarded`. An existing one is opened, never created over,
// so a sticky shared folder (/run/lock, /tmp) is safe. Symbolic links and anything but a
// regular file are refused. Throws std::system_error with the file named when it cannot be
// opened or made (another user's lock file that this user may not read included). Lock files
// are never removed: removing one would let a second holder lock a new file of the same name.
int openSharedLockFile(const std::filesystem::path& file, const std::filesystem::path& guarded);

// Whether the descriptor still is the file that `file` names (after a lock was taken on it:
// a lock file removed and made anew meanwhile is another lock).
bool lockFileStillNamed(int fd, const std::filesystem::path& file);

// The process that holds the lock on `file` (as /proc/locks tells it); none when it is free,
// the file is missing or the holder is not visible from this process.
std::optional<pid_t> lockFileHolder(const std::filesystem::path& file);

// The folder of the machine's locks, shared by every user: env CORVANE_LOCK_DIR when set,
// else /run/lock when it is a sticky folder everyone may write, else /tmp. The choice depends
// on the machine only, never on the user, so every user's programs meet in one folder.
std::filesystem::path machineLockFolder();

}  // namespace platform
