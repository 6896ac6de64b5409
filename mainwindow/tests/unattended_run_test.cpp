// An unattended run apart from the programs: its steps (wait for the identified line, start it
// when producing, take the picture once it has settled), how it counts its line (every drive
// once, under one heading, also when pulled or plugged again), its exit code, which follows the
// summary (a line that is done ends 0, whatever ended the run), each drive's result said as it
// comes, and, while the line shows no change, what the run waits for: within seconds and then at
// longer intervals, never when it waits for nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/faultbook_texts.h"
#include "frame/usb_slot.h"
#include "handler/host/handler_page.h"
#include "mainwindow/line_report.h"
#include "mainwindow/line_watch.h"
#include "mainwindow/unattended_run.h"

using namespace std::chrono_literals;

namespace {

// The line with `waiting` drives not identified yet, and `runsOn` runs on (drive or not).
TLineView lineOf(int devices, int waiting, int identified, int runsOn, int passed, int failed, int notRecognised,
                 int pulled = 0, int stopped = 0) {
    TLineView view;
    view.devices = devices;
    view.waiting = waiting;
    view.identified = identified;
    view.runsOn = runsOn;
    view.running = runsOn;
    view.passed = passed;
    view.failed = failed;
    view.notRecognised = notRecognised;
    view.pulled = pulled;
    view.stopped = stopped;
    return view;
}

// A line whose drives are all on their slots, counted by what they show.
TLineView line(int passed, int failed, int stopped, int identified, int waiting = 0, int running = 0) {
    return lineOf(passed + failed + stopped + identified + waiting + running, waiting, identified, running, passed, failed,
                  0, 0, stopped);
}

// The line with `n` more drives, refused to this user.
TLineView notOpened(TLineView view, int n) {
    view.devices += n;
    view.notOpened += n;
    return view;
}

// The line with `n` more drives, left alone as another program works on them.
TLineView held(TLineView view, int n) {
    view.devices += n;
    view.held += n;
    return view;
}

using End = TUnattendedRun::End;
const End kTimedOut{TUnattendedRun::kExitTimedOut, "its time-out of 1 s passed"};

struct EndCase {
    const char* name;
    TLineView view;
    bool producing;
    std::optional<End> watchEnd;  // none: the window closed before the watch saw the line done
    const char* closeReason;
    End expected;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class EndDecision : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndDecision, FollowsTheSummary) {
    const EndCase& c = GetParam();
    EXPECT_EQ(TUnattendedRun::decideEnd(c.view, c.producing, c.watchEnd, c.closeReason), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EndDecision,
    ::testing::Values(
        EndCase{"ALineDoneBeforeItsTimeOutEndsZero", line(15, 1, 0, 0), true, kTimedOut, "", End{}},
        EndCase{"ATimeOutThatCutRunsShort", line(12, 0, 4, 0), true, kTimedOut, "", kTimedOut},
        EndCase{"ATimeOutBeforeTheLineWasIdentified", line(0, 0, 0, 0, 16), false, kTimedOut, "", kTimedOut},
        EndCase{"AnEmptyLineAtItsTimeOut", TLineView{}, false, kTimedOut, "", kTimedOut},
        EndCase{"ASignalAfterEveryRunEndedEndsZero", line(16, 0, 0, 0), true, std::nullopt, "Ended by SIGTERM", End{}},
        EndCase{"ASignalThatStoppedRuns", line(10, 0, 6, 0), true, std::nullopt, "Ended by SIGTERM",
                End{TUnattendedRun::kExitEndedEarly, "Ended by SIGTERM"}},
        EndCase{"NoToAQuestionBeforeAnyRun", line(0, 0, 0, 4), true, std::nullopt, "the reset was refused",
                End{TUnattendedRun::kExitEndedEarly, "the reset was refused"}},
        // A run that does not produce is done once its drives are identified.
        EndCase{"AnIdentifiedLineOfARunThatDoesNotProduce", line(0, 0, 0, 4), false, std::nullopt, "the reset was refused",
                End{}},
        EndCase{"AWindowClosedWithoutAWord", line(0, 0, 0, 0, 1), false, std::nullopt, "",
                End{TUnattendedRun::kExitEndedEarly, "the window was closed"}},
        EndCase{"RunsStoppedAfterTheWatchSawTheLineDone", line(3, 0, 1, 0), true, End{}, "",
                End{TUnattendedRun::kExitEndedEarly, "1 run was stopped"}},
        EndCase{"ADriveArrivedAfterTheWatchSawTheLineDone", line(3, 0, 0, 0, 1), true, End{}, "",
                End{TUnattendedRun::kExitEndedEarly, "the line changed as the run ended"}},
        // Drives this user may not open: the line is done but for them, and the code says the
        // station is at fault; a run cut short keeps its own code.
        EndCase{"ADriveNotOpenedOnALineOtherwiseDone", notOpened(line(3, 0, 0, 0), 1), true, End{}, "",
                End{TUnattendedRun::kExitNotOpened, "1 drive could not be opened by this user; its line above says why"}},
        EndCase{"DrivesNotOpenedAtASignalThatStoppedRuns", notOpened(line(1, 0, 1, 0), 2), true, std::nullopt,
                "Ended by SIGHUP", End{TUnattendedRun::kExitEndedEarly, "Ended by SIGHUP"}},
        EndCase{"DrivesNotOpenedAtTheTimeOut", notOpened(line(0, 0, 0, 0, 2), 2), false, kTimedOut, "", kTimedOut},
        // A drive another program works on was not run: the line is not done, and the end says
        // why; a drive not opened beside it does not make it the station's code.
        EndCase{"ADriveAnotherProgramHeldOnALineOtherwiseDone", held(line(3, 0, 0, 0), 1), true, End{}, "",
                End{TUnattendedRun::kExitEndedEarly,
                    "1 drive was left alone, as another program works on it; its line above says which and what to do"}},
        EndCase{"DrivesHeldBesideOneNotOpened", notOpened(held(line(0, 0, 0, 2), 2), 1), false, End{}, "",
                End{TUnattendedRun::kExitEndedEarly,
                    "2 drives were left alone, as another program works on them; their lines above say which and what "
                    "to do"}},
        EndCase{"DrivesHeldAtTheTimeOut", held(line(0, 0, 0, 0, 1), 1), true, kTimedOut, "", kTimedOut}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The watch and the tally -------------------------------------------------------------------

struct WatchCase {
    const char* name;
    bool produce;
    // The line as seen at 0 ms, then again at 2000 ms (past the settling), then at 4000 ms.
    TLineView first, second, third;
    TLineWatch::Action atFirst, atSecond, atThird;
};

void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

class LineWatchTest : public ::testing::TestWithParam<WatchCase> {};

TEST_P(LineWatchTest, StepsFollowTheLine) {
    const WatchCase& c = GetParam();
    const auto t0 = std::chrono::steady_clock::now();
    TLineWatch watch(c.produce, 1500ms, t0 + 1h);
    EXPECT_EQ(watch.next(c.first, t0), c.atFirst);
    EXPECT_EQ(watch.next(c.second, t0 + 2000ms), c.atSecond);
    EXPECT_EQ(watch.next(c.third, t0 + 4000ms), c.atThird);
    EXPECT_FALSE(watch.timedOut());
}

using A = TLineWatch::Action;
INSTANTIATE_TEST_SUITE_P(
    Table, LineWatchTest,
    ::testing::Values(
        WatchCase{"IdentifiedLineIsPicturedOnceSteady", false, lineOf(16, 0, 16, 0, 0, 0, 0), lineOf(16, 0, 16, 0, 0, 0, 0),
                  lineOf(16, 0, 16, 0, 0, 0, 0), A::Wait, A::Finish, A::Wait},
        WatchCase{"ADeviceStillIdentifyingHoldsThePicture", false, lineOf(16, 1, 15, 0, 0, 0, 0),
                  lineOf(16, 0, 16, 0, 0, 0, 0), lineOf(16, 0, 16, 0, 0, 0, 0), A::Wait, A::Wait, A::Finish},
        WatchCase{"AnEmptyLineIsNeverReady", false, lineOf(0, 0, 0, 0, 0, 0, 0), lineOf(0, 0, 0, 0, 0, 0, 0),
                  lineOf(0, 0, 0, 0, 0, 0, 0), A::Wait, A::Wait, A::Wait},
        WatchCase{"ProduceStartsOnceThenWaitsForEveryRun", true, lineOf(16, 0, 16, 0, 0, 0, 0),
                  lineOf(16, 0, 16, 0, 0, 0, 0), lineOf(16, 0, 10, 6, 0, 0, 0), A::Wait, A::StartAll, A::Wait},
        WatchCase{"UnknownDevicesDoNotHoldTheStart", true, lineOf(3, 0, 2, 0, 0, 0, 1), lineOf(3, 0, 2, 0, 0, 0, 1),
                  lineOf(3, 0, 0, 2, 0, 0, 1), A::Wait, A::StartAll, A::Wait},
        WatchCase{"NothingToProduceIsPicturedAsItIs", true, lineOf(2, 0, 0, 0, 0, 0, 2), lineOf(2, 0, 0, 0, 0, 0, 2),
                  lineOf(2, 0, 0, 0, 0, 0, 2), A::Wait, A::Finish, A::Wait},
        // A drive left alone, as another program works on it, is nothing to wait for.
        WatchCase{"ADriveAnotherProgramHoldsIsNotWaitedFor", true, held(lineOf(2, 0, 1, 0, 0, 0, 0), 1),
                  held(lineOf(2, 0, 1, 0, 0, 0, 0), 1), held(lineOf(2, 0, 0, 0, 1, 0, 0), 1), A::Wait, A::StartAll,
                  A::Wait},
        // Every drive pulled: the line is done once the runs of the pulled drives have ended.
        WatchCase{"ALineWhoseDrivesWereAllPulledIsDoneOnceItsRunsHaveEnded", false, lineOf(4, 0, 0, 2, 0, 1, 0, 3),
                  lineOf(4, 0, 0, 0, 0, 1, 0, 3), lineOf(4, 0, 0, 0, 0, 1, 0, 3), A::Wait, A::Wait, A::Finish}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineWatch, ProducedLineIsPicturedOnceEveryRunHasEndedAndTheDeadlineEndsAWait) {
    const auto t0 = std::chrono::steady_clock::now();
    TLineWatch watch(true, 1500ms, t0 + 60s);
    const TLineView ready = lineOf(4, 0, 4, 0, 0, 0, 0);
    ASSERT_EQ(watch.next(ready, t0), A::Wait);
    ASSERT_EQ(watch.next(ready, t0 + 2s), A::StartAll);
    EXPECT_EQ(watch.next(lineOf(4, 0, 0, 4, 0, 0, 0), t0 + 3s), A::Wait);
    const TLineView done = lineOf(4, 0, 0, 0, 3, 1, 0);
    EXPECT_EQ(watch.next(done, t0 + 4s), A::Wait) << "settling";
    EXPECT_EQ(watch.next(done, t0 + 6s), A::Finish);
    EXPECT_EQ(watch.next(done, t0 + 7s), A::Wait) << "over";

    TLineWatch stuck(true, 1500ms, t0 + 60s);
    EXPECT_EQ(stuck.next(lineOf(4, 1, 3, 0, 0, 0, 0), t0 + 59s), A::Wait);
    EXPECT_EQ(stuck.next(lineOf(4, 1, 3, 0, 0, 0, 0), t0 + 60s), A::Finish);
    EXPECT_TRUE(stuck.timedOut());
}

// ---- Counting the line --------------------------------------------------------------------------

// Slots whose drives and states a case sets: state -1 is no drive; busy is a run on (which may
// go on after its drive has left); the drive's device path; the error code of a finished run.
struct SlotShows {
    int state;
    bool busy = false;
    const char* path = "";
    std::uint32_t code = 0;
    const char* refusal = "";  // why this user may not open the drive
    const char* heldBy = "";   // who works on the drive, another program
};

class ShownSlots : public IHandlerPage {
public:
    std::vector<SlotShows> shown;

    int slotCount() const override { return int(shown.size()); }
    bool slotSelectable(int) const override { return true; }
    bool slotHasDevice(int n) const override { return shown[std::size_t(n)].state != TUsbSlot::kNoDevice; }
    std::string slotDevicePath(int n) const override { return slotHasDevice(n) ? shown[std::size_t(n)].path : ""; }
    bool slotBusy(int n) const override { return shown[std::size_t(n)].busy; }
    int slotState(int n) const override { return shown[std::size_t(n)].state; }
    std::uint32_t slotErrorCode(int n) const override { return shown[std::size_t(n)].code; }
    bool slotStopped(int n) const override { return slotState(n) == TUsbSlot::kFailed && slotErrorCode(n) == 0x6000; }
    std::string slotAccessRefusal(int n) const override { return shown[std::size_t(n)].refusal; }
    std::string slotHeldBy(int n) const override { return shown[std::size_t(n)].heldBy; }
    void setHandlerStarted(int, bool) override {}
    bool startSlot(int) override { return false; }
    void ejectAll() override {}
};

// What the summary says of the drives, and the runs on (a run may go on without its drive).
struct Counted {
    int drives, passed, failed, stopped, identified, unknown, notOpened, pulled, waiting, running, runsOn, held = 0;
};

std::string text(const Counted& c) {
    return std::to_string(c.drives) + " drives: " + std::to_string(c.passed) + " passed, " + std::to_string(c.failed) +
           " failed, " + std::to_string(c.stopped) + " stopped, " + std::to_string(c.identified) + " identified, " +
           std::to_string(c.unknown) + " not recognised, " + std::to_string(c.notOpened) + " not opened, " +
           std::to_string(c.pulled) + " pulled, " + std::to_string(c.waiting) + " waiting, " + std::to_string(c.running) +
           " running, " + std::to_string(c.held) + " held; " + std::to_string(c.runsOn) + " runs on";
}

Counted counted(const TLineView& v) {
    return {v.devices,   v.passed, v.failed,  v.stopped, v.identified, v.notRecognised,
            v.notOpened, v.pulled, v.waiting, v.running, v.runsOn,     v.held};
}

struct TallyCase {
    const char* name;
    std::vector<std::vector<SlotShows>> looks;  // the slots at each look, in order
    Counted last;                               // what the last look counts
};

void PrintTo(const TallyCase& c, std::ostream* os) { *os << c.name; }

class LineTallyTest : public ::testing::TestWithParam<TallyCase> {};

TEST_P(LineTallyTest, CountsEveryDriveThatWasOnTheLineOnce) {
    const TallyCase& c = GetParam();
    ShownSlots page;
    TLineTally tally;
    TLineView view;
    for (std::size_t n = 0; n < c.looks.size(); ++n) {
        page.shown = c.looks[n];
        view = tally.look(page);
        // Every drive is counted once, under one heading.
        const Counted k = counted(view);
        EXPECT_EQ(k.passed + k.failed + k.stopped + k.identified + k.unknown + k.notOpened + k.pulled + k.waiting + k.running +
                      k.held,
                  k.drives)
            << "look " << n + 1 << ": " << text(k);
    }
    EXPECT_EQ(text(counted(view)), text(c.last));
}

constexpr int kNone = TUsbSlot::kNoDevice;
constexpr int kRunning = 20;
constexpr int kPassed = TUsbSlot::kFinished;
constexpr int kFailed = TUsbSlot::kFailed;
INSTANTIATE_TEST_SUITE_P(
    Table, LineTallyTest,
    ::testing::Values(
        // A drive still being identified waits.
        TallyCase{"DrivesOnTheirSlotsCountAsTheyShow",
                  {{{TUsbSlot::kIdle}, {TUsbSlot::kIdentified}, {kRunning, true}, {kPassed}, {kNone}}},
                  {4, 1, 0, 0, 1, 0, 0, 0, 1, 1, 1}},
        // Pulled during its run or before it: the drive still counts, as pulled; a run that goes on
        // without its drive counts as a run on until it ends.
        TallyCase{"ADrivePulledBeforeItsResultCountsAsPulled",
                  {{{kRunning, true}, {TUsbSlot::kIdentified}, {kRunning, true}},
                   {{kNone, true}, {kNone}, {kNone}},
                   {{kNone}, {kNone}, {kNone}}},
                  {3, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}},
        TallyCase{"ARunStillOnWithoutItsDriveCountsAsARunOn",
                  {{{kRunning, true}}, {{kNone, true}}},
                  {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1}},
        // Taken off after its result: it keeps that result.
        TallyCase{"ADrivePulledAfterItsResultKeepsIt",
                  {{{kPassed}, {kFailed}, {TUsbSlot::kUnknownFlash}}, {{kNone}, {kNone}, {kNone}}},
                  {3, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0}},
        // A drive the slot knows only by a kernel node is another drive at each plugging: the node
        // goes to the next drive plugged in.
        TallyCase{"ADrivePluggedWhereOneWasPulledIsAnotherDrive",
                  {{{kRunning, true, "/dev/sdc"}}, {{kNone}}, {{TUsbSlot::kIdentified, false, "/dev/sdc"}},
                   {{kPassed, false, "/dev/sdc"}}},
                  {2, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
        TallyCase{"AnotherDriveInPlaceOfOneBetweenTwoLooksIsAnotherDrive",
                  {{{kFailed, false, "/dev/sdc"}, {kPassed, false, "sim:dev02"}},
                   {{TUsbSlot::kIdle, false, "/dev/sdd"}, {TUsbSlot::kIdle, false, "sim:dev05"}}},
                  {4, 1, 1, 0, 0, 0, 0, 0, 2, 0, 0}},
        // A drive its device path names (the simulator's) is one drive however often it is
        // plugged in, wherever, with what it showed last.
        TallyCase{"ADrivePluggedInAgainIsOneDriveWithItsLatestResult",
                  {{{kPassed, false, "sim:dev02"}, {kFailed, false, "sim:dev03"}},
                   {{kNone}, {kNone}},
                   {{TUsbSlot::kIdle, false, "sim:dev02"}, {TUsbSlot::kIdentified, false, "sim:dev03"}},
                   {{kRunning, true, "sim:dev02"}, {kPassed, false, "sim:dev03"}},
                   {{kPassed, false, "sim:dev02"}, {kPassed, false, "sim:dev03"}}},
                  {2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        TallyCase{"ADriveMovedToAnotherSlotIsOneDrive",
                  {{{kFailed, false, "sim:dev01"}, {kNone}, {kPassed, false, "sim:dev03"}},
                   {{kNone}, {kFailed, false, "sim:dev01"}, {kNone}},
                   {{TUsbSlot::kIdentified, false, "sim:dev03"}, {kNone}, {kNone}}},
                  {2, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0}},
        // A run stopped before its result (its code says so) counts as stopped, also once its
        // drive has left; a run that failed with another code failed.
        TallyCase{"AStoppedRunCountsAsStopped",
                  {{{kFailed, false, "sim:dev01", 0x6000}, {kFailed, false, "sim:dev02", 0x6003}, {kRunning, true, "sim:dev03"}},
                   {{kFailed, false, "sim:dev01", 0x6000}, {kFailed, false, "sim:dev02", 0x6003}, {kFailed, false, "sim:dev03", 0x6000}},
                   {{kNone}, {kNone}, {kNone}}},
                  {3, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0}},
        // Refused to this user (it may not open them): not opened, the station's fault; an unknown
        // device without a refusal is not recognised.
        TallyCase{"ADriveThisUserMayNotOpenCountsAsNotOpened",
                  {{{TUsbSlot::kUnknownDevice, false, "sim:dev01", 0, "cannot open dev01/state.ini: Permission denied"},
                    {TUsbSlot::kUnknownDevice, false, "sim:dev02"}, {kPassed, false, "sim:dev03"}}},
                  {3, 1, 0, 0, 0, 1, 1, 0, 0, 0, 0}},
        // Left alone as another program works on it, handed over or refused its start: held, until
        // its slot shows another result.
        TallyCase{"ADriveAnotherProgramWorksOnCountsAsHeld",
                  {{{TUsbSlot::kIdle, false, "sim:dev01", 0, "", "dev01 is being recovered by Mendline, process 42"},
                    {TUsbSlot::kIdentified, false, "sim:dev02", 0, "", "dev02 is being checked by Checkline, process 43"},
                    {kPassed, false, "sim:dev03"}},
                   {{TUsbSlot::kIdle, false, "sim:dev01", 0, "", "dev01 is being recovered by Mendline, process 42"},
                    {kPassed, false, "sim:dev02"},
                    {kPassed, false, "sim:dev03"}}},
                  {3, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        TallyCase{"ASlotEmptyAtEveryLookCountsNothing", {{{kNone}, {kNone}}, {{kNone}, {kNone}}}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each result is taken once, as the look that finds it comes: slot, drive, what it shows and its
// code; a drive run again has a result again, and one that keeps showing its result is not
// taken twice.
TEST(LineTally, TakesEachResultOnceAsItComes) {
    ShownSlots page;
    TLineTally tally;
    auto taken = [&](std::vector<SlotShows> now) {
        page.shown = std::move(now);
        tally.look(page);
        std::vector<std::string> results;
        for (const TDriveResult& r : tally.takeResults())
            results.push_back(std::to_string(r.slot) + " " + r.drive + " " + resultWord(r.shows) + " " + std::to_string(r.code));
        return results;
    };
    using R = std::vector<std::string>;
    EXPECT_EQ(taken({{kRunning, true, "sim:dev01"}, {TUsbSlot::kIdle, false, "sim:dev02"}, {kRunning, true, "sim:dev03"}}), R{});
    EXPECT_EQ(taken({{kPassed, false, "sim:dev01"}, {TUsbSlot::kUnknownFlash, false, "sim:dev02"}, {kRunning, true, "sim:dev03"}}),
              (R{"0 sim:dev01 passed 0", "1 sim:dev02 not recognised 0"}));
    EXPECT_EQ(taken({{kPassed, false, "sim:dev01"}, {TUsbSlot::kUnknownFlash, false, "sim:dev02"},
                     {kFailed, false, "sim:dev03", 0x6003}}),
              R{"2 sim:dev03 failed 24579"});
    // dev01 runs again, and is stopped; dev03 goes.
    EXPECT_EQ(taken({{kRunning, true, "sim:dev01"}, {TUsbSlot::kUnknownFlash, false, "sim:dev02"}, {kNone}}), R{});
    EXPECT_EQ(taken({{kFailed, false, "sim:dev01", 0x6000}, {TUsbSlot::kUnknownFlash, false, "sim:dev02"}, {kNone}}),
              R{"0 sim:dev01 stopped 24576"});
    EXPECT_EQ(taken({{kFailed, false, "sim:dev01", 0x6000}, {TUsbSlot::kUnknownFlash, false, "sim:dev02"}, {kNone}}), R{});
}

// ---- Results and notes ---------------------------------------------------------------------------

TEST(LineReport, SaysEachResultWithItsSlotDriveAndCode) {
    struct Case {
        TDriveResult result;
        const char* line;
    } cases[] = {
        {{0, "sim:dev01", TDriveShows::Passed, TUsbSlot::kFinished, 0, ""}, "Pressline: slot 01, sim:dev01: passed, code 0000"},
        {{2, "sim:dev03", TDriveShows::Failed, TUsbSlot::kFailed, 0x6003, ""},
         "Pressline: slot 03, sim:dev03: failed, code 6003 (LLF Fail)"},
        {{15, "/dev/sdc", TDriveShows::Stopped, TUsbSlot::kFailed, 0x6000, ""},
         "Pressline: slot 16, /dev/sdc: stopped, code 6000 (User Stop)"},
        {{6, "sim:dev07", TDriveShows::Failed, TUsbSlot::kFailed, 0x6007, ""},
         "Pressline: slot 07, sim:dev07: failed, code 6007 (System Block Error: DBlk on two lines)"},
        {{6, "sim:dev07", TDriveShows::Failed, TUsbSlot::kFailed, 0x6E00, ""}, "Pressline: slot 07, sim:dev07: failed, code 6E00"},
        {{4, "sim:dev05", TDriveShows::NotRecognised, TUsbSlot::kUnknownFlash, 0, ""},
         "Pressline: slot 05, sim:dev05: not recognised (unknown flash)"},
        {{4, "sim:dev05", TDriveShows::NotRecognised, TUsbSlot::kUnknownFlash, 0,
          "[CODE_BASE] FLASH_LIST_00: this user may not search the folder /r (...): ask root"},
         "Pressline: slot 05, sim:dev05: not recognised (unknown flash: [CODE_BASE] FLASH_LIST_00: this user may not "
         "search the folder /r (...): ask root)"},
        {{4, "sim:dev05", TDriveShows::NotRecognised, TUsbSlot::kUnknownDevice, 0, ""},
         "Pressline: slot 05, sim:dev05: not recognised (unknown controller)"},
        {{0, "sim:dev01", TDriveShows::NotOpened, TUsbSlot::kUnknownDevice, 0, "cannot open x/state.ini: Permission denied"},
         "Pressline: slot 01, sim:dev01: not opened (cannot open x/state.ini: Permission denied)"},
        {{1, "sim:dev02", TDriveShows::Held, TUsbSlot::kIdle, 0,
          "dev02 is being recovered by Mendline, process 42; press Scan once its run has ended"},
         "Pressline: slot 02, sim:dev02: held by another program (dev02 is being recovered by Mendline, process 42; press "
         "Scan once its run has ended)"},
    };
    // The texts as texts/errors.txt gives them; 0x6E00 has none.
    const std::filesystem::path file = std::filesystem::path(::testing::TempDir()) / "line_report_errors.txt";
    std::ofstream(file) << "0x6000\tUser Stop\n0x6003\tLLF Fail\n0x6007\tSystem Block Error: DBlk\\non two lines\n";
    TFaultbookTexts texts(file);
    std::filesystem::remove(file);
    const auto textOf = [&](std::uint32_t code) { return texts.getText(code); };
    for (const Case& c : cases) EXPECT_EQ(TLineReport::resultLine("Pressline", c.result, textOf), c.line);
}

// Drives refused for one cause (a line this user may not write, flash lists it may not read) say
// it once: the others name the slot that said it. Another cause is said whole; a slot refused again for its cause says it again.
TEST(LineReport, SaysOneCauseOfDrivesNotOpenedOnce) {
    std::vector<std::string> said;
    TLineReport report("Pressline", [&](const std::string& line) { said.push_back(line); });
    const auto notOpened = [](int slot, const char* why) {
        return TDriveResult{slot, "sim:dev0" + std::to_string(slot + 1), TDriveShows::NotOpened, TUsbSlot::kUnknownDevice, 0, why};
    };
    const char* line = "cannot open /l: /l may not be given new entries by the group g";
    report.looked({notOpened(2, line), notOpened(0, line)}, {}, TLineView{}, {}, TLineReport::Clock::now());
    report.looked({notOpened(1, "cannot open /l/devices/dev02/nand.img: Permission denied"), notOpened(4, line),
                   notOpened(2, line)},
                  {}, TLineView{}, {}, TLineReport::Clock::now());
    EXPECT_EQ(said, (std::vector<std::string>{
                        "Pressline: slot 03, sim:dev03: not opened (cannot open /l: /l may not be given new entries by the group g)",
                        "Pressline: slot 01, sim:dev01: not opened (as slot 03 above)",
                        "Pressline: slot 02, sim:dev02: not opened (cannot open /l/devices/dev02/nand.img: Permission denied)",
                        "Pressline: slot 05, sim:dev05: not opened (as slot 03 above)",
                        "Pressline: slot 03, sim:dev03: not opened (cannot open /l: /l may not be given new entries by the group g)",
                    }));

    // So are flash lists refused to every drive.
    said.clear();
    const auto unknownFlash = [](int slot) {
        return TDriveResult{slot, "sim:dev0" + std::to_string(slot + 1), TDriveShows::NotRecognised, TUsbSlot::kUnknownFlash, 0,
                            "[CODE_BASE] FLASH_LIST_00: /f is a FIFO"};
    };
    report.looked({unknownFlash(6), unknownFlash(7)}, {}, TLineView{}, {}, TLineReport::Clock::now());
    EXPECT_EQ(said, (std::vector<std::string>{
                        "Pressline: slot 07, sim:dev07: not recognised (unknown flash: [CODE_BASE] FLASH_LIST_00: /f is a FIFO)",
                        "Pressline: slot 08, sim:dev08: not recognised (unknown flash: as slot 07 above)",
                    }));
}

TSlotSeen onSlot(TDriveShows shows, bool identifying = false) {
    TSlotSeen s;
    s.drive = true;
    s.shows = shows;
    s.identifying = identifying;
    s.busy = shows == TDriveShows::Running;
    return s;
}

TSlotSeen runWithoutDrive() {
    TSlotSeen s;
    s.busy = true;
    s.shows = TDriveShows::Running;
    return s;
}

struct WaitCase {
    const char* name;
    std::vector<TSlotSeen> seen;
    TLineView view;
    TLineWaits waits;
    const char* said;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class WaitingFor : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WaitingFor, NamesWhatTheLineWaitsFor) {
    const WaitCase& c = GetParam();
    EXPECT_EQ(TLineReport::waitingFor(c.seen, c.view, c.waits), c.said);
}

const TSlotSeen seenEmpty{};
const TSlotSeen seenStuck = onSlot(TDriveShows::Waiting);
const TSlotSeen seenIdentifying = onSlot(TDriveShows::Waiting, true);
const TSlotSeen seenIdentified = onSlot(TDriveShows::Identified);
const TSlotSeen seenRunning = onSlot(TDriveShows::Running);
const TSlotSeen seenPassed = onSlot(TDriveShows::Passed);

INSTANTIATE_TEST_SUITE_P(
    Table, WaitingFor,
    ::testing::Values(
        // A line of drives the program cannot identify (another line's drives, say) is stuck.
        WaitCase{"DrivesWhoseIdentificationEndedWithoutAResult",
                 std::vector<TSlotSeen>(16, seenStuck), line(0, 0, 0, 0, 16), {true, false},
                 "16 drives not identified: the identification ended without a result (slots 01-16; the system log "
                 "says why)"},
        WaitCase{"IdentificationsAndRuns",
                 {seenIdentifying, seenRunning, seenRunning, seenPassed, seenIdentifying, seenRunning, seenEmpty, runWithoutDrive()},
                 line(1, 0, 0, 0, 2, 3), {true, false},
                 "waiting for 2 drives to be identified (slots 01, 05); waiting for 3 runs to end (slots 02, 03, 06); "
                 "waiting for 1 run whose drive left to end"},
        WaitCase{"IdentifiedDrivesOfARunThatProduces", {seenIdentified, seenPassed, seenIdentified}, line(1, 0, 0, 2), {true, false},
                 "waiting for 2 identified drives to start (slots 01, 03)"},
        WaitCase{"IdentifiedDrivesOfARunThatDoesNotProduceAreDone", {seenIdentified, seenIdentified}, line(0, 0, 0, 2),
                 {false, false}, ""},
        WaitCase{"StartsHeld", {seenIdentified}, line(0, 0, 0, 1), {true, true}, "no slot starts until the port map is settled"},
        WaitCase{"NoDrive", {seenEmpty, seenEmpty}, TLineView{}, {false, false}, "no drive on the line yet"},
        WaitCase{"ADoneLineWaitsForNothing", {seenPassed, seenPassed}, line(2, 0, 0, 0), {true, false}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A program that ends says at once what its end waits for: the runs stopped whose libraries have
// not returned, and the identifications under way; nothing when nothing is on.
TEST(LineReport, SaysWhatTheProgramsEndWaitsFor) {
    EXPECT_EQ(TLineReport::awaitedAtEnd({seenRunning, seenPassed, seenRunning, seenIdentifying, runWithoutDrive()}),
              "waiting for 2 runs to stop (slots 01, 03), 1 run whose drive left to stop and 1 identification to end "
              "(slot 04)");
    EXPECT_EQ(TLineReport::awaitedAtEnd({seenIdentifying, seenIdentifying}), "waiting for 2 identifications to end (slots 01, 02)");
    EXPECT_EQ(TLineReport::awaitedAtEnd({seenPassed, seenIdentified, seenStuck, seenEmpty}), "");
}

TEST(LineReport, JoinsNeighbouringSlots) {
    EXPECT_EQ(TLineReport::slotList({0, 1, 2, 6}), "01-03, 07");
    EXPECT_EQ(TLineReport::slotList({3, 4}), "04, 05");
    EXPECT_EQ(TLineReport::slotList({9}), "10");
    EXPECT_EQ(TLineReport::slotList({}), "");
}

// The first note after five seconds without a change, then one every thirty while nothing
// changes; a change starts the count again. Results are said at the look that brings them.
TEST(LineReport, NotesWhatItWaitsForOnceTheLineHasStayedTheSame) {
    std::vector<std::string> said;
    TLineReport report("Pressline", [&](const std::string& line) { said.push_back(line); });
    const auto t0 = TLineReport::Clock::now();
    const std::vector<TSlotSeen> stuck(2, seenStuck);
    const TLineView view = line(0, 0, 0, 0, 2);
    const TLineWaits waits{true, false};
    auto at = [&](std::chrono::milliseconds after, const std::vector<TSlotSeen>& seen, const TLineView& v,
                  const std::vector<TDriveResult>& results = {}) {
        said.clear();
        report.looked(results, seen, v, waits, t0 + after);
        return said;
    };
    using Said = std::vector<std::string>;
    const std::string note = "; 2 drives not identified: the identification ended without a result (slots 01, 02; the "
                             "system log says why)";
    EXPECT_EQ(at(0ms, stuck, view), Said{});
    EXPECT_EQ(at(4900ms, stuck, view), Said{});
    EXPECT_EQ(at(5000ms, stuck, view), Said{"Pressline: no change for 5 s" + note});
    EXPECT_EQ(at(6000ms, stuck, view), Said{});
    EXPECT_EQ(at(34900ms, stuck, view), Said{});
    EXPECT_EQ(at(35000ms, stuck, view), Said{"Pressline: no change for 35 s" + note});
    // A drive comes to a result: said at once, and the quiet is counted anew.
    const std::vector<TSlotSeen> one = {seenStuck, seenPassed};
    const TDriveResult passed{1, "sim:dev02", TDriveShows::Passed, TUsbSlot::kFinished, 0, ""};
    EXPECT_EQ(at(36000ms, one, line(1, 0, 0, 0, 1), {passed}), Said{"Pressline: slot 02, sim:dev02: passed, code 0000"});
    EXPECT_EQ(at(40000ms, one, line(1, 0, 0, 0, 1)), Said{});
    EXPECT_EQ(at(41000ms, one, line(1, 0, 0, 0, 1)).size(), 1u);
    // A line that waits for nothing gets no note, however long it stays.
    const std::vector<TSlotSeen> done = {seenPassed, seenPassed};
    EXPECT_EQ(at(50000ms, done, line(2, 0, 0, 0)), Said{});
    EXPECT_EQ(at(90000ms, done, line(2, 0, 0, 0)), Said{});
}

// The last result is the last run's end, whatever it came to: a run stopped (by the time-out, a
// close or Stop) ends later than the runs that passed or failed before it; a drive found not to
// be one to run has no run's result.
TEST(LineReport, TheLastResultIsTheLastRunsWhateverItCameTo) {
    TLineReport report("Pressline", [](const std::string&) {});
    const auto t0 = TLineReport::Clock::now();
    const std::vector<TSlotSeen> seen(3, seenPassed);
    auto at = [&](std::chrono::milliseconds after, TDriveShows shows, int state, std::uint32_t code) {
        report.looked({{0, "sim:dev01", shows, state, code, ""}}, seen, line(0, 0, 0, 0), {}, t0 + after);
        return report.lastResultAt();
    };
    EXPECT_FALSE(report.lastResultAt());
    EXPECT_EQ(at(300ms, TDriveShows::Passed, TUsbSlot::kFinished, 0), t0 + 300ms);
    EXPECT_EQ(at(401ms, TDriveShows::Failed, TUsbSlot::kFailed, 0x6003), t0 + 401ms);
    EXPECT_EQ(at(10050ms, TDriveShows::Stopped, TUsbSlot::kFailed, 0x6000), t0 + 10050ms);
    EXPECT_EQ(at(12000ms, TDriveShows::NotRecognised, TUsbSlot::kUnknownFlash, 0), t0 + 10050ms);
    EXPECT_EQ(at(13000ms, TDriveShows::NotOpened, TUsbSlot::kUnknownDevice, 0), t0 + 10050ms);
}

}  // namespace
