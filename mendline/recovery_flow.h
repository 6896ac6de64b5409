#pragma once
// The recovery program's run flow on the shared slot: one run backs up the drive's files,
// lets the card engine recover the drive and puts every file back (runRecovery), all on the
// slot's worker, so the slot stays busy until the last file is back and compared. The slot
// shows the stages with the progress values 301/302 (back-up), the engine's 2..200 and 306/307
// (write-back), and ends in state 100 green with "UFD recovery is OK" or red with the code and
// where the files are kept.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame/slot_run.h"
#include "mendline/recovery_run.h"

namespace mendline {

constexpr int kStateRecovering = 30;   // back-up and recovery running
constexpr int kStateWritingBack = 31;  // the saved files go back

// Progress values the slot reports itself, beside the engine's.
constexpr int kBackupRunning = 301;
constexpr int kBackupDone = 302;
constexpr int kWriteBackStarting = 306;
constexpr int kWriteBackDone = 307;

// Codes of a run that ended short of the engine's own code, shown as "%04X".
namespace recovery_error {
constexpr std::uint32_t kRefused = 0x7190;         // nothing was touched
constexpr std::uint32_t kBackupFailed = 0x7191;    // stopped before the erase
constexpr std::uint32_t kRestoreFailed = 0x7192;   // the back-up is kept, a restore is pending
constexpr std::uint32_t kStopped = 0x7193;         // stopped before the erase by the operator
constexpr std::uint32_t kRecoveryFailed = 0x7194;  // the engine failed without a code
}  // namespace recovery_error

struct TRecoverySettings {
    std::filesystem::path backupRoot;
    bool keepBackup = false;
    // The drive's files behind a device path; default: the simulator's FAT volume for "sim:"
    // paths, else the kernel's mounts of the disk behind the SCSI generic node.
    std::function<std::unique_ptr<IMountService>(const std::string& devicePath, std::string* error)> mounts;
    // Where the default mount service keeps its scratch copies of a drive's volumes; empty:
    // the runtime folder.
    std::filesystem::path scratchRoot;
    // Where the drive sits (part of its identity); default: the device path.
    std::function<std::string(const std::string& devicePath)> portPath;
    // The destructive step; default: the USB 3.0 card library's recovery flow.
    std::function<std::unique_ptr<IRecoveryStep>(TSlotRun& run)> step;
    // Asks the operator a yes/no question (from the slot's worker), No the default; none: every
    // answer is no.
    std::function<bool(const std::string& question)> confirm;
    // Between attempts to reach the recovered drive's volume.
    std::function<void()> mountPause;
    // The whole of what a run ended with (from the slot's worker): the slot shows it shortly.
    std::function<void(bool ok, const std::string& text)> reported;
    int mountAttempts = 20;
};

// What an identified slot shows: "VID: %s, PID: %s \nSerial No: %s" from the drive's settings
// block, the identity in lower-case hexadecimal.
std::string identifiedSlotText(TDeviceSession& session);

// The questions that can give up a drive's files; No, their default, keeps them and erases
// nothing. A file that cannot be saved is left out on a yes to the first, asked for each such
// file, and to the second, asked once the back-up is whole; a damaged volume is backed up and
// erased on a yes to the third, and a drive whose names cannot all stand on FAT on a yes to the
// fourth.
std::string firstUnsavedQuestion(const std::string& path, const std::string& why);
std::string secondUnsavedQuestion(const std::vector<std::string>& paths);
std::string damagedVolumeQuestion(const std::vector<std::string>& findings);
std::string renamedNamesQuestion(const std::vector<std::string>& renames);
// A drive that cannot be shown to be the one whose files wait gets them on a yes to this.
std::string driveInDoubtQuestion(const DriveInDoubt& drive);
// A drive of which nothing can be saved, for which no restore waits, is recovered on a yes to this.
std::string unreadableDriveQuestion(const UnreadableDrive& drive);

// The flow chooser for the recovery program's slots: every identified device gets the flow;
// the engine's own readiness check refuses a controller it cannot recover before anything is
// touched.
TRunFlowChooser recoveryFlowChooser(std::shared_ptr<const TRecoverySettings> settings);

// The default mount service of a device path.
std::unique_ptr<IMountService> mountServiceFor(const std::string& devicePath, std::string* error,
                                               const std::filesystem::path& scratchRoot = {});

}  // namespace mendline
