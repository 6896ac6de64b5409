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
    Held,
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
    // Files of the drive left out of the back-up by the operator's override.
    std::vector<std::string> unsaved;
    bool ok() const { return outcome == Outcome::Done; }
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
    // A file of the drive that cannot be saved stops the run before the erase, unless this
    // answers true: the operator accepts that the file is lost (the caller asks twice). Asked
    // once per run; once granted, later files that cannot be saved are left out too.
    std::function<bool(const std::string& path, const std::string& why)> allowUnsaved;
};

struct RecoveryOptions {
    bool keepBackup = false;
    int mountAttempts = 10;
};

// A back-up folder as the operator is shown it at start-up: every folder that holds copies of
// a drive's files, and every folder a pending restore names.
struct BackupSummary {
    std::filesystem::path folder;
    std::optional<BackupState> state;        // none: unreadable
    std::optional<TDeviceIdentity> device;   // the pending record's, else the manifest's
    std::size_t files = 0;                   // copies of files it holds
    std::optional<PendingRestore> pending;   // the restore that waits for it
    // One line on it; with `root`, a folder inside the root is named by its own name.
    std::string text(const std::filesystem::path& root = {}) const;
};
// Every such folder of the back-up root, oldest first; unreadable records are named in *problems.
std::vector<BackupSummary> listBackups(const BackupRoot& root, std::vector<std::string>* problems = nullptr);

// A whole run on the drive that `parts` reach. A drive with a pending restore is not backed up
// again: its recorded back-up is what goes back after the recovery.
RunReport runRecovery(RecoveryParts& parts, const RecoveryOptions& options = {});
// Puts a pending back-up back onto its drive (the next start's completion of a run).
RunReport completePending(RecoveryParts& parts, const PendingRestore& record, const RecoveryOptions& options = {});

}  // namespace mendline
