#include "controller/cv2311.h"

#include <cstring>

#include "pressline/base/system_logger.h"

namespace {
constexpr std::uint32_t kChannelRegEnable = 0xFC4018;
constexpr std::uint32_t kChannelRegTiming = 0xFC4088;
constexpr std::uint32_t kChannelRegControl = 0xFC4014;
constexpr std::uint32_t kChannelRegPadA = 0xFC43D0;
constexpr std::uint32_t kChannelRegPadB = 0xFC43D4;
constexpr int kInterfaceClearTries = 256;
}  // namespace

bool TCv2311::readRegister(std::uint32_t address, std::uint8_t, void* buffer, std::uint32_t length) {
    return sendIn(Cdb10(0xC0).be32(2, address), buffer, length);
}

bool TCv2311::writeRegister(std::uint32_t address, std::uint8_t width, std::uint32_t value) {
    return sendNone(Cdb10(0xC1).at(1, width).be32(2, address).be32(6, value), kLongTimeout);
}

bool TCv2311::readFlashId(std::string& text, int reinitCount) {
    choosePadBase(m_padBase);
    if (!skipRegisterInit) padSetup(m_padBase);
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

bool TCv2311::readFlashIdText(std::string& text) {
    if (choosePadBase(m_padBase) == PadVariant::Register200V1) commandDA18(0x0F02, 4);
    if (!skipRegisterInit) padSetup(m_padBase);
    setFlashResetBit();

    for (std::uint32_t channel = 0; channel < 4; ++channel) {
        std::uint32_t enable = 0, timing = 0;
        const bool haveEnable = readRegisterValue(kChannelRegEnable, &enable);
        const bool haveTiming = readRegisterValue(kChannelRegTiming, &timing);
        writeRegister(kChannelRegControl, 4, 0x40);
        writeRegister(kChannelRegEnable, 4, 1u << channel);
        if (haveTiming) writeRegister(kChannelRegTiming, 4, timing | 0x100);
        writeRegister(kChannelRegPadA, 4, 0xFF);
        writeRegister(kChannelRegPadB, 4, 0xFF);
        if (haveEnable) writeRegister(kChannelRegEnable, 4, enable);
        if (haveTiming) writeRegister(kChannelRegTiming, 4, timing);
    }

    std::uint32_t mode = 0;
    const bool haveMode = readRegisterValue(kRegInterfaceMode, &mode);
    bool cleared = false;
    for (int i = 0; i < kInterfaceClearTries && !cleared; ++i) {
        writeRegister(kRegInterfaceMode, 4, 0);
        std::uint32_t now = 0;
        // A register that cannot be read back tells nothing more on another try.
        if (!readRegisterValue(kRegInterfaceMode, &now)) break;
        cleared = now == 0;
    }
    if (!cleared)
        TSystemLogger::instance().log(1, "TCv2311::readFlashIdText", __LINE__,
                                      "flash interface mode register did not clear");

    std::uint8_t table[kFlashIdTableSize] = {};
    bool ok = readFlashIdTable(table, sizeof table);
    static const std::uint8_t kZeros[5] = {};
    if (ok && std::memcmp(table, kZeros, sizeof kZeros) == 0) ok = resetSequence(table);
    return finishFlashIdRead(haveMode, mode, ok, table, 6, text);
}

bool TCv2311::commandD1(std::uint32_t, std::uint8_t, std::uint8_t, const void*) { return false; }
bool TCv2311::hasInfoBlock() { return false; }

bool TCv2311::commandD7(std::uint16_t value, std::uint8_t p2, std::uint8_t p3) {
    return sendOut(Cdb10(0xD7).be16(1, value).at(3, p2).at(4, p3), nullptr, 0);
}

bool TCv2311::readDeviceString(std::string&) { return false; }
bool TCv2311::readCounterPair(std::uint32_t*, std::uint32_t*) { return false; }
bool TCv2311::readStatusPair(std::uint8_t*, std::uint8_t*) { return false; }
bool TCv2311::commandDA() { return false; }

bool TCv2311::downloadCode(std::uint32_t address, const void* buffer, std::uint32_t length) {
    return sendOut(Cdb10(0xDE).be32(2, address).be16(7, static_cast<std::uint16_t>(length / 512)), buffer, length);
}

bool TCv2311::commandE3(bool, bool, bool) { return false; }
bool TCv2311::commandE4(bool, bool, bool) { return false; }
bool TCv2311::extensionHook() { return true; }
bool TCv2311::writeLarge(std::uint32_t, const void*, std::uint32_t) { return true; }

bool TCv2311::writeMemoryCD(std::uint32_t address, const void* buffer, std::uint32_t length) {
    return sendOut(Cdb10(0xCD).be32(2, address), buffer, length);
}

bool TCv2311::commandDA18(std::uint16_t value, std::uint8_t p) {
    const auto low = static_cast<std::uint8_t>(value & 0xFF);
    const auto high = static_cast<std::uint8_t>(value >> 8);
    return sendNone(Cdb10(0xDA).at(1, 0x18).at(2, p).at(3, low).at(4, high), kLongTimeout);
}
