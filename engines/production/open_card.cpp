/*
 * Runs card production for a slot: the multi-phase object can sort alone or run a pipeline of
 * erasing, low-level format, FDM, file system and verifying, while the other objects drive a
 * single phase. Setters store values or hand them to the phases, and a run builds the parameter
 * blocks from the stored values, so settings must be in place before it. Each phase reports 0 for
 * success, and the first other code ends the pipeline. A run clears old stops first, and
 * exceptions become a false result.
 */
#include "engines/production/open_card.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "config/config_manager.h"
#include "config/corvane_config_production.h"
#include "controller/device_session.h"
#include "engines/production/cv4426a_phase.h"

namespace production {
namespace {

// Longer paths are cut, not refused: of 300 characters the first 259 are copied and field[259]
// takes the terminator. A shorter path leaves the bytes after its terminator as they were, so
// callers zero the block beforehand.
void copyPath(char (&field)[kPathField], const std::string& path) {
    const std::size_t n = std::min(path.size(), kPathField - 1);
    std::memcpy(field, path.data(), n);
    field[n] = '\0';
}

// What a run needs and lacks, or null: a session with a controller and a configuration.
const char* missingContext(const TDeviceSession* session, const TConfigManager* config) {
    if (!session || !session->getController()) return "no device context";
    return config ? nullptr : "no configuration";
}

}  // namespace

// Without a session or controller the answer is the system clock. The returned pointer may be the
// caller's own skipping clock, so that object must outlive its use by the phases.
TPhaseClock* clockForDevice(const TDeviceSession* session, TSkippingClock& skipping) {
    const TCorvane* c = session ? session->getController() : nullptr;
    return c && c->getDevicePath().starts_with("sim:") ? &skipping : &systemPhaseClock();
}

// ---- TOpenCardCv4416A -------------------------------------------------------------------------

TOpenCardCv4416A::TOpenCardCv4416A() = default;

// Every phase gets the request, whichever is running, so phases still to come carry it as well
// until the next run clears it.
void TOpenCardCv4416A::stop() {
    for (int i = 0; i < TCv4416APhases::kCount; ++i) m_phases.phase(i).stop();
}

void TOpenCardCv4416A::setDeviceContext(TDeviceSession* session) {
    m_session = session;
    // A clock given through setClock() outranks the choice by device, so it survives a change of
    // device.
    m_clock = m_givenClock ? m_givenClock : clockForDevice(session, m_skippingClock);
    for (int i = 0; i < TCv4416APhases::kCount; ++i) {
        m_phases.phase(i).setDeviceSession(session);
        m_phases.phase(i).setClock(m_clock);
    }
    // A new device: nothing measured on the previous one may reach it.
    m_phases.clearDeviceResults();
    // The record belongs to the caller and is only forgotten here. It therefore has to be given
    // again after each setDeviceContext().
    m_sortRecord = nullptr;
}

void TOpenCardCv4416A::setPortIndex(std::int32_t index) {
    for (int i = 0; i < TCv4416APhases::kCount; ++i) m_phases.phase(i).setPortIndex(index);
}

void TOpenCardCv4416A::setWindow(const MessageTarget* window) {
    for (int i = 0; i < TCv4416APhases::kCount; ++i) m_phases.phase(i).setWindow(window);
}

void TOpenCardCv4416A::setConfig(TConfigManager* config) {
    m_config = config;
    for (int i = 0; i < TCv4416APhases::kCount; ++i) m_phases.phase(i).setConfig(config);
}

void TOpenCardCv4416A::setClock(TPhaseClock* clock) {
    m_givenClock = clock;
    // Null withdraws the given clock and returns to the one that suits the current device, which
    // need not be the system clock.
    m_clock = clock ? clock : clockForDevice(m_session, m_skippingClock);
    for (int i = 0; i < TCv4416APhases::kCount; ++i) m_phases.phase(i).setClock(m_clock);
}

std::uint32_t TOpenCardCv4416A::getSortingElapsed() { return m_phases.phase(TCv4416APhases::kSorting).elapsed(); }

// The sum starts at the erasing phase, so sorting time is left out. So are the one-second waits of
// the pipeline, because they fall between the phases' own start and end ticks.
std::uint32_t TOpenCardCv4416A::getProductionElapsed() {
    std::uint32_t sum = 0;
    for (int i = TCv4416APhases::kErasing; i < TCv4416APhases::kCount; ++i) sum += m_phases.phase(i).elapsed();
    return sum;
}

bool TOpenCardCv4416A::ready(int phaseIndex) {
    const char* missing = missingContext(m_session, m_config);
    if (!missing) return true;
    m_phases.phase(phaseIndex).refuse(TCv4416APhases::firstCode(phaseIndex), missing);
    return false;
}

bool TOpenCardCv4416A::runSorting() {
    try {
        // This must come before the run: a stop left from an earlier run would otherwise end this
        // one at its first stop check.
        m_phases.clearStops();
        if (!ready(TCv4416APhases::kSorting)) return false;
        const TSortParameters block{m_entryIndex, m_sortParameters[0], m_sortParameters[1], m_sortParameters[2],
                                    m_sortParameters[3]};
        return m_phases.runSorting(block) == 0;
    } catch (...) {
        m_phases.abandonRunning();
        return false;
    }
}

bool TOpenCardCv4416A::runProduction() {
    bool ok = false;
    try {
        m_phases.clearStops();
        // The order matters: pipeline() uses the configuration without a null check and relies on
        // ready() having refused the run when it is missing.
        ok = ready(TCv4416APhases::kErasing) && pipeline();
    } catch (...) {
        m_phases.abandonRunning();
        ok = false;
    }
    // Whatever the outcome, the erasing phase's volume is given back.
    m_phases.closeVolume();
    return ok;
}

// Each block is zeroed and then filled right before its phase, with the flash parameters copied
// again each time, so it carries their state at that point. The stop check ahead of each later
// phase comes after the wait, so a stop during that second is seen too.
bool TOpenCardCv4416A::pipeline() {
    const ErasingParameterBlock erasing{m_entryIndex, m_skipFdm, m_density, m_codeBaseIndex, m_densityOption};
    if (m_phases.runErasing(erasing) != 0) return false;

    // A stop that came after a phase's last stop query ends the pipeline before the next one.
    m_clock->sleepMs(1000);
    if (m_phases.stoppedBefore(TCv4416APhases::kLlf)) return false;
    LlfParameterBlock llf{};
    llf.matchIndex = m_entryIndex;
    std::memcpy(llf.parameters.data(), m_phases.flashParameters(), kFlashParameterSize);
    if (m_phases.runLlf(llf) != 0) return false;

    m_clock->sleepMs(1000);
    FdmParameterBlock fdm{};
    fdm.entryIndex = m_entryIndex;
    copyPath(fdm.fdmPath, m_fdmPath);
    copyPath(fdm.fdmPath2, m_fdmPath2);
    std::memcpy(fdm.flashParameters, m_phases.flashParameters(), kFlashParameterSize);
    // A non-zero m_skipFdm makes the whole condition false, so the phase is passed over and the
    // pipeline goes on. With 0 the stop check comes first, and the phase runs only if no stop is
    // pending.
    if (m_skipFdm == 0 && (m_phases.stoppedBefore(TCv4416APhases::kFdm) || m_phases.runFdm(fdm) != 0)) return false;

    m_clock->sleepMs(1000);
    FileSystemParameterBlock fileSystem{};
    fileSystem.entryIndex = m_entryIndex;
    std::memcpy(fileSystem.flashParameters, m_phases.flashParameters(), kFlashParameterSize);
    // The volume is borrowed from the erasing phase. It stays open here because runProduction()
    // closes it only after pipeline() has returned.
    fileSystem.volume = m_phases.volume();
    fillSortResult();
    // The same flag that skips the FDM phase skips this one, yet the burn-in decision below is
    // still reached.
    if (m_skipFdm == 0 &&
        (m_phases.stoppedBefore(TCv4416APhases::kFileSystem) || m_phases.runFileSystem(fileSystem) != 0))
        return false;

    m_clock->sleepMs(1000);
    // Burn-in 0 means no verifying phase, and the run counts as a success here.
    if (m_config->getProduction()->getBurnIn() == 0) return true;
    if (m_phases.stoppedBefore(TCv4416APhases::kVerifying)) return false;
    // The phase is given a position two past the root start: a rootStart of 1000 gives 1002.
    return m_phases.runVerifying(m_phases.fileSystemResult()->rootStart + 2) == 0;
}

std::optional<TSortResultValues> chooseSortResult(std::uint8_t useSortResult, const TSortingResult& sorted,
                                                  const TDebugSortResult& debug, const TSortingResult* given) {
    if (useSortResult != 1) return std::nullopt;
    // The record's 32-bit bad-block count is narrowed to the 16 bits of the result values; 300
    // stays 300.
    auto of = [](const TSortingResult& r) {
        return TSortResultValues{std::uint16_t(r.badBlocks), r.sortedMode, r.sortOption};
    };
    // A measured result comes first, so debug values that are switched on do not replace it.
    if (sorted.usable()) return of(sorted);
    if (debug.iIgnoreSort)
        return TSortResultValues{std::uint16_t(debug.u32BadBlock), std::uint8_t(debug.u32SortedMode),
                                 std::uint8_t(debug.u32SortOption)};
    // The caller's record is taken only when it holds a result.
    if (given && given->usable()) return of(*given);
    return std::nullopt;
}

// Needs the configuration, so it may run only after ready() has succeeded. An empty choice is
// passed on as well.
void TOpenCardCv4416A::fillSortResult() {
    m_phases.setSortResult(
        chooseSortResult(m_useSortResult, *m_phases.sortingResult(), m_config->getDebugSortResult(), m_sortRecord));
}

// ---- single-phase objects ---------------------------------------------------------------------

void TSinglePhaseCard::setDeviceContext(TDeviceSession* session) {
    m_session = session;
    m_phase->setDeviceSession(session);
    m_phase->setClock(m_givenClock ? m_givenClock : clockForDevice(session, m_skippingClock));
    m_phase->clearRun();
}

void TSinglePhaseCard::setConfig(TConfigManager* config) {
    m_config = config;
    m_phase->setConfig(config);
}

TOpenCardCv4426A::TOpenCardCv4426A() : TSinglePhaseCard(std::make_unique<TProductionCv4426A>()) {}

bool TOpenCardCv4426A::runProduction() {
    try {
        m_phase->clearStop();
        if (const char* missing = missingContext(m_session, m_config)) {
            m_phase->refuse(kFirstCode, missing);
            return false;
        }
        // The cast holds because the constructor created exactly this phase type. The index is
        // handed over at the start of a run, so a setter call made before then takes effect.
        static_cast<TProductionCv4426A&>(*m_phase).setCodeBaseIndex(m_codeBaseIndex);
        return m_phase->run() == 0;
    } catch (...) {
        // Posts a failure only if the phase had not already ended, so the window does not get a
        // second ending.
        m_phase->abandon(kFirstCode);
        return false;
    }
}

// One library object serves all CV2311 cards and is created on first use. Each successful
// acquire() is matched by one release() in the destructor.
TSharedCardLibrary& TOpenCardCv2311::usb3Library() {
    static TSharedCardLibrary library(card_library::kArvolt);
    return library;
}

TOpenCardCv2311::TOpenCardCv2311()
    : TSinglePhaseCard(std::make_unique<TProductionCv2311>()), m_holdsLibrary(usb3Library().acquire()) {}

TOpenCardCv2311::~TOpenCardCv2311() {
    if (m_holdsLibrary) usb3Library().release();
}

// The result is false even when the phase runs to its end; completion shows only in the phase's
// messages and state. Without the library no phase starts and no message is posted.
bool TOpenCardCv2311::runProduction() {
    if (!m_holdsLibrary) return false;
    try {
        m_openCardForUsb3 = usb3Library().symbol(card_library::kOpenCardForUsb3);
        m_phase->clearStop();
        m_phase->run();
    } catch (...) {
    }
    return false;
}

}  // namespace production
