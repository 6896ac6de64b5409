#pragma once
// Raw flash access of the CV4416A phases: the page step of the flash, the system block the
// controller reports and its maker signature, and the register save that switches the
// controller into raw access and back.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

class TCorvane;
class TDeviceSession;

namespace production {

// A register's value: reply byte 0 in space 0, the byte at its address in space 1.
bool readRegisterByte(TCorvane& controller, std::uint16_t address, std::uint8_t space, std::uint8_t& value);

// Pages per block of a flash parameter block (bytes 122-123, big-endian).
std::uint32_t pagesPerBlock(const std::uint8_t* parameters);

// Sectors of one page step: 1 << (second-channel flag + bytes 2, 19, 21 AND 3, 22). 0 when the
// session's first matched list is no USB 2.0 list, the block is null or the flash-ID table
// cannot be read (never a step one power of two short).
std::uint32_t superPageSectorCount(TDeviceSession& session, const std::uint8_t* parameters);

// The system block of register page 0x0000 (bytes 82-83) when its first page carries the maker
// signature at bytes 227-233; nothing when the controller is no TCv2316, the block is null, a
// read fails or the signature differs.
std::optional<std::uint32_t> checkSystemBlockSignature(TDeviceSession& session, const std::uint8_t* parameters,
                                                       const std::string& signature);

// Ten registers: 0x26, 0x28 (space 1), 0x3945, 0x3919, 0x3923, 0x3937, 0x3F02, 0x3F03, 0x3F04
// (space 0) and 0x2A (space 1, read only). `saved` has bit i set once byte i was read.
struct FlashAccessRegisterSave {
    std::array<std::uint8_t, 10> bytes{};
    std::uint16_t saved = 0;
    void clear() { *this = {}; }
};

// Reads each register and sets it for raw access, in the controller's order. Stops at the first
// failed command and returns false: a register is written only after its read succeeded, and the
// record tells the restore what was saved.
bool saveFlashAccessRegisters(TCorvane& controller, FlashAccessRegisterSave& save);
// Writes back what the save read (nothing else); false when a command failed (the rest are
// still written).
bool restoreFlashAccessRegisters(TCorvane& controller, const FlashAccessRegisterSave& save);

}  // namespace production
