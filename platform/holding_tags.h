#pragma once
// Tags tell one holding of a lock file from the next to every waiter: a POSIX lock of the holder's
// own process (listed with its pid to all, put or lifted by no one else) on a memory file of its
// own, at the byte of the lock file and the turn. The stamp says whose the lock file itself is: a
// lock on it at the byte of the holder's file of tags, whose locks the system lists under the
// holder's process id as each pid namespace numbers it (an id the holder gives itself is another
// process's in another namespace).
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

struct HoldingTag {
    dev_t device = 0;  // of the lock file, as fstat() gives it
    ino_t inode = 0;
    std::uint64_t turn = 0;  // this process's count of its turns; 0: none recorded
    std::int64_t byte = -1;  // the tag's byte on the tag file; -1 when it could not be put
    std::string problem;     // why it could not be put, naming what stands in its way
};

// Records that this process holds the lock of the file `lockFd` is on from now, tags the
// holding and stamps the lock file (the stamp goes when `lockFd`'s last descriptor closes).
HoldingTag tagHolding(int lockFd);
// The holding is over: its tag and its record go.
void untagHolding(const HoldingTag& tag);
// The turn of this process's holding of the lock file (device, inode), while it holds it.
std::optional<std::uint64_t> ownTurn(dev_t device, ino_t inode);

// A holder's file of tags as the system lists the locks on it: its device's numbers and its inode.
struct TagsFile {
    unsigned major = 0, minor = 0;
    unsigned long inode = 0;
    auto operator<=>(const TagsFile&) const = default;
};

// Whether the lock file `lockFd` is on bears the stamp of a holding whose tags stand on `tags` (a
// lock of another open file description at that file's byte).
bool stampedBy(int lockFd, const TagsFile& tags);
// Whether it bears the stamp of a holding whose tags stand on another file than `tags` (none: on
// any file).
bool stampedByAnother(int lockFd, const std::optional<TagsFile>& tags);

// The turn that a lock over bytes `start` to `end` of a holder's tag file stands for, when it
// is a tag of a holding of the lock file (device, inode); none for any other lock.
std::optional<std::uint32_t> taggedTurn(dev_t device, ino_t inode, std::int64_t start, std::int64_t end);

}  // namespace platform
