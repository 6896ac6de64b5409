/*
 * Gives files and folders made in a group-writable folder that folder's group and matching group
 * rights, and writes whole files through a locked temp that is renamed into place. The rights are
 * checked and changed on open descriptors, so both concern the same file even if its name is taken
 * over meanwhile; the path overloads find the folder and name and pass them on. A write runs in a
 * fixed order: old temps removed, temp made and locked, text written and synced, observer told,
 * callback run, rename, close. The temp counter and the observer are shared between threads, the
 * observer behind a mutex.
 */
#include "platform/shared_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace platform {

void shareAsFolder(int fd, int folderFd) {
    struct stat dir {}, made {};
    if (::fstat(folderFd, &dir) != 0 || !S_ISDIR(dir.st_mode)) return;
    // Both bits are needed, since a group that may write a folder but not search it cannot make or
    // replace entries there. Mode 0770 passes; 0750 and 0720 do not.
    if ((dir.st_mode & (S_IWGRP | S_IXGRP)) != (S_IWGRP | S_IXGRP)) return;
    if (::fstat(fd, &made) != 0 || made.st_uid != ::geteuid()) return;
    const bool isFolder = S_ISDIR(made.st_mode);
    if (!isFolder && !S_ISREG(made.st_mode)) return;
    if (!mayReshape(made, dir)) return;
    // Only a member of the group (or root) may give it; anyone else leaves the file as made.
    if (made.st_gid != dir.st_gid && ::fchown(fd, static_cast<uid_t>(-1), dir.st_gid) != 0) return;
    const mode_t before = made.st_mode & 07777;
    // The owner's bits move three places down onto the group's and are added to what is there: a
    // file goes from 0600 to 0660, a folder from 0700 to 0770. A file's execute bit is not passed
    // on, so 0700 becomes 0760.
    mode_t mode = before | ((before & (isFolder ? 0700 : 0600)) >> 3);
    // With this bit, what is later made inside the new folder takes the group by itself.
    if (isFolder && (dir.st_mode & S_ISGID)) mode |= S_ISGID;
    if (mode != before) [[maybe_unused]] const int ignored = ::fchmod(fd, mode);
}

void shareAsFolder(int fd, const std::filesystem::path& folder) {
    // The parent path of a bare file name is empty and stands for the current folder.
    if (const FolderHandle at = FolderHandle::open(folder.empty() ? std::filesystem::path(".") : folder))
        shareAsFolder(fd, at.fd());
}

void shareAsFolder(const std::filesystem::path& made) {
    const FileAt at = locateFile(made);
    if (!at) return;
    // O_NONBLOCK keeps the open from waiting on a FIFO at that name, and O_NOFOLLOW makes it fail
    // on a symbolic link. What is neither a regular file nor a folder is turned away by the
    // descriptor version.
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const Descriptor fd(::openat(at.folder.fd(), at.name.c_str(), kFlags));
    if (fd) shareAsFolder(fd.get(), at.folder.fd());
}

mode_t currentUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            try {
                // The value is octal text after the six characters of the label; stoul skips the
                // blank before it, so 0022 there gives 022.
                return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
            } catch (const std::exception&) {
                break;
            }
        }
    }
    // Reached when the status cannot be read, has no such line or holds no number: 022 keeps write
    // from the group and others.
    return 022;
}

bool keepWhoMayUse(int fd, const FolderHandle& folder, std::string_view name, std::optional<mode_t> wanted) {
    struct stat now {};
    const auto old = folder.stat(name);
    if (!old || !S_ISREG(old->st_mode)) {
        // Only a missing file means there is nothing to keep. After any other failure the old
        // rights are unknown, so the caller must not go on.
        if (!old && errno != ENOENT) return false;
        // A wanted mode is set exactly as given, without umask or sharing. Otherwise a umask of
        // 022 gives 0644, which shareAsFolder may then widen for the group.
        if (::fchmod(fd, wanted ? *wanted & 07777 : 0666 & ~currentUmask()) != 0) return false;
        if (!wanted) shareAsFolder(fd, folder.fd());
        return true;
    }
    if (::fstat(fd, &now) != 0) return false;
    // The file about to replace it was made with one name; a second one (another user's hard
    // link to it) would keep whatever mode it gets.
    if (struct stat at {}; ::fstat(folder.fd(), &at) != 0 || !mayReshape(now, at)) {
        errno = kFileWithOtherNames;
        return false;
    }
    mode_t mode = (wanted ? *wanted : old->st_mode) & 07777;
    // Root restores owner and group; another user can restore the group alone, and needs no call
    // when it already matches. If that fails, the group's bits are replaced by those of others:
    // 0664 becomes 0644, and 0640 becomes 0600.
    if (now.st_uid != old->st_uid || now.st_gid != old->st_gid) {
        const bool kept = ::geteuid() == 0 ? ::fchown(fd, old->st_uid, old->st_gid) == 0
                          : now.st_gid == old->st_gid || ::fchown(fd, static_cast<uid_t>(-1), old->st_gid) == 0;
        // The group the file has instead gets what everyone gets, never what the old one had.
        if (!kept) mode = (mode & ~mode_t(S_IRWXG)) | ((mode & S_IRWXO) << 3);
    }
    // The mode comes after the change of owner, because fchown can clear the set-user-id and
    // set-group-id bits.
    return ::fchmod(fd, mode) == 0;
}

bool keepWhoMayUse(int fd, const std::filesystem::path& replaced, std::optional<mode_t> wanted) {
    const FileAt at = locateFile(replaced);
    return at && keepWhoMayUse(fd, at.folder, at.name, wanted);
}

int openSharedFile(const std::filesystem::path& file, int flags) {
    const FileAt at = locateFile(file);
    if (!at) return -1;
    // Creation is a separate, exclusive step below, so that a file made here can be told from one
    // that already stood there: only the former is shaped for the group.
    flags &= ~(O_CREAT | O_EXCL);
    // Bounded: the file would have to vanish between each failed creation and the next open.
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (Descriptor fd = at.folder.openFile(at.name, flags)) return fd.release();
        if (errno != ENOENT) return -1;
        if (Descriptor fd = at.folder.openFile(at.name, flags | O_CREAT | O_EXCL, 0666)) {
            shareAsFolder(fd.get(), at.folder.fd());
            return fd.release();
        }
        // EEXIST means that someone else made the file between the two opens, so the next round
        // opens theirs.
        if (errno != EEXIST) return -1;
    }
    return -1;
}

bool makeSharedFolders(const std::filesystem::path& folder, std::error_code& error) {
    error.clear();
    if (folder.empty() || FolderHandle::make(folder)) return true;
    error = std::error_code(errno, std::generic_category());
    return false;
}

namespace {

constexpr std::string_view kTempMarker = ".tmp";

// The pid separates processes, the counter separates calls within one, and the random part helps
// against names left by an earlier process with the same pid. A file a.ini gets a name like
// .a.ini.tmp4711_0_52817. isTempOf parses this form, so the two must change together.
std::string tempNameFor(const std::string& fileName) {
    static std::atomic<unsigned> counter{0};
    static thread_local std::mt19937 random{std::random_device{}()};
    return "." + fileName + std::string(kTempMarker) + std::to_string(::getpid()) + "_" +
           std::to_string(counter.fetch_add(1)) + "_" + std::to_string(random() % 1000000u);
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may take fewer bytes than it was given; the loop goes on with the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::mutex observerMutex;
std::function<void(const std::filesystem::path&)> replaceObserver;

// The observer is copied under the lock and called after its release, so it may itself call
// setReplaceObserver without a deadlock.
void notifyObserver(const std::filesystem::path& temp) {
    std::function<void(const std::filesystem::path&)> observer;
    {
        std::lock_guard<std::mutex> guard(observerMutex);
        observer = replaceObserver;
    }
    if (observer) observer(temp);
}

}  // namespace

void setReplaceObserver(std::function<void(const std::filesystem::path& temp)> observer) {
    std::lock_guard<std::mutex> guard(observerMutex);
    replaceObserver = std::move(observer);
}

bool isTempOf(std::string_view name, std::string_view fileName) {
    const std::string prefix = "." + std::string(fileName) + std::string(kTempMarker);
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    // Three runs of digits joined by two underscores must use up the rest of the name. For a file
    // a, .a.tmp12_0_7 passes, while .a.tmp12_0 and .a.tmp12_0_7x do not. removeLeftTemps deletes
    // by this answer, so a looser match could cost a user's file.
    for (int part = 0; part < 3; ++part) {
        std::size_t digits = 0;
        while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
        if (digits == 0) return false;
        name.remove_prefix(digits);
        if (part < 2) {
            if (name.empty() || name.front() != '_') return false;
            name.remove_prefix(1);
        }
    }
    return name.empty();
}

void removeLeftTemps(const FolderHandle& folder, std::string_view fileName, std::chrono::seconds leftFor) {
    const std::time_t now = std::time(nullptr);
    const auto entries = folder.list();
    // Clean-up is best effort: a folder that cannot be listed ends it, and the write goes on.
    if (!entries) return;
    std::vector<std::string> left;
    for (const FolderHandle::Entry& e : *entries) {
        if (!e.isFile() || !isTempOf(e.name, fileName)) continue;
        // Locks of flock belong to the open file, so this separate open conflicts with a living
        // writer's lock even when that writer is a thread of this process.
        const Descriptor temp = folder.openFile(e.name, O_RDONLY);
        if (!temp) continue;
        struct stat info {};
        // A time stamp may stand a second ahead of std::time (it is finer): with no wait asked,
        // age does not count.
        if (::fstat(temp.get(), &info) == 0 && (leftFor.count() <= 0 || now - info.st_mtime >= leftFor.count()) &&
            ::flock(temp.get(), LOCK_EX | LOCK_NB) == 0)
            left.push_back(e.name);
    }
    for (const std::string& name : left) folder.unlink(name);
}

namespace {

// replaceFile, or with `replace` false createFile.
bool placeThroughTemp(const FolderHandle& folder, const std::string& name, std::string_view text,
                      const BeforeRename& beforeRename, std::chrono::seconds leftFor, std::string* why, bool replace) {
    const auto failed = [&](const std::string& what) {
        // Building the message can change errno, so it is taken first and put back for the caller.
        const int error = errno;
        if (why) *why = what + ": " + std::strerror(error);
        errno = error;
        return false;
    };
    removeLeftTemps(folder, name, leftFor);
    std::string temp;
    Descriptor fd;
    // Only a name already taken is worth another try, with a fresh name; any other failure ends
    // the loop.
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        temp = tempNameFor(name);
        fd = folder.openFile(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (!fd && errno != EEXIST) break;
    }
    if (!fd) {
        // A file to be made is refused as the file itself would be (the folder's reach, its rights).
        if (replace || errno == EEXIST) return failed("cannot make a file in " + folder.path().string());
        const int error = errno;
        if (why) *why = folder.refusal(name, error);
        errno = error;
        return false;
    }
    const std::string target = folder.pathOf(name).string();
    std::string what = "cannot write " + target;
    // The lock comes first so that other writers' clean-up sees the temp as in use. The sync comes
    // before the rename so that, after a crash, the target's name does not stand for text that
    // never reached the disk.
    bool ok = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && writeAll(fd.get(), text) && ::fsync(fd.get()) == 0;
    int saved = errno;
    if (ok) notifyObserver(folder.pathOf(temp));
    // The temp still has mode 0600 and its own name here, so the file appears under the target
    // name with its final rights already set.
    if (ok && beforeRename && !beforeRename(fd.get(), folder, name)) {
        saved = errno;
        ok = false;
        what = "cannot set who may use " + target;
    }
    if (ok && !folder.rename(temp, folder, name, replace)) {
        saved = errno;
        ok = false;
        what = replace ? "cannot replace " + target : "cannot make " + target;
    }
    if (!ok) folder.unlink(temp);
    // Closing releases the temp's lock, now the target's.
    if (!fd.close() && ok) {
        saved = errno;
        ok = false;
    }
    // The unlink and the close may have changed errno; failed reads it for the message.
    errno = saved;
    return ok || failed(what);
}

}  // namespace

bool replaceFile(const FolderHandle& folder, const std::string& name, std::string_view text,
                 const BeforeRename& beforeRename, std::chrono::seconds leftFor, std::string* why) {
    return placeThroughTemp(folder, name, text, beforeRename, leftFor, why, true);
}

bool createFile(const FolderHandle& folder, const std::string& name, std::string_view text,
                const BeforeRename& beforeRename, std::chrono::seconds leftFor, std::string* why) {
    return placeThroughTemp(folder, name, text, beforeRename, leftFor, why, false);
}

bool replaceFile(const std::filesystem::path& target, std::string_view text, const BeforeRename& beforeRename,
                 std::chrono::seconds leftFor, std::string* why) {
    const FileAt at = locateFile(target, why);
    return at && replaceFile(at.folder, at.name, text, beforeRename, leftFor, why);
}

}  // namespace platform
