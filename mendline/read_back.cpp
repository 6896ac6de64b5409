/*
 * Compares files on the drive with their saved copies by content. readBack has the volume copy one
 * file out to the run folder, then sorts it by size and SHA-256, turning to beginsAs for a byte
 * comparison when a shorter file may be a cut-off write. readBackAll runs that for a list, one
 * file at a time, and sums up the outcome.
 */
#include "mendline/read_back.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "mendline/file_digest.h"
#include "platform/folder_handle.h"

namespace mendline {

namespace fs = std::filesystem;

namespace {

// Reads up to `n` bytes, fewer only at the end of the file; -1 on an error.
ssize_t readFull(int fd, char* out, std::size_t n) {
    std::size_t done = 0;
    // read may return less than asked before the end of the file, so it is called until n bytes
    // are in or it returns 0.
    while (done < n) {
        const ssize_t r = ::read(fd, out + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        done += std::size_t(r);
    }
    return ssize_t(done);
}

}  // namespace

bool beginsAs(const fs::path& whole, const fs::path& part, bool unwritten) {
    // Both in a run's folder, which a group's members may write: opened never through a link.
    const platform::Descriptor a = platform::openFileAt(whole, O_RDONLY), b = platform::openFileAt(part, O_RDONLY);
    if (!a || !b) return false;
    std::vector<char> x(1 << 16), y(1 << 16);
    for (;;) {
        // The part sets the pace: one of 70000 bytes is compared as 65536, then 4464, and the read
        // of 0 after them gives true. An empty part therefore matches at once.
        const auto n = readFull(b.get(), y.data(), y.size());
        if (n <= 0) return n == 0;
        // A whole that ends first yields fewer than n bytes, so a longer part fails here.
        if (readFull(a.get(), x.data(), std::size_t(n)) != n) return false;
        for (std::size_t i = 0; i < std::size_t(n); ++i)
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
            // After a failed read or hash, problem stays as that call left it.
            f.problem = path + " holds other bytes than its back-up";
        }
    }
    // Reached on every outcome, as a failed read may leave part of a file behind.
    platform::unlinkAt(scratch);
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
        // A mismatch does not end the loop, so same covers the whole list; diskFull stays set once
        // any file sets it.
        count.diskFull = count.diskFull || f.diskFull;
        if (count.problem.empty()) count.problem = f.problem;
    }
    return count;
}

}  // namespace mendline
