#pragma once
// The configured back-up root: one folder per run, and the pending-restore records of drives
// whose files wait there to go back.
//
//   <root>/<yyyymmdd-hhmmss>_<port>_<serial>_<n>/manifest   the list of files (backup_manifest.h)
//                                               /files/v<k>/  volume k's tree
//                                               /state        incomplete, verified, erasing, recovered, restoring or restored
//                                               /recovered    what the recovered drive held before the write-back
//   <root>/pending/<device key>.pending                       one record per drive
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mendline/device_identity.h"
#include "platform/folder_handle.h"

namespace mendline {

struct PendingRestore {
    TDeviceIdentity device;
    std::string folder;  // name of the run folder under the root
    std::int64_t since = 0;
};

// Verified: every copy reads back as saved; the drive has not been touched. Erasing: the card
// engine's recovery began, so the drive may be erased in part. Recovered: the drive has been
// recovered, so only the write-back is left. Restoring: the write-back has begun, so the drive's
// volume may be written in part. Restored: every file is back, read back as saved, on a volume
// of sound structure.
enum class BackupState { Incomplete, Verified, Erasing, Recovered, Restoring, Restored };
// "incomplete", "verified", "erasing", "recovered", "restoring" or "restored", as the state file
// says it.
const char* backupStateName(BackupState state);
// The drive's erase has begun and its files are not all back on it yet.
bool erasedNotRestored(BackupState state);

class BackupRoot {
public:
    explicit BackupRoot(std::filesystem::path root);

    const std::filesystem::path& path() const { return m_root; }

    // Free bytes where the back-ups go; statvfs unless a test sets another probe.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> freeSpace;

    // The root is set up for a group's station: its group may read, write and search it, and it
    // is set-group-id, so that what is made in it takes that group (as the README's group set-up
    // leaves the program folder). A run's folder there is the group's, so that any member can put
    // a drive's files back; elsewhere it is its maker's alone.
    bool forGroup() const;
    static bool forGroup(const platform::FolderHandle& root);

    // A new folder for one run, created exclusively: a folder of the same second, port and
    // serial already there takes the next counter.
    std::optional<std::filesystem::path> createRunFolder(const TDeviceIdentity& device, std::time_t now,
                                                         std::string* error);

    static bool writeState(const std::filesystem::path& folder, BackupState state, std::string* error);
    static std::optional<BackupState> readState(const std::filesystem::path& folder);

    // The record is on the disk when this answers true (written aside, synced, renamed).
    bool recordPending(const PendingRestore& record, std::string* error);
    bool clearPending(const TDeviceIdentity& device, std::string* error);
    // The record made for this drive on this port.
    std::optional<PendingRestore> pendingFor(const TDeviceIdentity& device) const;
    // Every readable record; records that cannot be read are named in *problems, left alone.
    std::vector<PendingRestore> pending(std::vector<std::string>* problems = nullptr) const;
    // The records of drives of this drive's serial number that this user may not read (another
    // user's, made private by an earlier version), as "<path>: <why>".
    std::vector<std::string> unreadableRecords(const TDeviceIdentity& device) const;
    // The run folders (every folder of the root but the records'), by name.
    std::vector<std::filesystem::path> runFolders() const;

    static constexpr const char* kPendingFolder = "pending";

private:
    std::filesystem::path recordPath(const TDeviceIdentity& device) const;
    // The names of the records' folder that name records (".pending").
    std::vector<std::string> recordNames() const;
    std::filesystem::path m_root;
};

// Writes out the entries of `folder` (what was made, renamed or removed in it).
bool syncFolder(const std::filesystem::path& folder, std::string* error);
// Writes `text` to `path` through a temp file of its own, synced and renamed over it, folder
// synced (platform::replaceFile). The file is its maker's (0600), shared as its folder is (a run's
// folder of a group's station), or with `shared` keeps who may use the file it replaces, a new one
// made for its folder's group.
bool writeFileDurably(const std::filesystem::path& path, const std::string& text, std::string* error,
                      bool shared = false);
std::optional<std::string> readSmallFile(const std::filesystem::path& path, std::size_t limit);
// Why this user may not read a run's folder that stands at `folder` ("it is a folder of user
// lguser1 (uid 1001), mode 0700, which this user may not read: Permission denied"); empty
// when it may, or when nothing stands there.
std::string unreadableFolder(const std::filesystem::path& folder);

}  // namespace mendline
