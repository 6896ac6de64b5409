#pragma once
// What a program whose own rights pass file modes (root's) reaches on a station whose settings
// other users may write.
//
// The settings (default.ini, the configurations) name paths: the log folder, the back-up root,
// the CD-ROM image, the pre-copy folder, the flash lists and code banks, the configuration
// itself. Whoever may write them could name a file of root's, another user's folder or a FIFO, and
// root's program would follow. So who may write them decides, once at the start (from default.ini
// and the configuration it names, before either is read): where root alone may, the program
// reaches what they name with its own rights; where others may, everything it reaches by the
// descriptor walks of folder_handle.h (the station's files, and so every path a setting names) is
// reached as a member of the group that may write them would reach it, one who owns none of it:
// every folder on the way searchable by that group, what it reads readable by it, what it writes
// writable by it, the folders it makes, removes or renames entries in writable by it, and no mode
// or owner changed but of what it made itself. Where more than one group (or any user) may write
// them, only what every user may; who may write a file or folder is file_writers.h's answer, an
// access ACL that lets write counting as every user. The program's runtime folder stays its own,
// the one it opened and checked as its own (runtime_folder.h), not the folder it is made in; so do
// the lock files it locks (FolderHandle::openLockFile), never read nor written.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class StationReach {
public:
    // Change: remove or rename entries, which a sticky folder keeps to their owners.
    enum class Need { Search, Read, List, Write, Make, Change };

    // The one group whose members (and root) alone may write the settings; none: what every
    // user may.
    std::optional<gid_t> group() const { return m_group; }
    // Who may write the settings: "the group corvane (gid 1005) may write
    // /var/opt/corvane/default.ini".
    const std::string& writers() const { return m_writers; }

    // Whether a member of the group who owns none of it may do `need` to what `info` describes.
    bool may(const struct stat& info, Need need) const;
    // "<at> (a folder of user root (uid 0), group root (gid 0), mode 0700) may not be searched by
    // the group corvane (gid 1005): ..." with why and what to do: `remedy`, else name in the
    // settings a place the group may use.
    std::string refusal(const std::filesystem::path& at, const struct stat& info, Need need,
                        const std::string& remedy = {}) const;

private:
    friend struct StationReachAccess;
    std::optional<gid_t> m_group;
    std::string m_writers;
};

// The reach of this process: none while it reaches with its own rights.
std::shared_ptr<const StationReach> stationReach();
// Before the settings file `settings` (default.ini, a configuration) is read: when this process's
// rights pass file modes and another than root may write the file, or the folder it is in, or
// one on the way to it, the reach takes those writers in. It only ever narrows.
void narrowStationReach(const std::filesystem::path& settings);
// Forgets it: a program's end (its settings go), and tests.
void resetStationReach();
// The reach of a walk to `path`: none outside a reach, and none to what the program's runtime folder
// holds (which such a walk reaches from that folder, opened as the program's own).
std::shared_ptr<const StationReach> stationReachFor(const std::filesystem::path& path);
// Whether this process may change the mode or owner of the file `info` describes as far as its
// reach goes: its own; root outside a reach, any.
bool mayChangeOwnersFile(const struct stat& info);

}  // namespace platform
