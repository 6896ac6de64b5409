/*
 * Moves sectors with vendor commands and, on top of that, lays down, verifies and inspects FAT32
 * volumes. format and verifyFormat both get their layout from planLayout, so the same arguments
 * and cluster setting describe the same sectors; one writes and compares them all, the other
 * compares a few. Each stores the layout in layout_ only after its comparison succeeds. readVolume
 * and checkFatEmpty work from what the device holds instead, and a FATInfo must be filled by the
 * first before the second can locate the FAT and root.
 */
#include <algorithm>
#include <array>
#include <cstdio>

#include "base/precopy_image_lock.h"
#include "base/system_logger.h"
#include "config/config_manager.h"
#include "config/corvane_config_mp_bin.h"
#include "controller/scsi_io.h"
#include "fat/dir_entry.h"
#include "engines/usb3/engine_cdb.h"
#include "engines/usb3/pre_copy.h"
#include "platform/path_resolver.h"

namespace usb3 {

// ---- TSectorAccess

bool TSectorAccess::transfer(std::uint8_t sub, std::uint64_t lba, std::uint32_t count, std::uint8_t* data) {
    // The commands take a 32-bit sector address, so the range is checked before any narrowing. An
    // end of exactly 2^32 is allowed because the last sector touched is then 0xFFFFFFFF.
    if (!io_ || lba + count > 0x100000000ull || !fat::rangeFits(lba, count, capacity_)) return false;
    while (count > 0) {
        // A count of 300 goes out as 128, 128 and 44 sectors, and each piece fits the command's
        // 8-bit count.
        const std::uint32_t n = std::min(count, kMaxSectorsPerCommand);
        const bool write = sub == 0x08;
        const Cdb16 cdb = write ? cdb::memoryWrite(std::uint32_t(lba), std::uint8_t(n))
                                : cdb::memoryRead(std::uint32_t(lba), std::uint8_t(n));
        // A failure stops the loop but undoes nothing: pieces already sent stay written, so false
        // does not mean the device is unchanged.
        if (!io_->passThrough(write ? TScsiIo::kDataOut : TScsiIo::kDataIn, cdb.bytes.data(),
                              std::uint8_t(cdb.bytes.size()), data, n * fat::kSectorSize, TScsiIo::kDefaultTimeout) ||
            !io_->lastCommandGood())
            return false;
        lba += n;
        data += std::size_t(n) * fat::kSectorSize;
        count -= n;
    }
    return true;
}

bool TSectorAccess::readSectors(std::uint64_t lba, std::uint32_t count, void* buffer) {
    return transfer(0x07, lba, count, static_cast<std::uint8_t*>(buffer));
}

bool TSectorAccess::writeSectors(std::uint64_t lba, std::uint32_t count, const void* buffer) {
    // The cast only satisfies the pointer type transfer shares between both directions; 0x08
    // selects data-out, where the buffer is the source.
    return transfer(0x08, lba, count, const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(buffer)));
}

// ---- TPreCopyVolume

TPreCopyVolume::TPreCopyVolume() = default;
TPreCopyVolume::~TPreCopyVolume() = default;

// imageFor derives the names of the key and of the temporary file from this path, so all three
// share one folder.
std::filesystem::path TPreCopyVolume::imagePath() { return platform::findPath(std::string(kImageFolder) + "\\Image.bin"); }
std::filesystem::path TPreCopyVolume::defaultSourceFolder() { return platform::findPath("C:\\Cor-File"); }

void TPreCopyVolume::log(int level, const std::string& text) const {
    char port[16];
    // Only the low byte is shown, which keeps the field at two digits: port 300 (0x12C) prints as
    // 2C.
    std::snprintf(port, sizeof port, "%02X", unsigned(port_) & 0xFF);
    TSystemLogger::instance().log(level, "TPreCopyVolume", 0, (text + " -- usb:" + port).c_str());
}

bool TPreCopyVolume::cluster32k() const {
    return config_ && config_->getMpBin() && config_->getMpBin()->getCluster32K() != 0;
}

bool TPreCopyVolume::planLayout(const std::string& label, int kind, std::uint32_t sectors, std::uint32_t bootOffset,
                                TArvoltFat32Layout& layout) {
    if (kind != 2) {
        log(3, "FAT32 format: file-system kind " + std::to_string(kind) + " is not FAT32");
        return false;
    }
    fat::ShortName name;
    bool empty = false;
    std::string why;
    // An empty label is accepted; !empty tells the layout whether there is a label to record.
    if (!fat::normalizeVolumeLabel(label, name, empty, &why) ||
        !layoutArvoltFat32(sectors, bootOffset, cluster32k(), name, !empty, layout, &why)) {
        log(3, "FAT32 format: " + why);
        return false;
    }
    return true;
}

bool TPreCopyVolume::format(const std::string& label, int kind, std::uint32_t start, std::uint32_t sectors,
                            std::uint32_t* sectorsLeft, std::uint32_t bootOffset) {
    // Cleared first, so every failure return leaves the caller with 0.
    if (sectorsLeft) *sectorsLeft = 0;
    TArvoltFat32Layout layout;
    if (!planLayout(label, kind, sectors, bootOffset, layout)) return false;
    const std::uint64_t capacity = device().sectorCount();
    // Checked before the first write, so a region that does not fit leaves the device untouched.
    if (!fat::rangeFits(start, sectors, capacity)) {
        log(3, "FAT32 format: the region " + std::to_string(start) + "+" + std::to_string(sectors) +
                   " runs past the device's " + std::to_string(capacity) + " sectors");
        return false;
    }
    const fat::SectorPlan plan = layout.plan();
    if (!plan.writeSpan(device(), start, TSectorAccess::kMaxSectorsPerCommand)) {
        log(3, "FAT32 format: writing the volume at sector " + std::to_string(start) + " failed");
        return false;
    }
    fat::SectorPlan::Mismatch where;
    if (!plan.compareSpan(device(), start, TSectorAccess::kMaxSectorsPerCommand, &where)) {
        // Mismatch sectors count from the region start, hence the added start.
        log(3, std::string("FAT32 format: ") + (where.readFailed ? "reading back" : "comparing") + " sector " +
                   std::to_string(start + where.sector) + " failed");
        return false;
    }
    layout_ = layout;
    if (sectorsLeft) *sectorsLeft = sectors - layout.firstPassSectors();
    return true;
}

bool TPreCopyVolume::verifyFormat(const std::string& label, int kind, std::uint32_t start, std::uint32_t sectors,
                                  std::uint32_t* sectorsLeft, std::uint32_t bootOffset) {
    if (sectorsLeft) *sectorsLeft = 0;
    TArvoltFat32Layout layout;
    if (!planLayout(label, kind, sectors, bootOffset, layout)) return false;
    const fat::SectorPlan plan = layout.plan();
    // Indexes count from the region start. With a boot offset of 128 the list is the label sector,
    // 0, 128, 129; with 0 the boot sector is sector 0 itself and is not added twice.
    std::vector<std::uint64_t> sectorsToCompare{layout.dataOffset(), 0};
    if (bootOffset != 0) sectorsToCompare.push_back(bootOffset);
    sectorsToCompare.push_back(bootOffset + 1);
    for (const std::uint64_t index : sectorsToCompare) {
        fat::SectorPlan::Mismatch where;
        if (!plan.compareSector(device(), start, index, &where)) {
            log(3, std::string("FAT32 check: sector ") + std::to_string(start + index) +
                       (where.readFailed ? " cannot be read" : " differs from the format"));
            return false;
        }
    }
    layout_ = layout;
    if (sectorsLeft) *sectorsLeft = sectors - layout.firstPassSectors();
    return true;
}

// Leaves info.bootOffset alone, so the caller must set it before using bootLba() or anything
// derived from it.
bool TPreCopyVolume::parseBootSector(FATInfo& info, const std::uint8_t* bootSector, std::uint32_t partitionStart,
                                     std::string* why) {
    info.partitionStart = partitionStart;
    return fat::parseFat32BootSector(bootSector, info.volume, why);
}

bool TPreCopyVolume::readVolume(std::uint32_t partitionStart, std::uint32_t bootOffset, FATInfo& info,
                                std::string* why, bool* readFailed) {
    std::vector<std::uint8_t> boot(8 * fat::kSectorSize);
    info.bootOffset = bootOffset;
    info.partitionStart = partitionStart;
    *readFailed = !device().readSectors(std::uint64_t(partitionStart) + bootOffset, 8, boot.data());
    // Kept apart from a parse failure because CheckPreCopy answers kBootUnreadable here, but
    // carries on when the sector was read and is not FAT32.
    if (*readFailed) {
        if (why) *why = "the boot sector cannot be read";
        return false;
    }
    return parseBootSector(info, boot.data(), partitionStart, why);
}

// False covers an unreadable FAT as well as a used volume, and CheckPreCopy turns either into
// kNotEmpty; the log tells them apart.
bool TPreCopyVolume::checkFatEmpty(const FATInfo& info) {
    std::uint8_t sector[fat::kSectorSize];
    if (!device().readSectors(info.fat1Lba(), 1, sector)) {
        log(3, "Read 10 for read FAT table failed!!");
        return false;
    }
    // FAT32 entries are little-endian, so these bytes are 0x0FFFFFF8 and 0x0FFFFFFF.
    static constexpr std::uint8_t kMedia[4] = {0xF8, 0xFF, 0xFF, 0x0F};
    static constexpr std::uint8_t kEnd[4] = {0xFF, 0xFF, 0xFF, 0x0F};
    if (!std::equal(kMedia, kMedia + 4, sector)) {
        log(3, "Invalid FAT table!!");
        return false;
    }
    // Entries take 4 bytes, so entry 2 starts at byte 8. An end mark there means the chain
    // starting at cluster 2 is one cluster long.
    if (!std::equal(kEnd, kEnd + 4, sector + 8)) {
        log(3, "Cluster 2 is not 0xFFFFFF0F");
        return false;
    }
    // Shifts addresses so that sector 0 is the boot sector, the origin the volume's own geometry
    // counts from.
    fat::OffsetSectorDevice volume(device(), info.bootLba());
    bool readFailed = false;
    const bool empty = fat::rootHoldsOnlyLabel(volume, info.volume, &readFailed);
    if (readFailed) log(3, "Read 10 CMD failed for Root Sector in FAT32!!");
    return empty;
}

}  // namespace usb3
