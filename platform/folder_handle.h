#pragma once
// Acting inside a folder that other users may write, by descriptor instead of by name.
//
// Whoever may write a folder may put, between two calls that name the same entry, a symbolic
// link to any file of the machine at that entry, or a FIFO that a reader waits on for ever. So
// a folder is opened once, step by step, and everything in it is done relative to that
// descriptor: an entry is opened without following a link (a FIFO without waiting, and refused
// unless it is a regular file), its mode and owner set on the descriptor, and a tree walked and
// removed folder by folder, never through a link and never opening a file.
//
// The way to a folder from "/" (or the current folder, for a relative path) may pass symbolic
// links: one is followed where no other user may have put it, that is in a folder only this user
// and root may write, or when the link itself is this user's or root's; any other is refused
// (ELOOP) with what stands there and what to do.
//
// A program with root's rights on a station whose settings others may write walks, opens, makes
// and removes only as the station's group may (station_reach.h): the rest is refused with EACCES
// (kClosedToStation), the refusal saying what the group may not do there. Its own runtime folder
// is the exception: a walk to what it holds starts from that folder, opened and checked as this
// user's alone (runtime_folder.h), and reaches it with the program's own rights.
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/station_reach.h"

namespace platform {

// An open descriptor, closed with its owner.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : m_fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : m_fd(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    ~Descriptor();

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    explicit operator bool() const { return valid(); }
    int release();
    // Closes it now; false (errno set) when the close reports a write error.
    bool close();

private:
    int m_fd = -1;
};

// What openFile refuses that is not a regular file, beside ELOOP for a symbolic link.
inline constexpr int kNotARegularFile = EINVAL;
// What openFile refuses to write in a folder other users may write: a file with other names too.
// Where the system lets anyone make a hard link to a file they may not write (protected_hardlinks
// off), such a name could be one to any file on the folder's disk.
inline constexpr int kFileWithOtherNames = EMLINK;
// What a walk or an open refuses that the station's group may not do (station_reach.h).
inline constexpr int kClosedToStation = EACCES;

class FolderHandle {
public:
    struct Entry {
        std::string name;
        mode_t type = 0;  // S_IFREG, S_IFDIR, S_IFLNK ... as the folder lists it
        bool isFolder() const { return type == S_IFDIR; }
        bool isFile() const { return type == S_IFREG; }
    };

    // A step of a walk by name (open, make, locateFile): a folder it passes or arrives at, from
    // the first ("/", or "." for a relative path) on, or a symbolic link on its way.
    struct Step {
        const std::filesystem::path& at;  // as the walk reached it, the links before it resolved
        int fd;                           // open on it (on a link, a path descriptor)
        const struct stat& info;
    };
    // Looks at a step before the walk takes it (and before the station's reach looks): false ends
    // the walk there, refused with the errno it set and what it put in *why.
    using StepVisit = std::function<bool(const Step& step, std::string* why)>;

    FolderHandle() = default;

    // The folder at `path`, reached as the header says. Invalid with errno (ELOOP for a link
    // refused, ENOTDIR for something else where a folder goes) and, in *why, a sentence that
    // names what stands there, whose it is and what to do.
    static FolderHandle open(const std::filesystem::path& path, std::string* why = nullptr);
    // The same, `visit` looking at each step.
    static FolderHandle open(const std::filesystem::path& path, const StepVisit& visit, std::string* why = nullptr);
    // The same, making the folders that are missing (as create_directories), each with `mode`
    // less the umask and shaped by shareAsFolder for the folder it is made in.
    static FolderHandle make(const std::filesystem::path& path, std::string* why = nullptr, mode_t mode = 0777);

    bool valid() const { return m_fd.valid(); }
    explicit operator bool() const { return valid(); }
    int fd() const { return m_fd.get(); }
    // The path it was reached by, for messages.
    const std::filesystem::path& path() const { return m_path; }
    // Where the walk that opened it arrived, the links it followed resolved (empty for a child).
    const std::filesystem::path& reached() const { return m_reached; }
    std::filesystem::path pathOf(std::string_view name) const { return m_path / std::string(name); }

    // The folder `name` in it, never through a link (ELOOP) or onto something else (ENOTDIR).
    FolderHandle child(std::string_view name) const;
    // Makes the folder `name` in it (EEXIST when anything stands there) with `mode` less the
    // umask, shaped by shareAsFolder when `shared`, and opens it.
    FolderHandle makeChild(std::string_view name, mode_t mode, bool shared = true) const;
    // Opens the file `name` with `flags` (O_RDONLY, O_WRONLY or O_RDWR, with O_CREAT, O_EXCL,
    // O_TRUNC, O_APPEND as wanted; a new one gets `mode` less the umask), never through a link
    // (ELOOP), never waiting on a FIFO; anything but a regular file is refused (EISDIR for a
    // folder, kNotARegularFile for the rest), and so is, for writing or truncating in a folder
    // other users may write, a file with more than one name (kFileWithOtherNames). The
    // descriptor blocks as usual.
    Descriptor openFile(std::string_view name, int flags, mode_t mode = 0600) const;
    // Opens the lock file `name` for its lock (a flock, which reads and writes nothing of it) with
    // the access `flags` name (O_RDWR or O_RDONLY), as openFile opens what stands there: a lock
    // file itself is the program's own, whatever the station's group may do with it (its folder
    // is reached as the group would reach it); from then on it is known by its descriptor.
    Descriptor openLockFile(std::string_view name, int flags) const;
    // What stands at `name`, not followed; none with errno.
    std::optional<struct stat> stat(std::string_view name) const;
    // Renames `name` to `toName` in `to` (this folder or another on the same disk); with
    // `replace` false, EEXIST when anything stands there.
    bool rename(std::string_view name, const FolderHandle& to, std::string_view toName, bool replace = true) const;
    // A second name `toName` in `to` for the file `name` (a link at `name` is not followed).
    bool link(std::string_view name, const FolderHandle& to, std::string_view toName) const;
    // Removes the name `name` (a file, link, FIFO ...; never what a link leads to).
    bool unlink(std::string_view name) const;
    // Removes the empty folder `name`.
    bool removeFolder(std::string_view name) const;
    // Removes `name` with all it holds, folder by folder through descriptors: a link is removed
    // as a name, never followed, and no file is opened. True when nothing stands at `name` any
    // more (also when nothing stood there); false with errno of the first failure, the rest
    // removed as far as it could be.
    bool removeTree(std::string_view name) const;
    // Every entry but "." and "..", in the folder's order; none with errno when it cannot be read.
    std::optional<std::vector<Entry>> list() const;
    // Calls `visit` with this folder and its entries, then with each folder below it and its
    // entries, reached through descriptors (never through a link). False with errno when a
    // folder could not be opened or listed; the walk goes on with the others.
    using Visit = std::function<void(const FolderHandle& folder, const std::vector<Entry>& entries)>;
    bool forEachFolder(const Visit& visit) const;
    // Its entries written out (fsync).
    bool sync() const;

    // "<path> is a symbolic link of user lkuser2 (uid 1002), which is not followed: remove it
    // ..." for an entry refused with `error` (ELOOP, ENOTDIR, EISDIR, kNotARegularFile,
    // kFileWithOtherNames); else "<path>: <strerror>".
    std::string refusal(std::string_view name, int error) const;

private:
    // How a walk goes.
    struct Walk {
        bool make = false;  // the folders that are missing made, with `mode`
        mode_t mode = 0777;
        const StepVisit* visit = nullptr;
        // With this process's own rights, whatever the station's reach: the way to its runtime
        // folder alone.
        bool own = false;
    };
    friend FolderHandle openRuntimeFolder(std::string* why);

    FolderHandle(Descriptor fd, std::filesystem::path path, std::shared_ptr<const StationReach> reach)
        : m_fd(std::move(fd)), m_path(std::move(path)), m_reach(std::move(reach)) {}
    static FolderHandle walk(const std::filesystem::path& path, const Walk& how, std::string* why);
    // Whether the station's group may do `need` to this folder; errno kClosedToStation when not.
    bool reachAllows(StationReach::Need need) const;
    // openFile of the file that stands at `name` or of one `flags` make, as `reach` lets (none:
    // as this process may).
    Descriptor openEntry(std::string_view name, int flags, mode_t mode, const StationReach* reach) const;
    // openFile of the file that stands at `name`, else of one it makes (O_CREAT, O_EXCL), `flags`
    // without them: as the station's group, which looks at one that stands as at any other, and
    // owns one it made.
    Descriptor makeOrOpen(std::string_view name, int flags, mode_t mode) const;

    Descriptor m_fd;
    std::filesystem::path m_path;
    std::filesystem::path m_reached;
    std::shared_ptr<const StationReach> m_reach;
};

// Where a file named by a path is: its folder, opened as FolderHandle::open opens it, and its
// name there. With `followLast`, a symbolic link at the name is followed as the links on the
// way are (a link a user set up on purpose, where no one else could have put it) and the folder
// and name are those of the file it leads to.
struct FileAt {
    FolderHandle folder;
    std::string name;
    explicit operator bool() const { return folder.valid() && !name.empty(); }
    std::filesystem::path path() const { return folder.pathOf(name); }
};
// `visit`, when given, looks at the steps of each walk (FolderHandle::open) and at each link at the
// name that is followed.
FileAt locateFile(const std::filesystem::path& file, std::string* why = nullptr, bool followLast = false,
                  const FolderHandle::StepVisit& visit = {});

// FolderHandle::openFile of the file at a path, its folder opened as FolderHandle::open does
// (a link at its name as locateFile with `followLast`). *why, when given, says why not.
Descriptor openFileAt(const std::filesystem::path& file, int flags, mode_t mode = 0600, std::string* why = nullptr,
                      bool followLast = false);
// The whole text of the regular file at `file` (links as locateFile with `followLast`), at most
// `limit` bytes; none when it is missing, cannot be read, is not a regular file or is longer.
std::optional<std::string> readFileAt(const std::filesystem::path& file, std::size_t limit,
                                      std::string* why = nullptr, bool followLast = false);
// Removes the name at `path` (FolderHandle::unlink); true when nothing stands there afterwards.
bool unlinkAt(const std::filesystem::path& path);
// Removes `path` with all it holds (FolderHandle::removeTree).
bool removeTreeAt(const std::filesystem::path& path);
// What stands at `path`, not followed, its folder reached as FolderHandle::open reaches it.
std::optional<struct stat> statAt(const std::filesystem::path& path);

// The bytes of the regular files in `folder` and the folders below it, walked as forEachFolder
// walks (a link to a file counted where locateFile follows it, no file opened); 0 when it cannot
// be opened.
std::uint64_t bytesOfFilesUnder(const std::filesystem::path& folder);

// Copies what is left to read of `from` to `to`; false with errno.
bool copyBytes(int from, int to);

// `path` made absolute with every link on the way that FolderHandle::open follows resolved (as
// weakly_canonical, but a link it refuses stays as it stands, and so does what is missing).
std::filesystem::path resolvedPath(const std::filesystem::path& path);

// Whether a user other than this process's (and root) may make, remove or rename entries in
// the folder open as `folder` (file_writers.h): its owner is another, or its group, others or an
// access ACL let write it; with `standing`, of the entries that stand there (which a sticky folder
// keeps to their owners). True when it cannot be looked at.
bool othersMayWrite(int folder, bool standing = false);

// Whether the symbolic link `link` in the folder open as `folder` is followed: no one but this
// user and root could have put it there, or one of them made it.
bool linkMayBeFollowed(int folder, const struct stat& link);

// Whether the mode or owner of the file `file` in the folder open as `folder` may be changed:
// never a file with more than one name in a folder other users may write, where another name
// could be a hard link another user made to any file on its disk (where the system lets them),
// which the change would reach.
bool mayReshape(const struct stat& file, int folder);
// The same for the file open as `fd` in the folder open as `folderFd`; false when either cannot
// be looked at.
bool mayReshape(int fd, int folderFd);

}  // namespace platform
