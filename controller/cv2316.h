#pragma once
// Controller class of family 0x2300 (chip number 2316, and the CV4403/CV4406 ids): 16-bit
// register layout with a space byte, the information-block test and the large write.
#include "controller/corvane.h"

class TCv2316 : public TCorvane {
public:
    // 16-bit layout: the low 16 bits of the address in bytes 2-3. C0: byte 4 = space, data in.
    // C1: byte 4 = the value's low byte, byte 5 = space, direction out with no data.
    bool readRegister(std::uint32_t address, std::uint8_t space, void* buffer, std::uint32_t length) override;
    bool writeRegister(std::uint32_t address, std::uint8_t space, std::uint32_t value) override;
    // Five ID bytes.
    bool readFlashIdText(std::string& text) override;
    // Information block 1 readable and starting 05 FA.
    bool hasInfoBlock() override;
    // Byte form: D7, byte 2 the low byte of `value`, byte 3 p2, byte 4 p3.
    bool commandD7(std::uint16_t value, std::uint8_t p2, std::uint8_t p3) override;
    // DE with nothing but the opcode; the address is not sent.
    bool downloadCode(std::uint32_t address, const void* buffer, std::uint32_t length) override;
    bool extensionHook() override;
    // WRITE(10) in chunks of 128 sectors, then the rest; false when less than a sector is given.
    bool writeLarge(std::uint32_t lba, const void* buffer, std::uint32_t length) override;
};
