#pragma once
// The low-level-format phase of the CV4416A pipeline (phase id 30): sends the erasing phase's
// flash parameter block with the low-level-format command to the erase code, waits for the
// job, checks its result word, and checks that the system block it built is recorded in the
// PBlock's tables (DBT marked, RBT not pointing at it).
#include <array>
#include <cstdint>

#include "engines/production/phase_device.h"
#include "engines/production/production.h"
#include "engines/production/system_block.h"

namespace production {

struct LlfParameterBlock {
    std::int32_t matchIndex = 0;
    std::array<std::uint8_t, 512> parameters{};  // the erasing phase's flash parameter block
};
static_assert(sizeof(LlfParameterBlock) == 516);

struct LlfResultRecord {
    FlashAccessRegisterSave registers;
    std::uint32_t systemBlockAddress = 0;
    std::uint32_t pBlockAddress = 0;
};

class TProductionLlfing : public TProduction {
public:
    static constexpr std::uint16_t kResultWordOk = 0x6567;

    TProductionLlfing() : TProduction(30) {}

    int run() override;
    void setParameters(const LlfParameterBlock& parameters) { m_parameters = parameters; }
    const LlfResultRecord& result() const { return m_result; }
    void setBusyPollLimit(std::uint32_t polls) { m_busyPollLimit = polls; }
    std::uint8_t getSecondChannel() const { return m_secondChannel; }
    std::uint8_t getCeCount() const { return m_ceCount; }

    // Progress of the nth status poll of a run (from 1): rises by 4 from 32 and stays below the
    // result step's 52.
    static std::uint16_t pollProgress(std::uint32_t poll);
    // System-block sector address from register pages 0x1200 (p) and 0x0000 (q); false when the
    // product does not fit 32 bits.
    static bool systemBlockAddress(const std::uint8_t* p, const std::uint8_t* q, std::uint8_t secondChannel,
                                   std::uint8_t parameterByte0, std::uint32_t& address);

private:
    bool initialLlf();
    bool sendLlf();
    MarkerPoll pollLlfStatus();
    bool checkLlfResult();
    bool verifySBlock();
    bool verifyPBlock();
    bool verifyDbt();
    bool verifyRbt();

    // The page step S and S x pages per block; false (with a log line) when either is 0.
    bool pageGeometry(std::uint32_t& step, std::uint32_t& blockSectors, const char* what);
    bool readPage(std::uint32_t address, std::uint8_t option, std::uint8_t (&page)[512]);
    // Reads the PBlock's table page and gives the system block's entry number k.
    bool readTableEntry(const char* what, std::uint32_t pageOfPBlock, std::uint8_t option, std::uint32_t entryBytes,
                        std::uint8_t (&page)[512], std::uint32_t& k);

    LlfParameterBlock m_parameters;
    LlfResultRecord m_result;
    std::uint8_t m_secondChannel = 0;
    std::uint8_t m_ceCount = 0;
    std::uint32_t m_polls = 0;
    TCv2316* m_controller = nullptr;
    std::uint32_t m_busyPollLimit = kDefaultBusyPollLimit;
};

}  // namespace production
