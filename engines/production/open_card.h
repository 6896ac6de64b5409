#pragma once
// The open-card objects of the production library, one per slot: the caller hands over the
// slot's device session, window, port and configuration through the setters and may then run
// the sorting phase or the production pipeline; results are read after the phase's
// WM_PHASE_DONE.
//
// Every run checks what it reads first: without a device context (a session with a controller)
// or a configuration the phase that would start fails with its first code, posted to the window.
// Binding a device (setDeviceContext) drops everything learnt of the previous one: results,
// elapsed times and a sort-result record given for it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "contracts/card_contracts.h"
#include "controller/card_factories.h"
#include "engines/production/card_phases.h"
#include "engines/production/phase_records.h"
#include "engines/production/production.h"

struct TDebugSortResult;

namespace production {

// With the use flag 1: the device's own sorting result when it holds one, else the
// configuration's debug values when they are switched on, else the caller's record when it holds
// a result; nothing otherwise (and always nothing with another flag value).
std::optional<TSortResultValues> chooseSortResult(std::uint8_t useSortResult, const TSortingResult& sorted,
                                                  const TDebugSortResult& debug, const TSortingResult* given);

// No virtual destructor: the close function destroys it by its own type.
class TOpenCardCv4416A final : public TOpenCard {
public:
    TOpenCardCv4416A();
    ~TOpenCardCv4416A() = default;

    void stop() override;
    bool runSorting() override;
    bool runProduction() override;
    void setFlashListIndex(std::int32_t index) override { m_entryIndex = index; }
    void setDeviceContext(TDeviceSession* session) override;
    void setPortIndex(std::int32_t index) override;
    void setWindow(const MessageTarget* window) override;
    void setFdmPath(const char* path) override { m_fdmPath = path ? path : ""; }
    void setFdmPath2(std::string path) override { m_fdmPath2 = std::move(path); }
    void setCodeBaseIndex(std::int32_t index) override { m_codeBaseIndex = index; }
    void setSkipFdm(std::int32_t value) override { m_skipFdm = value; }
    void setDensity(std::int32_t value) override { m_density = value; }
    void setDensityOption(std::int32_t value) override { m_densityOption = value; }
    void setSortParameter1(std::int32_t value) override { m_sortParameters[0] = value; }
    void setSortParameter2(std::int32_t value) override { m_sortParameters[1] = value; }
    void setSortParameter3(std::int32_t value) override { m_sortParameters[2] = value; }
    void setSortParameter4(std::int32_t value) override { m_sortParameters[3] = value; }
    void setUseSortResult(std::int32_t value) override { m_useSortResult = std::uint8_t(value); }
    void setSortResultRecord(TSortingResult* record) override { m_sortRecord = record; }
    void setConfig(TConfigManager* config) override;
    TSortingResult* getSortingResult() override { return m_phases.sortingResult(); }
    TFileSystemResult* getFileSystemResult() override { return m_phases.fileSystemResult(); }
    std::uint32_t getSortingElapsed() override;
    std::uint32_t getProductionElapsed() override;

    // Tests give the phases and the pipeline's waits a virtual clock.
    void setClock(TPhaseClock* clock);
    TCv4416APhases& phases() { return m_phases; }
    const TSortingResult* getSortResultRecord() const { return m_sortRecord; }

private:
    // False (and the phase failed with its first code) when the session or configuration is missing.
    bool ready(int phaseIndex);
    bool pipeline();
    void fillSortResult();

    TCv4416APhases m_phases;
    std::int32_t m_entryIndex = 0;
    std::string m_fdmPath;
    std::string m_fdmPath2;
    std::int32_t m_codeBaseIndex = 0;
    std::int32_t m_skipFdm = 0;
    std::int32_t m_density = -1;
    std::int32_t m_densityOption = 0;
    std::int32_t m_sortParameters[4] = {};
    std::uint8_t m_useSortResult = 0;
    TSortingResult* m_sortRecord = nullptr;
    TConfigManager* m_config = nullptr;
    TDeviceSession* m_session = nullptr;
    TPhaseClock* m_clock = &systemPhaseClock();
    TPhaseClock* m_givenClock = nullptr;
    TSkippingClock m_skippingClock;
};

// The clock of a run on the session's device: a simulated device is not waited for.
TPhaseClock* clockForDevice(const TDeviceSession* session, TSkippingClock& skipping);

// Shared by the CV2311 and CV4426A objects: one phase, most setters without effect.
class TSinglePhaseCard : public TOpenCard {
public:
    virtual ~TSinglePhaseCard() = default;

    void stop() override { m_phase->stop(); }
    bool runSorting() override { return false; }
    void setFlashListIndex(std::int32_t) override {}
    void setDeviceContext(TDeviceSession* session) override;
    void setPortIndex(std::int32_t index) override { m_phase->setPortIndex(index); }
    void setWindow(const MessageTarget* window) override { m_phase->setWindow(window); }
    void setFdmPath(const char*) override {}
    void setFdmPath2(std::string) override {}
    void setCodeBaseIndex(std::int32_t index) override { m_codeBaseIndex = index; }
    void setSkipFdm(std::int32_t) override {}
    void setDensity(std::int32_t) override {}
    void setDensityOption(std::int32_t) override {}
    void setSortParameter1(std::int32_t) override {}
    void setSortParameter2(std::int32_t) override {}
    void setSortParameter3(std::int32_t) override {}
    void setSortParameter4(std::int32_t) override {}
    void setUseSortResult(std::int32_t) override {}
    void setSortResultRecord(TSortingResult*) override {}
    void setConfig(TConfigManager* config) override;
    TSortingResult* getSortingResult() override { return nullptr; }
    TFileSystemResult* getFileSystemResult() override { return nullptr; }
    std::uint32_t getSortingElapsed() override { return 0; }
    std::uint32_t getProductionElapsed() override { return 0; }

    TProduction& phase() { return *m_phase; }
    std::int32_t getCodeBaseIndex() const { return m_codeBaseIndex; }
    void setClock(TPhaseClock* clock) {
        m_givenClock = clock;
        m_phase->setClock(clock);
    }

protected:
    explicit TSinglePhaseCard(std::unique_ptr<TProduction> phase) : m_phase(std::move(phase)) {}
    std::unique_ptr<TProduction> m_phase;
    TPhaseClock* m_givenClock = nullptr;
    TSkippingClock m_skippingClock;
    TDeviceSession* m_session = nullptr;
    TConfigManager* m_config = nullptr;
    std::int32_t m_codeBaseIndex = 0;
};

class TOpenCardCv4426A : public TSinglePhaseCard {
public:
    // The code a run fails with when it cannot start.
    static constexpr std::uint16_t kFirstCode = 1420;
    TOpenCardCv4426A();
    bool runProduction() override;
};

// A placeholder: its phase only spends time. While an object lives it holds the USB 3.0 card
// library and looks up its open-card entry point (never called).
class TOpenCardCv2311 : public TSinglePhaseCard {
public:
    TOpenCardCv2311();
    ~TOpenCardCv2311() override;
    bool runProduction() override;
    void setFdmPath(const char* path) override { m_fdmPath = path ? path : ""; }
    void setPortIndex(std::int32_t) override { m_phase->setPortIndex(0); }

    static TSharedCardLibrary& usb3Library();
    bool holdsUsb3Library() const { return m_holdsLibrary; }

private:
    std::string m_fdmPath;
    bool m_holdsLibrary = false;
    void* m_openCardForUsb3 = nullptr;
};

}  // namespace production
