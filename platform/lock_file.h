#pragma once
// The files that named locks are taken on (flock), the places on a folder that a line's lock
// holds as well, and the folder of the locks that belong to the machine rather than to one user.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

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

// A descriptor on `file` for a lock of this user alone: created 0600 when missing; a symbolic
// link is refused. Throws std::system_error when it cannot be opened.
int openPrivateLockFile(const std::filesystem::path& file);

// A descriptor on `file` for a lock shared by every process and user that reaches `guarded`
// (a file or a folder) as `access` says. A missing one is made, complete and in one step (a new
// name linked to it), with the owner's read and write and, where the creator may give it, the
// group of `guarded` (of its folder while `guarded` is missing); for Readers the group's and
// others' read bits of `guarded`, for Writers read and write for the group and others that may
// write `guarded`. A Writers lock file of this user whose mode or group says otherwise is given
// that mode and group, and so is another user's that lets in more when root opens it; one of
// another user that its mode lets this user read only is opened read-only. An
// existing one is opened, never created over, so a sticky shared folder (/run/lock,
// /tmp) is safe. Symbolic links and anything but a regular file are refused. Throws
// std::system_error / std::runtime_error naming the file, what stands there and its owner when
// it cannot be opened or made. Lock files are never removed here.
int openSharedLockFile(const std::filesystem::path& file, const std::filesystem::path& guarded,
                       LockAccess access = LockAccess::Readers);

// Marks the holding of the lock just taken on `fd` (a shared mark, an open-file-description lock
// on a byte of the file at a place no other taking uses, released with the descriptor), so a
// waiter tells one holding from the next of the same process (platform::lockFileHolding). Where
// the file takes no mark the holding goes unmarked: the waiter then knows its holder alone.
void markLockHolding(int fd);

// The mark of the holding of `file` (its place), as the system itself reports it on the file
// that `file` names (whatever list of locks it keeps elsewhere); none when no holding marks it
// or the file cannot be opened.
std::optional<std::int64_t> lockHoldingMark(const std::filesystem::path& file);

// Whether a process holds the flock of `file` now, asked of the file itself by taking the lock
// for an instant where it is free (a taker's try in that instant finds it held).
bool lockFileTaken(const std::filesystem::path& file);

// Whether the descriptor still is the file that `file` names (after a lock was taken on it:
// a lock file removed and made anew meanwhile is another lock).
bool lockFileStillNamed(int fd, const std::filesystem::path& file);

// Holds `place` on `folder` (a shared mark, an open-file-description lock on the folder's byte
// `place`, released when the descriptor closes or its process dies) and answers the descriptor,
// or -1 when another descriptor, of any process, holds a mark there too that keeps the line
// (platform::folderMarks: a lock there of one who may not make files in the folder is none; one
// that the system reports but its list of locks does not show is one; then nothing is held).
// The folder cannot be removed while it holds the line's files, so a mark outlives the removal
// of a lock file's name. Throws std::system_error when the folder cannot be opened for reading.
int holdFolderPlace(const std::filesystem::path& folder, std::int64_t place);

// Whether another's mark that keeps the line stands at `place` on `folder` now, judged as
// platform::holdFolderPlace judges one, without holding a mark. Throws std::system_error when
// the folder cannot be opened for reading.
bool folderPlaceKept(const std::filesystem::path& folder, std::int64_t place);

// The place on its folder of a lock file's name.
std::int64_t folderPlaceOf(const std::filesystem::path& file);

// A read descriptor on the lock file `file` to look at its lock, or -1 when nothing stands there:
// nothing is made, a symbolic link is not followed, and anything but a regular file is refused
// without being opened (a FIFO there makes no one wait). Throws std::runtime_error naming the
// file, what stands there and whose it is, as platform::openSharedLockFile does.
int openLockFileToLook(const std::filesystem::path& file);

// The folder of the machine's locks, shared by every user: env CORVANE_LOCK_DIR when set,
// else /run/lock when it is a sticky folder everyone may write, else /tmp. The choice depends
// on the machine only, never on the user, so every user's programs meet in one folder.
std::filesystem::path machineLockFolder();

}  // namespace platform
