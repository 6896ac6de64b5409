/*
 * Works out a FAT32 volume for a region of sectors and produces the sectors that start it.
 * layoutArvoltFat32 must succeed first: it picks the cluster size, FAT size and geometry and fills
 * a TArvoltFat32Layout. The layout's methods then derive the sectors from those numbers alone, and
 * plan places them at their offsets in the region. Nothing here touches a device.
 */
#include "engines/usb3/fat32_layout.h"

#include <algorithm>

#include "fat/boot_sector.h"
#include "fat/geometry.h"
#include "fat/partition_table.h"
#include "platform/byte_order.h"

namespace usb3 {

namespace {

// Heads and sectors per track by the region size in MB; 32768 MB and above: 255/63.
constexpr fat::GeometryRow kGeometry[] = {
    {2, {2, 15}},    {16, {2, 31}},    {32, {4, 31}},     {128, {8, 31}},     {256, {16, 31}},
    {504, {16, 63}}, {1008, {32, 63}}, {2016, {64, 63}}, {2048, {128, 63}}, {32768, {255, 63}},
};
constexpr fat::DiskGeometry kLargeGeometry{255, 63};

// The fixed volume serial number and the label entry's write time and date.
constexpr fat::VolumeId kVolumeId{0x5C, 0x69, 0x7A, 0x64};
constexpr std::uint16_t kLabelTime = 0x4351;
constexpr std::uint16_t kLabelDate = 0xA654;
constexpr std::uint8_t kLabelTenths = 0x12;

// Returns false so that a check can refuse in one statement; why may be null.
bool refuse(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

}  // namespace

std::uint8_t arvoltSectorsPerCluster(std::uint32_t regionSectors, bool cluster32k) {
    if (cluster32k) return 64;
    // 2048 sectors of 512 bytes make 1 MB. A region of 20000000 sectors is 9765 MB and gets 16
    // sectors, or 8 KB, per cluster; cluster32k forces 64 sectors whatever the size.
    const std::uint32_t mb = regionSectors / 2048;
    if (mb < 8192) return 8;
    if (mb < 16384) return 16;
    if (mb < 32768) return 32;
    return 64;
}

std::uint32_t TArvoltFat32Layout::endCylinder() const {
    return fat::chsOf(regionSectors - hiddenSectors, heads, sectorsPerTrack).cylinder;
}

fat::Sector TArvoltFat32Layout::masterBootRecord() const {
    fat::Sector mbr = fat::noSystemMbr();
    const std::uint32_t count = regionSectors - hiddenSectors;
    const std::uint32_t cylinder = endCylinder();
    fat::PartitionEntry e;
    e.startChs = fat::packChs(fat::chsOf(hiddenSectors, heads, sectorsPerTrack));
    // 0x0C is the FAT32 type addressed by LBA, 0x0B the one addressed by CHS.
    e.type = cylinder > 1024 ? 0x0C : 0x0B;
    // The end is the CHS of the sector count itself; beyond cylinder 1023 of the 255/63
    // geometry the three bytes are EF FF FF.
    if (heads == 255 && sectorsPerTrack == 63 && cylinder > 1023)
        e.endChs = {0xEF, 0xFF, 0xFF};
    else
        e.endChs = fat::packChs(fat::chsOf(count, heads, sectorsPerTrack));
    e.startLba = hiddenSectors;
    e.sectorCount = count;
    fat::putPartitionEntry(mbr, 0, e);
    return mbr;
}

fat::Sector TArvoltFat32Layout::bootSector() const {
    fat::Fat32BootSector b;
    b.sectorsPerCluster = sectorsPerCluster;
    b.reservedSectors = kReservedSectors;
    b.sectorsPerTrack = sectorsPerTrack;
    b.heads = heads;
    b.hiddenSectors = hiddenSectors;
    // The volume begins after the hidden sectors, so its size leaves them out; the partition entry
    // uses the same difference.
    b.totalSectors = regionSectors - hiddenSectors;
    b.fatSize = fatSize;
    b.volumeId = kVolumeId;
    b.bootCode = fat::noSystemFat32BootCode();
    return b.encode();
}

fat::Sector TArvoltFat32Layout::fsInfo() const {
    // Cluster 2 holds the root directory: every other cluster is free, the next one is 3.
    return fat::fsInfoSector(clusterCount - 1, 3);
}

fat::Sector TArvoltFat32Layout::firstFatSector() const {
    fat::Sector s{};
    // Entries 0 and 1 are reserved, the first carrying the media byte F8. Entry 2 ends the root
    // directory's chain after one cluster, and the zeros that follow mark free clusters.
    platform::putLe32(&s[0], 0x0FFFFFF8);
    platform::putLe32(&s[4], fat::kFat32EndOfChain);
    platform::putLe32(&s[8], fat::kFat32EndOfChain);
    return s;
}

fat::Sector TArvoltFat32Layout::labelSector() const {
    fat::Sector s{};
    // Without a label the sector is all zeros, which reads as an empty directory.
    if (!hasLabel) return s;
    fat::DirEntry e;
    e.name = label;
    e.attributes = fat::kAttrVolumeId;
    e.createTenths = kLabelTenths;
    e.writeTime = kLabelTime;
    e.writeDate = kLabelDate;
    const fat::EntryBytes bytes = e.encode();
    std::copy(bytes.begin(), bytes.end(), s.begin());
    return s;
}

fat::SectorPlan TArvoltFat32Layout::plan() const {
    fat::SectorPlan p(firstPassSectors());
    const std::uint32_t h = hiddenSectors;
    // With no hidden sectors the boot sector itself takes sector 0, so there is no partition
    // table.
    if (h != 0) p.put(0, masterBootRecord());
    const fat::Sector boot = bootSector(), info = fsInfo(), signature = fat::signatureSector();
    p.put(h, boot);
    p.put(h + 1, info);
    p.put(h + 2, signature);
    // Sectors 6 to 8 of the volume repeat sectors 0 to 2 as the backup.
    p.put(h + 6, boot);
    p.put(h + 7, info);
    p.put(h + 8, signature);
    const fat::Sector fat = firstFatSector();
    p.put(h + kReservedSectors, fat);
    // The second FAT follows the first directly and must start with the same sector.
    p.put(h + kReservedSectors + fatSize, fat);
    if (hasLabel) p.put(dataOffset(), labelSector());
    return p;
}

bool layoutArvoltFat32(std::uint32_t regionSectors, std::uint32_t hiddenSectors, bool cluster32k,
                       const fat::ShortName& label, bool hasLabel, TArvoltFat32Layout& out, std::string* why) {
    // The sums below run in 64 bits, so a region near the 32-bit limit cannot wrap.
    const std::uint64_t t = regionSectors;
    if (t == 0) return refuse(why, "a region of 0 sectors");
    if (hiddenSectors >= t) return refuse(why, "the hidden sectors fill the region");
    const std::uint32_t mb = regionSectors / 2048;
    const fat::DiskGeometry geometry = fat::geometryFor(kGeometry, mb).value_or(kLargeGeometry);

    // Starts from the size-based cluster and halves it until there are enough clusters for FAT32.
    // A region of 204800 sectors gives at most 25600 clusters at 8 sectors and 51200 at 4, both
    // below 65525, so 2 is the first size that can pass.
    for (std::uint32_t spc = arvoltSectorsPerCluster(regionSectors, cluster32k); spc >= 1; spc /= 2) {
        // One FAT sector maps 128 clusters and so accounts for 128 * spc data sectors plus itself
        // and its copy. For 4000000 sectors at 8 per cluster this gives 3899, which the next step
        // rounds up to 4096.
        const std::uint64_t estimate = (t > 32 ? t - 32 : 0) / (128 * spc + 2) + 1;
        const std::uint64_t fatSize =
            std::max<std::uint64_t>((estimate + 2047) / 2048 * 2048, TArvoltFat32Layout::kMinFatSize);
        const std::uint64_t firstPass =
            hiddenSectors + TArvoltFat32Layout::kReservedSectors + 2 * fatSize + TArvoltFat32Layout::kClearedDataSectors;
        // Also keeps the subtraction below from going under zero. Trying smaller clusters would
        // not help, as they only make the FAT larger.
        if (t <= firstPass)
            return refuse(why, "a region of " + std::to_string(t) + " sectors is not larger than the " +
                                   std::to_string(firstPass) + " sectors a FAT32 volume needs to begin with");
        const std::uint64_t clusters =
            (t - hiddenSectors - TArvoltFat32Layout::kReservedSectors - 2 * fatSize) / spc;
        if (clusters < fat::kFat32MinClusters) continue;
        // The FAT needs an entry for each cluster plus the two reserved ones: 4096 sectors hold
        // 524288 entries, enough for 524286 clusters.
        if (clusters > fat::kFat32MaxClusters || fatSize * 128 < clusters + 2)
            return refuse(why, "a region of " + std::to_string(t) + " sectors has more clusters than FAT32 holds");
        // The result is written only after all checks have passed; on refusal out keeps its old
        // contents.
        out = TArvoltFat32Layout{};
        out.regionSectors = regionSectors;
        out.hiddenSectors = hiddenSectors;
        out.sectorsPerCluster = std::uint8_t(spc);
        out.heads = geometry.heads;
        out.sectorsPerTrack = geometry.sectorsPerTrack;
        out.fatSize = std::uint32_t(fatSize);
        out.clusterCount = std::uint32_t(clusters);
        out.label = label;
        out.hasLabel = hasLabel;
        return true;
    }
    return refuse(why, "a region of " + std::to_string(t) +
                           " sectors gives fewer than 65525 clusters even with 1 sector per cluster: too small for FAT32");
}

}  // namespace usb3
