#include "mendline/kept_copies.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include "mendline/failure.h"
#include "mendline/file_digest.h"
#include "platform/shared_files.h"

namespace mendline {

namespace fs = std::filesystem;

void KeptCopies::add(const RunFolder& folder, const BackupManifest& manifest) {
    for (const auto* m : manifest.files()) m_copies.try_emplace({m->size, m->sha256}, folder.copyOf(*m));
}

void KeptCopies::addKeptFor(const BackupRoot& root, const std::string& usbSerial) {
    for (const auto& path : root.runFolders()) {
        const RunFolder folder(path);
        const auto state = folder.state();
        if (!state || *state == BackupState::Incomplete) continue;
        if (auto manifest = folder.manifest(nullptr, &usbSerial)) add(folder, *manifest);
    }
}

const fs::path* KeptCopies::find(const ManifestEntry& m) const {
    const auto it = m_copies.find({m.size, m.sha256});
    return it == m_copies.end() ? nullptr : &it->second;
}

std::uint64_t KeptCopies::bytesToCopy(const BackupManifest& manifest) const {
    std::uint64_t bytes = 0;
    for (const auto* m : manifest.files())
        if (!find(*m)) bytes += m->size;
    return bytes;
}

void makeReadOnly(const fs::path& copy) {
    platform::shareAsFolder(copy);  // read by the group of a run's folder that its group shares
    struct stat st {};
    if (::stat(copy.c_str(), &st) == 0 && (st.st_mode & 0222) != 0)
        [[maybe_unused]] const int ignored = ::chmod(copy.c_str(), st.st_mode & 07555);
}

std::size_t keepCopiesReadOnly(const BackupRoot& root) {
    std::size_t made = 0;
    const uid_t self = ::geteuid();
    for (const auto& path : root.runFolders()) {
        for (const fs::path& copies : {RunFolder(path).volumeFolder(0).parent_path(),
                                       RunFolder::taking(path).volumeFolder(0).parent_path()}) {
            std::error_code ec;
            for (fs::recursive_directory_iterator it(copies, ec), end; !ec && it != end; it.increment(ec)) {
                struct stat st {};
                if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0222) == 0) continue;
                if (self != 0 && st.st_uid != self) continue;
                if (::chmod(it->path().c_str(), st.st_mode & 07555) == 0) ++made;
            }
        }
    }
    return made;
}

int linkCopy(const fs::path& from, const fs::path& to, const ManifestEntry& m, std::string* why, bool readBack) {
    std::error_code ec;
    platform::makeSharedFolders(to.parent_path(), ec);
    if (::link(from.c_str(), to.c_str()) == 0) {
        struct stat st {};
        if (::stat(to.c_str(), &st) != 0 || std::uint64_t(st.st_size) != m.size) {
            fail(why, "the copy " + from.string() + " of " + m.path + " is not the size saved");
            return EIO;
        }
        if (readBack && fileSha256(to, why, true) != m.sha256) {
            fail(why, "the copy " + from.string() + " of " + m.path + " does not read back as saved");
            return EIO;
        }
        makeReadOnly(to);  // a copy an earlier version kept writable is shared from now on
        return 0;
    }
    const int error = errno;
    if (error == EEXIST) return EEXIST;
    if (error == ENOENT) {
        fail(why, "the copy " + from.string() + " of " + m.path + " is missing");
        return ENOENT;
    }
    // A back-up disk that links nothing: a copy of its own, read back.
    if (!fs::copy_file(from, to, fs::copy_options::none, ec)) {
        if (ec == std::errc::file_exists) return EEXIST;
        fail(why, "cannot copy " + from.string() + ": " + ec.message());
        return EIO;
    }
    makeReadOnly(to);
    if (!syncFileAndFolder(to, why)) return EIO;
    if (fileSha256(to, why, true) != m.sha256) {
        fail(why, "the copy of " + m.path + " does not read back as saved");
        return EIO;
    }
    return 0;
}

}  // namespace mendline
