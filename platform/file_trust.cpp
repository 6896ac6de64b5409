/*
 * Checks that nobody but root can change a file or the folders leading to it, and finds the files
 * whose code this process has mapped. openRootOnly() walks a path down from /, judging each folder
 * through an open descriptor before looking up the next name in it. mappedCode() gathers the files
 * from /proc/self/maps, and firstUntrusted() puts a list of files through openRootOnly() and words
 * the first refusal.
 */
#include "platform/file_trust.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>

#include "platform/file_writers.h"

namespace platform::trust {
namespace {

// Not platform::Descriptor: its code is in the platform library, which this looks at before any
// of it may run.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // Swapping hands the old descriptor to `other`, whose destructor closes it. In the walk of
    // openRootOnly() this closes the parent folder as `next` goes out of scope.
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Leaves -1 behind, so the destructor does not close what the caller now owns.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::string nameOf(bool user, unsigned id) {
    char buffer[16384];
    if (user) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        if (::getpwuid_r(id, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
            return std::string(found->pw_name) + " (uid " + std::to_string(id) + ")";
        return "uid " + std::to_string(id);
    }
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrgid_r(id, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        return std::string(found->gr_name) + " (gid " + std::to_string(id) + ")";
    return "gid " + std::to_string(id);
}

// What makes the file or folder `fd` is open on, described by `info`, changeable by another than
// root; empty when nothing does. Others may make entries in a sticky folder of root, but not
// rename or remove root's.
std::string wrongOwnerOrMode(int fd, const struct stat& info) {
    // The owner is named first, since an owner can change the mode at will. The ACL comes before
    // the group: with an ACL present, the mode's group bits show its mask and not the owning
    // group's rights.
    const FileWriters writers = writersOf(info, carriesAccessAcl(fd), true);
    if (writers.owner) return "belongs to user " + nameOf(true, info.st_uid) + ", not root";
    if (writers.acl) return "carries an access ACL that lets other users than root write it";
    if (writers.group && writers.others) return "is writable by its group and by others";
    if (writers.group) return "is writable by its group";
    if (writers.others) return "is writable by others";
    return {};
}

std::string linkTarget(int folder, const std::string& name) {
    char target[4096];
    // readlinkat writes no closing null, so the text is built from the length returned; a target
    // longer than 4095 bytes is cut.
    const ssize_t length = ::readlinkat(folder, name.c_str(), target, sizeof target - 1);
    return length < 0 ? std::string() : " (to " + std::string(target, std::size_t(length)) + ")";
}

int fail(std::string* problem, std::string text) {
    if (problem) *problem = std::move(text);
    return -1;
}

// The components of an absolute path taken as written: no link on the way is followed, so ".."
// means what it says; empty when it is no absolute path to a file.
std::vector<std::string> partsOf(const std::string& file) {
    // "/usr/./lib/../bin//tool" gives usr, bin, tool. A ".." with nothing before it is dropped, as
    // the parent of / is / itself.
    std::vector<std::string> parts;
    if (file.empty() || file[0] != '/') return parts;
    std::size_t at = 0;
    while (at < file.size()) {
        const std::size_t next = file.find('/', at);
        const std::string part = file.substr(at, next == std::string::npos ? std::string::npos : next - at);
        at = next == std::string::npos ? file.size() : next + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    // Such an ending names a folder, so "/usr/bin/" gives no parts although two were collected.
    if (!file.empty() && (file.back() == '/' || file.ends_with("/.") || file.ends_with("/.."))) parts.clear();
    return parts;
}

}  // namespace

std::string describe(const struct stat& info) {
    const mode_t mode = info.st_mode;
    const char* kind = S_ISREG(mode)    ? "a regular file"
                       : S_ISDIR(mode)  ? "a folder"
                       : S_ISLNK(mode)  ? "a symbolic link"
                       : S_ISFIFO(mode) ? "a FIFO"
                       : S_ISSOCK(mode) ? "a socket"
                                        : "a device node";
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
    return std::string(kind) + " of user " + nameOf(true, info.st_uid) + ", group " + nameOf(false, info.st_gid) +
           ", mode " + octal;
}

// On success the caller owns the read-only descriptor and must close it. On failure the result is
// -1 and `problem`, unless null, says why.
int openRootOnly(const std::string& file, std::string* problem) {
    const std::vector<std::string> parts = partsOf(file);
    if (parts.empty()) return fail(problem, "it is not an absolute path to a file");
    Descriptor folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string walked = "/";
    struct stat info {};
    if (folder.get() < 0 || ::fstat(folder.get(), &info) != 0)
        return fail(problem, "the folder / cannot be looked at: " + std::string(std::strerror(errno)));
    // For /usr/bin/tool the check runs on /, /usr and /usr/bin, then the loop breaks at n = 2 with
    // `folder` open on /usr/bin. The last name is left to the code below, as it must be a file.
    for (std::size_t n = 0;; ++n) {
        // `walked` is a folder, looked at through `folder`.
        if (const std::string wrong = wrongOwnerOrMode(folder.get(), info); !wrong.empty())
            return fail(problem, "the folder " + walked + " on its way " + wrong + " (" + describe(info) + ")");
        const std::string& name = parts[n];
        if (n + 1 == parts.size()) break;
        // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so fstat can show that it
        // is one. Opening relative to `folder` makes the folder just checked the one searched,
        // even if its path has been renamed meanwhile.
        Descriptor next(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        walked += (walked == "/" ? "" : "/") + name;
        if (next.get() < 0 || ::fstat(next.get(), &info) != 0)
            return fail(problem, walked + " on its way cannot be opened: " + std::strerror(errno));
        if (S_ISLNK(info.st_mode))
            return fail(problem, walked + " on its way is a symbolic link" + linkTarget(folder.get(), name));
        if (!S_ISDIR(info.st_mode)) return fail(problem, walked + " on its way is not a folder (" + describe(info) + ")");
        folder = std::move(next);
    }
    const std::string& name = parts.back();
    // What the name stands for is known only after the open: O_NONBLOCK keeps a FIFO without a
    // writer from blocking it, and O_NOCTTY keeps a terminal from becoming the controlling one.
    Descriptor opened(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (opened.get() < 0) {
        // Saved because fstatat may overwrite errno. O_NOFOLLOW reports a link as ELOOP, and the
        // second look confirms it before the message says so.
        const int why = errno;
        struct stat link {};
        if (why == ELOOP && ::fstatat(folder.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode))
            return fail(problem, "it is a symbolic link" + linkTarget(folder.get(), name));
        return fail(problem, "it cannot be opened: " + std::string(std::strerror(why)));
    }
    // Type, owner and mode are read from the open descriptor, so they describe the very file
    // handed back, whatever the name points to by then.
    if (::fstat(opened.get(), &info) != 0) return fail(problem, "it cannot be looked at: " + std::string(std::strerror(errno)));
    if (!S_ISREG(info.st_mode)) return fail(problem, "it is not a regular file (" + describe(info) + ")");
    if (const std::string wrong = wrongOwnerOrMode(opened.get(), info); !wrong.empty())
        return fail(problem, "it " + wrong + " (" + describe(info) + ")");
    return opened.release();
}

// False when the maps cannot be opened or read, and `files` is then empty. Otherwise it holds each
// file with an executable mapping once.
bool mappedCode(std::vector<std::string>& files) {
    // Read with the system's calls alone: the program may be looking before any library started.
    files.clear();
    Descriptor maps(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
    if (maps.get() < 0) return false;
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(maps.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        text.append(buffer, std::size_t(n));
    }
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    // Stays empty when the link cannot be read; no mapped path is empty, so then no file is put
    // first as the program.
    const std::string program = length > 0 ? std::string(self, std::size_t(length)) : std::string();
    std::set<std::string> seen;
    std::vector<std::string> others;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        // "start-end perms offset dev inode   path": the path, when there is one, is the rest of
        // the line from its first '/'.
        const auto fields = line.find(' ');
        const auto path = line.find('/');
        // The length check keeps the index fields + 3 inside the line. In "7f00-7f10 r-xp" the
        // space is at 9, so the execute flag is at 12.
        if (fields == std::string::npos || path == std::string::npos || line.size() < fields + 4) continue;
        if (line[fields + 3] != 'x') continue;
        std::string file = line.substr(path);
        // A memory file of the process's own is no file that another user could change.
        if (file.starts_with("/memfd:")) continue;
        constexpr std::string_view kDeleted = " (deleted)";
        if (file.ends_with(kDeleted)) file.resize(file.size() - kDeleted.size());
        if (seen.insert(file).second && file != program) others.push_back(file);
    }
    // The program comes first and the rest in sorted order, so the list does not depend on the
    // addresses the libraries were loaded at.
    if (seen.count(program) != 0) files.push_back(program);
    std::set<std::string> sorted(others.begin(), others.end());
    files.insert(files.end(), sorted.begin(), sorted.end());
    return true;
}

// Stops at the first file refused, so the order of `files` decides which one is named. `program`
// only picks the word in the message; the result is empty when no file is refused.
std::string firstUntrusted(const std::vector<std::string>& files, const std::string& program) {
    for (const std::string& file : files) {
        std::string problem;
        const int fd = openRootOnly(file, &problem);
        if (fd >= 0) {
            ::close(fd);
            continue;
        }
        return std::string(file == program ? "program " : "library ") + file + ": " + problem + "; " + advice();
    }
    return {};
}

std::string advice() {
    return "a program with privileges of its own (file capabilities or set-id) loads only files that root alone may "
           "change: install the programs as root with scripts/install.sh (README, \"Installing for a real line\"), "
           "and give them the capability there";
}

}  // namespace platform::trust
