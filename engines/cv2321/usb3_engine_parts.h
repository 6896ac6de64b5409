#pragma once
// What the CV2321 engine takes from the USB 3.0 card engine: the abstract engine base TSortBase
// and the wire form of three of its vendor commands (controller-memory read C0, flash reset C7,
// page-buffer write E7). The USB 3.0 engine's static module is not on main yet; until it is,
// this header holds them, and it becomes an include of that module's headers when it lands.
#include <array>
#include <cstddef>
#include <cstdint>

#include "sim/bytes.h"

class TConfigManager;

namespace cv2321 {

// Abstract base of the card engines: three operations, no virtual destructor.
class TSortBase {
public:
    // The address of the index-th 16-byte record of the engine's record table.
    virtual std::uint8_t* getIdRecord(int* index) = 0;
    virtual TConfigManager* getConfig() = 0;
    virtual void setConfig(TConfigManager* config) = 0;

protected:
    ~TSortBase() = default;
};

// A 16-byte vendor command block; unnamed bytes 0, multi-byte fields big-endian.
struct Cdb16 {
    std::array<std::uint8_t, 16> bytes{};
    explicit Cdb16(std::uint8_t opcode) { bytes[0] = opcode; }
    Cdb16& at(std::size_t index, std::uint8_t value) {
        bytes[index] = value;
        return *this;
    }
    Cdb16& be32(std::size_t index, std::uint32_t value) {
        sim::putBe32(&bytes[index], value);
        return *this;
    }
};

namespace cdb {
// C0: controller memory from `address`, data in.
inline Cdb16 readMemory(std::uint32_t address) { return Cdb16(0xC0).be32(2, address); }
// C7: flash reset, direction in, no data.
inline Cdb16 flashReset() { return Cdb16(0xC7); }
// E7: `length` bytes into the page buffer `selector`, data out.
inline Cdb16 writePageBuffer(std::uint32_t length, std::uint8_t selector) {
    return Cdb16(0xE7).at(1, std::uint8_t(length / 512)).at(2, selector);
}
}  // namespace cdb

}  // namespace cv2321
