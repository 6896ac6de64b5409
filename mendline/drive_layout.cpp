/*
 * Turns the partition table in a drive's settings block into a list of sector ranges, refusing a
 * table that does not fit the drive. The host check builds on that list: it refuses a private area
 * and more LUNs than there are disks.
 */
#include "mendline/drive_layout.h"

#include <cstdint>

#include "platform/byte_order.h"

namespace mendline {

bool laidOutAreas(const std::uint8_t* b, std::uint64_t capacity, std::vector<DriveArea>& out, std::string* error) {
    out.clear();
    if (b[0] != 0x55 || b[1] != 0xAA || b[59] == 0) return true;
    auto fail = [&](const std::string& text) {
        if (error) *error = text;
        out.clear();
        return false;
    };
    if (b[59] > 3) return fail("the drive's settings block lists " + std::to_string(b[59]) + " partitions");
    int lun = 0;
    for (int j = 0; j < b[59]; ++j) {
        // Each entry is 13 bytes: a type byte, then start, public size and private size as
        // big-endian 32-bit numbers. The third ends at byte 98 of the block.
        const std::uint8_t* e = b + 60 + 13 * j;
        const std::uint64_t start = platform::be32(e + 1), publicSize = platform::be32(e + 5), privateSize = platform::be32(e + 9);
        // A skipped entry takes no LUN number, so the LUNs listed are numbered without gaps.
        if ((e[0] != 0 && e[0] != 0x20) || publicSize == 0) continue;
        const std::string name = "LUN" + std::to_string(lun);
        // Testing start first keeps capacity - start from wrapping. With capacity 1000, start 900
        // and sizes 80 + 40, 120 exceeds the 100 left and the area is refused.
        if (start > capacity || publicSize + privateSize > capacity - start) return fail(name + " lies outside the drive");
        out.push_back({start, publicSize, lun, false, name});
        if (privateSize != 0) out.push_back({start + publicSize, privateSize, lun, true, "the private area of " + name});
        ++lun;
    }
    return true;
}

bool hostReachesEveryArea(const std::uint8_t* block, std::size_t disks, std::string* error) {
    std::vector<DriveArea> areas;
    // With this capacity the range check cannot fail, so only the partition count can refuse the
    // block here.
    if (!laidOutAreas(block, UINT64_MAX, areas, error)) return false;
    std::size_t luns = 0;
    for (const auto& a : areas) {
        if (a.privateArea) {
            if (error) *error = a.name + " cannot be reached to back it up";
            return false;
        }
        ++luns;
    }
    if (luns > disks) {
        if (error) *error = "the drive has " + std::to_string(luns) + " LUNs, the system shows " + std::to_string(disks);
        return false;
    }
    return true;
}

}  // namespace mendline
