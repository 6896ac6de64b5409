#pragma once
// Size tables of the formats: each engine keeps its own rows (heads and sectors per track, or
// sectors per cluster, by the size in megabytes); the lookup rule is shared: the first row
// whose limit is not below the size.
#include <cstdint>
#include <optional>
#include <span>

namespace fat {

struct DiskGeometry {
    std::uint16_t heads = 0;
    std::uint16_t sectorsPerTrack = 0;
};

struct GeometryRow {
    std::uint32_t limitMb;
    DiskGeometry geometry;
};

// None when the size is above the last row's limit.
inline std::optional<DiskGeometry> geometryFor(std::span<const GeometryRow> rows, std::uint64_t sizeMb) {
    for (const GeometryRow& row : rows)
        if (row.limitMb >= sizeMb) return row.geometry;
    return std::nullopt;
}

}  // namespace fat
