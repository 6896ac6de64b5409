#pragma once
// The sectors at the start of a FAT volume, field by field: the FAT32 and FAT16 boot sectors,
// the FSInfo sector and the boot-signature sector. Each engine fills the fields with its own
// values; encode() writes all 512 bytes (every byte not named here is 0, bytes 510-511 55 AA).
#include <array>
#include <cstdint>
#include <span>

#include "fat/sector_plan.h"

namespace fat {

using VolumeId = std::array<std::uint8_t, 4>;  // stored as given, bytes 0..3
using Label11 = std::array<char, 11>;

inline constexpr std::uint32_t kFat32EndOfChain = 0x0FFFFFFF;
inline constexpr std::uint32_t kFat32MinClusters = 65525;     // fewer: readers take it for FAT16
inline constexpr std::uint32_t kFat32MaxClusters = 0x0FFFFFF5 - 2;  // highest cluster 0x0FFFFFF4

// x86 code for offset 90 of a FAT32 boot sector: prints that the disk does not start a
// system and restarts after a key.
std::span<const std::uint8_t> noSystemFat32BootCode();

// The fields both boot sectors share, at the same offsets (bytes 0..16, 21, 24..31).
struct BiosParameterBlock {
    std::array<std::uint8_t, 3> jump{0xEB, 0x58, 0x90};
    std::array<char, 8> oemName{'M', 'S', 'D', 'O', 'S', '5', '.', '0'};
    std::uint16_t bytesPerSector = 512;
    std::uint8_t sectorsPerCluster = 8;
    std::uint16_t reservedSectors = 32;
    std::uint8_t fatCount = 2;
    std::uint8_t media = 0xF8;
    std::uint16_t sectorsPerTrack = 63;
    std::uint16_t heads = 255;
    std::uint32_t hiddenSectors = 0;
    std::uint8_t driveNumber = 0x80;
    std::uint8_t bootSignature = 0x29;
    VolumeId volumeId{};
    Label11 volumeLabel{'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};

protected:
    // The shared fields, and the extended ones (drive number, signature, id, label, type)
    // from `extendedAt`; the boot code from the byte after the type; 55 AA.
    Sector encodeWith(std::size_t extendedAt, const std::array<char, 8>& fsType,
                      std::span<const std::uint8_t> bootCode) const;
};

struct Fat32BootSector : BiosParameterBlock {
    std::uint32_t totalSectors = 0;  // bytes 32..35; 19..20 stay 0
    std::uint32_t fatSize = 0;
    std::uint16_t extFlags = 0;
    std::uint16_t fsVersion = 0;
    std::uint32_t rootCluster = 2;
    std::uint16_t fsInfoSector = 1;
    std::uint16_t backupBootSector = 6;
    std::array<char, 8> fsType{'F', 'A', 'T', '3', '2', ' ', ' ', ' '};
    std::span<const std::uint8_t> bootCode;  // from byte 90, at most 420 bytes

    Sector encode() const;
};

struct Fat16BootSector : BiosParameterBlock {
    Fat16BootSector() {
        jump = {0xEB, 0x3C, 0x90};
        sectorsPerCluster = 4;
        reservedSectors = 1;
    }
    std::uint16_t rootEntries = 512;
    std::uint16_t fatSize = 0;
    // Below 65536 it goes to bytes 19..20 unless `totalIn32Bits`; otherwise to bytes 32..35.
    std::uint32_t totalSectors = 0;
    bool totalIn32Bits = false;
    std::array<char, 8> fsType{'F', 'A', 'T', '1', '6', ' ', ' ', ' '};
    std::span<const std::uint8_t> bootCode;  // from byte 62, at most 448 bytes

    Sector encode() const;
};

// FSInfo: "RRaA", "rrAa", free-cluster count, next free cluster, 00 00 55 AA.
Sector fsInfoSector(std::uint32_t freeClusters, std::uint32_t nextFree);
// All zero but 55 AA at 510..511.
Sector signatureSector();
void putBootSignature(Sector& sector);

}  // namespace fat
