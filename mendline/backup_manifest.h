#pragma once
// The list of what a back-up holds, written before the first file is copied and read back at
// every restore: for each file its volume, relative path, size, time, attributes and SHA-256.
//
// Text, one record a line, fields separated by tabs, texts percent-encoded (%XX for '%',
// control characters, blanks and bytes above 0x7E):
//   corvane-backup 1
//   device <serial> <port>
//   created <seconds since 1970>
//   label <volume> <label>                 the volume's label (a lone '%': none)
//   finding <text>                         what the check before the erase found wrong with
//                                          the volume, not with one file of it
//   folder <volume> <time> <attributes> <path>
//   file <volume> <size> <time> <attributes> <sha-256> <path>
//   stored <path>                          the copy is kept under this name, not the drive's
//   cut <size>                             the drive's directory said this size; its chain held less
//   damaged <text>                         what the check before the erase found wrong with it
//   renamed <path>                         it goes back to the drive under this path: its own
//                                          cannot stand on FAT
//   end <number of folder and file records>
// A stored, cut, damaged or renamed record belongs to the entry before it. Back-ups made before
// these records existed hold none of them: each copy under the drive's name, the label not known.
// A manifest without its end record, or with a count that differs, is refused as cut short.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mendline/device_identity.h"

namespace mendline {

struct ManifestEntry {
    int volume = 0;
    bool folder = false;
    std::string path;  // relative, '/' between components
    std::uint64_t size = 0;
    std::int64_t time = 0;  // modification, seconds since 1970
    std::uint8_t attributes = 0;  // FAT attribute bits (read-only 0x01, hidden 0x02, system 0x04, archive 0x20)
    std::string sha256;  // files only
    // Where the copy lies below the volume's folder of the back-up; empty: at `path`.
    std::string stored{};
    // The size the drive's directory said, when its cluster chain held only `size` bytes.
    std::optional<std::uint64_t> listedSize{};
    // What the volume check before the erase found wrong with it (the operator let the run go on).
    std::string damage{};
    // The path it goes back to the drive under, when its own cannot stand on FAT (another name
    // of its folder differs from it only in letter case, a character FAT takes in no name, a
    // folder on its way renamed); empty: its own.
    std::string renamed{};

    bool operator==(const ManifestEntry&) const = default;
    const std::string& storedPath() const { return stored.empty() ? path : stored; }
    // The path it has on the drive once written back: what the write-back writes, and what a
    // drive whose write-back was cut short is compared by.
    const std::string& writtenPath() const { return renamed.empty() ? path : renamed; }
};

struct BackupManifest {
    TDeviceIdentity device;
    std::int64_t created = 0;
    std::vector<ManifestEntry> entries;
    // Each volume's label, by index; a volume not named: its label is not known.
    std::map<int, std::string> labels;
    // What the check before the erase found wrong with the volume, not with one file of it.
    std::vector<std::string> findings;

    std::size_t fileCount() const;
    std::uint64_t totalBytes() const;
    // Its files (its folders left out), in order.
    std::vector<const ManifestEntry*> files() const;
    // The highest volume index of its entries (0 when none).
    int maxVolume() const;
};

std::string formatManifest(const BackupManifest& manifest);
std::optional<BackupManifest> parseManifest(const std::string& text, std::string* error);

// What the recovered drive held before its files went back: each volume's serial number, and
// what the recovery itself put there (a pre-copy), so that a later start knows the drive.
//   corvane-recovered 1
//   marked                                 the serial numbers are the run's own, given to the
//                                          volumes after this record was written
//   volume <volume> <serial number, hexadecimal>
//   formatted <volume> <serial number, hexadecimal>   the one the recovery's format gave it,
//                                          which goes back once no record needs the mark
//   folder <volume> <path>
//   file <volume> <size> <path>
//   end <number of folder and file records>
// Without "marked" (a back-up of an earlier version) the serial numbers are the card engine's,
// which gives every drive the same one: they tell no drive from another. Without "formatted"
// (a mark of an earlier version, or a volume without a serial number) the mark stays.
struct RecoveredDrive {
    bool marked = false;
    std::map<int, std::uint32_t> serials;
    std::map<int, std::uint32_t> formatted;
    std::vector<ManifestEntry> entries;  // volume, kind, path and size

    // Its serial numbers tell this drive from others of its kind.
    bool marksADrive() const { return marked && !serials.empty(); }
};
std::string formatRecovered(const RecoveredDrive& drive);
std::optional<RecoveredDrive> parseRecovered(const std::string& text, std::string* error);

// What each volume of the drive was, apart from its files, before anything was erased (the
// back-up's "original", written before its restore is recorded): its serial number and its
// layout. A back-up without it was made by an earlier version.
//   corvane-original 1
//   volume <volume> <serial number, hexadecimal, or "-"> <total bytes> <cluster bytes>
//   end <number of volume records>
// A size of 0 is not known. Drives made by the same engine carry the same serial number and
// layout: this says which kind of volume the drive held, not which drive it was.
struct VolumeLayout {
    std::optional<std::uint32_t> serial;
    std::uint64_t totalBytes = 0;
    std::uint32_t clusterBytes = 0;
    bool operator==(const VolumeLayout&) const = default;
};
using OriginalVolumes = std::map<int, VolumeLayout>;
std::string formatOriginal(const OriginalVolumes& volumes);
std::optional<OriginalVolumes> parseOriginal(const std::string& text, std::string* error);

// A relative path that stays inside the folder it is joined to: not empty, no leading '/',
// no empty, "." or ".." component, no backslash and no control character.
bool isSafeRelativePath(const std::string& path);

}  // namespace mendline
