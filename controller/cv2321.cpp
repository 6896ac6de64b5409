#include "controller/cv2321.h"

bool TCv2321::readRegister(std::uint32_t address, std::uint8_t, void* buffer, std::uint32_t length) {
    return sendIn(Cdb10(0xC0).be32(2, address), buffer, length);
}

bool TCv2321::writeRegister(std::uint32_t address, std::uint8_t width, std::uint32_t value) {
    return sendNone(Cdb10(0xC1).at(1, width).be32(2, address).be32(6, value), kLongTimeout);
}

bool TCv2321::readFlashId(std::string& text, int reinitCount) {
    choosePadBase(m_padBase);
    padSetup(m_padBase);
    std::uint32_t mode = 0;
    const bool haveMode = readRegisterValue(kRegInterfaceMode, &mode);
    std::uint8_t table[kFlashIdTableSize] = {};
    bool ok = true;
    if (reinitCount != 0) {
        setFlashResetBit();
        ok = resetSequence(table);
    }
    return finishFlashIdRead(haveMode, mode, ok, table, 6, text);
}

bool TCv2321::readFlashIdText(std::string& text) {
    padSetup(kTextPadBase);
    std::uint32_t mode = 0;
    const bool haveMode = readRegisterValue(kRegInterfaceMode, &mode);
    std::uint8_t table[kFlashIdTableSize] = {};
    const bool ok = readFlashIdTable(table, sizeof table);
    return finishFlashIdRead(haveMode, mode, ok, table, 6, text);
}

bool TCv2321::commandD1(std::uint32_t, std::uint8_t, std::uint8_t, const void*) { return false; }
bool TCv2321::hasInfoBlock() { return false; }

bool TCv2321::commandD7(std::uint16_t value, std::uint8_t p2, std::uint8_t p3) {
    return sendOut(Cdb10(0xD7).be16(1, value).at(3, p2).at(4, p3), nullptr, 0);
}

bool TCv2321::readDeviceString(std::string&) { return false; }
bool TCv2321::readCounterPair(std::uint32_t*, std::uint32_t*) { return false; }
bool TCv2321::readStatusPair(std::uint8_t*, std::uint8_t*) { return false; }
bool TCv2321::commandDA() { return false; }

bool TCv2321::downloadCode(std::uint32_t address, const void* buffer, std::uint32_t length) {
    return sendOut(Cdb10(0xDE).be32(2, address).be16(7, static_cast<std::uint16_t>(length / 512)), buffer, length);
}

bool TCv2321::commandE3(bool, bool, bool) { return false; }
bool TCv2321::commandE4(bool, bool, bool) { return false; }
bool TCv2321::extensionHook() { return true; }
bool TCv2321::writeLarge(std::uint32_t, const void*, std::uint32_t) { return true; }

bool TCv2321::writeMemoryCD(std::uint32_t address, const void* buffer, std::uint32_t length) {
    return sendOut(Cdb10(0xCD).be32(2, address), buffer, length);
}
