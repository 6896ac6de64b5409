/*
 * Sends this controller's vendor commands as CDBs that begin with the opcode. The register, D7,
 * information-block and large-write calls are refused by returning false with nothing sent. The
 * counted transfers check the length before building a command, so a length that does not fit
 * sends nothing either.
 */
#include "controller/cv4426a.h"

#include <cstdint>

bool TCv4426A::readRegister(std::uint32_t, std::uint8_t, void*, std::uint32_t) { return false; }
bool TCv4426A::writeRegister(std::uint32_t, std::uint8_t, std::uint32_t) { return false; }

bool TCv4426A::readFlashIdText(std::string& text) {
    std::uint8_t table[kFlashIdTableSize] = {};
    // The text takes the first five bytes of the table and stays untouched when the read fails.
    if (!readFlashIdTable(table, sizeof table)) return false;
    text = hexText(table, 5);
    return true;
}

bool TCv4426A::hasInfoBlock() { return false; }
bool TCv4426A::commandD7(std::uint16_t, std::uint8_t, std::uint8_t) { return false; }

bool TCv4426A::downloadCode(std::uint32_t, const void* buffer, std::uint32_t length) {
    if (!countFits(length)) return false;
    // The count is in 512-byte sectors: 4096 bytes put 00 08 in bytes 7-8.
    return sendOut(Cdb10(0xDE).be16(7, sectorCount(length)), buffer, length);
}

bool TCv4426A::setCodeMode(std::uint8_t mode) { return sendNone(Cdb10(0xDF).at(1, mode), kLongTimeout); }

bool TCv4426A::extensionHook() { return false; }
bool TCv4426A::writeLarge(std::uint32_t, const void*, std::uint32_t) { return false; }
bool TCv4426A::writeMemoryCD(std::uint32_t, const void*, std::uint32_t) { return false; }

bool TCv4426A::readFirmwareVersion2(std::uint32_t* value) {
    std::uint8_t reply[kReplySize];
    if (!readReply(Cdb10(0xCA), reply)) return false;
    // Reply bytes 01 02 03 04 give 0x01020304; with a null pointer the command still runs and its
    // success is returned.
    if (value)
        *value = (std::uint32_t{reply[16]} << 24) | (std::uint32_t{reply[17]} << 16) |
                 (std::uint32_t{reply[18]} << 8) | reply[19];
    return true;
}

bool TCv4426A::readCodeBank(std::uint8_t bank, void* buffer, std::uint32_t length) {
    if (!countFits(length)) return false;
    return sendIn(Cdb10(0xDB).at(1, bank).be16(7, sectorCount(length)), buffer, length);
}

bool TCv4426A::writeCodeBank(std::uint8_t bank, const void* buffer, std::uint32_t length) {
    if (!countFits(length)) return false;
    return sendOut(Cdb10(0xDC).at(1, bank).be16(7, sectorCount(length)), buffer, length);
}

bool TCv4426A::uploadCode(std::uint32_t, void* buffer, std::uint32_t length) {
    if (!countFits(length)) return false;
    return sendIn(Cdb10(0xDD).be16(7, sectorCount(length)), buffer, length);
}

bool TCv4426A::readProducedFlag(std::uint8_t* flag) {
    std::uint8_t reply[kReplySize];
    if (!readReply(Cdb10(0xCA), reply)) return false;
    if (flag) *flag = reply[128];
    return true;
}

bool TCv4426A::setCodeModeHigh(std::uint8_t mode) {
    // The OR turns mode 0x01 into 0x81; a mode with the top bit already set is sent unchanged.
    return sendNone(Cdb10(0xDF).at(1, static_cast<std::uint8_t>(mode | 0x80)), kLongTimeout);
}
