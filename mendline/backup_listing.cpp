/*
 * Builds the list of back-ups shown to the operator and words the one line said about each. The
 * listing first gathers the finished runs that took files from another run's folder, keyed by that
 * folder's name, so that each summary can tell which other drives its files went onto. It then
 * summarises each run folder, and after them the pending records whose folder is not there. The
 * wording reads only the filled summary and touches no disk, so whatever it tells has to be
 * gathered beforehand.
 */
#include "mendline/backup_listing.h"

#include <sys/stat.h>

#include <map>

#include "mendline/run_folder.h"
#include "platform/folder_handle.h"

namespace mendline {

namespace fs = std::filesystem;

// The cases run from the most to the least specific and the first match returns, so their order
// matters: a pending record outranks an unfinished taking, and both outrank the plain restored
// state.
std::string BackupSummary::text(const fs::path& root) const {
    // Only a direct child of the root is shortened to its own name; a deeper folder, or an empty
    // root, gives the full path.
    auto named = [&](const fs::path& f) {
        return !root.empty() && f.parent_path() == root ? f.filename().string() : f.string();
    };
    const std::string whose = device ? device->describe() : std::string("an unknown drive");
    const std::string where = named(folder);
    // One file in a folder whose state cannot be read gives "(1 file, state unreadable)".
    const std::string facts = "(" + std::to_string(files) + (files == 1 ? " file, " : " files, ") +
                              (state ? backupStateName(*state) : "state unreadable") + ")";
    // The first drive opens the clause and later ones are joined with "and the drive with", so the
    // result is empty or can follow a sentence directly.
    std::string alsoOn;
    for (const auto& t : takenOnWord)
        alsoOn += (alsoOn.empty() ? ", and on the operator's word went onto the drive with " : " and the drive with ") +
                  t.drive.describe() + " (" + named(t.folder) +
                  (t.leftOff > 0 ? ", which alone holds " + std::to_string(t.leftOff) +
                                       (t.leftOff == 1 ? " file" : " files") + " of that drive: not to be removed"
                                 : "") +
                  ")";
    // What a drive taken on the operator's word could not get back is on no drive.
    const std::string butLeftOff = leftOff > 0 ? " but for " + std::to_string(leftOff) +
                                                     " left off, kept in this folder alone: not to be removed"
                                               : ", kept until removed by hand";
    // Onto a drive known by what it held: that it is theirs is not known.
    const std::string ontoByFiles =
        wentOnto ? "went onto the drive with " + wentOnto->describe() +
                       " on the strength of the saved files it held, which another drive of that serial can hold too"
                 : "";
    // Restored while a record is still pending means the files are back but the drive has to be
    // started once more, so this must be tested before the plain pending case.
    if (pending && state == BackupState::Restored)
        return wentOnto ? "Files of " + whose + " in " + where + " " + facts + " " + ontoByFiles +
                              "; start that drive to finish"
                        : "Files of " + whose + " are back on it from " + where + " " + facts +
                              "; start that drive to finish";
    if (pending)
        return "Files of " + whose + " wait in " + where + " " + facts + alsoOn + "; start that drive to put them back";
    if (takenUnfinished)
        return "Files put on " + whose + " on the operator's word wait in " + where + " " + facts +
               (takenMarked ? "; start that drive to finish"
                            : ", cut short before that drive was marked; started again holding nothing else, it is asked about them");
    if (state == BackupState::Restored && wentOnto && heldByTaken)
        return "Back-up " + where + " " + facts + " of " + whose + ": on the operator's word went onto the drive with " +
               wentOnto->describe() + butLeftOff;
    if (state == BackupState::Restored && wentOnto)
        return "Back-up " + where + " " + facts + " of " + whose + ": " + ontoByFiles + alsoOn +
               "; kept until removed by hand";
    if (state == BackupState::Restored)
        return "Back-up " + where + " " + facts + " of " + whose + ": back on that drive" + butLeftOff;
    // Also reached when the state is unreadable, since only a known restored state matches the
    // cases above.
    return "Back-up " + where + " " + facts + " of " + whose + alsoOn + ": waits for no drive, kept until removed by hand";
}

std::vector<BackupSummary> listBackups(const BackupRoot& root, std::vector<std::string>* problems) {
    std::vector<BackupSummary> out;
    const auto records = root.pending(problems);
    const auto folders = root.runFolders();
    // Finished runs on the operator's word, by the folder they took from.
    std::map<std::string, std::vector<BackupSummary::TakenOnWord>> taken;
    // This pass must be complete before the first summary, because a run may come later in the
    // list than the folder it took from.
    for (const auto& path : folders) {
        const auto from = RunFolder::taking(path).takenFrom();
        const auto manifest = RunFolder(path).manifest(nullptr);
        if (from && manifest && BackupRoot::readState(path) == BackupState::Restored) {
            const auto left = RunFolder(path).leftOff();
            // Where the run does not record a drive its files went onto, the device of its own
            // manifest is named.
            taken[*from].push_back(
                {path, RunFolder(path).wentOnto().value_or(manifest->device), left ? left->fileCount() : 0});
        }
    }
    auto summary = [&](const fs::path& path) {
        const RunFolder folder(path);
        BackupSummary s;
        s.folder = path;
        s.state = folder.state();
        s.files = folder.heldFiles();
        // The record's device is set first; the manifest is read for it only when no record names
        // this folder.
        for (const auto& r : records)
            if (root.path() / r.folder == path) s.pending = r, s.device = r.device;
        if (!s.device)
            if (auto manifest = folder.manifest(nullptr)) s.device = manifest->device;
        if (const auto left = folder.leftOff()) s.leftOff = left->fileCount();
        s.wentOnto = folder.wentOnto();
        // The map is keyed by bare folder name, so the lookup uses the last part of the path, not
        // the whole.
        if (const auto t = taken.find(path.filename().string()); t != taken.end()) s.takenOnWord = t->second;
        const RunFolder taken = RunFolder::taking(path);
        s.heldByTaken = taken.takenFrom().has_value();
        const auto marks = taken.recovered();
        // The state is tested for presence before it is read, so an unreadable folder never counts
        // as an unfinished taking.
        s.takenUnfinished = taken.takes() && s.state && erasedNotRestored(*s.state);
        s.takenMarked = marks && marks->marksADrive();
        return s;
    };
    for (const auto& folder : folders) {
        // An unreadable folder is reported and still summarised; the report is dropped when the
        // caller passes no list.
        if (const std::string why = unreadableFolder(folder); !why.empty() && problems)
            problems->push_back("back-up folder " + folder.string() + ": " + why);
        BackupSummary s = summary(folder);
        // A folder with neither copies nor a pending record has nothing to tell and is left out.
        if (s.files > 0 || s.pending) out.push_back(std::move(s));
    }
    // A record whose folder is gone is shown too: its drive waits for it.
    for (const auto& r : records) {
        const fs::path folder = root.path() / r.folder;
        const auto there = platform::statAt(folder);
        // Something of that name that is not a directory counts as gone too.
        if (!there || !S_ISDIR(there->st_mode)) out.push_back(summary(folder));
    }
    return out;
}

}  // namespace mendline
