#include "mendline/backup_copy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mendline/failure.h"
#include "mendline/fat_tree.h"
#include "mendline/file_digest.h"
#include "platform/folder_handle.h"

namespace mendline {

namespace {

using Outcome = RunReport::Outcome;
namespace fs = std::filesystem;

// A name the back-up's file system does not take is stored under one cut to this many bytes.
constexpr std::size_t kStoredNameBytes = 96;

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

}  // namespace

std::string BackupCopy::diskProblem(const ManifestEntry& m) {
    std::string problem = backupDiskProblem(*m_run.parts.root, m_backup.folder.path(), m);
    if (!problem.empty()) m_diskFull = true;
    return problem;
}

// Whether a file that cannot be saved may be left out: only with the operator's consent,
// asked for each such file.
bool BackupCopy::leaveOut(const ManifestEntry& e, const std::string& why) {
    if (!(m_run.parts.allowUnsaved && m_run.parts.allowUnsaved(e.path, why))) return false;
    m_backup.unsaved.push_back(e);
    return true;
}

// Where the copy of `m` goes below its volume's folder: the drive's own path where the
// back-up's file system takes the name, else a name of its own beside it (the manifest keeps
// both). Folders are made on the way; a file's name is held by an empty file until every name
// is placed (`held`, removed then), so that a back-up disk that takes two names for one
// (letter case) gives the second another. False with *why when the back-up disk takes no
// name at all.
bool BackupCopy::placeCopy(ManifestEntry& m, std::size_t index,
                           std::map<std::pair<int, std::string>, std::string>& storedFolders,
                           std::vector<fs::path>& held, std::string* why) {
    const std::string parent = parentOf(m.path);
    const std::string storedParent = parent.empty() ? "" : storedFolders[{m.volume, parent}];
    const std::string own = ownName(m.path);
    const fs::path base = m_backup.folder.volumeFolder(m.volume);
    // Made in the folder opened by descriptor, never through a link a member put in its way.
    const platform::FolderHandle in = platform::FolderHandle::open(storedParent.empty() ? base : base / storedParent);
    const int notOpened = in ? 0 : errno;
    auto tryName = [&](const std::string& name, int* error) {
        const std::string stored = storedParent.empty() ? name : storedParent + "/" + name;
        bool made = false;
        if (in && m.folder) {
            made = in.makeChild(name, 0700).valid();
        } else if (in) {
            made = in.openFile(name, O_WRONLY | O_CREAT | O_EXCL, 0600).valid();
            if (made) held.push_back(base / stored);
        }
        *error = made ? 0 : in ? errno : notOpened;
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
std::vector<std::string> BackupCopy::placeFindings(const std::vector<VolumeFinding>& found, Said& said,
                                                  const std::set<std::pair<int, std::string>>& chainRead,
                                                  std::size_t volumes) {
    BackupManifest& manifest = m_backup.manifest;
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
std::vector<std::string> BackupCopy::nameForFat() {
    BackupManifest& manifest = m_backup.manifest;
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

// Copies one file into the back-up and checks it; the problem, or empty when it is saved. A
// problem of the back-up disk says so (diskFull()).
std::string BackupCopy::saveFile(IVolume& volume, const ManifestEntry& m, const fs::path& local) {
    std::string why;
    FileFacts facts;
    const bool read = volume.readFile(m.path, local, &facts, &why);
    auto hash = read ? fileSha256(local, &why) : std::nullopt;
    if (!hash || *hash != m.sha256 || facts.size != m.size) {
        if (auto full = diskProblem(m); !full.empty()) return full;
        if (!hash) return why;
        return m.path + " read differently twice from the drive";
    }
    makeReadOnly(local);
    if (!syncFileAndFolder(local, &why)) {
        m_diskFull = true;
        return "the back-up disk does not keep " + m.path + ": " + why;
    }
    auto back = fileSha256(local, &why, true);
    if (!back || *back != m.sha256) {
        m_diskFull = true;
        return m.path + " does not read back from the back-up disk as saved";
    }
    return {};
}

// What the drive's volume holds damaged is asked before anything is read (fsck.fat -n); the
// manifest, every entry with the hash of the bytes as first read, is written before the first
// copy; each copy is read back against that hash.
std::optional<RunReport> BackupCopy::make() {
    RecoveryParts& p = m_run.parts;
    std::string why;
    // What the drive's volume holds damaged, before anything is read: fsck.fat -n.
    std::vector<VolumeFinding> found;
    if (!p.mounts->findDamage(found, &why)) found.push_back({0, {{}, "the volume cannot be checked: " + why}});
    auto volumes = p.mounts->mountAll(&why);
    if (volumes.empty()) {
        m_unreachable = true;
        return report(Outcome::Refused, "The drive's files cannot be reached: " + why);
    }
    auto made = p.root->createRunFolder(m_run.device, p.clock(), &why);
    if (!made) return report(Outcome::Refused, why);
    m_backup.folder = RunFolder(*made);
    if (!m_backup.folder.setState(BackupState::Incomplete, &why)) return stopped(why);

    Said said;
    std::set<std::pair<int, std::string>> chainRead;
    if (auto stop = listVolumes(volumes, said, chainRead)) return stop;
    const auto damage = placeFindings(found, said, chainRead, volumes.size());
    const auto renames = nameForFat();
    if (!m_backup.folder.writeManifest(m_backup.manifest, &why)) return stopped(why);
    m_run.step(RunStep::ManifestWritten);

    if (auto refusal = askToGoOn(damage, renames)) return refusal;
    if (auto stop = checkRoom()) return stop;
    return copyFiles(volumes);
}

RunReport BackupCopy::stopped(const std::string& text) {
    const RunFolder& folder = m_backup.folder;
    folder.setState(BackupState::Incomplete);
    if (const auto gone = removedEmpty())
        return report(Outcome::BackupFailed, "The back-up failed; nothing was erased: " + text + ". " + *gone);
    return report(Outcome::BackupFailed,
                  "The back-up failed; nothing was erased: " + text + ". " + folder.whatWasSaved(),
                  folder.path());
}

std::optional<std::string> BackupCopy::removedEmpty() {
    const RunFolder& folder = m_backup.folder;
    if (folder.empty() || folder.copiesHeld() > 0) return std::nullopt;
    folder.remove();
    const std::string text = "Nothing of the drive was saved, so its back-up folder " + folder.text() + " was removed";
    m_backup.folder = RunFolder();
    return text;
}

// The manifest first: every entry with the hash of the bytes as first read.
std::optional<RunReport> BackupCopy::listVolumes(const std::vector<std::unique_ptr<IVolume>>& volumes, Said& said,
                                                 std::set<std::pair<int, std::string>>& chainRead) {
    RecoveryParts& p = m_run.parts;
    BackupManifest& manifest = m_backup.manifest;
    const RunFolder& folder = m_backup.folder;
    std::string why;
    manifest.device = m_run.device;
    manifest.created = std::int64_t(p.clock());
    const fs::path scratch = folder.scratch();
    std::map<std::pair<int, std::string>, std::string> storedFolders;
    std::error_code ec;
    struct Held {
        std::vector<fs::path> names;
        ~Held() {
            for (const auto& n : names) platform::unlinkAt(n);
        }
    } held;
    for (std::size_t v = 0; v < volumes.size(); ++v) {
        if (auto name = volumes[v]->name(nullptr); name && name->label) manifest.labels[int(v)] = *name->label;
        if (std::string problem; !platform::FolderHandle::make(folder.volumeFolder(int(v)), &problem))
            return stopped("cannot make " + folder.volumeFolder(int(v)).string() + ": " + problem);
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
                    if (const auto full = diskProblem(m); !full.empty()) return stopped(full);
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
            if (!placeCopy(m, manifest.entries.size(), storedFolders, held.names, &why)) return stopped(why);
            manifest.entries.push_back(std::move(m));
        }
    }
    platform::unlinkAt(scratch);
    return std::nullopt;
}

// A damaged volume is erased only on the operator's word; its damaged files then come back as
// the drive holds them, and the run's end names them. So are names that cannot stand on FAT as
// they are: they come back under others, each named at the end.
std::optional<RunReport> BackupCopy::askToGoOn(const std::vector<std::string>& damage,
                                               const std::vector<std::string>& renames) {
    RecoveryParts& p = m_run.parts;
    auto refused = [&](const std::string& what, const std::vector<std::string>& lines) {
        std::string list;
        for (const auto& d : lines) list += (list.empty() ? "" : "; ") + d;
        m_backup.folder.setState(BackupState::Incomplete);
        // Asked before a file is copied: nothing of it is kept.
        removedEmpty();
        return report(Outcome::BackupFailed,
                      what + " (" + list + "); nothing was erased. Its files are as they were on the drive",
                      m_backup.folder.path());
    };
    if (!damage.empty()) {
        if (!(p.allowDamaged && p.allowDamaged(damage))) return refused("The drive's volume is damaged", damage);
        for (const auto& d : damage) m_run.note("recovered with its volume damaged: " + d);
    }
    if (!renames.empty()) {
        if (!(p.allowRenamed && p.allowRenamed(renames)))
            return refused("Names on the drive cannot stand on FAT as they are", renames);
        for (const auto& r : renames) m_run.note("recovered under another name: " + r);
    }
    return std::nullopt;
}

// Room for the copies, and beside them for the largest file once more: the checks that follow
// (the drive against its back-up before the erase, the write-back read back) read each file off
// the drive into the folder. A disk that takes the copies but not that would fail the run only
// once the whole copy is made.
std::optional<RunReport> BackupCopy::checkRoom() {
    RecoveryParts& p = m_run.parts;
    const BackupManifest& manifest = m_backup.manifest;
    std::uint64_t largest = 0;
    for (const auto* m : manifest.files()) largest = std::max(largest, m->size);
    const std::uint64_t needed = (m_kept ? m_kept->bytesToCopy(manifest) : manifest.totalBytes()) + largest +
                                 kBackupRoomMargin + kBackupRoomPerEntry * manifest.entries.size();
    const auto free = p.root->freeSpace(m_backup.folder.path());
    if (!free || *free < needed)
        return stopped("the back-up needs " + std::to_string(needed) + " bytes in " + p.root->path().string() +
                       " (its copies, and room to read its largest file once more to check it), " +
                       (free ? std::to_string(*free) : std::string("unknown")) + " are free");
    return std::nullopt;
}

// Each file copied and read back; what cannot be saved is left out only on the operator's word.
std::optional<RunReport> BackupCopy::copyFiles(const std::vector<std::unique_ptr<IVolume>>& volumes) {
    BackupManifest& manifest = m_backup.manifest;
    const RunFolder& folder = m_backup.folder;
    std::string why;
    std::error_code ec;
    std::vector<ManifestEntry> kept;
    for (const auto& m : manifest.entries) {
        if (m.folder) {
            kept.push_back(m);
            continue;
        }
        const fs::path local = folder.copyOf(m);
        // Its bytes are kept already: a second name for that copy, read back. The drive's bytes
        // were read once for the manifest's hash; the same hash is all a second read would show.
        if (const fs::path* copy = m_kept ? m_kept->find(m) : nullptr) {
            if (linkCopy(*copy, local, m, &why, true) == 0) {
                kept.push_back(m);
                continue;
            }
            platform::unlinkAt(local);
        }
        const std::string problem = saveFile(*volumes[std::size_t(m.volume)], m, local);
        if (!problem.empty()) {
            platform::unlinkAt(local);
            if (m_diskFull) return stopped(problem);
            if (leaveOut(m, problem)) continue;
            return stopped(problem);
        }
        kept.push_back(m);
    }
    if (!m_backup.unsaved.empty()) {
        // The manifest lists what the back-up holds; what was left out is named beside it.
        manifest.entries = std::move(kept);
        if (!folder.writeManifest(manifest, &why) || !folder.writeUnsaved(m_backup.unsaved, &why)) return stopped(why);
    }
    if (!syncFolders(folder.path(), &why) || !folder.setState(BackupState::Verified, &why)) return stopped(why);
    m_run.step(RunStep::BackupVerified);
    return std::nullopt;
}

}  // namespace mendline
