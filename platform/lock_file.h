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

// Lock files lie in folders that other users may write (a group's folder, /run/lock): nothing
// here follows a name there. The folder is reached once (never through another user's symbolic
// link, platform::reachFolder), and the lock file (and any name made or removed beside it) is
// reached through that descriptor without following a symbolic link at its name and without
// waiting on a FIFO; what is changed is changed through the file's descriptor.

// A lock file's descriptor, and one of the folder it was reached through (a path descriptor).
struct LockFileDescriptors {
    int fd = -1;
    int folder = -1;
};

// A descriptor on `file` for a lock of this user alone: created 0600 when missing; a symbolic
// link, a FIFO or anything but a regular file is refused. Throws std::system_error /
// std::runtime_error when it cannot be opened.
int openPrivateLockFile(const std::filesystem::path& file);

// A descriptor on `file` for a lock shared by every process and user that reaches `guarded`
// (a file or a folder) as `access` says. A missing one is made, complete and in one step (made
// without a name, or under a new one, and linked to its name by its descriptor), with the
// owner's read and write and, where the creator may give it, the group of `guarded` (of its
// folder while `guarded` is missing); for Readers the group's and others' read bits of
// `guarded`, for Writers read and write for the group and others that may write `guarded`. A
// Writers lock file of this user whose mode or group says otherwise is given that mode and
// group, and so is another user's that lets in more when root opens it; one of another user
// that its mode lets this user read only is opened read-only. An existing one is opened, never
// created over, so a sticky shared folder (/run/lock, /tmp) is safe. Where `guarded` lies in the
// lock file's folder (or is that folder) it is looked at through the folder's descriptor too, a
// symbolic link at its name never followed. Symbolic links and anything but a regular file are
// refused. Throws std::system_error / std::runtime_error naming the file, what stands there and
// its owner when it cannot be opened or made. Lock files are never removed here.
int openSharedLockFile(const std::filesystem::path& file, const std::filesystem::path& guarded,
                       LockAccess access = LockAccess::Readers);
// The same, with the descriptor of the folder the file was reached through (both the caller's
// to close).
LockFileDescriptors openSharedLockFileIn(const std::filesystem::path& file, const std::filesystem::path& guarded,
                                         LockAccess access = LockAccess::Readers);

// The real path of what `file` names, for a lock kept beside it: a symbolic link on the way or at
// its own name followed only where no other user may have put it (platform::linkMayBeFollowed).
// One that another user put at its name (in a folder it may write) is not followed, so it cannot
// lead a lock file out of that folder: the lock then lies beside the link.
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
