#include "mendline/drive_recovery.h"

#include <algorithm>
#include <random>
#include <vector>

#include "mendline/failure.h"

namespace mendline {

using Outcome = RunReport::Outcome;

std::optional<RunReport> DriveRecovery::recover(const std::function<RunReport(const std::string&)>& untouched,
                                                bool rerecord) {
    RecoveryParts& p = m_run.parts;
    const RunFolder& folder = m_backup.folder;
    std::string why;
    if (!p.mounts->holdExclusive(&why))
        return untouched("The drive cannot be held for the recovery; nothing was erased: " + why);
    // From here the drive may be erased in part: a later start does not take what it holds
    // for the drive's files.
    if (!folder.setState(BackupState::Erasing, &why)) {
        p.mounts->release();
        return untouched("Nothing was erased: " + why);
    }
    m_run.step(RunStep::Held);
    const bool done = p.step->recover(&why);
    p.mounts->release();
    // A drive the recovery did not mark cannot be told from another of its serial number once its
    // erase may have begun: only the operator can say it is the one.
    const std::string asked = "its next start asks whether it is that drive (an unattended run refuses it), and Yes "
                              "puts them back onto it";
    if (!done)
        return report(Outcome::RecoveryFailed,
                      "The recovery failed: " + why + ". The files are kept in " + folder.text() +
                          "; started again, the drive gets them back unasked if it still holds them as saved (never "
                          "erased), else " + asked,
                      folder.path());
    // Nothing is written to a drive that is not the one recovered.
    std::optional<TDeviceIdentity> now;
    for (int attempt = 0; attempt < std::max(1, m_run.options.mountAttempts) && !now; ++attempt) {
        if (attempt > 0 && p.pause) p.pause();
        now = p.identity->identify(&why);
    }
    if (!now || !(*now == m_run.device))
        return report(Outcome::RestoreFailed,
                      "The drive on the port is not the drive recovered; nothing was written to it. The files are "
                      "kept in " + folder.text() + "; the drive recovered is not marked as theirs: " + asked,
                      folder.path());
    m_run.device = *now;
    // No write-back starts without the marks, nor before the records say what the marks tie to the
    // back-up: a record the back-up disk refuses ends the run here, the files kept, and the next
    // start knows the drive by its marks.
    auto unrecorded = [&](const std::string& text, bool marked = true) {
        return report(Outcome::RestoreFailed,
                      "Nothing was written to the recovered drive: " + text + ". The files are kept in " +
                          folder.text() +
                          (marked ? " and go back when the drive is started again"
                                  : "; the drive could not be marked as theirs, so " + asked),
                      folder.path());
    };
    if (!markRecovered(&why)) return unrecorded(why, false);
    // The record names the drive as it is now: the recovery may have given it another capacity.
    TDeviceIdentity& recorded = m_backup.record.device;
    if (rerecord && (recorded.partName != now->partName || recorded.capacity != now->capacity)) {
        recorded.partName = now->partName;
        recorded.capacity = now->capacity;
        if (!p.root->recordPending(m_backup.record, &why)) return unrecorded(why);
    }
    if (!folder.setState(BackupState::Recovered, &why)) return unrecorded(why);
    m_run.step(RunStep::Recovered);
    return std::nullopt;
}

// Records what the recovered drive holds (what the recovery put there) and serial numbers of
// the run's own for its volumes, then gives them to the volumes.
bool DriveRecovery::markRecovered(std::string* why) {
    m_backup.recovered.reset();
    auto volumes = mountRecovered(m_run, why);
    if (volumes.empty()) return fail(why, "its volume cannot be reached (" + *why + ")");
    RecoveredDrive drive;
    drive.marked = true;
    std::vector<std::uint32_t> serials;
    std::random_device random;
    for (std::size_t v = 0; v < volumes.size(); ++v) {
        const auto name = volumes[v]->name(nullptr);
        std::uint32_t serial = 0;
        while (serial == 0 || (name && name->serial == serial)) serial = std::uint32_t(random());
        drive.serials[int(v)] = serial;
        if (name && name->serial) drive.formatted[int(v)] = *name->serial;
        serials.push_back(serial);
        std::vector<VolumeEntry> entries;
        if (!volumes[v]->list(entries, why)) return fail(why, "its volume cannot be listed (" + *why + ")");
        for (const auto& e : entries) {
            ManifestEntry m;
            m.volume = int(v);
            m.folder = e.folder;
            m.path = e.path;
            m.size = e.size;
            drive.entries.push_back(std::move(m));
        }
    }
    volumes.clear();
    if (!m_backup.folder.writeRecovered(drive, why)) return false;
    m_backup.recovered = std::move(drive);
    if (!m_run.parts.mounts->markVolumes(serials, why)) return fail(why, "its volumes cannot be marked (" + *why + ")");
    return true;
}

bool DriveRecovery::unmark(const RunContext& run, const BackupRecords& backup, std::string* why) {
    if (!backup.marked()) return true;
    const RecoveredDrive& marks = *backup.recovered;
    std::vector<std::uint32_t> formatted;
    for (const auto& [index, mark] : marks.serials) {
        const auto it = marks.formatted.find(index);
        if (it == marks.formatted.end() || index != int(formatted.size())) return true;
        formatted.push_back(it->second);
    }
    auto volumes = mountRecovered(run, why);
    if (volumes.empty()) return fail(why, "its volume cannot be reached (" + *why + ")");
    // Only the drive its recovery marked; the same number of volumes, each with its mark.
    const bool tied = volumes.size() == formatted.size() && DriveMatch(run, backup).tiedByMark(volumes);
    volumes.clear();
    if (!tied) return fail(why, "its volumes do not carry the serial numbers its recovery gave them");
    return run.parts.mounts->markVolumes(formatted, why);
}

DriveVolumes DriveRecovery::mountRecovered(const RunContext& run, std::string* why, bool asFoundNow) {
    for (int attempt = 0; attempt < std::max(1, run.options.mountAttempts); ++attempt) {
        if (attempt > 0 && run.parts.pause) run.parts.pause();
        auto volumes = asFoundNow ? run.parts.mounts->mountAsFoundNow(why) : run.parts.mounts->mountAll(why);
        if (!volumes.empty()) return volumes;
    }
    return {};
}

}  // namespace mendline
