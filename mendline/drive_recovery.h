#pragma once
// The erase and the recovery: the drive held so that nobody else opens it, its back-up said to
// be erasing before the card engine may touch it, the engine's recovery, then the recovered
// drive identified again (nothing is written to another) and its volumes given serial numbers of
// the run's own, recorded first: the engine gives every drive the same one, and a later start
// knows the drive by these until its restore is done, when they go. It decides nothing about the
// files; the write-back follows.
#include <functional>
#include <optional>
#include <string>

#include "mendline/drive_entries.h"
#include "mendline/drive_match.h"
#include "mendline/run_context.h"

namespace mendline {

class DriveRecovery {
public:
    DriveRecovery(RunContext& run, BackupRecords& backup) : m_run(run), m_backup(backup) {}

    // None when the drive is recovered and marked, its back-up saying "recovered"; else how the
    // run ends. A failure before anything was erased ends as `untouched` says. The pending
    // record is written anew with what the recovered drive tells of itself (`rerecord`).
    std::optional<RunReport> recover(const std::function<RunReport(const std::string& text)>& untouched,
                                     bool rerecord = true);

    // The recovered drive's volumes; it needs a moment before they show again. `asFoundNow`: as a
    // program that opens the drive now finds them (IMountService::mountAsFoundNow), to read only.
    static DriveVolumes mountRecovered(const RunContext& run, std::string* why, bool asFoundNow = false);

    // Once no record needs them, the marks go: each volume that carries its mark gets back the
    // serial number the recovery's format gave it, so the drive is as the engine formatted it,
    // with its files. True when nothing of the run's own is left on it (or the marks' run did not
    // record what the format gave); false (*why) when the drive keeps its marks.
    static bool unmark(const RunContext& run, const BackupRecords& backup, std::string* why);

private:
    bool markRecovered(std::string* why);

    RunContext& m_run;
    BackupRecords& m_backup;
};

}  // namespace mendline
