#include "platform/library_trust.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/lock_holder.h"
#include "platform/program_folder.h"

namespace platform {
namespace {

// -1: the truth, 0 or 1: as a test told.
std::atomic<int> g_privileged{-1};

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// What makes a file or folder changeable by another than root; empty when nothing does.
std::string wrongOwnerOrMode(const struct stat& info) {
    if (info.st_uid != 0) return "belongs to user " + describeUser(info.st_uid) + ", not root";
    // Others may make entries in a sticky folder of root, but not rename or remove root's.
    if (S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0) return {};
    const bool group = (info.st_mode & S_IWGRP) != 0, others = (info.st_mode & S_IWOTH) != 0;
    if (group && others) return "is writable by its group and by others";
    if (group) return "is writable by its group";
    if (others) return "is writable by others";
    return {};
}

std::string linkTarget(int folder, const std::string& name) {
    char target[4096];
    const ssize_t length = ::readlinkat(folder, name.c_str(), target, sizeof target - 1);
    return length < 0 ? std::string() : " (to " + std::string(target, std::size_t(length)) + ")";
}

int fail(std::string* problem, std::string text) {
    if (problem) *problem = std::move(text);
    return -1;
}

// The paths of the files mapped into this process with code in them; none when the system does
// not tell them.
std::optional<std::vector<std::filesystem::path>> mappedCode() {
    std::set<std::filesystem::path> files;
    std::ifstream maps("/proc/self/maps");
    if (!maps) return std::nullopt;
    std::string line;
    while (std::getline(maps, line)) {
        // "start-end perms offset dev inode   path": the path, when there is one, is the rest of
        // the line from its first '/'.
        const auto fields = line.find(' ');
        const auto path = line.find('/');
        if (fields == std::string::npos || path == std::string::npos || line.size() < fields + 4) continue;
        if (line[fields + 3] != 'x') continue;
        std::string file = line.substr(path);
        // A memory file of the process's own is no file that another user could change.
        if (file.starts_with("/memfd:")) continue;
        constexpr std::string_view kDeleted = " (deleted)";
        if (file.ends_with(kDeleted)) file.resize(file.size() - kDeleted.size());
        files.insert(file);
    }
    const std::filesystem::path program = programFile();
    std::vector<std::filesystem::path> ordered;
    if (files.erase(program) != 0) ordered.push_back(program);
    ordered.insert(ordered.end(), files.begin(), files.end());
    return ordered;
}

// The libraries a program may load by name from its folder.
std::vector<std::filesystem::path> programFolderLibraries() {
    std::vector<std::filesystem::path> libraries;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(programFolder(), ec))
        if (entry.path().extension() == ".so") libraries.push_back(entry.path());
    std::sort(libraries.begin(), libraries.end());
    return libraries;
}

}  // namespace

bool runsPrivileged() {
    const int told = g_privileged.load();
    return told >= 0 ? told == 1 : ::getauxval(AT_SECURE) != 0;
}

void setRunsPrivileged(std::optional<bool> privileged) { g_privileged.store(privileged ? int(*privileged) : -1); }

int openTrustedFile(const std::filesystem::path& file, std::string* problem) {
    // Taken as written: no symbolic link on the way is followed, so ".." means what it says.
    const std::filesystem::path path = file.lexically_normal();
    if (!path.is_absolute() || !path.has_filename()) return fail(problem, "it is not an absolute path to a file");
    Descriptor folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::filesystem::path walked = "/";
    struct stat info {};
    if (folder.get() < 0 || ::fstat(folder.get(), &info) != 0)
        return fail(problem, "the folder / cannot be looked at: " + std::string(std::strerror(errno)));
    std::vector<std::string> parts;
    for (const auto& part : path.relative_path()) parts.push_back(part.string());
    for (std::size_t n = 0;; ++n) {
        // `walked` is a folder, looked at through `folder`.
        if (const std::string wrong = wrongOwnerOrMode(info); !wrong.empty())
            return fail(problem, "the folder " + walked.string() + " on its way " + wrong + " (" + describeOwnedFile(info) + ")");
        const std::string& name = parts[n];
        const bool last = n + 1 == parts.size();
        if (last) break;
        Descriptor next(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        walked /= name;
        if (next.get() < 0 || ::fstat(next.get(), &info) != 0)
            return fail(problem, walked.string() + " on its way cannot be opened: " + std::strerror(errno));
        if (S_ISLNK(info.st_mode))
            return fail(problem, walked.string() + " on its way is a symbolic link" + linkTarget(folder.get(), name));
        if (!S_ISDIR(info.st_mode))
            return fail(problem, walked.string() + " on its way is not a folder (" + describeOwnedFile(info) + ")");
        folder = std::move(next);
    }
    const std::string& name = parts.back();
    Descriptor opened(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (opened.get() < 0) {
        const int why = errno;
        struct stat link {};
        if (why == ELOOP && ::fstatat(folder.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode))
            return fail(problem, "it is a symbolic link" + linkTarget(folder.get(), name));
        return fail(problem, "it cannot be opened: " + std::string(std::strerror(why)));
    }
    if (::fstat(opened.get(), &info) != 0) return fail(problem, "it cannot be looked at: " + std::string(std::strerror(errno)));
    if (!S_ISREG(info.st_mode)) return fail(problem, "it is not a regular file (" + describeOwnedFile(info) + ")");
    if (const std::string wrong = wrongOwnerOrMode(info); !wrong.empty())
        return fail(problem, "it " + wrong + " (" + describeOwnedFile(info) + ")");
    return opened.release();
}

std::string untrustedFileProblem(const std::filesystem::path& file) {
    std::string problem;
    Descriptor opened(openTrustedFile(file, &problem));
    return problem;
}

std::string untrustedLibraryProblem() {
    if (!runsPrivileged()) return {};
    const std::filesystem::path program = programFile();
    auto mapped = mappedCode();
    if (!mapped)
        return "a program with privileges of its own looks at the files it runs first, and cannot (/proc/self/maps: " +
               std::string(std::strerror(errno)) + "): start it where /proc is mounted";
    std::vector<std::filesystem::path> files = std::move(*mapped);
    for (const auto& library : programFolderLibraries())
        if (std::find(files.begin(), files.end(), library) == files.end()) files.push_back(library);
    for (const auto& file : files) {
        if (const std::string problem = untrustedFileProblem(file); !problem.empty())
            return std::string(file == program ? "program " : "library ") + file.string() + ": " + problem + "; " +
                   untrustedLibraryAdvice();
    }
    return {};
}

std::string untrustedLibraryAdvice() {
    return "a program with privileges of its own (file capabilities or set-id) loads only files that root alone may "
           "change: install the programs as root with scripts/install.sh (README, \"Installing for a real line\"), "
           "and give them the capability there";
}

}  // namespace platform
