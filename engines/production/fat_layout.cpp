/*
 * Turns a LUN's sector count into a plan of the sectors that make it a FAT16 or FAT32 volume.
 * buildFatLayout resets the layout, has setSize derive geometry and cluster size, then has
 * findPartitionStart settle the partition start, FAT size and cluster count. A refusal in either
 * ends the build before the caller's plan is replaced. The code after that only reads those
 * fields, so partitionEntry and rootStart give usable numbers only once both calls have succeeded.
 */
#include "engines/production/fat_layout.h"

#include "fat/boot_sector.h"
#include "fat/dir_entry.h"
#include "fat/fat_time.h"
#include "platform/byte_order.h"

namespace production {
namespace {

constexpr fat::GeometryRow kGeometry[] = {
    {2, {2, 16}},     {16, {2, 32}},    {32, {4, 32}},     {128, {8, 32}},     {256, {16, 32}},     {504, {16, 63}},
    {1008, {32, 63}}, {2016, {64, 63}}, {2048, {128, 63}}, {32768, {128, 63}}, {65536, {128, 63}}, {131072, {128, 63}},
};
// No table row has 255 heads, so partitionEntry can recognise this geometry by its head count
// alone.
constexpr fat::DiskGeometry kLargeGeometry{255, 63};
constexpr fat::VolumeId kFat16Serial{0x13, 0x18, 0xFD, 0xE0};

// Cluster counts readers take for each FAT type.
constexpr std::uint32_t kFat16MinClusters = 4085;
constexpr std::uint32_t kFat16MaxClusters = 65524;

bool refuse(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

// Widened before the multiplication, since 512 times a large sector count overflows 32 bits. The
// result rounds down: 32767 sectors count as 15 MiB, which FAT16 refuses.
std::uint64_t mibOf(std::uint32_t sectors) { return std::uint64_t(sectors) * 512 / 1024 / 1024; }

}  // namespace

std::uint8_t fat16SectorsPerCluster(std::uint64_t mib) {
    if (mib < 16) return kNoClusterSize;
    if (mib < 128) return 4;
    if (mib < 256) return 8;
    if (mib < 512) return 16;
    if (mib < 1024) return 32;
    if (mib <= 2048) return 64;
    if (mib <= 4096) return 128;
    return kNoClusterSize;
}

std::uint8_t fat32SectorsPerCluster(std::uint64_t mib) {
    if (mib < 512) return kNoClusterSize;
    if (mib < 8192) return 8;
    if (mib < 16384) return 16;
    if (mib < 32768) return 32;
    return 64;
}

fat::DiskGeometry fatLayoutGeometry(std::uint64_t mib) {
    return fat::geometryFor(kGeometry, mib).value_or(kLargeGeometry);
}

// Reads fatType, so that must be set first. Volume size and geometry stay filled in even when the
// cluster size is refused.
bool TFatLayout::setSize(std::uint32_t sectors, std::string* why) {
    volumeSize = sectors;
    const std::uint64_t mib = mibOf(sectors);
    geometry = fatLayoutGeometry(mib);
    sectorsPerCluster = fatType == kFat32 ? fat32SectorsPerCluster(mib) : fat16SectorsPerCluster(mib);
    reservedSectors = kFatReservedSectors;
    if (sectorsPerCluster == kNoClusterSize)
        return refuse(why, "no cluster size for a FAT" + std::string(fatType == kFat32 ? "32" : "16") + " LUN of " +
                               std::to_string(mib) + " MiB");
    return true;
}

bool TFatLayout::findPartitionStart(std::string* why) {
    partitionStart = fatSize = clusterCount = 0;
    if (sectorsPerCluster == 0 || sectorsPerCluster == kNoClusterSize) return refuse(why, "no cluster size");
    if (alignFactor == 0) return refuse(why, "no align factor");
    const bool fat32 = fatType == kFat32;
    const std::uint32_t minClusters = fat32 ? fat::kFat32MinClusters : kFat16MinClusters;
    const std::uint32_t maxClusters = fat32 ? fat::kFat32MaxClusters : kFat16MaxClusters;
    // Only FAT16 can reach a second round. With 4194304 sectors (2048 MiB) and align factor 8, 64
    // sectors per cluster give a FAT of 256 sectors, start 8 and 65526 clusters, over the limit of
    // 65524. The next round, with 128, gives 32765 clusters and is accepted.
    for (std::uint32_t k = sectorsPerCluster;; k *= 2) {
        const std::uint32_t entriesPerSector = fat32 ? 128u : 256u;
        // The FAT32 root is an ordinary cluster: alignment is measured behind it, yet it still
        // counts as a cluster, so fixedRoot is 0. The FAT16 root is a fixed 32 sectors (512
        // entries of 32 bytes) outside the cluster count.
        const std::uint32_t rootRegion = fat32 ? k : 32u;
        const std::uint32_t fixedRoot = fat32 ? 0u : 32u;
        // The estimate falls a sector short now and then: it grows until every cluster has
        // its FAT entry.
        auto fatSizeAt = [&](std::uint32_t start) {
            // For FAT16 with 32768 sectors, 4 per cluster and start 8, room is 32728. Divided by
            // 1026 that is 31, plus one makes 32. Its 8192 entries cover the 8158 clusters and the
            // two reserved entries, so the loop adds nothing.
            const std::uint64_t room = std::uint64_t(volumeSize) - start - reservedSectors;
            std::uint64_t f = room / (std::uint64_t(entriesPerSector) * k + 2) + 1;
            while (2 * f + fixedRoot < room && f * entriesPerSector < (room - 2 * f - fixedRoot) / k + 2) ++f;
            return std::uint32_t(f);
        };
        std::uint32_t start = 0;
        for (std::uint32_t i = 0; i < 65536; i += 8) {
            // Must come before fatSizeAt: it keeps the unsigned subtraction there from wrapping on
            // a small volume. Leaving here keeps start at 0, which is refused below.
            if (std::uint64_t(i) + reservedSectors + rootRegion + 2 >= volumeSize) break;
            const std::uint64_t firstData = std::uint64_t(i) + 2ull * fatSizeAt(i) + rootRegion + reservedSectors;
            if (firstData % alignFactor != 0) continue;
            // Sector 0 holds the master boot record: an aligned 0 moves to the next candidate.
            start = i == 0 ? 8 : i;
            break;
        }
        if (start == 0) return refuse(why, "no partition start aligns to " + std::to_string(alignFactor) + " sectors");
        const std::uint32_t size = fatSizeAt(start);
        const std::uint64_t used = 2ull * size + start + reservedSectors + (fat32 ? 0u : 32u);
        const std::uint64_t clusters = used < volumeSize ? (volumeSize - used) / k : 0;
        // A FAT16 volume at the top of its size row would count too many clusters for FAT16:
        // it takes the next cluster size instead of becoming unreadable.
        if (!fat32 && clusters > maxClusters && k < 128) continue;
        if (clusters < minClusters || clusters > maxClusters)
            return refuse(why, std::to_string(clusters) + " clusters do not make a FAT" +
                                   std::string(fat32 ? "32" : "16") + " volume");
        // Stored only on success; after a refusal the start, FAT size and cluster count stay 0. k
        // is at most 128, so it fits the byte.
        sectorsPerCluster = std::uint8_t(k);
        partitionStart = start;
        fatSize = size;
        clusterCount = std::uint32_t(clusters);
        return true;
    }
}

fat::PartitionEntry TFatLayout::partitionEntry() const {
    // Cylinders past 1023 do not fit the table's 10 bits. At 255/63 a cylinder is 16065 sectors,
    // so a 131073 MiB LUN ends in cylinder 16709 and is stored as 1023/254/63.
    const bool capped = geometry.heads == kLargeGeometry.heads;
    auto chs = [&](std::uint32_t lba) {
        fat::Chs c = fat::chsOf(lba, geometry.heads, geometry.sectorsPerTrack);
        if (capped && c.cylinder > 1023) c = {1023, 254, 63};
        return fat::packChs(c);
    };
    fat::PartitionEntry e;
    e.startChs = chs(partitionStart);
    e.type = fatType == kFat32 ? 0x0C : 0x06;
    e.endChs = chs(volumeSize - 1);
    e.startLba = partitionStart;
    e.sectorCount = volumeSize - partitionStart;
    return e;
}

bool buildFatLayout(std::uint32_t fatType, std::uint32_t sectors, std::uint32_t alignFactor, const std::string& label,
                    std::time_t moment, TFatLayoutPass& out, std::string* why) {
    if (fatType > kFat32) return refuse(why, "unknown FAT type " + std::to_string(fatType));
    TFatLayout& l = out.layout;
    l = TFatLayout{};
    l.fatType = fatType;
    l.alignFactor = alignFactor;
    if (!l.setSize(sectors, why) || !l.findPartitionStart(why)) return false;

    // The same padded label goes into the boot sector and the root entry, so the two agree.
    const fat::ShortName name = fat::padLabel(label);
    const std::uint32_t s = l.partitionStart;
    fat::SectorPlan& plan = out.plan = fat::SectorPlan(sectors);

    fat::Sector mbr = fat::noSystemMbr();
    mbr[440] = 0x01, mbr[441] = 0x02, mbr[442] = 0x03, mbr[443] = 0x04;
    fat::putPartitionEntry(mbr, 0, l.partitionEntry());
    plan.put(0, mbr);

    auto fillShared = [&](fat::BiosParameterBlock& b) {
        b.sectorsPerCluster = l.sectorsPerCluster;
        b.reservedSectors = l.reservedSectors;
        b.sectorsPerTrack = l.geometry.sectorsPerTrack;
        b.heads = l.geometry.heads;
        b.hiddenSectors = s;
        b.volumeLabel = name;
    };
    if (fatType == kFat32) {
        fat::Fat32BootSector b;
        fillShared(b);
        // Counts from the partition start, matching sectorCount in the partition entry.
        b.totalSectors = sectors - s;
        b.fatSize = l.fatSize;
        platform::putLe32(b.volumeId.data(), std::uint32_t(std::uint64_t(moment)));
        b.bootCode = fat::noSystemFat32BootCode();
        const fat::Sector boot = b.encode();
        // The root cluster is taken: every other cluster is free, the next one to hand out is 3.
        const fat::Sector info = fat::fsInfoSector(l.clusterCount - 1, 3);
        // The backups sit 6 sectors behind their originals, and all six sectors lie inside the 32
        // reserved ones, ahead of the first FAT.
        plan.put(s, boot);
        plan.put(s + 6, boot);
        plan.put(s + 1, info);
        plan.put(s + 2, fat::signatureSector());
        plan.put(s + 7, info);
        plan.put(s + 8, fat::signatureSector());
    } else {
        fat::Fat16BootSector b;
        fillShared(b);
        b.jump = {0xEB, 0x00, 0x90};
        // The cast loses nothing: 65524 clusters plus two reserved entries, at 256 entries a
        // sector, need 256 sectors.
        b.fatSize = std::uint16_t(l.fatSize);
        b.totalSectors = sectors - s;
        b.totalIn32Bits = true;
        b.volumeId = kFat16Serial;
        plan.put(s, b.encode());
    }

    fat::Sector firstFat{};
    static constexpr std::uint8_t kMedia16[] = {0xF8, 0xFF, 0xFF, 0xFF};
    // Three FAT32 entries: two reserved ones, then an end-of-chain mark for cluster 2, which holds
    // the root directory.
    static constexpr std::uint8_t kMedia32[] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
    if (fatType == kFat32) std::copy(std::begin(kMedia32), std::end(kMedia32), firstFat.begin());
    else std::copy(kMedia16, kMedia16 + (fatType == kFat16 ? 4 : 3), firstFat.begin());
    plan.put(s + l.reservedSectors, firstFat);
    plan.put(s + l.reservedSectors + l.fatSize, firstFat);

    const fat::FatStamp stamp = fat::localFatStamp(moment);
    fat::DirEntry entry;
    entry.name = name;
    entry.attributes = fat::kAttrVolumeId;
    entry.createTime = entry.writeTime = stamp.time;
    entry.createDate = entry.accessDate = entry.writeDate = stamp.date;
    // The zeros behind the label entry mark the end of the directory.
    fat::Sector root{};
    const fat::EntryBytes bytes = entry.encode();
    std::copy(bytes.begin(), bytes.end(), root.begin());
    plan.put(l.rootStart(), root);
    return true;
}

std::uint32_t calcCrc32(const void* data, std::size_t length) { return platform::crc32(data, length); }

}  // namespace production
