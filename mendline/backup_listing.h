#pragma once
// The back-ups of a back-up root as the operator is shown them at start-up: every folder that
// holds copies of a drive's files, and every folder a pending restore names, each with its
// drive, file count and state, and whether it waits for its drive.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mendline/backup_root.h"
#include "mendline/device_identity.h"

namespace mendline {

struct BackupSummary {
    std::filesystem::path folder;
    std::optional<BackupState> state;        // none: unreadable
    std::optional<TDeviceIdentity> device;   // the pending record's, else the manifest's
    std::size_t files = 0;                   // copies of files it holds
    std::optional<PendingRestore> pending;   // the restore that waits for it
    // A write-back on the operator's word that was cut short: once its drive was marked, starting
    // that drive finishes it; before, that drive is asked about it when started again.
    bool takenUnfinished = false;
    bool takenMarked = false;
    // Files of its own a drive taken on the operator's word could not get back beside the ones
    // it took: on no drive, kept in this folder alone, so it is never among what may be removed.
    std::size_t leftOff = 0;
    // What a drive taken on the operator's word held (its files went back onto a drive with it).
    bool heldByTaken = false;
    // The drive its files went onto, where that drive cannot be known to be the one they came
    // from: one holding the saved files, or the drive a write-back on the operator's word was
    // taken up on, on another port.
    std::optional<TDeviceIdentity> wentOnto;
    // Drives its files went onto on the operator's word, as the folders of those runs tell (kept
    // while they hold what those drives held, or while the back-up goes only by hand).
    struct TakenOnWord {
        std::filesystem::path folder;
        TDeviceIdentity drive;
        std::size_t leftOff = 0;  // files of that drive kept in that folder alone
    };
    std::vector<TakenOnWord> takenOnWord;
    // One line on it; with `root`, a folder inside the root is named by its own name.
    std::string text(const std::filesystem::path& root = {}) const;
};
// Every such folder of the back-up root, oldest first; unreadable records are named in *problems.
std::vector<BackupSummary> listBackups(const BackupRoot& root, std::vector<std::string>* problems = nullptr);

}  // namespace mendline
