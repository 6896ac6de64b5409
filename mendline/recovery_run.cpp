// The start of a run, a drive backed up now, the erase and write-back, and what becomes of the
// records at the end: a restore that put every file back and checked them lets go of its record,
// and of its back-up unless it is to be kept.
#include "mendline/recovery_run.h"

#include <memory>
#include <utility>

#include "mendline/backup_copy.h"
#include "mendline/drive_recovery.h"
#include "mendline/run_flow.h"
#include "mendline/write_back.h"

namespace mendline {

namespace {
using Outcome = RunReport::Outcome;
namespace fs = std::filesystem;

std::vector<std::string> pathsOf(const std::vector<ManifestEntry>& entries) {
    std::vector<std::string> paths;
    for (const auto& e : entries) paths.push_back(e.path);
    return paths;
}
}  // namespace

RunReport RunFlow::whole() {
    std::string why;
    if (!p.step->ready(&why)) return report(Outcome::Refused, "The drive cannot be recovered: " + why);
    auto identity = p.identity->identify(&why);
    if (!identity)
        return report(Outcome::Refused,
                      "The drive cannot be identified: " + why + whereTheyWait(*p.root, p.root->pending()));
    c.device = *identity;

    // A drive whose volumes a write-back on the operator's word marked goes on with it.
    if (auto taken = provenTaking()) return resume(*taken, std::nullopt);
    std::string refusal;
    if (auto pending = waitingRestore(*p.root, c.device, &refusal)) {
        // A drive on its own port is asked first about what belongs to that port: a Yes cut short
        // on a drive of its serial there comes before a record made for another port.
        bool here = false;
        if (pending->device.portPath != c.device.portPath)
            if (auto cut = cutTaking(&here); cut && here) return cutBeforeRecord(*cut, *pending);
        return resume(RunFolder(p.root->path() / pending->folder), pending);
    }
    if (!refusal.empty()) return report(Outcome::Refused, refusal);
    // What a write-back on the operator's word cut short was putting onto a drive of this serial.
    if (auto cut = cutTaking()) return resume(*cut, std::nullopt);
    return fresh();
}

std::vector<std::string> RunFlow::unsavedPaths() const { return pathsOf(b.unsaved); }

std::optional<RunReport> RunFlow::lossRefused(const BackupRecords& saved) const {
    if (saved.unsaved.empty()) return std::nullopt;
    if (p.allowLoss && p.allowLoss(pathsOf(saved.unsaved))) return std::nullopt;
    return report(Outcome::BackupFailed,
                  std::to_string(saved.unsaved.size()) +
                      " files of the drive are not saved; nothing was erased. " + saved.folder.whatWasSaved(),
                  saved.folder.path());
}

// ---- A drive backed up now ----------------------------------------------------------------------

RunReport RunFlow::fresh() {
    BackupCopy copy(c, b);
    if (auto r = copy.make()) {
        // Nothing of it can be saved, and no restore waits for it: the operator's.
        std::string why;
        if (copy.unreachable() && p.mounts->nothingToSave(&why)) return askUnreadable(why);
        return *r;
    }
    const fs::path folder = b.folder.path();
    std::string why;
    // The drive must still be the one whose files were saved ...
    auto again = p.identity->identify(&why);
    if (!again || !(*again == c.device))
        return report(Outcome::BackupFailed,
                      "Another drive is on the port now; nothing was erased. The back-up is kept in " + folder.string(),
                      folder);
    // ... and hold what was saved: a file written since would be erased unsaved. Mounted
    // anew, so that what was written since shows.
    auto volumes = p.mounts->mountAll(&why);
    bool diskFull = copy.diskFull();
    if (!match.unchangedSinceBackup(volumes, &why, &diskFull))
        return report(Outcome::BackupFailed,
                      (diskFull ? "The back-up cannot be checked against the drive (" + why + ")"
                                : "The drive changed since its back-up (" + why + ")") +
                          "; nothing was erased. The back-up is kept in " + folder.string(),
                      folder);
    // What its volumes are, apart from their files: a later start tells by them whether the
    // drive still holds them, never erased.
    OriginalVolumes layouts;
    for (std::size_t v = 0; v < volumes.size(); ++v) {
        VolumeLayout& l = layouts[int(v)];
        if (auto name = volumes[v]->name(nullptr)) l.serial = name->serial;
        if (auto space = volumes[v]->space(nullptr)) l.totalBytes = space->totalBytes, l.clusterBytes = space->clusterBytes;
    }
    volumes.clear();
    // The operator's last word on files left out: they are erased with the drive.
    if (auto refused = lossRefused(b)) return *refused;
    if (!b.folder.writeOriginal(layouts, &why))
        return report(Outcome::BackupFailed, "Nothing was erased: " + why + ". The back-up is kept in " + folder.string(),
                      folder);
    b.original = layouts;
    b.record = PendingRestore{c.device, folder.filename().string(), std::int64_t(p.clock())};
    if (!p.root->recordPending(b.record, &why)) return report(Outcome::BackupFailed, "Nothing was erased: " + why, folder);
    madeRecord = true;
    c.step(RunStep::PendingRecorded);
    return eraseAndRestore();
}

// ---- The erase, the write-back and the end ------------------------------------------------------

RunReport RunFlow::eraseAndRestore() {
    const fs::path folder = b.folder.path();
    // Before the erase, a record the run made must not outlive it: the drive still holds its files.
    auto untouchedEnd = [&](const std::string& text) {
        if (madeRecord) {
            p.root->clearPending(c.device, nullptr);
            return report(Outcome::BackupFailed, text + ". The back-up is kept in " + folder.string(), folder);
        }
        if (taking && !waiting.folder.empty())
            return report(Outcome::RecoveryFailed,
                          text + ". The files of " + waiting.record.device.describe() + " still wait in " +
                              waiting.folder.text() + "; what the drive held is kept in " + folder.string(),
                          folder);
        return report(Outcome::RecoveryFailed, text + ". The files are kept in " + folder.string(), folder);
    };
    // A drive taken on the operator's word has no pending record of its own: the waiting one is
    // never written.
    if (auto end = DriveRecovery(c, b).recover(untouchedEnd, !taking)) return *end;
    return restore({});
}

RunReport RunFlow::restore(DriveVolumes volumes) {
    WriteBack::Result w = WriteBack(c, b, match, vouched).put(std::move(volumes));
    if (!w.whole) return w.report;
    return taking ? doneTaken(w.report) : done(w.report);
}

// Every file is back and compared on a sound volume. The drive is read first, as a program that
// opens it now finds it: only once it is shown to hold what the run put back does the back-up say
// so and its record go, so a run cut short in between never leaves a back-up without its record for
// a drive that may not hold its files. Then the marks go, and the back-up (unless it is to be
// kept) once the drive is shown again to hold what went back: else its restore waits again as one
// cut short, its record written anew.
RunReport RunFlow::done(RunReport r) {
    std::string why;
    bool left = false;
    const auto waitsAgain = [&left] {
        return left ? "its restore waits for it: put it back and start it"
                    : "its restore waits: start the drive again, and the files go back onto it (should it not be known "
                      "as that drive any more, the operator is asked)";
    };
    if (const auto lost = noLongerHeld(&left)) return putBackLost(r, *lost, left, waitsAgain());
    if (!b.folder.setState(BackupState::Restored, &why)) return unrecorded(r, why);
    c.step(RunStep::RestoreVerified);
    if (!p.root->clearPending(b.record.device, &why)) return unrecorded(r, why);
    c.step(RunStep::RecordCleared);
    const std::string marksKept = letGoOfMarks();
    if (const auto lost = noLongerHeld(&left)) {
        std::string unrecorded;
        if (!b.folder.setState(BackupState::Restoring, &unrecorded) || !p.root->recordPending(b.record, &unrecorded))
            return putBackLost(r, *lost, left,
                               "its restore could not be recorded again (" + unrecorded +
                                   "): start Mendline as the back-up's user and start the drive, or copy the files "
                                   "from the back-up's files folder by hand");
        return putBackLost(r, *lost, left, waitsAgain());
    }
    // Onto a drive known by what it held: another of its batch may be the one.
    const bool keep = o.keepBackup || b.folder.wentOnto().has_value();
    if (!keep) b.folder.remove();
    c.step(RunStep::Finished);
    r.outcome = Outcome::Done;
    r.message = "UFD recovery is OK, restored " + std::to_string(r.restored) + " of " + std::to_string(r.total) + " files";
    sayWhatCameBack(r);
    if (keep) r.message += "; the back-up is kept in " + b.folder.text();
    if (cutLeft) r.message += "; " + cutShortWaits();
    r.message += marksKept;
    r.backupFolder = keep ? b.folder.path() : fs::path();
    return r;
}

// The marks tie the drive to a record that may still be needed: they go only once none is, and a
// run cut short in between leaves a drive that no record waits for, whose next start recovers it
// anew.
std::string RunFlow::letGoOfMarks() const {
    std::string why;
    if (DriveRecovery::unmark(c, b, &why)) return {};
    // A drive that left has no volume to read: that is no serial number of another.
    if (const auto now = p.identity->identify(nullptr); !now || !(*now == c.device)) why = "the drive was removed";
    c.note("the recovered drive keeps the serial numbers this run gave its volumes: " + why);
    return "; but the drive's volume still carries the serial number this run gave it (" + why +
           "), so the line's check fails it: start the drive again to recover it anew";
}

std::optional<std::string> RunFlow::noLongerHeld(bool* left) const {
    std::string why;
    const auto now = p.identity->identify(&why);
    *left = !now || !(*now == c.device);
    if (*left) return std::string("the drive was removed");
    // Read as another program would find it now, not through this program's own view of it.
    if (match.holdsAsPutBack(DriveRecovery::mountRecovered(c, &why, true), &why)) return std::nullopt;
    // Gone while it was looked at.
    if (const auto still = p.identity->identify(nullptr); !still || !(*still == c.device)) {
        *left = true;
        return std::string("the drive was removed");
    }
    return "the drive no longer holds them as the run left them (" + why +
           "): another program may have erased or written it meanwhile";
}

RunReport RunFlow::putBackLost(RunReport r, const std::string& lost, bool left, const std::string& then) const {
    c.note("the back-up is kept: " + lost);
    r.outcome = Outcome::RestoreFailed;
    r.driveLeft = left;
    r.message = "All " + std::to_string(r.total) +
                " files were written back and read back as saved, but before the run could let go of their back-up, " +
                lost + "; " + then + ". The files are kept in " + b.folder.text();
    r.backupFolder = b.folder.path();
    return r;
}

void RunFlow::sayWhatCameBack(RunReport& r) const {
    std::string cut, damaged, renamed;
    for (const auto& m : b.manifest.entries) {
        if (m.listedSize) {
            ++r.shortened;
            cut += (cut.empty() ? "" : ", ") + m.path + " (" + std::to_string(m.size) + " of " +
                   std::to_string(*m.listedSize) + " bytes)";
        } else if (!m.damage.empty()) {
            ++r.damaged;
            damaged += (damaged.empty() ? "" : ", ") + m.path;
        }
        // Named where its own name changed (what a renamed folder holds goes with it).
        if (!m.renamed.empty() && ownName(m.renamed) != ownName(m.path)) {
            ++r.renamed;
            renamed += (renamed.empty() ? "" : ", ") + m.path + " as " + m.renamed;
        }
    }
    if (r.shortened > 0)
        r.message += "; " + std::to_string(r.shortened) + " came back as short as the drive's damaged volume held them: " + cut;
    if (r.damaged > 0)
        r.message += "; " + std::to_string(r.damaged) + " came back from the drive's damaged volume as it held them: " + damaged;
    if (!b.manifest.findings.empty()) {
        std::string found;
        for (const auto& f : b.manifest.findings) found += (found.empty() ? "" : "; ") + f;
        r.message += "; the drive's volume was damaged (" + found + ")";
    }
    if (r.renamed > 0)
        r.message += "; " + std::to_string(r.renamed) + " came back under other names, as FAT cannot hold the drive's own: " +
                     renamed;
    if (!b.unsaved.empty()) r.message += "; " + std::to_string(b.unsaved.size()) + " files could not be saved and are lost";
}

// Every file is back and checked, but the back-up disk does not take what says so: the
// restore stays pending, and the drive's next start finds the files there and completes it.
RunReport RunFlow::unrecorded(RunReport r, const std::string& why) const {
    r.outcome = Outcome::RestoreFailed;
    r.message = "All " + std::to_string(r.total) + " files are back on the drive and read back as saved, but the "
                "back-up's record could not be updated (" + why + "); starting the drive again completes it. The "
                "files are kept in " + b.folder.text();
    r.backupFolder = b.folder.path();
    return r;
}

RunReport runRecovery(RecoveryParts& parts, const RecoveryOptions& options) {
    RunFlow run(parts, options);
    RunReport r;
    try {
        r = run.whole();
    } catch (const RunStopped&) {
        r = report(RunReport::Outcome::Abandoned, "stopped");
    }
    r.unsaved = run.unsavedPaths();
    return r;
}

}  // namespace mendline
