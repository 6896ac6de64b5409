#pragma once
// Controller class of CV4426A (family 0x2200): no addressed register access, counted code
// download, code banks and the produced flag.
#include "controller/corvane.h"

class TCv4426A : public TCorvane {
public:
    static constexpr std::uint8_t kProducedFlag = 0x80;

    bool readRegister(std::uint32_t address, std::uint8_t width, void* buffer, std::uint32_t length) override;
    bool writeRegister(std::uint32_t address, std::uint8_t width, std::uint32_t value) override;
    bool readFlashIdText(std::string& text) override;
    bool hasInfoBlock() override;
    bool commandD7(std::uint16_t value, std::uint8_t p2, std::uint8_t p3) override;
    // DE with (length AND 0xFFFF) / 512 in bytes 7-8; the address is not sent.
    bool downloadCode(std::uint32_t address, const void* buffer, std::uint32_t length) override;
    // DF with the mode in byte 1, no data, 15 s.
    bool setCodeMode(std::uint8_t mode) override;
    bool extensionHook() override;
    bool writeLarge(std::uint32_t lba, const void* buffer, std::uint32_t length) override;

    virtual bool writeMemoryCD(std::uint32_t address, const void* buffer, std::uint32_t length);
    // CA: reply bytes 16-19 big-endian.
    virtual bool readFirmwareVersion2(std::uint32_t* value);
    // DB / DC: bank in byte 1, (length AND 0xFFFF) / 512 in bytes 7-8.
    virtual bool readCodeBank(std::uint8_t bank, void* buffer, std::uint32_t length);
    virtual bool writeCodeBank(std::uint8_t bank, const void* buffer, std::uint32_t length);
    // DD: (length AND 0xFFFF) / 512 in bytes 7-8; the address is not sent.
    virtual bool uploadCode(std::uint32_t address, void* buffer, std::uint32_t length);
    // CA: reply byte 128 (0x80 once the device is produced).
    virtual bool readProducedFlag(std::uint8_t* flag);
    // DF with mode OR 0x80 in byte 1, no data, 15 s.
    virtual bool setCodeModeHigh(std::uint8_t mode);
};
