#pragma once
// Family 0x6000 firmware model: the LLF record the host hands over (E7 + task 3), the flash
// tasks of the diagnostic code (CD descriptor at 0xF60000), the system form of the page
// commands, the restart with its busy polls, the boot from flash and the boot audit.
//
// Choices of the open points: a select of 0 on the table form means the first present CE,
// plane 0; the system form decodes CE, plane and block from the address with the active
// record; a boot refreshes U-block page 1 from the info block unless the two differ only in
// the serial-number field (bytes 18-42 and its length at 435), so a serial number written into
// page 1 survives power cycles and a recovery's partitions reach page 1; the page-1 write enable is lenient unless STRICT
// PAGE1_WRITE_ENABLE is set; the boot takes as the system block's head the first page of CE 0,
// plane 0 tagged 1022 whose record names its own block (word 392) and ends in 0xFF (byte 495);
// a boot that fails leaves the disk off and drops the logical store, except a store the
// profile made on a drive without any system block on its flash and never erased since (a
// produced drive of an earlier line), which stays served with the disk enabled.
// Profile knobs: [FLASH] RESTART_BUSY_POLLS (status reads that stay busy, 2), RETRY_WORD,
// CE_INTERFACE.
#include <cstdint>
#include <string>
#include <vector>

#include "sim/nand_model.h"

namespace sim {

class SimDevice;
class Exchange;

namespace u3 {

// Page tags of the system blocks (spare word bits 0-14).
constexpr std::uint32_t kTagSentry = 1014, kTagCode = 1018, kTagDefect = 1019, kTagInfo = 1020, kTagMap = 1021,
                        kTagSblk = 1022;

// E7: a 1024-byte LLF record (pending until task 3) or a 512-byte erase list.
void llfConfig(SimDevice& device, Exchange& ex);
// CD: the descriptor is stored; at 0xF60000 with marker 0x5A the task runs.
void flashTask(SimDevice& device, Exchange& ex);
// C3/C4 in the system form (option 0x81); false when the address has no page.
bool decodeSystemForm(SimDevice& device, std::uint32_t address, NandAddress& at, int& sector);
// Register hooks of the restart (U3 only), installed at power-on.
void installRestart(SimDevice& device);
// The tables a new "_CM" part comes with (its part name holds "_CM"): on the highest good block
// among the last 30 of each CE and plane, page 0 tagged 1019 holds the factory-bad blocks as a
// table (a big-endian count, then the blocks) and page 6 the blocks alone, big-endian, up to
// the first zero entry (block 0 cannot stand there). Other parts come blank.
void storeFactoryTables(SimDevice& device);

struct BootResult {
    bool sbLockFound = false;
    bool sound = false;
    std::uint64_t capacity = 0;
    std::string why;  // the first rule the flash state broke
};
// Reads the system blocks as the firmware does after a restart; with `apply`, enables the disk
// and the logical store when they are sound.
BootResult boot(SimDevice& device, bool apply);
// An erase task ran since the last successful boot: the store the device held is gone from the
// flash, and the next power-on boots from what the flash holds now. Without one the flash holds
// what that boot found and a power-on brings the disk up as it did.
bool erasedSinceBoot(SimDevice& device);

struct AuditResult {
    bool clean = true;
    std::vector<std::string> findings;
};
// Checks the state a format left: every bad block, factory or grown, is in a stored defect
// table, each table lists its blocks once and in ascending order, the map's block status table
// agrees with the tables, no system block lies on a bad block, the remap never maps to a bad
// block, the capacity fits the good blocks.
AuditResult audit(SimDevice& device);

}  // namespace u3
}  // namespace sim
