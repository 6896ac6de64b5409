#pragma once
// The FAT32 volume the USB 3.0 engine lays down on a region of its device: 2048 reserved
// sectors, two FATs of at least 15360 sectors, clusters and disk geometry from its own size
// tables, a fixed volume serial and label date (other stations compare these bytes), and an
// optional master boot record when the volume is placed behind hidden sectors.
//
// Sector numbers are relative to the region's first sector. The write set is one span of
//   H + 2048 + 2F + 2048
// sectors (H hidden sectors, F the FAT size): the MBR (H > 0), the reserved area with the boot
// sector, FSInfo and their backups, the first sector of each FAT, the root cluster with the
// volume label, and zeros everywhere else in the span.
#include <cstdint>
#include <string>

#include "fat/dir_entry.h"
#include "fat/sector_plan.h"

namespace usb3 {

struct TArvoltFat32Layout {
    static constexpr std::uint32_t kReservedSectors = 2048;
    static constexpr std::uint32_t kMinFatSize = 15360;
    static constexpr std::uint32_t kClearedDataSectors = 2048;

    std::uint32_t regionSectors = 0;
    std::uint32_t hiddenSectors = 0;
    std::uint8_t sectorsPerCluster = 0;
    std::uint16_t heads = 0;
    std::uint16_t sectorsPerTrack = 0;
    std::uint32_t fatSize = 0;
    std::uint32_t clusterCount = 0;
    fat::ShortName label{};
    bool hasLabel = false;

    // First sector of the data area (the root cluster, cluster 2).
    std::uint32_t dataOffset() const { return hiddenSectors + kReservedSectors + 2 * fatSize; }
    // Sectors of the one pass that lays the volume down.
    std::uint32_t firstPassSectors() const { return dataOffset() + kClearedDataSectors; }
    // Type and end of the MBR's partition entry (for tests and messages).
    std::uint32_t endCylinder() const;

    fat::Sector masterBootRecord() const;
    fat::Sector bootSector() const;
    fat::Sector fsInfo() const;
    fat::Sector firstFatSector() const;
    // The first root sector: the label entry, or all zero without a label.
    fat::Sector labelSector() const;
    // Every sector of the first pass.
    fat::SectorPlan plan() const;
};

// The cluster size the tables give a region (by its size in MB = sectors / 2048).
std::uint8_t arvoltSectorsPerCluster(std::uint32_t regionSectors, bool cluster32k);

// Computes the layout of a region of `regionSectors` sectors with `hiddenSectors` in front of
// the boot sector. A region whose volume would count fewer than 65525 clusters at the table's
// cluster size takes the largest smaller cluster size that gives FAT32; false (and *why) when
// none does, or when the region is not larger than the first pass, so that nothing is written
// that readers would take for FAT16 or that would run past the region's end.
bool layoutArvoltFat32(std::uint32_t regionSectors, std::uint32_t hiddenSectors, bool cluster32k,
                       const fat::ShortName& label, bool hasLabel, TArvoltFat32Layout& out, std::string* why);

}  // namespace usb3
