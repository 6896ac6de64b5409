#pragma once
// The time this process has run while something of it watched a bound (a wait for a lock's
// holder, a write's time limit). A watcher looks at least every kLookEvery; a gap longer than
// kPausedAfter between two looks of the process's watchers means the process did not run
// meanwhile (stopped with SIGSTOP and continued, a machine paused as a whole), and such a gap
// counts as one look's time only. Time while nothing of the process watches counts not at all,
// so a bound is never spent on time in which the process could not have seen its end.
// Shared by every thread and library of the process (this library is loaded once per process).
#include <chrono>

namespace platform {

class RunningWatch {
public:
    static constexpr std::chrono::milliseconds kLookEvery{250};
    static constexpr std::chrono::milliseconds kPausedAfter{1000};

    RunningWatch();
    ~RunningWatch();
    RunningWatch(const RunningWatch&) = delete;
    RunningWatch& operator=(const RunningWatch&) = delete;

    // The process's running time now, from an origin of its own (only differences mean anything).
    std::chrono::steady_clock::duration look();
};

}  // namespace platform
