/*
 * Produces the six-byte flash ID text by preparing the pads, resetting the flash interface where
 * needed and reading the ID table. Both reads choose the pad base first, keep it in m_padBase for
 * later calls, and hand the interface mode they saved to finishFlashIdRead. The saving must come
 * before the interface is reset or cleared, or the old mode is lost.
 */
#include "controller/cv2311.h"

#include <cstring>

#include "base/system_logger.h"

namespace {
constexpr std::uint32_t kChannelRegEnable = 0xFC4018;
constexpr std::uint32_t kChannelRegTiming = 0xFC4088;
constexpr std::uint32_t kChannelRegControl = 0xFC4014;
constexpr std::uint32_t kChannelRegPadA = 0xFC43D0;
constexpr std::uint32_t kChannelRegPadB = 0xFC43D4;
constexpr int kInterfaceClearTries = 256;
}  // namespace

bool TCv2311::readFlashId(std::string& text, int reinitCount) {
    choosePadBase(m_padBase);
    if (!skipRegisterInit) padSetup(m_padBase);
    std::uint32_t mode = 0;
    const bool haveMode = readRegisterValue(kRegInterfaceMode, &mode);
    std::uint8_t table[kFlashIdTableSize] = {};
    bool ok = true;
    // The count is only tested against zero: 1 and 5 both cause a single reset. Without it the
    // table stays zeroed and ok stays true.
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
        // Selects one channel per pass: 1, 2, 4, then 8.
        writeRegister(kChannelRegEnable, 4, 1u << channel);
        if (haveTiming) writeRegister(kChannelRegTiming, 4, timing | 0x100);
        writeRegister(kChannelRegPadA, 4, 0xFF);
        writeRegister(kChannelRegPadB, 4, 0xFF);
        // Restored only if the earlier read succeeded; otherwise the initial 0 would overwrite the
        // real setting.
        if (haveEnable) writeRegister(kChannelRegEnable, 4, enable);
        if (haveTiming) writeRegister(kChannelRegTiming, 4, timing);
    }

    std::uint32_t mode = 0;
    const bool haveMode = readRegisterValue(kRegInterfaceMode, &mode);
    bool cleared = false;
    // Ends at the first read-back of 0, after 256 tries or on a failed read. The last two only
    // log, and the ID read still goes ahead.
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
    // Five zero bytes count as no ID, although six go into the text. The reset then reads the
    // table again and its result replaces ok; a failed first read is not retried.
    if (ok && std::memcmp(table, kZeros, sizeof kZeros) == 0) ok = resetSequence(table);
    return finishFlashIdRead(haveMode, mode, ok, table, 6, text);
}

bool TCv2311::commandDA18(std::uint16_t value, std::uint8_t p) {
    // 0x0F02 splits into 02 for byte 3 and 0F for byte 4.
    const auto low = static_cast<std::uint8_t>(value & 0xFF);
    const auto high = static_cast<std::uint8_t>(value >> 8);
    return sendNone(Cdb10(0xDA).at(1, 0x18).at(2, p).at(3, low).at(4, high), kLongTimeout);
}
