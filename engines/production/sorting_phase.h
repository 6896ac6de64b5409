#pragma once
// The sorting phase of the CV4416A open-card object (phase id 10): runs the two sorting code
// banks (each erases the flash with the option block and low-level formats it with the sort
// record), polls the sorting status until the code has run out, and reads the controller's
// result: blocks, bad blocks and the usable shares the pipeline and the slot show.
#include <cstdint>
#include <optional>
#include <vector>

#include "controller/code_image.h"
#include "engines/production/phase_device.h"
#include "engines/production/phase_records.h"
#include "engines/production/production.h"

class TFlashListUsb2;
class TCv2316;

namespace production {

struct TSortParameters {
    std::int32_t entryIndex = 0;
    std::int32_t sortParameter1 = 0;
    std::int32_t sortParameter2 = 0;
    std::int32_t sortParameter3 = 0;  // 0: CODE_BASE entry 1, else entry 2
    std::int32_t sortParameter4 = 0;  // the sort mode
};
static_assert(sizeof(TSortParameters) == 20);

// The record the slot reads through the open-card object (declared beside the other records).
using TSortingResult = ::TSortingResult;
static_assert(sizeof(TSortingResult) == 64);

class TProductionSorting : public TProduction {
public:
    static constexpr std::uint16_t kStatusCommandFailed = 34;

    TProductionSorting() : TProduction(10) {}

    int run() override;
    void setParameters(const TSortParameters& parameters) { m_parameters = parameters; }
    const TSortingResult& result() const { return m_result; }
    void setBusyPollLimit(std::uint32_t polls) { m_busyPollLimit = polls; }

    // The sort modes the second code bank serves.
    static bool supportedSortMode(std::int32_t mode);
    // The status of a sorting status reply's error bytes 8 and 9.
    static std::uint16_t sortingErrorStatus(std::uint8_t byte8, std::uint8_t byte9);
    // Fills the counts and shares from the result block; false when there are no blocks.
    static bool fillResult(TSortingResult& result, const std::uint8_t* block, int ceCount, int flashType,
                           std::int32_t sortMode);

private:
    enum class Poll { Running, Ended, Failed };

    bool selectFlashEntry();
    bool progressDisableCodeBank();
    bool progressReadCodeBank();
    bool progressRead2ndCodeBank();
    bool dismountCodeBank();
    bool writeCodeBank();
    bool mountCodeBank();
    bool loadOption();
    bool lowLevelFormat();
    Poll pollSortingStatus();
    bool readSortingResult();

    bool readCodeBank(std::int32_t key, const char* what);
    std::vector<std::uint8_t> optionBlock() const;
    std::vector<std::uint8_t> llfRecord() const;

    TSortParameters m_parameters;
    TSortingResult m_result{};
    TFlashListUsb2* m_list = nullptr;
    TCv2316* m_controller = nullptr;
    std::optional<TCodeImage> m_image;
    std::uint32_t m_busyPollLimit = kDefaultBusyPollLimit;
};

}  // namespace production
