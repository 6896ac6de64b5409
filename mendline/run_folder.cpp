#include "mendline/run_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "mendline/failure.h"
#include "platform/folder_handle.h"

namespace mendline {

namespace fs = std::filesystem;

namespace {

constexpr const char* kManifestFile = "manifest";
constexpr const char* kFilesFolder = "files";
constexpr const char* kReadingFile = "reading";
constexpr const char* kUnsavedFile = "unsaved";
constexpr const char* kRecoveredFile = "recovered";
constexpr const char* kOriginalFile = "original";
constexpr const char* kTakenFolder = "taken";
constexpr const char* kFromFile = "from";
constexpr const char* kLeftOffFile = "left-off";
constexpr const char* kOntoFile = "onto";

// The files below a folder, through descriptors: a link there counts for nothing and leads
// nowhere.
std::size_t filesUnder(const fs::path& folder) {
    std::size_t n = 0;
    if (const platform::FolderHandle top = platform::FolderHandle::open(folder))
        top.forEachFolder([&](const platform::FolderHandle&, const auto& entries) {
            n += std::size_t(std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.isFile(); }));
        });
    return n;
}

// A regular file stands at `path` (a link to one does not count).
bool fileAt(const fs::path& path) {
    const auto st = platform::statAt(path);
    return st && S_ISREG(st->st_mode);
}

// A record read whole and parsed; a missing, oversized or unparsable one is none.
template <class T>
std::optional<T> readRecord(const fs::path& file, std::optional<T> (*parse)(const std::string&, std::string*),
                            std::string* why = nullptr) {
    const auto text = readSmallFile(file, RunFolder::kRecordLimit);
    return text ? parse(*text, why) : std::nullopt;
}

}  // namespace

RunFolder RunFolder::taking(const fs::path& path) {
    RunFolder folder(path);
    folder.m_saved = path / kTakenFolder;
    return folder;
}

bool RunFolder::takes() const { return fileAt(m_path / kTakenFolder / kManifestFile); }

fs::path RunFolder::volumeFolder(int volume) const { return m_saved / kFilesFolder / ("v" + std::to_string(volume)); }

fs::path RunFolder::copyOf(const ManifestEntry& e) const { return volumeFolder(e.volume) / e.storedPath(); }

fs::path RunFolder::scratch() const { return m_path / kReadingFile; }

std::optional<BackupManifest> RunFolder::manifest(std::string* error, const std::string* usbSerial) const {
    std::string why;
    auto parsed = readRecord(m_saved / kManifestFile, parseManifest, &why);
    if (!parsed) {
        if (error) *error = "The back-up's manifest cannot be read" + (why.empty() ? "" : ": " + why);
        return std::nullopt;
    }
    // The drive's own back-up, made on whichever port.
    if (usbSerial && parsed->device.usbSerial != *usbSerial) {
        if (error) *error = "The back-up belongs to another drive";
        return std::nullopt;
    }
    return parsed;
}

bool RunFolder::writeManifest(const BackupManifest& manifest, std::string* error) const {
    return writeFileDurably(m_saved / kManifestFile, formatManifest(manifest), error);
}

bool RunFolder::writeUnsaved(const std::vector<ManifestEntry>& unsaved, std::string* error) const {
    std::string list;
    for (const auto& u : unsaved) list += std::to_string(u.volume) + " " + u.path + "\n";
    return writeFileDurably(m_path / kUnsavedFile, list, error);
}

std::optional<RecoveredDrive> RunFolder::recovered() const { return readRecord(m_path / kRecoveredFile, parseRecovered); }

bool RunFolder::writeRecovered(const RecoveredDrive& drive, std::string* error) const {
    return writeFileDurably(m_path / kRecoveredFile, formatRecovered(drive), error);
}

std::optional<OriginalVolumes> RunFolder::original() const { return readRecord(m_path / kOriginalFile, parseOriginal); }

bool RunFolder::writeOriginal(const OriginalVolumes& volumes, std::string* error) const {
    return writeFileDurably(m_path / kOriginalFile, formatOriginal(volumes), error);
}

std::optional<std::string> RunFolder::takenFrom() const {
    auto text = readSmallFile(m_path / kTakenFolder / kFromFile, 4096);
    if (!text || text->empty() || text->back() != '\n') return std::nullopt;
    text->pop_back();
    return text;
}

bool RunFolder::writeTakenFrom(const std::string& name, std::string* error) const {
    return writeFileDurably(m_path / kTakenFolder / kFromFile, name + "\n", error);
}

std::optional<BackupManifest> RunFolder::leftOff() const { return readRecord(m_path / kLeftOffFile, parseManifest); }

bool RunFolder::writeLeftOff(const BackupManifest& manifest, std::string* error) const {
    return writeFileDurably(m_path / kLeftOffFile, formatManifest(manifest), error);
}

std::optional<TDeviceIdentity> RunFolder::wentOnto() const {
    const auto text = readSmallFile(m_path / kOntoFile, 4096);
    if (!text) return std::nullopt;
    TDeviceIdentity drive;
    std::size_t at = 0;
    for (std::size_t end; (end = text->find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text->substr(at, end - at);
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::string key = line.substr(0, tab), value = line.substr(tab + 1);
        if (key == "serial") drive.usbSerial = value;
        else if (key == "port") drive.portPath = value;
    }
    if (!drive.complete()) return std::nullopt;
    return drive;
}

bool RunFolder::writeWentOnto(const TDeviceIdentity& drive, std::string* error) const {
    for (const auto& t : {drive.usbSerial, drive.portPath})
        if (t.find_first_of("\t\r\n") != std::string::npos) return fail(error, "the drive's identity cannot be recorded");
    return writeFileDurably(m_path / kOntoFile, "serial\t" + drive.usbSerial + "\nport\t" + drive.portPath + "\n", error);
}

std::size_t RunFolder::heldFiles() const {
    // A drive taken on the operator's word: its own files that stand beside the waiting ones, or
    // are the same, are among what goes back (linked); the rest is left off.
    std::size_t n = 0;
    if (RunFolder::taking(m_path).takes()) {
        n = filesUnder(m_path / kTakenFolder / kFilesFolder);
        if (const auto left = leftOff()) n += left->fileCount();
    } else {
        n = filesUnder(m_path / kFilesFolder);
    }
    if (fileAt(scratch())) ++n;
    return n;
}

std::size_t RunFolder::copiesHeld() const {
    std::size_t held = heldFiles();
    if (held > 0 && fileAt(scratch())) --held;  // a file being compared is no copy
    return held;
}

std::string RunFolder::whatWasSaved() const {
    if (copiesHeld() == 0) return "Nothing of the drive was saved: " + text() + " holds no copy of its files";
    return "What was saved is in " + text();
}

// Each removal is written out before the run goes on: a later start must not find again, after
// a power loss, what the records written before it say is gone. A removal goes folder by folder
// through descriptors (a group's members may write there): a link in it is removed, never
// followed, and no file is opened.
void RunFolder::removeTaken() const {
    if (const platform::FolderHandle taken = platform::FolderHandle::open(m_path / kTakenFolder)) {
        taken.removeTree(kFilesFolder);
        taken.unlink(kManifestFile);
        taken.sync();
    }
}

void RunFolder::remove() const {
    const platform::FileAt at = platform::locateFile(m_path);
    if (!at) return;
    if (const platform::FolderHandle folder = at.folder.child(at.name)) {
        folder.removeTree(kFilesFolder);
        folder.removeTree(kTakenFolder);
    }
    at.folder.removeTree(at.name);
    at.folder.sync();
}

namespace {

// Why the back-up disk does not take `bytes` more in `folder`: a disk that takes no new file at
// all (read-only, an immutable folder), or one without the room (its free space, or an allocation
// of that many bytes refused: a quota, or a file system that tells less than it keeps); empty
// when it takes them.
std::string diskRefusal(const BackupRoot& root, const fs::path& folder, std::uint64_t bytes, const std::string& what) {
    const std::string disk = "the back-up disk holding " + root.path().string();
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) == 0 && (st.f_flag & ST_RDONLY)) return disk + " is read-only";
    const std::string noRoom = disk + " has no room for " + what + " (" + std::to_string(bytes) + " bytes)";
    const auto free = root.freeSpace(folder);
    if (!free || *free < bytes + kBackupRoomPerEntry) return noRoom;
    // One a killed run left (another member's, on a group's station) goes first.
    constexpr const char* kProbe = "room";
    const platform::FolderHandle at = platform::FolderHandle::open(folder);
    if (at) at.unlink(kProbe);
    platform::Descriptor fd = at ? at.openFile(kProbe, O_WRONLY | O_CREAT | O_EXCL, 0600) : platform::Descriptor();
    if (!fd) {
        const int error = errno;
        if (error == ENOSPC || error == EDQUOT) return noRoom;
        return disk + " takes no new file in " + folder.string() + " (" + std::strerror(error) + ")";
    }
    const int allocated = bytes == 0 ? 0 : ::posix_fallocate(fd.get(), 0, off_t(bytes));
    fd.close();
    at.unlink(kProbe);
    if (allocated == 0) return {};
    if (allocated == ENOSPC || allocated == EDQUOT || allocated == EFBIG) return noRoom;
    return disk + " does not take " + what + " (" + std::strerror(allocated) + ")";
}

}  // namespace

std::string backupDiskProblem(const BackupRoot& root, const fs::path& folder, const ManifestEntry& m) {
    return diskRefusal(root, folder, m.size, m.path);
}

}  // namespace mendline
