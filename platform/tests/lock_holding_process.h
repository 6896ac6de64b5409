#pragma once
// Another process that takes something (a lock) and never lets go, as a station halted (SIGSTOP)
// or hung while it held it would: for the tests of bounded waits and of who is told what. Killed
// and reaped when the object goes.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <functional>

#include "as_other_user.h"
#include "platform/holding_tags.h"

namespace platform::test_support {

class HoldingProcess {
public:
    // `take` runs in the forked child, which holds what it took once it returns true; then it
    // does `meanwhile` over and over, if given, until it is killed.
    explicit HoldingProcess(const std::function<bool()>& take, const std::function<void()>& meanwhile = {}) {
        start(nullptr, take, meanwhile);
    }
    // The child as `user` (the test runs as root).
    HoldingProcess(const OtherUser& user, const std::function<bool()>& take, const std::function<void()>& meanwhile = {}) {
        start(&user, take, meanwhile);
    }
    ~HoldingProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    HoldingProcess(const HoldingProcess&) = delete;
    HoldingProcess& operator=(const HoldingProcess&) = delete;

    bool holds() const { return holds_; }
    pid_t pid() const { return pid_; }

private:
    void start(const OtherUser* user, const std::function<bool()>& take, const std::function<void()>& meanwhile) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            if (user) {
                const gid_t groups[] = {user->gid};
                ::umask(user->umask);
                if (::setgroups(1, groups) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0) ::_exit(125);
                // As a program the user started is: its user sees its descriptors (a change of
                // user hides them).
                ::prctl(PR_SET_DUMPABLE, 1);
            }
            if (!take()) ::_exit(1);
            const char held = 1;
            if (::write(ready[1], &held, 1) != 1) ::_exit(1);
            for (;;) {
                if (meanwhile) meanwhile();
                else ::pause();
            }
        }
        ::close(ready[1]);
        char held = 0;
        holds_ = pid_ > 0 && ::read(ready[0], &held, 1) == 1;
        ::close(ready[0]);
    }

    pid_t pid_ = -1;
    bool holds_ = false;
};

// A descriptor holding the flock of `file` (waited for), or -1. Only system calls, for a child
// forked from the test process, which has threads.
inline int flockedOn(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) == 0) return fd;
    ::close(fd);
    return -1;
}

// One that holds the flock of a lock file.
class LockHoldingProcess : public HoldingProcess {
public:
    // `lockFile` must exist (a lock the code under test made, or made for it).
    explicit LockHoldingProcess(const std::filesystem::path& lockFile)
        : HoldingProcess([&lockFile] { return flockedOn(lockFile) >= 0; }) {}
};

// Has a process of its own stop this one (SIGSTOP, as a paused machine is) for `stopped` and
// continue it; returns once it was continued. False when no such process could be started.
inline bool stopThisProcessFor(std::chrono::seconds stopped) {
    int go[2], done[2];
    if (::pipe(go) != 0) return false;
    if (::pipe(done) != 0) {
        ::close(go[0]);
        ::close(go[1]);
        return false;
    }
    const struct timespec pause {static_cast<time_t>(stopped.count()), 0};
    const pid_t stopper = ::fork();
    if (stopper == 0) {
        // Only system calls in the child: the test process has threads.
        char byte = 0;
        const pid_t parent = ::getppid();
        if (::read(go[0], &byte, 1) != 1) ::_exit(1);
        ::kill(parent, SIGSTOP);
        ::nanosleep(&pause, nullptr);
        ::kill(parent, SIGCONT);
        ::_exit(::write(done[1], &byte, 1) == 1 ? 0 : 1);
    }
    char byte = 0;
    const bool continued = stopper > 0 && ::write(go[1], "x", 1) == 1 && ::read(done[0], &byte, 1) == 1;
    if (stopper > 0) ::waitpid(stopper, nullptr, 0);
    for (int fd : {go[0], go[1], done[0], done[1]}) ::close(fd);
    return continued;
}

// This process's file of holding tags (platform::tagHolding makes it at the first holding), or
// -1 while there is none. `ownLocks`: the one this process has tags on (a forked process keeps
// its parent's open beside its own).
inline int holdingTagsFile(bool ownLocks = false) {
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link;
        if (std::filesystem::read_symlink(fd.path(), link).string().rfind("/memfd:corvane-lock-tags", 0) != 0) continue;
        const std::string name = fd.path().filename().string();
        if (ownLocks) {
            std::ifstream fdinfo("/proc/self/fdinfo/" + name);
            bool locked = false;
            for (std::string line; std::getline(fdinfo, line);) locked = locked || line.rfind("lock:", 0) == 0;
            if (!locked) continue;
        }
        return std::stoi(name);
    }
    return -1;
}

// Tags of the lock file that `fd` is a descriptor of (any descriptor: numbers are all a tag
// needs), put anew and taken away every 100 ms, as another user could forge them on a file of its
// own. For a HoldingProcess: first() as its take, next() as what it does meanwhile.
class ForgedTags {
public:
    explicit ForgedTags(const int& fd) : fd_(fd) {}
    bool first() {
        tag_ = platform::tagHolding(fd_);
        return tag_.problem.empty();
    }
    void next() {
        const platform::HoldingTag next = platform::tagHolding(fd_);
        platform::untagHolding(tag_);
        tag_ = next;
        const struct timespec pause {0, 100'000'000};
        ::nanosleep(&pause, nullptr);
    }

private:
    const int& fd_;
    platform::HoldingTag tag_;
};

// One that locks all of this process's file of holding tags for writing (as another process of
// its user could, through /proc), so no holding of this process can be tagged while it lives.
class TagBlockingProcess : public HoldingProcess {
public:
    explicit TagBlockingProcess(int tagsFile)
        : HoldingProcess([tagsFile] {
              struct flock all {};
              all.l_type = F_WRLCK;
              all.l_whence = SEEK_SET;
              return ::fcntl(tagsFile, F_SETLK, &all) == 0;
          }) {}
};

}  // namespace platform::test_support
