#pragma once
// An unattended run (the demo line, a screenshot under Xvfb): what the slots of the page show
// now, and what the run waits for next. Read on the GUI thread.
#include <chrono>

class IHandlerPage;

struct TLineView {
    int devices = 0;     // slots holding a device
    int waiting = 0;     // of those: not yet identified, or identified and not yet run
    int identified = 0;  // of those: identified, ready to run
    int running = 0;     // of those: a run is on
    int passed = 0;
    int failed = 0;      // failed runs
    int unknown = 0;     // not recognised (unknown controller or flash)
};

TLineView viewLine(const IHandlerPage& page);

// Steps of an unattended run: wait for the line to be identified, (optionally) produce every
// drive, then take the picture.
class TLineWatch {
public:
    enum class Action { Wait, StartAll, Finish };

    TLineWatch(bool produce, std::chrono::milliseconds settle, std::chrono::steady_clock::time_point deadline)
        : m_produce(produce), m_settle(settle), m_deadline(deadline) {}

    // What to do now, seen the line as `view` at `now`. StartAll comes once; after Finish
    // the watch is over.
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
