#include "platform/lock_holder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace platform {
namespace {

// A lock line of /proc/locks or of a descriptor's fdinfo, after its number:
// "FLOCK  ADVISORY  WRITE 8090 fe:00:11044421 0 EOF". A waiter's line ("->") is no lock held.
struct LockLine {
    std::string kind;
    long pid = 0;
    unsigned major = 0, minor = 0;
    unsigned long inode = 0;
    std::string start;
};

bool parseLockLine(std::istringstream& fields, LockLine& line) {
    std::string number, advisory, access, device;
    if (!(fields >> number >> line.kind) || line.kind == "->") return false;
    if (!(fields >> advisory >> access >> line.pid >> device >> line.start)) return false;
    return std::sscanf(device.c_str(), "%x:%x:%lu", &line.major, &line.minor, &line.inode) == 3;
}

bool sameObject(const LockLine& line, const struct stat& info) {
    return line.major == ::major(info.st_dev) && line.minor == ::minor(info.st_dev) && line.inode == info.st_ino;
}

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
    std::ifstream locks("/proc/locks");
    std::string text;
    while (std::getline(locks, text)) {
        std::istringstream fields(text);
        LockLine line;
        if (!parseLockLine(fields, line) || !sameObject(line, info)) continue;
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

std::optional<pid_t> folderPlaceHolder(const std::filesystem::path& folder, std::int64_t place) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return std::nullopt;
    const std::string wanted = std::to_string(place);
    std::error_code ec;
    for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = process.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code fdError;
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fdError)) {
            struct stat object {};
            if (::stat(fd.path().c_str(), &object) != 0 || object.st_dev != info.st_dev || object.st_ino != info.st_ino)
                continue;
            std::ifstream fdinfo(process.path() / "fdinfo" / fd.path().filename());
            std::string text;
            while (std::getline(fdinfo, text)) {
                if (text.rfind("lock:", 0) != 0) continue;
                std::istringstream fields(text.substr(5));
                LockLine line;
                if (parseLockLine(fields, line) && line.kind == "OFDLCK" && sameObject(line, info) && line.start == wanted)
                    return static_cast<pid_t>(std::stol(pid));
            }
        }
    }
    return std::nullopt;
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
