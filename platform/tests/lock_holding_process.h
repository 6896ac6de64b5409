#pragma once
// Another process that takes the flock of a lock file and never lets go, as a station halted
// (SIGSTOP) or hung while it held the lock would: for the tests of bounded waits. Killed and
// reaped when the object goes.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace platform::test_support {

class LockHoldingProcess {
public:
    // `lockFile` must exist (a lock the code under test made, or made for it).
    explicit LockHoldingProcess(const std::filesystem::path& lockFile) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only system calls between fork and the end: the test process has threads.
            ::close(ready[0]);
            const int fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
            const char held = 1;
            if (::write(ready[1], &held, 1) != 1) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char held = 0;
        holds_ = pid_ > 0 && ::read(ready[0], &held, 1) == 1;
        ::close(ready[0]);
    }
    ~LockHoldingProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    LockHoldingProcess(const LockHoldingProcess&) = delete;
    LockHoldingProcess& operator=(const LockHoldingProcess&) = delete;

    bool holds() const { return holds_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool holds_ = false;
};

}  // namespace platform::test_support
