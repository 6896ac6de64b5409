#pragma once
// Settings the setup pages own and slot threads read while they run. The pages write these on
// the GUI thread whenever their controls change (and after a configuration load); workers
// and card-library callbacks read them without touching a widget.
#include <atomic>
#include <optional>

// MP option list of the Misc page: 0 "Erase Good + MP", 1 "Erase Good", 2 "Erase All",
// 3 "Erase All + MP", 4 "Erase + MP", 5 "Sorting"; kNoMpOption when nothing is selected.
inline constexpr int kNoMpOption = -1;

class TRunSettings {
public:
    static TRunSettings& instance() {
        static TRunSettings settings;
        return settings;
    }

    // Production page, "Enable ReadWriteTest".
    bool readWriteTest() const { return readWriteTest_.load(std::memory_order_acquire); }
    void setReadWriteTest(bool on) { readWriteTest_.store(on, std::memory_order_release); }

    // Misc page MP option index, or kNoMpOption.
    int mpOption() const { return mpOption_.load(std::memory_order_acquire); }
    void setMpOption(int index) { mpOption_.store(index, std::memory_order_release); }

    // Slots running a card flow right now: pages refuse what would disturb a run (emptying the
    // pre-copy image folder) while this is above zero.
    int busySlots() const { return busySlots_.load(std::memory_order_acquire); }
    void slotStarted() { busySlots_.fetch_add(1, std::memory_order_acq_rel); }
    void slotEnded() { busySlots_.fetch_sub(1, std::memory_order_acq_rel); }

private:
    TRunSettings() = default;
    std::atomic<bool> readWriteTest_{false};
    std::atomic<int> mpOption_{kNoMpOption};
    std::atomic<int> busySlots_{0};
};

// The plan type a USB 3.0 engine run is given for an MP option: 90 while the read/write test is
// chosen, 0 for "Erase + MP" (option 4), the option itself otherwise. None without a valid
// option: a run then must not start (there is no plan type -1).
inline std::optional<int> planTypeFor(int mpOption, bool readWriteTest) {
    if (mpOption < 0 || mpOption > 5) return std::nullopt;
    if (readWriteTest) return 90;
    return mpOption == 4 ? 0 : mpOption;
}
