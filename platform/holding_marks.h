#pragma once
// What tells one holding of a lock file from the next, to the waits of every process and user.
// Each holding is marked with a byte-range lock of its holder's own process: a classic POSIX lock,
// which the system lists with its owner's process to every user and which no other process can
// put, move or remove, on a file that belongs to the holder's process alone (an anonymous memory
// file that no other user can open, so no one else can stand in a mark's way either), at a byte
// that names the lock file and the taking. The holdings of this process are known here besides,
// marked or not.
//
// A mark names the lock file by its numbers, which anyone can compute, so it tells only the
// holdings of a holder already found apart. Which process holds the very lock file (where the
// system lists other files under its numbers: btrfs) each holding says on the lock file itself:
// a lock of the holder's descriptor at the byte of its process id, its stamp, which only a
// process that may open the lock file can put.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

struct HoldingMark {
    dev_t device = 0;  // of the lock file, as fstat() gives it
    ino_t inode = 0;
    std::uint64_t taking = 0;  // this process's count of its takings; 0: none recorded
    std::int64_t place = -1;   // the mark's byte; -1 when it could not be put
    std::string problem;       // why it could not be put, naming what stands in its way
};

// Records that this process holds the lock of the file `lockFd` is on from now, marks the
// holding and stamps the lock file (the stamp goes when `lockFd`'s last descriptor closes).
HoldingMark markHolding(int lockFd);
// The holding is over: its mark and its record go.
void unmarkHolding(const HoldingMark& mark);
// The taking of this process's holding of the lock file (device, inode), while it holds it.
std::optional<std::uint64_t> ownHolding(dev_t device, ino_t inode);

// Whether the lock file `lockFd` is on bears the stamp of a holding of process `pid` (a lock of
// another open file description at its byte).
bool stampedBy(int lockFd, pid_t pid);
// Whether it bears the stamp of a holding of a process other than `pid`.
bool stampedByAnother(int lockFd, pid_t pid);

// The taking that a lock over bytes `start` to `end` of a holder's mark file stands for, when it
// is a mark of a holding of the lock file (device, inode); none for any other lock.
std::optional<std::uint32_t> markedTaking(dev_t device, ino_t inode, std::int64_t start, std::int64_t end);

}  // namespace platform
