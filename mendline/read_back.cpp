#include "mendline/read_back.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include "mendline/file_digest.h"

namespace mendline {

namespace fs = std::filesystem;

bool beginsAs(const fs::path& whole, const fs::path& part, bool unwritten) {
    std::ifstream a(whole, std::ios::binary), b(part, std::ios::binary);
    if (!a || !b) return false;
    std::vector<char> x(1 << 16), y(1 << 16);
    for (;;) {
        b.read(y.data(), std::streamsize(y.size()));
        const auto n = std::size_t(b.gcount());
        if (n == 0) return !b.bad();
        a.read(x.data(), std::streamsize(n));
        if (std::size_t(a.gcount()) != n) return false;
        for (std::size_t i = 0; i < n; ++i)
            if (y[i] != x[i] && !(unwritten && y[i] == 0)) return false;
    }
}

DriveFile readBack(IVolume& volume, const std::string& path, const ManifestEntry& m, const RunFolder& folder,
                   bool beginning, const BackupRoot* disk) {
    DriveFile f;
    const fs::path scratch = folder.scratch();
    const bool read = volume.readFile(path, scratch, &f.facts, &f.problem);
    const auto hash = read ? fileSha256(scratch, &f.problem) : std::nullopt;
    if (hash) {
        if (f.facts.size == m.size && *hash == m.sha256) f.holds = DriveFile::Holds::Saved;
        else if (beginning && f.facts.size < m.size && beginsAs(folder.copyOf(m), scratch))
            f.holds = DriveFile::Holds::Beginning;
        else f.holds = DriveFile::Holds::Other;
    }
    if (!f.saved() && disk) {
        // Asked while the copy read is still there: it takes room of the disk too.
        if (auto full = backupDiskProblem(*disk, folder.path(), m); !full.empty()) {
            f.problem = full;
            f.diskFull = true;
        } else if (hash) {
            f.problem = path + " holds other bytes than its back-up";
        }
    }
    std::error_code ec;
    fs::remove(scratch, ec);
    return f;
}

ReadBackCount readBackAll(const DriveVolumes& volumes, const std::vector<const ManifestEntry*>& files,
                          const RunFolder& folder, const BackupRoot& disk, SavedName name) {
    ReadBackCount count;
    for (const auto* m : files) {
        const auto [index, path] = placeOf(volumes.size(), *m, name);
        const DriveFile f = readBack(*volumes[index], path, *m, folder, false, &disk);
        if (f.saved()) {
            ++count.same;
            continue;
        }
        count.diskFull = count.diskFull || f.diskFull;
        if (count.problem.empty()) count.problem = f.problem;
    }
    return count;
}

}  // namespace mendline
