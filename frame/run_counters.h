#pragma once
// Values every slot of the process shares: the pass and fail counts of the open-card runs, the
// run-type override of the production hot keys, and whether the program is ending.
#include <atomic>
#include <cstdint>

class TRunCounters {
public:
    static TRunCounters& instance();

    // Counts one run and answers the number of runs counted so far, this one included. Each
    // call answers its own number, however many slots end at once.
    std::uint32_t countPass();
    std::uint32_t countFail();
    std::uint32_t passCount() const { return m_pass.load(); }
    std::uint32_t failCount() const { return m_fail.load(); }
    std::uint32_t total() const { return m_total.load(); }

private:
    std::atomic<std::uint32_t> m_pass{0};
    std::atomic<std::uint32_t> m_fail{0};
    std::atomic<std::uint32_t> m_total{0};
};

// 0 none, 1 "Erase Good", 2 "Erase All": set by the hot keys, taken by each open-card run when
// it starts, cleared when an open-card run ends.
enum TRunTypeOverride : int { kNoOverride = 0, kOverrideEraseGood = 1, kOverrideEraseAll = 2 };
std::atomic<int>& runTypeOverride();

// The program is ending (a termination signal came, and the GUI thread may not have taken it
// yet, at start-up say): from then on no slot begins a run, and a run that has not reached its
// result takes none, as if stopped. Marked from the signal handler itself: a lock-free store.
void markProgramEnding();
bool programEnding();
