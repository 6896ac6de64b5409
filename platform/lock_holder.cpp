#include "platform/lock_holder.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include "platform/lock_file.h"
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

std::optional<pid_t> lockFileHolder(const std::filesystem::path& file) {
    const auto object = detail::listedObject(file);
    if (!object) return std::nullopt;
    std::vector<pid_t> unseen;
    for (const LockLine& line : detail::locksOn(*object)) {
        if (line.kind != "FLOCK" || line.pid <= 0) continue;
        const auto pid = static_cast<pid_t>(line.pid);
        if (!object->shared) return pid;
        // Listed with other subvolumes' objects: a holder is this file's when it has it open.
        switch (detail::openOfTheNumber(pid, *object)) {
        case detail::OpenOfTheNumber::This: return pid;
        case detail::OpenOfTheNumber::Another: break;
        case detail::OpenOfTheNumber::Unseen: unseen.push_back(pid); break;
        }
    }
    if (unseen.empty()) return std::nullopt;
    // Of holders this process is not shown, the file's own answers tell: the mark of its holding
    // names its process; else one that it is held at all, with a single line that may be its.
    if (const auto mark = lockHoldingMark(file)) {
        const auto marked = static_cast<pid_t>(*mark >> 32);
        if (std::find(unseen.begin(), unseen.end(), marked) != unseen.end()) return marked;
    }
    if (unseen.size() != 1 || !lockFileTaken(file)) return std::nullopt;
    return unseen.front();
}

LockHolding lockFileHolding(const std::filesystem::path& file) {
    LockHolding holding;
    holding.mark = lockHoldingMark(file);
    if (!holding.mark) holding.pid = lockFileHolder(file);
    return holding;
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
