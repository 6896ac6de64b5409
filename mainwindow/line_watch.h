#pragma once
// An unattended run (the demo line, a screenshot under Xvfb): what the slots of the page show
// now, every drive that was on the line while the run watched it, and what the run waits for
// next. Read on the GUI thread.
#include <chrono>
#include <optional>
#include <vector>

class IHandlerPage;

struct TLineView {
    int devices = 0;     // drives on the line
    int waiting = 0;     // of those: not yet identified, or identified and not yet run
    int identified = 0;  // of those: identified, ready to run
    int running = 0;     // runs on (also a run whose drive has left its slot)
    int passed = 0;
    int failed = 0;      // failed runs
    int unknown = 0;     // not recognised (unknown controller or flash)
    int pulled = 0;      // of the drives: taken off the line before their slot showed a result
};

// The drives on the page's slots now; a slot without a drive counts only for a run still on.
TLineView viewLine(const IHandlerPage& page);

// Every drive that was on the line while it was watched: each look counts what the slots show
// now and remembers the drive of each slot, so a drive taken off its slot still counts, with
// the result its slot showed at the look before (pulled when it had none). A look often
// enough sees every drive that stays longer than the time between two looks.
class TLineTally {
public:
    TLineView look(const IHandlerPage& page);

    // What a slot's drive showed.
    enum class Shown { Waiting, Identified, Running, Passed, Failed, Unknown };

private:
    std::vector<std::optional<Shown>> m_onSlot;  // each slot's drive at the last look
    TLineView m_gone;                            // the drives that left their slots
};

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
