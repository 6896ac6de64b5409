#pragma once
// Controller class of family 0x6000 (chip number 2311): 32-bit register layout, the flash-ID
// reads with the pad set-up and the flash reset, and the CD memory write.
#include "controller/corvane.h"

class TCv2311 : public TCorvane {
public:
    // 32-bit layout: C0 with the address in bytes 2-5 (width not sent); C1 with the width in
    // byte 1 and the value in bytes 6-9, no data, 15 s.
    bool readRegister(std::uint32_t address, std::uint8_t width, void* buffer, std::uint32_t length) override;
    bool writeRegister(std::uint32_t address, std::uint8_t width, std::uint32_t value) override;
    // The flash ID text of six bytes; a nonzero count re-initialises the flash interface and
    // reads the table again, a count of 0 reads nothing and gives "000000000000".
    bool readFlashId(std::string& text, int reinitCount) override;
    bool readFlashIdText(std::string& text) override;
    bool commandD1(std::uint32_t address, std::uint8_t p1, std::uint8_t p2, const void* buffer) override;
    bool hasInfoBlock() override;
    bool commandD7(std::uint16_t value, std::uint8_t p2, std::uint8_t p3) override;
    bool readDeviceString(std::string& text) override;
    bool readCounterPair(std::uint32_t* first, std::uint32_t* second) override;
    bool readStatusPair(std::uint8_t* first, std::uint8_t* second) override;
    bool commandDA() override;
    // DE with the address in bytes 2-5 and the low 16 bits of length / 512 in bytes 7-8.
    bool downloadCode(std::uint32_t address, const void* buffer, std::uint32_t length) override;
    bool commandE3(bool f1, bool f2, bool f3) override;
    bool commandE4(bool f1, bool f2, bool f3) override;
    bool extensionHook() override;
    bool writeLarge(std::uint32_t lba, const void* buffer, std::uint32_t length) override;
    // CD with the address in bytes 2-5.
    virtual bool writeMemoryCD(std::uint32_t address, const void* buffer, std::uint32_t length);

    // DA 18: byte 2 p, byte 3 the low and byte 4 the high byte of value; no data, 15 s.
    bool commandDA18(std::uint16_t value, std::uint8_t p);

    // Pad base of the last flash-ID read whose variant matched; 0 before any.
    std::uint32_t getPadBase() const { return m_padBase; }

    // Set: the flash-ID reads leave out the pad set-up (a program that only opens the device).
    std::uint8_t skipRegisterInit = 0;

private:
    std::uint32_t m_padBase = 0;
};
