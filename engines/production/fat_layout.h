#pragma once
// The FAT volume the CV4416A file-system phase lays on a LUN: a master boot record with one
// partition, whose start is searched so that the data area lands on a flash super-page, the
// boot sector (FAT16 for types 0 and 1, FAT32 for type 2), for FAT32 the FSInfo and signature
// sectors and their backups, the first sector of each FAT and the first root-directory sector
// with the volume label. Nothing else of the area is written.
//
// Sector numbers count from LBA 0 of the device. A LUN the tables give no cluster size, no
// aligned start, or too few or too many clusters for its FAT type is refused before anything is
// written.
#include <cstdint>
#include <ctime>
#include <string>

#include "fat/geometry.h"
#include "fat/partition_table.h"
#include "fat/sector_plan.h"

namespace fat {
class SectorDevice;
}

namespace production {

inline constexpr std::uint8_t kNoClusterSize = 0xFF;
inline constexpr std::uint32_t kFatReservedSectors = 32;

// FAT type codes of a LUN entry.
enum FatType : std::uint32_t { kFatSmall = 0, kFat16 = 1, kFat32 = 2 };

// Sectors per cluster by the size in MiB; kNoClusterSize outside the rules.
std::uint8_t fat16SectorsPerCluster(std::uint64_t mib);
std::uint8_t fat32SectorsPerCluster(std::uint64_t mib);
// Heads and sectors per track by the size in MiB; 255/63 above the table.
fat::DiskGeometry fatLayoutGeometry(std::uint64_t mib);

struct TFatLayout {
    std::uint32_t fatType = kFat32;
    std::uint32_t volumeSize = 0;
    fat::DiskGeometry geometry{};
    std::uint8_t sectorsPerCluster = 0;
    std::uint8_t reservedSectors = kFatReservedSectors;
    std::uint32_t alignFactor = 0;
    std::uint32_t partitionStart = 0;
    std::uint32_t fatSize = 0;
    std::uint32_t clusterCount = 0;

    // Size, geometry and cluster size of a LUN of `sectors`; false (and *why) when the rules give
    // this size no cluster size.
    bool setSize(std::uint32_t sectors, std::string* why = nullptr);
    // The first partition start above 0 (in steps of 8) that puts the data area on the align
    // factor, with its FAT size and cluster count; false when there is none, or when the
    // volume's cluster count does not fit its FAT type.
    bool findPartitionStart(std::string* why = nullptr);

    // The first sector after the two FATs, and the first data sector the phase records.
    std::uint32_t rootStart() const { return partitionStart + 2 * fatSize + reservedSectors; }
    std::uint32_t dataStart() const { return rootStart() + (fatType == kFat32 ? sectorsPerCluster : 32u); }
    // The table's CHS with cylinder bits above 9 dropped; past the table, capped at 1023/254/63.
    fat::PartitionEntry partitionEntry() const;
};

// What one pass writes: the layout and its sectors, placed in the order they go out.
struct TFatLayoutPass {
    TFatLayout layout;
    fat::SectorPlan plan;
};

// Lays out a LUN of `sectors` with the FAT type, align factor and label; `moment` gives the
// FAT32 volume id and the label entry's local date and time.
bool buildFatLayout(std::uint32_t fatType, std::uint32_t sectors, std::uint32_t alignFactor, const std::string& label,
                    std::time_t moment, TFatLayoutPass& out, std::string* why = nullptr);

// The standard CRC-32 (reflected 0xEDB88320, initial all ones, complemented); 0 for no bytes.
std::uint32_t calcCrc32(const void* data, std::size_t length);

}  // namespace production
