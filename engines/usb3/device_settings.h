#pragma once
// The device settings block: the 512-byte block the controller takes its USB identity, inquiry
// texts, LED and power settings and partition layout from (U-block page 1), built in the
// second half of a 1024-byte settings area.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace usb3 {

// One partition as the engine keeps it (the records TSortBase::getIdRecord hands out).
struct PartitionRecord {
    std::uint8_t type = 0;  // 5 CD-ROM, LUN type x 32
    std::uint8_t writeProtect = 0;
    std::uint8_t reserved[2] = {};
    std::uint32_t start = 0;  // sectors
    std::uint32_t publicSize = 0;
    std::uint32_t privateSize = 0;
};
static_assert(sizeof(PartitionRecord) == 16);
constexpr std::uint8_t kPartitionCdrom = 5;

struct PartitionLayout {
    std::array<PartitionRecord, 3> records{};
    std::uint8_t count = 0;
    std::uint32_t hidden = 0;  // sectors at the end kept out of every partition
    bool hasLun1 = false;
};

// Everything the block is built from: the slot's settings and the engine's values.
struct SettingsInput {
    std::uint32_t capacity = 0;  // sectors
    // VENDOR
    std::string usbVid, usbPid, inquiryVendor, inquiryRevision, inquiryProduct, usbManufacture, usbProduct;
    // BIN_MP
    std::int32_t enableWp = 0, u2Power = 0, u3Power = 0, cluster32k = 0;
    bool variantA = false;
    // LED
    std::uint16_t ledStrength = 0, ledIdle = 0;
    // PARTITION
    std::int32_t hidden = 0;
    bool cdrom = false, cdromOnly = false;
    std::int32_t cdromSize = 0;
    std::int32_t lun0WriteProtect = 0;
    std::uint32_t precopySectors = 0;
    std::string lun01Ration = "100", lun0PrivateRation = "0", lun1PrivateRation = "0";
    std::uint16_t lun0Type = 0, lun1Type = 0;
    std::string lun0Password, lun0Hint, lun1Password, lun1Hint;
    // LLF record option words 192, 200 and 204
    std::uint32_t word192 = 0, word200 = 0, word204 = 0;
    std::string partName;    // first 32 bytes used
    std::string configName;  // first 10 bytes used
    std::uint32_t creationTime = 0;
};

// Lays out the partitions; false (with `why`) when the settings ask for more sectors than the
// capacity holds or give a percentage that is no number from 0 to 100.
bool layoutPartitions(const SettingsInput& in, PartitionLayout& layout, std::string* why = nullptr);

// Builds the 1024-byte settings area (block in bytes 512-1023, bytes 0-511 zero).
bool buildDeviceSettings(const SettingsInput& in, std::array<std::uint8_t, 1024>& area, PartitionLayout& layout,
                         std::string* why = nullptr);

}  // namespace usb3
