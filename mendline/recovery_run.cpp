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
    return folder / "files" / ("v" + std::to_string(e.volume)) / e.path;
}

class Run {
public:
    Run(RecoveryParts& parts, const RecoveryOptions& options) : p(parts), o(options) {}

    RunReport whole() {
        std::string why;
        if (!p.step->ready(&why)) return report(Outcome::Refused, "The drive cannot be recovered: " + why);
        auto identity = p.identity->identify(&why);
        if (!identity) return report(Outcome::Refused, "The drive cannot be identified: " + why);
        device = *identity;

        fs::path folder;
        if (auto pending = p.root->pendingFor(device)) {
            // An earlier run saved this drive's files and did not put them back: they, not what
            // the drive holds now, are the user's files.
            folder = p.root->path() / pending->folder;
            const auto state = BackupRoot::readState(folder);
            if (state != BackupState::Verified && state != BackupState::Recovered)
                return report(Outcome::Refused, "The drive's earlier back-up " + folder.string() + " is not complete",
                              folder);
            if (state == BackupState::Recovered) {
                // The drive was recovered; only the write-back is left, unless the drive has
                // lost its volume since: then it is recovered once more.
                std::string probe;
                if (!p.mounts->mountAll(&probe).empty()) {
                    step(RunStep::Recovered);
                    return restore(folder);
                }
            }
            // A drive that still shows files was not erased: it goes on only while it holds
            // just what its back-up holds, else newer files would be erased unsaved.
            if (holdsFiles() && !(loadManifest(folder, &why) && unchangedSinceBackup(&why)))
                return report(Outcome::Refused,
                              "The drive holds other files than its back-up of an earlier run (" + why +
                                  "); nothing was erased. That back-up stays in " + folder.string(),
                              folder);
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
            // ... and hold what was saved: a file written since would be erased unsaved.
            if (!unchangedSinceBackup(&why))
                return report(Outcome::BackupFailed,
                              "The drive changed since its back-up (" + why + "); nothing was erased. The back-up is "
                              "kept in " + folder.string(),
                              folder);
            PendingRestore record{device, folder.filename().string(), std::int64_t(p.clock())};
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
        step(RunStep::Recovered);
        return restore(folder);
    }

    std::vector<std::string> unsavedPaths() const {
        std::vector<std::string> paths;
        for (const auto& u : unsaved) paths.push_back(u.path);
        return paths;
    }

    RunReport pending(const PendingRestore& record) {
        std::string why;
        auto identity = p.identity->identify(&why);
        if (!identity) return report(Outcome::RestoreFailed, "The drive cannot be identified: " + why);
        if (!(*identity == record.device))
            return report(Outcome::RestoreFailed, "This is not the drive whose files were saved (" +
                                                      record.device.describe() + "); its back-up is kept");
        device = *identity;
        return restore(p.root->path() / record.folder);
    }

private:
    void step(RunStep s) {
        if (p.progress && !p.progress(s)) throw Stop{};
    }

    // Whether a file that cannot be saved may be left out: only with the operator's consent.
    bool leaveOut(const ManifestEntry& e, const std::string& why) {
        if (!allowed) allowed = p.allowUnsaved && p.allowUnsaved(e.path, why);
        if (allowed) unsaved.push_back(e);
        return allowed;
    }

    bool unchangedSinceBackup(std::string* why) {
        auto volumes = p.mounts->mountAll(why);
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
        const fs::path scratch = p.root->path() / ".rehash";
        bool same = true;
        for (const auto& m : manifest.entries) {
            if (m.folder) continue;
            FileFacts facts;
            if (!volumes[std::size_t(m.volume)]->readFile(m.path, scratch, &facts, why)) {
                same = false;
                break;
            }
            auto hash = fileSha256(scratch, why);
            if (!hash || *hash != m.sha256 || facts.size != m.size) {
                if (hash) *why = m.path + " holds other bytes than its back-up";
                same = false;
                break;
            }
        }
        std::error_code ec;
        fs::remove(scratch, ec);
        return same;
    }

    bool holdsFiles() {
        std::string why;
        for (auto& v : p.mounts->mountAll(&why)) {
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
        const fs::path scratch = folder / "reading";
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
        if (!(parsed->device == device)) {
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

    RunReport restore(const fs::path& folder) {
        std::string why;
        auto kept = [&](const std::string& text) {
            return report(Outcome::RestoreFailed, text + ". The files are kept in " + folder.string(), folder);
        };
        if (!loadManifest(folder, &why)) return kept(why);
        if (BackupRoot::readState(folder) == std::nullopt) return kept("The back-up's state cannot be read");

        // The recovered drive must be the drive the files came from.
        auto identity = p.identity->identify(&why);
        if (!identity || !(*identity == device)) return kept("The drive on the port is not the drive recovered");
        auto volumes = mountRecovered(&why);
        if (volumes.empty()) return kept("The recovered drive's volume cannot be reached: " + why);

        // Where each saved volume goes: its own, or a folder on the first when the recovered
        // drive has fewer volumes.
        auto target = [&](const ManifestEntry& e) -> std::pair<IVolume*, std::string> {
            if (std::size_t(e.volume) < volumes.size()) return {volumes[std::size_t(e.volume)].get(), e.path};
            return {volumes[0].get(), "volume-" + std::to_string(e.volume + 1) + "/" + e.path};
        };
        if (!checkRoom(volumes, target, &why)) return kept(why);

        RunReport r;
        r.total = manifest.fileCount();
        for (int v = int(volumes.size()); v <= maxVolume(); ++v)
            volumes[0]->makeFolder("volume-" + std::to_string(v + 1), 0, nullptr);
        std::vector<const ManifestEntry*> written;
        std::string firstError;
        for (const auto& m : manifest.entries) {
            auto [volume, path] = target(m);
            const bool ok = m.folder ? volume->makeFolder(path, m.attributes, &why)
                                     : volume->writeFile(path, backupFile(folder, m), m.time, m.attributes, &why);
            if (!ok && firstError.empty()) firstError = why;
            if (ok && !m.folder) written.push_back(&m);
        }
        for (auto& v : volumes)
            if (!v->sync(&why) && firstError.empty()) firstError = why;
        step(RunStep::Restored);

        // Read every file back from the drive and compare.
        const fs::path scratch = folder / "reading";
        for (const auto* m : written) {
            auto [volume, path] = target(*m);
            FileFacts facts;
            if (!volume->readFile(path, scratch, &facts, &why)) {
                if (firstError.empty()) firstError = why;
                continue;
            }
            auto hash = fileSha256(scratch, &why);
            if (hash && *hash == m->sha256 && facts.size == m->size) ++r.restored;
            else if (firstError.empty()) firstError = path + " reads back differently from the drive";
        }
        std::error_code ec;
        fs::remove(scratch, ec);
        const std::string count = "restored " + std::to_string(r.restored) + " of " + std::to_string(r.total) + " files";
        if (r.restored != r.total) {
            r.outcome = Outcome::RestoreFailed;
            r.message = "Only " + count + (firstError.empty() ? "" : " (" + firstError + ")") +
                        ". The files are kept in " + folder.string();
            r.backupFolder = folder;
            return r;
        }
        BackupRoot::writeState(folder, BackupState::Restored, nullptr);
        p.root->clearPending(device, &why);
        if (!o.keepBackup) fs::remove_all(folder, ec);
        step(RunStep::Finished);
        r.outcome = Outcome::Done;
        r.message = "UFD recovery is OK, " + count;
        if (!unsaved.empty())
            r.message += "; " + std::to_string(unsaved.size()) + " files could not be saved and are lost";
        r.backupFolder = o.keepBackup ? folder : fs::path();
        return r;
    }

    int maxVolume() const {
        int n = 0;
        for (const auto& e : manifest.entries) n = std::max(n, e.volume);
        return n;
    }

    template <class Target>
    bool checkRoom(std::vector<std::unique_ptr<IVolume>>& volumes, Target& target, std::string* why) {
        std::vector<std::uint64_t> needed(volumes.size(), 0), bytes(volumes.size(), 0);
        std::vector<VolumeSpace> spaces;
        for (auto& v : volumes) {
            auto s = v->space(why);
            if (!s) return false;
            spaces.push_back(*s);
        }
        for (const auto& m : manifest.entries) {
            IVolume* volume = target(m).first;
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

std::string PendingSummary::text() const {
    const std::string count = files ? std::to_string(*files) + " files" : std::string("manifest unreadable");
    return "Files of " + record.device.describe() + " wait in " + folder.string() + " (" + count +
           "); start that drive to put them back";
}

std::vector<PendingSummary> listPending(const BackupRoot& root, std::vector<std::string>* problems) {
    std::vector<PendingSummary> out;
    for (auto& record : root.pending(problems)) {
        PendingSummary s;
        s.folder = root.path() / record.folder;
        const auto text = readSmallFile(s.folder / kManifestFile, kManifestLimit);
        if (auto manifest = text ? parseManifest(*text, nullptr) : std::nullopt) s.files = manifest->fileCount();
        s.record = std::move(record);
        out.push_back(std::move(s));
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
