#pragma once
// A FAT32 volume as its boot sector describes it. Sector numbers are counted from the boot
// sector (sector 0 of the volume); the caller adds where the volume lies on its device.
#include <cstdint>
#include <string>

#include "fat/sector_device.h"

namespace fat {

struct Fat32Volume {
    std::uint8_t sectorsPerCluster = 0;
    std::uint8_t fatCount = 0;
    std::uint16_t reservedSectors = 0;
    std::uint32_t fatSize = 0;
    std::uint32_t totalSectors = 0;
    std::uint32_t hiddenSectors = 0;
    std::uint32_t rootCluster = 0;
    std::uint16_t fsInfoSector = 0;      // 0 or 0xFFFF: none
    std::uint16_t backupBootSector = 0;  // 0 or 0xFFFF: none
    std::uint32_t clusterCount = 0;

    std::uint64_t fatStart(unsigned copy) const { return reservedSectors + std::uint64_t(copy) * fatSize; }
    std::uint64_t fatEnd() const { return fatStart(fatCount); }
    std::uint64_t firstDataSector() const { return fatEnd(); }
    std::uint64_t clusterSector(std::uint32_t cluster) const {
        return firstDataSector() + std::uint64_t(cluster - 2) * sectorsPerCluster;
    }
    std::uint32_t clusterBytes() const { return std::uint32_t(sectorsPerCluster) * kSectorSize; }
    std::uint32_t lastCluster() const { return clusterCount + 1; }
    bool hasFsInfo() const { return fsInfoSector != 0 && fsInfoSector != 0xFFFF && fsInfoSector < reservedSectors; }
    // Sector of the FSInfo copy kept beside the backup boot sector; 0 when there is none.
    std::uint32_t backupFsInfoSector() const;
};

// Reads a FAT32 boot sector. False (and *why) for anything that is not one a reader would
// take as FAT32: no 55 AA, a sector size other than 512, a cluster size that is no power of
// two, no reserved sectors, other than one or two FATs, a fixed root directory or 16-bit FAT
// size (FAT12/16), fewer than 65525 or more than 0x0FFFFFF4 clusters, FATs too small for the
// clusters, a root cluster outside the volume.
bool parseFat32BootSector(const std::uint8_t* sector, Fat32Volume& out, std::string* why = nullptr);

// The root directory's first cluster holds nothing but, in its first entry, a volume label.
// A label entry is recognised by its attributes, so a first entry that is a file counts.
// *readFailed tells a failed read apart from a root that holds something.
bool rootHoldsOnlyLabel(SectorDevice& volume, const Fat32Volume& geometry, bool* readFailed = nullptr);

}  // namespace fat
