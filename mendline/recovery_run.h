#pragma once
// One drive's recovery that never loses its files: back up every file with a manifest and
// verify the copy, record a pending restore, check the drive is still the same one, hold it,
// let the card engine recover it, then put every file back, read it back and compare. Any
// failure before the erase leaves the drive untouched; any later one keeps the verified
// back-up and the pending record, which the next start lists and completes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mendline/backup_listing.h"
#include "mendline/backup_manifest.h"
#include "mendline/backup_root.h"
#include "mendline/device_identity.h"
#include "mendline/volume.h"

namespace mendline {

// The destructive step: the card engine's recovery of the drive (erase, low-level format,
// FAT32). ready() is asked before anything is touched.
class IRecoveryStep {
public:
    virtual ~IRecoveryStep() = default;
    virtual bool ready(std::string* error) = 0;
    virtual bool recover(std::string* error) = 0;
};

// Points of a run, in order, where the run's progress is reported.
enum class RunStep {
    ManifestWritten,
    BackupVerified,
    PendingRecorded,
    Held,  // the back-up says the erase may have begun
    Recovered,
    Restored,         // the files are written back, not yet checked
    RestoreVerified,  // a sound volume, every file read back as saved; the back-up says "restored"
    RecordCleared,    // no restore of the drive is pending any more
    Finished,
};

struct RunReport {
    enum class Outcome {
        Refused,         // nothing was touched: the drive is as it was
        BackupFailed,    // stopped before the erase: the drive is as it was
        RecoveryFailed,  // the back-up is kept and a restore is pending
        RestoreFailed,   // the back-up is kept and a restore is pending
        Done,            // every file is back on the drive
        Abandoned,       // the progress hook stopped the run where it stood
    };
    Outcome outcome = Outcome::Refused;
    std::string message;
    std::filesystem::path backupFolder;
    std::size_t restored = 0, total = 0;
    // The drive left during its write-back: `restored` counts what was read back before.
    bool driveLeft = false;
    // Files of the drive left out of the back-up by the operator's override.
    std::vector<std::string> unsaved;
    // Files that came back as short as the drive's cluster chains held them, shorter than its
    // directory said (the operator let the run go on).
    std::size_t shortened = 0;
    // Files the volume check before the erase found damaged, and files and folders that came
    // back under other names than the drive's (the operator let the run go on).
    std::size_t damaged = 0, renamed = 0;
    bool ok() const { return outcome == Outcome::Done; }
};

// A drive of the serial number, part and capacity a pending restore recorded that cannot be
// shown to be the drive whose files wait: blank, unreadable, or holding a volume that is neither
// the one they were saved from nor the one its recovery made.
struct DriveInDoubt {
    TDeviceIdentity drive;           // the drive on the port
    TDeviceIdentity recorded;        // the drive the restore was recorded for
    std::filesystem::path backup;    // where the files wait
    std::string why;                 // why it cannot be told
    std::size_t ownEntries = 0;      // files and folders it holds that are not in that back-up
    // The recovery of the drive whose files wait marked it: the files keep waiting for it
    // whatever the answer.
    bool waitsForMarked = false;
    // What waits is what a write-back on the operator's word was putting onto a drive of this
    // serial (on any port) when it was cut short before its recovery marked that drive: the files
    // of this back-up and what that drive held (in `backup`); `takenFromWaits`: that back-up still
    // waits, with its record.
    std::filesystem::path takenFrom;
    bool takenFromWaits = false;
    // A write-back on the operator's word onto a drive of this serial, cut short before it marked
    // that drive, which this drive may be too: asked about next, on No.
    struct CutShort {
        TDeviceIdentity drive;            // the drive it was putting back onto
        std::filesystem::path backup;     // what it was putting back (its run folder)
        std::filesystem::path takenFrom;  // the back-up whose files it took
    };
    std::optional<CutShort> orCutShort;
    // A restore recorded for a drive of this serial on another port, which this drive may be too:
    // asked about next, on No (this question being about a write-back cut short on its port).
    struct Recorded {
        TDeviceIdentity drive;         // the drive the restore was recorded for
        std::filesystem::path backup;  // where its files wait
    };
    std::optional<Recorded> orRecorded;
};

// A drive for which no restore waits and of which nothing can be saved: its store answers no
// read, or it holds nothing a reader could take for a volume.
struct UnreadableDrive {
    TDeviceIdentity drive;
    std::string why;
    std::vector<std::filesystem::path> kept;  // every back-up kept for its serial number
};

struct RecoveryParts {
    IMountService* mounts = nullptr;
    IIdentitySource* identity = nullptr;
    IRecoveryStep* step = nullptr;
    BackupRoot* root = nullptr;
    // Called at each step; answering false stops the run there and then, with no clean-up,
    // as if the program had died.
    std::function<bool(RunStep)> progress;
    std::function<std::time_t()> clock = [] { return std::time(nullptr); };
    // Between attempts to mount the recovered drive.
    std::function<void()> pause;
    // What the run decided on its own, for the log (a restore taken up on another port, a
    // volume recovered again).
    std::function<void(const std::string&)> note;
    // Every question can give up files; none (or no answer) keeps them: nothing is erased.
    // A file of the drive that cannot be saved stops the run before the erase, unless this
    // answers true: the operator leaves it out. Asked for each such file.
    std::function<bool(const std::string& path, const std::string& why)> allowUnsaved;
    // ... and, once the back-up is whole, the operator's last word on the files left out.
    std::function<bool(const std::vector<std::string>& paths)> allowLoss;
    // The drive's volume is damaged (a file whose cluster chain is shorter than its directory
    // says, what fsck.fat -n finds): a line for each damaged file with all that was found of it,
    // then what was found of the volume. The run backs up and erases the drive only when this
    // answers true; the damaged files then come back as the drive held them, named at the end.
    std::function<bool(const std::vector<std::string>& findings)> allowDamaged;
    // Names of the drive that cannot stand on FAT as they are (names of one folder that differ
    // only in letter case, a character FAT takes in no name): a line for each, with the name it
    // would come back under. The run backs up and erases the drive only when this answers true.
    std::function<bool(const std::vector<std::string>& renames)> allowRenamed;
    // A drive in doubt gets the waiting files only when this answers true: what it holds is first
    // saved in a back-up of its own (kept), then it is recovered and gets the waiting files and
    // its own back. The answer is a guess: the waiting back-up stays, kept until removed by hand;
    // its record stays for the drive its recovery marked, and one whose recovery marked none goes
    // once the files are back and checked on this drive. Otherwise nothing is touched (or, where
    // the question names a write-back cut short it may belong to, that one is asked about next).
    std::function<bool(const DriveInDoubt& drive)> allowDriveInDoubt;
    // An unreadable drive for which no restore waits is recovered (nothing of it saved) only when
    // this answers true; otherwise nothing is touched.
    std::function<bool(const UnreadableDrive& drive)> allowUnreadable;
};

struct RecoveryOptions {
    bool keepBackup = false;
    int mountAttempts = 10;
};

// A whole run on the drive that `parts` reach. A drive with a pending restore is not backed up
// again: its recorded back-up is what goes back after the recovery, on its own only onto a drive
// shown to be the one it was taken from: one that still holds the volume its files were saved
// from, with every saved file byte for byte (it was never erased), or the volume its recovery
// made and marked, with nothing but files of that back-up, whole or cut short. A drive of the
// recorded serial number, part and capacity that cannot be shown so is the operator's to judge
// (allowDriveInDoubt), and a Yes never lets go of the back-up, nor of the record of one whose
// recovery marked a drive; any other is refused
// with nothing touched. A drive that was never erased needs no restore: when it changed since a
// run that ended before the erase, its back-up stays, the record goes and the drive is recovered
// as it is now. A drive of which nothing can be saved, for which no restore
// waits, is recovered only on the operator's word (allowUnreadable).
RunReport runRecovery(RecoveryParts& parts, const RecoveryOptions& options = {});

}  // namespace mendline
