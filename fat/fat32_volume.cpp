/*
 * Turns a raw FAT32 boot sector into checked volume geometry and uses that geometry to inspect the
 * root directory. parseFat32BootSector comes first: the sector arithmetic in rootHoldsOnlyLabel
 * relies on the nonzero cluster size and the root cluster range it establishes.
 */
#include "fat/fat32_volume.h"

#include <algorithm>
#include <vector>

#include "fat/boot_sector.h"
#include "fat/dir_entry.h"
#include "platform/byte_order.h"

namespace fat {

std::uint32_t Fat32Volume::backupFsInfoSector() const {
    if (!hasFsInfo() || backupBootSector == 0 || backupBootSector == 0xFFFF) return 0;
    // The copy lies as far behind the backup boot sector as the original behind sector 0: 6 + 1 =
    // 7. It must still fall in the reserved area.
    const std::uint32_t at = std::uint32_t(backupBootSector) + fsInfoSector;
    return at < reservedSectors ? at : 0;
}

bool parseFat32BootSector(const std::uint8_t* s, Fat32Volume& out, std::string* why) {
    auto refuse = [&](const char* text) {
        if (why) *why = text;
        return false;
    };
    if (s[510] != 0x55 || s[511] != 0xAA) return refuse("no boot-sector signature 55 AA");
    if (platform::le16(&s[11]) != kSectorSize) return refuse("sector size is not 512 bytes");
    // Filled in a local, so `out` stays untouched on refusal.
    Fat32Volume v;
    v.sectorsPerCluster = s[13];
    if (v.sectorsPerCluster == 0 || (v.sectorsPerCluster & (v.sectorsPerCluster - 1)) != 0)
        return refuse("sectors per cluster is not a power of two");
    v.reservedSectors = platform::le16(&s[14]);
    if (v.reservedSectors == 0) return refuse("no reserved sectors");
    v.fatCount = s[16];
    if (v.fatCount < 1 || v.fatCount > 2) return refuse("not one or two FATs");
    if (platform::le16(&s[17]) != 0 || platform::le16(&s[22]) != 0)
        return refuse("a fixed root directory or a 16-bit FAT size: not FAT32");
    const std::uint16_t total16 = platform::le16(&s[19]);
    v.totalSectors = total16 != 0 ? total16 : platform::le32(&s[32]);
    v.fatSize = platform::le32(&s[36]);
    if (v.fatSize == 0) return refuse("FAT size 0");
    v.hiddenSectors = platform::le32(&s[28]);
    v.rootCluster = platform::le32(&s[44]);
    v.fsInfoSector = platform::le16(&s[48]);
    v.backupBootSector = platform::le16(&s[50]);
    // Must precede the subtraction below, which is unsigned and would wrap.
    if (v.firstDataSector() >= v.totalSectors) return refuse("no data area");
    const std::uint64_t clusters = (v.totalSectors - v.firstDataSector()) / v.sectorsPerCluster;
    if (clusters < kFat32MinClusters) return refuse("fewer than 65525 clusters: not FAT32");
    if (clusters > kFat32MaxClusters) return refuse("more clusters than FAT32 can address");
    v.clusterCount = std::uint32_t(clusters);
    // Each FAT sector holds 128 four-byte entries, and entries 0 and 1 belong to no cluster: 65525
    // clusters need 65527 entries, thus 512 sectors.
    if (std::uint64_t(v.fatSize) * (kSectorSize / 4) < std::uint64_t(v.clusterCount) + 2)
        return refuse("the FAT is too small for the clusters");
    if (v.rootCluster < 2 || v.rootCluster > v.lastCluster()) return refuse("root cluster outside the volume");
    out = v;
    return true;
}

bool rootHoldsOnlyLabel(SectorDevice& volume, const Fat32Volume& geometry, bool* readFailed) {
    if (readFailed) *readFailed = false;
    std::vector<std::uint8_t> cluster(geometry.clusterBytes());
    if (!volume.readSectors(geometry.clusterSector(geometry.rootCluster), geometry.sectorsPerCluster,
                            cluster.data())) {
        if (readFailed) *readFailed = true;
        return false;
    }
    // Only the first slot may hold a label. Any nonzero byte after it counts as content, even a
    // deleted entry; further clusters of the root are not read.
    const std::size_t from = isVolumeLabelEntry(cluster.data()) ? 32 : 0;
    return std::all_of(cluster.begin() + std::ptrdiff_t(from), cluster.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace fat
