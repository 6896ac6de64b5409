#pragma once
// Steps of an unattended run, seen the line as its tally counts it (line_tally.h).
#include <chrono>

#include "mainwindow/line_tally.h"

// The line is done: every drive identified (or found not to be one to run, or pulled) and no
// run on or cut short; a run that produces (or checks) has also run every identified drive. A
// drive left alone because another program works on it was not run: the line is not done.
bool lineDone(const TLineView& view, bool produces);

// Steps of an unattended run: wait for the line to be identified, (optionally) produce every
// drive, then take the picture.
class TLineWatch {
public:
    enum class Action { Wait, StartAll, Finish };

    TLineWatch(bool produce, std::chrono::milliseconds settle, std::chrono::steady_clock::time_point deadline)
        : m_produce(produce), m_settle(settle), m_deadline(deadline) {}

    // What to do now, seen the line as `view` at `now`. StartAll comes once; after Finish
    // the watch is over. A line whose drives have all left is done once no run is on.
    Action next(const TLineView& view, std::chrono::steady_clock::time_point now);
    bool timedOut() const { return m_timedOut; }
    bool expired(std::chrono::steady_clock::time_point now) const { return now >= m_deadline; }
    // The line may not move now (its starts are held): what it showed so far does not count
    // towards its settling.
    void restartSettling() { m_holding = false; }

private:
    // The line has shown a state for `m_settle` without change.
    bool steady(bool condition, std::chrono::steady_clock::time_point now);

    const bool m_produce;
    const std::chrono::milliseconds m_settle;
    const std::chrono::steady_clock::time_point m_deadline;
    bool m_started = false;
    bool m_finished = false;
    bool m_timedOut = false;
    bool m_holding = false;
    std::chrono::steady_clock::time_point m_since{};
};
