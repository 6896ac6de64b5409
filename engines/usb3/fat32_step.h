#pragma once
// The FAT32 step of the open-card and recovery flows, and its twin in the quality check: every
// data partition of the device settings gets a FAT32 volume (the private area one of its own),
// the first public partition the operating system's formatter when so configured, and the
// first data partition the pre-copy.
#include <cstdint>
#include <vector>

#include "engines/usb3/device_settings.h"
#include "engines/usb3/pre_copy.h"

class TScsiIo;
class TConfigManager;

namespace usb3 {

class CBadBlockSorting;

// A record of type 0 or 0x20 (LUN0_TYPE / LUN1_TYPE x 32) with a public area.
inline bool isDataPartition(const PartitionRecord& r) { return (r.type == 0 || r.type == 0x20) && r.publicSize != 0; }

// What the step needs of the engine it runs in.
class IFat32StepEngine {
public:
    virtual ~IFat32StepEngine() = default;
    // The partition records of the device settings (at most three).
    virtual std::vector<PartitionRecord> partitionRecords() = 0;
    virtual TConfigManager* configuration() = 0;
    virtual TScsiIo* device() = 0;
    // The device's capacity in sectors, 0 when not known.
    virtual std::uint32_t capacity() = 0;
    virtual int port() = 0;
    // Before and after the operating system's formatter.
    virtual bool restartController() = 0;
    virtual void setDiskRegisters(bool enable, bool second) = 0;
};

// True when every format and the pre-copy succeeded; a failure does not stop the walk.
bool FormatFat32_WithPreCopy(IFat32StepEngine& engine);
// The quality check of the same volumes; *preCopyCode receives CheckPreCopy's result for the
// first data partition (0 when it did not run). 0x206 passes at once; 0x6302, 0x6301, 0x6304
// and 0x1FA fail at once; any other result (0x205, 0x207 not checked, 0x6303, 0x6306) goes on
// with the format check.
bool CheckFat32_AndPreCopy(IFat32StepEngine& engine, int* preCopyCode);

// The same on the engine of a card run and its open device.
bool FormatFat32_WithPreCopy(CBadBlockSorting& engine, TScsiIo* device);
bool CheckFat32_AndPreCopy(CBadBlockSorting& engine, TScsiIo* device, int* preCopyCode);

// The CD-ROM image when the first record is a CD-ROM partition with a public area, and its
// check; true when there is none.
bool WriteCdromIfPresent(CBadBlockSorting& engine);
bool VerifyCdromIfPresent(CBadBlockSorting& engine);

}  // namespace usb3
