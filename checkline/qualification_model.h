#pragma once
// What the qualification page decides, apart from its widgets: the slot layout, which slots
// and page controls are enabled, which slots Start takes, the run clock, and what the page does
// around a handler batch (the batch itself and its one report belong to the handler link). The
// page feeds it what its slots show and applies what it answers. GUI thread only.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace checkline {

constexpr int kMaxSlots = 16;

// A slot as the page sees it at one moment.
struct TSlotView {
    bool hasDevicePath = false;
    bool unknownDevice = false;  // shows "Unknown Flash" or "Unknown Device"
    bool busy = false;
    bool windowEnabled = true;
    int state = -1;  // the slot's state (-4 .. 100)
    std::uint32_t errorCode = 0;

    // A device a start can take.
    bool usable() const { return hasDevicePath && !unknownDevice; }
};

// Slot count and the template of the slot widgets.
struct TSlotLayout {
    int slotCount;
    int templateId;
};
TSlotLayout slotLayoutFor(bool eightSlots, bool rotated);

// "%02d:%02d": minutes within the hour and seconds.
std::string elapsedText(std::int64_t seconds);

class TQualificationModel {
public:
    explicit TQualificationModel(int slotCount);

    int slotCount() const { return m_slotCount; }

    // ---- The page timer ------------------------------------------------------------------------
    struct TTick {
        bool busy = false;                            // the busy summary
        std::vector<std::optional<bool>> slotEnable;  // per slot: enable or disable its window
        bool controlsEnabled = false;
        std::optional<std::string> elapsed;  // written when a run ended on this tick
    };
    TTick tick(const std::vector<TSlotView>& slots, std::int64_t now);
    bool busySummary() const { return m_busy; }
    // Start by mask stops the page timer; the end of its batch starts it again.
    bool pageTimerRunning() const { return m_pageTimer; }

    // ---- Starts ---------------------------------------------------------------------------------
    struct TStartPlan {
        std::vector<int> start;  // slots to start, in order
        std::string elapsed = "00:00";
    };
    // Start: every usable slot that is not busy.
    TStartPlan startAll(const std::vector<TSlotView>& slots, std::int64_t now);

    // ---- Around a handler batch (the handler link starts the slots and reports once) -------------
    // The batch began: the page timer stops (so it does not re-enable the slots the batch took)
    // and the clock starts.
    std::string batchStarted(std::int64_t now);
    struct TBatchEnd {
        std::optional<std::string> elapsed;
        std::vector<int> enableSlots;  // slot windows to enable again
    };
    // The batch was reported: the elapsed time, the slots enabled again, and the page timer runs
    // again.
    TBatchEnd batchReported(const std::vector<TSlotView>& slots, std::int64_t now);

    // ---- Pre-test counting ------------------------------------------------------------------------
    // A pre-test batch counts every slot position: '4' is a failure (with a log line), anything
    // else a pass; then the test number moves on. No start marks a pre-test batch, so nothing
    // reaches this today.
    bool pretestRun() const { return m_pretest; }
    struct TPretestCount {
        int passes = 0;
        int failures = 0;
        std::vector<std::string> logLines;
    };
    TPretestCount countPretest(const std::string& statusChars);
    int testNumber() const { return m_testNumber; }

private:
    std::optional<std::string> endClock(std::int64_t now);
    void beginClock(std::int64_t now);

    int m_slotCount;
    bool m_busy = false;
    bool m_pageTimer = true;
    bool m_runStarted = false;
    std::int64_t m_startTime = 0;
    int m_testNumber = 1;
    bool m_pretest = false;  // constructed false and never set
};

}  // namespace checkline
