#include "platform/process_start.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace platform {
namespace {

#ifndef P_PIDFD
#define P_PIDFD static_cast<idtype_t>(3)
#endif

int openPidFd(pid_t pid);
pid_t waitChild(pid_t pid, int* status, int flags);

// Children started here that nobody has waited for. Each is reaped by the next sweep (reap());
// a watched one also by a thread of the process's own as soon as it ends, so it never stays a
// zombie however long this process runs. That thread waits on each watched child's pidfd
// (exactly that process, whoever else waits for children), or looks every kReaperLook on kernels
// without pidfds.
class Unwaited {
public:
    static constexpr std::chrono::milliseconds kReaperLook{250};

    void add(pid_t pid, bool watched) {
        const int pidfd = openPidFd(pid);
        std::lock_guard lock(mutex_);
        children_.push_back({pid, pidfd, watched});
        if (!watched) return;
        if (!running_) {
            running_ = true;
            // Lives as long as the process: children can end at any time.
            std::thread([this] { loop(); }).detach();
        }
        if (wakeFd_ >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] ssize_t written = ::write(wakeFd_, &one, sizeof one);
        }
    }

    // Reaps every child that has ended; answers how many remain.
    std::size_t reap() {
        std::lock_guard lock(mutex_);
        std::erase_if(children_, [](const Child& c) { return reaped(c); });
        return children_.size();
    }

    Unwaited() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

private:
    struct Child {
        pid_t pid;
        int pidfd;  // -1 without pidfds
        bool watched;
    };

    // Reaps the child when it has ended (or it is gone: reaped by someone else, SIGCHLD
    // ignored); then closes its pidfd.
    static bool reaped(const Child& c) {
        bool gone = false;
        siginfo_t info{};
        int r = -1;
        if (c.pidfd >= 0) r = ::waitid(P_PIDFD, static_cast<id_t>(c.pidfd), &info, WEXITED | WNOHANG);
        if (c.pidfd >= 0 && !(r < 0 && errno == EINVAL)) {
            gone = (r == 0 && info.si_pid != 0) || (r < 0 && errno == ECHILD);
        } else {  // no pidfd, or a kernel that cannot wait on one
            int status = 0;
            const pid_t ended = waitChild(c.pid, &status, WNOHANG);
            gone = ended == c.pid || (ended < 0 && errno == ECHILD);
        }
        if (gone && c.pidfd >= 0) ::close(c.pidfd);
        return gone;
    }

    void loop() {
        std::vector<pollfd> watched;
        for (;;) {
            bool looking = false;
            watched.clear();
            if (wakeFd_ >= 0) watched.push_back({wakeFd_, POLLIN, 0});
            {
                std::lock_guard lock(mutex_);
                for (const Child& c : children_) {
                    if (!c.watched) continue;
                    if (c.pidfd >= 0) watched.push_back({c.pidfd, POLLIN, 0});
                    else looking = true;
                }
            }
            const int timeout = looking || wakeFd_ < 0 ? int(kReaperLook.count()) : -1;
            if (::poll(watched.data(), nfds_t(watched.size()), timeout) > 0 && wakeFd_ >= 0 &&
                (watched.front().revents & POLLIN)) {
                std::uint64_t count = 0;
                [[maybe_unused]] ssize_t got = ::read(wakeFd_, &count, sizeof count);
            }
            reap();
        }
    }

    std::mutex mutex_;
    std::vector<Child> children_;
    bool running_ = false;
    const int wakeFd_;
};

Unwaited& unwaited() {
    // Never destroyed: its thread may still look at it while the process exits.
    static Unwaited* u = new Unwaited;
    return *u;
}

void remember(pid_t pid, bool watched) { unwaited().add(pid, watched); }

void describeStatus(int status, ProcessResult& result) {
    result.finished = true;
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.exitCode = 128 + WTERMSIG(status);
        result.error = std::string("ended by signal ") + std::to_string(WTERMSIG(status)) + " (" +
                       ::strsignal(WTERMSIG(status)) + ")";
    }
}

// waitpid for our own child, retried on EINTR. Answers the pid, 0 (still running) or -1.
pid_t waitChild(pid_t pid, int* status, int flags) {
    for (;;) {
        pid_t r = ::waitpid(pid, status, flags);
        if (r >= 0 || errno != EINTR) return r;
    }
}

int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Waits until `pid` ends or the deadline passes; answers true when it ended (not yet reaped).
bool waitForEnd(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    int pidfd = openPidFd(pid);
    if (pidfd >= 0) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Round up so the wait never ends early.
            int ms = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 1 << 30));
            pollfd p{pidfd, POLLIN, 0};
            int r = ::poll(&p, 1, ms);
            if (r > 0) {
                ::close(pidfd);
                return true;
            }
            if (r == 0 && std::chrono::steady_clock::now() >= deadline) {
                ::close(pidfd);
                return false;
            }
            if (r < 0 && errno != EINTR) break;  // fall back to polling
        }
        ::close(pidfd);
    }
    // No pidfd (old kernel or a filter): look with WNOHANG, sleeping 1 ms doubling to 50 ms.
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::size_t reapFinishedProcesses() { return unwaited().reap(); }

ProcessResult startProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args, const ProcessOptions& options) {
    ProcessResult result;
    reapFinishedProcesses();
    if (!program.is_absolute()) {
        result.error = "refused to start \"" + program.string() + "\": not an absolute path";
        return result;
    }

    SpawnSetup setup;
    if (options.hidden) {
        posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors of this process (lock files, sockets) stay here, even ones opened without
    // O_CLOEXEC: a child holding a lock file open would keep the lock after we die.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argvText;
    argvText.reserve(args.size() + 1);
    argvText.push_back(program.string());
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(),
                           environ);
    if (rc != 0) {
        result.error = "cannot start " + program.string() + ": " + std::strerror(rc);
        return result;
    }
    result.started = true;
    result.pid = pid;
    if (!options.wait) {
        remember(pid, options.detached);
        return result;
    }

    if (options.timeout) {
        auto deadline = std::chrono::steady_clock::now() + *options.timeout;
        if (!waitForEnd(pid, deadline)) {
            result.timedOut = true;
            remember(pid, true);
            return result;
        }
    }
    int status = 0;
    if (waitChild(pid, &status, 0) == pid) {
        describeStatus(status, result);
    } else {
        result.error = std::string("cannot wait for ") + program.string() + ": " +
                       std::strerror(errno);
    }
    return result;
}

std::vector<std::string> splitCommandLine(std::string_view commandLine) {
    std::vector<std::string> args;
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    for (char c : commandLine) {
        if (c == '"') {
            quoted = !quoted;
            inArgument = true;  // "" alone is an empty argument
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
                               c == '\f')) {
            if (inArgument) args.push_back(std::move(current));
            current.clear();
            inArgument = false;
        } else {
            current += c;
            inArgument = true;
        }
    }
    if (inArgument) args.push_back(std::move(current));
    return args;
}

}  // namespace platform
