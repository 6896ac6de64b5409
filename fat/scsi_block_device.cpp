/*
 * Turns sector reads and writes into runs of READ(10) and WRITE(10) commands. Capacity is looked
 * up lazily, and transfers do not consult it.
 */
#include "fat/scsi_block_device.h"

#include <algorithm>

#include "controller/scsi_io.h"

namespace fat {

ScsiBlockDevice::ScsiBlockDevice(TScsiIo& io, std::uint64_t sectors) : io_(io), sectors_(sectors) {}

std::uint64_t ScsiBlockDevice::sectorCount() const {
    // Zero doubles as "not known yet", so a failed query, or a block length other than 512, leaves
    // it 0 and the next call asks again.
    if (sectors_ == 0) {
        std::uint32_t lastLba = 0, blockLength = 0;
        // READ CAPACITY reports the address of the last block, hence the + 1.
        if (io_.readCapacity(&lastLba, &blockLength) && io_.lastCommandGood() && blockLength == kSectorSize)
            sectors_ = std::uint64_t(lastLba) + 1;
    }
    return sectors_;
}

bool ScsiBlockDevice::readSectors(std::uint64_t lba, std::uint32_t count, void* buffer) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    if (lba + count > 0x100000000ull) return false;  // READ(10) addresses 32 bits
    // 300 sectors go out as 128, 128 and 44. A failure ends the transfer with the earlier commands
    // already done.
    while (count > 0) {
        const std::uint32_t n = std::min(count, kMaxSectorsPerCommand);
        if (!io_.read10(std::uint32_t(lba), p, n * kSectorSize) || !io_.lastCommandGood()) return false;
        lba += n;
        p += std::size_t(n) * kSectorSize;
        count -= n;
    }
    return true;
}

bool ScsiBlockDevice::writeSectors(std::uint64_t lba, std::uint32_t count, const void* buffer) {
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    if (lba + count > 0x100000000ull) return false;
    while (count > 0) {
        const std::uint32_t n = std::min(count, kMaxSectorsPerCommand);
        if (!io_.write10(std::uint32_t(lba), p, n * kSectorSize) || !io_.lastCommandGood()) return false;
        lba += n;
        p += std::size_t(n) * kSectorSize;
        count -= n;
    }
    return true;
}

}  // namespace fat
