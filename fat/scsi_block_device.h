#pragma once
// The sectors a device presents to the host, through the standard READ(10) and WRITE(10)
// commands of an open TScsiIo, in commands of at most 128 sectors. A command counts as done
// only when the device answered GOOD with all its data (a CHECK CONDITION is a failure).
#include <cstdint>

#include "fat/sector_device.h"

class TScsiIo;

namespace fat {

class ScsiBlockDevice : public SectorDevice {
public:
    static constexpr std::uint32_t kMaxSectorsPerCommand = 128;

    // `sectors` = 0: ask the device (READ CAPACITY) when it is needed; the device is not owned.
    explicit ScsiBlockDevice(TScsiIo& io, std::uint64_t sectors = 0);

    bool readSectors(std::uint64_t lba, std::uint32_t count, void* buffer) override;
    bool writeSectors(std::uint64_t lba, std::uint32_t count, const void* buffer) override;
    // The presented capacity (READ CAPACITY, asked once); 0 when the device does not answer.
    std::uint64_t sectorCount() const override;

private:
    TScsiIo& io_;
    mutable std::uint64_t sectors_;
};

}  // namespace fat
