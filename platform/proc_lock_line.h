#pragma once
// The locks the system lists (/proc/locks, a descriptor's fdinfo) and the objects they stand on.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace platform::detail {

// "FLOCK  ADVISORY  WRITE 8090 fe:00:11044421 0 EOF", after its number; an OFD lock's pid is -1.
// A waiter's line ("->") is no lock held.
struct LockLine {
    std::string kind;    // FLOCK, POSIX, OFDLCK, ...
    std::string access;  // READ, WRITE
    long pid = 0;
    unsigned major = 0, minor = 0;
    unsigned long inode = 0;
    std::string start;
    std::string end;  // a number, or EOF
};

// An object as the system lists its locks: by its inode number and the device of its file
// system, which the mount's line of /proc/self/mountinfo gives. On most file systems that is the
// device stat() gives; on others (btrfs: every subvolume, its top one too) stat() gives a device
// of the object's subvolume, and the objects of all subvolumes, with inode numbers that repeat
// from one subvolume to the next, are listed under the one device.
struct ListedObject {
    struct stat info {};
    unsigned major = 0, minor = 0;
    unsigned long inode = 0;
    // Listed under another device than stat()'s: a line of its device and inode may be another
    // object's (of another subvolume).
    bool shared = false;
};

// The object at `path` (followed); none when it cannot be inspected. Where its mount cannot be
// found its listed device is stat()'s.
std::optional<ListedObject> listedObject(const std::filesystem::path& path);
// The object that descriptor `fd` of this process is on.
std::optional<ListedObject> listedObjectOf(int fd);

bool parseLockLine(std::istringstream& fields, LockLine& line);
// Every lock /proc/locks lists (waiters' lines left out).
std::vector<LockLine> listedLocks();
// Those of `lines` listed under the object's device and inode.
std::vector<LockLine> locksOn(const ListedObject& object, const std::vector<LockLine>& lines);
// Every lock /proc/locks lists under the object's device and inode.
std::vector<LockLine> locksOn(const ListedObject& object);
// The locks that descriptor `fd` of process `pid` holds, from its fdinfo.
std::vector<LockLine> descriptorLocks(const std::filesystem::path& process, const std::string& fd);
bool sameObject(const LockLine& line, const ListedObject& object);
// Whether the lock's range holds byte `place`.
bool covers(const LockLine& line, std::int64_t place);

// What process `pid`, which a line of the object's device and inode names, is seen to hold open:
// this object; another of its numbers and not this one (its lock is then the other's); none of
// them (or it has ended: a lock it took is held through a descriptor it handed on, to a child it
// started say); or its descriptors cannot be seen (another user's process, to one who is not
// root).
enum class OpenOfTheNumber { This, Another, None, Unseen };
OpenOfTheNumber openOfTheNumber(pid_t pid, const ListedObject& object);

// Whether no process of id `pid` lives (in this process's pid namespace): a process this user's
// /proc does not show (another user's, with /proc mounted hidepid=2) lives all the same.
bool processEnded(pid_t pid);

// Each descriptor on the object `info` is of (its device and inode, as stat() gives them) that a
// process shows this one (its user's, every one to root), with the locks held through it (its
// fdinfo); `visit` (process, descriptor, locks) answers whether to look further.
using DescriptorVisit = std::function<bool(pid_t pid, const std::string& fd, const std::vector<LockLine>& locks)>;
void eachDescriptorOn(const struct stat& info, const DescriptorVisit& visit);

// Whether the system holds a byte-range lock over the line's range on the object that `fd` is
// (besides the locks of `fd`'s own open file description).
bool rangeLockedOn(int fd, const LockLine& line);

// For tests: a file system whose list names objects otherwise than stat() does. Each device and
// inode that the system lists (in /proc/locks and a descriptor's fdinfo: `inList`) and that an
// object is found to be listed under (its mount's device, where the mount is found, and its
// inode) passes through `view` before it is used; an empty view leaves them as they are.
using ListingView = std::function<void(unsigned& major, unsigned& minor, unsigned long& inode, bool inList)>;
void setListingView(ListingView view);

}  // namespace platform::detail
