#pragma once
// The mount-service seam: how the recovery reaches the files of a drive. On a real line the
// kernel mounts the slot's own disk; on the simulator the simulated store's FAT volume is
// read and written with mtools. Paths are relative, '/' between components.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mendline/fat_check.h"

namespace mendline {

struct VolumeEntry {
    std::string path;
    bool folder = false;
    std::uint8_t attributes = 0;  // FAT attribute bits
    std::uint64_t size = 0;       // a file's size as its directory entry says
    // What the volume's own reading finds wrong with its cluster chain (see FatNode::damage),
    // empty for nothing; none: the volume does not tell (fsck.fat's word on the chain stands).
    std::optional<std::string> chainDamage{};
};

// What the structure check finds on one of a drive's volumes.
struct VolumeFinding {
    std::size_t volume = 0;
    FatFinding finding;
};

// What a volume calls itself.
struct VolumeName {
    std::optional<std::string> label;  // as readers show it, empty for none; none: not known
    std::optional<std::uint32_t> serial;
};

// The label each volume of a drive is to take, by index; none: the label its root directory
// holds goes into its boot sector as well.
using VolumeLabels = std::vector<std::optional<std::string>>;

// What a file read from a volume turned out to be.
struct FileFacts {
    std::uint64_t size = 0;
    std::int64_t time = 0;  // modification, seconds since 1970
};

struct VolumeSpace {
    std::uint64_t totalBytes = 0;
    std::uint64_t freeBytes = 0;
    std::uint32_t clusterBytes = 512;
};

class IVolume {
public:
    virtual ~IVolume() = default;
    // Every folder and file, each folder before what it holds.
    virtual bool list(std::vector<VolumeEntry>& out, std::string* error) = 0;
    // Copies a file's bytes into `to` (created or replaced) and says what it was.
    virtual bool readFile(const std::string& path, const std::filesystem::path& to, FileFacts* facts,
                          std::string* error) = 0;
    // A folder (its parent exists); one that is there already is fine.
    virtual bool makeFolder(const std::string& path, std::uint8_t attributes, std::string* error) = 0;
    // Writes `from` as the file `path` (replacing one there) with the given time and attributes.
    virtual bool writeFile(const std::string& path, const std::filesystem::path& from, std::int64_t time,
                           std::uint8_t attributes, std::string* error) = 0;
    virtual std::optional<VolumeSpace> space(std::string* error) = 0;
    virtual std::optional<VolumeName> name(std::string* error) = 0;
    // Everything written so far reaches the drive.
    virtual bool sync(std::string* error) = 0;
};

// The volumes of one drive.
class IMountService {
public:
    virtual ~IMountService() = default;
    // Every file-system volume of the drive, in partition order; an empty list with *error
    // when the drive is gone or holds a volume that cannot be read as a file system.
    virtual std::vector<std::unique_ptr<IVolume>> mountAll(std::string* error) = 0;
    // The drive's volumes as a program that opens the drive now finds them, to read only: not
    // through what this service holds of the drive. On the simulator they are read from the
    // drive's own files (another holder's write since would show), on a real line through the
    // kernel's mount, which every program shares. An empty list with *error as mountAll.
    virtual std::vector<std::unique_ptr<IVolume>> mountAsFoundNow(std::string* error) { return mountAll(error); }
    // No volume of the drive stays mounted and nobody else may open the drive until
    // release(); false (nothing held) when that cannot be had.
    virtual bool holdExclusive(std::string* error) = 0;
    virtual void release() = 0;
    // Every volume's structure as the drive holds it now (fsck.fat -n), each volume's label
    // first given to both of its places as `labels` says when `mode` is Settled; false with
    // the findings. Volumes the service mounted itself are let go for it: those mountAll gave
    // before are not used after.
    virtual bool checkStructure(StructureCheck mode, const VolumeLabels& labels, std::string* error) = 0;
    // What fsck.fat -n finds on every volume that may touch its files (see findFatDamage),
    // each with its volume's index; false when a volume cannot be checked. Mounts as above.
    virtual bool findDamage(std::vector<VolumeFinding>& found, std::string* error) = 0;
    // Gives each volume of the drive, in the order mountAll lists them, the serial number of
    // `serials` in its boot sector (and the copy of it); nothing else changes. False when the
    // drive holds another number of volumes. Volumes mountAll gave before are not used after.
    virtual bool markVolumes(const std::vector<std::uint32_t>& serials, std::string* error) = 0;
    // The drive holds nothing a reader could take for a file system: each of its areas is
    // blank, or holds a partition table whose volumes are (what an erase and a format cut
    // short leave).
    virtual bool blank(std::string* error) = 0;
    // Nothing of the drive can be saved: its store answers no read, or it is blank (as above).
    // *why says which; false (with *why) when it holds something a reader may take for a volume.
    virtual bool nothingToSave(std::string* why) = 0;
};

}  // namespace mendline
