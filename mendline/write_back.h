#pragma once
// The write-back: the saved files onto the recovered drive, only onto the volumes its recovery
// marked, what is on it as saved already left as it is and room asked only for the rest; then
// the volume's structure checked with its label as saved, and every file read back as saved. It
// decides whether every file is back; what becomes of the back-up is the run's to decide.
#include <cstddef>
#include <set>
#include <string>

#include "mendline/drive_entries.h"
#include "mendline/drive_match.h"
#include "mendline/run_context.h"

namespace mendline {

class WriteBack {
public:
    // `vouched`: the drive is known by the files it holds (an earlier version's back-up), not by
    // the marks of its recovery.
    WriteBack(const RunContext& run, BackupRecords& backup, const DriveMatch& match, bool vouched)
        : m_run(run), m_backup(backup), m_match(match), m_vouched(vouched) {}

    struct Result {
        bool whole = false;  // every file is back and checked on a sound volume
        RunReport report;    // restored and total counted; when not whole, the run's end
    };
    // Through `volumes` when the drive is mounted already.
    Result put(DriveVolumes volumes);

    // The labels saved, for a drive of `count` volumes.
    VolumeLabels labels(std::size_t count) const;

private:
    bool onDriveAsSaved(const DriveVolumes& volumes, const DriveListing& now, const ManifestEntry& m) const;
    // How the run ends when not every file reads back: the drive gone, or still there.
    struct ShortOf {
        std::string writeError, readError, unsound;
        bool unreadable = false;  // its volume could not be mounted again
        bool diskFull = false;    // the back-up disk could not take a file read back
    };
    std::string leftEnd(const RunReport& r) const;
    std::string presentEnd(const RunReport& r, const ShortOf& s) const;
    bool checkRoom(const DriveVolumes& volumes, const DriveListing& now, const std::set<const ManifestEntry*>& there,
                   std::string* why) const;

    const RunContext& m_run;
    BackupRecords& m_backup;
    const DriveMatch& m_match;
    bool m_vouched;
};

}  // namespace mendline
