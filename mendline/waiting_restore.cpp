// A drive a restore waits for. The restore writes to it on its own only once it is shown to be
// the drive its files came from: it still holds the volume they were saved from with every saved
// file byte for byte (never erased), or it holds the volume its recovery made and marked with
// nothing but files of the back-up. Any other drive of the recorded serial number, part and
// capacity is the operator's to judge; any other is refused. Once the erase may have begun, only
// the drive its recovery marked (or one holding every saved file as saved and nothing else) lets
// go of the record.
#include "mendline/run_flow.h"

#include <utility>

#include "mendline/read_back.h"
#include "mendline/write_back.h"

namespace mendline {

namespace {
using Outcome = RunReport::Outcome;
namespace fs = std::filesystem;
}  // namespace

RunReport RunFlow::refuseFor(const std::string& why) const {
    return report(Outcome::Refused,
                  "This drive cannot be told to be the one whose files wait (" + why + "); nothing was touched." +
                      whereTheyWait(*p.root, {b.record}),
                  b.folder.path());
}

bool RunFlow::loadManifest(std::string* why) {
    auto manifest = b.folder.manifest(why, &c.device.usbSerial);
    if (!manifest) return false;
    b.manifest = std::move(*manifest);
    return true;
}

// The write-backs on the operator's word of a drive of this serial number that were cut short,
// oldest first, each with its records and the manifest of what it puts back.
std::vector<BackupRecords> RunFlow::unfinishedTakings() const {
    std::vector<BackupRecords> out;
    for (const auto& path : p.root->runFolders()) {
        const RunFolder folder = RunFolder::taking(path);
        const auto state = folder.state();
        if (!folder.takes() || !state || !erasedNotRestored(*state)) continue;
        auto manifest = folder.manifest(nullptr, &c.device.usbSerial);
        if (!manifest) continue;
        BackupRecords records;
        records.folder = folder;
        records.manifest = std::move(*manifest);
        records.recovered = folder.recovered();
        out.push_back(std::move(records));
    }
    return out;
}

// A write-back on the operator's word cut short is taken up again by itself only on the drive
// whose volumes it marked: nothing else tells that drive from another of its serial.
std::optional<RunFolder> RunFlow::provenTaking() {
    std::vector<BackupRecords> candidates = unfinishedTakings();
    std::erase_if(candidates, [](const BackupRecords& r) { return !r.marked(); });
    if (candidates.empty()) return std::nullopt;
    std::string why;
    const auto volumes = p.mounts->mountAll(&why);
    for (const auto& records : candidates)
        if (DriveMatch(c, records).tiedByMark(volumes)) return records.folder;
    return std::nullopt;
}

// One cut short before anything ties a drive to it (those that are tied are taken up above): what
// the drive it was for held then is kept nowhere else. It is the operator's to take up again on a
// drive of that serial number that holds nothing but files of it, or nothing that can be read (an
// erase cut short), on any port: that drive may come back on another, and the question says whose
// write-back it was. The one for the drive on this port, else the newest such run: a drive back
// where its Yes was cut short is asked about its own files, not another's cut short later.
std::optional<RunFolder> RunFlow::cutTaking(bool* here) {
    if (here) *here = false;
    const std::vector<BackupRecords> candidates = unfinishedTakings();
    if (candidates.empty()) return std::nullopt;
    std::string why;
    const auto volumes = p.mounts->mountAll(&why);
    std::optional<RunFolder> newest;
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
        if (DriveMatch(c, *it).contents(volumes, why, false).foreign != 0) continue;
        if (it->manifest.device.portPath == c.device.portPath) {
            if (here) *here = true;
            return it->folder;
        }
        if (!newest) newest = it->folder;
    }
    return newest;
}

RunReport RunFlow::resume(const RunFolder& at, const std::optional<PendingRestore>& pending) {
    b.folder = at;
    taking = !pending;
    const fs::path folder = b.folder.path();
    // Another user's back-up (a station shared by a line's users) is its maker's to put back.
    if (const std::string why = unreadableFolder(folder); !why.empty())
        return report(Outcome::Refused,
                      "The drive's files wait in " + folder.string() + " (" + why +
                          "); nothing was touched: start Mendline as its user to put them back",
                      folder);
    const auto state = b.folder.state();
    if (!state || *state == BackupState::Incomplete)
        return report(Outcome::Refused, "The drive's earlier back-up " + folder.string() + " is not complete", folder);
    std::string unknown, doubt;
    if (pending) {
        b.record = *pending;
    } else {
        if (!loadManifest(&unknown)) return report(Outcome::Refused, unknown, folder);
        b.record = PendingRestore{b.manifest.device, folder.filename().string(), b.manifest.created};
    }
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
    // A run that ended once its recovery marked the drive, before its state said so, may have
    // ended before the record could say what the recovery made of the drive's part and capacity:
    // the marks tell that drive.
    const bool tied = marked && match.sameVolumes(volumes, nullptr);
    const bool markedOnly = tied && *state == BackupState::Erasing;
    if (!markedOnly && !match.fitsRecord(*state, mayBeErased, &unknown, &doubt)) return refuseFor(unknown);
    if (!loadManifest(&unknown)) return refuseFor(unknown);
    if (!taking && b.record.device.portPath != c.device.portPath)
        c.note("the drive on port " + c.device.portPath + " is checked against the restore recorded for " +
               b.record.device.describe());
    // Only the drive its recovery marked may let go of a finished write-back's record; any
    // other of that serial is asked about below, No touching nothing.
    if (!taking && *state == BackupState::Restored && (!marked || match.tiedByMark(volumes)))
        return finishRestored(volumes);

    if (taking && tied) c.note("the write-back the operator let this drive take, cut short, goes on from " + b.folder.text());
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
        // Taken for the drive never erased only while it holds every saved file byte for byte;
        // once its erase may have begun, a drive with files of its own may be another of the
        // batch (every volume the engine made carries one serial): the operator's.
        const bool erasing = *state == BackupState::Erasing;
        if (!taking && !written && match.holdsOriginal(volumes, contents, erasing) && !(erasing && contents.own > 0))
            return untouched(std::move(volumes), contents, erasing, *state);
        if (!taking && !b.original && contents.listed) {
            // An earlier version's back-up: a drive with every saved file as saved was not
            // erased; one with some of them and nothing else may have been erased in part.
            if (!written && contents.whole == b.manifest.fileCount())
                return untouched(std::move(volumes), contents, mayBeErased, *state);
            if (tellsApart && contents.foreign == 0 && contents.whole > 0) {
                vouched = true;
                // Another of its batch could hold those files too.
                if (auto stopped = takenByWhatItHolds()) return *stopped;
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

// The drive was never erased. Holding just what its back-up holds, it is recovered and gets
// them back; once its erase may have begun (`mayBeErased`) the drive may also be another of
// its batch holding the same files, the drive itself left blank: its back-up is then kept,
// listed, whatever the settings say. Changed since a run that ended before the erase, it needs
// no restore: its back-up stays (listed, kept until removed by hand), its record goes, and it is
// recovered as it is now. Changed once the erase may have begun, it is the operator's: no drive
// but the one its recovery marks lets go of that record.
RunReport RunFlow::untouched(DriveVolumes volumes, const DriveMatch::Contents& contents, bool mayBeErased,
                             BackupState state) {
    std::string why;
    bool diskFull = false;
    if (match.unchangedSinceBackup(volumes, &why, &diskFull)) {
        volumes.clear();
        if (mayBeErased) {
            if (auto stopped = takenByWhatItHolds()) return *stopped;
            c.note("the drive holds every saved file, but its erase may have begun: the back-up in " + b.folder.text() +
                   " is kept in case another drive of its batch is the one");
        }
        return eraseAndRestore();
    }
    if (diskFull)
        return report(Outcome::BackupFailed,
                      "Nothing was erased: " + why + ". The back-up of an earlier run stays in " + b.folder.text() +
                          " and waits for the drive",
                      b.folder.path());
    if (mayBeErased) {
        const std::string doubt = match.doubtOf(state, volumes, contents, {}, {});
        return askAbout(std::move(volumes), contents, doubt);
    }
    volumes.clear();
    // The back-up stays as what it is: verified copies of a drive that was not erased. Its
    // record goes before the drive is backed up anew; one the back-up disk does not let go of
    // erases nothing.
    std::string unrecorded;
    if (!b.folder.setState(BackupState::Verified, &unrecorded) || !p.root->clearPending(b.record.device, &unrecorded))
        return report(Outcome::BackupFailed,
                      "Nothing was erased: " + unrecorded + ". The drive changed since its back-up (" + why +
                          "), which stays in " + b.folder.text() + " with its pending restore",
                      b.folder.path());
    const std::string kept = "the back-up of an earlier run stays in " + b.folder.text() +
                             " (nothing was erased; the drive changed since: " + why + ")";
    c.note("the drive changed since its back-up and was never erased: " + kept + "; it is recovered as it is now");
    b = {};
    RunReport r = fresh();
    r.message += "; " + kept;
    return r;
}

// The drive gets the files on the strength of what it holds, which another drive of its batch may
// hold too: the back-up records onto which drive they go and is kept, whatever the settings say
// and whenever the run ends. Nothing is written to the drive without that record.
std::optional<RunReport> RunFlow::takenByWhatItHolds() {
    std::string why;
    if (b.folder.writeWentOnto(c.device, &why)) return std::nullopt;
    return report(Outcome::BackupFailed,
                  "Nothing was written to the drive: " + why + ". The back-up of an earlier run stays in " +
                      b.folder.text() + " and waits for the drive",
                  b.folder.path());
}

// The restore finished, but the run ended before its record went: every saved file must be
// on the drive as saved, on a volume of sound structure. Then the record goes and the back-up
// as KEEP_BACKUP says.
RunReport RunFlow::finishRestored(const DriveVolumes& volumes) {
    const auto files = b.manifest.files();
    RunReport r;
    r.total = files.size();
    const ReadBackCount back = readBackAll(volumes, files, b.folder, *p.root);
    r.restored = back.same;
    std::string why = back.problem;
    const WriteBack check(c, b, match, vouched);
    if (r.restored == r.total && p.mounts->checkStructure(StructureCheck::Settled, check.labels(volumes.size()), &why))
        return done(r);
    // The drive changed since: its back-up no longer waits for it, and stays where it is;
    // the next start of the drive backs up what it holds now.
    std::string unrecorded;
    const bool cleared = p.root->clearPending(b.record.device, &unrecorded);
    return report(Outcome::Refused,
                  "The drive no longer holds every file its back-up put back (" + why +
                      "); nothing was erased. That back-up stays in " + b.folder.text() +
                      (cleared ? "; start the drive again to recover it"
                               : "; its pending restore could not be removed (" + unrecorded +
                                     "), so the drive's next start finds it again"),
                  b.folder.path());
}

}  // namespace mendline
