#include "platform/lock_holder.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "platform/holding_marks.h"
#include "platform/proc_lock_line.h"

namespace platform {
namespace {

using detail::LockLine;

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

const char* kindOf(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "a device node";
}

}  // namespace

namespace {

constexpr int kLookFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// The takings that `pid`'s marks of the lock file `file` stand for, as `lines` list them.
std::vector<std::uint32_t> marksOf(pid_t pid, const struct stat& file, const std::vector<LockLine>& lines) {
    std::vector<std::uint32_t> marks;
    for (const LockLine& line : lines) {
        if (line.kind != "POSIX" || line.pid != pid || line.end == "EOF") continue;
        try {
            if (const auto taking = markedTaking(file.st_dev, file.st_ino, std::stoll(line.start), std::stoll(line.end)))
                marks.push_back(*taking);
        } catch (const std::exception&) {
        }
    }
    std::sort(marks.begin(), marks.end());
    return marks;
}

// Whether a process holds the flock of the file `fd` is on, asked of the file itself by taking the
// lock for an instant where it is free (a taker's try in that instant finds it held).
bool fileHeld(int fd) {
    const int probe = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), kLookFlags & ~O_NOFOLLOW);
    if (probe < 0) return false;
    const bool free = ::flock(probe, LOCK_EX | LOCK_NB) == 0;
    ::close(probe);
    return !free;
}

// Whether `pid` holds a flock through a descriptor of the object, as its descriptors show (to
// its user and root).
bool heldThroughDescriptors(pid_t pid, const detail::ListedObject& object) {
    const std::filesystem::path process = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(process / "fd", ec)) {
        struct stat info {};
        if (::stat(fd.path().c_str(), &info) != 0 || info.st_dev != object.info.st_dev || info.st_ino != object.info.st_ino)
            continue;
        for (const LockLine& line : detail::descriptorLocks(process, fd.path().filename().string()))
            if (line.kind == "FLOCK") return true;
    }
    return false;
}

// The process holding the object's flock, as `lines` (all the system lists) name it. Where the
// listing is shared with other subvolumes' objects, a holder is this file's when it is seen to
// have it open; of holders whose descriptors this process is not shown, the one that marks a
// holding of this very file (a mark no other process can put under its id), else a single one
// when `held` (the file's own answer) says the file is held at all. Where the list names no
// holder of the object at all (a file system that lists its objects otherwise), a process that
// marks a holding of this very file and is seen holding a flock through a descriptor of it.
std::optional<pid_t> flockHolder(const detail::ListedObject& object, const std::vector<LockLine>& lines,
                                 const std::function<bool()>& held) {
    std::vector<pid_t> unseen;
    bool listed = false;
    for (const LockLine& line : detail::locksOn(object, lines)) {
        if (line.kind != "FLOCK" || line.pid <= 0) continue;
        listed = true;
        const auto pid = static_cast<pid_t>(line.pid);
        if (!object.shared) return pid;
        switch (detail::openOfTheNumber(pid, object)) {
        case detail::OpenOfTheNumber::This: return pid;
        case detail::OpenOfTheNumber::Another: break;
        case detail::OpenOfTheNumber::Unseen: unseen.push_back(pid); break;
        }
    }
    for (const pid_t pid : unseen)
        if (!marksOf(pid, object.info, lines).empty()) return pid;
    if (unseen.size() == 1 && held()) return unseen.front();
    if (listed) return std::nullopt;
    for (const LockLine& line : lines) {
        if (line.kind != "POSIX" || line.pid <= 0) continue;
        const auto pid = static_cast<pid_t>(line.pid);
        if (!marksOf(pid, object.info, {line}).empty() && heldThroughDescriptors(pid, object)) return pid;
    }
    return std::nullopt;
}

}  // namespace

std::optional<pid_t> lockFileHolder(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), kLookFlags);
    // A lock file this user may not read is still listed.
    if (fd < 0) fd = ::open(file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<pid_t> holder;
    if (const auto object = detail::listedObjectOf(fd))
        holder = flockHolder(*object, detail::listedLocks(), [fd] { return fileHeld(fd); });
    ::close(fd);
    return holder;
}

LockHolding lockFileHolding(int fd) {
    LockHolding holding;
    struct stat info {};
    if (::fstat(fd, &info) != 0) return holding;
    const auto own = [&] {
        holding.by = LockHolding::By::ThisProcess;
        holding.pid = ::getpid();
        holding.taking = ownHolding(info.st_dev, info.st_ino).value_or(0);
        return holding;
    };
    if (ownHolding(info.st_dev, info.st_ino)) return own();
    const auto object = detail::listedObjectOf(fd);
    if (!object) return holding;
    const std::vector<LockLine> lines = detail::listedLocks();
    // Asked after a take that found the file held.
    const auto pid = flockHolder(*object, lines, [] { return true; });
    if (!pid) {
        holding.by = LockHolding::By::Unnamed;
        return holding;
    }
    if (*pid == ::getpid()) return own();
    holding.by = LockHolding::By::Process;
    holding.pid = *pid;
    if (const auto stat = processStat(*pid)) holding.start = stat->start;
    holding.marks = marksOf(*pid, info, lines);
    return holding;
}

std::optional<ProcessStat> processStat(pid_t pid) {
    std::string text;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), text);
    // "pid (name) state ppid ...": the name may hold blanks and parentheses, so fields count from
    // its last ')'; the start is field 22, the 20th after the name.
    const auto closing = text.rfind(')');
    if (closing == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(closing + 1));
    ProcessStat stat;
    std::string skipped;
    if (!(fields >> stat.state)) return std::nullopt;
    for (int field = 4; field < 22; ++field)
        if (!(fields >> skipped)) return std::nullopt;
    if (!(fields >> stat.start)) return std::nullopt;
    return stat;
}

std::string describeHolding(const LockHolding& holding) {
    switch (holding.by) {
    case LockHolding::By::ThisProcess:
        return "this program itself (process " + std::to_string(holding.pid) + ")";
    case LockHolding::By::Process: {
        // A process of that id started since is another: it is not named for the holder.
        const auto stat = processStat(holding.pid);
        if (!stat || stat->start != holding.start) return "process " + std::to_string(holding.pid) + ", which has ended since";
        std::string text = describeProcess(holding.pid);
        if (stat->state == 'T' || stat->state == 't') text += ", stopped";
        return text;
    }
    case LockHolding::By::Nobody:
    case LockHolding::By::Unnamed:
        break;
    }
    return "a process the system does not name to this user";
}

std::string holdingAdvice(const LockHolding& holding) {
    if (holding.by != LockHolding::By::Process) return {};
    std::string text;
    const auto stat = processStat(holding.pid);
    if (stat && stat->start == holding.start) {
        const std::string pid = std::to_string(holding.pid);
        text = stat->state == 'T' || stat->state == 't' ? "; continue it (kill -CONT " + pid + ") or end it"
                                                          : "; if it hangs, end it (kill " + pid + ")";
    }
    if (holding.marks.empty())
        text += " (it marks none of its holdings, so its holdings one after another count as one)";
    return text;
}

std::string describeUser(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(4096);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

std::optional<std::string> groupName(gid_t gid) {
    struct group entry {};
    struct group* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->gr_name;
    return std::nullopt;
}

std::string describeGroup(gid_t gid) {
    const auto name = groupName(gid);
    return name ? *name + " (gid " + std::to_string(gid) + ")" : "gid " + std::to_string(gid);
}

std::string describeOwnership(const struct stat& info) {
    return "user " + describeUser(info.st_uid) + ", group " + describeGroup(info.st_gid) + ", mode " + octal(info.st_mode);
}

std::string describeOwnedFile(const struct stat& info) { return std::string(kindOf(info.st_mode)) + " of " + describeOwnership(info); }

std::string describeProcess(pid_t pid) {
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    std::string name;
    std::getline(std::ifstream(proc / "comm"), name);
    std::string text = (name.empty() ? std::string() : name + ", ") + "process " + std::to_string(pid);
    struct stat info {};
    if (::stat(proc.c_str(), &info) == 0) text += " of user " + describeUser(info.st_uid);
    return text;
}

std::string describeFileAt(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return {};
    return describeFile(info);
}

std::string describeFile(const struct stat& info) {
    std::string text = std::string(kindOf(info.st_mode)) + " of user " + describeUser(info.st_uid);
    if (!S_ISLNK(info.st_mode)) text += ", mode " + octal(info.st_mode);
    return text;
}

std::optional<uid_t> fileOwnerAt(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return info.st_uid;
}

}  // namespace platform
