#include "platform/running_time.h"

#include <mutex>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Running {
    std::mutex mutex;
    int watchers = 0;
    Clock::time_point last;
    Clock::duration total{0};

    // Counts the time since the last look of any watcher (a gap the process did not run in as
    // one look's time) and answers the total.
    Clock::duration lookLocked() {
        const auto now = Clock::now();
        if (now > last) {
            const auto gap = now - last;
            total += gap > RunningWatch::kPausedAfter ? Clock::duration(RunningWatch::kLookEvery) : gap;
            last = now;
        }
        return total;
    }
};

Running& running() {
    // Never destroyed: a watch may still end on a thread that outlives the program's end.
    static Running* const r = new Running;
    return *r;
}

}  // namespace

RunningWatch::RunningWatch() {
    Running& r = running();
    std::lock_guard guard(r.mutex);
    if (r.watchers++ == 0) r.last = Clock::now();
}

RunningWatch::~RunningWatch() {
    Running& r = running();
    std::lock_guard guard(r.mutex);
    r.lookLocked();
    --r.watchers;
}

std::chrono::steady_clock::duration RunningWatch::look() {
    Running& r = running();
    std::lock_guard guard(r.mutex);
    return r.lookLocked();
}

}  // namespace platform
