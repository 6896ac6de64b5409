#include "mendline/recovery_run.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <memory>
#include <set>
#include <sstream>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mendline/failure.h"
#include "mendline/fat_tree.h"
#include "mendline/file_digest.h"

namespace mendline {

namespace {

using Outcome = RunReport::Outcome;
namespace fs = std::filesystem;

constexpr const char* kManifestFile = "manifest";
// In a run folder: the saved copies, and the one file being read from the drive to be hashed
// or compared (a copy of a user's file too, so it stays inside the back-up folder).
constexpr const char* kFilesFolder = "files";
constexpr const char* kReadingFile = "reading";
constexpr const char* kUnsavedFile = "unsaved";
constexpr const char* kRecoveredFile = "recovered";
constexpr const char* kOriginalFile = "original";
constexpr std::size_t kManifestLimit = std::size_t(256) << 20;
constexpr std::uint64_t kRoomMargin = 1 << 20;  // manifest, state and folder entries
constexpr std::uint64_t kRoomPerEntry = 4096;
// A name the back-up's file system does not take is stored under one cut to this many bytes.
constexpr std::size_t kStoredNameBytes = 96;

struct Stop {};  // the progress hook ended the run

RunReport report(Outcome outcome, std::string message, const fs::path& folder = {}) {
    RunReport r;
    r.outcome = outcome;
    r.message = std::move(message);
    r.backupFolder = folder;
    return r;
}

fs::path volumeFolder(const fs::path& folder, int volume) {
    return folder / kFilesFolder / ("v" + std::to_string(volume));
}

fs::path backupFile(const fs::path& folder, const ManifestEntry& e) {
    return volumeFolder(folder, e.volume) / e.storedPath();
}

std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string ownName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// What fsck.fat says of a cluster chain.
bool aboutChains(const std::string& text) {
    for (const char* prefix : {"File size is ", "Contains a ", "share clusters", "Circular cluster chain", "Bad start cluster",
                               "Start cluster beyond limit"})
        if (text.rfind(prefix, 0) == 0) return true;
    return false;
}

// The first bytes of `text`, at most `bytes`, not cutting a UTF-8 character.
std::string cutUtf8(const std::string& text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// Whether an error of making a name says the file system does not take that name.
bool nameRefused(int error) { return error == ENAMETOOLONG || error == EINVAL || error == EILSEQ; }

// The entries of a drive's volumes, as one list keyed by volume and path.
struct Listing {
    std::map<std::pair<std::size_t, std::string>, VolumeEntry> entries;
    bool read(const std::vector<std::unique_ptr<IVolume>>& volumes, std::string* why) {
        entries.clear();
        for (std::size_t v = 0; v < volumes.size(); ++v) {
            std::vector<VolumeEntry> listed;
            if (!volumes[v]->list(listed, why)) return false;
            for (auto& e : listed) entries[{v, e.path}] = std::move(e);
        }
        return true;
    }
    const VolumeEntry* find(std::size_t volume, const std::string& path) const {
        const auto it = entries.find({volume, path});
        return it == entries.end() ? nullptr : &it->second;
    }
};

class Run {
public:
    Run(RecoveryParts& parts, const RecoveryOptions& options) : p(parts), o(options) {}

    RunReport whole() {
        std::string why;
        if (!p.step->ready(&why)) return report(Outcome::Refused, "The drive cannot be recovered: " + why);
        auto identity = p.identity->identify(&why);
        if (!identity) return report(Outcome::Refused, "The drive cannot be identified: " + why + waitingElsewhere());
        device = *identity;

        std::string refusal;
        if (auto pending = waitingRestore(&refusal)) return resume(*pending);
        if (!refusal.empty()) return report(Outcome::Refused, refusal);
        return fresh();
    }

    std::vector<std::string> unsavedPaths() const {
        std::vector<std::string> paths;
        for (const auto& u : unsaved) paths.push_back(u.path);
        return paths;
    }

private:
    // A saved entry's path on the drive: the one it is written back under, or its own before the erase.
    enum class Names { Written, Own };

    void step(RunStep s) {
        if (p.progress && !p.progress(s)) throw Stop{};
    }

    void note(const std::string& text) {
        if (p.note) p.note(text);
    }

    // ---- Which restore waits for the drive ----------------------------------------------------

    // The restore recorded for this drive on this port, else the one recorded for its serial
    // number on another port. Whether the drive can be the one whose files wait is judged once it
    // is read. Several restores of its serial number elsewhere stop the run (*refusal says where
    // their files wait): an empty drive is never backed up over them.
    std::optional<PendingRestore> waitingRestore(std::string* refusal) {
        std::vector<PendingRestore> same;
        for (const auto& r : p.root->pending())
            if (r.device.usbSerial == device.usbSerial) same.push_back(r);
        for (const auto& r : same)
            if (r.device == device) return r;
        if (same.size() == 1) return same[0];
        if (same.size() > 1)
            *refusal = "This drive cannot be told to be the one whose files wait (" + std::to_string(same.size()) +
                       " restores wait for that serial number); nothing was touched." + whereTheyWait(same);
        return std::nullopt;
    }

    // For a refusal: where the restores of `records` wait, and how they are completed.
    std::string whereTheyWait(const std::vector<PendingRestore>& records) const {
        std::string text;
        for (const auto& r : records)
            text += " Files of " + r.device.describe() + " wait in " + (p.root->path() / r.folder).string() + ".";
        if (!records.empty())
            text += " Start that drive on the port named to put them back; they can also be copied from the "
                    "back-up's files folder by hand.";
        return text;
    }

    // For a drive that cannot be identified: every restore that waits.
    std::string waitingElsewhere() const { return whereTheyWait(p.root->pending()); }

    RunReport refuseFor(const std::string& why) const {
        return report(Outcome::Refused,
                      "This drive cannot be told to be the one whose files wait (" + why + "); nothing was touched." +
                          whereTheyWait({record}),
                      p.root->path() / record.folder);
    }

    // ---- A drive with a pending restore --------------------------------------------------------

    // What a drive's volumes hold against the back-up. Each entry is a folder of the back-up, a
    // file of it with the bytes saved (whole) or with the first of them (cut short, as a
    // write-back cut leaves it), what the recovery put there, or none of these (foreign: the
    // drive's own).
    struct Contents {
        bool listed = false;
        std::size_t whole = 0, cut = 0, foreign = 0;
        std::size_t own = 0;      // foreign entries whose path the back-up does not hold
        std::size_t present = 0;  // saved files whose path it holds, whatever their bytes
        std::string problem;  // why they cannot be listed, or the first foreign entry
    };

    // A pending restore writes to a drive on its own only once the drive is shown to be the one
    // its files came from: it still holds the volume they were saved from, with files of theirs
    // (never erased: nothing goes back, see untouched()), or it holds the volume its recovery
    // made and marked, with nothing but files of the back-up. A back-up made before volumes were
    // recorded knows its drive by its files alone. Any other drive of the recorded serial number,
    // part and capacity is the operator's to judge (No, the default, touches nothing); any other
    // drive is refused.
    RunReport resume(const PendingRestore& waiting) {
        record = waiting;
        const fs::path folder = p.root->path() / record.folder;
        const auto state = BackupRoot::readState(folder);
        if (!state || *state == BackupState::Incomplete)
            return report(Outcome::Refused, "The drive's earlier back-up " + folder.string() + " is not complete", folder);
        recovered = readRecovered(folder);
        original = readOriginal(folder);
        // A back-up of an earlier version said "verified" also once the erase may have begun.
        const bool mayBeErased = *state != BackupState::Verified || !original;
        const bool marked = recovered && recovered->marked && !recovered->serials.empty();
        const bool written = *state == BackupState::Recovered || *state == BackupState::Restoring;
        // The structure of a volume the recovery made, while nothing of the drive is mounted by this run.
        std::string unsound;
        const bool sound = !(written || (*state == BackupState::Erasing && marked)) ||
                           p.mounts->checkStructure(StructureCheck::Sound, {}, &unsound);

        // The drive is mounted once for all that follows before a write or an erase.
        std::string why;
        auto volumes = p.mounts->mountAll(&why);
        std::string unknown, doubt;
        if (!fitsRecord(*state, mayBeErased, &unknown, &doubt)) return refuseFor(unknown);
        if (!loadManifest(folder, &unknown)) return refuseFor(unknown);
        if (record.device.portPath != device.portPath)
            note("the restore recorded for " + record.device.describe() + " goes on on port " + device.portPath);
        // Only the drive its recovery marked may let go of a finished write-back's record; any
        // other of that serial is asked about below, No touching nothing.
        if (*state == BackupState::Restored && (!marked || tiedByMark(volumes))) return finishRestored(folder, volumes);

        const bool tied = marked && sameVolumes(volumes, nullptr);
        const Contents c = contentsOf(folder, volumes, why, tied);
        const bool tellsApart = device.serialTellsDrivesApart();
        // Its own files, whole or cut short, and nothing else: the write-back goes on, on a volume
        // of sound structure; any other is recovered again, as the recovery leaves it.
        auto goOn = [&] {
            if (c.listed && sound) {
                step(RunStep::Recovered);
                return restore(folder, std::move(volumes));
            }
            note("the drive's volume is recovered again before its files go back: " +
                 (unsound.empty() ? c.problem : unsound));
            volumes.clear();
            return eraseAndRestore(folder);
        };
        if (doubt.empty()) {
            if (tied && c.foreign == 0) return goOn();
            // Once its erase may have begun, a drive with files of its own may be another of the
            // batch (every volume the engine made carries one serial): the operator's.
            const bool erasing = *state == BackupState::Erasing;
            if (!written && holdsOriginal(volumes, c, erasing) && !(erasing && c.own > 0))
                return untouched(folder, std::move(volumes), erasing);
            if (!original && c.listed) {
                // An earlier version's back-up: a drive with every saved file as saved was not
                // erased, whatever else it holds now; one with some of them and nothing else may
                // have been erased in part.
                if (!written && c.whole == manifest.fileCount()) return untouched(folder, std::move(volumes), mayBeErased);
                if (tellsApart && c.foreign == 0 && c.whole > 0) {
                    vouched = true;
                    keepFolder = true;  // another of its batch could hold those files too
                    if (written) return goOn();
                    note("the drive holds " + std::to_string(c.whole) + " of its " + std::to_string(manifest.fileCount()) +
                         " saved files and nothing else: its erase may have begun; it is recovered again");
                    volumes.clear();
                    return eraseAndRestore(folder);
                }
            }
        }
        const std::string inDoubt = doubtOf(*state, volumes, c, doubt, why);
        return askAbout(folder, std::move(volumes), c, inDoubt);
    }

    // Whether the drive can be the one the record names at all: the part name and the capacity
    // recorded, where both are known. A capacity the engine's recovery, cut short, may have
    // changed already leaves the drive in doubt (*doubt says why) instead of refused.
    bool fitsRecord(BackupState state, bool mayBeErased, std::string* why, std::string* doubt) {
        const TDeviceIdentity& r = record.device;
        if (!device.partName.empty() && !r.partName.empty() && device.partName != r.partName)
            return fail(why, "it holds the part name " + device.partName + ", not " + r.partName);
        if (device.capacity != 0 && r.capacity != 0 && device.capacity != r.capacity) {
            const std::string text =
                "it holds " + std::to_string(device.capacity) + " sectors, not " + std::to_string(r.capacity);
            if (!mayBeErased || !(state == BackupState::Verified || state == BackupState::Erasing))
                return fail(why, text);
            *doubt = text + ", which a recovery cut short may have changed";
        }
        return true;
    }

    // Why the drive cannot be told to be the one whose files wait, for the operator.
    std::string doubtOf(BackupState state, const std::vector<std::unique_ptr<IVolume>>& volumes, const Contents& c,
                        const std::string& doubt, const std::string& mountProblem) {
        std::string why = doubt;
        std::string notMade;
        if (!why.empty()) {
        } else if (volumes.empty()) {
            std::string held;
            why = p.mounts->blank(&held) ? "it holds no volume, nothing at all"
                                         : "its volume cannot be read (" + mountProblem + ")";
        } else if (!c.listed) {
            why = "its volume cannot be listed (" + c.problem + ")";
        } else if (c.foreign > 0) {
            why = c.problem;
        } else if (recovered && recovered->marked && !sameVolumes(volumes, &notMade)) {
            why = notMade;
        } else if (state == BackupState::Erasing && holdsOriginal(volumes, c, false)) {
            why = "it holds the volume its files were saved from with only " + std::to_string(c.present) + " of its " +
                  std::to_string(manifest.fileCount()) + " saved files, and its erase may have begun";
        } else if (original && state != BackupState::Recovered && state != BackupState::Restoring) {
            why = "its volume is neither the one its files were saved from nor one its recovery made";
        } else {
            why = c.whole == 0 ? "it holds none of the files of its back-up"
                               : "it holds " + std::to_string(c.whole) + " of the files of its back-up";
        }
        std::string weak;
        if (!device.serialTellsDrivesApart(&weak)) why += "; " + weak;
        return why;
    }

    // The operator says whether the drive is the one whose files wait; no answer is No, which
    // touches nothing. On Yes it is recovered and gets them back, what it holds of its own first
    // saved in a back-up of its own.
    RunReport askAbout(const fs::path& folder, std::vector<std::unique_ptr<IVolume>> volumes, const Contents& c,
                       const std::string& why) {
        DriveInDoubt asked;
        asked.drive = device;
        asked.recorded = record.device;
        asked.backup = folder;
        asked.why = why;
        asked.ownEntries = c.foreign;
        if (!(p.allowDriveInDoubt && p.allowDriveInDoubt(asked))) return refuseFor(why);
        note("the operator takes the drive for the one whose files wait in " + folder.string() + " (" + why + ")");
        volumes.clear();
        if (c.foreign > 0)
            if (auto stopped = saveWhatItHolds(folder)) return *stopped;
        return eraseAndRestore(folder);
    }

    // Backs up what the drive holds now into a folder of its own, kept and listed, waiting for
    // no drive; the run then goes on with the back-up whose restore waits.
    std::optional<RunReport> saveWhatItHolds(const fs::path& waiting) {
        BackupManifest kept = std::move(manifest);
        manifest = {};
        unsaved.clear();
        fs::path own;
        std::string why;
        std::optional<RunReport> stopped = backUp(own);
        if (!stopped && !unchangedSinceBackup(own, p.mounts->mountAll(&why), &why))
            stopped = report(Outcome::BackupFailed, "The drive changed while what it holds was saved (" + why +
                                                        "); nothing was erased. What was saved is in " + own.string(),
                             own);
        if (!stopped && !unsaved.empty() && !(p.allowLoss && p.allowLoss(unsavedPaths())))
            stopped = report(Outcome::BackupFailed,
                             std::to_string(unsaved.size()) + " files of the drive are not saved; nothing was erased. "
                                                              "What was saved is in " + own.string(),
                             own);
        manifest = std::move(kept);
        if (stopped) {
            stopped->message += ". The files of " + record.device.describe() + " still wait in " + waiting.string();
            return stopped;
        }
        note("what the drive held is saved in " + own.string() + ", kept until removed by hand, before the files of " +
             waiting.string() + " go onto it");
        return std::nullopt;
    }

    // The entries of the drive's volumes against the back-up, each file that has a saved
    // counterpart read and compared; what its recovery put there counts as its own only on a
    // volume it marked (`madeHere`).
    Contents contentsOf(const fs::path& folder, const std::vector<std::unique_ptr<IVolume>>& volumes,
                        const std::string& mountProblem, bool madeHere) {
        Contents c;
        if (volumes.empty()) {
            c.problem = mountProblem;
            return c;
        }
        Listing now;
        if (!now.read(volumes, &c.problem)) return c;
        c.listed = true;
        std::map<std::pair<std::size_t, std::string>, const ManifestEntry*> saved;
        // A file is where the write-back put it (a stand-in name first) or where the drive held it.
        for (const auto& m : manifest.entries) {
            saved[targetOf(volumes.size(), m)] = &m;
            saved[targetOf(volumes.size(), m, Names::Own)] = &m;
        }
        std::map<std::pair<std::size_t, std::string>, const ManifestEntry*> made;
        if (madeHere)
            for (const auto& e : recovered->entries) made[{std::size_t(e.volume), e.path}] = &e;
        std::set<std::pair<std::size_t, std::string>> areas;
        for (int v = int(volumes.size()); v <= maxVolume(); ++v) areas.insert({0, "volume-" + std::to_string(v + 1)});
        auto foreign = [&](const std::string& text) {
            if (c.foreign++ == 0) c.problem = text;
        };
        for (const auto& [key, e] : now.entries) {
            if (const auto s = saved.find(key); s != saved.end() && s->second->folder == e.folder) {
                if (e.folder) continue;
                ++c.present;
                const auto held = savedBytesOn(folder, *volumes[key.first], key.second, *s->second);
                if (held && *held) ++c.whole;
                // On the volume its recovery marked, a file no longer than saved is one the
                // write-back had begun: a write cut short can leave its entry whole before its bytes.
                else if (held || (madeHere && e.size <= s->second->size)) ++c.cut;
                else foreign("it holds " + e.path + " with other bytes than its back-up");
                continue;
            }
            if (const auto m = made.find(key);
                m != made.end() && m->second->folder == e.folder && (e.folder || m->second->size == e.size))
                continue;
            if (e.folder && areas.count(key)) continue;
            foreign("it holds " + e.path + ", which is not in its back-up");
            ++c.own;
        }
        return c;
    }

    // Whether the drive's file `path` holds the bytes saved of `m`: all of them (true), the first
    // of them only (false), or other bytes (none; also when it cannot be read).
    std::optional<bool> savedBytesOn(const fs::path& folder, IVolume& volume, const std::string& path,
                                     const ManifestEntry& m) {
        const fs::path scratch = folder / kReadingFile;
        FileFacts facts;
        std::optional<bool> held;
        if (volume.readFile(path, scratch, &facts, nullptr)) {
            if (facts.size == m.size && fileSha256(scratch, nullptr) == m.sha256) held = true;
            else if (facts.size < m.size && startsWith(backupFile(folder, m), scratch)) held = false;
        }
        std::error_code ec;
        fs::remove(scratch, ec);
        return held;
    }

    // Whether the file `whole` begins with the bytes of the file `part`.
    static bool startsWith(const fs::path& whole, const fs::path& part) {
        std::ifstream a(whole, std::ios::binary), b(part, std::ios::binary);
        if (!a || !b) return false;
        std::vector<char> x(1 << 16), y(1 << 16);
        for (;;) {
            b.read(y.data(), std::streamsize(y.size()));
            const std::streamsize n = b.gcount();
            if (n == 0) return !b.bad();
            a.read(x.data(), n);
            if (a.gcount() != n || !std::equal(y.begin(), y.begin() + n, x.begin())) return false;
        }
    }

    // The drive still holds the volumes its files were saved from (their serial numbers and
    // layout as recorded), and files of that back-up on them. Drives of one engine share serial
    // number and layout: the files are what tells the drive from another of its batch. Once the
    // erase may have begun (`everyFile`), a file or two a whole batch carries is not enough: taken
    // for the drive never erased, another drive would let go of the restore the drive waits for.
    bool holdsOriginal(const std::vector<std::unique_ptr<IVolume>>& volumes, const Contents& c, bool everyFile) {
        if (!original || !c.listed || volumes.size() != original->size()) return false;
        for (const auto& [index, was] : *original) {
            if (std::size_t(index) >= volumes.size()) return false;
            IVolume& v = *volumes[std::size_t(index)];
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
        if (everyFile) return c.present == manifest.fileCount();
        return c.whole > 0 || manifest.fileCount() == 0;
    }

    // The volumes carry the serial numbers their recovery gave them, as recorded.
    bool sameVolumes(const std::vector<std::unique_ptr<IVolume>>& volumes, std::string* why) {
        if (!recovered || recovered->serials.empty()) return fail(why, "no volume of its recovery is known");
        for (const auto& [index, serial] : recovered->serials) {
            if (std::size_t(index) >= volumes.size()) return fail(why, "it lacks a volume its recovery made");
            auto name = volumes[std::size_t(index)]->name(nullptr);
            if (!name || !name->serial || *name->serial != serial) {
                char text[96];
                std::snprintf(text, sizeof text, "its volume %d is not the one its recovery made (serial %08X)",
                              index + 1, unsigned(serial));
                return fail(why, text);
            }
        }
        return true;
    }

    // The volumes its recovery marked, as the record of this run says.
    bool tiedByMark(const std::vector<std::unique_ptr<IVolume>>& volumes) {
        return recovered && recovered->marked && sameVolumes(volumes, nullptr);
    }

    // The drive was never erased. Holding just what its back-up holds, it is recovered and gets
    // them back; changed since, it needs no restore: its back-up stays (listed, kept until
    // removed by hand), its record goes, and it is recovered as it is now.
    // Once its erase may have begun (`mayBeErased`), a drive holding every saved file as saved
    // may also be another of its batch holding the same files, the drive itself left blank: its
    // back-up is then kept, listed, whatever the settings say.
    RunReport untouched(const fs::path& folder, std::vector<std::unique_ptr<IVolume>> volumes, bool mayBeErased) {
        std::string why;
        if (unchangedSinceBackup(folder, volumes, &why)) {
            volumes.clear();
            keepFolder = mayBeErased;
            if (keepFolder)
                note("the drive holds every saved file, but its erase may have begun: the back-up in " +
                     folder.string() + " is kept in case another drive of its batch is the one");
            return eraseAndRestore(folder);
        }
        if (backupDiskFull)
            return report(Outcome::BackupFailed, "Nothing was erased: " + why + ". The back-up of an earlier run stays in " +
                                                     folder.string() + " and waits for the drive", folder);
        volumes.clear();
        // The back-up stays as what it is: verified copies of a drive that was not erased.
        BackupRoot::writeState(folder, BackupState::Verified, nullptr);
        p.root->clearPending(record.device, nullptr);
        const std::string kept = "the back-up of an earlier run stays in " + folder.string() +
                                 " (nothing was erased; the drive changed since: " + why + ")";
        note("the drive changed since its back-up and was never erased: " + kept + "; it is recovered as it is now");
        manifest = {};
        recovered.reset();
        original.reset();
        record = {};
        RunReport r = fresh();
        r.message += "; " + kept;
        return r;
    }

    // ---- A drive backed up now ------------------------------------------------------------------

    RunReport fresh() {
        fs::path folder;
        if (auto r = backUp(folder)) return *r;
        std::string why;
        // The drive must still be the one whose files were saved ...
        auto again = p.identity->identify(&why);
        if (!again || !(*again == device))
            return report(Outcome::BackupFailed,
                          "Another drive is on the port now; nothing was erased. The back-up is kept in " +
                              folder.string(),
                          folder);
        // ... and hold what was saved: a file written since would be erased unsaved. Mounted
        // anew, so that what was written since shows.
        auto volumes = p.mounts->mountAll(&why);
        if (!unchangedSinceBackup(folder, volumes, &why))
            return report(Outcome::BackupFailed,
                          (backupDiskFull ? "The back-up cannot be checked against the drive (" + why + ")"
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
        if (!unsaved.empty() && !(p.allowLoss && p.allowLoss(unsavedPaths())))
            return report(Outcome::BackupFailed,
                          std::to_string(unsaved.size()) +
                              " files of the drive are not saved; nothing was erased. What was saved is in " +
                              folder.string(),
                          folder);
        if (!writeFileDurably(folder / kOriginalFile, formatOriginal(layouts), &why))
            return report(Outcome::BackupFailed, "Nothing was erased: " + why + ". The back-up is kept in " + folder.string(),
                          folder);
        original = layouts;
        record = PendingRestore{device, folder.filename().string(), std::int64_t(p.clock())};
        if (!p.root->recordPending(record, &why)) return report(Outcome::BackupFailed, "Nothing was erased: " + why, folder);
        madeRecord = true;
        step(RunStep::PendingRecorded);
        return eraseAndRestore(folder);
    }

    // ---- The erase and the write-back -----------------------------------------------------------

    RunReport eraseAndRestore(const fs::path& folder) {
        std::string why;
        if (!p.mounts->holdExclusive(&why)) {
            const std::string text = "The drive cannot be held for the recovery; nothing was erased: " + why;
            if (madeRecord) return dropPending(folder, text);
            return report(Outcome::RecoveryFailed, text + ". The files are kept in " + folder.string(), folder);
        }
        // From here the drive may be erased in part: a later start does not take what it holds
        // for the drive's files.
        if (!BackupRoot::writeState(folder, BackupState::Erasing, &why)) {
            p.mounts->release();
            const std::string text = "Nothing was erased: " + why;
            if (madeRecord) return dropPending(folder, text);
            return report(Outcome::RecoveryFailed, text + ". The files are kept in " + folder.string(), folder);
        }
        step(RunStep::Held);
        const bool done = p.step->recover(&why);
        p.mounts->release();
        if (!done)
            return report(Outcome::RecoveryFailed,
                          "The recovery failed: " + why + ". The files are kept in " + folder.string() +
                              " and go back when the drive has been recovered",
                          folder);
        // The record names the drive as it is now: the recovery may have given it another capacity.
        // Nothing is written to a drive that is not the one recovered.
        std::optional<TDeviceIdentity> now;
        for (int attempt = 0; attempt < std::max(1, o.mountAttempts) && !now; ++attempt) {
            if (attempt > 0 && p.pause) p.pause();
            now = p.identity->identify(&why);
        }
        if (!now || !(*now == device))
            return report(Outcome::RestoreFailed,
                          "The drive on the port is not the drive recovered; nothing was written to it. The files are "
                          "kept in " + folder.string() + " and go back when the drive is started again",
                          folder);
        device = *now;
        record.device.partName = now->partName;
        record.device.capacity = now->capacity;
        p.root->recordPending(record, nullptr);
        // Before any file goes back, the recovered volumes get serial numbers of the run's own,
        // recorded first: the engine gives every drive the same one, and a later start knows the
        // drive by these. No write-back starts without them.
        if (!markRecovered(folder, &why))
            return report(Outcome::RestoreFailed,
                          "Nothing was written to the recovered drive: " + why + ". The files are kept in " +
                              folder.string() + " and go back when the drive is started again",
                          folder);
        BackupRoot::writeState(folder, BackupState::Recovered, nullptr);
        step(RunStep::Recovered);
        return restore(folder, {});
    }

    // Records what the recovered drive holds (what the recovery put there) and serial numbers of
    // the run's own for its volumes, then gives them to the volumes.
    bool markRecovered(const fs::path& folder, std::string* why) {
        recovered.reset();
        auto volumes = mountRecovered(why);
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
        if (!writeFileDurably(folder / kRecoveredFile, formatRecovered(drive), why)) return false;
        recovered = std::move(drive);
        if (!p.mounts->markVolumes(serials, why)) return fail(why, "its volumes cannot be marked (" + *why + ")");
        return true;
    }

    static std::optional<RecoveredDrive> readRecovered(const fs::path& folder) {
        const auto text = readSmallFile(folder / kRecoveredFile, kManifestLimit);
        return text ? parseRecovered(*text, nullptr) : std::nullopt;
    }

    static std::optional<OriginalVolumes> readOriginal(const fs::path& folder) {
        const auto text = readSmallFile(folder / kOriginalFile, kManifestLimit);
        return text ? parseOriginal(*text, nullptr) : std::nullopt;
    }

    // Puts the back-up onto the recovered drive, reached through `volumes` when it is mounted
    // already: what is not on it as saved yet. Then the drive's volume must be sound with its
    // label as saved, and every file must read back from the drive as saved.
    RunReport restore(const fs::path& folder, std::vector<std::unique_ptr<IVolume>> volumes) {
        std::string why;
        auto kept = [&](const std::string& text) {
            return report(Outcome::RestoreFailed, text + ". The files are kept in " + folder.string(), folder);
        };
        if (!loadManifest(folder, &why)) return kept(why);
        if (BackupRoot::readState(folder) == std::nullopt) return kept("The back-up's state cannot be read");

        // The recovered drive must be the drive the files came from.
        auto identity = p.identity->identify(&why);
        if (!identity || !(*identity == device)) return kept("The drive on the port is not the drive recovered");
        if (volumes.empty()) volumes = mountRecovered(&why);
        if (volumes.empty()) return kept("The recovered drive's volume cannot be reached: " + why);
        // Only onto the volumes its recovery marked (or a drive an earlier version's back-up
        // knows by its files).
        if (!vouched && !sameVolumes(volumes, &why))
            return kept("Nothing was written to the drive: " + why);
        // A write-back taken up again leaves what is on the drive as saved.
        Listing now;
        if (!now.read(volumes, &why)) return kept("The recovered drive's volume cannot be listed: " + why);
        std::set<const ManifestEntry*> there;
        for (const auto* m : savedFiles())
            if (onDriveAsSaved(folder, volumes, now, *m)) there.insert(m);
        if (!checkRoom(volumes, now, there, &why)) return kept(why);

        // From the first byte written on, the volume may be cut short: a later start checks it.
        BackupRoot::writeState(folder, BackupState::Restoring, nullptr);
        RunReport r;
        r.total = manifest.fileCount();
        for (int v = int(volumes.size()); v <= maxVolume(); ++v)
            volumes[0]->makeFolder("volume-" + std::to_string(v + 1), 0, nullptr);
        std::vector<const ManifestEntry*> written;
        std::string firstError;
        for (const auto& m : manifest.entries) {
            auto [volume, path] = target(volumes, m);
            bool ok = true;
            if (m.folder) ok = volume->makeFolder(path, m.attributes, &why);
            else if (!there.count(&m)) ok = volume->writeFile(path, backupFile(folder, m), m.time, m.attributes, &why);
            if (!ok && firstError.empty()) firstError = why;
            if (ok && !m.folder) written.push_back(&m);
        }
        for (auto& v : volumes)
            if (!v->sync(&why) && firstError.empty()) firstError = why;
        const std::size_t count = volumes.size();
        volumes.clear();
        step(RunStep::Restored);

        // The volume as the drive holds it: its structure sound, its label as saved in both places ...
        std::string unsound;
        if (firstError.empty() && !p.mounts->checkStructure(StructureCheck::Settled, labelsFor(count), &why))
            unsound = "the drive's volume is not sound after the write-back: " + why;
        // ... and every file read back from it as saved.
        auto fresh = p.mounts->mountAll(&why);
        if (fresh.empty() && firstError.empty()) firstError = "the drive's volume cannot be read back: " + why;
        const bool writtenWhole = firstError.empty();
        backupDiskFull = false;
        r.restored = fresh.empty() ? 0 : readBack(folder, fresh, written, &firstError);
        if (writtenWhole && r.restored == r.total && unsound.empty()) return done(folder, r);
        const std::string counted = "restored " + std::to_string(r.restored) + " of " + std::to_string(r.total) + " files";
        r.outcome = Outcome::RestoreFailed;
        if (writtenWhole && backupDiskFull)
            // The drive took every file; the back-up disk could not take the copies read back.
            r.message = "All " + std::to_string(r.total) + " files were written to the drive, but only " +
                        std::to_string(r.restored) + " could be read back and checked: " + firstError +
                        ". The back-up and its pending restore stay; starting the drive again completes the check";
        else if (r.restored == r.total)
            r.message = "R" + counted.substr(1) + ", but " + (unsound.empty() ? firstError : unsound);
        else
            r.message = "Only " + counted + (firstError.empty() ? "" : " (" + firstError + ")");
        r.message += ". The files are kept in " + folder.string();
        r.backupFolder = folder;
        return r;
    }

    // The file is on the drive where it goes, with the bytes, time and attributes saved.
    bool onDriveAsSaved(const fs::path& folder, const std::vector<std::unique_ptr<IVolume>>& volumes,
                        const Listing& now, const ManifestEntry& m) {
        const auto [index, path] = targetOf(volumes.size(), m);
        const VolumeEntry* e = now.find(index, path);
        if (!e || e->folder || e->size != m.size || e->attributes != m.attributes) return false;
        FileFacts facts;
        const fs::path scratch = folder / kReadingFile;
        const bool same = volumes[index]->readFile(path, scratch, &facts, nullptr) && facts.size == m.size &&
                          facts.time == m.time && fileSha256(scratch, nullptr) == m.sha256;
        std::error_code ec;
        fs::remove(scratch, ec);
        return same;
    }

    // The labels saved, for the drive's `count` volumes.
    VolumeLabels labelsFor(std::size_t count) const {
        VolumeLabels labels(count);
        for (const auto& [volume, label] : manifest.labels)
            if (std::size_t(volume) < count) labels[std::size_t(volume)] = label;
        return labels;
    }

    // The restore finished, but the run ended before its record went: every saved file must be
    // on the drive as saved, on a volume of sound structure. Then the record goes and the back-up
    // as KEEP_BACKUP says.
    RunReport finishRestored(const fs::path& folder, const std::vector<std::unique_ptr<IVolume>>& volumes) {
        std::string why;
        const auto files = savedFiles();
        RunReport r;
        r.total = files.size();
        r.restored = readBack(folder, volumes, files, &why);
        if (r.restored == r.total && p.mounts->checkStructure(StructureCheck::Settled, labelsFor(volumes.size()), &why))
            return done(folder, r);
        // The drive changed since: its back-up no longer waits for it, and stays where it is;
        // the next start of the drive backs up what it holds now.
        p.root->clearPending(record.device, nullptr);
        return report(Outcome::Refused,
                      "The drive no longer holds every file its back-up put back (" + why +
                          "); nothing was erased. That back-up stays in " + folder.string() +
                          "; start the drive again to recover it",
                      folder);
    }

    // Every file is back and compared on a sound volume: the back-up says so, the record this
    // run completed goes, then the back-up unless it is to be kept.
    RunReport done(const fs::path& folder, RunReport r) {
        std::string why;
        if (!BackupRoot::writeState(folder, BackupState::Restored, &why)) return unrecorded(folder, r, why);
        step(RunStep::RestoreVerified);
        if (!p.root->clearPending(record.device, &why)) return unrecorded(folder, r, why);
        step(RunStep::RecordCleared);
        const bool keep = o.keepBackup || keepFolder;
        if (!keep) removeBackup(folder);
        step(RunStep::Finished);
        r.outcome = Outcome::Done;
        r.message = "UFD recovery is OK, restored " + std::to_string(r.restored) + " of " + std::to_string(r.total) +
                    " files";
        std::string cut, damaged, renamed;
        for (const auto& m : manifest.entries) {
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
        if (!manifest.findings.empty()) {
            std::string found;
            for (const auto& f : manifest.findings) found += (found.empty() ? "" : "; ") + f;
            r.message += "; the drive's volume was damaged (" + found + ")";
        }
        if (r.renamed > 0)
            r.message += "; " + std::to_string(r.renamed) +
                         " came back under other names, as FAT cannot hold the drive's own: " + renamed;
        if (!unsaved.empty())
            r.message += "; " + std::to_string(unsaved.size()) + " files could not be saved and are lost";
        if (keep) r.message += "; the back-up is kept in " + folder.string();
        r.backupFolder = keep ? folder : fs::path();
        return r;
    }

    // Every file is back and checked, but the back-up disk does not take what says so: the
    // restore stays pending, and the drive's next start finds the files there and completes it.
    RunReport unrecorded(const fs::path& folder, RunReport r, const std::string& why) {
        r.outcome = Outcome::RestoreFailed;
        r.message = "All " + std::to_string(r.total) + " files are back on the drive and read back as saved, but the "
                    "back-up's record could not be updated (" + why + "); starting the drive again completes it. The "
                    "files are kept in " + folder.string();
        r.backupFolder = folder;
        return r;
    }

    // The copies first, so that a back-up cut short still says "restored" for as long as it
    // holds any of them.
    static void removeBackup(const fs::path& folder) {
        std::error_code ec;
        fs::remove_all(folder / kFilesFolder, ec);
        fs::remove_all(folder, ec);
    }

    // Before the erase, a record the run made must not outlive it: the drive still holds its files.
    RunReport dropPending(const fs::path& folder, const std::string& message) {
        std::string why;
        p.root->clearPending(device, &why);
        return report(Outcome::BackupFailed, message + ". The back-up is kept in " + folder.string(), folder);
    }

    // ---- The back-up ----------------------------------------------------------------------------

    // Whether the back-up disk takes `bytes` more in `folder`: its free space, and an allocation
    // of that many bytes (a quota, or a file system that tells less than it keeps).
    bool backupHasRoom(const fs::path& folder, std::uint64_t bytes) {
        const auto free = p.root->freeSpace(folder);
        if (!free || *free < bytes + kRoomPerEntry) return false;
        const fs::path probe = folder / "room";
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const bool room = bytes == 0 || ::posix_fallocate(fd, 0, off_t(bytes)) == 0;
        ::close(fd);
        ::unlink(probe.c_str());
        return room;
    }

    // After a file could not be read into the back-up folder: the back-up disk's fault, said so,
    // or empty when the disk takes the file and the drive is to blame.
    std::string backupDiskProblem(const fs::path& folder, const ManifestEntry& m) {
        if (backupHasRoom(folder, m.size)) return {};
        backupDiskFull = true;
        return "the back-up disk holding " + p.root->path().string() + " has no room for " + m.path + " (" +
               std::to_string(m.size) + " bytes)";
    }

    // Whether a file that cannot be saved may be left out: only with the operator's consent,
    // asked for each such file.
    bool leaveOut(const ManifestEntry& e, const std::string& why) {
        if (!(p.allowUnsaved && p.allowUnsaved(e.path, why))) return false;
        unsaved.push_back(e);
        return true;
    }

    // Where the copy of `m` goes below its volume's folder: the drive's own path where the
    // back-up's file system takes the name, else a name of its own beside it (the manifest keeps
    // both). Folders are made on the way; a file's name is held by an empty file until every name
    // is placed (`held`, removed then), so that a back-up disk that takes two names for one
    // (letter case) gives the second another. False with *why when the back-up disk takes no
    // name at all.
    bool placeCopy(const fs::path& folder, ManifestEntry& m, std::size_t index,
                   std::map<std::pair<int, std::string>, std::string>& storedFolders, std::vector<fs::path>& held,
                   std::string* why) {
        const std::string parent = parentOf(m.path);
        const std::string storedParent = parent.empty() ? "" : storedFolders[{m.volume, parent}];
        const std::string own = ownName(m.path);
        const fs::path base = volumeFolder(folder, m.volume);
        auto tryName = [&](const std::string& name, int* error) {
            const std::string stored = storedParent.empty() ? name : storedParent + "/" + name;
            const fs::path at = base / stored;
            bool made;
            if (m.folder) {
                made = ::mkdir(at.c_str(), 0700) == 0;
            } else {
                const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                made = fd >= 0;
                if (made) {
                    ::close(fd);
                    held.push_back(at);
                }
            }
            *error = made ? 0 : errno;
            return made ? std::optional<std::string>(stored) : std::nullopt;
        };
        int error = 0;
        std::optional<std::string> stored = tryName(own, &error);
        if (!stored && (nameRefused(error) || error == EEXIST)) {
            // A name of its own: the first bytes of the drive's name, a mark and the entry's number,
            // its extension kept when it is short.
            const auto dot = own.rfind('.');
            const std::string ext = dot != std::string::npos && dot > 0 && own.size() - dot <= 16 ? own.substr(dot) : "";
            const std::string stem = cutUtf8(own.substr(0, own.size() - ext.size()), kStoredNameBytes);
            for (int n = 0; !stored && n < 100 && (n == 0 || error == EEXIST || nameRefused(error)); ++n) {
                const std::string mark = "~" + std::to_string(index) + (n ? "-" + std::to_string(n) : "");
                stored = tryName(stem + mark + ext, &error);
                if (!stored && nameRefused(error)) stored = tryName(mark + ext, &error);
            }
        }
        if (!stored)
            return fail(why, "the back-up folder takes no name for " + m.path + ": " + std::strerror(error));
        if (*stored != m.path) m.stored = *stored;
        if (m.folder) storedFolders[{m.volume, m.path}] = *stored;
        return true;
    }

    // Puts each finding of the volume check to the files it names (whole, each file's on a line of
    // its own with what was found of it before), the rest to the volume; the manifest keeps both.
    // The lines to ask about: each damaged file's, then the volume's.
    std::vector<std::string> placeFindings(const std::vector<VolumeFinding>& found,
                                           std::map<std::pair<int, std::string>, std::vector<std::string>>& said,
                                           const std::set<std::pair<int, std::string>>& chainRead, std::size_t volumes) {
        auto where = [&](std::size_t v) { return volumes > 1 ? "volume " + std::to_string(v + 1) + ": " : std::string(); };
        // fsck.fat names a file by its long name, else by its 8.3 name in upper case.
        auto named = [&](std::size_t v, const std::string& path) {
            std::vector<const ManifestEntry*> out;
            for (const auto& m : manifest.entries)
                if (m.volume == int(v) && m.path == path) out.push_back(&m);
            if (out.empty()) {
                const std::string folded = fatFold(path);
                for (const auto& m : manifest.entries)
                    if (m.volume == int(v) && fatFold(m.path) == folded) out.push_back(&m);
            }
            return out;
        };
        for (const auto& [v, f] : found) {
            // Chains the volume's own reading followed are judged by it: fsck.fat, which does not
            // repair, goes on as if it had, and says of one file what its repair of another
            // would do to it.
            if (aboutChains(f.text)) {
                bool followed = !f.paths.empty();
                for (const auto& path : f.paths) {
                    const auto entries = named(v, path);
                    followed = followed && !entries.empty();
                    for (const auto* m : entries) followed = followed && chainRead.count({m->volume, m->path});
                }
                if (followed) continue;
            }
            bool whole = !f.paths.empty();
            for (std::size_t i = 0; i < f.paths.size(); ++i) {
                const auto entries = named(v, f.paths[i]);
                whole = whole && !entries.empty();
                std::string text = f.text;
                if (f.paths.size() == 2) {
                    const std::string& other = f.paths[1 - i];
                    text = f.text == "share clusters" ? "shares clusters with " + other : f.text + " (with " + other + ")";
                }
                for (const auto* m : entries) said[{m->volume, m->path}].push_back(text);
            }
            if (whole) continue;
            std::string paths;
            for (const auto& path : f.paths) paths += (paths.empty() ? "" : " and ") + path;
            manifest.findings.push_back(where(v) + (paths.empty() ? f.text : paths + ": " + f.text));
        }
        std::vector<std::string> lines;
        for (auto& m : manifest.entries) {
            const auto it = said.find({m.volume, m.path});
            if (it == said.end()) continue;
            for (const auto& text : it->second) m.damage += (m.damage.empty() ? "" : "; ") + text;
            lines.push_back(where(std::size_t(m.volume)) + m.path + ": " + m.damage);
        }
        lines.insert(lines.end(), manifest.findings.begin(), manifest.findings.end());
        return lines;
    }

    // Gives each entry whose name cannot stand on FAT beside the others of its folder (names that
    // differ only in letter case) or at all (a character FAT takes in no name) a name that can:
    // the first of several names keeps it, the others take " (2)", " (3)" ... before their
    // extension, and what is in a renamed folder goes with it. The lines to ask about.
    std::vector<std::string> nameForFat() {
        std::vector<std::string> lines;
        // By volume and folder (as on the drive): the names its entries have, and those taken so far.
        std::map<std::pair<int, std::string>, std::set<std::string>> had, taken;
        for (const auto& m : manifest.entries) had[{m.volume, parentOf(m.path)}].insert(fatFold(ownName(m.path)));
        std::map<std::pair<int, std::string>, std::string> folders;  // where each folder goes back
        for (auto& m : manifest.entries) {
            const std::string parent = parentOf(m.path), own = ownName(m.path);
            const auto folder = folders.find({m.volume, parent});
            const std::string writtenParent = folder == folders.end() ? parent : folder->second;
            auto& used = taken[{m.volume, parent}];
            const bool holds = fatHolds(own);
            std::string name = own;
            if (!holds || !used.insert(fatFold(own)).second) {
                const std::string base = holds ? own : fatMended(own);
                const auto dot = base.rfind('.');
                const std::string ext =
                    dot != std::string::npos && dot > 0 && base.size() - dot <= 16 ? base.substr(dot) : "";
                std::string stem = base.substr(0, base.size() - ext.size());
                for (int n = holds ? 2 : 1;; ++n) {
                    std::string candidate = n == 1 ? base : stem + " (" + std::to_string(n) + ")" + ext;
                    while (!fatHolds(candidate) && !stem.empty()) {
                        stem = cutUtf8(stem, stem.size() - 1);
                        candidate = n == 1 ? base : stem + " (" + std::to_string(n) + ")" + ext;
                    }
                    const std::string folded = fatFold(candidate);
                    if (fatHolds(candidate) && !had[{m.volume, parent}].count(folded) && used.insert(folded).second) {
                        name = candidate;
                        break;
                    }
                }
                lines.push_back(m.path + " comes back as " + (writtenParent.empty() ? name : writtenParent + "/" + name) +
                                (holds ? " (another name of its folder differs from it only in letter case)"
                                       : " (FAT takes no such name)"));
            }
            const std::string written = writtenParent.empty() ? name : writtenParent + "/" + name;
            if (written != m.path) m.renamed = written;
            if (m.folder) folders[{m.volume, m.path}] = written;
        }
        return lines;
    }

    std::optional<RunReport> backUp(fs::path& folder) {
        std::string why;
        // What the drive's volume holds damaged, before anything is read: fsck.fat -n.
        std::vector<VolumeFinding> found;
        if (!p.mounts->findDamage(found, &why)) found.push_back({0, {{}, "the volume cannot be checked: " + why}});
        // What is wrong with each file, by volume and path, and the files whose chains the
        // volume's own reading followed.
        std::map<std::pair<int, std::string>, std::vector<std::string>> said;
        std::set<std::pair<int, std::string>> chainRead;
        auto volumes = p.mounts->mountAll(&why);
        if (volumes.empty()) return report(Outcome::Refused, "The drive's files cannot be reached: " + why);
        auto made = p.root->createRunFolder(device, p.clock(), &why);
        if (!made) return report(Outcome::Refused, why);
        folder = *made;
        auto stopped = [&](const std::string& text) {
            BackupRoot::writeState(folder, BackupState::Incomplete, nullptr);
            return report(Outcome::BackupFailed,
                          "The back-up failed; nothing was erased: " + text + ". What was saved is in " +
                              folder.string(),
                          folder);
        };
        if (!BackupRoot::writeState(folder, BackupState::Incomplete, &why)) return stopped(why);

        // The manifest first: every entry with the hash of the bytes as first read.
        manifest.device = device;
        manifest.created = std::int64_t(p.clock());
        const fs::path scratch = folder / kReadingFile;
        std::map<std::pair<int, std::string>, std::string> storedFolders;
        std::error_code ec;
        struct Held {
            std::vector<fs::path> names;
            ~Held() {
                for (const auto& n : names) ::unlink(n.c_str());
            }
        } held;
        for (std::size_t v = 0; v < volumes.size(); ++v) {
            if (auto name = volumes[v]->name(nullptr); name && name->label) manifest.labels[int(v)] = *name->label;
            fs::create_directories(volumeFolder(folder, int(v)), ec);
            if (ec) return stopped("cannot make " + volumeFolder(folder, int(v)).string() + ": " + ec.message());
            std::vector<VolumeEntry> entries;
            if (!volumes[v]->list(entries, &why)) return stopped(why);
            for (const auto& e : entries) {
                if (!isSafeRelativePath(e.path)) return stopped("a name on the drive cannot be saved: " + e.path);
                ManifestEntry m;
                m.volume = int(v);
                m.folder = e.folder;
                m.path = e.path;
                m.attributes = e.attributes;
                if (e.chainDamage) {
                    chainRead.insert({m.volume, m.path});
                    if (!e.chainDamage->empty()) said[{m.volume, m.path}].push_back(*e.chainDamage);
                }
                if (!e.folder) {
                    FileFacts facts;
                    std::optional<std::string> hash;
                    m.size = e.size;
                    if (volumes[v]->readFile(e.path, scratch, &facts, &why)) hash = fileSha256(scratch, &why);
                    if (!hash || facts.size < e.size) {
                        if (const auto full = backupDiskProblem(folder, m); !full.empty()) return stopped(full);
                    }
                    if (!hash) {
                        if (leaveOut(m, why)) continue;
                        return stopped(why);
                    }
                    m.size = facts.size;
                    m.time = facts.time;
                    m.sha256 = *hash;
                    // The directory says more than the cluster chain holds: the rest is lost already.
                    if (facts.size < e.size) {
                        m.listedSize = e.size;
                        said[{m.volume, m.path}].push_back("the drive's directory says " + std::to_string(e.size) +
                                                           " bytes, its clusters hold " + std::to_string(facts.size));
                    }
                }
                if (!placeCopy(folder, m, manifest.entries.size(), storedFolders, held.names, &why)) return stopped(why);
                manifest.entries.push_back(std::move(m));
            }
        }
        fs::remove(scratch, ec);
        for (const auto& n : held.names) ::unlink(n.c_str());
        held.names.clear();
        const auto damage = placeFindings(found, said, chainRead, volumes.size());
        const auto renames = nameForFat();
        if (!writeFileDurably(folder / kManifestFile, formatManifest(manifest), &why)) return stopped(why);
        step(RunStep::ManifestWritten);

        // A damaged volume is erased only on the operator's word; its damaged files then come
        // back as the drive holds them, and the run's end names them. So are names that cannot
        // stand on FAT as they are: they come back under others, each named at the end.
        auto refused = [&](const std::string& what, const std::vector<std::string>& lines) {
            std::string list;
            for (const auto& d : lines) list += (list.empty() ? "" : "; ") + d;
            BackupRoot::writeState(folder, BackupState::Incomplete, nullptr);
            return report(Outcome::BackupFailed,
                          what + " (" + list + "); nothing was erased. Its files are as they were on the drive", folder);
        };
        if (!damage.empty()) {
            if (!(p.allowDamaged && p.allowDamaged(damage))) return refused("The drive's volume is damaged", damage);
            for (const auto& d : damage) note("recovered with its volume damaged: " + d);
        }
        if (!renames.empty()) {
            if (!(p.allowRenamed && p.allowRenamed(renames)))
                return refused("Names on the drive cannot stand on FAT as they are", renames);
            for (const auto& r : renames) note("recovered under another name: " + r);
        }

        const std::uint64_t needed = manifest.totalBytes() + kRoomMargin + kRoomPerEntry * manifest.entries.size();
        const auto free = p.root->freeSpace(folder);
        if (!free || *free < needed)
            return stopped("the back-up needs " + std::to_string(needed) + " bytes in " + p.root->path().string() +
                           ", " + (free ? std::to_string(*free) : std::string("unknown")) + " are free");

        std::vector<ManifestEntry> kept;
        for (const auto& m : manifest.entries) {
            if (m.folder) {
                kept.push_back(m);
                continue;
            }
            const fs::path local = backupFile(folder, m);
            const std::string problem = saveFile(folder, *volumes[std::size_t(m.volume)], m, local);
            if (!problem.empty()) {
                fs::remove(local, ec);
                if (backupDiskFull) return stopped(problem);
                if (leaveOut(m, problem)) continue;
                return stopped(problem);
            }
            kept.push_back(m);
        }
        if (!unsaved.empty()) {
            // The manifest lists what the back-up holds; what was left out is named beside it.
            manifest.entries = std::move(kept);
            std::string list;
            for (const auto& u : unsaved) list += std::to_string(u.volume) + " " + u.path + "\n";
            if (!writeFileDurably(folder / kManifestFile, formatManifest(manifest), &why) ||
                !writeFileDurably(folder / kUnsavedFile, list, &why))
                return stopped(why);
        }
        if (!syncFolders(folder, &why) || !BackupRoot::writeState(folder, BackupState::Verified, &why))
            return stopped(why);
        step(RunStep::BackupVerified);
        return std::nullopt;
    }

    // Copies one file into the back-up and checks it; the problem, or empty when it is saved. A
    // problem of the back-up disk sets backupDiskFull.
    std::string saveFile(const fs::path& folder, IVolume& volume, const ManifestEntry& m, const fs::path& local) {
        std::string why;
        FileFacts facts;
        const bool read = volume.readFile(m.path, local, &facts, &why);
        auto hash = read ? fileSha256(local, &why) : std::nullopt;
        if (!hash || *hash != m.sha256 || facts.size != m.size) {
            if (auto full = backupDiskProblem(folder, m); !full.empty()) return full;
            if (!hash) return why;
            return m.path + " read differently twice from the drive";
        }
        if (!syncFileAndFolder(local, &why)) {
            backupDiskFull = true;
            return "the back-up disk does not keep " + m.path + ": " + why;
        }
        auto back = fileSha256(local, &why, true);
        if (!back || *back != m.sha256) {
            backupDiskFull = true;
            return m.path + " does not read back from the back-up disk as saved";
        }
        return {};
    }

    // The back-up's manifest, which must be the drive's.
    bool loadManifest(const fs::path& folder, std::string* why) {
        why->clear();
        const auto text = readSmallFile(folder / kManifestFile, kManifestLimit);
        auto parsed = text ? parseManifest(*text, why) : std::nullopt;
        if (!parsed) {
            *why = "The back-up's manifest cannot be read" + (why->empty() ? "" : ": " + *why);
            return false;
        }
        // The drive's own back-up, made on whichever port.
        if (parsed->device.usbSerial != device.usbSerial) {
            *why = "The back-up belongs to another drive";
            return false;
        }
        manifest = *parsed;
        return true;
    }

    std::vector<std::unique_ptr<IVolume>> mountRecovered(std::string* why) {
        for (int attempt = 0; attempt < std::max(1, o.mountAttempts); ++attempt) {
            if (attempt > 0 && p.pause) p.pause();
            auto volumes = p.mounts->mountAll(why);
            if (!volumes.empty()) return volumes;
        }
        return {};
    }

    // ---- Comparisons ----------------------------------------------------------------------------

    // The drive holds what was saved (and what was left out), no more, with the bytes saved. A
    // comparison the back-up disk could not take sets backupDiskFull.
    bool unchangedSinceBackup(const fs::path& folder, const std::vector<std::unique_ptr<IVolume>>& volumes,
                              std::string* why) {
        if (volumes.empty()) return false;
        Listing now;
        if (!now.read(volumes, why)) return false;
        std::set<std::tuple<int, bool, std::string>> listed, saved;
        for (const auto& [key, e] : now.entries) listed.insert({int(key.first), e.folder, e.path});
        for (const auto& e : manifest.entries) saved.insert({e.volume, e.folder, e.path});
        for (const auto& e : unsaved) saved.insert({e.volume, e.folder, e.path});
        if (listed != saved) {
            *why = "its files differ from the list saved";
            return false;
        }
        // ... and every saved file still holds the bytes saved: the drive is read once more.
        const auto files = savedFiles();
        std::string differs;
        if (readBack(folder, volumes, files, &differs, Names::Own) == files.size()) return true;
        *why = differs;
        return false;
    }

    // The manifest's files (its folders left out).
    std::vector<const ManifestEntry*> savedFiles() const {
        std::vector<const ManifestEntry*> files;
        for (const auto& m : manifest.entries)
            if (!m.folder) files.push_back(&m);
        return files;
    }

    // How many of `files` read back from the drive with the bytes saved; the first problem in
    // *why (the back-up disk's, when it could not take a file read).
    std::size_t readBack(const fs::path& folder, const std::vector<std::unique_ptr<IVolume>>& volumes,
                         const std::vector<const ManifestEntry*>& files, std::string* why,
                         Names names = Names::Written) {
        const fs::path scratch = folder / kReadingFile;
        std::size_t same = 0;
        std::string problem;
        for (const auto* m : files) {
            auto [volume, path] = target(volumes, *m, names);
            FileFacts facts;
            const bool read = volume->readFile(path, scratch, &facts, &problem);
            auto hash = read ? fileSha256(scratch, &problem) : std::nullopt;
            if (hash && *hash == m->sha256 && facts.size == m->size) {
                ++same;
                continue;
            }
            if (auto full = backupDiskProblem(folder, *m); !full.empty()) problem = full;
            else if (hash) problem = path + " holds other bytes than its back-up";
            if (why->empty()) *why = problem;
        }
        std::error_code ec;
        fs::remove(scratch, ec);
        return same;
    }

    // Where a saved entry is on the drive once written back (under the name it is written
    // under): on its own volume, or in a folder of the first when the recovered drive has fewer
    // volumes. `Names::Own`: where it was on the drive before the erase.
    static std::pair<std::size_t, std::string> targetOf(std::size_t volumes, const ManifestEntry& e,
                                                        Names names = Names::Written) {
        const std::string& path = names == Names::Written ? e.writtenPath() : e.path;
        if (std::size_t(e.volume) < volumes) return {std::size_t(e.volume), path};
        return {0, "volume-" + std::to_string(e.volume + 1) + "/" + path};
    }
    static std::pair<IVolume*, std::string> target(const std::vector<std::unique_ptr<IVolume>>& volumes,
                                                   const ManifestEntry& e, Names names = Names::Written) {
        auto [index, path] = targetOf(volumes.size(), e, names);
        return {volumes[index].get(), path};
    }

    int maxVolume() const {
        int n = 0;
        for (const auto& e : manifest.entries) n = std::max(n, e.volume);
        return n;
    }

    // Room for what is still to write: the files not on the drive as saved, each replacing
    // whatever file of its name is there, and the folders not there yet.
    bool checkRoom(const std::vector<std::unique_ptr<IVolume>>& volumes, const Listing& now,
                   const std::set<const ManifestEntry*>& there, std::string* why) {
        std::vector<std::uint64_t> needed(volumes.size(), 0), freed(volumes.size(), 0), bytes(volumes.size(), 0);
        std::vector<VolumeSpace> spaces;
        for (auto& v : volumes) {
            auto s = v->space(why);
            if (!s) return false;
            spaces.push_back(*s);
        }
        for (const auto& m : manifest.entries) {
            const auto [i, path] = targetOf(volumes.size(), m);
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
                *why = "The recovered drive's volume " + std::to_string(i + 1) + " has " +
                       std::to_string(spaces[i].freeBytes) + " bytes free, the saved files still to write need " +
                       std::to_string(toWrite);
                return false;
            }
        }
        return true;
    }

    RecoveryParts& p;
    const RecoveryOptions& o;
    TDeviceIdentity device;
    PendingRestore record;  // the restore this run makes or completes
    BackupManifest manifest;
    std::optional<RecoveredDrive> recovered;  // what the recovered drive held before its write-back
    std::optional<OriginalVolumes> original;  // the drive's volumes before anything was erased
    bool vouched = false;  // an earlier version's back-up knows the drive by the files it holds
    bool keepFolder = false;  // the back-up stays after the restore, whatever the settings say
    std::vector<ManifestEntry> unsaved;
    bool madeRecord = false;
    bool backupDiskFull = false;  // the last problem was the back-up disk's, not the drive's
};

RunReport guarded(const std::function<RunReport()>& body) {
    try {
        return body();
    } catch (const Stop&) {
        return report(Outcome::Abandoned, "stopped");
    }
}

}  // namespace

std::string BackupSummary::text(const fs::path& root) const {
    const std::string whose = device ? device->describe() : std::string("an unknown drive");
    const std::string where =
        !root.empty() && folder.parent_path() == root ? folder.filename().string() : folder.string();
    const std::string facts = "(" + std::to_string(files) + " files, " +
                              (state ? backupStateName(*state) : "state unreadable") + ")";
    if (pending && state == BackupState::Restored)
        return "Files of " + whose + " are back on it from " + where + " " + facts +
               "; start that drive to finish";
    if (pending)
        return "Files of " + whose + " wait in " + where + " " + facts + "; start that drive to put them back";
    if (state == BackupState::Restored)
        return "Back-up " + where + " " + facts + " of " + whose +
               ": back on that drive, kept until removed by hand";
    return "Back-up " + where + " " + facts + " of " + whose + ": waits for no drive, kept until removed by hand";
}

namespace {

// Copies of a drive's files in a run folder: its saved files and a copy being compared.
std::size_t heldFiles(const fs::path& folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder / kFilesFolder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) ++n;
    if (fs::is_regular_file(folder / kReadingFile, ec)) ++n;
    return n;
}

}  // namespace

std::vector<BackupSummary> listBackups(const BackupRoot& root, std::vector<std::string>* problems) {
    std::vector<BackupSummary> out;
    const auto records = root.pending(problems);
    auto summary = [&](const fs::path& folder) {
        BackupSummary s;
        s.folder = folder;
        s.state = BackupRoot::readState(folder);
        s.files = heldFiles(folder);
        for (const auto& r : records)
            if (root.path() / r.folder == folder) s.pending = r, s.device = r.device;
        if (!s.device) {
            const auto text = readSmallFile(folder / kManifestFile, kManifestLimit);
            if (auto manifest = text ? parseManifest(*text, nullptr) : std::nullopt) s.device = manifest->device;
        }
        return s;
    };
    for (const auto& folder : root.runFolders()) {
        BackupSummary s = summary(folder);
        if (s.files > 0 || s.pending) out.push_back(std::move(s));
    }
    // A record whose folder is gone is shown too: its drive waits for it.
    for (const auto& r : records) {
        const fs::path folder = root.path() / r.folder;
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) out.push_back(summary(folder));
    }
    return out;
}

RunReport runRecovery(RecoveryParts& parts, const RecoveryOptions& options) {
    Run run(parts, options);
    RunReport r = guarded([&] { return run.whole(); });
    r.unsaved = run.unsavedPaths();
    return r;
}

}  // namespace mendline
