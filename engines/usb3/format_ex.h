#pragma once
// The operating system's formatter for the first public partition: mkfs.fat (FAT32) or
// mkfs.exfat (exFAT) from dosfstools and exfatprogs, started directly (absolute path, argument
// vector, no shell) on the slot's own device.
//
// A real device is formatted on its first partition after the kernel has re-read the
// partition table (on the whole disk when it has none); the node is checked to belong to the
// same SCSI device as the slot's open handle, and a disk with a mounted file system is
// refused. A simulated device is offered to the same tool as an image file of its presented
// capacity, and what the tool wrote is written back through WRITE(10) and read back.
#include <cstdint>
#include <string>
#include <vector>

#include "fat/sector_device.h"
#include "platform/sysfs_drives.h"

class TScsiIo;

namespace usb3 {

struct TFormatCommand {
    std::string program;            // absolute path
    std::vector<std::string> args;  // the target is appended
};

// The command for a file-system name ("FAT32" or "exFAT", any case), a label (refused when a
// FAT label could not hold it), a cluster size in bytes and the volume's size in sectors.
// FAT32 takes the largest cluster size up to the one asked for that still gives 65525
// clusters (fewer and readers take the volume for FAT16). False (and *why) for another file
// system, a volume too small for FAT32 or a tool that is not installed.
bool formatCommandFor(const std::string& fileSystem, const std::string& label, std::uint32_t clusterBytes,
                      std::uint64_t volumeSectors, bool wholeDisk, TFormatCommand& out, std::string* why);
// Sectors per cluster for a FAT32 volume of `sectors` sectors made by mkfs.fat (32 reserved
// sectors, two FATs): at most `wanted`, at least 65525 clusters; 0 when even 1 is too large.
std::uint32_t fat32ClusterSectorsFor(std::uint64_t sectors, std::uint32_t wanted);

struct TFormatTarget {
    std::string node;                // "/dev/sdc1"
    std::uint32_t volumeOffset = 0;  // sectors from the disk's start to the volume
    std::uint64_t sectors = 0;       // the volume's size
    bool wholeDisk = false;
};

// The first partition of a disk as sysfs shows it, or the whole disk when it has none.
bool chooseFormatTarget(const std::string& disk, TFormatTarget& out, std::string* why,
                        const std::string& sysfsRoot = platform::sysfsRoot());

// Formats the device's presented disk with the named file system. *volumeOffset: where the
// new volume's boot sector lies in the presented disk. The result is the formatter's own
// success; every failure says why.
bool FormatVolume_ByFormatEx(TScsiIo& device, const std::string& label, const std::string& fileSystem,
                             std::uint32_t clusterSize, std::uint32_t* volumeOffset, std::string* why);

// Where the volume of a region begins: 0 when the region starts with a FAT or exFAT boot
// sector, else the start of the first partition its master boot record names (0 when none).
std::uint32_t volumeOffsetOf(fat::SectorDevice& device, std::uint64_t regionStart);

}  // namespace usb3
