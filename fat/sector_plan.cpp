/*
 * Keeps the placed sectors in a map by index and, beside it, a list of the order they were first
 * placed. The span calls walk the full length and let fill supply the zeros between placed
 * sectors, while the listed calls follow the order list one sector at a time. Indices are relative
 * to the span, and `base` shifts them to the device's addresses.
 */
#include "fat/sector_plan.h"

#include <algorithm>
#include <cstring>

namespace fat {

void SectorPlan::put(std::uint64_t index, const Sector& data) {
    auto [it, inserted] = sectors_.insert_or_assign(index, data);
    (void)it;
    // Replacing a sector does not add its index again, so the list and the map hold the same
    // indices, once each.
    if (inserted) order_.push_back(index);
    // Placing sector 5 in an empty plan makes the length 6; a lower index leaves it alone.
    if (index >= length_) length_ = index + 1;
}

Sector SectorPlan::at(std::uint64_t index) const {
    const auto it = sectors_.find(index);
    return it == sectors_.end() ? Sector{} : it->second;
}

void SectorPlan::fill(std::uint64_t first, std::uint32_t count, std::uint8_t* out) const {
    std::memset(out, 0, std::size_t(count) * kSectorSize);
    // The buffer is zeroed first, then the placed sectors inside the range are laid over it.
    // lower_bound skips straight to the first of them.
    for (auto it = sectors_.lower_bound(first); it != sectors_.end() && it->first < first + count; ++it)
        std::memcpy(out + (it->first - first) * kSectorSize, it->second.data(), kSectorSize);
}

bool SectorPlan::writeSpan(SectorDevice& device, std::uint64_t base, std::uint32_t chunk) const {
    // Zero would leave the loop below without progress.
    chunk = std::max<std::uint32_t>(chunk, 1);
    std::vector<std::uint8_t> buffer(std::size_t(chunk) * kSectorSize);
    for (std::uint64_t at = 0; at < length_;) {
        const std::uint32_t n = std::uint32_t(std::min<std::uint64_t>(chunk, length_ - at));
        fill(at, n, buffer.data());
        if (!device.writeSectors(base + at, n, buffer.data())) return false;
        at += n;
    }
    return true;
}

bool SectorPlan::writeListed(SectorDevice& device, std::uint64_t base) const {
    for (const std::uint64_t index : order_)
        if (!device.writeSectors(base + index, 1, sectors_.at(index).data())) return false;
    return true;
}

bool SectorPlan::compareSpan(SectorDevice& device, std::uint64_t base, std::uint32_t chunk, Mismatch* where) const {
    chunk = std::max<std::uint32_t>(chunk, 1);
    std::vector<std::uint8_t> expected(std::size_t(chunk) * kSectorSize);
    std::vector<std::uint8_t> actual(expected.size());
    for (std::uint64_t at = 0; at < length_;) {
        const std::uint32_t n = std::uint32_t(std::min<std::uint64_t>(chunk, length_ - at));
        const std::size_t bytes = std::size_t(n) * kSectorSize;
        if (!device.readSectors(base + at, n, actual.data())) {
            // Names the first sector of the failed command, which need not be the one that could
            // not be read.
            if (where) *where = {at, true};
            return false;
        }
        fill(at, n, expected.data());
        if (std::memcmp(expected.data(), actual.data(), bytes) != 0) {
            // The buffers are known to differ, so this search stops inside them. With `at` 128 and
            // a difference in the third sector, it reports 130.
            std::size_t i = 0;
            while (std::memcmp(&expected[i * kSectorSize], &actual[i * kSectorSize], kSectorSize) == 0) ++i;
            if (where) *where = {at + i, false};
            return false;
        }
        at += n;
    }
    return true;
}

bool SectorPlan::compareSector(SectorDevice& device, std::uint64_t base, std::uint64_t index, Mismatch* where) const {
    Sector actual;
    if (!device.readSectors(base + index, 1, actual.data())) {
        if (where) *where = {index, true};
        return false;
    }
    if (actual != at(index)) {
        if (where) *where = {index, false};
        return false;
    }
    return true;
}

bool SectorPlan::compareListed(SectorDevice& device, std::uint64_t base, Mismatch* where) const {
    for (const std::uint64_t index : order_)
        if (!compareSector(device, base, index, where)) return false;
    return true;
}

bool PlanSectorDevice::readSectors(std::uint64_t lba, std::uint32_t count, void* buffer) {
    if (!rangeFits(lba, count, plan_.length())) return false;
    plan_.fill(lba, count, static_cast<std::uint8_t*>(buffer));
    return true;
}

}  // namespace fat
