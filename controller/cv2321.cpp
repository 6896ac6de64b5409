/*
 * Reads the flash-ID text by setting up the pads, sampling the interface mode register and then
 * filling the ID table, which one shared finishing step turns into text.
 */
#include "controller/cv2321.h"

bool TCv2321::readFlashId(std::string& text, int reinitCount) {
    choosePadBase(m_padBase);
    padSetup(m_padBase);
    std::uint32_t mode = 0;
    const bool haveMode = readRegisterValue(kRegInterfaceMode, &mode);
    std::uint8_t table[kFlashIdTableSize] = {};
    bool ok = true;
    // With a zero count the table stays all zero and ok stays true.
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
