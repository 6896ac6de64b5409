#include "platform/folder_marks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/lock_holder.h"
#include "platform/proc_lock_line.h"

namespace platform {
namespace {

using detail::LockLine;

// A mark the system lists, and the process found holding it (when one is).
struct Listed {
    LockLine line;
    std::optional<pid_t> pid;
    bool own = false;
};

bool sameRange(const LockLine& a, const LockLine& b) {
    return a.kind == b.kind && a.access == b.access && a.start == b.start && a.end == b.end;
}

bool isMark(const LockLine& line) { return line.kind == "POSIX" || line.kind == "OFDLCK"; }

// Every byte-range lock on the folder over `place`, as /proc/locks lists them (to every user).
std::vector<Listed> listedMarks(const detail::ListedObject& folder, std::int64_t place) {
    std::vector<Listed> marks;
    for (const LockLine& line : detail::locksOn(folder)) {
        if (!isMark(line) || !detail::covers(line, place)) continue;
        Listed mark{line, std::nullopt};
        if (line.kind == "POSIX" && line.pid > 0) mark.pid = static_cast<pid_t>(line.pid);
        marks.push_back(mark);
    }
    return marks;
}

// Names the open-file-description locks, which /proc/locks lists without a process, through the
// descriptors on the folder that this process may see.
void nameHolders(std::vector<Listed>& marks, const detail::ListedObject& folder, std::int64_t place, int ownFd) {
    const auto unnamed = [&] {
        return std::any_of(marks.begin(), marks.end(), [](const Listed& m) { return !m.pid && !m.own; });
    };
    if (!unnamed()) return;
    const pid_t self = ::getpid();
    detail::eachDescriptorOn(folder.info, [&](pid_t pid, const std::string& fd, const std::vector<LockLine>& locks) {
        const bool own = pid == self && fd == std::to_string(ownFd);
        for (const LockLine& line : locks) {
            if (line.kind != "OFDLCK" || !detail::sameObject(line, folder) || !detail::covers(line, place)) continue;
            const auto listed = std::find_if(marks.begin(), marks.end(), [&](const Listed& m) {
                return !m.pid && !m.own && sameRange(m.line, line);
            });
            if (listed == marks.end()) continue;
            listed->own = own;
            if (!own) listed->pid = pid;
        }
        return unnamed();
    });
}

// Where the folder's device is listed with other subvolumes' objects, leaves out the marks that
// are seen to stand on another folder of the same inode number: a process's whose descriptors
// show that folder and not this one, and one the system does not hold on this folder at all.
void leaveOutOtherFolders(std::vector<Listed>& marks, const std::filesystem::path& path,
                          const detail::ListedObject& folder, int ownFd) {
    if (!folder.shared) return;
    const int fd = ownFd >= 0 ? ownFd : ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::erase_if(marks, [&](const Listed& m) {
        if (m.own) return false;
        if (m.pid && detail::openOfTheNumber(*m.pid, folder) == detail::OpenOfTheNumber::Another) return true;
        return fd >= 0 && !detail::rangeLockedOn(fd, m.line);
    });
    if (fd >= 0 && fd != ownFd) ::close(fd);
}

// The process's user and groups for file access ("Uid:" and "Gid:" give real, effective, saved
// and file-system ids; the last decide).
struct Credentials {
    uid_t uid = 0;
    std::vector<gid_t> groups;
};

std::optional<Credentials> credentialsOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    Credentials who;
    bool uid = false, gid = false;
    for (std::string text; std::getline(status, text);) {
        std::istringstream fields(text);
        std::string key;
        fields >> key;
        unsigned long value = 0, last = 0;
        if (key == "Uid:" || key == "Gid:") {
            int n = 0;
            while (fields >> value) last = value, ++n;
            if (n != 4) return std::nullopt;
            if (key == "Uid:") who.uid = static_cast<uid_t>(last), uid = true;
            else who.groups.push_back(static_cast<gid_t>(last)), gid = true;
        } else if (key == "Groups:") {
            while (fields >> value) who.groups.push_back(static_cast<gid_t>(value));
        }
    }
    if (!uid || !gid) return std::nullopt;
    return who;
}

bool mayWrite(const Credentials& who, const struct stat& folder) {
    constexpr mode_t kOwner = S_IWUSR | S_IXUSR, kGroup = S_IWGRP | S_IXGRP, kOthers = S_IWOTH | S_IXOTH;
    if (who.uid == 0) return true;
    if (who.uid == folder.st_uid) return (folder.st_mode & kOwner) == kOwner;
    if (std::find(who.groups.begin(), who.groups.end(), folder.st_gid) != who.groups.end())
        return (folder.st_mode & kGroup) == kGroup;
    return (folder.st_mode & kOthers) == kOthers;
}

// No one may read the folder (and so mark it) who may not write it: the README's group lock
// folder (2770), or a folder everyone may write (/run/lock).
bool onlyWritersRead(const struct stat& folder) {
    const mode_t mode = folder.st_mode;
    const bool group = !(mode & S_IRGRP) || ((mode & S_IWGRP) && (mode & S_IXGRP));
    const bool others = !(mode & S_IROTH) || ((mode & S_IWOTH) && (mode & S_IXOTH));
    return group && others;
}

// Someone other than this process's user may make files in the folder (its group, others, or
// its owner when that is another): a mark this process cannot name may be a line program's.
bool anotherMayWrite(const struct stat& folder) {
    const mode_t mode = folder.st_mode;
    const auto writes = [mode](mode_t write, mode_t search) { return (mode & write) && (mode & search); };
    if (writes(S_IWGRP, S_IXGRP) || writes(S_IWOTH, S_IXOTH)) return true;
    return folder.st_uid != ::geteuid() && writes(S_IWUSR, S_IXUSR);
}

}  // namespace

std::vector<FolderMark> folderMarks(const std::filesystem::path& folder, std::int64_t place, int ownFd) {
    const auto object = detail::listedObject(folder);
    if (!object) return {};
    const struct stat& info = object->info;
    auto listed = listedMarks(*object, place);
    nameHolders(listed, *object, place, ownFd);
    leaveOutOtherFolders(listed, folder, *object, ownFd);
    std::vector<FolderMark> marks;
    const std::string at = std::to_string(place);
    for (const Listed& m : listed) {
        if (m.own) continue;
        FolderMark mark;
        mark.pid = m.pid;
        const auto who = m.pid ? credentialsOf(*m.pid) : std::nullopt;
        if (who) mark.uid = who->uid;
        mark.keeps = who ? mayWrite(*who, info) : onlyWritersRead(info) || anotherMayWrite(info);
        mark.linesOwnForm = m.line.kind == "OFDLCK" && m.line.access == "READ" && m.line.start == at && m.line.end == at;
        marks.push_back(mark);
    }
    return marks;
}

std::optional<FolderMark> keepingMark(const std::filesystem::path& folder, std::int64_t place, int ownFd) {
    std::optional<FolderMark> unnamed;
    for (const FolderMark& mark : folderMarks(folder, place, ownFd)) {
        if (!mark.keeps) continue;
        if (mark.pid) return mark;
        if (!unnamed) unnamed = mark;
    }
    return unnamed;
}

std::optional<pid_t> folderPlaceHolder(const std::filesystem::path& folder, std::int64_t place) {
    const auto mark = keepingMark(folder, place);
    return mark ? mark->pid : std::nullopt;
}

}  // namespace platform
