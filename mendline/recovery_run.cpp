#include "mendline/recovery_run.h"

#include <algorithm>
#include <memory>
#include <tuple>
#include <vector>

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
constexpr std::size_t kManifestLimit = std::size_t(256) << 20;
constexpr std::uint64_t kRoomMargin = 1 << 20;  // manifest, state and folder entries
constexpr std::uint64_t kRoomPerEntry = 4096;

struct Stop {};  // the progress hook ended the run

RunReport report(Outcome outcome, std::string message, const fs::path& folder = {}) {
    RunReport r;
    r.outcome = outcome;
    r.message = std::move(message);
    r.backupFolder = folder;
    return r;
}

fs::path backupFile(const fs::path& folder, const ManifestEntry& e) {
    return folder / kFilesFolder / ("v" + std::to_string(e.volume)) / e.path;
}

class Run {
public:
    Run(RecoveryParts& parts, const RecoveryOptions& options) : p(parts), o(options) {}

    RunReport whole() {
        std::string why;
        if (!p.step->ready(&why)) return report(Outcome::Refused, "The drive cannot be recovered: " + why);
        auto identity = p.identity->identify(&why);
        if (!identity) return report(Outcome::Refused, "The drive cannot be identified: " + why + waitingElsewhere());
        device = *identity;

        fs::path folder;
        std::string refusal;
        if (auto pending = waitingRestore(&refusal)) {
            // An earlier run saved this drive's files and did not put them back: they, not what
            // the drive holds now, are the user's files.
            record = *pending;
            folder = p.root->path() / pending->folder;
            const auto state = BackupRoot::readState(folder);
            if (state != BackupState::Verified && state != BackupState::Recovered && state != BackupState::Restoring &&
                state != BackupState::Restored)
                return report(Outcome::Refused, "The drive's earlier back-up " + folder.string() + " is not complete",
                              folder);
            if (state == BackupState::Recovered || state == BackupState::Restoring) {
                // That run erased the drive: what it holds now came from its write-back, which may
                // have been cut short. The write-back goes on only on a volume of sound
                // structure; any other is recovered again, as the recovery leaves it.
                if (p.mounts->checkStructure(StructureCheck::Sound, &why)) {
                    auto volumes = p.mounts->mountAll(&why);
                    if (!volumes.empty()) {
                        step(RunStep::Recovered);
                        return restore(folder, std::move(volumes));
                    }
                }
                note("the drive's volume is recovered again before its files go back: " + why);
            } else {
                // The drive is mounted once for all that follows before an erase.
                std::string probe;
                auto volumes = p.mounts->mountAll(&probe);
                if (!volumes.empty() && state == BackupState::Restored) return finishRestored(folder, volumes);
                // Else it is recovered (once more, when it has lost its volume since). A drive
                // that still shows files was not erased: it goes on only while it holds just
                // what its back-up holds, else newer files would be erased unsaved.
                if (holdsFiles(volumes) && !(loadManifest(folder, &why) && unchangedSinceBackup(folder, volumes, &why)))
                    return report(Outcome::Refused,
                                  "The drive holds other files than its back-up of an earlier run (" + why +
                                      "); nothing was erased. That back-up stays in " + folder.string(),
                                  folder);
            }
        } else if (!refusal.empty()) {
            return report(Outcome::Refused, refusal);
        } else {
            auto r = backUp(folder);
            if (r) return *r;
            // The drive must still be the one whose files were saved.
            auto again = p.identity->identify(&why);
            if (!again || !(*again == device))
                return report(Outcome::BackupFailed,
                              "Another drive is on the port now; nothing was erased. The back-up is kept in " +
                                  folder.string(),
                              folder);
            // ... and hold what was saved: a file written since would be erased unsaved. Mounted
            // anew, so that what was written since shows.
            if (!unchangedSinceBackup(folder, p.mounts->mountAll(&why), &why))
                return report(Outcome::BackupFailed,
                              "The drive changed since its back-up (" + why + "); nothing was erased. The back-up is "
                              "kept in " + folder.string(),
                              folder);
            record = PendingRestore{device, folder.filename().string(), std::int64_t(p.clock())};
            if (!p.root->recordPending(record, &why))
                return report(Outcome::BackupFailed, "Nothing was erased: " + why, folder);
            madeRecord = true;
            step(RunStep::PendingRecorded);
        }

        if (!p.mounts->holdExclusive(&why)) {
            const std::string text = "The drive cannot be held for the recovery; nothing was erased: " + why;
            if (madeRecord) return dropPending(folder, text);
            return report(Outcome::RecoveryFailed, text + ". The files are kept in " + folder.string(), folder);
        }
        step(RunStep::Held);
        const bool recovered = p.step->recover(&why);
        p.mounts->release();
        if (!recovered)
            return report(Outcome::RecoveryFailed,
                          "The recovery failed: " + why + ". The files are kept in " + folder.string() +
                              " and go back when the drive has been recovered",
                          folder);
        // Not fatal: without it the next start recovers the drive once more before the write-back.
        BackupRoot::writeState(folder, BackupState::Recovered, nullptr);
        // The record names the drive as it is now: the recovery may have given it another capacity.
        if (auto now = p.identity->identify(nullptr); now && *now == device) {
            record.device.partName = now->partName;
            record.device.capacity = now->capacity;
            p.root->recordPending(record, nullptr);
        }
        step(RunStep::Recovered);
        return restore(folder, {});
    }

    std::vector<std::string> unsavedPaths() const {
        std::vector<std::string> paths;
        for (const auto& u : unsaved) paths.push_back(u.path);
        return paths;
    }

    RunReport pending(const PendingRestore& waiting) {
        std::string why;
        auto identity = p.identity->identify(&why);
        if (!identity) return report(Outcome::RestoreFailed, "The drive cannot be identified: " + why);
        if (!(*identity == waiting.device) && !identity->isDriveOf(waiting.device, &why))
            return report(Outcome::RestoreFailed, "This is not the drive whose files were saved (" +
                                                      waiting.device.describe() + "): " + why + "; its back-up is kept");
        device = *identity;
        record = waiting;
        return restore(p.root->path() / waiting.folder, {});
    }

private:
    void step(RunStep s) {
        if (p.progress && !p.progress(s)) throw Stop{};
    }

    void note(const std::string& text) {
        if (p.note) p.note(text);
    }

    // The restore that waits for this drive: the one recorded on this port, else the one
    // recorded for it on another port when the drive can be told by what it holds. Restores
    // of its serial number that it cannot be told to own stop the run (*refusal says where
    // their files wait): an empty drive is never backed up over them.
    std::optional<PendingRestore> waitingRestore(std::string* refusal) {
        if (auto exact = p.root->pendingFor(device)) return exact;
        std::vector<PendingRestore> same;
        for (const auto& r : p.root->pending())
            if (r.device.usbSerial == device.usbSerial) same.push_back(r);
        if (same.empty()) return std::nullopt;
        std::string why;
        if (same.size() == 1 && device.isDriveOf(same[0].device, &why)) {
            note("the restore recorded for " + same[0].device.describe() + " goes on on port " + device.portPath);
            return same[0];
        }
        if (same.size() > 1) why = std::to_string(same.size()) + " restores wait for that serial number";
        *refusal = "This drive cannot be told to be the one whose files wait (" + why + "); nothing was touched." +
                   whereTheyWait(same);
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

    // Whether a file that cannot be saved may be left out: only with the operator's consent.
    bool leaveOut(const ManifestEntry& e, const std::string& why) {
        if (!allowed) allowed = p.allowUnsaved && p.allowUnsaved(e.path, why);
        if (allowed) unsaved.push_back(e);
        return allowed;
    }

    bool unchangedSinceBackup(const fs::path& folder, const std::vector<std::unique_ptr<IVolume>>& volumes,
                              std::string* why) {
        if (volumes.empty()) return false;
        std::vector<ManifestEntry> now;
        for (std::size_t v = 0; v < volumes.size(); ++v) {
            std::vector<VolumeEntry> entries;
            if (!volumes[v]->list(entries, why)) return false;
            for (const auto& e : entries) now.push_back({int(v), e.folder, e.path, 0, 0, e.attributes, {}});
        }
        std::vector<ManifestEntry> saved = manifest.entries;
        saved.insert(saved.end(), unsaved.begin(), unsaved.end());
        for (auto& e : saved) e.size = 0, e.time = 0, e.sha256.clear();
        auto order = [](const ManifestEntry& a, const ManifestEntry& b) {
            return std::tie(a.volume, a.path) < std::tie(b.volume, b.path);
        };
        std::sort(now.begin(), now.end(), order);
        std::sort(saved.begin(), saved.end(), order);
        if (now != saved) {
            *why = "its files differ from the list saved";
            return false;
        }
        // ... and every saved file still holds the bytes saved: the drive is read once more.
        const auto files = savedFiles();
        std::string differs;
        const bool same = readBack(folder, volumes, files, &differs) == files.size();
        if (!same) *why = differs;
        return same;
    }

    // The manifest's files (its folders left out).
    std::vector<const ManifestEntry*> savedFiles() const {
        std::vector<const ManifestEntry*> files;
        for (const auto& m : manifest.entries)
            if (!m.folder) files.push_back(&m);
        return files;
    }

    // How many of `files` read back from the drive with the bytes saved; the first problem in *why.
    std::size_t readBack(const fs::path& folder, const std::vector<std::unique_ptr<IVolume>>& volumes,
                         const std::vector<const ManifestEntry*>& files, std::string* why) {
        const fs::path scratch = folder / kReadingFile;
        std::size_t same = 0;
        std::string problem;
        for (const auto* m : files) {
            auto [volume, path] = target(volumes, *m);
            FileFacts facts;
            if (!volume->readFile(path, scratch, &facts, &problem)) {
                if (why->empty()) *why = problem;
                continue;
            }
            auto hash = fileSha256(scratch, &problem);
            if (hash && *hash == m->sha256 && facts.size == m->size) ++same;
            else if (why->empty()) *why = hash ? path + " holds other bytes than its back-up" : problem;
        }
        std::error_code ec;
        fs::remove(scratch, ec);
        return same;
    }

    // Where a saved entry is on the drive: on its own volume, or in a folder of the first when
    // the recovered drive has fewer volumes.
    static std::pair<IVolume*, std::string> target(const std::vector<std::unique_ptr<IVolume>>& volumes,
                                                   const ManifestEntry& e) {
        if (std::size_t(e.volume) < volumes.size()) return {volumes[std::size_t(e.volume)].get(), e.path};
        return {volumes[0].get(), "volume-" + std::to_string(e.volume + 1) + "/" + e.path};
    }

    static bool holdsFiles(const std::vector<std::unique_ptr<IVolume>>& volumes) {
        std::string why;
        for (auto& v : volumes) {
            std::vector<VolumeEntry> entries;
            if (v->list(entries, &why) && !entries.empty()) return true;
        }
        return false;
    }

    // Before the erase, a record the run made must not outlive it: the drive still holds its files.
    RunReport dropPending(const fs::path& folder, const std::string& message) {
        std::string why;
        p.root->clearPending(device, &why);
        return report(Outcome::BackupFailed, message + ". The back-up is kept in " + folder.string(), folder);
    }

    std::optional<RunReport> backUp(fs::path& folder) {
        std::string why;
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
        for (std::size_t v = 0; v < volumes.size(); ++v) {
            std::vector<VolumeEntry> entries;
            if (!volumes[v]->list(entries, &why)) return stopped(why);
            for (const auto& e : entries) {
                if (!isSafeRelativePath(e.path)) return stopped("a name on the drive cannot be saved: " + e.path);
                ManifestEntry m;
                m.volume = int(v);
                m.folder = e.folder;
                m.path = e.path;
                m.attributes = e.attributes;
                if (!e.folder) {
                    FileFacts facts;
                    std::optional<std::string> hash;
                    if (volumes[v]->readFile(e.path, scratch, &facts, &why)) hash = fileSha256(scratch, &why);
                    if (!hash) {
                        if (leaveOut(m, why)) continue;
                        return stopped(why);
                    }
                    m.size = facts.size;
                    m.time = facts.time;
                    m.sha256 = *hash;
                }
                manifest.entries.push_back(std::move(m));
            }
        }
        std::error_code ec;
        fs::remove(scratch, ec);
        if (!writeFileDurably(folder / kManifestFile, formatManifest(manifest), &why)) return stopped(why);
        step(RunStep::ManifestWritten);

        const std::uint64_t needed = manifest.totalBytes() + kRoomMargin + kRoomPerEntry * manifest.entries.size();
        const auto free = p.root->freeSpace(folder);
        if (!free || *free < needed)
            return stopped("the back-up needs " + std::to_string(needed) + " bytes in " + p.root->path().string() +
                           ", " + (free ? std::to_string(*free) : std::string("unknown")) + " are free");

        std::vector<ManifestEntry> kept;
        for (const auto& m : manifest.entries) {
            const fs::path local = backupFile(folder, m);
            if (m.folder) {
                fs::create_directories(local, ec);
                if (ec) return stopped("cannot make " + local.string() + ": " + ec.message());
                kept.push_back(m);
                continue;
            }
            fs::create_directories(local.parent_path(), ec);
            const std::string problem = saveFile(*volumes[std::size_t(m.volume)], m, local);
            if (!problem.empty()) {
                fs::remove(local, ec);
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
                !writeFileDurably(folder / "unsaved", list, &why))
                return stopped(why);
        }
        if (!syncFolders(folder, &why) || !BackupRoot::writeState(folder, BackupState::Verified, &why))
            return stopped(why);
        step(RunStep::BackupVerified);
        return std::nullopt;
    }

    // Copies one file into the back-up and checks it; the problem, or empty when it is saved.
    std::string saveFile(IVolume& volume, const ManifestEntry& m, const fs::path& local) {
        std::string why;
        FileFacts facts;
        if (!volume.readFile(m.path, local, &facts, &why)) return why;
        auto hash = fileSha256(local, &why);
        if (!hash) return why;
        if (*hash != m.sha256 || facts.size != m.size) return m.path + " read differently twice from the drive";
        if (!syncFileAndFolder(local, &why)) return why;
        auto back = fileSha256(local, &why, true);
        if (!back || *back != m.sha256) return m.path + " does not read back from the back-up as saved";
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

    // Puts the back-up onto the recovered drive, reached through `volumes` when it is mounted
    // already; then the drive's volume must be sound with its label settled, and every file
    // must read back from the drive as saved.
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
        if (!checkRoom(volumes, &why)) return kept(why);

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
            const bool ok = m.folder ? volume->makeFolder(path, m.attributes, &why)
                                     : volume->writeFile(path, backupFile(folder, m), m.time, m.attributes, &why);
            if (!ok && firstError.empty()) firstError = why;
            if (ok && !m.folder) written.push_back(&m);
        }
        for (auto& v : volumes)
            if (!v->sync(&why) && firstError.empty()) firstError = why;
        volumes.clear();
        step(RunStep::Restored);

        // The volume as the drive holds it: its structure sound, its label in both places ...
        std::string unsound;
        if (firstError.empty() && !p.mounts->checkStructure(StructureCheck::Settled, &why))
            unsound = "the drive's volume is not sound after the write-back: " + why;
        // ... and every file read back from it as saved.
        auto fresh = p.mounts->mountAll(&why);
        if (fresh.empty() && firstError.empty()) firstError = "the drive's volume cannot be read back: " + why;
        const bool writtenWhole = firstError.empty();
        r.restored = fresh.empty() ? 0 : readBack(folder, fresh, written, &firstError);
        if (writtenWhole && r.restored == r.total && unsound.empty()) return done(folder, r);
        const std::string count = "restored " + std::to_string(r.restored) + " of " + std::to_string(r.total) + " files";
        r.outcome = Outcome::RestoreFailed;
        if (r.restored == r.total)
            r.message = "R" + count.substr(1) + ", but " + (unsound.empty() ? firstError : unsound);
        else
            r.message = "Only " + count + (firstError.empty() ? "" : " (" + firstError + ")");
        r.message += ". The files are kept in " + folder.string();
        r.backupFolder = folder;
        return r;
    }

    // The restore finished, but the run ended before its record went: every saved file must be
    // on the drive as saved, on a volume of sound structure. Then the record goes and the back-up
    // as KEEP_BACKUP says.
    RunReport finishRestored(const fs::path& folder, const std::vector<std::unique_ptr<IVolume>>& volumes) {
        std::string why;
        if (loadManifest(folder, &why)) {
            const auto files = savedFiles();
            RunReport r;
            r.total = files.size();
            r.restored = readBack(folder, volumes, files, &why);
            if (r.restored == r.total && p.mounts->checkStructure(StructureCheck::Settled, &why)) return done(folder, r);
        }
        // The drive changed since (or the list is lost): its back-up no longer waits for it, and
        // stays where it is; the next start of the drive backs up what it holds now.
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
        BackupRoot::writeState(folder, BackupState::Restored, nullptr);
        step(RunStep::RestoreVerified);
        p.root->clearPending(record.device, &why);
        step(RunStep::RecordCleared);
        if (!o.keepBackup) removeBackup(folder);
        step(RunStep::Finished);
        r.outcome = Outcome::Done;
        r.message = "UFD recovery is OK, restored " + std::to_string(r.restored) + " of " + std::to_string(r.total) +
                    " files";
        if (!unsaved.empty())
            r.message += "; " + std::to_string(unsaved.size()) + " files could not be saved and are lost";
        if (o.keepBackup) r.message += "; the back-up is kept in " + folder.string();
        r.backupFolder = o.keepBackup ? folder : fs::path();
        return r;
    }

    // The copies first, so that a back-up cut short still says "restored" for as long as it
    // holds any of them.
    static void removeBackup(const fs::path& folder) {
        std::error_code ec;
        fs::remove_all(folder / kFilesFolder, ec);
        fs::remove_all(folder, ec);
    }

    int maxVolume() const {
        int n = 0;
        for (const auto& e : manifest.entries) n = std::max(n, e.volume);
        return n;
    }

    bool checkRoom(const std::vector<std::unique_ptr<IVolume>>& volumes, std::string* why) {
        std::vector<std::uint64_t> needed(volumes.size(), 0), bytes(volumes.size(), 0);
        std::vector<VolumeSpace> spaces;
        for (auto& v : volumes) {
            auto s = v->space(why);
            if (!s) return false;
            spaces.push_back(*s);
        }
        for (const auto& m : manifest.entries) {
            IVolume* volume = target(volumes, m).first;
            std::size_t i = 0;
            while (volumes[i].get() != volume) ++i;
            const std::uint64_t cluster = std::max<std::uint32_t>(spaces[i].clusterBytes, 512);
            needed[i] += m.folder ? cluster : (m.size + cluster - 1) / cluster * cluster;
            bytes[i] += m.size;
        }
        for (std::size_t i = 0; i < volumes.size(); ++i) {
            if (bytes[i] > spaces[i].totalBytes || needed[i] > spaces[i].freeBytes) {
                *why = "The recovered drive's volume " + std::to_string(i + 1) + " has " +
                       std::to_string(spaces[i].freeBytes) + " bytes free, the saved files need " +
                       std::to_string(needed[i]);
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
    std::vector<ManifestEntry> unsaved;
    bool allowed = false;
    bool madeRecord = false;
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

RunReport completePending(RecoveryParts& parts, const PendingRestore& record, const RecoveryOptions& options) {
    Run run(parts, options);
    return guarded([&] { return run.pending(record); });
}

}  // namespace mendline
