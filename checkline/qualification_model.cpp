/*
 * Answers the page's questions from a snapshot of the slots and a time in seconds. Between calls
 * it keeps the run clock, the busy summary, the page timer flag and the pre-test number. A start
 * or a batch begins the clock; the first tick without a busy slot or the batch report, whichever
 * comes first, ends it. tick() does not test the timer flag itself, so the caller has to honour
 * pageTimerRunning().
 */
#include "checkline/qualification_model.h"

#include <algorithm>

#include "frame/page_model.h"
#include "frame/text_format.h"

namespace checkline {

TSlotLayout slotLayoutFor(bool eightSlots, bool rotated) {
    if (eightSlots) return {8, rotated ? 172 : 173};
    return {16, rotated ? 169 : 106};
}

std::string elapsedText(std::int64_t seconds) {
    return TPageModel::elapsedText(std::chrono::seconds(seconds), TElapsedForm::AtEndMinutesOnly);
}

// Keeps the count within 0 to 16: 20 becomes 16 and -1 becomes 0.
TQualificationModel::TQualificationModel(int slotCount)
    : m_slotCount(std::clamp(slotCount, 0, kMaxSlots)) {}

// An entry of slotEnable stays empty for a slot that is not usable or lies beyond the slot count,
// which means neither enable nor disable.
TQualificationModel::TTick TQualificationModel::tick(const std::vector<TSlotView>& slots, std::int64_t now) {
    TTick t;
    t.slotEnable.resize(slots.size());
    const int n = std::min<int>(m_slotCount, int(slots.size()));
    for (int i = 0; i < n; ++i) {
        if (!slots[i].usable()) continue;
        t.busy = t.busy || slots[i].busy;
        t.slotEnable[i] = !slots[i].busy;
    }
    m_busy = t.busy;
    if (!t.busy) {
        t.elapsed = endClock(now);
        t.controlsEnabled = true;
    }
    return t;
}

TQualificationModel::TStartPlan TQualificationModel::startAll(const std::vector<TSlotView>& slots, std::int64_t now) {
    TStartPlan plan;
    const int n = std::min<int>(m_slotCount, int(slots.size()));
    for (int i = 0; i < n; ++i)
        if (slots[i].usable() && !slots[i].busy) plan.start.push_back(i);
    // The clock starts over even when no slot qualified and the plan is empty.
    beginClock(now);
    return plan;
}

std::string TQualificationModel::batchStarted(std::int64_t now) {
    m_pageTimer = false;
    beginClock(now);
    return elapsedText(0);
}

TQualificationModel::TBatchEnd TQualificationModel::batchReported(const std::vector<TSlotView>& slots,
                                                                  std::int64_t now) {
    TBatchEnd end;
    end.elapsed = endClock(now);
    const int n = std::min<int>(m_slotCount, int(slots.size()));
    for (int i = 0; i < n; ++i)
        if (slots[i].usable()) end.enableSlots.push_back(i);
    m_pageTimer = true;
    return end;
}

// With three slots, "4x14" gives one failure and two passes; the fourth character is ignored. The
// number moves on after the loop, so all failures of a batch log the same one.
TQualificationModel::TPretestCount TQualificationModel::countPretest(const std::string& statusChars) {
    TPretestCount count;
    const int n = std::min<int>(m_slotCount, int(statusChars.size()));
    for (int i = 0; i < n; ++i) {
        if (statusChars[i] == '4') {
            ++count.failures;
            count.logLines.push_back(formatText("[Pretest result]: FAIL at Test number=%d", m_testNumber));
        } else {
            ++count.passes;
        }
    }
    ++m_testNumber;
    m_pretest = false;
    return count;
}

// Clearing the flag makes a run's time come out once; a second call returns nothing until the
// clock begins again.
std::optional<std::string> TQualificationModel::endClock(std::int64_t now) {
    if (!m_runStarted) return std::nullopt;
    m_runStarted = false;
    return elapsedText(now - m_startTime);
}

void TQualificationModel::beginClock(std::int64_t now) {
    m_startTime = now;
    m_runStarted = true;
}

}  // namespace checkline
