/*
 * Merges two back-ups into one set of linked copies with a manifest of its own. The waiting
 * back-up's entries go in first and unchanged, and fill three lookups keyed by place: which entry
 * stands there, where a folder is stored, and how it is spelled on the drive. The drive's own
 * entries are then tested one by one against those lookups and skipped, left off or added under a
 * free stored name. The lists are written once all copies stand, and the first failing step ends
 * the work with false.
 */
#include "mendline/taken_backup.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include <sys/stat.h>

#include "mendline/failure.h"
#include "mendline/fat_tree.h"
#include "mendline/file_digest.h"
#include "mendline/kept_copies.h"
#include "mendline/read_back.h"
#include "platform/folder_handle.h"

namespace mendline {

namespace fs = std::filesystem;

namespace {

// A place on the drive as FAT tells names apart: the volume and the path in one case.
using Place = std::pair<int, std::string>;
// Keyed by the path an entry is written back to, not the one it is stored under, since names have
// to be unique on the drive; the same path on two volumes makes two places.
Place placeOfEntry(const ManifestEntry& e) { return {e.volume, fatFold(e.writtenPath())}; }

// A name beside the others of its folder: the copy's own, else one marked with the entry's number.
std::string candidateName(const std::string& name, std::size_t index, int attempt) {
    // For "photo.jpg" and index 12 the attempts give "photo.jpg", "photo~own12.jpg",
    // "photo~own12-2.jpg". An ending counts as an extension up to 16 characters with its dot; a
    // leading dot, as in ".profile", starts none, so the mark goes at the end.
    if (attempt == 0) return name;
    const auto dot = name.rfind('.');
    const std::string ext = dot != std::string::npos && dot > 0 && name.size() - dot <= 16 ? name.substr(dot) : "";
    return name.substr(0, name.size() - ext.size()) + "~own" + std::to_string(index) +
           (attempt > 1 ? "-" + std::to_string(attempt) : "") + ext;
}

}  // namespace

bool TakenBackup::make(std::string* why) {
    const RunFolder taken = RunFolder::taking(m_own.folder.path());
    m_taken = {};
    m_leftOff.clear();
    m_taken.device = m_run.device;
    m_taken.created = std::int64_t(m_run.parts.clock());
    m_taken.labels = m_waiting.manifest.labels;
    m_taken.findings = m_waiting.manifest.findings;

    std::map<Place, std::size_t> at;            // the entry of the taken set at each place
    std::map<Place, std::string> storedFolder;  // a folder's stored path in the taken part
    std::map<Place, std::string> spelled;       // a folder's path as it goes back
    std::string problem;
    if (!platform::FolderHandle::make(taken.volumeFolder(0).parent_path(), &problem))
        return fail(why, "cannot make " + taken.volumeFolder(0).parent_path().string() + ": " + problem);

    // The waiting back-up's entries, as they are.
    for (const auto& m : m_waiting.manifest.entries) {
        const Place place = placeOfEntry(m);
        if (m.folder) {
            if (!platform::FolderHandle::make(taken.copyOf(m), &problem))
                return fail(why, "cannot make " + taken.copyOf(m).string() + ": " + problem);
            storedFolder[place] = m.storedPath();
            spelled[place] = m.writtenPath();
        } else if (linkCopy(m_waiting.folder.copyOf(m), taken.copyOf(m), m, why) != 0) {
            // Any error is final here, a name already in use included: waiting entries keep their
            // stored names, so no other is tried.
            return false;
        }
        at[place] = m_taken.entries.size();
        m_taken.entries.push_back(m);
    }

    // The drive's own, where they can stand beside them.
    std::set<Place> leftFolders;
    // Relies on a folder being listed before its members, whose checks look up what its own pass
    // recorded.
    for (const auto& m : m_own.manifest.entries) {
        const Place place = placeOfEntry(m);
        const std::string parent = parentOf(m.writtenPath());
        const Place parentPlace{m.volume, fatFold(parent)};
        auto leaveOff = [&] {
            m_leftOff.push_back(m);
            if (m.folder) leftFolders.insert(place);
        };
        // A left-off folder enters leftFolders itself, so the whole tree below it follows, level
        // by level.
        if (!parent.empty() && leftFolders.count(parentPlace)) {
            leaveOff();
            continue;
        }
        if (const auto there = at.find(place); there != at.end()) {
            const ManifestEntry& w = m_taken.entries[there->second];
            // Folders merge: no second entry is added, and members found later take the waiting
            // folder's stored path and spelling from the maps.
            if (w.folder && m.folder) continue;
            const bool same = !w.folder && !m.folder && w.size == m.size && w.sha256 == m.sha256;
            // With 10000 bytes waiting, an own file of 4096 can pass as cut short, but one of
            // 12000 cannot and is left off.
            const bool cut = !w.folder && !m.folder && m.size <= w.size &&
                             beginsAs(taken.copyOf(w), m_own.folder.copyOf(m), true);
            if (!same && !cut) leaveOff();
            continue;
        }
        ManifestEntry e = m;
        // With "Docs" waiting, the drive's own "DOCS/a.txt" goes back as "Docs/a.txt"; that
        // differs from its path, so it is kept in renamed.
        const std::string written =
            parent.empty() ? m.writtenPath() : spelled[parentPlace] + "/" + ownName(m.writtenPath());
        e.renamed = written == m.path ? std::string() : written;
        const std::string storedParent = parent.empty() ? std::string() : storedFolder[parentPlace];
        const std::string name = ownName(m.storedPath());
        const std::size_t index = m_taken.entries.size();
        std::string stored;
        // A place free on the drive may still have its stored name taken, as by a waiting entry
        // stored under one name and written back under another. Only EEXIST leads to the next
        // candidate.
        for (int attempt = 0; attempt < 100 && stored.empty(); ++attempt) {
            const std::string candidate =
                (storedParent.empty() ? "" : storedParent + "/") + candidateName(name, index, attempt);
            // Set before the attempt because copyOf(e) derives the target from it.
            e.stored = candidate;
            int error = 0;
            if (m.folder) {
                // Made in its folder opened by descriptor: a member's link there leads nowhere.
                const fs::path at = taken.copyOf(e);
                const platform::FolderHandle in = platform::FolderHandle::open(at.parent_path());
                error = in && in.makeChild(at.filename().string(), 0700) ? 0 : errno;
            } else {
                error = linkCopy(m_own.folder.copyOf(m), taken.copyOf(e), m, why);
            }
            if (error == 0) stored = candidate;
            else if (error != EEXIST) return m.folder ? fail(why, "cannot make " + taken.copyOf(e).string() + ": " +
                                                                      std::strerror(error))
                                                      : false;
        }
        if (stored.empty()) return fail(why, "the back-up folder takes no name for " + m.path);
        e.stored = stored == e.path ? std::string() : stored;
        if (m.folder) {
            storedFolder[place] = stored;
            spelled[place] = written;
        }
        // Later own entries are checked against this one too, as if it were a waiting entry.
        at[place] = index;
        m_taken.entries.push_back(std::move(e));
    }

    if (!taken.writeManifest(m_taken, why)) return false;
    if (!m_waiting.folder.empty() && !taken.writeTakenFrom(m_waiting.folder.path().filename().string(), why))
        return false;
    if (!m_leftOff.empty()) {
        BackupManifest left;
        left.device = m_run.device;
        left.created = m_taken.created;
        left.entries = m_leftOff;
        if (!taken.writeLeftOff(left, why)) return false;
    }
    return syncFolders(taken.volumeFolder(0).parent_path().parent_path(), why);
}

}  // namespace mendline
