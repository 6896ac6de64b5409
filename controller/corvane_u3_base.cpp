/*
 * Encodes register access, D7, DE and CD for the 32-bit address layout as 10-byte CDBs and passes
 * them to the send helpers of TCorvane. The commands refused here return false without sending
 * anything and leave their outputs unwritten, so callers must test the result first. No state is
 * kept between calls.
 */
#include "controller/corvane_u3_base.h"

#include <cstdio>

#include "base/system_logger.h"

bool TCorvaneU3Base::readRegister(std::uint32_t address, std::uint8_t, void* buffer, std::uint32_t length) {
    // Address 0xFC4098 goes out as 00 FC 40 98; only length decides how much is read.
    return sendIn(Cdb10(0xC0).be32(2, address), buffer, length);
}

bool TCorvaneU3Base::writeRegister(std::uint32_t address, std::uint8_t width, std::uint32_t value) {
    // The value is big-endian here, 0x40 as 00 00 00 40, although register contents are read back
    // little-endian.
    return sendNone(Cdb10(0xC1).at(1, width).be32(2, address).be32(6, value), kLongTimeout);
}

bool TCorvaneU3Base::commandD1(std::uint32_t, std::uint8_t, std::uint8_t, const void*) { return false; }
bool TCorvaneU3Base::hasInfoBlock() { return false; }

bool TCorvaneU3Base::commandD7(std::uint16_t value, std::uint8_t p2, std::uint8_t p3) {
    return sendOut(Cdb10(0xD7).be16(1, value).at(3, p2).at(4, p3), nullptr, 0);
}

bool TCorvaneU3Base::readDeviceString(std::string&) { return false; }
bool TCorvaneU3Base::readCounterPair(std::uint32_t*, std::uint32_t*) { return false; }
bool TCorvaneU3Base::readStatusPair(std::uint8_t*, std::uint8_t*) { return false; }
bool TCorvaneU3Base::commandDA() { return false; }

bool TCorvaneU3Base::downloadCode(std::uint32_t address, const void* buffer, std::uint32_t length) {
    // 1024 bytes give a count of 2, sent as 00 02.
    return sendOut(Cdb10(0xDE).be32(2, address).be16(7, static_cast<std::uint16_t>(length / 512)), buffer, length);
}

bool TCorvaneU3Base::commandE3(bool, bool, bool) { return false; }
bool TCorvaneU3Base::commandE4(bool, bool, bool) { return false; }
// Answers true although nothing is sent, unlike the refusals around it.
bool TCorvaneU3Base::extensionHook() { return true; }
bool TCorvaneU3Base::writeLarge(std::uint32_t lba, const void*, std::uint32_t length) {
    // These controllers have no large write: sending nothing and answering true would report
    // data as written that never reached the device.
    char text[96];
    // Two ten-digit numbers make 93 characters, which still fit with the NUL.
    std::snprintf(text, sizeof text, "large write of %u bytes at block %u refused: not supported by this controller",
                  static_cast<unsigned>(length), static_cast<unsigned>(lba));
    TSystemLogger::instance().log(3, "TCorvaneU3Base::writeLarge", __LINE__, text);
    return false;
}

bool TCorvaneU3Base::writeMemoryCD(std::uint32_t address, const void* buffer, std::uint32_t length) {
    return sendOut(Cdb10(0xCD).be32(2, address), buffer, length);
}
