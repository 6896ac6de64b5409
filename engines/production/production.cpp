/*
 * Carries a phase through its run and tells the slot window about it. A run goes from begin()
 * through steps, with next() between them, to finish() or fail(); each report sets status and
 * progress before posting, since the message is built from those fields. A stop is kept in a flag
 * apart from the state word, because begin() overwrites the state. The clock is replaceable, so
 * all waits and ticks go through it.
 */
#include "engines/production/production.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/system_logger.h"

namespace production {
namespace {

class SystemClock : public TPhaseClock {
public:
    std::uint32_t tick() override {
        using namespace std::chrono;
        // The tick keeps 32 bits and wraps after about 49.7 days. Unsigned subtraction still gives
        // the right span: from 0xFFFFFF00 to 0x100 is 512 ms.
        return std::uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }
    void sleepMs(std::uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

constexpr std::size_t kLogLineMax = 259;

}  // namespace

TPhaseClock& systemPhaseClock() {
    static SystemClock clock;
    return clock;
}

std::string TProductionDebugInfo::tag() const {
    char text[kLogLineMax + 1];
    std::snprintf(text, sizeof text, "Production Port: %d", m_portIndex + 1);
    return text;
}

TProduction::TProduction(std::uint16_t phaseId) : m_phaseId(phaseId) {}

int TProduction::pause() {
    m_state = kPaused;
    return kPaused;
}

int TProduction::resume() {
    m_state = kRunning;
    return kRunning;
}

int TProduction::stop() {
    // checkStop() reads this flag, not the state, so the request survives a phase that starts
    // afterwards.
    m_stopRequested = true;
    m_state = kStopRequested;
    return kStopRequested;
}

void TProduction::setWindow(const MessageTarget* window) { m_window = window ? *window : MessageTarget{}; }

void TProduction::clearRun() {
    m_startTick = m_endTick = 0;
    m_status = m_progress = 0;
    m_state = kConstructed;
    m_stopRequested = false;
}

int TProduction::stopUnstarted() {
    m_failurePosted = false;
    setProgress(0);
    endStopped();
    // endStopped() has just set the end tick; copying it to the start makes elapsed() 0.
    m_startTick = m_endTick;
    return kStatusStopped;
}

// step() already posts the code, so fail() only closes the run and the window sees one failure
// message.
int TProduction::refuse(std::uint16_t code, const std::string& text) {
    begin();
    step(false, code, text, 0);
    return fail(code);
}

void TProduction::abandon(std::uint16_t code) {
    const std::int32_t state = m_state.load();
    if (state != kRunning && state != kStopRequested) return;
    // Called while an exception is handled: nothing may leave here.
    try {
        fail(code);
    } catch (...) {
        m_state = kFailed;
    }
}

void TProduction::begin() {
    m_state = kRunning;
    m_startTick = now();
    m_failurePosted = false;
    setStatus(0);
    setProgressMax(100);
    postMessageTo(&m_window, kWmPhaseStart, m_phaseId, m_progressMax);
}

bool TProduction::step(bool ok, std::uint16_t code, const std::string& text, std::uint16_t progress) {
    return report(ok, code, text + (ok ? ": ok" : ": fail"), progress);
}

bool TProduction::report(bool ok, std::uint16_t code, const std::string& line, std::uint16_t progress) {
    setStatus(ok ? 0 : code);
    log(ok ? 1 : 3, line);
    setProgress(progress);
    postProgress();
    // A failure with code 0 is not counted as posted, which leaves fail() to supply and post a
    // code.
    if (!ok && code != 0) m_failurePosted = true;
    return ok;
}

bool TProduction::next() {
    if (checkStop()) return false;
    wait(100);
    return true;
}

// The first code wins: after a step failed with 1420, fail(1500) returns 1420. After a step that
// failed with 0, it posts and returns 1500.
int TProduction::fail(std::uint16_t code) {
    if (!m_failurePosted || getStatus() == 0) {
        setStatus(code);
        postProgress();
    }
    m_endTick = now();
    m_state = kFailed;
    return getStatus();
}

int TProduction::finish() {
    if (checkStop()) return kStatusStopped;
    wait(100);
    return done();
}

int TProduction::done() {
    // The end tick is set before the message, so a window reading elapsed times on WM_PHASE_DONE
    // finds the final value.
    m_endTick = now();
    postDone();
    m_state = kDone;
    return 0;
}

// With a limit of 3, busy is called at most three times with two waits between; the third busy
// answer gives Exhausted. A stop is checked before the limit and wins over it. Refreshing the end
// tick lets elapsed() grow during the job.
TProduction::PollEnd TProduction::pollWhileBusy(const std::function<bool()>& busy, std::uint32_t intervalMs,
                                                std::uint32_t limit) {
    for (std::uint32_t polls = 1; busy(); ++polls) {
        if (checkStop()) return PollEnd::Stopped;
        if (polls >= limit) return PollEnd::Exhausted;
        m_endTick = now();
        wait(intervalMs);
    }
    return PollEnd::Done;
}

bool TProduction::checkStop() {
    // A stop() from another thread counts as the window's answer.
    const bool requested = stopRequested();
    // A pending stop() skips the query. Otherwise any non-zero answer from the window ends the
    // run, and the caller must return without further steps.
    if (!requested && sendMessageTo(&m_window, kWmPhaseStopQuery, 0, 0) == 0) return false;
    endStopped();
    return true;
}

int TProduction::endStopped() {
    setStatus(kStatusStopped);
    m_endTick = now();
    m_state = kFailed;
    postProgress();
    return kStatusStopped;
}

void TProduction::postProgress() {
    // The phase id fills the high 16 bits and the status the low 16: phase 30 with status 900
    // gives 0x1E0384. The cast comes first so that the shift is unsigned.
    postMessageTo(&m_window, kWmPhaseProgress, std::uintptr_t(m_phaseId) << 16 | m_status, m_progress);
}

void TProduction::postDone() { postMessageTo(&m_window, kWmPhaseDone, m_phaseId, 0); }

void TProduction::log(std::int32_t level, const std::string& text) {
    std::string line = "[" + m_debugInfo.tag() + "]" + text;
    // The limit covers the tag too, so a long text loses its end.
    if (line.size() > kLogLineMax) line.resize(kLogLineMax);
    TSystemLogger::instance().log(level, __func__, __LINE__, line.c_str());
}

int TProductionCv2311::run() {
    // Only the state is set here, so the window gets no WM_PHASE_START. The 101 waits make about
    // 10.1 seconds.
    resume();
    for (int round = 0; round < 101; ++round) {
        setProgress(0);
        wait(100);
        if (checkStop()) return kStatusStopped;
        postProgress();
    }
    return done();
}

}  // namespace production
