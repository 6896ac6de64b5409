#pragma once
// A file of the drive against its saved copy: read off the drive into the run folder's scratch
// file, hashed, compared with what the manifest says, the scratch removed again. Every
// comparison of the run (which drive this is, what the write-back left to write, the check after
// it) goes through here.
#include <string>

#include "mendline/backup_manifest.h"
#include "mendline/backup_root.h"
#include "mendline/drive_entries.h"
#include "mendline/run_folder.h"
#include "mendline/volume.h"

namespace mendline {

struct DriveFile {
    enum class Holds {
        Saved,      // the bytes saved, all of them
        Beginning,  // the first of them only (as a write cut short leaves it), when asked
        Other,      // other bytes
        Unread,     // it cannot be read (or hashed)
    };
    Holds holds = Holds::Unread;
    FileFacts facts;
    // Why it is not Saved; with `disk`, the back-up disk's problem where it could not take the
    // file read (`diskFull` then set).
    std::string problem;
    bool diskFull = false;
    bool saved() const { return holds == Holds::Saved; }
};

// The drive's file `path` on `volume` against the saved entry `m` of `folder`. `beginning`: a
// file shorter than saved is compared with the start of the copy. `disk`: where a file does not
// read as saved, whether the back-up disk was to blame.
DriveFile readBack(IVolume& volume, const std::string& path, const ManifestEntry& m, const RunFolder& folder,
                   bool beginning = false, const BackupRoot* disk = nullptr);

// Whether the file `part` is no longer than `whole` and holds its bytes from the start; with
// `unwritten`, a zero byte may stand for one of them (a cluster a write cut short never reached).
bool beginsAs(const std::filesystem::path& whole, const std::filesystem::path& part, bool unwritten = false);

// How many of `files` read back from the drive's `volumes` as saved (each where `name` puts it),
// the first problem, and whether the back-up disk failed to take a file read.
struct ReadBackCount {
    std::size_t same = 0;
    std::string problem;
    bool diskFull = false;
};
ReadBackCount readBackAll(const DriveVolumes& volumes, const std::vector<const ManifestEntry*>& files,
                          const RunFolder& folder, const BackupRoot& disk, SavedName name = SavedName::Written);

}  // namespace mendline
