#pragma once
// Who holds a lock, and what stands at a lock's path, as the system shows them: for a refusal
// that names its cause.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The process that holds the flock on `file` (as /proc/locks tells it); none when it is free,
// the file is missing or the holder is not visible from this process.
std::optional<pid_t> lockFileHolder(const std::filesystem::path& file);

// What a waiter sees of the holding of a lock file: who holds it, as the system names the holder
// (the process holding its flock, and that process's start, so a later process given the same
// id is another holder), and what tells that holder's holdings apart: the tags it puts on them
// (platform::tagHolding), or for this process its own record of them.
struct LockHolding {
    enum class By {
        Nobody,       // no holder was found (it let go meanwhile)
        ThisProcess,  // a thread of this process
        Process,      // another process the system names
        Unnamed,      // a process the system does not name to this one (another pid namespace)
        Untold,       // one of `candidates`: processes whose flocks the system lists under the lock
                      // file's numbers (files of other btrfs subvolumes share them), which this
                      // process cannot tell apart
    };
    By by = By::Nobody;
    pid_t pid = 0;                       // ThisProcess, Process
    std::optional<std::uint64_t> start;  // Process: its start, in clock ticks after the boot, where
                                         // this user's /proc shows it
    std::vector<std::uint32_t> tags;     // Process: the turns its tags of this lock file stand for
    std::string tagsFile;                // Process: the file they stand on, as the system lists it
                                         // (a process given the id of an ended one has another)
    // Process: the process that took the lock, where `pid` holds it through a descriptor that one
    // handed on (a child it started, a process sharing its descriptors); 0 when `pid` took it.
    pid_t takenBy = 0;
    // Process: `pid` took the lock but holds no descriptor of it now (it ended, say): a process it
    // handed its descriptor to, which this user is not shown, holds it.
    bool handedOn = false;
    std::uint64_t turn = 0;              // ThisProcess: its turn (0: none of its holdings has it)
    std::vector<LockHolding> candidates; // Untold: each as Process (or Unnamed)
    // Each holding of this holder is told from the next.
    bool toldApart() const;
    bool operator==(const LockHolding&) const = default;
};
// Whether `now` is still the holding `before` was: the same holder, and no tag of a turn
// `before` did not have (a tag gone counts for nothing: only a holder's new turn puts one).
bool sameHolding(const LockHolding& before, const LockHolding& now);
// The holding of the lock file that `fd` (a descriptor of this process) is on.
LockHolding lockFileHolding(int fd);
// The holder of a holding for a refusal: "pressline, process 4242 of user lkuser1 (uid 1001)"
// (", stopped" when it is), "this program itself (process 4242)", "process 4242, which has ended
// since", "a process of another user that this user cannot see (process 4242)", "a process the
// system does not name to this user", "one of ...".
std::string describeHolding(const LockHolding& holding);
// What to do about a holding kept past its bound ("; continue it (kill -CONT 4242) or end it"),
// and a holder that tags none of its holdings said as such; empty when there is nothing to add.
std::string holdingAdvice(const LockHolding& holding);

// A process's state and start, from /proc/<pid>/stat (readable by every user).
struct ProcessStat {
    char state = '?';         // R, S, D, T (stopped), t (stopped by a tracer), Z, ...
    std::uint64_t start = 0;  // clock ticks after the boot
};
std::optional<ProcessStat> processStat(pid_t pid);

// A process that holds a place lock keeping the line at `place` on `folder`
// (platform::holdFolderPlace and platform::keepingPlaceLock), when the system names it to this
// process (place_locks.h).
std::optional<pid_t> folderPlaceHolder(const std::filesystem::path& folder, std::int64_t place);

// "pressline, process 4242 of user lkuser1 (uid 1001)": the program's name and its user where
// the system shows them ("process 4242" alone when it shows neither).
std::string describeProcess(pid_t pid);

// A user's name and id: "lkuser1 (uid 1001)", or "uid 1001" when the name is unknown.
std::string describeUser(uid_t uid);

// A group's name, when the group database knows it.
std::optional<std::string> groupName(gid_t gid);

// A group's name and id: "corvane (gid 1005)", or "gid 1005" when the name is unknown.
std::string describeGroup(gid_t gid);

// Whose a file is and its mode, as stat tells them: "user root (uid 0), group corvane (gid 1005),
// mode 2770".
std::string describeOwnership(const struct stat& info);

// What a file is, whose (user and group) and its mode: "a folder of user root (uid 0), group
// corvane (gid 1005), mode 2770".
std::string describeOwnedFile(const struct stat& info);

// What stands at `path`, not followed: "a FIFO of user lkuser2 (uid 1002), mode 0600"; empty
// when nothing does.
std::string describeFileAt(const std::filesystem::path& path);
// The same of what `info` (an lstat's or an fstat's answer) describes.
std::string describeFile(const struct stat& info);

// The owner of what stands at `path`, not followed; none when nothing does.
std::optional<uid_t> fileOwnerAt(const std::filesystem::path& path);

}  // namespace platform
