#pragma once
// Which drive this is: the drive on the port against the records of the back-up whose restore
// waits for its serial number. It finds that restore, tells what the drive's volumes hold against
// the back-up, whether they are the volumes its files were saved from (never erased) or the ones
// its recovery made and marked, whether the drive still holds just what was saved, and, where the
// drive cannot be shown to be the one, why. What is done with the drive is the run's to decide.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "mendline/backup_manifest.h"
#include "mendline/backup_root.h"
#include "mendline/drive_entries.h"
#include "mendline/run_context.h"
#include "mendline/run_folder.h"

namespace mendline {

// Whether a run's recovery marks are on a drive that can come back for its files. They are
// written into the records before onto the drive: only a run that went on past them (its state
// says the drive is recovered) surely put them there. One whose drive refused them marked none;
// one that ended in between is counted so too (a drive it did mark, back, is still known by them).
inline bool markedADrive(const std::optional<RecoveredDrive>& recovered, std::optional<BackupState> state) {
    return recovered && recovered->marksADrive() && state &&
           (*state == BackupState::Recovered || *state == BackupState::Restoring || *state == BackupState::Restored);
}

// A back-up's records as a run holds them.
struct BackupRecords {
    RunFolder folder;
    PendingRestore record;                    // the restore the run makes or completes
    BackupManifest manifest;
    std::optional<RecoveredDrive> recovered;  // what the recovered drive held before its write-back
    std::optional<OriginalVolumes> original;  // the drive's volumes before anything was erased
    std::vector<ManifestEntry> unsaved;       // files of the drive left out by the operator

    // Its recovery marked the volumes it made with serial numbers of its own.
    bool marked() const { return recovered && recovered->marksADrive(); }
    // Those marks are on a drive (see markedADrive above).
    bool markedADrive() const { return mendline::markedADrive(recovered, folder.state()); }
};

// The restore recorded for the drive on its port, else the one recorded for its serial number on
// another port. Several restores of its serial number elsewhere: none, and *refusal says where
// their files wait (an empty drive is never backed up over them).
std::optional<PendingRestore> waitingRestore(const BackupRoot& root, const TDeviceIdentity& drive,
                                             std::string* refusal);
// For a refusal: where the restores of `records` wait, and how they are completed.
std::string whereTheyWait(const BackupRoot& root, const std::vector<PendingRestore>& records);

class DriveMatch {
public:
    DriveMatch(const RunContext& run, const BackupRecords& backup) : m_run(run), m_backup(backup) {}

    // What a drive's volumes hold against the back-up. Each entry is a folder of the back-up, a
    // file of it with the bytes saved (whole) or with the first of them (cut short, as a write-back
    // cut leaves it), what the recovery put there, or none of these (foreign: the drive's own).
    struct Contents {
        bool listed = false;
        std::size_t whole = 0, cut = 0, foreign = 0;
        std::size_t own = 0;      // foreign entries whose path the back-up does not hold
        std::size_t present = 0;  // saved files whose path it holds, whatever their bytes
        std::string problem;      // why they cannot be listed, or the first foreign entry
    };
    // Each file with a saved counterpart read and compared; what its recovery put there counts as
    // its own only on a volume it marked (`madeHere`).
    Contents contents(const DriveVolumes& volumes, const std::string& mountProblem, bool madeHere) const;

    // The drive still holds the volumes its files were saved from (their serial numbers and layout
    // as recorded), and files of that back-up on them: some of them byte for byte, or with
    // `everyFile` all of them.
    bool holdsOriginal(const DriveVolumes& volumes, const Contents& c, bool everyFile) const;
    // The volumes carry the serial numbers their recovery gave them, as recorded.
    bool sameVolumes(const DriveVolumes& volumes, std::string* why) const;
    // The volumes its recovery marked.
    bool tiedByMark(const DriveVolumes& volumes) const;
    // The volumes hold what the write-back put there, as it left them: the volumes its recovery
    // made (with its marks, or with the serial numbers its format gave them once the marks went),
    // and every entry of the back-up where it was put, a file of its size. The write-back read
    // every file back; this tells that nothing erased, formatted or changed them since.
    bool holdsAsPutBack(const DriveVolumes& volumes, std::string* why) const;
    // Whether the drive can be the one the record names at all: the part name and the capacity
    // recorded, where both are known. A capacity the engine's recovery, cut short, may have
    // changed already leaves the drive in doubt (*doubt says why) instead of refused (*why).
    bool fitsRecord(BackupState state, bool mayBeErased, std::string* why, std::string* doubt) const;
    // Why the drive cannot be told to be the one whose files wait, for the operator.
    std::string doubtOf(BackupState state, const DriveVolumes& volumes, const Contents& c, const std::string& doubt,
                        const std::string& mountProblem) const;

    // The drive holds what was saved (and what was left out), no more, with the bytes saved;
    // *diskFull when the back-up disk could not take a file read for the comparison.
    bool unchangedSinceBackup(const DriveVolumes& volumes, std::string* why, bool* diskFull) const;

private:
    const RunContext& m_run;
    const BackupRecords& m_backup;
};

}  // namespace mendline
