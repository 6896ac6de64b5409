#pragma once
// A lock shared by name between the threads of this process and other processes: of this user
// (in the runtime folder), or of everyone who reaches what it guards (kept with it).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/holding_tags.h"
#include "platform/lock_file.h"
#include "platform/lock_holder.h"

namespace platform {

// How a bounded wait for a lock that others take in turn ended.
enum class LockWaitEnd {
    Taken,
    Stuck,    // one holding kept it past the bound (its holder stopped or hung)
    Stopped,  // the caller's stop came first
};

// flock on runtimeFolder()/"<name>.lock", or on a lock file kept with what the lock guards.
// Every acquisition opens its own descriptor, so two threads of one process exclude each other
// as two processes do; the kernel releases the lock when the holder's process dies. Not
// recursive: locking it again from the holding thread blocks (as std::mutex would). Satisfies
// Lockable, plus try_lock_for.
//
// One object may be shared by several threads, or each may make its own with the same name.
// unlock() is for the thread that holds the lock; unlocking a lock not held does nothing.
class NamedLock {
public:
    // A lock of this user's programs, in the runtime folder. Throws std::invalid_argument for
    // an empty name.
    explicit NamedLock(std::string name);
    // A lock kept with what it guards: taken on `file`, shared by every process and user that
    // reaches `guarded` as `access` says (platform::openSharedLockFile says how the file is made).
    NamedLock(std::string name, std::filesystem::path file, std::filesystem::path guarded,
              LockAccess access = LockAccess::Readers);
    // The lock `name` of what `file` holds, beside it: "<folder>/.<file name>.<name>.lock" of
    // the file's real path (platform::lockedFileOf), so every process that names the file, by
    // any path, takes one lock.
    static std::unique_ptr<NamedLock> beside(const std::filesystem::path& file, std::string name,
                                             LockAccess access = LockAccess::Readers);
    // The lock `name` of a folder (a drive), inside it: "<folder>/<name>.lock".
    static std::unique_ptr<NamedLock> inFolder(const std::filesystem::path& folder, std::string name);
    // A line's lock: taken on `file`, and held on the folder it lies in as well, at a place of
    // its name (platform::holdFolderPlace). The folder outlives the file's name, so a program that
    // takes a new file after the name was removed still finds the line held; the file itself may
    // be removed at any time. Only those who may make files in the folder take it (as the place
    // locks that keep the line are theirs alone): one who may only read the folder cannot open
    // the file to lock the line out.
    static std::unique_ptr<NamedLock> pinned(std::string name, std::filesystem::path file);
    ~NamedLock();
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    // lock() blocks in the kernel (no polling); throws std::system_error / std::runtime_error
    // when the lock file cannot be opened or locked.
    void lock();
    bool try_lock();
    // Waits at most `timeout`: polls with a non-blocking flock, sleeping 1 ms and doubling to
    // at most 50 ms between attempts, so the wait ends on time without a helper thread or signal.
    bool try_lock_for(std::chrono::milliseconds timeout);
    // A wait for a lock that others take in turn, each for a bounded time: it outlasts a queue of
    // any length, and ends Stuck once one holding has kept the lock `stuckAfter` (a stopped or hung
    // holder fails its waiters, never hangs them), or when `stop` says so; `untold` hears once of
    // holders it cannot tell apart. How holdings are told apart: docs/lock-internals.md.
    LockWaitEnd lockUnlessStuck(std::chrono::milliseconds stuckAfter, const std::function<bool()>& stop = {},
                                const std::function<void(const LockHolding&)>& untold = {});
    // The holding that the last wait of this object ended Stuck on, as that wait judged it
    // (describeHolding and holdingAdvice say it).
    LockHolding stuckHolding() const;
    // That holding as a refusal says it: "is held by pressline, process 4242 of user lkuser1
    // (uid 1001), stopped for longer than 30000 ms; continue it (kill -CONT 4242) or end it".
    std::string stuckText(std::chrono::milliseconds bound) const;
    // While this object holds the lock: why the holding goes untagged, naming what stands in its
    // tag's way where the system tells (other programs' waits then count this process's holdings
    // one after another as one); empty while it is tagged.
    std::string tagProblem() const;
    void unlock();

    const std::string& name() const { return name_; }
    // The process that holds the lock now, when the system tells (platform::lockFileHolder;
    // for a pinned lock whose file was removed, platform::folderPlaceHolder).
    std::optional<pid_t> holder() const;
    // The holder for a refusal: "pressline, process 4242 of user lkuser1 (uid 1001)", or what is known.
    std::string holderText() const;
    // The lock file. In the runtime folder it is named after the lock (every character outside
    // [A-Za-z0-9_-] written as %XX, so no name can leave the folder and no two names share a file).
    std::filesystem::path filePath() const;

    // File name used for a lock name (exposed for tests and diagnostics).
    static std::string fileNameFor(const std::string& name);

private:
    enum class Try { Taken, Busy, Replaced };
    LockFileDescriptors openLockFile() const;
    // Whether a lock taken on `opened` is this lock: a shared lock file removed and made anew
    // while it was waited for is another file.
    bool stillNamed(const LockFileDescriptors& opened) const;
    // With the lock of `opened` taken: holds it as this lock (its place on its folder too, for
    // pinned locks) and adopts the descriptors; Busy when another holder has the place (a holder
    // whose file was removed), Replaced when the file is no longer the one named.
    Try settle(LockFileDescriptors& opened);
    // One non-blocking attempt.
    Try tryOnce(LockFileDescriptors& opened);
    // Attempts until `timeout`, opening the file now named when it was replaced.
    bool takeWithin(LockFileDescriptors& opened, std::chrono::milliseconds timeout, int& reopens);
    // The holding of the lock file `opened` is on, as a wait sees it.
    LockHolding holdingOf(const LockFileDescriptors& opened) const;
    // The holder of a pinned lock's place on its folder (its file removed); none for a lock
    // that is not pinned.
    std::optional<pid_t> placeHolder() const;

    std::string name_;
    std::filesystem::path file_;     // empty: in the runtime folder
    std::filesystem::path guarded_;
    LockAccess access_ = LockAccess::Readers;
    bool pinned_ = false;
    mutable std::mutex fdMutex_;  // guards what follows: set by the thread that took the lock, read by unlock()
    int fd_ = -1;
    int placeFd_ = -1;
    HoldingTag tag_;
    LockHolding stuck_;
};

}  // namespace platform
