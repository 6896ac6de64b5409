/*
 * Reads the kernel's lock lists under /proc into records and matches them with files and the
 * processes that have them open. The list names a file by device and inode, and its device can
 * differ from the one fstat gives, so an object's listed numbers are first worked out through the
 * mount table and lines are compared with those. From an object, callers can go on to its lock
 * lines, to the descriptors open on it, or to a direct question to the kernel about one range. A
 * view that can be installed is handed the numbers of lock lines and of objects found through the
 * mount table.
 */
#include "platform/proc_lock_line.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <fstream>
#include <mutex>
#include <tuple>

#include "platform/sysfs_drives.h"

namespace platform::detail {
namespace {

struct View {
    std::mutex mutex;
    ListingView view;
};

View& listingView() {
    // Never destroyed: a look may still run on a thread that outlives the program's end.
    static View* const view = new View;
    return *view;
}

void seenThroughView(unsigned& major, unsigned& minor, unsigned long& inode, bool inList) {
    ListingView view;
    {
        // The view is copied under the mutex and called outside it, so a view may itself call
        // setListingView without deadlock. A view just replaced may still be running on another
        // thread.
        std::lock_guard guard(listingView().mutex);
        view = listingView().view;
    }
    if (view) view(major, minor, inode, inList);
}

// The id of the mount that the descriptor's object lies on, from the descriptor's fdinfo.
std::string mountIdOf(int fd) {
    std::ifstream fdinfo("/proc/self/fdinfo/" + std::to_string(fd));
    for (std::string text; std::getline(fdinfo, text);) {
        std::istringstream fields(text);
        std::string key, id;
        if (fields >> key >> id && key == "mnt_id:") return id;
    }
    return {};
}

// The device the system lists the locks of the mount `id` under; false when it is not found.
bool mountDevice(const std::vector<MountTableEntry>& mounts, const std::string& id, unsigned& major, unsigned& minor) {
    if (id.empty()) return false;
    for (const MountTableEntry& mount : mounts) {
        // The mount table writes device numbers in decimal and the lock lines in hexadecimal:
        // "0:45" here and "00:2d" there are the same device.
        if (mount.id == id) return std::sscanf(mount.number.c_str(), "%u:%u", &major, &minor) == 2;
    }
    return false;
}

void readLines(std::istream& in, const std::string& prefix, std::vector<LockLine>& lines) {
    for (std::string text; std::getline(in, text);) {
        // Tests that the line starts with the prefix; an empty prefix lets each line through.
        if (text.rfind(prefix, 0) != 0) continue;
        std::istringstream fields(text.substr(prefix.size()));
        LockLine line;
        if (parseLockLine(fields, line)) lines.push_back(std::move(line));
    }
}

}  // namespace

void setListingView(ListingView view) {
    std::lock_guard guard(listingView().mutex);
    listingView().view = std::move(view);
}

namespace {

// The object that `fd` is on, its mount looked for in `mounts`.
std::optional<ListedObject> listedObjectAmong(int fd, const std::vector<MountTableEntry>& mounts) {
    ListedObject object;
    if (::fstat(fd, &object.info) != 0) return std::nullopt;
    object.inode = object.info.st_ino;
    if (mountDevice(mounts, mountIdOf(fd), object.major, object.minor)) {
        seenThroughView(object.major, object.minor, object.inode, false);
    } else {
        // Without a mount entry the device of fstat stands in. Both numbers are set anew, as a
        // failed parse may have written one of them, and shared then comes out false.
        object.major = ::major(object.info.st_dev);
        object.minor = ::minor(object.info.st_dev);
    }
    // On btrfs, for one, each subvolume has its own st_dev while the list shows one device for all
    // of them, so files of two subvolumes can have the same listed numbers. Callers must then tell
    // them apart by other means.
    object.shared = object.major != ::major(object.info.st_dev) || object.minor != ::minor(object.info.st_dev);
    return object;
}

// The object at `path` as listedObject() finds it, its mount looked for in `mounts`.
std::optional<ListedObject> listedObjectAmong(const std::filesystem::path& path,
                                              const std::vector<MountTableEntry>& mounts) {
    // O_PATH needs no read permission on the object itself. Going through one descriptor makes the
    // fstat answer and the mount id speak of the same object, even if the path is renamed
    // meanwhile.
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto object = listedObjectAmong(fd, mounts);
    ::close(fd);
    return object;
}

}  // namespace

std::optional<ListedObject> listedObject(const std::filesystem::path& path) {
    return listedObjectAmong(path, readMountTable());
}

std::optional<ListedObject> listedObjectOf(int fd) { return listedObjectAmong(fd, readMountTable()); }

bool parseLockLine(std::istringstream& fields, LockLine& line) {
    std::string number, advisory, device;
    // "1: POSIX ADVISORY WRITE 4242 08:02:131 0 EOF" gives process 4242, device 8:2, inode 131 and
    // a range from 0 to the end. A "->" in second place marks a request still waiting, which holds
    // nothing.
    if (!(fields >> number >> line.kind) || line.kind == "->") return false;
    if (!(fields >> advisory >> line.access >> line.pid >> device >> line.start)) return false;
    if (!(fields >> line.end)) line.end.clear();
    if (std::sscanf(device.c_str(), "%x:%x:%lu", &line.major, &line.minor, &line.inode) != 3) return false;
    seenThroughView(line.major, line.minor, line.inode, true);
    return true;
}

std::vector<LockLine> listedLocks() {
    std::vector<LockLine> all;
    std::ifstream locks("/proc/locks");
    readLines(locks, "", all);
    // Read in pieces while locks come and go, the list may show a lock twice. Two lines alike of
    // one process are one lock (its byte-range locks over one range are one; flocks are told by
    // process); those listed without a process (open-file-description locks) may be two.
    const auto key = [](const LockLine& l) {
        return std::tie(l.kind, l.access, l.pid, l.major, l.minor, l.inode, l.start, l.end);
    };
    // Sorting puts equal lines side by side, as std::unique drops only neighbours. The result is
    // therefore in key order, not in the order of the list.
    std::stable_sort(all.begin(), all.end(), [&](const LockLine& a, const LockLine& b) { return key(a) < key(b); });
    all.erase(std::unique(all.begin(), all.end(),
                          [&](const LockLine& a, const LockLine& b) { return a.pid > 0 && key(a) == key(b); }),
              all.end());
    return all;
}

std::vector<LockLine> locksOn(const ListedObject& object, const std::vector<LockLine>& lines) {
    std::vector<LockLine> found;
    for (const LockLine& line : lines)
        if (sameObject(line, object)) found.push_back(line);
    return found;
}

std::vector<LockLine> locksOn(const ListedObject& object) { return locksOn(object, listedLocks()); }

std::vector<LockLine> descriptorLocks(const std::filesystem::path& process, const std::string& fd) {
    std::vector<LockLine> lines;
    std::ifstream fdinfo(process / "fdinfo" / fd);
    readLines(fdinfo, "lock:", lines);
    return lines;
}

bool sameObject(const LockLine& line, const ListedObject& object) {
    return line.major == object.major && line.minor == object.minor && line.inode == object.inode;
}

bool covers(const LockLine& line, std::int64_t place) {
    try {
        if (std::stoll(line.start) > place) return false;
        // The end is inclusive: a lock from 100 to 199 covers 199 but not 200. An empty or
        // unreadable number throws and counts as not covering.
        return line.end == "EOF" || std::stoll(line.end) >= place;
    } catch (const std::exception&) {
        return false;
    }
}

OpenOfTheNumber openOfTheNumber(pid_t pid, const ListedObject& object) {
    const std::filesystem::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    std::filesystem::directory_iterator fds(descriptors, ec);
    // An unreadable descriptor folder proves nothing about a living process, so only one that has
    // ended is reported as having nothing open.
    if (ec) return processEnded(pid) ? OpenOfTheNumber::None : OpenOfTheNumber::Unseen;
    OpenOfTheNumber open = OpenOfTheNumber::None;
    // Read once for all the descriptors, not again for each.
    const std::vector<MountTableEntry> mounts = readMountTable();
    for (const auto& fd : fds) {
        const auto held = listedObjectAmong(fd.path(), mounts);
        if (!held) continue;
        // st_dev and st_ino identify the object itself, so this match settles the answer at once.
        // A match on the listed numbers alone is only remembered, because a later descriptor may
        // still be on the object.
        if (held->info.st_dev == object.info.st_dev && held->info.st_ino == object.info.st_ino)
            return OpenOfTheNumber::This;
        if (held->major == object.major && held->minor == object.minor && held->inode == object.inode)
            open = OpenOfTheNumber::Another;
    }
    return open;
}

// Signal 0 delivers nothing and only checks for the process. EPERM means it exists under another
// user, hence the test for ESRCH; zero and negative ids would address process groups.
bool processEnded(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

void eachDescriptorOn(const struct stat& info, const DescriptorVisit& visit) {
    std::error_code ec;
    for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = process.path().filename().string();
        // Only all-digit names under /proc are processes, which also keeps std::stol below from
        // meeting text.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code fdError;
        // A process whose descriptors may not be listed is passed over through fdError, and the
        // walk goes on.
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fdError)) {
            struct stat object {};
            if (::stat(fd.path().c_str(), &object) != 0 || object.st_dev != info.st_dev || object.st_ino != info.st_ino)
                continue;
            const std::string name = fd.path().filename().string();
            // A false answer from the visitor ends the whole walk, not just this process. A
            // process with several descriptors on the object is visited once for each.
            if (!visit(static_cast<pid_t>(std::stol(pid)), name, descriptorLocks(process.path(), name))) return;
        }
    }
}

bool rangeLockedOn(int fd, const LockLine& line) {
    struct flock probe {};
    // A write probe conflicts with read and write locks alike. It only asks and takes no lock, and
    // locks held through fd's own open file description do not show up.
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    try {
        probe.l_start = static_cast<off_t>(std::stoll(line.start));
        // A length of 0 means up to the end of the file, however far it grows; a range from 100 to
        // 199 has length 100.
        probe.l_len = line.end == "EOF" ? 0 : static_cast<off_t>(std::stoll(line.end) - probe.l_start + 1);
    } catch (const std::exception&) {
        return true;
    }
    // Unanswered: taken as locked, as the list says.
    return ::fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type != F_UNLCK;
}

}  // namespace platform::detail
