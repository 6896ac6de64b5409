#pragma once
// Where a CV2321 format puts its system data, and the block tables it writes: the configuration
// block, one system block per chip enable, six table blocks taken from the top of the block
// status table (DBT), the remap tables and their interleaved form (RBT), and the usable block
// count with the sentry blocks (layout kind 0) or the SLC units (kinds 1, 2) derived from it.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engines/cv2321/flash_geometry.h"

namespace cv2321 {

constexpr std::size_t kTableEntries = 8192;  // 16 KB of 16-bit entries
constexpr int kTableBlockCount = 6;
constexpr std::uint8_t kReservedMark = 0x7F;

// Blocks at 8LC image offset 404 (layout kinds 1, 2): the SLC area at the bottom of each table.
std::uint32_t slcBlockCount(const TFlashGeometry& g, const TConfigImage& eightLc);

// Candidate b of the configuration-block search: its block and start page.
struct TBlockPage {
    std::uint32_t block = 0;
    std::uint32_t page = 0;
};
TBlockPage configCandidate(std::uint8_t layoutKind, std::uint32_t b, std::uint32_t pageMask);

struct TConfigBlock {
    std::int32_t block = -1;
    std::uint16_t startPage = 0;
    std::uint16_t nextPage = 0;
    std::size_t cursor = 0;  // safe-page list index behind the next page
};

// The first candidate whose block is not in `badBlocks` and whose start page is a safe page
// below the count limit followed by another safe page; block -1 when the candidates reach
// `limit` first.
TConfigBlock findConfigBlock(const TFlashGeometry& g, std::uint32_t limit, const std::vector<std::uint16_t>& badBlocks);
// The limit of the search: N << (P - sub + A + B) for kind 0, the SLC block count << (P - sub)
// for kinds 1 and 2.
std::uint32_t configSearchLimit(const TFlashGeometry& g, std::uint32_t slcBlocks);

// The highest block of [0, groupBlocks) that is not bad; -1 when there is none.
std::int32_t findSystemBlock(std::uint32_t groupBlocks, const std::vector<std::uint16_t>& badBlocks);

struct TBlockTables {
    std::vector<std::uint16_t> dbt;                 // 8192 entries, status in the high byte
    std::vector<std::vector<std::uint16_t>> remap;  // (CE group, group-A index, sub-plane), 8192 entries each
    std::array<std::int32_t, kTableBlockCount> tableBlocks{-1, -1, -1, -1, -1, -1};
    std::vector<std::uint8_t> dbtFile;  // 2^(A+B) * N entries, LE
    std::vector<std::uint8_t> rbtFile;  // the remap tables interleaved, LE
    std::uint32_t usableBlocks = 0;     // H

    std::size_t tableIndex(const TFlashGeometry& g, std::uint32_t ceGroup, std::uint32_t groupA, std::uint32_t sub) const {
        return (std::size_t(ceGroup) << (g.groupShiftA + g.subPlaneDiff())) | (std::size_t(groupA) << g.subPlaneDiff()) | sub;
    }
};

struct TBlockTableInput {
    std::vector<std::vector<std::uint16_t>> badBlocks;  // per chip-enable position
    std::int32_t configBlock = -1;
    std::vector<std::int32_t> systemBlocks;  // per chip-enable position
    std::uint32_t slcBlocks = 0;             // kinds 1, 2
};

// Builds the DBT, the remap tables and the RBT; an empty answer means success.
std::string buildBlockTables(const TFlashGeometry& g, const TBlockTableInput& in, TBlockTables& out);

// Layout kind 0: sentry blocks every `step` entries of the first remap table. Writes byte 395,
// 16-bit 388 and 426 of the Normal image; empty answer on success.
std::string computeSentryBlocks(std::uint32_t usable, std::uint16_t spacing, const std::vector<std::uint16_t>& firstRemap,
                                TConfigImage& normal, std::vector<std::uint16_t>& sentries);
// Layout kinds 1, 2: the SLC units of the blocks above the SLC area. Writes byte 395 and 16-bit
// 388 of the 8LC image; empty answer on success.
std::string computeSlcUnits(std::uint32_t usable, std::uint32_t slcBlocks, TConfigImage& eightLc);

}  // namespace cv2321
