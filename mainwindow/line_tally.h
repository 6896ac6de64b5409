#pragma once
// What an unattended run (the demo line, a screenshot under Xvfb) counts of the line: what the
// slots of the page show now, and every drive that was on the line while the run watched it,
// with each result as it comes. Read on the GUI thread.
#include <cstdint>
#include <string>
#include <vector>

class IHandlerPage;

// The line in the summary's headings: each drive is counted once, under one of them, and each
// field is named after its heading: passed + failed + stopped + identified + notRecognised +
// notOpened + pulled + waiting + running + held = devices.
struct TLineView {
    int devices = 0;        // drives on the line
    int passed = 0;
    int failed = 0;         // runs that failed
    int stopped = 0;        // runs stopped before their result (Stop, the program's end)
    int identified = 0;     // identified, ready to run (Mendline: also listed and not chosen)
    int notRecognised = 0;  // unknown controller or flash
    int notOpened = 0;      // refused to this user (it may not open them): the station's fault
    int pulled = 0;         // taken off the line before their slot showed a result
    int waiting = 0;        // not identified yet
    int running = 0;        // on their slots with a run on
    int held = 0;           // left alone: another program works on them (not run, nor at fault)
    // No heading: every run on, also one whose drive has left its slot.
    int runsOn = 0;

    bool operator==(const TLineView&) const = default;
};

// What a slot shows of its drive.
enum class TDriveShows { Waiting, Identified, Running, Passed, Failed, Stopped, NotRecognised, NotOpened, Held };

// Whether a drive showing this has a result (a run's, or that it is not one to run).
bool isResult(TDriveShows shows);
// The result's word in the run's lines: "passed", "failed", "stopped", "not recognised", "not
// opened", "held by another program".
const char* resultWord(TDriveShows shows);

// A drive's result, as it came.
struct TDriveResult {
    int slot = 0;       // from 0
    std::string drive;  // its device path
    TDriveShows shows = TDriveShows::Passed;
    int state = 0;           // its slot's state
    std::uint32_t code = 0;  // the error code its slot showed
    std::string why;         // not opened: why this user was refused the drive; not recognised: the
                             // flash lists it was refused; held: who holds it
};

// A slot at the last look.
struct TSlotSeen {
    bool drive = false;
    bool busy = false;         // a run on, drive or not
    bool identifying = false;  // a drive handed over whose identification has not ended
    TDriveShows shows = TDriveShows::Waiting;
    std::string path;

    bool operator==(const TSlotSeen&) const = default;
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
    // The results that came since the last call, in the order the looks found them: a drive's
    // result each time its slot comes to show one (a drive run again has a result again).
    std::vector<TDriveResult> takeResults();
    // The slots as the last look found them.
    const std::vector<TSlotSeen>& slotsSeen() const { return m_seen; }

private:
    struct Drive {
        std::string name;  // its device path where that names it, else empty
        std::string path;  // its device path at the last look
        TDriveShows shows = TDriveShows::Waiting;
        int slot = -1;  // the slot it was on at the last look; -1: it has left
    };
    // Takes the drive of slot n off it (it left, or another took its place).
    void leave(int n);
    // The drive now on slot n, known by `path`: the one there before, one known again by its
    // name, or a new one.
    Drive& onSlot(int n, const std::string& path);

    std::vector<Drive> m_drives;  // every drive seen, in the order first seen
    std::vector<int> m_onSlot;    // each slot's drive at the last look (index), -1: none
    std::vector<TSlotSeen> m_seen;
    std::vector<TDriveResult> m_results;
};
