/*
 * Builds the command blocks that CBadBlockSorting hands to its carry method. A builder starts a
 * zeroed Cdb16 with the opcode and chains calls that fill in the parameters, then returns the
 * block by value. Nothing is sent here, and the length of the data phase is not in most blocks as
 * a byte count: the caller passes it to carry and must keep it in step with the count in the
 * block.
 */
#pragma once
// The 16-byte command blocks of the engine's vendor commands: a wire format written once, as
// data. Unnamed bytes are 0, multi-byte fields big-endian.
#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/byte_order.h"

namespace usb3 {

struct Cdb16 {
    std::array<std::uint8_t, 16> bytes{};
    explicit Cdb16(std::uint8_t opcode) { bytes[0] = opcode; }
    // The setters return the block itself so that calls can be chained. The index is not checked:
    // at takes 0 to 15, be16 up to 14 and be32 up to 12.
    Cdb16& at(std::size_t index, std::uint8_t value) {
        bytes[index] = value;
        return *this;
    }
    Cdb16& be16(std::size_t index, std::uint16_t value) {
        platform::putBe16(&bytes[index], value);
        return *this;
    }
    Cdb16& be32(std::size_t index, std::uint32_t value) {
        platform::putBe32(&bytes[index], value);
        return *this;
    }
};

// The engine's command set, one builder per command.
namespace cdb {
inline Cdb16 readRegister(std::uint32_t address) { return Cdb16(0xC0).be32(2, address); }
inline Cdb16 writeRegister32(std::uint32_t address, std::uint32_t value) {
    return Cdb16(0xC1).at(1, 0x04).be32(2, address).be32(6, value);
}
// Byte 1 holds the width of the write, 1 here and 4 above. The value goes into byte 9, where the
// lowest byte of the 32-bit value sits.
inline Cdb16 writeRegister8(std::uint32_t address, std::uint8_t value) {
    return Cdb16(0xC1).at(1, 0x01).be32(2, address).at(9, value);
}
inline Cdb16 flashReset() { return Cdb16(0xC7); }
inline Cdb16 llfConfig(std::uint32_t length, std::uint8_t value) {
    // The length travels as a count of 512-byte sectors in a single byte: 1024 becomes 2. It must
    // be a multiple of 512 and at most 255 sectors.
    return Cdb16(0xE7).at(1, std::uint8_t(length / 512)).at(2, value);
}
inline Cdb16 writeFlashPages(std::uint32_t address, std::uint16_t count, std::uint8_t option) {
    return Cdb16(0xC3).be32(2, address).at(6, option).be16(7, count);
}
inline Cdb16 readFlashPages(std::uint32_t address, std::uint16_t count, std::uint8_t option) {
    return Cdb16(0xC4).be32(2, address).at(6, option).be16(7, count);
}
// The count is one byte, so a larger transfer has to be split by the caller, as writeMemory and
// readMemory do. Byte 1 tells a write (8) from a read (7) under the same opcode.
inline Cdb16 memoryWrite(std::uint32_t sector, std::uint8_t count) {
    return Cdb16(0xD8).at(1, 0x08).be32(2, sector).at(8, count);
}
inline Cdb16 memoryRead(std::uint32_t sector, std::uint8_t count) {
    return Cdb16(0xD8).at(1, 0x07).be32(2, sector).at(8, count);
}
inline Cdb16 writeInfoPage(std::uint8_t page) { return Cdb16(0xD3).at(5, page); }
inline Cdb16 readInfoPage(std::uint8_t page) { return Cdb16(0xD4).at(5, page); }
inline Cdb16 flashTask(std::uint32_t address) { return Cdb16(0xCD).be32(2, address); }
inline Cdb16 downloadCode() { return Cdb16(0xDE); }
}  // namespace cdb

}  // namespace usb3
