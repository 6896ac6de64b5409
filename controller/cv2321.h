#pragma once
// Controller class of family 0x4421 (chip number 2321): as TCv2311, but its flash-ID text read
// always uses the pad base 0xF60808 and sends no DA 18.
#include "controller/corvane.h"

class TCv2321 : public TCorvane {
public:
    static constexpr std::uint32_t kTextPadBase = 0xF60808;

    bool readRegister(std::uint32_t address, std::uint8_t width, void* buffer, std::uint32_t length) override;
    bool writeRegister(std::uint32_t address, std::uint8_t width, std::uint32_t value) override;
    bool readFlashId(std::string& text, int reinitCount) override;
    bool readFlashIdText(std::string& text) override;
    bool commandD1(std::uint32_t address, std::uint8_t p1, std::uint8_t p2, const void* buffer) override;
    bool hasInfoBlock() override;
    bool commandD7(std::uint16_t value, std::uint8_t p2, std::uint8_t p3) override;
    bool readDeviceString(std::string& text) override;
    bool readCounterPair(std::uint32_t* first, std::uint32_t* second) override;
    bool readStatusPair(std::uint8_t* first, std::uint8_t* second) override;
    bool commandDA() override;
    bool downloadCode(std::uint32_t address, const void* buffer, std::uint32_t length) override;
    bool commandE3(bool f1, bool f2, bool f3) override;
    bool commandE4(bool f1, bool f2, bool f3) override;
    bool extensionHook() override;
    bool writeLarge(std::uint32_t lba, const void* buffer, std::uint32_t length) override;
    virtual bool writeMemoryCD(std::uint32_t address, const void* buffer, std::uint32_t length);

    // Pad base chosen by the last readFlashId whose variant matched; 0 before any.
    std::uint32_t getPadBase() const { return m_padBase; }

private:
    std::uint32_t m_padBase = 0;
};
