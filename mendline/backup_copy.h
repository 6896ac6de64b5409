#pragma once
// The back-up: every entry of the drive's volumes into a run folder of its own, the manifest
// (each file with the hash of its bytes as first read) written before the first copy, each copy
// read back against that hash. It decides what of the drive cannot be saved, is damaged or cannot
// stand on FAT under its own name, and goes on with such a drive only on the operator's word; a
// back-up that does not end whole and verified ends the run with nothing erased.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mendline/drive_match.h"
#include "mendline/kept_copies.h"
#include "mendline/run_context.h"

namespace mendline {

class BackupCopy {
public:
    BackupCopy(const RunContext& run, BackupRecords& backup) : m_run(run), m_backup(backup) {}

    // None when the back-up in `backup` (its folder, manifest and files left out) is verified;
    // else the run's end, nothing erased.
    std::optional<RunReport> make();
    // A file whose bytes `kept` holds already is linked to that copy, read back, not copied again.
    void linkKept(const KeptCopies* kept) { m_kept = kept; }
    // The last problem was the back-up disk's, not the drive's.
    bool diskFull() const { return m_diskFull; }
    // No volume of the drive could be reached: nothing was made.
    bool unreachable() const { return m_unreachable; }

private:
    using Said = std::map<std::pair<int, std::string>, std::vector<std::string>>;

    // The run's end when the back-up cannot go on: its folder stays, marked incomplete, while it
    // holds a copy of a file.
    RunReport stopped(const std::string& text);
    // A folder that holds no copy goes (nothing of it is kept): what the end says of it; none
    // when it holds a copy, and stays.
    std::optional<std::string> removedEmpty();
    // The steps of make(), in order; each answers the run's end when the back-up stops there.
    std::optional<RunReport> listVolumes(const std::vector<std::unique_ptr<IVolume>>& volumes, Said& said,
                                         std::set<std::pair<int, std::string>>& chainRead);
    std::optional<RunReport> askToGoOn(const std::vector<std::string>& damage, const std::vector<std::string>& renames);
    std::optional<RunReport> checkRoom();
    std::optional<RunReport> copyFiles(const std::vector<std::unique_ptr<IVolume>>& volumes);

    std::string diskProblem(const ManifestEntry& m);
    bool leaveOut(const ManifestEntry& e, const std::string& why);
    bool placeCopy(ManifestEntry& m, std::size_t index, std::map<std::pair<int, std::string>, std::string>& storedFolders,
                   std::vector<std::filesystem::path>& held, std::string* why);
    std::vector<std::string> placeFindings(const std::vector<VolumeFinding>& found, Said& said,
                                           const std::set<std::pair<int, std::string>>& chainRead, std::size_t volumes);
    std::vector<std::string> nameForFat();
    std::string saveFile(IVolume& volume, const ManifestEntry& m, const std::filesystem::path& local);

    const RunContext& m_run;
    BackupRecords& m_backup;
    bool m_diskFull = false;
    bool m_unreachable = false;
    const KeptCopies* m_kept = nullptr;
};

}  // namespace mendline
