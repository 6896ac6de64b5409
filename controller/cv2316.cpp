/*
 * Encodes commands for the 16-bit register layout, reads a five-byte flash ID and splits large
 * writes into write10 calls of at most 128 sectors. No state is kept between calls.
 */
#include "controller/cv2316.h"

#include "base/system_logger.h"

namespace {
constexpr std::uint32_t kChunkSectors = 128;
constexpr std::uint32_t kChunkBytes = kChunkSectors * 512;
}  // namespace

bool TCv2316::readRegister(std::uint32_t address, std::uint8_t space, void* buffer, std::uint32_t length) {
    // Only the low 16 address bits are sent, so 0x1F004 reads F004.
    return sendIn(Cdb10(0xC0).be16(2, static_cast<std::uint16_t>(address)).at(4, space), buffer, length);
}

bool TCv2316::writeRegister(std::uint32_t address, std::uint8_t space, std::uint32_t value) {
    // The value's low byte takes byte 4, which moves the space to byte 5, unlike in the read.
    return sendOut(Cdb10(0xC1).be16(2, static_cast<std::uint16_t>(address)).at(4, static_cast<std::uint8_t>(value)).at(5, space),
                   nullptr, 0);
}

bool TCv2316::readFlashIdText(std::string& text) {
    std::uint8_t table[kFlashIdTableSize] = {};
    // On failure the caller's text stays as it was.
    if (!readFlashIdTable(table, sizeof table)) return false;
    text = hexText(table, 5);
    return true;
}

bool TCv2316::hasInfoBlock() {
    std::uint8_t block[kInfoBlockSize] = {};
    // False means either a failed read or a block 1 that does not start with 05 FA.
    return readInfoBlock(1, block) && block[0] == 0x05 && block[1] == 0xFA;
}

bool TCv2316::commandD7(std::uint16_t value, std::uint8_t p2, std::uint8_t p3) {
    return sendOut(Cdb10(0xD7).at(2, static_cast<std::uint8_t>(value)).at(3, p2).at(4, p3), nullptr, 0);
}

bool TCv2316::downloadCode(std::uint32_t, const void* buffer, std::uint32_t length) {
    return sendOut(Cdb10(0xDE), buffer, length);
}

bool TCv2316::extensionHook() { return true; }

bool TCv2316::writeLarge(std::uint32_t lba, const void* buffer, std::uint32_t length) {
    // 153600 bytes are 300 sectors: two chunks of 128, then a rest of 44 sectors or 22528 bytes.
    const std::uint32_t sectors = length / 512;
    const std::uint32_t chunks = sectors / kChunkSectors;
    const std::uint32_t rest = sectors % kChunkSectors;
    if (sectors == 0 || buffer == nullptr) {
        // Nothing would reach the device: not a write that succeeded.
        TSystemLogger::instance().log(3, "TCv2316::writeLarge", __LINE__, "write of less than one sector refused");
        return false;
    }
    const auto* data = static_cast<const std::uint8_t*>(buffer);
    bool ok = true;
    for (std::uint32_t i = 0; i < chunks; ++i) {
        ok = write10(lba, data, kChunkBytes);
        // Stops at the first failure; chunks already sent stay written, so false does not mean the
        // device is unchanged.
        if (!ok) return false;
        // The block address advances in sectors, the data pointer in bytes; both must move by the
        // same chunk.
        lba += kChunkSectors;
        data += kChunkBytes;
    }
    if (rest != 0) return write10(lba, data, length - chunks * kChunkBytes);
    return ok;
}
