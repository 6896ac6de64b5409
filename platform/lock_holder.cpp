#include "platform/lock_holder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/proc_lock_line.h"

namespace platform {
namespace detail {

bool parseLockLine(std::istringstream& fields, LockLine& line) {
    std::string number, advisory, device;
    if (!(fields >> number >> line.kind) || line.kind == "->") return false;
    if (!(fields >> advisory >> line.access >> line.pid >> device >> line.start)) return false;
    if (!(fields >> line.end)) line.end.clear();
    return std::sscanf(device.c_str(), "%x:%x:%lu", &line.major, &line.minor, &line.inode) == 3;
}

std::vector<LockLine> locksOn(const struct stat& info) {
    std::vector<LockLine> found;
    std::ifstream locks("/proc/locks");
    for (std::string text; std::getline(locks, text);) {
        std::istringstream fields(text);
        LockLine line;
        if (parseLockLine(fields, line) && sameObject(line, info)) found.push_back(std::move(line));
    }
    return found;
}

bool sameObject(const LockLine& line, const struct stat& info) {
    return line.major == ::major(info.st_dev) && line.minor == ::minor(info.st_dev) && line.inode == info.st_ino;
}

bool covers(const LockLine& line, std::int64_t place) {
    try {
        if (std::stoll(line.start) > place) return false;
        return line.end == "EOF" || std::stoll(line.end) >= place;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace detail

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

std::optional<pid_t> lockFileHolder(const std::filesystem::path& file) { return lockFileHolding(file).pid; }

LockHolding lockFileHolding(const std::filesystem::path& file) {
    LockHolding holding;
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return holding;
    for (const LockLine& line : detail::locksOn(info)) {
        if (line.kind == "FLOCK" && line.pid > 0 && !holding.pid) {
            holding.pid = static_cast<pid_t>(line.pid);
        } else if (line.kind == "OFDLCK") {
            std::int64_t place = 0;
            if (std::sscanf(line.start.c_str(), "%" SCNd64, &place) == 1) holding.marks.push_back(place);
        }
    }
    std::sort(holding.marks.begin(), holding.marks.end());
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
