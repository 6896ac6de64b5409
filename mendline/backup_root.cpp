#include "mendline/backup_root.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "mendline/backup_manifest.h"
#include "mendline/failure.h"
#include "mendline/file_digest.h"
#include "platform/lock_holder.h"
#include "platform/shared_files.h"

namespace mendline {

namespace {

constexpr const char* kPendingHeader = "corvane-pending 1";
constexpr int kMaxFoldersPerSecond = 1000;
// A write takes milliseconds; a temp unchanged this long whose lock is free was left by one that died.
constexpr std::chrono::seconds kTempLeftAfter{60};

bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.size() < 200;
}

std::optional<PendingRestore> parsePending(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kPendingHeader) return std::nullopt;
    PendingRestore r;
    bool device = false, folder = false, since = false;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        const std::string key = line.substr(0, tab), value = tab == std::string::npos ? "" : line.substr(tab + 1);
        if (key == "serial") r.device.usbSerial = value, device = true;
        else if (key == "port") r.device.portPath = value;
        else if (key == "folder") r.folder = value, folder = isPlainName(value);
        else if (key == "since") since = std::sscanf(value.c_str(), "%lld", reinterpret_cast<long long*>(&r.since)) == 1;
        else if (key == "part") r.device.partName = value;
        else if (key == "capacity") r.device.capacity = std::strtoull(value.c_str(), nullptr, 10);
    }
    if (!device || !folder || !since || !r.device.complete()) return std::nullopt;
    return r;
}

}  // namespace

bool erasedNotRestored(BackupState state) {
    return state == BackupState::Erasing || state == BackupState::Recovered || state == BackupState::Restoring;
}

const char* backupStateName(BackupState s) {
    switch (s) {
        case BackupState::Incomplete: return "incomplete";
        case BackupState::Verified: return "verified";
        case BackupState::Erasing: return "erasing";
        case BackupState::Recovered: return "recovered";
        case BackupState::Restoring: return "restoring";
        case BackupState::Restored: return "restored";
    }
    return "incomplete";
}

bool writeFileDurably(const std::filesystem::path& path, const std::string& text, std::string* error,
                      bool shared) {
    // A temp of its own for each write: a writer killed mid-write, or another at the same time
    // (another user's, in the shared records' folder), stands in no one's way. Nothing holds
    // other writers away, so a temp is taken for left over only once unchanged for a while.
    const bool ok = platform::replaceFile(
        path, text,
        [&](int fd, const std::filesystem::path&) {
            if (shared) return platform::keepWhoMayUse(fd, path);
            platform::shareAsFolder(fd, path.parent_path());
            return true;
        },
        kTempLeftAfter);
    if (!ok) return fail(error, "cannot write " + path.string() + ": " + std::strerror(errno));
    return syncFolder(path.parent_path(), error);
}

bool syncFolder(const std::filesystem::path& folder, std::string* error) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = dir >= 0 && ::fsync(dir) == 0;
    const int saved = errno;
    if (dir >= 0) ::close(dir);
    return ok || fail(error, "cannot write out " + folder.string() + ": " + std::strerror(saved));
}

std::optional<std::string> readSmallFile(const std::filesystem::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, std::size_t(in.gcount()));
        if (text.size() > limit) return std::nullopt;
    }
    return text;
}

std::string unreadableFolder(const std::filesystem::path& folder) {
    if (::access(folder.c_str(), R_OK | X_OK) == 0 || errno == ENOENT) return {};
    const int error = errno;
    const std::string what = platform::describeFileAt(folder);
    return "it is " + (what.empty() ? folder.string() : what) + ", which this user may not read: " + std::strerror(error);
}

BackupRoot::BackupRoot(std::filesystem::path root) : m_root(std::move(root)) {
    freeSpace = [](const std::filesystem::path& p) -> std::optional<std::uint64_t> {
        struct statvfs st {};
        if (::statvfs(p.c_str(), &st) != 0) return std::nullopt;
        return std::uint64_t(st.f_bavail) * st.f_frsize;
    };
}

bool BackupRoot::forGroup() const {
    struct stat st {};
    constexpr mode_t kGroupAll = S_IRGRP | S_IWGRP | S_IXGRP;
    return ::stat(m_root.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & kGroupAll) == kGroupAll &&
           (st.st_mode & S_ISGID);
}

std::optional<std::filesystem::path> BackupRoot::createRunFolder(const TDeviceIdentity& device, std::time_t now,
                                                                 std::string* error) {
    std::error_code ec;
    const bool made = !std::filesystem::is_directory(m_root, ec);
    // The root and its records are shared by the users of its folder's group; a run's folder,
    // holding a drive's files, is its maker's alone but on a root set up for a group.
    if (made && !platform::makeSharedFolders(m_root, ec)) {
        fail(error, "cannot make the back-up root " + m_root.string() + ": " + ec.message());
        return std::nullopt;
    }
    if (made && !syncFolder(m_root.has_parent_path() ? m_root.parent_path() : ".", error)) return std::nullopt;
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base =
        std::string(stamp) + "_" + fileNamePart(device.portPath, 40) + "_" + fileNamePart(device.usbSerial, 40) + "_";
    for (int n = 1; n <= kMaxFoldersPerSecond; ++n) {
        const auto folder = m_root / (base + std::to_string(n));
        // The folder's entry is on the disk before any record inside it names it.
        if (::mkdir(folder.c_str(), 0700) == 0) {
            if (forGroup()) platform::shareAsFolder(folder);
            if (!syncFolder(m_root, error)) return std::nullopt;
            return folder;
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

std::optional<BackupState> BackupRoot::readState(const std::filesystem::path& folder) {
    const auto text = readSmallFile(folder / "state", 64);
    if (!text) return std::nullopt;
    for (auto s : {BackupState::Incomplete, BackupState::Verified, BackupState::Erasing, BackupState::Recovered,
                   BackupState::Restoring, BackupState::Restored})
        if (*text == std::string(backupStateName(s)) + "\n") return s;
    return std::nullopt;
}

std::filesystem::path BackupRoot::recordPath(const TDeviceIdentity& device) const {
    return m_root / kPendingFolder / (device.fileKey() + ".pending");
}

bool BackupRoot::recordPending(const PendingRestore& record, std::string* error) {
    if (!isPlainName(record.folder) || !record.device.complete()) return fail(error, "bad pending-restore record");
    // Texts with a tab or line break would not read back; identities are bounded device texts.
    for (const auto& t : {record.device.usbSerial, record.device.portPath, record.device.partName})
        if (t.find_first_of("\t\r\n") != std::string::npos) return fail(error, "bad pending-restore record");
    std::error_code ec;
    const bool made = !std::filesystem::is_directory(m_root / kPendingFolder, ec);
    if (made && !platform::makeSharedFolders(m_root / kPendingFolder, ec))
        return fail(error, "cannot make " + (m_root / kPendingFolder).string() + ": " + ec.message());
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
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail(error, "cannot remove " + path.string() + ": " + std::strerror(errno));
    std::error_code ec;
    if (!std::filesystem::is_directory(path.parent_path(), ec)) return true;  // no record was ever made
    return syncFolder(path.parent_path(), error);
}

std::vector<std::string> BackupRoot::unreadableRecords(const TDeviceIdentity& device) const {
    std::vector<std::string> out;
    const std::string key = device.fileKey();
    const std::string serialPart = key.substr(0, key.find('+') + 1);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(m_root / kPendingFolder, ec)) {
        const std::string name = e.path().filename().string();
        if (e.path().extension() != ".pending" || name.rfind(serialPart, 0) != 0) continue;
        if (::access(e.path().c_str(), R_OK) == 0) continue;
        const int error = errno;
        const std::string what = platform::describeFileAt(e.path());
        out.push_back(e.path().string() + " (" + (what.empty() ? "" : what + ", ") + "which this user may not read: " +
                      std::strerror(error) + ")");
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::filesystem::path> BackupRoot::runFolders() const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(m_root, ec))
        if (e.is_directory(ec) && !e.is_symlink(ec) && e.path().filename() != kPendingFolder) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<PendingRestore> BackupRoot::pendingFor(const TDeviceIdentity& device) const {
    const auto text = readSmallFile(recordPath(device), 4096);
    if (!text) return std::nullopt;
    auto record = parsePending(*text);
    if (!record || !(record->device == device)) return std::nullopt;
    return record;
}

std::vector<PendingRestore> BackupRoot::pending(std::vector<std::string>* problems) const {
    std::vector<PendingRestore> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(m_root / kPendingFolder, ec)) {
        if (e.path().extension() != ".pending") continue;
        const auto text = readSmallFile(e.path(), 4096);
        auto record = text ? parsePending(*text) : std::nullopt;
        if (record && e.path().filename() == record->device.fileKey() + ".pending") {
            out.push_back(std::move(*record));
        } else if (problems) {
            problems->push_back("unreadable pending-restore record " + e.path().string());
        }
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.since < b.since; });
    return out;
}

}  // namespace mendline
