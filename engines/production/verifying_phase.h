#pragma once
// The verifying phase of the CV4416A pipeline (phase id 60), a burn-in of the finished drive:
// pseudo-random data written over a range of sectors in windows of 240 sectors, each read back
// and compared, then the same range written with zeros. PRODUCTION BURN_IN_CATALOG 0 repeats
// the whole range LOOPS times; otherwise LOOPS is the percentage of the drive tested once.
#include <cstdint>
#include <vector>

#include "engines/production/production.h"

class TScsiIo;

namespace production {

class TProductionVerifying : public TProduction {
public:
    static constexpr std::uint32_t kWindowSectors = 240;
    static constexpr std::uint32_t kWindowBytes = kWindowSectors * 512;

    TProductionVerifying();

    int run() override;
    void setStartLba(std::uint32_t lba) { m_startLba = lba; }
    std::uint32_t getStartLba() const { return m_startLba; }
    std::uint32_t getLastLba() const { return m_lastLba; }
    std::uint32_t getEndLba() const { return m_endLba; }
    std::uint32_t getRounds() const { return m_rounds; }

    // The range of a run: rounds and the end of the window starts (exclusive), from the
    // drive's last LBA, the first LBA and the configuration. False when the configuration
    // or the drive leaves no range (a LOOPS value outside its mode's range, a drive smaller
    // than one window).
    struct Range {
        std::uint32_t rounds = 0;
        std::uint32_t endLba = 0;
    };
    static bool computeRange(std::uint32_t lastLba, std::uint32_t startLba, std::int32_t catalog, std::int32_t loops,
                             Range& range);
    // Progress of a pass (0 compare, 50 restore) after `done` of `total` sectors.
    static std::uint16_t passProgress(std::uint16_t base, std::uint64_t done, std::uint64_t total);

private:
    bool calculateCompareLba();
    bool compareLba();
    bool restoreLba();

    // One pass over the range per round; `window` writes (and checks) the window at an LBA.
    bool pass(std::uint16_t progressBase, bool (TProductionVerifying::*window)(std::uint32_t, std::uint32_t));
    bool compareWindow(std::uint32_t lba, std::uint32_t sectors);
    bool zeroWindow(std::uint32_t lba, std::uint32_t sectors);
    void fillRandom(std::uint32_t bytes);
    std::uint64_t nextRandom();
    // The sectors the windows cover: a window may start at any LBA below endLba.
    std::uint64_t rangeEnd() const { return std::uint64_t(m_endLba) + kWindowSectors - 1; }

    std::uint32_t m_lastLba = 0;
    std::uint32_t m_startLba = 0;
    std::uint32_t m_endLba = 0;
    std::uint32_t m_rounds = 1;
    std::uint16_t m_lastProgress = 0;
    TScsiIo* m_io = nullptr;
    std::uint64_t m_random;  // this phase's own generator state
    std::vector<std::uint8_t> m_written, m_read;
    std::vector<std::uint64_t> m_base;  // the run's random block
};

}  // namespace production
