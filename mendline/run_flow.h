#pragma once
// One run from its start to its end: which drive this is decides whether it is backed up now,
// a waiting restore goes on, or the operator is asked; the steps themselves are units of their
// own (backup_copy, drive_match, drive_recovery, write_back, taken_backup). The flow is written in
// three parts: recovery_run.cpp (the start, a drive backed up now, the erase and write-back and
// what becomes of the records at the end), waiting_restore.cpp (a drive a restore waits for) and
// operator_word.cpp (a drive taken on the operator's word).
#include <optional>
#include <string>
#include <vector>

#include "mendline/drive_match.h"
#include "mendline/run_context.h"

namespace mendline {

class RunFlow {
public:
    RunFlow(RecoveryParts& parts, const RecoveryOptions& options) : c{parts, options, {}}, p(parts), o(options) {}

    RunReport whole();
    std::vector<std::string> unsavedPaths() const;

private:
    // recovery_run.cpp
    RunReport fresh();
    RunReport eraseAndRestore();
    RunReport restore(DriveVolumes volumes);
    RunReport done(RunReport r);
    RunReport unrecorded(RunReport r, const std::string& why) const;
    // Once no record needs the drive's marks, they go; empty, or what the end says of a drive
    // that keeps them.
    std::string letGoOfMarks() const;
    // The drive on the port is not the one the run put its files back on, or no longer holds them
    // as the run put them back and checked them (another program erased it, it was pulled): the
    // run's end, which lets go of nothing (none: it holds them). *left: the drive is gone.
    std::optional<std::string> noLongerHeld(bool* left) const;
    // What the end says of such a drive, its files kept in the back-up; `then` says what to do.
    RunReport putBackLost(RunReport r, const std::string& lost, bool left, const std::string& then) const;
    // What the end says of the files (short, damaged, renamed, left out).
    void sayWhatCameBack(RunReport& r) const;
    // The operator's last word on files left out of `saved`: none, or the end of a run that
    // erases nothing.
    std::optional<RunReport> lossRefused(const BackupRecords& saved) const;

    // waiting_restore.cpp
    std::vector<BackupRecords> unfinishedTakings() const;
    std::optional<RunFolder> provenTaking();
    // `here`: the one found was for the drive on this port.
    std::optional<RunFolder> cutTaking(bool* here = nullptr);
    RunReport resume(const RunFolder& folder, const std::optional<PendingRestore>& pending);
    RunReport untouched(DriveVolumes volumes, const DriveMatch::Contents& contents, bool mayBeErased,
                        BackupState state);
    RunReport finishRestored(const DriveVolumes& volumes);
    std::optional<RunReport> takenByWhatItHolds();
    RunReport refuseFor(const std::string& why) const;
    bool loadManifest(std::string* why);

    // operator_word.cpp
    RunReport askAbout(DriveVolumes volumes, const DriveMatch::Contents& contents, const std::string& why);
    RunReport askUnreadable(const std::string& why);
    // A Yes cut short on this port asked about before a record made for another port.
    RunReport cutBeforeRecord(const RunFolder& cut, const PendingRestore& record);
    // Where what that Yes was putting back waits, once the record was asked about instead.
    std::string cutShortWaits() const;
    // Every back-up kept for the drive's serial number.
    std::vector<std::filesystem::path> keptForSerial() const;
    RunReport takeOnWord(bool holdsOwn);
    std::optional<RunReport> saveWhatItHolds(BackupRecords& own);
    std::optional<RunReport> emptyRunFolder(BackupRecords& own);
    RunReport doneTaken(RunReport r);
    // Whether the restore the operator's Yes answered still waits, and for a drive its recovery
    // marked.
    enum class Answered { Unrecorded, Waits, WaitsForMarked };
    // `record`: the record of the restore that still waits.
    Answered answered(PendingRestore* record = nullptr) const;
    // The end's word on the back-up whose files this run took, in `waited`.
    std::string tookFrom(const std::filesystem::path& waited, Answered waits, bool ownFiles, const std::string& unrecorded) const;

    RunContext c;
    RecoveryParts& p;
    const RecoveryOptions& o;
    BackupRecords b;  // the back-up this run makes or completes
    DriveMatch match{c, b};
    // A drive taken on the operator's word: `b` is its own folder, what goes back in its taken
    // part; `waiting` is the back-up whose files it takes (empty for a drive of which nothing can
    // be saved and for which none waits: `nothingSaved` says so for the end).
    bool taking = false;
    BackupRecords waiting;
    std::string nothingSaved;
    bool vouched = false;  // an earlier version's back-up knows the drive by the files it holds
    bool madeRecord = false;
    // A Yes cut short on this port, asked about first: the record asked about on No
    // (`thenRecord`), and the Yes's folder, left waiting, named at the end (`cutLeft`).
    std::optional<PendingRestore> thenRecord;
    std::optional<RunFolder> cutLeft;
    bool saidYes = false;
};

}  // namespace mendline
