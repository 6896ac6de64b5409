/*
 * Opens or makes the station folder, makes folders inside it, and walks its tree to set group and
 * modes. openStation comes first, as its handle is the root for the other two calls. It and
 * makeStationFolder use `enter` and then giveToGroup, which sets one fixed mode, while
 * shapeStation has a Shaper adjust the modes it finds. Changes go to open descriptors, so an entry
 * swapped under its name cannot redirect them.
 */
#include "station/station_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/describe_files.h"
#include "platform/path_form.h"

namespace station {

namespace fs = std::filesystem;
using platform::FolderHandle;

namespace {

// The set-group-id bit makes new entries take the folder's group instead of their maker's; others
// get no access.
constexpr mode_t kStationMode = 02770;

std::string notAFolder(const fs::path& at, const struct stat& info) {
    return at.string() + " is " + platform::describeFile(info) + ", where a folder goes: remove it and run this again";
}

// The folder `name` of `folder`, made (mode 0700 until it is given to the group) when missing;
// never through a link.
FolderHandle enter(const FolderHandle& folder, const std::string& name, const Say& say) {
    int error = 0;
    std::optional<struct stat> there;
    // Another process can act between opening and making. If makeChild meets EEXIST, the next
    // round opens what now stands there; if a link or file was met but the stat no longer shows
    // it, the next round tries again. Eight rounds keep endless swapping from holding the run.
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (FolderHandle found = folder.child(name)) return found;
        error = errno;
        there = folder.stat(name);
        // Something else stands there, or stood there a moment ago and was swapped out again.
        if (error == ELOOP || error == ENOTDIR) {
            if (there && !S_ISDIR(there->st_mode)) break;
            continue;
        }
        if (error != ENOENT) break;
        if (FolderHandle made = folder.makeChild(name, 0700, false)) return made;
        error = errno;
        if (error != EEXIST) break;
    }
    if (there && !S_ISDIR(there->st_mode))
        say(notAFolder(folder.pathOf(name), *there));
    else if (error == ELOOP || error == ENOTDIR)
        say(folder.pathOf(name).string() + " was something else than a folder again and again (another user swaps " +
            "it): have them stop, and run this again");
    else
        say("cannot open " + folder.pathOf(name).string() + ": " + std::strerror(error));
    return {};
}

// A folder of the station's own making: this user's and the group's, mode 2770.
bool giveToGroup(const FolderHandle& folder, gid_t group, const Say& say) {
    // The group changes before the mode, so a folder just made at 0700 opens to a group only once
    // it has the right one.
    struct stat info {};
    if (::fstat(folder.fd(), &info) != 0 ||
        ((info.st_uid != ::geteuid() || info.st_gid != group) && ::fchown(folder.fd(), ::geteuid(), group) != 0)) {
        say("cannot give " + folder.path().string() + " to this user and the group: " + std::strerror(errno));
        return false;
    }
    if ((info.st_mode & 07777) != kStationMode && ::fchmod(folder.fd(), kStationMode) != 0) {
        say("cannot set the mode of " + folder.path().string() + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

bool isLockFile(const std::string& name) {
    // More than six characters leaves at least one between the first dot and ".lock": ".a.lock"
    // counts, ".lock" and "..lock" do not.
    return name.size() > 6 && name.front() == '.' && name.ends_with(".lock");
}

// Entries that stand somewhere else than where they were listed: swapped or removed meanwhile.
bool movedOn(int error) {
    return error == ENOENT || error == ELOOP || error == ENOTDIR || error == EISDIR ||
           error == platform::kNotARegularFile;
}

// One walk over the station. The first failure turns m_whole false for good, but the walk goes on.
// The Say is held by reference and must outlive it.
class Shaper {
public:
    Shaper(gid_t group, const Say& say) : m_group(group), m_say(say) {}

    // The entries of `folder` and the folders below it; `inBackup`: it is backup/ or below it,
    // `kept`: it holds kept copies (a files/ folder below backup/).
    void below(const FolderHandle& folder, bool top, bool inBackup, bool kept) {
        const auto entries = folder.list();
        if (!entries) return failed("cannot list " + folder.path().string() + ": " + std::strerror(errno));
        for (const FolderHandle::Entry& entry : *entries) {
            // This only chooses the branch: the entry can change before it is opened, so
            // shapeFolder and shapeFile ask the descriptor again.
            const auto info = folder.stat(entry.name);
            if (!info) continue;  // gone meanwhile
            if (S_ISDIR(info->st_mode)) {
                const FolderHandle sub = folder.child(entry.name);
                if (!sub) {
                    if (!movedOn(errno)) failed("cannot open " + folder.pathOf(entry.name).string() + ": " +
                                                std::strerror(errno));
                    continue;
                }
                // Shaped before it is listed: what is made in it later takes its group, and what
                // was there before is in the listing.
                shapeFolder(sub);
                // Both flags carry on downwards. For backup/a/files/x, backup at the top sets
                // inBackup, files sets kept, and x loses its write bits. drives/files sets
                // neither.
                below(sub, false, inBackup || (top && entry.name == "backup"), kept || (inBackup && entry.name == "files"));
            } else if (S_ISREG(info->st_mode)) {
                const platform::Descriptor file = folder.openFile(entry.name, O_RDONLY);
                if (!file) {
                    if (!movedOn(errno)) failed(folder.refusal(entry.name, errno));
                    continue;
                }
                shapeFile(file.get(), folder.pathOf(entry.name), entry.name, kept);
            }
            // A link, FIFO, socket or device node stays as it is: nothing of it is the station's to give.
        }
    }

    bool whole() const { return m_whole; }

private:
    void failed(const std::string& line) {
        m_say(line);
        m_whole = false;
    }

    void shapeFolder(const FolderHandle& folder) {
        struct stat info {};
        if (::fstat(folder.fd(), &info) != 0) return failed(folder.path().string() + ": " + std::strerror(errno));
        const mode_t mode = info.st_mode & 07777;
        // Bits are added, none taken: the owner's three are copied to the group, so 0750 becomes
        // 02770 and 0755 becomes 02775.
        const mode_t wanted = mode | ((mode & 0700) >> 3) | S_ISGID;
        apply(folder.fd(), folder.path(), info, wanted);
    }

    void shapeFile(int fd, const fs::path& path, const std::string& name, bool kept) {
        struct stat info {};
        if (::fstat(fd, &info) != 0) return failed(path.string() + ": " + std::strerror(errno));
        const mode_t mode = info.st_mode & 07777;
        // Any execute bit gives the group execute too: 0644 becomes 0664, and 0755 becomes 0775.
        mode_t wanted = mode | ((mode & 0600) >> 3) | ((mode & 0111) ? 0010 : 0);
        if (isLockFile(name)) wanted = 0660;
        // Comes last, as it takes back the write bits added above: 0644 goes to 0664 and ends as
        // 0444.
        if (kept) wanted &= ~mode_t(0222);
        if (info.st_nlink > 1) {
            // Another name of it may lie anywhere on its disk, outside the station.
            if (info.st_gid != m_group || wanted != mode)
                m_say("left as it is: " + path.string() + " is " + platform::describeFile(info) + " with " +
                      std::to_string(info.st_nlink) +
                      " names (a hard link), which could be one to any file on its disk: if it is the station's, "
                      "copy it to a file of its own");
            // This does not count as a failure: whole() can still be true.
            return;
        }
        apply(fd, path, info, wanted);
    }

    void apply(int fd, const fs::path& path, const struct stat& info, mode_t wanted) {
        // The owner stays (-1). The group comes first and a refusal ends here, so the old group is
        // not given wider bits.
        if (info.st_gid != m_group && ::fchown(fd, static_cast<uid_t>(-1), m_group) != 0)
            return failed("cannot give " + path.string() + " the group: " + std::strerror(errno));
        if (wanted != (info.st_mode & 07777) && ::fchmod(fd, wanted) != 0)
            failed("cannot set the mode of " + path.string() + ": " + std::strerror(errno));
    }

    gid_t m_group;
    const Say& m_say;
    bool m_whole = true;
};

}  // namespace

FolderHandle openStation(const fs::path& path, gid_t group, const Say& say) {
    const fs::path absolute = platform::normalAbsolute(path);
    // "/" has no last name to enter from a parent folder.
    if (!absolute.has_relative_path()) {
        say("no station folder in " + path.string());
        return {};
    }
    std::string why;
    const FolderHandle above = FolderHandle::make(absolute.parent_path(), &why, 0755);
    if (!above) {
        say(why.empty() ? "cannot make " + absolute.parent_path().string() + ": " + std::strerror(errno) : why);
        return {};
    }
    FolderHandle station = enter(above, absolute.filename().string(), say);
    if (!station || !giveToGroup(station, group, say)) return {};
    return station;
}

bool makeStationFolder(const FolderHandle& station, const fs::path& relative, gid_t group, const Say& say) {
    const FolderHandle* at = &station;
    FolderHandle next;
    // The normal form resolves inner "..", so "a/../b" is just b, and "../b" is refused before
    // anything is made. A trailing slash gives an empty part, which is skipped.
    for (const fs::path& part : relative.lexically_normal()) {
        const std::string name = part.string();
        if (name.empty() || name == "." || name == "/") continue;
        if (name == "..") {
            say(relative.string() + " leads out of the station folder");
            return false;
        }
        FolderHandle entered = enter(*at, name, say);
        if (!entered || !giveToGroup(entered, group, say)) return false;
        // `at` may point to `next`, so the new folder is opened from it before `next` is replaced.
        next = std::move(entered);
        at = &next;
    }
    return true;
}

bool shapeStation(const FolderHandle& station, gid_t group, const Say& say) {
    Shaper shaper(group, say);
    // Starts with the entries; the station folder itself was set by openStation.
    shaper.below(station, true, false, false);
    return shaper.whole();
}

}  // namespace station
