/*
 * Runs a three-step burn-in through the controller of the device session. run fixes the range
 * first, because that step also obtains the m_io through which the other two send their commands.
 * pass then walks the range twice, once writing random windows and checking them, once writing
 * zeros, with the work on a single window handed in as a member function. Both walks share the
 * m_written buffer, which must be sized and filled before the first window goes out.
 */
#include "engines/production/verifying_phase.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "config/config_manager.h"
#include "config/corvane_config_production.h"
#include "controller/corvane.h"
#include "controller/device_session.h"
#include "engines/production/phase_device.h"

namespace production {

TProductionVerifying::TProductionVerifying() : TProduction(60) {
    std::random_device seed;
    // An xorshift state of zero would yield zero for ever, so the lowest bit is forced to one.
    m_random = (std::uint64_t(seed()) << 32 | seed()) | 1;
}

// For example, a last LBA of 1,000,000 with start 0, a nonzero catalog and 50 loops gives one
// round with end 500,000, so endLba is 499,760.
bool TProductionVerifying::computeRange(std::uint32_t lastLba, std::uint32_t startLba, std::int32_t catalog,
                                        std::int32_t loops, Range& range) {
    // Held in 64 bits because adding startLba below can pass the 32-bit limit before the clamp.
    std::uint64_t end = lastLba;
    if (catalog == 0) {
        if (loops < 0) return false;
        range.rounds = std::uint32_t(loops);
    } else {
        if (loops < 1 || loops > 100) return false;
        range.rounds = 1;
        // The percentage as the single-precision factor the setting has always meant.
        end = std::uint64_t(double(lastLba) * double(float(loops) / 100.0f));
    }
    // A percentage that ends before the start is counted from the start instead: 10 percent of
    // 1,000,000 with start 200,000 gives 100,000, which becomes 300,000. With 50 percent the end
    // stays at 500,000.
    if (end < startLba) end += startLba;
    end = std::min<std::uint64_t>(end, lastLba);
    // The last window of 240 sectors must still lie on the drive.
    if (end < kWindowSectors) return false;
    range.endLba = std::uint32_t(end - kWindowSectors);
    return true;
}

std::uint16_t TProductionVerifying::passProgress(std::uint16_t base, std::uint64_t done, std::uint64_t total) {
    if (total == 0) return base;
    // Each pass owns half of the scale: base 50 with 120 of 480 sectors done gives 50 + 12 = 62,
    // the fraction being dropped.
    return std::uint16_t(base + 50 * std::min(done, total) / total);
}

int TProductionVerifying::run() {
    begin();
    if (!calculateCompareLba()) return fail(2000);
    if (!next()) return kStatusStopped;
    // A failed comparison ends the run here, before any zeros are written.
    if (!compareLba()) return fail(2001);
    if (!next()) return kStatusStopped;
    if (!restoreLba()) return fail(2002);
    return finish();
}

bool TProductionVerifying::calculateCompareLba() {
    TDeviceSession* session = getDeviceSession();
    m_io = session ? session->getController() : nullptr;
    TConfigManager* config = getConfig();
    const TCorvaneConfigProduction* production = config ? config->getProduction() : nullptr;
    // The steps below are skipped once ok is false, so a null m_io or configuration is never
    // dereferenced and the failure still passes through step.
    bool ok = m_io && production;
    std::uint32_t lastLba = 0, blockLength = 0;
    if (ok && !deviceDid(m_io->readCapacity(&lastLba, &blockLength), *m_io)) {
        log(3, "calculate compare LBA: READ CAPACITY failed");
        ok = false;
    }
    Range range;
    if (ok) {
        m_lastLba = lastLba;
        ok = computeRange(lastLba, m_startLba, production->getBurnInCatalog(), production->getLoops(), range);
        if (!ok)
            log(3, "calculate compare LBA: no range (LOOPS " + std::to_string(production->getLoops()) +
                       ", last LBA " + std::to_string(lastLba) + ")");
    }
    // The rounds and the end change only when a range was found.
    if (ok) {
        m_rounds = range.rounds;
        m_endLba = range.endLba;
    }
    return step(ok, 2000, "calculate compare LBA", 0);
}

std::uint64_t TProductionVerifying::nextRandom() {
    // xorshift64*
    m_random ^= m_random >> 12;
    m_random ^= m_random << 25;
    m_random ^= m_random >> 27;
    // Only the returned value is multiplied; the stored state keeps the plain shifted word.
    return m_random * 0x2545F4914F6CDD1Dull;
}

// Needs m_written already sized for the window. Windows are whole sectors, so the byte count
// divides evenly into 8-byte words.
void TProductionVerifying::fillRandom(std::uint32_t bytes) {
    // A random block drawn once per run, each window keyed with a fresh random word: every
    // window carries other data (a drive that answers with another window's sectors fails)
    // at the cost of one pass of XOR, so the drive, not the pattern, sets the pace.
    if (m_base.empty()) {
        m_base.resize(kWindowBytes / 8);
        for (auto& word : m_base) word = nextRandom();
    }
    const std::uint64_t key = nextRandom();
    std::uint8_t* out = m_written.data();
    for (std::uint32_t i = 0; i < bytes / 8; ++i) {
        const std::uint64_t word = m_base[i] ^ key;
        std::memcpy(out + 8 * i, &word, 8);
    }
}

bool TProductionVerifying::compareWindow(std::uint32_t lba, std::uint32_t sectors) {
    const std::uint32_t bytes = sectors * 512;
    fillRandom(bytes);
    if (!deviceDid(m_io->write10(lba, m_written.data(), bytes), *m_io)) return false;
    wait(10);
    if (!deviceDid(m_io->read10(lba, m_read.data(), bytes), *m_io)) return false;
    // Only this window's bytes are compared, since a short last window leaves older data behind it
    // in both buffers.
    return std::memcmp(m_written.data(), m_read.data(), bytes) == 0;
}

// Relies on restoreLba having cleared m_written, and does not read the sectors back.
bool TProductionVerifying::zeroWindow(std::uint32_t lba, std::uint32_t sectors) {
    return deviceDid(m_io->write10(lba, m_written.data(), sectors * 512), *m_io);
}

bool TProductionVerifying::pass(std::uint16_t progressBase,
                                bool (TProductionVerifying::*window)(std::uint32_t, std::uint32_t)) {
    // Each window moves on by its own length: every sector is written once per round.
    const std::uint64_t begin = m_startLba, end = rangeEnd();
    const std::uint64_t span = end > begin ? end - begin : 0;
    // Stays set once any round fails, so a later good round cannot hide the failure.
    bool failed = false;
    for (std::uint32_t r = 0; r < m_rounds && span != 0; ++r) {
        for (std::uint64_t a = begin; a < end;) {
            // The last window may be shorter: from 0 to 499,999 there are 2,083 full windows and
            // one of 79 sectors.
            const std::uint32_t sectors = std::uint32_t(std::min<std::uint64_t>(kWindowSectors, end - a));
            if (!(this->*window)(std::uint32_t(a), sectors)) {
                // A failed round ends; the next one starts again at the first LBA.
                failed = true;
                break;
            }
            a += sectors;
            const std::uint16_t p = passProgress(progressBase, std::uint64_t(r) * span + (a - begin),
                                                 std::uint64_t(m_rounds) * span);
            // Posted only when the whole number changes, not for each window.
            if (p != m_lastProgress) {
                m_lastProgress = p;
                setProgress(p);
                postProgress();
            }
        }
    }
    return !failed;
}

bool TProductionVerifying::compareLba() {
    m_written.assign(kWindowBytes, 0);
    m_read.assign(kWindowBytes, 0);
    // An empty base makes the first fillRandom draw a new random block for this run.
    m_base.clear();
    const bool ok = pass(0, &TProductionVerifying::compareWindow);
    setStatus(ok ? 0 : 2001);
    log(ok ? 1 : 3, ok ? "compare LBA: ok" : "compare LBA: fail");
    return ok;
}

bool TProductionVerifying::restoreLba() {
    // The buffer still holds the last random window, so it must be zeroed before the pass.
    m_written.assign(kWindowBytes, 0);
    const bool ok = pass(50, &TProductionVerifying::zeroWindow);
    setStatus(ok ? 0 : 2002);
    log(ok ? 1 : 3, ok ? "restore LBA: ok" : "restore LBA: fail");
    m_written.clear();
    m_read.clear();
    m_base.clear();
    return ok;
}

}  // namespace production
