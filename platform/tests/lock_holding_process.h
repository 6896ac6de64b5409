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

#include <filesystem>
#include <functional>

#include "as_other_user.h"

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

// One that holds the flock of a lock file.
class LockHoldingProcess : public HoldingProcess {
public:
    // `lockFile` must exist (a lock the code under test made, or made for it).
    explicit LockHoldingProcess(const std::filesystem::path& lockFile)
        : HoldingProcess([&lockFile] {
              // Only system calls in the child: the test process has threads.
              const int fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
              return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
          }) {}
};

}  // namespace platform::test_support
