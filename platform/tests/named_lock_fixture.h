// The named lock's tests: a runtime folder of their own, and the helper program that takes,
// holds and tries locks from another process (or as another user).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/captured_run.h"
#include "platform/named_lock.h"
#include "listed_locks.h"
#include "platform/process_start.h"
#include "temp_folder.h"

namespace named_lock_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::test_support::describe;
using platform::test_support::kListings;
using platform::test_support::ListedLocks;
using platform::test_support::Listing;

inline fs::path helperProgram() {
    return fs::read_symlink("/proc/self/exe").parent_path() / "platform_named_lock_helper";
}

// Other users reach the test's folder `root`, and `shared` in it is root's and `group`'s, with `mode`.
inline void makeSharedFolder(const fs::path& root, const fs::path& shared, unsigned group, fs::perms mode) {
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::replace);
    fs::create_directory(shared);
    ASSERT_EQ(::chown(shared.c_str(), 0, group), 0);
    fs::permissions(shared, mode, fs::perm_options::replace);
}

// A folder of `user` alone, as another user's runtime folder is.
inline void makeUsersFolder(const fs::path& folder, unsigned user, unsigned group) {
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), user, group), 0);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

class NamedLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = root_ / "run";
        ::setenv("CORVANE_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("CORVANE_RUNTIME_DIR");
    }
    platform::ProcessResult runHelper(const std::vector<std::string>& args) {
        return runHelperIn(runtime_, {}, args);
    }
    // The helper with its own runtime folder and options (--beside, --as) before the mode.
    static platform::ProcessResult runHelperIn(const fs::path& runtime, std::vector<std::string> options,
                                               const std::vector<std::string>& args,
                                               platform::ProcessOptions how = platform::ProcessOptions::waitAtMost(120s)) {
        options.push_back(args[0]);
        options.push_back(runtime.string());
        options.insert(options.end(), args.begin() + 1, args.end());
        return platform::startProcess(helperProgram(), options, how);
    }
    // Another station whose drives take the lock `name` one after another (the helper with its
    // `options`), `turns` times: a turn ends when next() says, which answers once the next turn is
    // taken. A wait that calls next() between two looks sees every turn, and never finds the lock
    // free between two, whatever the machine's pace. Ended and reaped when the object goes.
    class PacedStation {
    public:
        PacedStation(const fs::path& folder, const fs::path& runtime, const std::vector<std::string>& options,
                     const std::string& name, int turns)
            : go_(folder / "go"), done_(folder / "done"), heldSign_(folder / "held"), left_(turns) {
            for (const fs::path& p : {go_, done_, heldSign_}) fs::remove(p);
            if (::mkfifo(go_.c_str(), 0600) != 0 || ::mkfifo(done_.c_str(), 0600) != 0) return;
            // Both ends in this process: no open waits for the other side, and no read for a station
            // that died.
            go_fd_ = ::open(go_.c_str(), O_RDWR | O_CLOEXEC);
            done_fd_ = ::open(done_.c_str(), O_RDWR | O_CLOEXEC);
            if (go_fd_ < 0 || done_fd_ < 0) return;
            run_ = runHelperIn(runtime, options,
                               {"paced", name, heldSign_.string(), std::to_string(turns), go_.string(), done_.string()},
                               platform::ProcessOptions::noWait());
        }
        ~PacedStation() {
            if (run_.started && !reaped_) {
                ::kill(run_.pid, SIGKILL);
                ::waitpid(run_.pid, nullptr, 0);
            }
            for (int fd : {go_fd_, done_fd_})
                if (fd >= 0) ::close(fd);
            for (const fs::path& p : {go_, done_, heldSign_}) fs::remove(p);
        }
        PacedStation(const PacedStation&) = delete;
        PacedStation& operator=(const PacedStation&) = delete;

        // Whether it holds its first turn.
        bool holds() const { return run_.started && appears(heldSign_); }
        // Ends the turn it holds; false once every turn is over.
        bool next() {
            if (left_ == 0) return false;
            char byte = 1;
            if (::write(go_fd_, &byte, 1) != 1) return false;
            // The bound only keeps a station that died from hanging the test.
            struct pollfd done {done_fd_, POLLIN, 0};
            if (::poll(&done, 1, 60'000) != 1 || ::read(done_fd_, &byte, 1) != 1) return false;
            --left_;
            return true;
        }
        // Its exit code once every turn is over (-1: it did not end by itself).
        int ended() {
            int status = 0;
            reaped_ = run_.started && ::waitpid(run_.pid, &status, 0) == run_.pid;
            return reaped_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }

    private:
        const fs::path go_, done_, heldSign_;
        int left_;
        int go_fd_ = -1, done_fd_ = -1;
        platform::ProcessResult run_;
        bool reaped_ = false;
    };

    // A wait for `lock` with a bound of `bound` behind a paced station's `turns` turns (the helper
    // with `options`) takes it once they are over.
    void expectQueueWaitedOut(platform::NamedLock& lock, const std::vector<std::string>& options, int turns,
                              std::chrono::milliseconds bound) {
        PacedStation station(root_, runtime_, options, lock.name(), turns);
        ASSERT_TRUE(station.holds()) << "the station never took the lock";
        int turnsEnded = 0;
        EXPECT_EQ(lock.lockUnlessStuck(bound, [&] { return turnsEnded += station.next(), false; }),
                  platform::LockWaitEnd::Taken);
        lock.unlock();
        EXPECT_EQ(turnsEnded, turns);
        EXPECT_EQ(station.ended(), 0);
    }

    // The helper's try, with what it said (stdout and stderr).
    static platform::CapturedRun tryCaptured(const fs::path& runtime, std::vector<std::string> options,
                                             const std::string& name) {
        options.insert(options.end(), {"try", runtime.string(), name});
        platform::CaptureOptions how;
        how.environment = platform::environmentWithout("CORVANE_");
        how.mergeErrors = true;
        return platform::runCaptured(helperProgram(), options, how);
    }
    // Whether `heldSign` (a helper's word that it holds its lock) appears within a generous bound.
    static bool appears(const fs::path& heldSign) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!fs::exists(heldSign) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        return fs::exists(heldSign);
    }
    // The lock file of the lock `name` kept beside `cfg` for those who may write it (or read it:
    // `access`), made by taking the lock once.
    static fs::path madeLockFile(const fs::path& cfg, const std::string& name,
                                 platform::LockAccess access = platform::LockAccess::Writers) {
        const auto lock = platform::NamedLock::beside(cfg, name, access);
        EXPECT_TRUE(lock->try_lock());
        return lock->filePath();
    }
    // A configuration "shared/line.cfg" of root's and `group`'s alike (mode 0660, its folder 0770),
    // as a group's station has it: only the group's members take its counter's locks.
    fs::path groupConfig(unsigned group) {
        const fs::path shared = root_ / "shared";
        makeSharedFolder(root_, shared, group, fs::perms::owner_all | fs::perms::group_all);
        const fs::path cfg = shared / "line.cfg";
        std::ofstream(cfg) << "[VENDOR]\n";
        EXPECT_EQ(::chown(cfg.c_str(), 0, group), 0);
        EXPECT_EQ(::chmod(cfg.c_str(), 0660), 0);
        return cfg;
    }
    // A runtime folder of another program run (another user's, as far as the lock can tell).
    fs::path otherRuntime(const std::string& name) {
        const fs::path folder = root_ / name;
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
        return folder;
    }
    platform::test_support::TempFolder temp_{"corvane-lock"};
    const fs::path root_ = temp_.path();
    fs::path runtime_;
};

}  // namespace named_lock_test
