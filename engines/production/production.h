#pragma once
// The phase base of the production library: what every phase shares (device session, window,
// configuration, phase id, status, progress, ticks, state word, log tag), the four phase
// messages to the slot window, and the run and step pattern the phases follow.
//
// A run: begin() posts WM_PHASE_START; each step ends through step(), which sets the status,
// logs "[Production Port: n]<text>: ok|fail", sets the progress and posts WM_PHASE_PROGRESS;
// between steps next() asks the window (and looks for a stop()) whether to stop and
// waits 100 ms; fail() and finish() end the run.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/message_target.h"

class TDeviceSession;
class TConfigManager;

namespace production {

inline constexpr unsigned kWmUser = 0x400;
inline constexpr unsigned kWmPhaseStopQuery = kWmUser + 120;
inline constexpr unsigned kWmPhaseStart = kWmUser + 130;
inline constexpr unsigned kWmPhaseProgress = kWmUser + 131;
inline constexpr unsigned kWmPhaseDone = kWmUser + 132;

inline constexpr std::uint16_t kStatusStopped = 900;

// Millisecond ticks and waits of the phases; tests give a virtual clock.
class TPhaseClock {
public:
    virtual ~TPhaseClock() = default;
    virtual std::uint32_t tick() = 0;
    virtual void sleepMs(std::uint32_t ms) = 0;
};
TPhaseClock& systemPhaseClock();

// For a simulated device, which answers at once: the ticks run on, a wait only moves them on.
class TSkippingClock : public TPhaseClock {
public:
    std::uint32_t tick() override { return systemPhaseClock().tick() + m_skipped.load(); }
    void sleepMs(std::uint32_t ms) override { m_skipped += ms; }

private:
    std::atomic<std::uint32_t> m_skipped{0};
};

// The log tag of a phase: "Production Port: <port index + 1>".
class TProductionDebugInfo {
public:
    virtual ~TProductionDebugInfo() = default;
    virtual std::string tag() const;
    void setPortIndex(std::int32_t index) { m_portIndex = index; }
    std::int32_t getPortIndex() const { return m_portIndex; }

private:
    std::int32_t m_portIndex = 0;
};

class TProduction {
public:
    enum State : std::int32_t { kConstructed = 0, kRunning = 1, kPaused = 2, kStopRequested = 3, kFailed = 4, kDone = 5 };

    explicit TProduction(std::uint16_t phaseId);
    virtual ~TProduction() = default;
    TProduction(const TProduction&) = delete;
    TProduction& operator=(const TProduction&) = delete;

    // 0 on success, kStatusStopped when stopped, else the phase's error code.
    virtual int run() = 0;
    // Write the state word; any thread. A stop is honoured at the running phase's next step and
    // kept until clearStop(): a run starting after it never overwrites it, so an owner running
    // phases one after another sees it before the next one starts.
    int pause();
    int resume();
    int stop();

    // The setters keep the low 16 bits.
    void setPhaseId(std::uint32_t id) { m_phaseId = std::uint16_t(id); }
    std::uint16_t getPhaseId() const { return m_phaseId; }
    void setStatus(std::uint32_t status) { m_status = std::uint16_t(status); }
    std::uint16_t getStatus() const { return m_status; }
    void setProgressMax(std::uint32_t value) { m_progressMax = std::uint16_t(value); }
    std::uint16_t getProgressMax() const { return m_progressMax; }
    void setProgress(std::uint32_t value) { m_progress = std::uint16_t(value); }
    std::uint16_t getProgress() const { return m_progress; }

    // The window is copied: the caller's target need not outlive the call.
    void setWindow(const MessageTarget* window);
    void setDeviceSession(TDeviceSession* session) { m_session = session; }
    TDeviceSession* getDeviceSession() const { return m_session; }
    void setConfig(TConfigManager* config) { m_config = config; }
    TConfigManager* getConfig() const { return m_config; }
    void setPortIndex(std::int32_t index) { m_debugInfo.setPortIndex(index); }
    const TProductionDebugInfo& getDebugInfo() const { return m_debugInfo; }
    void setClock(TPhaseClock* clock) { m_clock = clock ? clock : &systemPhaseClock(); }

    std::int32_t getState() const { return m_state.load(); }
    std::uint32_t getStartTick() const { return m_startTick; }
    std::uint32_t getEndTick() const { return m_endTick; }
    std::uint32_t elapsed() const { return m_endTick - m_startTick; }
    // Forget the last run's ticks, status and progress (a new device on the slot).
    void clearRun();
    // A new run of the owner: a stop() before it is forgotten.
    void clearStop() { m_stopRequested = false; }
    // A stop() since the last clearStop().
    bool stopRequested() const { return m_stopRequested.load(); }
    // The owner stops before this phase starts: status 900, progress 0, no WM_PHASE_START, the
    // WM_PHASE_PROGRESS of a stop, state 4, no elapsed time; 900.
    int stopUnstarted();

    // A run that cannot start (its owner lacks the device or the configuration): WM_PHASE_START,
    // the failed step's line and WM_PHASE_PROGRESS with `code`, state 4; returns `code`.
    int refuse(std::uint16_t code, const std::string& text);
    // A run cut short by an exception: unless it already ended, its failure with `code` is
    // posted (the window never waits for an ending that will not come), state 4.
    void abandon(std::uint16_t code);

protected:
    // Start of a run: state 1, start tick, status 0, progress maximum 100, WM_PHASE_START.
    void begin();
    // The end of a step: status (0 or code), its log line, progress, WM_PHASE_PROGRESS. Returns ok.
    bool step(bool ok, std::uint16_t code, const std::string& text, std::uint16_t progress);
    // The same with the whole log text (no ": ok"/": fail" added) at level 1 or 3.
    bool report(bool ok, std::uint16_t code, const std::string& line, std::uint16_t progress);
    // Between steps: false when the phase is to stop (status 900 posted), else waits 100 ms.
    bool next();
    // A failed step: end tick, state 4, the code. A step that failed without a code of its own
    // gets this one, posted, so the window always learns the failure.
    int fail(std::uint16_t code);
    // After the last step: the final stop query, 100 ms, end tick, WM_PHASE_DONE, state 5.
    int finish();
    // End tick, WM_PHASE_DONE, state 5; 0.
    int done();

    // Calls `busy` until it answers false, with a stop query, the end tick and `intervalMs`
    // between calls; gives up after `limit` busy answers, so a job that never ends cannot hold
    // the slot for ever.
    enum class PollEnd { Done, Stopped, Exhausted };
    PollEnd pollWhileBusy(const std::function<bool()>& busy, std::uint32_t intervalMs, std::uint32_t limit);

    // The window's stop answer or a stop(): status 900, end tick, state 4, WM_PHASE_PROGRESS.
    bool checkStop();
    // The end of a stopped run: status 900, end tick, state 4, WM_PHASE_PROGRESS; 900.
    int endStopped();
    void setState(State state) { m_state = state; }
    void postProgress();
    void postDone();
    void wait(std::uint32_t ms) { m_clock->sleepMs(ms); }
    std::uint32_t now() { return m_clock->tick(); }
    // One log line with the phase's tag, at most 259 characters; level 1 or 3.
    void log(std::int32_t level, const std::string& text);

private:
    std::uint32_t m_startTick = 0;
    std::uint32_t m_endTick = 0;
    std::atomic<std::int32_t> m_state{kConstructed};
    std::atomic<bool> m_stopRequested{false};
    MessageTarget m_window{};
    TDeviceSession* m_session = nullptr;
    TProductionDebugInfo m_debugInfo;
    TConfigManager* m_config = nullptr;
    std::uint16_t m_phaseId = 0;
    std::uint16_t m_status = 0;
    std::uint16_t m_progressMax = 0;
    std::uint16_t m_progress = 0;
    bool m_failurePosted = false;
    TPhaseClock* m_clock = &systemPhaseClock();
};

// The production phase of a CV2311 slot: a placeholder that spends 101 rounds of 100 ms,
// posting progress 0 each round, and ends done (or stopped).
class TProductionCv2311 : public TProduction {
public:
    TProductionCv2311() : TProduction(30) {}
    int run() override;
};

}  // namespace production
