/*
 * Walks paths one component at a time on open descriptors, so that each step starts from the
 * folder already held and not from a name that may meanwhile lead elsewhere. FolderHandle::walk
 * stands behind both open and make: it follows links itself where linkMayBeFollowed allows it, and
 * gives a handle that carries its descriptor, its path and the station's reach. The handle's other
 * methods work on names relative to that descriptor and ask the reach first where one is set. The
 * functions on whole file paths go through locateFile, which splits a path into a folder handle
 * and a last name. Failures travel in errno, partly as codes of the platform's own, and refusal()
 * turns them into text, so errno has to survive from the failing call to that point.
 */
#include "platform/folder_handle.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "platform/describe_files.h"
#include "platform/file_writers.h"
#include "platform/path_form.h"
#include "platform/runtime_folder.h"
#include "platform/shared_files.h"

namespace platform {

namespace fs = std::filesystem;

// The source is left at -1, so one object alone closes the number. The check for self keeps an
// object moved onto itself from closing the descriptor it goes on holding. walk leans on this:
// assigning the next folder closes the one just left.
Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = other.release();
    }
    return *this;
}

Descriptor::~Descriptor() {
    if (m_fd >= 0) ::close(m_fd);
}

int Descriptor::release() { return std::exchange(m_fd, -1); }

// The number is given up before ::close runs, so the destructor does not close it a second time,
// even when ::close reports an error. An empty descriptor counts as closed well.
bool Descriptor::close() {
    const int fd = release();
    return fd < 0 || ::close(fd) == 0;
}

namespace {

// With O_NOFOLLOW a symbolic link fails to open as a folder (ELOOP or ENOTDIR) instead of being
// followed by the kernel, which leaves the choice to walk.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// As the kernel allows on one path.
constexpr int kMaxLinks = 40;
// Folders made on the way that vanish again before they are opened (someone removes them).
constexpr int kMaxMakes = 16;

// A folder this user may search but not read is still a way through.
Descriptor openFolder(int at, const char* name) {
    int fd = ::openat(at, name, kFolderFlags);
    // An O_PATH descriptor serves as the start of further openat and fstat calls, but cannot be
    // read: list() on such a folder fails when it opens "." for reading. When this try fails too,
    // its errno is the one the caller sees.
    if (fd < 0 && errno == EACCES) fd = ::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return Descriptor(fd);
}


std::string linkRefusal(const fs::path& at, const struct stat& link) {
    return at.string() + " is " + describeFile(link) +
           " in a folder other users may write, which is not followed (it could lead to any file of the machine): "
           "remove it, or let this user or root make the link";
}

// `goes` is the phrase for what was wanted, "a folder" or "a file", and is put into "where a file
// goes: remove it".
std::string entryRefusal(const fs::path& at, const struct stat& info, const char* goes) {
    return at.string() + " is " + describeFile(info) + ", where " + goes + " goes: remove it";
}

// The target of the link open (O_PATH) as `link`.
std::optional<std::string> linkTarget(int link) {
    // The empty name makes readlinkat read the very link the descriptor is open on, whatever its
    // name leads to by now. A result that fills the buffer may have been cut short, so it is
    // refused as too long and not followed to a wrong place: 4095 bytes is the longest target
    // taken.
    std::string text(4096, '\0');
    const ssize_t n = ::readlinkat(link, "", text.data(), text.size());
    if (n <= 0 || std::size_t(n) >= text.size()) {
        if (n >= 0) errno = n == 0 ? ENOENT : ENAMETOOLONG;
        return std::nullopt;
    }
    text.resize(std::size_t(n));
    return text;
}

// The components of `path` in the order they are taken, last first (a stack).
void pushParts(std::vector<std::string>& stack, const fs::path& path) {
    // "a/b/c" is pushed as c, b, a, so that the back of the stack is a. Parts pushed later come
    // off first: a link to "x/y" met with "c" still waiting gives x, y, c. The root is dropped
    // here, so for an absolute path the caller has to start at "/" itself.
    std::vector<std::string> parts;
    for (const auto& part : path.relative_path()) parts.push_back(part.string());
    stack.insert(stack.end(), parts.rbegin(), parts.rend());
}

mode_t typeOf(unsigned char type) {
    switch (type) {
        case DT_REG: return S_IFREG;
        case DT_DIR: return S_IFDIR;
        case DT_LNK: return S_IFLNK;
        case DT_FIFO: return S_IFIFO;
        case DT_SOCK: return S_IFSOCK;
        case DT_CHR: return S_IFCHR;
        case DT_BLK: return S_IFBLK;
        // Some file systems do not tell the type in the listing; 0 makes list() ask stat for it.
        default: return 0;
    }
}

}  // namespace

// Copies from the current offset of `from` to its end. A short write goes on at `done`, and a
// write of no bytes is turned into ENOSPC, so that the loop ends with a reason and does not spin.
// On false, what was written so far stays in `to`.
bool copyBytes(int from, int to) {
    std::vector<char> buffer(std::size_t(1) << 16);
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buffer.data() + done, std::size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                if (w == 0) errno = ENOSPC;
                return false;
            }
            done += w;
        }
    }
}

// Goes up from the full path to the first folder that opens, and puts the names passed on the way
// behind the place it was reached at. For /a/b/c where /a alone exists and is a link to /x,
// `missing` grows to c and then b/c, which gives /x/b/c. An error that does not mean "not there",
// such as a refused link or a closed folder, gives the absolute path back unresolved.
fs::path resolvedPath(const fs::path& path) {
    const fs::path absolute = normalAbsolute(path);
    fs::path missing;
    for (fs::path at = absolute;; at = at.parent_path()) {
        if (const FolderHandle folder = FolderHandle::open(at)) return (folder.reached() / missing).lexically_normal();
        if (errno != ENOENT && errno != ENOTDIR) return absolute;
        if (at == at.parent_path()) return absolute;
        missing = missing.empty() ? at.filename() : at.filename() / missing;
    }
}

// A link of this user or of root may be followed in any folder. One of another user is followed
// where nobody but root and this user may write the folder now.
bool linkMayBeFollowed(int folder, const struct stat& link) {
    return link.st_uid == ::geteuid() || link.st_uid == 0 || !othersMayWrite(folder);
}

// A link count above 1 means a file has another name, perhaps in a place this user does not know
// of, so changing it here would change it there too. Folders are let through whatever their count,
// because on many file systems it rises with their subfolders.
bool mayReshape(const struct stat& file, int folder) {
    return S_ISDIR(file.st_mode) || file.st_nlink <= 1 || !othersMayWrite(folder);
}

// A descriptor that cannot be looked at gives false, so doubt ends in no change.
bool mayReshape(int fd, int folderFd) {
    struct stat file {}, folder {};
    return ::fstat(fd, &file) == 0 && ::fstat(folderFd, &folder) == 0 && mayReshape(file, folderFd);
}

// A folder that cannot be looked at counts as writable by others. Its owner matters where that is
// neither root nor this user: for a process of uid 1000, a folder of uid 1000 with mode 0755 gives
// false, while mode 0775 gives true through the group, even if the group has no other member.
bool othersMayWrite(int folder, bool standing) {
    struct stat info {};
    if (::fstat(folder, &info) != 0) return true;
    const FileWriters writers = writersOf(info, carriesAccessAcl(folder), standing);
    return (writers.owner && info.st_uid != ::geteuid()) || writers.group || writers.everyone();
}

// Keeps the components still to take on a stack and the folder reached so far in `at`. Each round
// opens one name below `at`, and then moves on, makes the folder, takes the name again, or
// replaces a link by the parts of its target. Links, makes and swaps are each counted against a
// limit, so that a tree that keeps changing cannot hold the loop. An empty handle means failure,
// with the reason in errno and, where asked for, in `why`.
FolderHandle FolderHandle::walk(const fs::path& path, const Walk& how, std::string* why) {
    // errno is set last, since building or assigning the text may change it. This form returns
    // false for the checks below; `fail` wraps it to return an empty handle.
    const auto refuse = [&](int error, const std::string& text) {
        if (why) *why = text;
        errno = error;
        return false;
    };
    const auto fail = [&](int error, const std::string& text) {
        refuse(error, text);
        return FolderHandle();
    };
    if (path.empty()) return fail(ENOENT, "no folder named");
    // Reached as the station's group would reach it, from / on; what the runtime folder holds from
    // that folder on, as this user's own.
    std::shared_ptr<const StationReach> reach = how.own ? nullptr : stationReach();
    std::error_code ec;
    // With a reach, a relative path is made absolute, so that the folders above the current one
    // are checked too: "data" in /srv/app is walked as srv, app, data. Without one the walk starts
    // at the current folder and needs no access to those above it.
    fs::path way = reach ? fs::absolute(path, ec) : path;
    Descriptor at;
    fs::path reached;
    if (const auto below = reach ? belowRuntimeFolder(normalAbsolute(path)) : std::nullopt) {
        FolderHandle own = openRuntimeFolder(why);
        if (!own) return {};
        at = std::move(own.m_fd);
        reached = own.m_reached;
        way = *below;
        // From here on groupMay lets everything pass, and the handle made at the end carries no
        // reach, so what is opened through it is not checked against the station's group either.
        reach = nullptr;
    } else {
        reached = way.is_absolute() ? fs::path("/") : fs::path(".");
        at = Descriptor(::open(reached.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!at) return fail(errno, reached.string() + ": " + std::strerror(errno));
    }
    const auto groupMay = [&](int fd, const fs::path& here, StationReach::Need need) {
        struct stat info {};
        if (!reach || (::fstat(fd, &info) == 0 && reach->may(info, need))) return true;
        return refuse(kClosedToStation, reach->refusal(here, info, need));
    };
    // Each folder the walk passes is looked at by the visitor, then by the station's reach.
    const auto passes = [&](int fd, const fs::path& here) {
        struct stat info {};
        if (how.visit && ::fstat(fd, &info) != 0) return refuse(errno, here.string() + ": " + std::strerror(errno));
        // A visitor that refuses has to set errno and `why` itself: both go to the caller as it
        // left them.
        if (how.visit && !(*how.visit)({here, fd, info}, why)) return false;
        return groupMay(fd, here, StationReach::Need::Search);
    };
    // The folder the walk starts from is looked at like the ones below it.
    if (!passes(at.get(), reached)) return {};
    std::vector<std::string> stack;
    pushParts(stack, way);
    int links = 0, makes = 0, swaps = 0;
    while (!stack.empty()) {
        const std::string name = std::move(stack.back());
        stack.pop_back();
        // ".." is not skipped or worked out from the text: it is opened like a name, so behind a
        // link it leads to the real parent of the folder the link went to.
        if (name.empty() || name == ".") continue;
        const fs::path here = reached / name;
        if (Descriptor next = openFolder(at.get(), name.c_str())) {
            // `at` moves on once the checks have passed; until then it still holds the parent.
            if (!passes(next.get(), here)) return {};
            at = std::move(next);
            reached = here;
            continue;
        }
        // Kept at once, because the calls below overwrite errno while the choice between the cases
        // still hangs on it.
        const int error = errno;
        if (error == ENOENT && how.make && ++makes <= kMaxMakes) {
            // Making needs more of the parent than the search right it was passed with, so the
            // reach is asked again.
            if (!groupMay(at.get(), reached, StationReach::Need::Make)) return {};
            if (::mkdirat(at.get(), name.c_str(), how.mode) == 0) {
                // A folder this call made is handed to shareAsFolder; one that another process
                // made first (EEXIST) is left as it is.
                if (const Descriptor made = openFolder(at.get(), name.c_str())) shareAsFolder(made.get(), at.get());
            } else if (errno != EEXIST) {
                return fail(errno, "cannot make " + here.string() + ": " + std::strerror(errno));
            }
            // The name goes back on the stack, so a new folder is opened and checked by the same
            // steps as one that stood there before.
            stack.push_back(name);
            continue;
        }
        if (error != ELOOP && error != ENOTDIR) return fail(error, here.string() + ": " + std::strerror(error));
        // Something else than a folder stands there: a link is followed where it may be.
        const Descriptor node(::openat(at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (!node || ::fstat(node.get(), &info) != 0) return fail(errno, here.string() + ": " + std::strerror(errno));
        if (S_ISDIR(info.st_mode)) {
            // A folder again: what stood there a moment ago was swapped for it. Taken as it is now,
            // unless it keeps changing.
            if (++swaps > kMaxMakes)
                return fail(error, here.string() + " keeps changing while it is opened (a folder, then " +
                                       (error == ELOOP ? "a symbolic link" : "no folder") + "): another user who may write " +
                                       reached.string() + " is changing it; try again once it stands still");
            stack.push_back(name);
            continue;
        }
        if (!S_ISLNK(info.st_mode)) return fail(ENOTDIR, entryRefusal(here, info, "a folder"));
        // The visitor sees a link before it is known whether it may be followed, with a descriptor
        // of the link and not of its target.
        if (how.visit && !(*how.visit)({here, node.get(), info}, why)) return {};
        if (!linkMayBeFollowed(at.get(), info)) return fail(ELOOP, linkRefusal(here, info));
        if (++links > kMaxLinks) return fail(ELOOP, here.string() + ": " + std::strerror(ELOOP));
        const auto target = linkTarget(node.get());
        if (!target) return fail(errno, here.string() + ": " + std::strerror(errno));
        const fs::path to(*target);
        // An absolute target starts over at "/", which is checked again like the first start. A
        // relative one goes on from `at`, which still is the folder that holds the link.
        if (to.is_absolute()) {
            at = Descriptor(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            reached = "/";
            if (!at) return fail(errno, "/: " + std::string(std::strerror(errno)));
            if (!passes(at.get(), reached)) return {};
        }
        // The target's parts go on top of what is left of the path, so the rest is taken below the
        // place the link leads to. Links inside the target pass through the same checks and the
        // same count.
        pushParts(stack, to);
    }
    FolderHandle reachedFolder(std::move(at), path, std::move(reach));
    // Taking out ".." by text alone is right here because links were replaced by their targets on
    // the way: for /a/l/f with l leading to "../b", the walk collects /a/../b/f, which becomes
    // /b/f.
    reachedFolder.m_reached = reached.lexically_normal();
    return reachedFolder;
}

FolderHandle FolderHandle::open(const fs::path& path, std::string* why) { return walk(path, {}, why); }

FolderHandle FolderHandle::open(const fs::path& path, const StepVisit& visit, std::string* why) {
    return walk(path, {.visit = &visit}, why);
}

FolderHandle FolderHandle::make(const fs::path& path, std::string* why, mode_t mode) {
    return walk(path, {.make = true, .mode = mode}, why);
}

// Does not follow a link: one that stands at `name` fails with ELOOP or ENOTDIR, which removeTree
// counts on. `name` has to be a single component, since O_NOFOLLOW speaks for the last one alone.
FolderHandle FolderHandle::child(std::string_view name) const {
    const std::string n(name);
    Descriptor fd = openFolder(m_fd.get(), n.c_str());
    if (!fd) return {};
    FolderHandle folder(std::move(fd), pathOf(name), m_reach);
    if (!folder.reachAllows(StationReach::Need::Search)) return {};
    return folder;
}

// Without a reach the system's own answer is enough. With one, a folder that cannot be looked at
// counts as closed.
bool FolderHandle::reachAllows(StationReach::Need need) const {
    struct stat info {};
    if (!m_reach || (::fstat(m_fd.get(), &info) == 0 && m_reach->may(info, need))) return true;
    errno = kClosedToStation;
    return false;
}

// A folder already there is a failure (EEXIST) and is not opened. If the new folder cannot be
// opened afterwards, it stays on disk and the handle is empty.
FolderHandle FolderHandle::makeChild(std::string_view name, mode_t mode, bool shared) const {
    const std::string n(name);
    if (!reachAllows(StationReach::Need::Make) || ::mkdirat(m_fd.get(), n.c_str(), mode) != 0) return {};
    FolderHandle made = child(name);
    if (made && shared) shareAsFolder(made.fd(), m_fd.get());
    return made;
}

Descriptor FolderHandle::openFile(std::string_view name, int flags, mode_t mode) const {
    // A plain O_CREAT does not tell whether the file was made or found, yet openEntry checks a
    // found file against the reach and not one it made. The call is therefore split into opening
    // and making with O_EXCL.
    if (m_reach && (flags & O_CREAT) != 0 && (flags & O_EXCL) == 0) return makeOrOpen(name, flags & ~O_CREAT, mode);
    return openEntry(name, flags, mode, m_reach.get());
}

// Keeps the access mode alone, so a lock file is neither made nor truncated here, and passes no
// reach. The checks for a regular file and for other names still hold.
Descriptor FolderHandle::openLockFile(std::string_view name, int flags) const {
    return openEntry(name, flags & O_ACCMODE, 0, nullptr);
}

Descriptor FolderHandle::makeOrOpen(std::string_view name, int flags, mode_t mode) const {
    // Bounded: the file would have to vanish and come back between the two every time.
    for (int attempt = 0; attempt < 16; ++attempt) {
        // ENOENT here leads on to making the file, and EEXIST below leads back to opening it, as
        // when another process makes it between the two calls. Any other result, good or bad, is
        // final.
        if (Descriptor fd = openEntry(name, flags, mode, m_reach.get()); fd || errno != ENOENT) return fd;
        if (Descriptor fd = openEntry(name, flags | O_CREAT | O_EXCL, mode, m_reach.get()); fd || errno != EEXIST)
            return fd;
    }
    return {};
}

// Opens first and judges afterwards, on the descriptor, so that the checks speak of the file that
// will be used. O_NONBLOCK keeps the open from waiting at a FIFO before its type is known, and
// O_NOCTTY keeps a terminal from becoming the process's own.
Descriptor FolderHandle::openEntry(std::string_view name, int flags, mode_t mode, const StationReach* reach) const {
    const std::string n(name);
    if (reach && (flags & O_CREAT) != 0 && !reachAllows(StationReach::Need::Make)) return {};
    // Truncated only once it is known to be what may be written.
    Descriptor fd(
        ::openat(m_fd.get(), n.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode));
    if (!fd) {
        // A FIFO without a reader refuses a writer that does not wait.
        const int error = errno;
        const auto there = error == ENXIO ? stat(name) : std::nullopt;
        errno = there && !S_ISREG(there->st_mode) ? kNotARegularFile : error;
        return {};
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return {};
    if (!S_ISREG(info.st_mode)) {
        errno = S_ISDIR(info.st_mode) ? EISDIR : kNotARegularFile;
        return {};
    }
    const bool writes = (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0;
    // Truncating counts as writing, even with O_RDONLY. A file with two names in a folder of mode
    // 0777 is refused for writing, yet may still be opened for reading.
    if (writes && info.st_nlink > 1 && othersMayWrite(m_fd.get())) {
        errno = kFileWithOtherNames;
        return {};
    }
    // One this call made (O_EXCL) is this process's own; any other only as the group may use it.
    const bool reads = (flags & O_ACCMODE) != O_WRONLY;
    // O_RDWR sets both `reads` and `writes`, so it needs both rights.
    if (reach && (flags & O_EXCL) == 0 &&
        ((reads && !reach->may(info, StationReach::Need::Read)) ||
         (writes && !reach->may(info, StationReach::Need::Write)))) {
        errno = kClosedToStation;
        return {};
    }
    if ((flags & O_TRUNC) && ::ftruncate(fd.get(), 0) != 0) return {};
    // O_NONBLOCK was added for the open alone; a caller that did not ask for it gets a descriptor
    // that waits as usual.
    if (!(flags & O_NONBLOCK)) {
        const int status = ::fcntl(fd.get(), F_GETFL);
        if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return {};
    }
    return fd;
}

// Tells of a link itself, not of what it leads to.
std::optional<struct stat> FolderHandle::stat(std::string_view name) const {
    struct stat info {};
    if (::fstatat(m_fd.get(), std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return info;
}

// Both folders lose or gain a name, so both have to allow Change. Without `replace`, a `toName`
// that already stands fails with EEXIST, in one step with the rename.
bool FolderHandle::rename(std::string_view name, const FolderHandle& to, std::string_view toName, bool replace) const {
    if (!reachAllows(StationReach::Need::Change) || !to.reachAllows(StationReach::Need::Change)) return false;
    return ::renameat2(m_fd.get(), std::string(name).c_str(), to.fd(), std::string(toName).c_str(),
                       replace ? 0 : RENAME_NOREPLACE) == 0;
}

bool FolderHandle::link(std::string_view name, const FolderHandle& to, std::string_view toName) const {
    if (!to.reachAllows(StationReach::Need::Make)) return false;
    if (m_reach) {
        // A second name is given, as the system gives it to a user, only to a file of its own or
        // one it may read and write.
        const auto info = stat(name);
        // A name that cannot be looked at passes these checks and is left to linkat to report.
        if (info && !S_ISREG(info->st_mode)) {
            errno = kNotARegularFile;
            return false;
        }
        if (info && info->st_uid != ::geteuid() &&
            !(m_reach->may(*info, StationReach::Need::Read) && m_reach->may(*info, StationReach::Need::Write))) {
            errno = kClosedToStation;
            return false;
        }
    }
    return ::linkat(m_fd.get(), std::string(name).c_str(), to.fd(), std::string(toName).c_str(), 0) == 0;
}

bool FolderHandle::unlink(std::string_view name) const {
    if (!reachAllows(StationReach::Need::Change)) return false;
    return ::unlinkat(m_fd.get(), std::string(name).c_str(), 0) == 0;
}

bool FolderHandle::removeFolder(std::string_view name) const {
    if (!reachAllows(StationReach::Need::Change)) return false;
    return ::unlinkat(m_fd.get(), std::string(name).c_str(), AT_REMOVEDIR) == 0;
}

// Removes whatever stands at `name`, and a name that is already gone counts as removed. Unlinking
// comes first, so a link is removed and not entered; EISDIR or EPERM then hints at a folder, which
// is emptied through its own descriptor and removed last.
bool FolderHandle::removeTree(std::string_view name) const {
    if (unlink(name) || errno == ENOENT) return true;
    if (errno != EISDIR && errno != EPERM) return false;
    const FolderHandle folder = child(name);
    if (!folder) {
        // No longer a folder: whatever stands there now is a name to remove.
        if (errno == ELOOP || errno == ENOTDIR) return unlink(name) || errno == ENOENT;
        return errno == ENOENT;
    }
    // One entry that stays does not stop the others from being removed. The first error is kept
    // because the last step would otherwise report just that the folder is not empty.
    int first = 0;
    if (const auto entries = folder.list()) {
        for (const Entry& e : *entries)
            if (!folder.removeTree(e.name) && first == 0) first = errno;
    } else {
        first = errno;
    }
    // The folder's own removal decides: if it works, earlier errors no longer matter.
    if (removeFolder(name) || errno == ENOENT) return true;
    if (first != 0) errno = first;
    return false;
}

std::optional<std::vector<FolderHandle::Entry>> FolderHandle::list() const {
    if (!reachAllows(StationReach::Need::List)) return std::nullopt;
    // A description of its own: the listing starts at the beginning whoever listed before.
    const int fd = ::openat(m_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // On success the stream owns `fd` and closes it in closedir; on failure it has to be closed
    // here.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return std::nullopt;
    }
    std::vector<Entry> entries;
    errno = 0;
    // readdir returns null both at the end and on an error, and errno alone tells them apart. It
    // is cleared before the loop and again after each entry, since the stat below may have set it.
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        mode_t type = typeOf(e->d_type);
        if (type == 0)
            if (const auto info = stat(name)) type = info->st_mode & S_IFMT;
        entries.push_back({name, type});
        errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    // An error halfway gives no list at all, so a caller does not take a part for the whole.
    if (error != 0) {
        errno = error;
        return std::nullopt;
    }
    return entries;
}

// Visits a folder before those below it, with entries listed before the visit: a subfolder the
// visitor removes is still tried and then counts as a failure. Failures do not stop the walk;
// false comes with the first errno. One descriptor stays open for each level of depth.
bool FolderHandle::forEachFolder(const Visit& visit) const {
    const auto entries = list();
    if (!entries) return false;
    visit(*this, *entries);
    bool whole = true;
    int first = 0;
    for (const Entry& e : *entries) {
        if (!e.isFolder()) continue;
        const FolderHandle below = child(e.name);
        if (!below || !below.forEachFolder(visit)) {
            if (whole) first = errno;
            whole = false;
        }
    }
    if (!whole) errno = first;
    return whole;
}

// Asks that the folder's entries, such as a finished rename, be written to disk. A folder held by
// O_PATH alone cannot be synced and gives false.
bool FolderHandle::sync() const { return ::fsync(m_fd.get()) == 0; }

// Explains `error` by looking at `name` once more, so it tells of what stands there now. The cases
// go from the station's reach to links, other kinds of file and files with more names. An error
// that no longer fits falls through to "changed while it was opened": after ELOOP, a regular file
// found now was a symbolic link before. Its own calls may change errno, so callers keep theirs.
std::string FolderHandle::refusal(std::string_view name, int error) const {
    const fs::path at = pathOf(name);
    const auto there = stat(name);
    if (m_reach && error == kClosedToStation) {
        struct stat folder {};
        if (there && S_ISREG(there->st_mode) && !m_reach->may(*there, StationReach::Need::Read))
            return m_reach->refusal(at, *there, StationReach::Need::Read);
        if (there && S_ISREG(there->st_mode) && !m_reach->may(*there, StationReach::Need::Write))
            return m_reach->refusal(at, *there, StationReach::Need::Write);
        // The file itself was not the reason, so the folder is asked, and the first right it does
        // not give is named.
        if (::fstat(m_fd.get(), &folder) == 0)
            for (const auto need : {StationReach::Need::Search, StationReach::Need::Make, StationReach::Need::Change})
                if (!m_reach->may(folder, need)) return m_reach->refusal(m_path, folder, need);
    }
    if (there && S_ISLNK(there->st_mode) && (error == ELOOP || error == ENOTDIR)) {
        // The same link is told of in two ways: as not followed where others may write the folder,
        // and elsewhere as standing in the place of a file or folder.
        if (othersMayWrite(m_fd.get())) return linkRefusal(at, *there);
        return entryRefusal(at, *there, error == ENOTDIR ? "a folder" : "a file");
    }
    if (there && !S_ISREG(there->st_mode) && (error == kNotARegularFile || error == EISDIR || error == ELOOP))
        return entryRefusal(at, *there, "a file");
    if (there && S_ISREG(there->st_mode) && error == kFileWithOtherNames)
        return at.string() + " is " + describeFile(*there) + ", with " + std::to_string(there->st_nlink) +
               " names, in a folder other users may write, which is not written (another name of it could be a hard "
               "link another user made to a file they may not write): remove it";
    if (there && !S_ISDIR(there->st_mode) && error == ENOTDIR) return entryRefusal(at, *there, "a folder");
    // What stood there at the open is not what stands there now: it was swapped meanwhile.
    const char* was = error == ELOOP                 ? "a symbolic link"
                      : error == kNotARegularFile    ? "no regular file"
                      : error == EISDIR              ? "a folder"
                      : error == ENOTDIR             ? "no folder"
                      : error == kFileWithOtherNames ? "a file with more than one name"
                                                     : nullptr;
    if (was) {
        const bool shared = othersMayWrite(m_fd.get());
        return at.string() + " changed while it was opened (it was " + was + ", now " +
               (there ? "it is " + describeFile(*there) : std::string("nothing stands there")) + "): " +
               (shared ? "another user who may write " + m_path.string() + " is changing it; " : "") +
               "try again once it stands still" +
               (shared ? ", or name a file in a folder only this user and root may write" : "");
    }
    return at.string() + ": " + std::strerror(error);
}

// Splits a path into its opened folder and last name without opening the file, so the file need
// not exist. With `followLast` a link at the last name is followed round by round: /a/l leading to
// "b/f" becomes /a/b/f, which gives the folder /a/b and the name f. A path or target that ends in
// "/", "." or ".." names no file and gives EISDIR.
FileAt locateFile(const fs::path& file, std::string* why, bool followLast, const FolderHandle::StepVisit& visit) {
    fs::path current = withoutTrailingSeparator(file);
    for (int links = 0;; ++links) {
        const std::string name = current.filename().string();
        if (name.empty() || name == "." || name == "..") {
            if (why) *why = file.string() + ": no file named";
            errno = EISDIR;
            return {};
        }
        const fs::path in = current.has_parent_path() ? current.parent_path() : ".";
        FolderHandle folder = visit ? FolderHandle::open(in, visit, why) : FolderHandle::open(in, why);
        if (!folder) return {};
        if (!followLast) return {std::move(folder), name};
        const Descriptor node(::openat(folder.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        // Nothing there, or something other than a link, ends the search: the caller's own open or
        // making then reports what is wrong.
        if (!node || ::fstat(node.get(), &info) != 0 || !S_ISLNK(info.st_mode))
            return {std::move(folder), name};
        if (visit && !visit({folder.reached() / name, node.get(), info}, why)) return {};
        // `links` counts those already followed, so 40 are taken and the next one is refused. Both
        // reasons give ELOOP; the text tells them apart.
        if (!linkMayBeFollowed(folder.fd(), info) || links >= kMaxLinks) {
            if (why)
                *why = links >= kMaxLinks ? current.string() + ": " + std::strerror(ELOOP) : linkRefusal(current, info);
            errno = ELOOP;
            return {};
        }
        const auto target = linkTarget(node.get());
        if (!target) {
            if (why) *why = current.string() + ": " + std::strerror(errno);
            return {};
        }
        // Joined to the folder's path without taking out "..", because the next round walks it and
        // finds the real parent even where a part before it is a link.
        current = fs::path(*target).is_absolute() ? fs::path(*target) : folder.path() / *target;
    }
}

Descriptor openFileAt(const fs::path& file, int flags, mode_t mode, std::string* why, bool followLast) {
    const FileAt at = locateFile(file, why, followLast);
    if (!at) return {};
    Descriptor fd = at.folder.openFile(at.name, flags, mode);
    if (!fd && why) {
        // refusal() makes calls of its own, so errno is kept across it.
        const int error = errno;
        *why = at.folder.refusal(at.name, error);
        errno = error;
    }
    return fd;
}

std::optional<std::string> readFileAt(const fs::path& file, std::size_t limit, std::string* why, bool followLast) {
    const FileAt at = locateFile(file, why, followLast);
    if (!at) return std::nullopt;
    const Descriptor fd = at.folder.openFile(at.name, O_RDONLY);
    if (!fd) {
        const int error = errno;
        if (why) *why = at.folder.refusal(at.name, error);
        errno = error;
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (why) *why = "cannot read " + at.path().string() + ": " + std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0) return text;
        text.append(buffer, std::size_t(n));
        // Looked at after each piece, so at most one buffer more than `limit` is held. A file of
        // exactly `limit` bytes is accepted.
        if (text.size() > limit) {
            if (why) *why = at.path().string() + " is longer than " + std::to_string(limit) + " bytes";
            errno = EFBIG;
            return std::nullopt;
        }
    }
}

// Adds up the lengths files report, not the disk space they take. A folder that cannot be opened
// or listed adds nothing, and a file with two names below `folder` counts twice.
std::uint64_t bytesOfFilesUnder(const fs::path& folder) {
    std::uint64_t bytes = 0;
    if (const FolderHandle top = FolderHandle::open(folder))
        top.forEachFolder([&](const FolderHandle& at, const std::vector<FolderHandle::Entry>& entries) {
            for (const FolderHandle::Entry& e : entries) {
                // A link to a file is counted where it may be followed (as a copy would take it).
                const FileAt file = e.type == S_IFLNK ? locateFile(at.pathOf(e.name), nullptr, true) : FileAt{};
                const auto info = e.isFile() ? at.stat(e.name) : file ? file.folder.stat(file.name) : std::nullopt;
                if (info && S_ISREG(info->st_mode)) bytes += std::uint64_t(info->st_size);
            }
        });
    return bytes;
}

// Gone already is as good as removed, also where a folder on the way is missing. Any other failure
// to reach the folder gives false.
bool unlinkAt(const fs::path& path) {
    const FileAt at = locateFile(path);
    if (!at) return errno == ENOENT;
    return at.folder.unlink(at.name) || errno == ENOENT;
}

bool removeTreeAt(const fs::path& path) {
    const FileAt at = locateFile(path);
    if (!at) return errno == ENOENT;
    return at.folder.removeTree(at.name);
}

// Missing and out of reach both give an empty result; errno tells which it was.
std::optional<struct stat> statAt(const fs::path& path) {
    const FileAt at = locateFile(path);
    if (!at) return std::nullopt;
    return at.folder.stat(at.name);
}

}  // namespace platform
