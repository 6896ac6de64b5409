#pragma once
// Bad columns of a CV2321 page (layout kind 2): where the 1 KB data units of a raw page start,
// the record the controller keeps per chip-enable position and plane, and the page-sector-map
// row that leaves out units with too many bad columns.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engines/cv2321/llf_config.h"

namespace cv2321 {

constexpr std::size_t kBadColumnTableSize = 1920;
constexpr std::size_t kMaxBadColumns = 48;
constexpr std::size_t kMaxColumnRuns = 24;
constexpr std::uint8_t kGoodColumn = 0xFE;
constexpr std::uint32_t kColumnsPerUnit = 1146;  // unit of a column for the per-unit counts
constexpr std::uint32_t kMaxUnitsForBadColumns = 16;

// The start column of each 1 KB unit of a raw page, from the 8LC image words 60 and 68 and the
// sector shift. Empty when the words name a layout the table does not have.
std::vector<std::uint32_t> unitLayout(const TConfigImage& eightLc, std::uint32_t sectorShift);

// Record size and position in the bad-column table: 120-byte records for pages of up to 16
// sectors, else 144.
std::size_t badColumnRecordSize(std::uint32_t sectorsPerPage);
std::size_t badColumnRecordOffset(std::uint32_t sectorsPerPage, int position, int plane);

struct TBadColumnRecord {
    std::vector<std::uint8_t> record;     // 120 or 144 bytes
    std::array<std::uint8_t, 96> list{};  // up to 48 bad columns, 16-bit LE, rest 0xFF
    std::vector<std::uint32_t> columns;   // every bad column of the page
    // Units holding a bad column the record or the list has no room for: the firmware cannot
    // step over it, so the unit must not be used.
    std::vector<std::uint32_t> unrecordedUnits;
};

// Builds the record of one chip-enable position and plane from its column-status page (0xFE:
// good column). `layout` is unitLayout().
TBadColumnRecord buildBadColumnRecord(const std::uint8_t* statusPage, std::size_t length,
                                      const std::vector<std::uint32_t>& layout, std::uint32_t sectorsPerPage);

// The page-sector-map row after the scan: the positions 2u of the units with fewer than six
// recorded run starts and ends and no unrecorded bad column, rising, then 0xFF.
std::array<std::uint8_t, 32> rowAfterScan(const std::vector<std::uint8_t>& record, std::uint32_t units,
                                          const std::vector<std::uint32_t>& unrecordedUnits);

}  // namespace cv2321
