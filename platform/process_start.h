#pragma once
// Starting another program: an absolute path and an argument vector, never a shell.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ProcessOptions {
    bool wait = false;  // wait for the program to end
    // With wait: the longest wait; none waits as long as the program runs.
    std::optional<std::chrono::milliseconds> timeout;
    bool hidden = true;  // stdin and stdout from/to /dev/null
    // Without wait: nobody will wait for it, so it is reaped as soon as it ends (see below).
    bool detached = false;

    // Shorthands (g++ 12 warns about designated initialisers that leave a member out).
    static ProcessOptions noWait(bool hidden = true) { return {false, std::nullopt, hidden}; }
    static ProcessOptions detach(bool hidden = true) { return {false, std::nullopt, hidden, true}; }
    static ProcessOptions waitAtMost(std::chrono::milliseconds timeout, bool hidden = true) {
        return {true, timeout, hidden};
    }
    static ProcessOptions waitUntilDone(bool hidden = true) { return {true, std::nullopt, hidden}; }
};

struct ProcessResult {
    bool started = false;
    bool finished = false;  // it ended while we waited
    bool timedOut = false;  // the wait ran out; the program keeps running
    int exitCode = -1;      // when finished: its exit status, or 128 + the signal that ended it
    pid_t pid = -1;         // when started
    std::string error;      // why it did not start, or which signal ended it
};

// Starts `program` (an absolute path; a relative one is refused) with `args` as argv[1..].
// The program gets this process's environment, no descriptor above stderr, default signal
// handling and an empty signal mask. With wait it waits (pidfd + poll, or waitpid polling with
// backoff on kernels without pidfd) at most the time-out; a program still running then is left
// running and reported as timedOut. Children not waited for are reaped by the next startProcess
// or reapFinishedProcesses call, so their starter may still wait for one itself; a detached
// child and one whose wait timed out are reaped as soon as they end, by a thread that waits on
// those children only, so none stays a zombie under a long-running program. Nothing here waits
// for any child, so other code's children are left alone.
ProcessResult startProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args,
                           const ProcessOptions& options = {});

// Reaps the finished programs that startProcess did not wait for; answers how many remain.
std::size_t reapFinishedProcesses();

// Splits one command-line text into arguments: whitespace separates, double quotes group (and
// are removed; "" gives an empty argument), an unclosed quote runs to the end, backslashes are
// ordinary characters. Nothing is expanded.
std::vector<std::string> splitCommandLine(std::string_view commandLine);

}  // namespace platform
