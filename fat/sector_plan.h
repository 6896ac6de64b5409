#pragma once
// The sectors a format lays down: a span of sectors that are zero except those placed in it.
// One engine writes the whole span (zeros included) in large commands, the other only the
// placed sectors one by one; both read back and compare what they wrote. A plan also serves
// as a read-only device, so a freshly formatted volume can be read without any device.
#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "fat/sector_device.h"

namespace fat {

using Sector = std::array<std::uint8_t, kSectorSize>;

class SectorPlan {
public:
    explicit SectorPlan(std::uint64_t length = 0) : length_(length) {}

    std::uint64_t length() const { return length_; }
    void setLength(std::uint64_t length) { length_ = length; }

    // Places `data` at sector `index` of the span (the span grows to hold it); a sector placed
    // again keeps its first place in the write order and takes the new bytes.
    void put(std::uint64_t index, const Sector& data);
    bool has(std::uint64_t index) const { return sectors_.count(index) != 0; }
    // The placed sector, or all zero.
    Sector at(std::uint64_t index) const;
    // `count` sectors from `first` into `out` (count x 512 bytes).
    void fill(std::uint64_t first, std::uint32_t count, std::uint8_t* out) const;
    // Indices of the placed sectors in the order they were first placed.
    const std::vector<std::uint64_t>& order() const { return order_; }

    // Every sector of the span at `base`, zeros included, in commands of `chunk` sectors.
    bool writeSpan(SectorDevice& device, std::uint64_t base, std::uint32_t chunk = 128) const;
    // Only the placed sectors, one command each, in placing order.
    bool writeListed(SectorDevice& device, std::uint64_t base) const;

    // Where a comparison found the device different (or unreadable).
    struct Mismatch {
        std::uint64_t sector = 0;  // index in the span
        bool readFailed = false;
    };
    // Reads the whole span back in commands of `chunk` sectors and compares every byte.
    bool compareSpan(SectorDevice& device, std::uint64_t base, std::uint32_t chunk = 128,
                     Mismatch* where = nullptr) const;
    // Reads sector `index` of the span back and compares it.
    bool compareSector(SectorDevice& device, std::uint64_t base, std::uint64_t index,
                       Mismatch* where = nullptr) const;
    // Reads back the placed sectors one by one.
    bool compareListed(SectorDevice& device, std::uint64_t base, Mismatch* where = nullptr) const;

private:
    std::uint64_t length_;
    std::map<std::uint64_t, Sector> sectors_;
    std::vector<std::uint64_t> order_;
};

// The plan seen as a device of its span's length; writes fail.
class PlanSectorDevice : public SectorDevice {
public:
    explicit PlanSectorDevice(const SectorPlan& plan) : plan_(plan) {}
    bool readSectors(std::uint64_t lba, std::uint32_t count, void* buffer) override;
    bool writeSectors(std::uint64_t, std::uint32_t, const void*) override { return false; }
    std::uint64_t sectorCount() const override { return plan_.length(); }

private:
    const SectorPlan& plan_;
};

}  // namespace fat
