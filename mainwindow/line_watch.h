#pragma once
// An unattended run (the demo line, a screenshot under Xvfb): what the slots of the page show
// now, every drive that was on the line while the run watched it, and what the run waits for
// next. Read on the GUI thread.
#include <chrono>
#include <string>
#include <vector>

class IHandlerPage;

// The drives are counted once each, by what they show: passed + failed + unknown + pulled +
// identified + unidentified + runningDrives = devices.
struct TLineView {
    int devices = 0;     // drives on the line
    int waiting = 0;     // of those: not yet identified, or identified and not yet run
    int identified = 0;  // of those: identified, ready to run
    int running = 0;     // runs on (also a run whose drive has left its slot)
    int passed = 0;
    int failed = 0;      // failed runs
    int unknown = 0;     // not recognised (unknown controller or flash)
    int pulled = 0;      // of the drives: taken off the line before their slot showed a result
    int unidentified = 0;   // of the drives: not identified yet
    int runningDrives = 0;  // of the drives: on their slots with a run on
};

// The drives on the page's slots now; a slot without a drive counts only for a run still on.
TLineView viewLine(const IHandlerPage& page);

// Every drive that was on the line while it was watched: each look counts what the slots show
// now and remembers the drive of each slot, so a drive taken off its slot still counts, with
// the result its slot showed at the look before (pulled when it had none). A drive whose device
// path names it (the simulator's) is one drive wherever and however often it is plugged in,
// counted by what it showed last; a drive known only by a kernel node is a drive of its own at
// each plugging, since the node goes to the next drive plugged in. A look often enough sees
// every drive that stays longer than the time between two looks.
class TLineTally {
public:
    TLineView look(const IHandlerPage& page);

    // What a slot's drive showed.
    enum class Shown { Waiting, Identified, Running, Passed, Failed, Unknown };

private:
    struct Drive {
        std::string name;  // its device path where that names it, else empty
        std::string path;  // its device path at the last look
        Shown shown = Shown::Waiting;
        int slot = -1;  // the slot it was on at the last look; -1: it has left
    };
    // Takes the drive of slot n off it (it left, or another took its place).
    void leave(int n);
    // The drive now on slot n, known by `path`: the one there before, one known again by its
    // name, or a new one.
    Drive& onSlot(int n, const std::string& path);

    std::vector<Drive> m_drives;  // every drive seen, in the order first seen
    std::vector<int> m_onSlot;    // each slot's drive at the last look (index), -1: none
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
