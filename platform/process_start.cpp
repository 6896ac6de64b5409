#include "platform/process_start.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace platform {
namespace {

// Children started here that nobody has waited for yet.
struct Unwaited {
    std::mutex mutex;
    std::vector<pid_t> pids;
};

Unwaited& unwaited() {
    static Unwaited u;
    return u;
}

void remember(pid_t pid) {
    auto& u = unwaited();
    std::lock_guard lock(u.mutex);
    u.pids.push_back(pid);
}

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

std::size_t reapFinishedProcesses() {
    auto& u = unwaited();
    std::lock_guard lock(u.mutex);
    std::erase_if(u.pids, [](pid_t pid) {
        int status = 0;
        pid_t r = waitChild(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);  // reaped, or gone (SIGCHLD ignored)
    });
    return u.pids.size();
}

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
        remember(pid);
        return result;
    }

    if (options.timeout) {
        auto deadline = std::chrono::steady_clock::now() + *options.timeout;
        if (!waitForEnd(pid, deadline)) {
            result.timedOut = true;
            remember(pid);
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
