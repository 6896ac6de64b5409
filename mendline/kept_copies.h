#pragma once
// Copies of a drive's files already kept in the back-up root, known by their bytes (size and
// SHA-256). A back-up of files kept already links to those copies instead of keeping a second:
// a drive answered Yes again and again holds the waiting files each time, and each of its
// back-ups would otherwise grow the root by all of them.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "mendline/backup_manifest.h"
#include "mendline/backup_root.h"
#include "mendline/run_folder.h"

namespace mendline {

class KeptCopies {
public:
    // The copies `manifest` lists in `folder`.
    void add(const RunFolder& folder, const BackupManifest& manifest);
    // Every back-up of the root holding files of the drive with `usbSerial` whose copies were
    // read back as saved (a back-up cut short in its copy is left out).
    void addKeptFor(const BackupRoot& root, const std::string& usbSerial);

    // A kept copy of the bytes of `m`, or null.
    const std::filesystem::path* find(const ManifestEntry& m) const;
    // The bytes of the files of `manifest` that no kept copy holds.
    std::uint64_t bytesToCopy(const BackupManifest& manifest) const;

private:
    std::map<std::pair<std::uint64_t, std::string>, std::filesystem::path> m_copies;
};

// A kept copy is read-only: a later back-up may link to it, so one edit would change every
// folder's copy at once. No one's write bit stays; best effort (a disk without modes keeps none).
// In a run's folder that its group shares, the group reads it as its owner does.
void makeReadOnly(const std::filesystem::path& copy);

// Every kept copy of the root that has a write bit again (a set-up run over the root, chmod -R
// g+rwX, gives its group write) and whose mode this user may change (its own; root: any, but on a
// station whose settings others write only its own, as platform/station_reach.h says) is made
// read-only again, but one with more than one name in a folder others may write: another name of
// it could be a hard link to any file, which is left as it is.
struct CopiesKeptReadOnly {
    std::size_t made = 0;
    // Those left with their write for their other names, and the first of them.
    std::size_t left = 0;
    std::filesystem::path firstLeft;
};
CopiesKeptReadOnly keepCopiesReadOnly(const BackupRoot& root);

// `to` made a name of the copy `from` of `m`: a link where the disk makes one, else a copy read
// back against the manifest's hash. With `readBack` a link is read back too (its copy may not
// hold what its manifest says). EEXIST when the name is taken; other errors with *why.
int linkCopy(const std::filesystem::path& from, const std::filesystem::path& to, const ManifestEntry& m,
             std::string* why, bool readBack = false);

}  // namespace mendline
