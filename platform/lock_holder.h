#pragma once
// Who holds a lock, as the system shows it: for a refusal that names its cause.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/holding_tags.h"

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
    std::optional<TagsFile> tagsFile;    // Process: the file they stand on (a process given the id
                                         // of an ended one has another)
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
// Whether `now` is a later turn of the holder `before` was seen in (a tag of a turn `before` did
// not have): `before` is over, whether or not a second look finds that turn.
bool laterTurn(const LockHolding& before, const LockHolding& now);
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

}  // namespace platform
