/*
 * Indexes kept copies by content and gives them further names in later back-ups. KeptCopies is
 * filled from manifests and answers where given bytes already lie; linkCopy then takes such a path
 * and makes the new name, by hard link if it can and by a verified copy otherwise. Names made by
 * linking share one inode, and so one mode and one content, which is why write bits are stripped
 * both when a name is made and in a sweep over the whole root.
 */
#include "mendline/kept_copies.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "mendline/failure.h"
#include "mendline/file_digest.h"
#include "platform/folder_handle.h"
#include "platform/shared_files.h"
#include "platform/station_reach.h"

namespace mendline {

namespace fs = std::filesystem;

void KeptCopies::add(const RunFolder& folder, const BackupManifest& manifest) {
    // try_emplace leaves an existing key alone, so when several files or folders hold the same
    // bytes, the path added first is the one that stays.
    for (const auto* m : manifest.files()) m_copies.try_emplace({m->size, m->sha256}, folder.copyOf(*m));
}

void KeptCopies::addKeptFor(const BackupRoot& root, const std::string& usbSerial) {
    for (const auto& path : root.runFolders()) {
        const RunFolder folder(path);
        const auto state = folder.state();
        // A folder whose state cannot be told is passed over just like an incomplete one, so its
        // copies are not offered for linking.
        if (!state || *state == BackupState::Incomplete) continue;
        if (auto manifest = folder.manifest(nullptr, &usbSerial)) add(folder, *manifest);
    }
}

// The pointer leads into the map's own node. Later calls to add do not move it, so it stays good
// as long as this object does.
const fs::path* KeptCopies::find(const ManifestEntry& m) const {
    const auto it = m_copies.find({m.size, m.sha256});
    return it == m_copies.end() ? nullptr : &it->second;
}

// With files of 10, 20 and 30 bytes of which only the second is kept, the result is 40. Files are
// not compared with each other, so two entries with the same unkept bytes both count.
std::uint64_t KeptCopies::bytesToCopy(const BackupManifest& manifest) const {
    std::uint64_t bytes = 0;
    for (const auto* m : manifest.files())
        if (!find(*m)) bytes += m->size;
    return bytes;
}

// The copy is opened (never through a link, never a FIFO) and changed through its descriptor:
// its folder may be one that other members write.
void makeReadOnly(const fs::path& copy) {
    const platform::FileAt at = platform::locateFile(copy);
    // When the file cannot be located the descriptor is left empty, and the test below ends the
    // function without touching anything.
    const platform::Descriptor fd = at ? at.folder.openFile(at.name, O_RDONLY) : platform::Descriptor();
    // A second name of it (a later back-up's) in a folder others may write could be anyone's hard
    // link: such a copy keeps the mode it was made with.
    if (!fd || !platform::mayReshape(fd.get(), at.folder.fd())) return;
    platform::shareAsFolder(fd.get(), at.folder.fd());  // read by the group of a run's folder that its group shares
    // The status is taken after the sharing step, so the mode masked below is the one in force by
    // then.
    struct stat st {};
    // The mask 07555 clears the three write bits and keeps the rest: 0664 becomes 0444 and 0755
    // becomes 0555. A copy without write bits needs no fchmod.
    if (::fstat(fd.get(), &st) == 0 && (st.st_mode & 0222) != 0 && platform::mayChangeOwnersFile(st))
        [[maybe_unused]] const int ignored = ::fchmod(fd.get(), st.st_mode & 07555);
}

CopiesKeptReadOnly keepCopiesReadOnly(const BackupRoot& root) {
    CopiesKeptReadOnly kept;
    const platform::FolderHandle folder = platform::FolderHandle::open(root.path());
    if (!folder) return kept;
    for (const auto& path : root.runFolders()) {
        // The run is opened by its bare name beneath the root's handle, so the root's path is not
        // walked again for each run.
        const platform::FolderHandle run = folder.child(path.filename().string());
        // A run may lack either folder; its handle then tests false and is skipped.
        for (const platform::FolderHandle& copies : {run.child("files"), run.child("taken").child("files")}) {
            if (!copies) continue;
            copies.forEachFolder([&](const platform::FolderHandle& at, const auto& entries) {
                for (const auto& e : entries) {
                    if (!e.isFile()) continue;
                    // What the name stands for now is what is opened, looked at and changed.
                    const platform::Descriptor fd = at.openFile(e.name, O_RDONLY);
                    struct stat st {};
                    // A file that is read-only already stops here, so it counts neither as made
                    // nor as left.
                    if (!fd || ::fstat(fd.get(), &st) != 0 || (st.st_mode & 0222) == 0) continue;
                    if (!platform::mayChangeOwnersFile(st)) continue;
                    if (!platform::mayReshape(st, at.fd())) {
                        // The post-increment compares the old count, so the path is recorded for
                        // the first such file only.
                        if (kept.left++ == 0) kept.firstLeft = at.pathOf(e.name);
                        continue;
                    }
                    if (::fchmod(fd.get(), st.st_mode & 07555) == 0) ++kept.made;
                }
            });
        }
    }
    return kept;
}

// Returns 0 once `to` names the copy, EEXIST when the name is taken, ENOENT when the source is
// missing and EIO for the other failures. Only EEXIST from the link or the create leaves `why`
// without a message.
int linkCopy(const fs::path& from, const fs::path& to, const ManifestEntry& m, std::string* why, bool readBack) {
    std::string problem;
    const platform::FolderHandle toFolder = platform::FolderHandle::make(to.parent_path(), &problem);
    // When the target folder could not be made, no place for a message is passed, so `problem`
    // keeps the reason the folder gave.
    const platform::FileAt source = platform::locateFile(from, toFolder ? &problem : nullptr);
    if (!toFolder || !source) {
        const int error = errno;
        if (toFolder && error == ENOENT) fail(why, "the copy " + from.string() + " of " + m.path + " is missing");
        else fail(why, "cannot copy " + from.string() + ": " + problem);
        return error == ENOENT ? ENOENT : EIO;
    }
    const std::string name = to.filename().string();
    if (source.folder.link(source.name, toFolder, name)) {
        // The size is compared even without `readBack`: if the manifest says 4096 bytes and the
        // kept copy now has 1000, the link is refused with EIO.
        const auto st = toFolder.stat(name);
        if (!st || !S_ISREG(st->st_mode) || std::uint64_t(st->st_size) != m.size) {
            fail(why, "the copy " + from.string() + " of " + m.path + " is not the size saved");
            return EIO;
        }
        // fileSha256 gives nullopt for a file it cannot read, which also differs from the
        // manifest's hash, so an unreadable copy fails here too.
        if (readBack && fileSha256(to, why, true) != m.sha256) {
            fail(why, "the copy " + from.string() + " of " + m.path + " does not read back as saved");
            return EIO;
        }
        makeReadOnly(to);  // a copy an earlier version kept writable is shared from now on
        return 0;
    }
    // Saved before any other call, because the link's errno decides what follows: a taken name or
    // a missing source ends here, and any other error falls through to copying.
    const int error = errno;
    if (error == EEXIST) return EEXIST;
    if (error == ENOENT) {
        fail(why, "the copy " + from.string() + " of " + m.path + " is missing");
        return ENOENT;
    }
    // A back-up disk that links nothing: a copy of its own, read back.
    const platform::Descriptor in = source.folder.openFile(source.name, O_RDONLY);
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0) {
        fail(why, "cannot copy " + source.folder.refusal(source.name, errno));
        return EIO;
    }
    // O_EXCL makes the create fail if the name has appeared since the link was tried, so an
    // existing file is not overwritten. A source mode of 0444 does no harm: the mode governs later
    // opens, while this descriptor can still write.
    platform::Descriptor out = toFolder.openFile(name, O_WRONLY | O_CREAT | O_EXCL, st.st_mode & 0777);
    if (!out) {
        if (errno == EEXIST) return EEXIST;
        fail(why, "cannot copy " + from.string() + ": " + toFolder.refusal(name, errno));
        return EIO;
    }
    // The close is checked as well, since some file systems report a failed write only then.
    if (!platform::copyBytes(in.get(), out.get()) || !out.close()) {
        fail(why, "cannot copy " + from.string() + ": " + std::strerror(errno));
        return EIO;
    }
    makeReadOnly(to);
    // Data and folder entry go to disk before the hash is taken. Unlike a link, a fresh copy is
    // read back whatever `readBack` says, because its bytes were only just written.
    if (!syncFileAndFolder(to, why)) return EIO;
    if (fileSha256(to, why, true) != m.sha256) {
        fail(why, "the copy of " + m.path + " does not read back as saved");
        return EIO;
    }
    return 0;
}

}  // namespace mendline
