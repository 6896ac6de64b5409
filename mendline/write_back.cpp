#include "mendline/write_back.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "mendline/drive_recovery.h"
#include "mendline/read_back.h"

namespace mendline {

using Outcome = RunReport::Outcome;

WriteBack::Result WriteBack::put(DriveVolumes volumes) {
    RecoveryParts& p = m_run.parts;
    const RunFolder& folder = m_backup.folder;
    std::string why;
    auto kept = [&](const std::string& text) {
        return Result{false, report(Outcome::RestoreFailed, text + ". The files are kept in " + folder.text(), folder.path())};
    };
    auto manifest = folder.manifest(&why, &m_run.device.usbSerial);
    if (!manifest) return kept(why);
    m_backup.manifest = std::move(*manifest);
    if (folder.state() == std::nullopt) return kept("The back-up's state cannot be read");

    // The recovered drive must be the drive the files came from.
    auto identity = p.identity->identify(&why);
    if (!identity || !(*identity == m_run.device)) return kept("The drive on the port is not the drive recovered");
    if (volumes.empty()) volumes = DriveRecovery::mountRecovered(m_run, &why);
    if (volumes.empty()) return kept("The recovered drive's volume cannot be reached: " + why);
    // Only onto the volumes its recovery marked (or a drive an earlier version's back-up
    // knows by its files).
    if (!m_vouched && !m_match.sameVolumes(volumes, &why)) return kept("Nothing was written to the drive: " + why);
    // A write-back taken up again leaves what is on the drive as saved.
    DriveListing now;
    if (!now.read(volumes, &why)) return kept("The recovered drive's volume cannot be listed: " + why);
    const BackupManifest& saved = m_backup.manifest;
    std::set<const ManifestEntry*> there;
    for (const auto* m : saved.files())
        if (onDriveAsSaved(volumes, now, *m)) there.insert(m);
    if (!checkRoom(volumes, now, there, &why)) return kept(why);

    // From the first byte written on, the volume may be cut short: a later start checks it.
    if (!folder.setState(BackupState::Restoring, &why)) return kept("Nothing was written to the drive: " + why);
    RunReport r;
    r.total = saved.fileCount();
    for (int v = int(volumes.size()); v <= saved.maxVolume(); ++v) volumes[0]->makeFolder(volumeAreaFolder(v), 0, nullptr);
    std::vector<const ManifestEntry*> written;
    std::string firstError;
    for (const auto& m : saved.entries) {
        const auto [index, path] = placeOf(volumes.size(), m);
        IVolume& volume = *volumes[index];
        bool ok = true;
        if (m.folder) ok = volume.makeFolder(path, m.attributes, &why);
        else if (!there.count(&m)) ok = volume.writeFile(path, folder.copyOf(m), m.time, m.attributes, &why);
        if (!ok && firstError.empty()) firstError = why;
        if (ok && !m.folder) written.push_back(&m);
    }
    for (auto& v : volumes)
        if (!v->sync(&why) && firstError.empty()) firstError = why;
    const std::string writeError = firstError;
    const std::size_t count = volumes.size();
    volumes.clear();
    m_run.step(RunStep::Restored);

    // The volume as the drive holds it: its structure sound, its label as saved in both places ...
    std::string unsound;
    if (writeError.empty() && !p.mounts->checkStructure(StructureCheck::Settled, labels(count), &why))
        unsound = "the drive's volume is not sound after the write-back: " + why;
    // ... and every file read back from it as saved.
    auto fresh = p.mounts->mountAll(&why);
    std::string readError = fresh.empty() ? why : std::string();
    bool diskFull = false;
    if (!fresh.empty()) {
        const ReadBackCount back = readBackAll(fresh, written, folder, *p.root);
        r.restored = back.same;
        diskFull = back.diskFull;
        readError = back.problem;
    }
    if (!fresh.empty() && writeError.empty() && r.restored == r.total && unsound.empty()) return {true, r};
    r.outcome = Outcome::RestoreFailed;
    // Only what was read back counts: what went into the volume's copy, or the drive's cache,
    // may not have reached a drive that left.
    auto still = p.identity->identify(nullptr);
    r.driveLeft = !still || !(*still == m_run.device);
    r.message = r.driveLeft ? leftEnd(r)
                            : presentEnd(r, ShortOf{writeError, readError, unsound, fresh.empty(), diskFull});
    r.message += ". The files are kept in " + folder.text();
    r.backupFolder = folder.path();
    return {false, r};
}

// The drive left during its write-back: what was read back from it before, and that the rest
// waits for it.
std::string WriteBack::leftEnd(const RunReport& r) const {
    const std::string total = std::to_string(r.total);
    std::string text = "The drive was removed during its write-back: " +
                       (r.restored == 0 ? "none of the " + total + " files could be read back from it"
                                        : "only " + std::to_string(r.restored) + " of the " + total +
                                              " files were read back from it as saved");
    // A drive taken on the operator's word has no pending restore of its own.
    return text + (m_backup.folder.takes() ? "; the run's records stay" : "; its restore waits for it") +
           ": put it back and start it, and every file not on it as saved is written and checked";
}

// The drive is still there, but not every file reads back from it as saved.
std::string WriteBack::presentEnd(const RunReport& r, const ShortOf& s) const {
    const std::string total = std::to_string(r.total);
    if (s.writeError.empty() && s.diskFull)
        // The drive took every file; the back-up disk could not take the copies read back.
        return "All " + total + " files were written to the drive, but only " + std::to_string(r.restored) +
               " could be read back and checked: " + s.readError +
               (m_backup.folder.takes() ? ". The run's records stay" : ". The back-up and its pending restore stay") +
               "; starting the drive again completes the check";
    if (r.restored == r.total && !s.unreadable)
        return "Restored " + total + " of " + total + " files, but " +
               (!s.unsound.empty() ? s.unsound : !s.writeError.empty() ? s.writeError : s.readError);
    const std::string failed = s.writeError.empty() ? "" : "The write-back failed (" + s.writeError + "); ";
    std::string counted;
    if (s.unreadable) counted = "the drive's volume cannot be read back: " + s.readError;
    else if (r.restored == 0) counted = "none of the " + total + " files reads back from the drive as saved";
    else counted = "only " + std::to_string(r.restored) + " of the " + total + " files read back from the drive as saved";
    if (!s.unreadable && !s.readError.empty()) counted += ": " + s.readError;
    if (failed.empty()) counted[0] = char(std::toupper(static_cast<unsigned char>(counted[0])));
    return failed + counted;
}

// The file is on the drive where it goes, with the bytes, time and attributes saved.
bool WriteBack::onDriveAsSaved(const DriveVolumes& volumes, const DriveListing& now, const ManifestEntry& m) const {
    const auto [index, path] = placeOf(volumes.size(), m);
    const VolumeEntry* e = now.find(index, path);
    if (!e || e->folder || e->size != m.size || e->attributes != m.attributes) return false;
    const DriveFile f = readBack(*volumes[index], path, m, m_backup.folder);
    return f.saved() && f.facts.time == m.time;
}

VolumeLabels WriteBack::labels(std::size_t count) const {
    VolumeLabels labels(count);
    for (const auto& [volume, label] : m_backup.manifest.labels)
        if (std::size_t(volume) < count) labels[std::size_t(volume)] = label;
    return labels;
}

// Room for what is still to write: the files not on the drive as saved, each replacing whatever
// file of its name is there, and the folders not there yet.
bool WriteBack::checkRoom(const DriveVolumes& volumes, const DriveListing& now,
                          const std::set<const ManifestEntry*>& there, std::string* why) const {
    std::vector<std::uint64_t> needed(volumes.size(), 0), freed(volumes.size(), 0), bytes(volumes.size(), 0);
    std::vector<VolumeSpace> spaces;
    for (auto& v : volumes) {
        auto s = v->space(why);
        if (!s) return false;
        spaces.push_back(*s);
    }
    for (const auto& m : m_backup.manifest.entries) {
        const auto [i, path] = placeOf(volumes.size(), m);
        const std::uint64_t cluster = std::max<std::uint32_t>(spaces[i].clusterBytes, 512);
        auto clusters = [&](std::uint64_t size) { return (size + cluster - 1) / cluster * cluster; };
        bytes[i] += m.size;
        if (there.count(&m)) continue;
        const VolumeEntry* e = now.find(i, path);
        if (m.folder) {
            if (!e) needed[i] += cluster;
            continue;
        }
        needed[i] += clusters(m.size);
        if (e && !e->folder) freed[i] += clusters(e->size);
    }
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        const std::uint64_t toWrite = needed[i] > freed[i] ? needed[i] - freed[i] : 0;
        if (bytes[i] > spaces[i].totalBytes || toWrite > spaces[i].freeBytes) {
            *why = "The recovered drive's volume " + std::to_string(i + 1) + " has " + std::to_string(spaces[i].freeBytes) +
                   " bytes free, the saved files still to write need " + std::to_string(toWrite);
            return false;
        }
    }
    return true;
}

}  // namespace mendline
