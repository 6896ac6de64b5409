#include "mendline/recovery_run.h"

#include <memory>
#include <utility>
#include <vector>

#include "mendline/backup_copy.h"
#include "mendline/drive_match.h"
#include "mendline/drive_recovery.h"
#include "mendline/read_back.h"
#include "mendline/run_context.h"
#include "mendline/write_back.h"

namespace mendline {

namespace {

using Outcome = RunReport::Outcome;
namespace fs = std::filesystem;

// One run: which drive this is decides whether it is backed up now or a waiting restore goes on;
// the steps themselves are units of their own (backup_copy, drive_match, drive_recovery,
// write_back); this decides what follows what, and what becomes of the records at the end.
class Run {
public:
    Run(RecoveryParts& parts, const RecoveryOptions& options) : c{parts, options, {}}, p(parts), o(options) {}

    RunReport whole() {
        std::string why;
        if (!p.step->ready(&why)) return report(Outcome::Refused, "The drive cannot be recovered: " + why);
        auto identity = p.identity->identify(&why);
        if (!identity)
            return report(Outcome::Refused, "The drive cannot be identified: " + why + whereTheyWait(*p.root, p.root->pending()));
        c.device = *identity;

        std::string refusal;
        if (auto pending = waitingRestore(*p.root, c.device, &refusal)) return resume(*pending);
        if (!refusal.empty()) return report(Outcome::Refused, refusal);
        return fresh();
    }

    std::vector<std::string> unsavedPaths() const {
        std::vector<std::string> paths;
        for (const auto& u : b.unsaved) paths.push_back(u.path);
        return paths;
    }

private:
    RunReport refuseFor(const std::string& why) const {
        return report(Outcome::Refused,
                      "This drive cannot be told to be the one whose files wait (" + why + "); nothing was touched." +
                          whereTheyWait(*p.root, {b.record}),
                      p.root->path() / b.record.folder);
    }

    bool loadManifest(std::string* why) {
        auto manifest = b.folder.manifest(why, &c.device.usbSerial);
        if (!manifest) return false;
        b.manifest = std::move(*manifest);
        return true;
    }

    // ---- A drive with a pending restore --------------------------------------------------------

    // A pending restore writes to a drive on its own only once the drive is shown to be the one
    // its files came from: it still holds the volume they were saved from, with files of theirs
    // (never erased: nothing goes back, see untouched()), or it holds the volume its recovery
    // made and marked, with nothing but files of the back-up. A back-up made before volumes were
    // recorded knows its drive by its files alone. Any other drive of the recorded serial number,
    // part and capacity is the operator's to judge (No, the default, touches nothing); any other
    // drive is refused.
    RunReport resume(const PendingRestore& waiting) {
        b.record = waiting;
        b.folder = RunFolder(p.root->path() / waiting.folder);
        const fs::path folder = b.folder.path();
        const auto state = b.folder.state();
        if (!state || *state == BackupState::Incomplete)
            return report(Outcome::Refused, "The drive's earlier back-up " + folder.string() + " is not complete", folder);
        b.recovered = b.folder.recovered();
        b.original = b.folder.original();
        // A back-up of an earlier version said "verified" also once the erase may have begun.
        const bool mayBeErased = *state != BackupState::Verified || !b.original;
        const bool marked = b.marked();
        const bool written = *state == BackupState::Recovered || *state == BackupState::Restoring;
        // The structure of a volume the recovery made, while nothing of the drive is mounted by this run.
        std::string unsound;
        const bool sound = !(written || (*state == BackupState::Erasing && marked)) ||
                           p.mounts->checkStructure(StructureCheck::Sound, {}, &unsound);

        // The drive is mounted once for all that follows before a write or an erase.
        std::string why;
        auto volumes = p.mounts->mountAll(&why);
        std::string unknown, doubt;
        if (!match.fitsRecord(*state, mayBeErased, &unknown, &doubt)) return refuseFor(unknown);
        if (!loadManifest(&unknown)) return refuseFor(unknown);
        if (b.record.device.portPath != c.device.portPath)
            c.note("the restore recorded for " + b.record.device.describe() + " goes on on port " + c.device.portPath);
        // Only the drive its recovery marked may let go of a finished write-back's record; any
        // other of that serial is asked about below, No touching nothing.
        if (*state == BackupState::Restored && (!marked || match.tiedByMark(volumes)))
            return finishRestored(volumes);

        const bool tied = marked && match.sameVolumes(volumes, nullptr);
        const DriveMatch::Contents contents = match.contents(volumes, why, tied);
        const bool tellsApart = c.device.serialTellsDrivesApart();
        // Its own files, whole or cut short, and nothing else: the write-back goes on, on a volume
        // of sound structure; any other is recovered again, as the recovery leaves it.
        auto goOn = [&] {
            if (contents.listed && sound) {
                c.step(RunStep::Recovered);
                return restore(std::move(volumes));
            }
            c.note("the drive's volume is recovered again before its files go back: " +
                   (unsound.empty() ? contents.problem : unsound));
            volumes.clear();
            return eraseAndRestore();
        };
        if (doubt.empty()) {
            if (tied && contents.foreign == 0) return goOn();
            // Once its erase may have begun, a drive with files of its own may be another of the
            // batch (every volume the engine made carries one serial): the operator's.
            const bool erasing = *state == BackupState::Erasing;
            if (!written && match.holdsOriginal(volumes, contents, erasing) && !(erasing && contents.own > 0))
                return untouched(std::move(volumes), erasing);
            if (!b.original && contents.listed) {
                // An earlier version's back-up: a drive with every saved file as saved was not
                // erased, whatever else it holds now; one with some of them and nothing else may
                // have been erased in part.
                if (!written && contents.whole == b.manifest.fileCount()) return untouched(std::move(volumes), mayBeErased);
                if (tellsApart && contents.foreign == 0 && contents.whole > 0) {
                    vouched = true;
                    keepFolder = true;  // another of its batch could hold those files too
                    if (written) return goOn();
                    c.note("the drive holds " + std::to_string(contents.whole) + " of its " +
                           std::to_string(b.manifest.fileCount()) +
                           " saved files and nothing else: its erase may have begun; it is recovered again");
                    volumes.clear();
                    return eraseAndRestore();
                }
            }
        }
        const std::string inDoubt = match.doubtOf(*state, volumes, contents, doubt, why);
        return askAbout(std::move(volumes), contents, inDoubt);
    }

    // The operator says whether the drive is the one whose files wait; no answer is No, which
    // touches nothing. On Yes it is recovered and gets them back, what it holds of its own first
    // saved in a back-up of its own.
    RunReport askAbout(DriveVolumes volumes, const DriveMatch::Contents& contents, const std::string& why) {
        DriveInDoubt asked;
        asked.drive = c.device;
        asked.recorded = b.record.device;
        asked.backup = b.folder.path();
        asked.why = why;
        asked.ownEntries = contents.foreign;
        if (!(p.allowDriveInDoubt && p.allowDriveInDoubt(asked))) return refuseFor(why);
        c.note("the operator takes the drive for the one whose files wait in " + b.folder.text() + " (" + why + ")");
        volumes.clear();
        if (contents.foreign > 0)
            if (auto stopped = saveWhatItHolds()) return *stopped;
        return eraseAndRestore();
    }

    // Backs up what the drive holds now into a folder of its own, kept and listed, waiting for
    // no drive; the run then goes on with the back-up whose restore waits.
    std::optional<RunReport> saveWhatItHolds() {
        BackupRecords own;
        BackupCopy copy(c, own);
        std::optional<RunReport> stopped = copy.make();
        std::string why;
        bool diskFull = false;
        if (!stopped && !DriveMatch(c, own).unchangedSinceBackup(p.mounts->mountAll(&why), &why, &diskFull))
            stopped = report(Outcome::BackupFailed,
                             "The drive changed while what it holds was saved (" + why +
                                 "); nothing was erased. What was saved is in " + own.folder.text(),
                             own.folder.path());
        if (!stopped && !own.unsaved.empty() && !(p.allowLoss && p.allowLoss(unsavedOf(own))))
            stopped = report(Outcome::BackupFailed,
                             std::to_string(own.unsaved.size()) +
                                 " files of the drive are not saved; nothing was erased. What was saved is in " +
                                 own.folder.text(),
                             own.folder.path());
        // What it left out of its own is lost with the erase, and said so at the end.
        b.unsaved = own.unsaved;
        if (stopped) {
            stopped->message += ". The files of " + b.record.device.describe() + " still wait in " + b.folder.text();
            return stopped;
        }
        c.note("what the drive held is saved in " + own.folder.text() + ", kept until removed by hand, before the files of " +
               b.folder.text() + " go onto it");
        return std::nullopt;
    }

    static std::vector<std::string> unsavedOf(const BackupRecords& backup) {
        std::vector<std::string> paths;
        for (const auto& u : backup.unsaved) paths.push_back(u.path);
        return paths;
    }

    // The drive was never erased. Holding just what its back-up holds, it is recovered and gets
    // them back; changed since, it needs no restore: its back-up stays (listed, kept until
    // removed by hand), its record goes, and it is recovered as it is now.
    // Once its erase may have begun (`mayBeErased`), a drive holding every saved file as saved
    // may also be another of its batch holding the same files, the drive itself left blank: its
    // back-up is then kept, listed, whatever the settings say.
    RunReport untouched(DriveVolumes volumes, bool mayBeErased) {
        std::string why;
        bool diskFull = false;
        if (match.unchangedSinceBackup(volumes, &why, &diskFull)) {
            volumes.clear();
            keepFolder = mayBeErased;
            if (keepFolder)
                c.note("the drive holds every saved file, but its erase may have begun: the back-up in " +
                       b.folder.text() + " is kept in case another drive of its batch is the one");
            return eraseAndRestore();
        }
        if (diskFull)
            return report(Outcome::BackupFailed,
                          "Nothing was erased: " + why + ". The back-up of an earlier run stays in " + b.folder.text() +
                              " and waits for the drive",
                          b.folder.path());
        volumes.clear();
        // The back-up stays as what it is: verified copies of a drive that was not erased.
        b.folder.setState(BackupState::Verified);
        p.root->clearPending(b.record.device, nullptr);
        const std::string kept = "the back-up of an earlier run stays in " + b.folder.text() +
                                 " (nothing was erased; the drive changed since: " + why + ")";
        c.note("the drive changed since its back-up and was never erased: " + kept + "; it is recovered as it is now");
        b = {};
        RunReport r = fresh();
        r.message += "; " + kept;
        return r;
    }

    // ---- A drive backed up now ------------------------------------------------------------------

    RunReport fresh() {
        BackupCopy copy(c, b);
        if (auto r = copy.make()) return *r;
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
        if (!b.unsaved.empty() && !(p.allowLoss && p.allowLoss(unsavedPaths())))
            return report(Outcome::BackupFailed,
                          std::to_string(b.unsaved.size()) +
                              " files of the drive are not saved; nothing was erased. What was saved is in " +
                              folder.string(),
                          folder);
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

    // ---- The erase, the write-back and the end --------------------------------------------------

    RunReport eraseAndRestore() {
        const fs::path folder = b.folder.path();
        // Before the erase, a record the run made must not outlive it: the drive still holds its files.
        auto untouchedEnd = [&](const std::string& text) {
            if (madeRecord) {
                p.root->clearPending(c.device, nullptr);
                return report(Outcome::BackupFailed, text + ". The back-up is kept in " + folder.string(), folder);
            }
            return report(Outcome::RecoveryFailed, text + ". The files are kept in " + folder.string(), folder);
        };
        if (auto end = DriveRecovery(c, b).recover(untouchedEnd)) return *end;
        return restore({});
    }

    RunReport restore(DriveVolumes volumes) {
        WriteBack::Result w = WriteBack(c, b, match, vouched).put(std::move(volumes));
        if (!w.whole) return w.report;
        return done(w.report);
    }

    // The restore finished, but the run ended before its record went: every saved file must be
    // on the drive as saved, on a volume of sound structure. Then the record goes and the back-up
    // as KEEP_BACKUP says.
    RunReport finishRestored(const DriveVolumes& volumes) {
        std::string why;
        const auto files = b.manifest.files();
        RunReport r;
        r.total = files.size();
        const ReadBackCount back = readBackAll(volumes, files, b.folder, *p.root);
        r.restored = back.same;
        why = back.problem;
        const WriteBack labels(c, b, match, vouched);
        if (r.restored == r.total &&
            p.mounts->checkStructure(StructureCheck::Settled, labels.labels(volumes.size()), &why))
            return done(r);
        // The drive changed since: its back-up no longer waits for it, and stays where it is;
        // the next start of the drive backs up what it holds now.
        p.root->clearPending(b.record.device, nullptr);
        return report(Outcome::Refused,
                      "The drive no longer holds every file its back-up put back (" + why +
                          "); nothing was erased. That back-up stays in " + b.folder.text() +
                          "; start the drive again to recover it",
                      b.folder.path());
    }

    // Every file is back and compared on a sound volume: the back-up says so, the record this
    // run completed goes, then the back-up unless it is to be kept.
    RunReport done(RunReport r) {
        std::string why;
        if (!b.folder.setState(BackupState::Restored, &why)) return unrecorded(r, why);
        c.step(RunStep::RestoreVerified);
        if (!p.root->clearPending(b.record.device, &why)) return unrecorded(r, why);
        c.step(RunStep::RecordCleared);
        const bool keep = o.keepBackup || keepFolder;
        if (!keep) b.folder.remove();
        c.step(RunStep::Finished);
        r.outcome = Outcome::Done;
        r.message = "UFD recovery is OK, restored " + std::to_string(r.restored) + " of " + std::to_string(r.total) +
                    " files";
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
            r.message += "; " + std::to_string(r.shortened) +
                         " came back as short as the drive's damaged volume held them: " + cut;
        if (r.damaged > 0)
            r.message += "; " + std::to_string(r.damaged) + " came back from the drive's damaged volume as it held them: " +
                         damaged;
        if (!b.manifest.findings.empty()) {
            std::string found;
            for (const auto& f : b.manifest.findings) found += (found.empty() ? "" : "; ") + f;
            r.message += "; the drive's volume was damaged (" + found + ")";
        }
        if (r.renamed > 0)
            r.message += "; " + std::to_string(r.renamed) +
                         " came back under other names, as FAT cannot hold the drive's own: " + renamed;
        if (!b.unsaved.empty()) r.message += "; " + std::to_string(b.unsaved.size()) + " files could not be saved and are lost";
        if (keep) r.message += "; the back-up is kept in " + b.folder.text();
        r.backupFolder = keep ? b.folder.path() : fs::path();
        return r;
    }

    // Every file is back and checked, but the back-up disk does not take what says so: the
    // restore stays pending, and the drive's next start finds the files there and completes it.
    RunReport unrecorded(RunReport r, const std::string& why) const {
        r.outcome = Outcome::RestoreFailed;
        r.message = "All " + std::to_string(r.total) + " files are back on the drive and read back as saved, but the "
                    "back-up's record could not be updated (" + why + "); starting the drive again completes it. The "
                    "files are kept in " + b.folder.text();
        r.backupFolder = b.folder.path();
        return r;
    }

    RunContext c;
    RecoveryParts& p;
    const RecoveryOptions& o;
    BackupRecords b;  // the back-up this run makes or completes
    DriveMatch match{c, b};
    bool vouched = false;     // an earlier version's back-up knows the drive by the files it holds
    bool keepFolder = false;  // the back-up stays after the restore, whatever the settings say
    bool madeRecord = false;
};

}  // namespace

RunReport runRecovery(RecoveryParts& parts, const RecoveryOptions& options) {
    Run run(parts, options);
    RunReport r;
    try {
        r = run.whole();
    } catch (const RunStopped&) {
        r = report(Outcome::Abandoned, "stopped");
    }
    r.unsaved = run.unsavedPaths();
    return r;
}

}  // namespace mendline
