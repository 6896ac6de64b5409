/*
 * Ties a drive to one back-up in narrowing steps: a waiting restore is picked by USB serial
 * number, part name and capacity are held against its record, then the volumes are listed and
 * their entries sorted into counts. holdsOriginal() and doubtOf() work from those counts, so
 * contents() has to run before them. Saved entries are looked up through placeOf(), whose keys
 * have the same form as those of DriveListing. The class keeps references to the run and the
 * back-up records, so both must outlive it.
 */
#include "mendline/drive_match.h"

#include <cstdio>
#include <map>
#include <set>
#include <tuple>

#include "mendline/failure.h"
#include "mendline/read_back.h"

namespace mendline {

namespace fs = std::filesystem;

std::optional<PendingRestore> waitingRestore(const BackupRoot& root, const TDeviceIdentity& drive,
                                             std::string* refusal) {
    std::vector<PendingRestore> same;
    for (const auto& r : root.pending())
        if (r.device.usbSerial == drive.usbSerial) same.push_back(r);
    // A record equal in the whole identity wins first, so several restores under one serial number
    // are no obstacle when one of them names exactly this drive.
    for (const auto& r : same)
        if (r.device == drive) return r;
    // A single record of that serial number is taken although the rest of the identity differs;
    // the later checks of the drive's contents have to settle whether it fits.
    if (same.size() == 1) return same[0];
    if (same.size() > 1)
        *refusal = "This drive cannot be told to be the one whose files wait (" + std::to_string(same.size()) +
                   " restores wait for that serial number); nothing was touched." + whereTheyWait(root, same);
    // A record of that serial that this user may not read may be this drive's: never taken for none.
    else if (const auto unread = root.unreadableRecords(drive); !unread.empty())
        *refusal = "A restore for a drive of this serial number may wait: its record " + unread.front() +
                   "; nothing was touched: start Mendline as the user who made it";
    return std::nullopt;
}

// Each sentence starts with a space, so the text can be appended to a message as it is; without
// records it is empty.
std::string whereTheyWait(const BackupRoot& root, const std::vector<PendingRestore>& records) {
    std::string text;
    for (const auto& r : records)
        text += " Files of " + r.device.describe() + " wait in " + (root.path() / r.folder).string() + ".";
    if (!records.empty())
        text += " Start that drive on the port named to put them back; they can also be copied from the "
                "back-up's files folder by hand.";
    return text;
}

DriveMatch::Contents DriveMatch::contents(const DriveVolumes& volumes, const std::string& mountProblem,
                                          bool madeHere) const {
    Contents c;
    // With no volume or a failed listing, listed stays false and every count stays zero. Such a
    // result must not be read as a drive that holds nothing.
    if (volumes.empty()) {
        c.problem = mountProblem;
        return c;
    }
    DriveListing now;
    if (!now.read(volumes, &c.problem)) return c;
    c.listed = true;
    const BackupManifest& manifest = m_backup.manifest;
    std::map<std::pair<std::size_t, std::string>, const ManifestEntry*> saved;
    // A file is where the write-back put it (a stand-in name first) or where the drive held it.
    for (const auto& m : manifest.entries) {
        saved[placeOf(volumes.size(), m)] = &m;
        saved[placeOf(volumes.size(), m, SavedName::Own)] = &m;
    }
    std::map<std::pair<std::size_t, std::string>, const ManifestEntry*> made;
    // madeHere may be true only when the back-up has a recovered record, which is dereferenced
    // here without a test.
    if (madeHere)
        for (const auto& e : m_backup.recovered->entries) made[{std::size_t(e.volume), e.path}] = &e;
    std::set<std::pair<std::size_t, std::string>> areas;
    // These folders are in no manifest, yet the write-back makes them. With one volume on the
    // drive and a highest saved index of 2, they are "volume-2" and "volume-3".
    for (int v = int(volumes.size()); v <= manifest.maxVolume(); ++v) areas.insert({0, volumeAreaFolder(v)});
    // All foreign entries are counted, but only the first one's text is kept as the problem.
    auto foreign = [&](const std::string& text) {
        if (c.foreign++ == 0) c.problem = text;
    };
    for (const auto& [key, e] : now.entries) {
        // Path and kind must both agree: a folder standing where a file was saved falls through to
        // the checks below.
        if (const auto s = saved.find(key); s != saved.end() && s->second->folder == e.folder) {
            if (e.folder) continue;
            // Counted before the bytes are compared, so present includes files that turn out cut
            // short or foreign.
            ++c.present;
            const DriveFile f = readBack(*volumes[key.first], key.second, *s->second, m_backup.folder, true);
            if (f.saved()) ++c.whole;
            // On the volume its recovery marked, a file no longer than saved is one the
            // write-back had begun: a write cut short can leave its entry whole before its bytes.
            else if (f.holds == DriveFile::Holds::Beginning || (madeHere && e.size <= s->second->size)) ++c.cut;
            else foreign("it holds " + e.path + " with other bytes than its back-up");
            continue;
        }
        // What the recovery put there is known by path, kind and size alone; its bytes are not
        // compared.
        if (const auto m = made.find(key);
            m != made.end() && m->second->folder == e.folder && (e.folder || m->second->size == e.size))
            continue;
        if (e.folder && areas.count(key)) continue;
        foreign("it holds " + e.path + ", which is not in its back-up");
        ++c.own;
    }
    return c;
}

// Drives of one engine share serial number and layout: the files are what tells the drive from
// another of its batch. Once the erase may have begun (`everyFile`), a file or two a whole batch
// carries is not enough, nor a tree of the same names with other bytes: taken for the drive never
// erased, another drive would take the restore the drive waits for.
bool DriveMatch::holdsOriginal(const DriveVolumes& volumes, const Contents& c, bool everyFile) const {
    const auto& original = m_backup.original;
    // The volume count must match exactly, since the layout recorded before the erase is compared
    // volume by volume.
    if (!original || !c.listed || volumes.size() != original->size()) return false;
    for (const auto& [index, was] : *original) {
        if (std::size_t(index) >= volumes.size()) return false;
        IVolume& v = *volumes[std::size_t(index)];
        // Only values that were recorded are compared: a missing serial number or a zero size is
        // passed over. A recorded value that the drive cannot report now counts as a mismatch.
        if (was.serial) {
            const auto name = v.name(nullptr);
            if (!name || name->serial != was.serial) return false;
        }
        if (was.totalBytes != 0 || was.clusterBytes != 0) {
            const auto space = v.space(nullptr);
            if (!space || (was.totalBytes != 0 && space->totalBytes != was.totalBytes) ||
                (was.clusterBytes != 0 && space->clusterBytes != was.clusterBytes))
                return false;
        }
    }
    if (everyFile) return c.whole == m_backup.manifest.fileCount();
    // One whole file is enough here. A back-up without files has none to show, so the volume
    // comparison above decides alone.
    return c.whole > 0 || m_backup.manifest.fileCount() == 0;
}

bool DriveMatch::sameVolumes(const DriveVolumes& volumes, std::string* why) const {
    const auto& recovered = m_backup.recovered;
    if (!recovered || recovered->serials.empty()) return fail(why, "no volume of its recovery is known");
    // Each serial number recorded must be found at its index; further volumes on the drive are not
    // looked at.
    for (const auto& [index, serial] : recovered->serials) {
        if (std::size_t(index) >= volumes.size()) return fail(why, "it lacks a volume its recovery made");
        auto name = volumes[std::size_t(index)]->name(nullptr);
        if (!name || !name->serial || *name->serial != serial) {
            char text[96];
            std::snprintf(text, sizeof text, "its volume %d is not the one its recovery made (serial %08X)", index + 1,
                          unsigned(serial));
            return fail(why, text);
        }
    }
    return true;
}

bool DriveMatch::tiedByMark(const DriveVolumes& volumes) const {
    return m_backup.recovered && m_backup.recovered->marked && sameVolumes(volumes, nullptr);
}

bool DriveMatch::holdsAsPutBack(const DriveVolumes& volumes, std::string* why) const {
    if (volumes.empty()) return fail(why, "its volume cannot be reached");
    // Without marks there is no serial number to hold the volumes to, and the entries below decide
    // alone.
    if (m_backup.marked()) {
        const RecoveredDrive& made = *m_backup.recovered;
        for (const auto& [index, mark] : made.serials) {
            const auto name = std::size_t(index) < volumes.size() ? volumes[std::size_t(index)]->name(nullptr)
                                                                  : std::nullopt;
            const auto formatted = made.formatted.find(index);
            // Either number will do: the mark the recovery wrote, or the serial number recorded
            // from the format for the same volume index.
            const bool ours = name && name->serial &&
                              (*name->serial == mark || (formatted != made.formatted.end() && *name->serial == formatted->second));
            if (!ours) return fail(why, "its volume " + std::to_string(index + 1) + " is not the one its recovery made");
        }
    }
    DriveListing now;
    std::string problem;
    if (!now.read(volumes, &problem)) return fail(why, "its volume cannot be listed (" + problem + ")");
    // Only the saved entries are looked for, by kind and size, so files added to the drive since
    // do not change the answer.
    for (const auto& m : m_backup.manifest.entries) {
        const auto [index, path] = placeOf(volumes.size(), m);
        const VolumeEntry* e = now.find(index, path);
        if (!e || e->folder != m.folder) return fail(why, "it no longer holds " + m.path);
        if (!m.folder && e->size != m.size)
            return fail(why, "it holds " + m.path + " with " + std::to_string(e->size) + " bytes, not " +
                                 std::to_string(m.size));
    }
    return true;
}

bool DriveMatch::fitsRecord(BackupState state, bool mayBeErased, std::string* why, std::string* doubt) const {
    const TDeviceIdentity& device = m_run.device;
    const TDeviceIdentity& r = m_backup.record.device;
    // An empty part name or a zero capacity means unknown, on either side, and rules nothing out.
    if (!device.partName.empty() && !r.partName.empty() && device.partName != r.partName)
        return fail(why, "it holds the part name " + device.partName + ", not " + r.partName);
    if (device.capacity != 0 && r.capacity != 0 && device.capacity != r.capacity) {
        const std::string text =
            "it holds " + std::to_string(device.capacity) + " sectors, not " + std::to_string(r.capacity);
        // A different capacity is excused only if the drive may be erased and the state is
        // Verified or Erasing. The method then still answers true and the difference goes to
        // *doubt, so callers must look at both.
        if (!mayBeErased || !(state == BackupState::Verified || state == BackupState::Erasing)) return fail(why, text);
        *doubt = text + ", which a recovery cut short may have changed";
    }
    return true;
}

std::string DriveMatch::doubtOf(BackupState state, const DriveVolumes& volumes, const Contents& c,
                                const std::string& doubt, const std::string& mountProblem) const {
    const std::size_t fileCount = m_backup.manifest.fileCount();
    std::string why = doubt;
    std::string notMade;
    // The first reason that applies is the one told, so the order matters. A doubt passed in
    // stands as it is, and an unreadable or unlisted drive comes before the counts, which would be
    // zero and read as "none of the files".
    if (!why.empty()) {
    } else if (volumes.empty()) {
        std::string held;
        why = m_run.parts.mounts->blank(&held) ? "it holds no volume, nothing at all"
                                               : "its volume cannot be read (" + mountProblem + ")";
    } else if (!c.listed) {
        why = "its volume cannot be listed (" + c.problem + ")";
    } else if (c.foreign > 0) {
        why = c.problem;
    } else if (m_backup.recovered && m_backup.recovered->marked && !sameVolumes(volumes, &notMade)) {
        why = notMade;
    } else if (state == BackupState::Erasing && holdsOriginal(volumes, c, false)) {
        // Reached only when no entry is foreign. The volumes match the recorded ones and at least
        // one file is whole, but an erase that may have begun makes that too little.
        why = "it holds the volume its files were saved from with only " + std::to_string(c.present) + " of its " +
              std::to_string(fileCount) + " saved files, and its erase may have begun";
    } else if (m_backup.original && state != BackupState::Recovered && state != BackupState::Restoring) {
        why = "its volume is neither the one its files were saved from nor one its recovery made";
    } else {
        why = c.whole == 0 ? "it holds none of the files of its back-up"
                           : "it holds " + std::to_string(c.whole) + " of the files of its back-up";
    }
    std::string weak;
    // Added to whichever reason was chosen, because a weak serial number explains why the drive
    // could not be told by that alone.
    if (!m_run.device.serialTellsDrivesApart(&weak)) why += "; " + weak;
    return why;
}

bool DriveMatch::unchangedSinceBackup(const DriveVolumes& volumes, std::string* why, bool* diskFull) const {
    if (volumes.empty()) return false;
    DriveListing now;
    if (!now.read(volumes, why)) return false;
    // The folder flag is part of the key, so a file replaced by a folder of the same name counts
    // as a change.
    std::set<std::tuple<int, bool, std::string>> listed, saved;
    for (const auto& [key, e] : now.entries) listed.insert({int(key.first), e.folder, e.path});
    for (const auto& e : m_backup.manifest.entries) saved.insert({e.volume, e.folder, e.path});
    // Files the operator left out are still on the drive; without them here the two sets would
    // differ for every such back-up.
    for (const auto& e : m_backup.unsaved) saved.insert({e.volume, e.folder, e.path});
    if (listed != saved) {
        *why = "its files differ from the list saved";
        return false;
    }
    // ... and every saved file still holds the bytes saved: the drive is read once more.
    const auto files = m_backup.manifest.files();
    // Nothing has been written back yet, so the files are looked up under their own names, not the
    // ones they would be written under. This costly reading starts only once the lists agree.
    const ReadBackCount count = readBackAll(volumes, files, m_backup.folder, *m_run.parts.root, SavedName::Own);
    // The flag is only raised here, not cleared, so the caller has to set it to false beforehand.
    if (count.diskFull) *diskFull = true;
    if (count.same == files.size()) return true;
    *why = count.problem;
    return false;
}

}  // namespace mendline
