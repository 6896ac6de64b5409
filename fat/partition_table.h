#pragma once
// The master boot record of a volume: cylinder/head/sector addresses, the 16-byte partition
// entry and the boot code that says the disk holds no system. How a CHS value is chosen (the
// first or the last sector, capped or not) is each engine's own rule; the packing is shared.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "fat/sector_plan.h"

namespace fat {

struct Chs {
    std::uint32_t cylinder = 0;
    std::uint32_t head = 0;
    std::uint32_t sector = 1;
};

// cylinder = value / (heads x sectors per track), head = the rest / sectors per track,
// sector = value mod sectors per track + 1. Both counts must be above 0.
Chs chsOf(std::uint64_t value, std::uint32_t heads, std::uint32_t sectorsPerTrack);
// head; sector (bits 0-5) with cylinder bits 8-9 in bits 6-7; cylinder bits 0-7. Bits of
// the cylinder above bit 9 are dropped.
std::array<std::uint8_t, 3> packChs(const Chs& chs);

struct PartitionEntry {
    std::uint8_t status = 0;
    std::array<std::uint8_t, 3> startChs{};
    std::uint8_t type = 0;
    std::array<std::uint8_t, 3> endChs{};
    std::uint32_t startLba = 0;
    std::uint32_t sectorCount = 0;

    std::array<std::uint8_t, 16> encode() const;
};

// Entry `index` (0 to 3) of a master boot record, bytes 446 + 16 x index.
void putPartitionEntry(Sector& mbr, int index, const PartitionEntry& entry);

// A master boot record with no entry: boot code that copies itself to 0:0600 and prints
// "Pen Drive Without Operating System.Remove Pen Drive And Reboot. " (bytes 184..247), then
// INT 18h; everything else 0 but 55 AA.
Sector noSystemMbr();
// The 53 bytes of that code (bytes 0..52).
std::span<const std::uint8_t> noSystemMbrCode();

}  // namespace fat
