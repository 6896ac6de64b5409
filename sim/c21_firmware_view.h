#pragma once
// What the C21 firmware finds in the flash after a CV2321 low-level format, as an oracle for
// tests: the configuration block (found by the firmware's candidate sequence: the first page
// tagged 1022 whose first unit names itself), the capacity of its configuration, the info record
// it reports, and an audit of every structure it would boot from (system blocks holding the
// bad-block lists the NAND really has, table blocks, remap tables that never serve a bad block,
// code banks, info blocks and sentry blocks).
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {
class SimDevice;
}

namespace sim::c21 {

struct FirmwareView {
    bool booted = false;             // a configuration block was found
    int sequence = -1;               // candidate sequence it was found by: 0 (kind 0) or 1 (kinds 1, 2)
    std::uint32_t configBlock = 0;
    std::uint32_t startPage = 0;
    std::vector<std::uint8_t> image;  // the first 1024 bytes of the configuration page
    std::uint32_t capacity = 0;       // image offset 396
    std::vector<std::uint8_t> infoRecord;  // 512 bytes, from the first info block

    // Filled by auditFormat:
    std::array<std::uint16_t, 6> tableBlocks{};
    std::vector<int> systemBlocks;                  // per CE position
    std::vector<std::vector<std::uint16_t>> lists;  // bad-block lists read back, per CE position
    std::uint32_t servedBlocks = 0;                 // remap entries serving a block
    std::vector<std::uint16_t> sentryBlocks;
    std::vector<std::string> problems;              // empty: the format checks out

    bool ok() const { return booted && problems.empty(); }
    std::string report() const;  // the problems, one a line
};

// The boot's part: the configuration block, its capacity and the info record.
FirmwareView findConfiguration(SimDevice& device);
// Everything, for a device formatted with `layoutKind` (0, 1 or 2). Call between commands.
FirmwareView auditFormat(SimDevice& device, int layoutKind);

}  // namespace sim::c21
