#pragma once
// The system-block search object of CV4416 devices (controller id 0x2300): whether the device
// carries its information block, and if not, where the controller's search code finds the
// system block in the top blocks of the flash and what that block says about the device.
//
// Every wait has a limit, so a device that never finishes makes the operation fail within it
// (the slot calls getResult on the GUI thread). The clock is a seam for the tests.
#include <cstdint>
#include <memory>
#include <vector>

#include "contracts/card_contracts.h"

class TConfigManager;
class TDeviceSession;
class TCorvane;
class IFlashList;

namespace tessal {

class TTessalClock {
public:
    virtual ~TTessalClock() = default;
    virtual std::uint64_t nowMs() = 0;
    virtual void sleepMs(std::uint32_t ms) = 0;
};
// The steady clock with real sleeps.
TTessalClock& systemClock();

// Limits of the two waits (milliseconds).
struct TTessalLimits {
    std::uint32_t readyWaitMs = 60000;     // F3 polls of the search code
    std::uint32_t capacityWaitMs = 30000;  // READ CAPACITY polls after a found system block
};

}  // namespace tessal

class TTessalCv4416 final : public ITessal {
public:
    static constexpr std::size_t kBlockSize = 512;
    static constexpr std::uint16_t kCodeSwapFirst = 0x3804;
    static constexpr int kCodeSwapCount = 76;
    static constexpr std::uint16_t kRegRawAccess = 0x3923;
    static constexpr std::uint16_t kRegExtraGate = 0x3F04;
    static constexpr std::uint16_t kRegPageMark = 0x39EA;
    static constexpr std::uint8_t kPageMarkFound = 3;
    static constexpr int kScanDepth = 99;
    static constexpr std::uint32_t kReadyPollMs = 2000;
    static constexpr std::uint32_t kCapacityPollMs = 100;
    static constexpr std::uint32_t kSettleMs = 2000;
    static constexpr std::uint32_t kSmallCapacity = 0x5000;

    TTessalCv4416();
    ~TTessalCv4416() override;

    void setSlotContext(TDeviceSession* session) override;
    void setConfig(TConfigManager* config) override;
    bool hasInfoBlock() override;
    bool search() override;
    bool searchAndCheck() override;
    bool getInfoBlock(void* destination, std::uint32_t length) override;
    bool getFoundPage(void* destination, std::uint32_t length) override;
    bool getResult(TTessalResult* result) override;
    bool getCapacity(std::uint64_t* sectors) override;

    // Test seams: the clock of every wait and the limits.
    void setClock(tessal::TTessalClock* clock) { m_clock = clock ? clock : &tessal::systemClock(); }
    void setLimits(const tessal::TTessalLimits& limits) { m_limits = limits; }

    bool infoFlag() const { return m_infoFlag; }
    bool foundFlag() const { return m_foundFlag; }
    bool signatureFlag() const { return m_signatureFlag; }
    std::uint32_t foundBlock() const { return m_foundBlock; }
    std::uint32_t usedBlockTotal() const { return m_usedBlockTotal; }

    // The 512-byte blocks the search sends, built from the session's first flash list; empty
    // when the list is missing or its BIN2 fields are not 32 bytes of hex text each.
    std::vector<std::uint8_t> buildOptionBlock() const;
    std::vector<std::uint8_t> buildFlashRecord() const;

private:
    TCorvane* controller() const;
    IFlashList* flashList() const;
    bool identifySession();
    bool loadRamCode();
    bool clearRegisters();
    bool sendOptionBlock();
    bool sendFlashRecord();
    bool waitReady();
    bool scanBlocks();
    bool readRegisterByte(std::uint16_t address, std::uint8_t* value);
    // Polls READ CAPACITY until it reports a nonzero last LBA, then lets the device settle.
    bool waitForCapacity();

    bool m_infoFlag = false;
    bool m_foundFlag = false;
    bool m_signatureFlag = false;
    std::uint32_t m_foundBlock = 0;
    std::uint32_t m_foundPageSize = 0;
    std::uint32_t m_usedBlockTotal = 0;
    std::vector<std::uint8_t> m_infoBuffer;
    std::vector<std::uint8_t> m_foundPage;
    std::vector<std::uint8_t> m_checkPage;
    std::vector<std::uint8_t> m_ramCode;
    TDeviceSession* m_session = nullptr;
    TConfigManager* m_config = nullptr;
    tessal::TTessalClock* m_clock;
    tessal::TTessalLimits m_limits;
};
