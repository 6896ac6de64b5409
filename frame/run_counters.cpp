/*
 * Keeps process-wide atomics that slot threads change without a lock.
 */
#include "frame/run_counters.h"

TRunCounters& TRunCounters::instance() {
    static TRunCounters counters;
    return counters;
}

std::uint32_t TRunCounters::countPass() {
    // The outcome count moves before the total, so a reader between the two steps can find passes
    // plus fails one above total().
    m_pass.fetch_add(1);
    return m_total.fetch_add(1) + 1;
}

std::uint32_t TRunCounters::countFail() {
    m_fail.fetch_add(1);
    return m_total.fetch_add(1) + 1;
}

std::atomic<int>& runTypeOverride() {
    static std::atomic<int> value{kNoOverride};
    return value;
}

namespace {
std::atomic<bool> g_programEnding{false};
static_assert(std::atomic<bool>::is_always_lock_free, "marked from a signal handler");
}  // namespace

void markProgramEnding() { g_programEnding.store(true); }
bool programEnding() { return g_programEnding.load(); }
