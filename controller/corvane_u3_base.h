#pragma once
// The operations TCv2311 and TCv2321 do alike: the 32-bit register layout, the commands they
// lack, D7, the DE code download and the CD memory write. Apart from the CD write, which both
// classes add after TCorvane's operations, it only overrides TCorvane's: the card libraries see
// the same order of virtual operations. The flash-ID reads and the pad base stay in each class.
#include "controller/corvane.h"

class TCorvaneU3Base : public TCorvane {
public:
    // 32-bit layout: C0 with the address in bytes 2-5 (width not sent); C1 with the width in
    // byte 1 and the value in bytes 6-9, no data, 15 s.
    bool readRegister(std::uint32_t address, std::uint8_t width, void* buffer, std::uint32_t length) override;
    bool writeRegister(std::uint32_t address, std::uint8_t width, std::uint32_t value) override;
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
};
