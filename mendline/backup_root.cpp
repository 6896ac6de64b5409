/*
 * Creates the folder of each back-up run, keeps its state file, and keeps the records of drives
 * whose files wait to go back. Records and states are written through writeFileDurably, which
 * replaces a file and then syncs its folder, so a true answer means the new name is on the disk
 * too. Reading is strict: text that does not parse, or does not fit the drive asked for, yields no
 * value instead of a guess. Many error paths read errno right after the failing call, so no other
 * call may be put between the two.
 */
#include "mendline/backup_root.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "mendline/backup_manifest.h"
#include "mendline/failure.h"
#include "mendline/file_digest.h"
#include "platform/describe_files.h"
#include "platform/folder_handle.h"
#include "platform/shared_files.h"

namespace mendline {

namespace {

// First line of each record, written by recordPending and compared whole by parsePending; changing
// it makes the records already on disk unreadable.
constexpr const char* kPendingHeader = "corvane-pending 1";
constexpr int kMaxFoldersPerSecond = 1000;
// A write takes milliseconds; a temp unchanged this long whose lock is free was left by one that died.
constexpr std::chrono::seconds kTempLeftAfter{60};

// The name is joined to the root, so a slash or ".." would lead out of it, and a NUL would cut the
// path short in system calls. Both the writer and the reader of records apply this check. 199
// bytes pass, 200 do not.
bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.size() < 200;
}

// Reads what recordPending writes. Lines may come in any order, unknown keys are skipped, and of a
// repeated key the last one counts.
std::optional<PendingRestore> parsePending(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kPendingHeader) return std::nullopt;
    PendingRestore r;
    bool device = false, folder = false, since = false;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        // Without a tab, substr(0, npos) takes the whole line as the key and the value is empty.
        const std::string key = line.substr(0, tab), value = tab == std::string::npos ? "" : line.substr(tab + 1);
        if (key == "serial") r.device.usbSerial = value, device = true;
        else if (key == "port") r.device.portPath = value;
        else if (key == "folder") r.folder = value, folder = isPlainName(value);
        else if (key == "since") since = std::sscanf(value.c_str(), "%lld", reinterpret_cast<long long*>(&r.since)) == 1;
        else if (key == "part") r.device.partName = value;
        else if (key == "capacity") r.device.capacity = std::strtoull(value.c_str(), nullptr, 10);
    }
    // Serial, folder and since must have been read, and the identity must be complete. Part and
    // capacity may be missing, since recordPending leaves them out when empty or 0.
    if (!device || !folder || !since || !r.device.complete()) return std::nullopt;
    return r;
}

}  // namespace

// Verified is not among them because the drive is still untouched then; Restored is not because
// the files are back.
bool erasedNotRestored(BackupState state) {
    return state == BackupState::Erasing || state == BackupState::Recovered || state == BackupState::Restoring;
}

// These words are the state file's format: readState compares against them, so a changed word
// makes existing state files unreadable.
const char* backupStateName(BackupState s) {
    switch (s) {
        case BackupState::Incomplete: return "incomplete";
        case BackupState::Verified: return "verified";
        case BackupState::Erasing: return "erasing";
        case BackupState::Recovered: return "recovered";
        case BackupState::Restoring: return "restoring";
        case BackupState::Restored: return "restored";
    }
    // Reached only by a value outside the enum; it gets the name that claims least.
    return "incomplete";
}

bool writeFileDurably(const std::filesystem::path& path, const std::string& text, std::string* error,
                      bool shared) {
    // A temp of its own for each write: a writer killed mid-write, or another at the same time
    // (another user's, in the shared records' folder), stands in no one's way. Nothing holds
    // other writers away, so a temp is taken for left over only once unchanged for a while.
    // Its folder is opened once; the temp is made, shaped and renamed there by descriptor, so
    // another member's link or FIFO in a group's root leads the write nowhere.
    std::string why;
    const platform::FileAt at = platform::locateFile(path, &why);
    if (!at) return fail(error, "cannot write " + path.string() + ": " + why);
    // The callback sets who may use the new file through its descriptor. With `shared` it passes
    // on whether that worked; otherwise it answers true whatever shareAsFolder did.
    const bool ok = platform::replaceFile(
        at.folder, at.name, text,
        [&](int fd, const platform::FolderHandle& folder, const std::string& name) {
            if (shared) return platform::keepWhoMayUse(fd, folder, name);
            platform::shareAsFolder(fd, folder.fd());
            return true;
        },
        kTempLeftAfter, &why);
    if (!ok) return fail(error, why);
    // The rename is an entry of the folder, so it needs the folder's own sync to outlast a power
    // cut. When only this sync fails, the answer is false although the new text may already stand
    // at `path`.
    return at.folder.sync() ||
           fail(error, "cannot write out " + at.folder.path().string() + ": " + std::strerror(errno));
}

bool syncFolder(const std::filesystem::path& folder, std::string* error) {
    std::string why;
    const platform::FolderHandle at = platform::FolderHandle::open(folder, &why);
    if (!at) return fail(error, "cannot write out " + why);
    return at.sync() || fail(error, "cannot write out " + folder.string() + ": " + std::strerror(errno));
}

std::optional<std::string> readSmallFile(const std::filesystem::path& path, std::size_t limit) {
    return platform::readFileAt(path, limit);
}

std::string unreadableFolder(const std::filesystem::path& folder) {
    // Listing a folder needs read permission and reaching its files needs search permission, so
    // both are asked for. Failures other than ENOENT are reported.
    if (::access(folder.c_str(), R_OK | X_OK) == 0 || errno == ENOENT) return {};
    // Saved first, because describeFileAt may change errno.
    const int error = errno;
    const std::string what = platform::describeFileAt(folder);
    return "it is " + (what.empty() ? folder.string() : what) + ", which this user may not read: " + std::strerror(error);
}

BackupRoot::BackupRoot(std::filesystem::path root) : m_root(std::move(root)) {
    freeSpace = [](const std::filesystem::path& p) -> std::optional<std::uint64_t> {
        struct statvfs st {};
        if (::statvfs(p.c_str(), &st) != 0) return std::nullopt;
        // f_bavail counts the blocks open to ordinary users, in units of f_frsize; 1,000,000
        // blocks of 4096 bytes give 4,096,000,000. The cast comes before the multiplication so
        // that it is done in 64 bits.
        return std::uint64_t(st.f_bavail) * st.f_frsize;
    };
}

bool BackupRoot::forGroup() const {
    const platform::FolderHandle root = platform::FolderHandle::open(m_root);
    return root && forGroup(root);
}

bool BackupRoot::forGroup(const platform::FolderHandle& root) {
    struct stat st {};
    constexpr mode_t kGroupAll = S_IRGRP | S_IWGRP | S_IXGRP;
    // Mode 2770 passes; 0770 fails for want of the set-group-id bit, and 2750 for want of group
    // write.
    return ::fstat(root.fd(), &st) == 0 && (st.st_mode & kGroupAll) == kGroupAll && (st.st_mode & S_ISGID);
}

std::optional<std::filesystem::path> BackupRoot::createRunFolder(const TDeviceIdentity& device, std::time_t now,
                                                                 std::string* error) {
    // The root and its records are shared by the users of its folder's group; a run's folder,
    // holding a drive's files, is its maker's alone but on a root set up for a group.
    std::string why;
    platform::FolderHandle root = platform::FolderHandle::open(m_root, &why);
    // Only a root that does not exist is made. One that exists but cannot be opened keeps its
    // reason in `why` and is refused below.
    if (!root && errno == ENOENT) {
        root = platform::FolderHandle::make(m_root, &why);
        if (!root) {
            fail(error, "cannot make the back-up root " + m_root.string() + ": " + why);
            return std::nullopt;
        }
        // A new root is itself an entry of its parent, which must be synced too. A bare relative
        // name such as "backups" has no parent path, so "." stands in.
        if (!syncFolder(m_root.has_parent_path() ? m_root.parent_path() : ".", error)) return std::nullopt;
    }
    if (!root) {
        fail(error, "cannot open the back-up root " + m_root.string() + ": " + why);
        return std::nullopt;
    }
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base =
        std::string(stamp) + "_" + fileNamePart(device.portPath, 40) + "_" + fileNamePart(device.usbSerial, 40) + "_";
    const bool shared = forGroup(root);
    // makeChild itself decides whether a name is free, so two runs starting together cannot both
    // take it: the loser sees EEXIST and tries the next number, "..._1" then "..._2". Other errors
    // end the loop at once.
    for (int n = 1; n <= kMaxFoldersPerSecond; ++n) {
        const std::string name = base + std::to_string(n);
        // The folder's entry is on the disk before any record inside it names it.
        if (root.makeChild(name, 0700, shared)) {
            if (!root.sync()) {
                fail(error, "cannot write out " + m_root.string() + ": " + std::strerror(errno));
                return std::nullopt;
            }
            return m_root / name;
        }
        if (errno != EEXIST) {
            fail(error, "cannot make a back-up folder in " + m_root.string() + ": " + std::strerror(errno));
            return std::nullopt;
        }
    }
    fail(error, "too many back-up folders named " + base + "*");
    return std::nullopt;
}

bool BackupRoot::writeState(const std::filesystem::path& folder, BackupState state, std::string* error) {
    return writeFileDurably(folder / "state", std::string(backupStateName(state)) + "\n", error);
}

// A missing, unreadable or unknown state gives no value. The line break is part of the match, so
// "verified" without it is not accepted.
std::optional<BackupState> BackupRoot::readState(const std::filesystem::path& folder) {
    const auto text = readSmallFile(folder / "state", 64);
    if (!text) return std::nullopt;
    for (auto s : {BackupState::Incomplete, BackupState::Verified, BackupState::Erasing, BackupState::Recovered,
                   BackupState::Restoring, BackupState::Restored})
        if (*text == std::string(backupStateName(s)) + "\n") return s;
    return std::nullopt;
}

// The name comes from the device key alone, so a drive has one record and a new one replaces the
// old.
std::filesystem::path BackupRoot::recordPath(const TDeviceIdentity& device) const {
    return m_root / kPendingFolder / (device.fileKey() + ".pending");
}

bool BackupRoot::recordPending(const PendingRestore& record, std::string* error) {
    // The same conditions parsePending sets, checked before writing so that no record is stored
    // that would be refused on reading.
    if (!isPlainName(record.folder) || !record.device.complete()) return fail(error, "bad pending-restore record");
    // Texts with a tab or line break would not read back; identities are bounded device texts.
    for (const auto& t : {record.device.usbSerial, record.device.portPath, record.device.partName})
        if (t.find_first_of("\t\r\n") != std::string::npos) return fail(error, "bad pending-restore record");
    // True only when the folder is absent. If it exists but cannot be opened, the write below
    // meets the trouble and reports it.
    const bool made = !platform::FolderHandle::open(m_root / kPendingFolder) && errno == ENOENT;
    std::string why;
    if (made && !platform::FolderHandle::make(m_root / kPendingFolder, &why))
        return fail(error, "cannot make " + (m_root / kPendingFolder).string() + ": " + why);
    // The records' folder must be on the disk in the root before a record inside it can count as
    // durable.
    if (made && !syncFolder(m_root, error)) return false;
    std::ostringstream text;
    text << kPendingHeader << "\nserial\t" << record.device.usbSerial << "\nport\t" << record.device.portPath
         << "\nfolder\t" << record.folder << "\nsince\t" << record.since << "\n";
    if (!record.device.partName.empty()) text << "part\t" << record.device.partName << "\n";
    if (record.device.capacity != 0) text << "capacity\t" << record.device.capacity << "\n";
    // Readable by every user of the root's group: a drive whose files wait is never taken for
    // one for which nothing waits.
    return writeFileDurably(recordPath(record.device), text.str(), error, true);
}

bool BackupRoot::clearPending(const TDeviceIdentity& device, std::string* error) {
    const auto path = recordPath(device);
    const platform::FolderHandle records = platform::FolderHandle::open(path.parent_path());
    if (!records && errno == ENOENT) return true;  // no record was ever made
    // A record already gone counts as cleared, so the call can be repeated. The sync below still
    // runs then, which writes out a removal whose own sync had failed.
    if (!records || (!records.unlink(path.filename().string()) && errno != ENOENT))
        return fail(error, "cannot remove " + path.string() + ": " + std::strerror(errno));
    return records.sync() ||
           fail(error, "cannot write out " + path.parent_path().string() + ": " + std::strerror(errno));
}

std::vector<std::string> BackupRoot::unreadableRecords(const TDeviceIdentity& device) const {
    std::vector<std::string> out;
    const std::string key = device.fileKey();
    // The '+' stays in the prefix so that one serial does not match a longer one: with a key
    // "A1+3", the prefix "A1+" leaves out "A12+3".
    const std::string serialPart = key.substr(0, key.find('+') + 1);
    for (const std::string& name : recordNames()) {
        const auto path = m_root / kPendingFolder / name;
        if (name.rfind(serialPart, 0) != 0 || ::access(path.c_str(), R_OK) == 0) continue;
        const int error = errno;
        const std::string what = platform::describeFileAt(path);
        out.push_back(path.string() + " (" + (what.empty() ? "" : what + ", ") + "which this user may not read: " +
                      std::strerror(error) + ")");
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Gives an empty list when the folder is absent or cannot be listed. The order is the listing's
// own, so callers sort their results.
std::vector<std::string> BackupRoot::recordNames() const {
    std::vector<std::string> names;
    const platform::FolderHandle records = platform::FolderHandle::open(m_root / kPendingFolder);
    const auto entries = records ? records.list() : std::nullopt;
    for (const auto& e : entries.value_or(std::vector<platform::FolderHandle::Entry>{}))
        if (std::filesystem::path(e.name).extension() == ".pending") names.push_back(e.name);
    return names;
}

std::vector<std::filesystem::path> BackupRoot::runFolders() const {
    std::vector<std::filesystem::path> out;
    const platform::FolderHandle root = platform::FolderHandle::open(m_root);
    const auto entries = root ? root.list() : std::nullopt;
    for (const auto& e : entries.value_or(std::vector<platform::FolderHandle::Entry>{}))
        if (e.isFolder() && e.name != kPendingFolder) out.push_back(m_root / e.name);
    // Run names begin with the time stamp, so sorting by name puts them in order of local time.
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<PendingRestore> BackupRoot::pendingFor(const TDeviceIdentity& device) const {
    const auto text = readSmallFile(recordPath(device), 4096);
    if (!text) return std::nullopt;
    auto record = parsePending(*text);
    // The record's own identity must equal the one asked for; a matching file name is not enough.
    if (!record || !(record->device == device)) return std::nullopt;
    return record;
}

std::vector<PendingRestore> BackupRoot::pending(std::vector<std::string>* problems) const {
    std::vector<PendingRestore> out;
    for (const std::string& name : recordNames()) {
        const auto path = m_root / kPendingFolder / name;
        const auto text = readSmallFile(path, 4096);
        auto record = text ? parsePending(*text) : std::nullopt;
        // A record under a name other than its key's is listed as a problem, since pendingFor and
        // clearPending would never find it there.
        if (record && name == record->device.fileKey() + ".pending") {
            out.push_back(std::move(*record));
        } else if (problems) {
            problems->push_back("unreadable pending-restore record " + path.string());
        }
    }
    // Oldest first; records with the same `since` come in no fixed order.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.since < b.since; });
    return out;
}

}  // namespace mendline
