#pragma once
// The files that named locks are taken on (flock), the places on a folder that a line's lock
// holds as well, and the folder of the locks that belong to the machine rather than to one user.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>

namespace platform {

// Who may take a lock kept with what it guards.
enum class LockAccess {
    // Everyone who may read what it guards: flock needs only a read descriptor, so another
    // user's lock file is opened read-only.
    Readers,
    // Only those who may write what it guards (a counter kept in a file), whoever made the lock
    // file and with what mode: a user who may not write it is refused before the lock file is
    // opened, and a lock file is made so that only they may open it.
    Writers,
};

// Lock files lie in folders that other users may write (a group's folder, /run/lock): a lock
// file's folder is reached, and the lock file (and any name made or removed beside it) opened in
// it, as platform::FolderHandle does; what is changed is changed through the file's descriptor.

// A lock file's descriptor, and one of the folder it was reached through (a path descriptor).
struct LockFileDescriptors {
    int fd = -1;
    int folder = -1;
};

// A descriptor on `file` for a lock of this user alone: created 0600 when missing; a symbolic
// link, a FIFO or anything but a regular file is refused. Throws std::system_error /
// std::runtime_error when it cannot be opened.
int openPrivateLockFile(const std::filesystem::path& file);

// A descriptor on `file` for the lock that all who reach `guarded` (its folder or a name in it)
// as `access` says meet, whoever made it: a missing one is made whole, its mode set before it is
// named; one that stands is opened as it is. Throws naming the file, what stands there and whose.
int openSharedLockFile(const std::filesystem::path& file, const std::filesystem::path& guarded,
                       LockAccess access = LockAccess::Readers);
// The same, with the descriptor of the folder the file was reached through (both the caller's
// to close).
LockFileDescriptors openSharedLockFileIn(const std::filesystem::path& file, const std::filesystem::path& guarded,
                                         LockAccess access = LockAccess::Readers);

// The real path of what `file` names, for a lock kept beside it: the file platform::locateFile
// reaches following a link at its name (the one its readers read), so all who name it by any path
// meet. Where a link at its name is not followed (another user's, in a folder it may write), the
// lock lies beside the link, so it cannot lead a lock file out of that folder.
std::filesystem::path lockedFileOf(const std::filesystem::path& file);

// Whether the descriptor still is the file named `name` in `folder` (a descriptor of its
// folder), after a lock was taken on it: a lock file removed and made anew meanwhile is another
// lock.
bool lockFileStillNamed(int fd, int folder, const std::filesystem::path& name);

// Holds `place` on the folder `folderFd` is a descriptor of (`folder` names it, for the list of
// locks and for messages): a place lock, a shared open-file-description lock on the folder's
// byte `place`, released when the answered descriptor closes or its process dies. Answers that
// descriptor (a new one of the same folder), or -1 when another descriptor, of any process,
// holds a place lock there too that keeps the line (platform::placeLocks: a lock there of one
// who may not make files in the folder is none; one that the system reports but its list of
// locks does not show is one; then nothing is held). The folder cannot be removed while it holds
// the line's files, so a place lock outlives the removal of a lock file's name. Throws
// std::system_error when the folder cannot be opened for reading.
int holdFolderPlace(int folderFd, const std::filesystem::path& folder, std::int64_t place);

// Whether another's place lock that keeps the line stands at `place` on `folder` now, judged as
// platform::holdFolderPlace judges one, without holding one. Throws std::system_error when the
// folder cannot be opened for reading.
bool folderPlaceKept(const std::filesystem::path& folder, std::int64_t place);

// The place on its folder of a lock file's name.
std::int64_t folderPlaceOf(const std::filesystem::path& file);

// A read descriptor on the lock file `file` to look at its lock, or -1 when nothing stands there:
// nothing is made, a symbolic link is not followed, and anything but a regular file is refused
// without being opened (a FIFO there makes no one wait). Throws std::runtime_error naming the
// file, what stands there and whose it is, as platform::openSharedLockFile does.
int openLockFileToLook(const std::filesystem::path& file);

// Whether a process holds the flock of `file` now, asked of the file itself with a shared lock
// tried for an instant (a holder's is exclusive; two looks exclude no one); false when nothing
// stands there. Opens as platform::openLockFileToLook does, and throws as it does or with the
// system's error when the file cannot be asked.
bool lockFileTaken(const std::filesystem::path& file);

// Whether `folder` is one that every user may make files in and none may take another's from:
// a sticky folder of root's that everyone may write, and no symbolic link.
bool isSharedLockFolder(const std::filesystem::path& folder);

// The folder of the machine's locks, shared by every user: env CORVANE_LOCK_DIR when set,
// else /run/lock when it is a shared lock folder (isSharedLockFolder), else /tmp. The choice
// depends on the machine only, never on the user, so every user's programs meet in one folder.
std::filesystem::path machineLockFolder();

}  // namespace platform
