// The byte builders put together the way a card engine does (a master boot record, a boot
// sector, FSInfo, first FAT sectors and a label entry, written sector by sector into an
// otherwise untouched area) make volumes fsck.fat and mtools accept, for FAT16 and FAT32.
#include <gtest/gtest.h>

#include "fat/boot_sector.h"
#include "fat/dir_entry.h"
#include "fat/partition_table.h"
#include "fat/sector_plan.h"
#include "fat_tools.h"
#include "sim/bytes.h"

namespace {

constexpr std::uint32_t kStart = 63;  // partition start behind the master boot record

// The first sector of a root directory whose one entry is the label. The zeros behind it end the
// directory, since a first byte of 0 means that no more entries follow.
fat::Sector labelSector(const char* label) {
    fat::DirEntry e;
    e.name = fat::padLabel(label);
    e.attributes = fat::kAttrVolumeId;
    e.writeTime = fat::fatTime(12, 0, 0);
    e.writeDate = fat::fatDate(2024, 5, 1);
    fat::Sector s{};
    const auto bytes = e.encode();
    std::copy(bytes.begin(), bytes.end(), s.begin());
    return s;
}

// Describes one partition from kStart to the last sector of the device. `heads` and `spt` must be
// the values put in the boot sector, or the two would disagree on the geometry.
fat::Sector mbrFor(std::uint32_t total, std::uint8_t type, std::uint16_t heads, std::uint16_t spt) {
    fat::Sector mbr = fat::noSystemMbr();
    const std::uint8_t signature[] = {1, 2, 3, 4};
    // Bytes 440 to 443 of a master boot record hold the disk signature.
    std::copy(signature, signature + 4, mbr.begin() + 440);
    fat::PartitionEntry e;
    // With 8 heads and 32 sectors per track, sector 63 is cylinder 0, head 1, sector 32; with 255
    // heads and 63 sectors it is head 1, sector 1.
    e.startChs = fat::packChs(fat::chsOf(kStart, heads, spt));
    e.endChs = fat::packChs(fat::chsOf(total - 1, heads, spt));
    e.type = type;
    e.startLba = kStart;
    e.sectorCount = total - kStart;
    fat::putPartitionEntry(mbr, 0, e);
    return mbr;
}

// Checks the volume at kStart of a device image written from `plan`.
void expectAccepted(const fat::SectorPlan& plan, std::uint32_t total, const char* label) {
    fat_test::TempFolder dir;
    auto disk = fat::FileSectorDevice::create(dir / "disk.img", total, nullptr);
    ASSERT_TRUE(disk);
    // Only the sectors put in the plan are written, then compared with what the device gives back.
    ASSERT_TRUE(plan.writeListed(*disk, 0));
    ASSERT_TRUE(plan.compareListed(*disk, 0));
    disk->sync();
    // fsck.fat gets the volume cut out of the disk image, while mtools further down reads the
    // whole disk with kStart as the offset.
    ASSERT_TRUE(fat_test::extractSectors(dir / "disk.img", kStart, total - kStart, dir / "volume.img"));
    const auto fsck = fat_test::fsckVolume(dir / "volume.img");
    EXPECT_TRUE(fat_test::fsckFoundNothing(fsck, false)) << fsck.output;
    const auto list = fat_test::listVolume(dir / "disk.img", kStart);
    EXPECT_EQ(list.exitCode, 0) << list.output;
    EXPECT_NE(list.output.find(std::string("Volume in drive : is ") + label), std::string::npos) << list.output;
}

TEST(VolumeBuilders, Fat16VolumeSectorBySector) {
    const std::uint32_t total = 131072;  // 64 MiB
    fat::Fat16BootSector boot;
    boot.jump = {0xEB, 0x00, 0x90};
    boot.sectorsPerCluster = 4;
    boot.reservedSectors = 32;
    boot.rootEntries = 512;
    boot.heads = 8;
    boot.sectorsPerTrack = 32;
    boot.hiddenSectors = kStart;
    boot.totalSectors = total - kStart;
    // 131009 sectors do not fit in the 16-bit field, which ends at 65535.
    boot.totalIn32Bits = true;
    // The second 32 is the root directory: 512 entries of 32 bytes. The FATs are not subtracted
    // yet, so the count is slightly high and the FAT made from it cannot be too small: 32736
    // clusters give 128 sectors.
    const std::uint32_t clusters = (boot.totalSectors - 32 - 32) / 4;
    boot.fatSize = std::uint16_t(((clusters + 2) * 2 + 511) / 512);
    boot.volumeId = {0x13, 0x18, 0xFD, 0xE0};
    boot.volumeLabel = fat::padLabel("SIXTEEN");

    fat::SectorPlan plan;
    plan.put(0, mbrFor(total, 0x06, 8, 32));
    plan.put(kStart, boot.encode());
    fat::Sector fat{};
    // Entries 0 and 1 are reserved. No cluster is in use, as the root directory of FAT16 has an
    // area of its own behind the FATs.
    sim::putLe16(&fat[0], 0xFFF8);
    sim::putLe16(&fat[2], 0xFFFF);
    plan.put(kStart + 32, fat);
    plan.put(kStart + 32 + boot.fatSize, fat);
    plan.put(kStart + 32 + 2 * boot.fatSize, labelSector("SIXTEEN"));
    expectAccepted(plan, total, "SIXTEEN");
}

TEST(VolumeBuilders, Fat32VolumeSectorBySector) {
    const std::uint32_t total = 1200000;  // about 586 MiB
    fat::Fat32BootSector boot;
    boot.sectorsPerCluster = 8;
    boot.reservedSectors = 32;
    boot.heads = 255;
    boot.sectorsPerTrack = 63;
    boot.hiddenSectors = kStart;
    boot.totalSectors = total - kStart;
    // Rounded up in the same generous way, with the FATs still counted as data: 149990 entries of
    // 4 bytes give 1171 full sectors, and one more makes 1172.
    boot.fatSize = ((boot.totalSectors - 32) / 8 + 2) * 4 / 512 + 1;
    boot.volumeId = {0x01, 0x02, 0x03, 0x04};
    boot.volumeLabel = fat::padLabel("THIRTYTWO");
    boot.bootCode = fat::noSystemFat32BootCode();
    // The true count, with both FATs taken off: 149695, well above the 65524 clusters at which
    // FAT16 ends.
    const std::uint32_t clusters = (boot.totalSectors - 32 - 2 * boot.fatSize) / 8;

    fat::SectorPlan plan;
    plan.put(0, mbrFor(total, 0x0C, 255, 63));
    // The root directory holds cluster 2, so one cluster fewer is free and the search starts at 3.
    const fat::Sector b = boot.encode(), info = fat::fsInfoSector(clusters - 1, 3);
    plan.put(kStart, b);
    // Sectors 6 to 8 repeat sectors 0 to 2: boot sector, FSInfo and signature sector.
    plan.put(kStart + 6, b);
    plan.put(kStart + 1, info);
    plan.put(kStart + 2, fat::signatureSector());
    plan.put(kStart + 7, info);
    plan.put(kStart + 8, fat::signatureSector());
    fat::Sector fat{};
    sim::putLe32(&fat[0], 0x0FFFFFF8);
    sim::putLe32(&fat[4], 0x0FFFFFFF);
    // Entry 2 ends the root directory's chain after a single cluster.
    sim::putLe32(&fat[8], 0x0FFFFFFF);
    plan.put(kStart + 32, fat);
    plan.put(kStart + 32 + boot.fatSize, fat);
    // Cluster 2 is the first one behind the FATs, so the label goes in sector 63 + 32 + 2 * 1172 =
    // 2439 of the disk.
    plan.put(kStart + 32 + 2 * boot.fatSize, labelSector("THIRTYTWO"));
    expectAccepted(plan, total, "THIRTYTWO");
}

}  // namespace
