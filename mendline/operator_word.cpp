// A drive taken on the operator's word. A drive that cannot be shown to be the one whose files
// wait gets them only on Yes, and a Yes is a guess: what the drive holds is first saved in a
// back-up of its own, the run writes its records there (never the waiting back-up's), and what
// goes back is the waiting back-up's files and the drive's own, each of its own that cannot stand
// beside them named with where it is kept. The waiting back-up stays. Where its recovery marked a
// drive, its record stays too: it waits for that drive, and a drive of that serial that cannot be
// shown to be it is asked about again. Where it marked none, no drive can ever be shown to be its
// own: once the operator's word has put its files back and checked on a drive, its record goes and
// the back-up stays, listed with that drive, until removed by hand. A drive of which nothing can
// be saved and for which no restore waits is recovered on Yes, the back-ups kept for its serial
// number named.
#include "mendline/run_flow.h"

#include <utility>

#include "mendline/backup_copy.h"
#include "mendline/kept_copies.h"
#include "mendline/taken_backup.h"

namespace mendline {

namespace {
using Outcome = RunReport::Outcome;
namespace fs = std::filesystem;

std::string listOf(const std::vector<fs::path>& folders) {
    std::string text;
    for (const auto& f : folders) text += (text.empty() ? "" : ", ") + f.string();
    return text;
}
}  // namespace

RunReport RunFlow::askAbout(DriveVolumes volumes, const DriveMatch::Contents& contents, const std::string& why) {
    volumes.clear();
    // A Yes on a drive of this serial cut short before its drive could be told holds what that
    // drive held then: this drive may be that one as well as the one whose record waits. The
    // record is asked about first, the question naming both; on No, that Yes's write-back (a Yes
    // cut short on this port came first, cutBeforeRecord). So neither takes the other's files
    // without a Yes to a question naming it.
    const std::optional<RunFolder> cut = taking || cutLeft ? std::nullopt : cutTaking();
    DriveInDoubt asked;
    asked.drive = c.device;
    asked.recorded = b.record.device;
    asked.backup = b.folder.path();
    asked.why = why;
    asked.ownEntries = contents.foreign;
    if (taking) {
        const Answered waits = answered();
        asked.waitsForMarked = waits == Answered::WaitsForMarked;
        asked.takenFromWaits = waits != Answered::Unrecorded;
        if (const auto from = b.folder.takenFrom()) asked.takenFrom = p.root->path() / *from;
        if (thenRecord) asked.orRecorded = DriveInDoubt::Recorded{thenRecord->device, p.root->path() / thenRecord->folder};
    } else {
        asked.waitsForMarked = b.markedADrive();
    }
    if (cut) {
        const RunFolder wasTaking = RunFolder::taking(cut->path());
        DriveInDoubt::CutShort other;
        if (const auto manifest = wasTaking.manifest(nullptr)) other.drive = manifest->device;
        other.backup = cut->path();
        if (const auto from = wasTaking.takenFrom()) other.takenFrom = p.root->path() / *from;
        asked.orCutShort = other;
    }
    if (!(p.allowDriveInDoubt && p.allowDriveInDoubt(asked))) {
        if (!cut) return refuseFor(why);
        const PendingRestore record = b.record;
        RunReport r = resume(*cut, std::nullopt);
        if (r.outcome == Outcome::Refused)
            r.message += " The files of " + record.device.describe() + " still wait in " +
                         (p.root->path() / record.folder).string() + ".";
        return r;
    }
    saidYes = true;
    c.note("the operator takes the drive for the one whose files wait in " + b.folder.text() + " (" + why + ")");
    // Holding nothing of its own, the drive takes up that write-back itself, its records its own.
    if (taking && contents.foreign == 0) return eraseAndRestore();
    return takeOnWord(contents.foreign > 0);
}

// What a Yes cut short on this port was putting back (the files it took and what that drive
// held) is this drive's more likely than a record made for another port: asked about first, the
// question naming that record beside it; on No, or when it cannot go on, the record. The end
// then names where that Yes's files wait.
RunReport RunFlow::cutBeforeRecord(const RunFolder& cut, const PendingRestore& record) {
    thenRecord = record;
    RunReport r = resume(cut, std::nullopt);
    thenRecord.reset();
    if (r.outcome != Outcome::Refused || saidYes) return r;
    cutLeft = cut;
    RunReport second = resume(RunFolder(p.root->path() / record.folder), record);
    if (second.outcome == Outcome::Refused) {
        std::string waits = cutShortWaits();
        waits[0] = 'W';
        second.message += " " + waits + ".";
    }
    return second;
}

std::string RunFlow::cutShortWaits() const {
    const auto held = cutLeft->own().manifest(nullptr);
    const std::size_t files = held ? held->fileCount() : 0;
    return "what the drive on port " + c.device.portPath + " held when a write-back on the operator's word onto it was cut short (" +
           std::to_string(files) + (files == 1 ? " file" : " files") + ") waits in " + cutLeft->text() +
           " with what that write-back was putting back";
}

std::vector<fs::path> RunFlow::keptForSerial() const {
    std::vector<fs::path> kept;
    for (const auto& s : listBackups(*p.root))
        if (s.device && s.device->usbSerial == c.device.usbSerial) kept.push_back(s.folder);
    return kept;
}

RunReport RunFlow::askUnreadable(const std::string& why) {
    UnreadableDrive asked;
    asked.drive = c.device;
    asked.why = why;
    asked.kept = keptForSerial();
    const std::string kept = asked.kept.empty() ? " No back-up is kept for its serial number."
                                                : " Back-ups kept for its serial number: " + listOf(asked.kept) + ".";
    if (!(p.allowUnreadable && p.allowUnreadable(asked)))
        return report(Outcome::Refused, "Nothing can be saved from the drive (" + why + "); nothing was touched." + kept);
    c.note("the operator has the drive recovered with nothing of it saved (" + why + ")");
    nothingSaved = "nothing could be saved from the drive (" + why + ")." + kept;
    b = {};
    return takeOnWord(false);
}

// The drive's own records in a run folder of its own, what it holds saved there first (when it
// holds anything of its own), then what goes back put together beside it.
RunReport RunFlow::takeOnWord(bool holdsOwn) {
    BackupRecords own;
    if (auto stopped = holdsOwn ? saveWhatItHolds(own) : emptyRunFolder(own)) return *stopped;
    TakenBackup taken(c, b, own);
    std::string why;
    if (!taken.make(&why)) {
        std::string text = "What goes back onto the drive cannot be put together (" + why + "); nothing was erased.";
        if (!b.folder.empty()) text += " The files of " + b.record.device.describe() + " still wait in " + b.folder.text();
        return report(Outcome::BackupFailed, text, own.folder.path());
    }
    waiting = std::move(b);
    b = {};
    b.folder = RunFolder::taking(own.folder.path());
    b.record = PendingRestore{c.device, own.folder.path().filename().string(), std::int64_t(p.clock())};
    b.manifest = taken.manifest();
    b.unsaved = own.unsaved;
    taking = true;
    vouched = false;
    return eraseAndRestore();
}

// Backs up what the drive holds now into a folder of its own, kept and listed.
// What it holds that is kept already (the waiting files, what an earlier Yes saved of it) is
// linked to those copies: a drive answered Yes again does not grow the back-up root by them.
std::optional<RunReport> RunFlow::saveWhatItHolds(BackupRecords& own) {
    KeptCopies kept;
    kept.add(b.folder, b.manifest);
    kept.addKeptFor(*p.root, c.device.usbSerial);
    BackupCopy copy(c, own);
    copy.linkKept(&kept);
    std::optional<RunReport> stopped = copy.make();
    std::string why;
    bool diskFull = false;
    if (!stopped && !DriveMatch(c, own).unchangedSinceBackup(p.mounts->mountAll(&why), &why, &diskFull))
        stopped = report(Outcome::BackupFailed,
                         "The drive changed while what it holds was saved (" + why +
                             "); nothing was erased. " + own.folder.whatWasSaved(),
                         own.folder.path());
    if (!stopped) stopped = lossRefused(own);
    if (stopped) {
        stopped->message += ". The files of " + b.record.device.describe() + " still wait in " + b.folder.text();
        return stopped;
    }
    c.note("what the drive held is saved in " + own.folder.text() + ", kept until removed by hand, before the files of " +
           b.folder.text() + " go onto it");
    return std::nullopt;
}

// A run folder for a drive that holds nothing of its own to save: its manifest lists nothing.
std::optional<RunReport> RunFlow::emptyRunFolder(BackupRecords& own) {
    std::string why;
    auto made = p.root->createRunFolder(c.device, p.clock(), &why);
    if (!made) return report(Outcome::Refused, why);
    own.folder = RunFolder(*made);
    own.manifest.device = c.device;
    own.manifest.created = std::int64_t(p.clock());
    if (!own.folder.writeManifest(own.manifest, &why) || !own.folder.setState(BackupState::Verified, &why))
        return report(Outcome::BackupFailed, "Nothing was erased: " + why, own.folder.path());
    return std::nullopt;
}

RunFlow::Answered RunFlow::answered(PendingRestore* record) const {
    // The folder whose restore the Yes answered: the one the taken files come from, or where
    // those came from, for a drive taken once more.
    std::optional<std::string> name = b.folder.takenFrom();
    for (int depth = 0; name && !name->empty() && depth < 16; ++depth) {
        const fs::path path = p.root->path() / *name;
        for (const auto& r : p.root->pending()) {
            if (r.folder != *name) continue;
            if (record) *record = r;
            const RunFolder waited(path);
            return markedADrive(waited.recovered(), waited.state()) ? Answered::WaitsForMarked : Answered::Waits;
        }
        const RunFolder earlier = RunFolder::taking(path);
        name = earlier.takes() ? earlier.takenFrom() : std::nullopt;
    }
    return Answered::Unrecorded;
}

RunReport RunFlow::doneTaken(RunReport r) {
    const RunFolder own = b.folder.own();
    const auto held = own.manifest(nullptr);
    std::string why;
    // Taken up on another port than the one what it held was saved on: the start-up list names
    // the drive the files went onto.
    if (held && !(held->device == c.device) && !b.folder.writeWentOnto(c.device, &why)) return unrecorded(r, why);
    // Nothing of the run's records goes before the drive is shown to hold what went back, as a
    // program that opens it now finds it (and again before the run's folder goes): the run stands
    // as one cut short, taken up again on the drive.
    bool left = false;
    const auto recordsStay = [&left] {
        return "the run's records stay: " + std::string(left ? "put it back and start it" : "start the drive again") +
               ", and what it was putting back goes back onto it (should it not be known as that drive any more, the "
               "operator is asked)";
    };
    if (const auto lost = noLongerHeld(&left)) return putBackLost(r, *lost, left, recordsStay());
    if (!b.folder.setState(BackupState::Restored, &why)) return unrecorded(r, why);
    c.step(RunStep::RestoreVerified);
    PendingRestore waited;
    const Answered waits = answered(&waited);
    // A restore whose recovery marked no drive waits for no drive once the operator's word has
    // put its files on this one, back and checked: no drive could be shown to be its own, and the
    // drive would be asked about it at every start. Its back-up stays, listed with this drive,
    // until removed by hand: the word was a guess.
    std::string unrecordedWhy;
    if (waits == Answered::Waits) p.root->clearPending(waited.device, &unrecordedWhy);
    c.step(RunStep::RecordCleared);
    const std::string marksKept = letGoOfMarks();
    if (const auto lost = noLongerHeld(&left)) {
        b.folder.setState(BackupState::Restoring);
        return putBackLost(r, *lost, left, recordsStay());
    }
    const std::size_t ownFiles = held ? held->fileCount() : 0;
    const std::string from = b.folder.takenFrom().value_or("");
    // What went back is on the drive and in the waiting back-up; what the drive held stays.
    const auto leftOff = b.folder.leftOff();
    b.folder.removeTaken();
    const bool keep = own.heldFiles() > 0;
    // Holding no copy of anything, it still tells the start-up list where a back-up that only
    // goes by hand has been put.
    if (!keep && waits != Answered::Waits) own.remove();
    c.step(RunStep::Finished);

    r.backupFolder = keep ? b.folder.path() : fs::path();
    const std::string counted = "restored " + std::to_string(r.restored) + " of " + std::to_string(r.total) + " files";
    if (leftOff && !leftOff->entries.empty()) {
        r.outcome = Outcome::RestoreFailed;
        std::string named;
        for (const auto& m : leftOff->entries)
            named += (named.empty() ? "" : ", ") + m.path + (m.folder ? "/" : "") + " (kept in " +
                     own.copyOf(m).string() + ")";
        r.message = "R" + counted.substr(1) + ", but " + std::to_string(leftOff->entries.size()) +
                    " of the drive's own could not go back beside the files it took: " + named;
    } else {
        r.outcome = Outcome::Done;
        r.message = "UFD recovery is OK, " + counted;
    }
    if (!from.empty()) r.message += tookFrom(p.root->path() / from, waits, ownFiles > 0, unrecordedWhy);
    else if (!nothingSaved.empty()) r.message += "; " + nothingSaved;
    if (cutLeft) r.message += "; " + cutShortWaits();
    sayWhatCameBack(r);
    r.message += marksKept;
    return r;
}

std::string RunFlow::tookFrom(const fs::path& waited, Answered waits, bool ownFiles, const std::string& unrecorded) const {
    std::string text = "; the files of " + waited.string() + " went onto it on the operator's word";
    if (ownFiles) text += ", beside what it held, which is kept in " + b.folder.text();
    std::error_code ec;
    if (!fs::is_directory(waited, ec)) return text + "; that back-up has been let go since";  // back on the drive its recovery marked
    if (waits == Answered::WaitsForMarked)
        return text + "; that back-up and its pending restore stay for the drive its recovery marked";
    if (waits == Answered::Waits && !unrecorded.empty())
        return text + "; that back-up's pending restore could not be let go (" + unrecorded +
               "), so this drive is asked about it again when started";
    if (waits == Answered::Waits)
        return text + "; that back-up waits for no drive any more, as its recovery marked none, and is kept until "
                      "removed by hand";
    return text + "; that back-up is kept until removed by hand";
}

}  // namespace mendline
