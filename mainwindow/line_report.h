#pragma once
// What an unattended run says while it watches its line, so a run is never silent: each drive's
// result as it comes (slot, drive, result, code), and, once the line has shown no change for a
// while, what the run waits for (again at longer intervals while nothing changes), so a line
// that is stuck shows within seconds, not at the run's time-out. GUI thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mainwindow/line_tally.h"

// What the run expects of its line beyond the slots.
struct TLineWaits {
    // Identified drives are to be run (--produce, or the page's automatic production).
    bool producing = false;
    // No slot may start now (the port map is not settled).
    bool startsHeld = false;

    bool operator==(const TLineWaits&) const = default;
};

class TLineReport {
public:
    using Clock = std::chrono::steady_clock;
    struct Timing {
        std::chrono::milliseconds quiet{5000};  // no change for this long: the first note
        std::chrono::milliseconds again{30000};  // then one after each such time without change
    };

    // `say` gets each line, without its end.
    TLineReport(std::string program, std::function<void(const std::string&)> say, Timing timing);
    TLineReport(std::string program, std::function<void(const std::string&)> say)
        : TLineReport(std::move(program), std::move(say), Timing{}) {}

    // After each look at the line (the slots and counts it found, and the results that came
    // with it): says the results, and the note when one is due.
    void looked(const std::vector<TDriveResult>& results, const std::vector<TSlotSeen>& seen, const TLineView& view,
                const TLineWaits& waits, Clock::time_point now);
    // When the last run's result came (passed, failed, or stopped by a time-out, a close or
    // Stop); none before the first.
    std::optional<Clock::time_point> lastResultAt() const { return m_lastResultAt; }

    // "Pressline: slot 03, sim:dev03: failed, code 6003 (LLF Fail)": a failed or stopped drive's
    // code with its text from `textOf` (the slot's error text), left out when the code has none.
    using TextOf = std::function<std::string(std::uint32_t)>;
    static std::string resultLine(const std::string& program, const TDriveResult& result, const TextOf& textOf);
    static std::string resultLine(const std::string& program, const TDriveResult& result);
    // What the line waits for, as the slots and the counts show it; empty when nothing (a line
    // that is done).
    static std::string waitingFor(const std::vector<TSlotSeen>& seen, const TLineView& view, const TLineWaits& waits);
    // What a program's end waits for, as the slots show it: the runs still on (stopped, their
    // libraries not yet returned) and the identifications under way; empty when nothing.
    static std::string awaitedAtEnd(const std::vector<TSlotSeen>& seen);
    // Slots numbered from 1, runs of neighbours joined: "01-03, 07".
    static std::string slotList(const std::vector<int>& numbers);

private:
    const std::string m_program;
    const std::function<void(const std::string&)> m_say;
    const Timing m_timing;
    bool m_seenOnce = false;
    std::vector<TSlotSeen> m_slots;  // the slots and counts at the last change
    TLineView m_view;
    TLineWaits m_waits;
    Clock::time_point m_changedAt{};
    Clock::time_point m_noteAt{};
    std::optional<Clock::time_point> m_lastResultAt;
    std::map<std::string, int> m_refusals;  // why a drive was not opened: the first slot said so
};
