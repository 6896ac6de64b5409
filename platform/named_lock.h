#pragma once
// A lock shared by name between the threads of this process and other processes: of this user
// (in the runtime folder), or of everyone who reaches what it guards (kept with it).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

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
    // may read `guarded` (platform::openSharedLockFile says how the file is made).
    NamedLock(std::string name, std::filesystem::path file, std::filesystem::path guarded);
    // The lock `name` of what `file` holds, beside it: "<folder>/.<file name>.<name>.lock" of
    // the file's real path, so every process that names the file, by any path, takes one lock.
    static std::unique_ptr<NamedLock> beside(const std::filesystem::path& file, std::string name);
    // The lock `name` of a folder (a line), inside it: "<folder>/<name>.lock".
    static std::unique_ptr<NamedLock> inFolder(const std::filesystem::path& folder, std::string name);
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
    void unlock();

    const std::string& name() const { return name_; }
    // The process that holds the lock now, when the system tells (platform::lockFileHolder).
    std::optional<pid_t> holder() const;
    // The lock file. In the runtime folder it is named after the lock (every character outside
    // [A-Za-z0-9_-] written as %XX, so no name can leave the folder and no two names share a file).
    std::filesystem::path filePath() const;

    // File name used for a lock name (exposed for tests and diagnostics).
    static std::string fileNameFor(const std::string& name);

private:
    int openLockFile() const;
    // Whether a lock taken on `fd` is this lock: a shared lock file removed and made anew
    // while it was waited for is another file.
    bool stillNamed(int fd) const;
    void adopt(int fd);

    std::string name_;
    std::filesystem::path file_;     // empty: in the runtime folder
    std::filesystem::path guarded_;
    std::mutex fdMutex_;  // guards fd_: set by the thread that took the lock, read by unlock()
    int fd_ = -1;
};

}  // namespace platform
