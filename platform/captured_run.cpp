/*
 * Starts a program with its stdout and stderr on pipes, reads both in one poll loop until each
 * ends, then reaps the child and turns its wait status into an exit code. Anything that fails
 * before the child runs returns early, with `started` false and the reason in `errors`.
 */
#include "platform/captured_run.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

// The pointers lead into the strings' own buffers, so `texts` must outlive the result unchanged;
// the closing null marks the end of argv and envp.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

CapturedRun runCaptured(const std::filesystem::path& program, const std::vector<std::string>& args,
                        const CaptureOptions& options) {
    CapturedRun result;
    if (!program.is_absolute()) {
        result.errors = "not an absolute path: " + program.string();
        return result;
    }
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    // O_CLOEXEC keeps the pipe ends themselves out of the child; the dup2 actions below give it
    // copies as 1 and 2 without that flag.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        result.errors = std::strerror(errno);
        return result;
    }
    if (!options.mergeErrors && ::pipe2(err, O_CLOEXEC) != 0) {
        result.errors = std::strerror(errno);
        ::close(out[0]);
        ::close(out[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stdinFd, 0);
    else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, options.mergeErrors ? out[1] : err[1], 2);
    std::vector<std::string> env = options.environment;
    std::vector<std::string> argStore{program.string()};
    argStore.insert(argStore.end(), args.begin(), args.end());
    auto envp = pointers(env);
    auto argv = pointers(argStore);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // A pipe reads as ended only when no write end is left open, so the parent's copies must be
    // closed before the loop or it would never finish.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (err[1] >= 0) ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]);
        if (err[0] >= 0) ::close(err[0]);
        result.errors = "cannot start " + program.string() + ": " + std::strerror(rc);
        return result;
    }
    result.started = true;
    // Both pipes at once, so a tool that fills one while we read the other cannot stall.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.output, &result.errors};
    // With stderr merged, err[0] is still -1: poll skips negative descriptors, and one pipe is
    // left to wait for.
    int open = err[0] >= 0 ? 2 : 1;
    char buffer[8192];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, std::size_t(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit status 3 stays 3; a tool ended by SIGKILL (9) gives 128 + 9 = 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::vector<std::string> environmentWithout(const std::string& prefix) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
    return env;
}

}  // namespace platform
