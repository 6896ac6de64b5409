#pragma once
// One start of slots by a handler and its one answer. The batch keeps its own command and mask,
// waits for the end of every run it stands for (the runs it launched, and the runs already going
// on a busy slot it selected), keeps the state each such run ended with, and says exactly once
// when the last of them has ended (at once when it waits for none); the report is then built on
// the owner's thread from those outcomes.
//
// The two encodings of a slot's outcome that the answers use are here too.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "handler/host/auto_handler_dictionary.h"
#include "handler/host/handler_page.h"

constexpr int kHandlerMaxSlots = 16;
static_assert(std::tuple_size_v<TSlotsChanged> == kHandlerMaxSlots);
// The state a slot is reported with while a run of it goes: a USB 3.0 run leaves the slot's state
// at the last run's result until it ends, and that result is not this run's.
constexpr int kHandlerSlotRunning = 10;
// The state a slot is reported with while a drive handed over to it is being identified: not
// ready (idle), never empty.
constexpr int kHandlerSlotNotReady = 0;

// The 16 slot-mask bytes of a start argument: byte n is character n, zero past its end.
std::array<std::uint8_t, kHandlerMaxSlots> slotMaskOf(const std::string& argument);

// The state a report gives a slot now: running while a run of it goes, not ready while its drive
// is being identified or its port changed since the last scan (its drive may have left: what the
// slot shows is then another drive's), else its state.
int reportedSlotState(const IHandlerPage& page, int slot, bool changedSinceScan);
// The states of the first `count` slots, from one look at the line (or from `changed`, the
// slots' ports that look found changed since the scan).
std::array<int, kHandlerMaxSlots> reportedSlotStates(const IHandlerPage& page, int count);
std::array<int, kHandlerMaxSlots> reportedSlotStates(const IHandlerPage& page, int count, const TSlotsChanged& changed);

// A selected slot whose drive was not known in time: never started. Answered as a drive not
// recognised (code 4) through the plug-ins; the batch also marks it asked for without a drive,
// which the bridge program's record carries ('3').
inline const THandlerSlotOutcome kHandlerNotStarted{-4, 0, {}, false};

class THandlerBatch {
public:
    using Clock = std::chrono::steady_clock;
    // How long the batch waits for its slots' drives, counted from its arrival: a slot whose
    // drive is not known yet (a change on its port not scanned, a drive being identified) until
    // `driveKnownBy`; a slot without a drive, for one to come, until `driveComesBy` (none: not at
    // all). Later changes elsewhere never move them.
    struct Bounds {
        Clock::time_point driveKnownBy{};
        std::optional<Clock::time_point> driveComesBy;
    };

    // `number`: the batch's place among the link's batches, for the log; `asker`: who asked
    // (the bridge program), none for the plug-ins' handler.
    THandlerBatch(TAutoHandlerCommand command, std::string argument,
                  std::array<std::uint8_t, kHandlerMaxSlots> mask, std::uint64_t number = 0,
                  THandlerAsker asker = {});

    const TAutoHandlerCommand& command() const { return m_command; }
    // Whether the start's mask asks for `slot`.
    bool asks(int slot) const { return slot >= 0 && slot < kHandlerMaxSlots && m_mask[static_cast<std::size_t>(slot)] != 0; }
    const std::string& argument() const { return m_argument; }
    std::uint64_t number() const { return m_number; }
    const THandlerAsker& asker() const { return m_asker; }
    // Whether `other` was asked for by the same asker.
    bool sameAsker(const THandlerBatch& other) const;
    // "batch N (slots 1 2 ...)": the batch as the log names it.
    std::string describe() const;
    // '3' for a slot the mask asked for without a device (and every slot past the page's
    // count), 0 for the others.
    const std::array<char, kHandlerMaxSlots>& marks() const { return m_marks; }

    void setBounds(const Bounds& bounds) { m_bounds = bounds; }
    const Bounds& bounds() const { return m_bounds; }
    // Whether a slot without a drive still waits for one at `now`.
    bool waitsForDrive(Clock::time_point now) const { return m_bounds.driveComesBy && now < *m_bounds.driveComesBy; }

    // On the owner's thread, in this order. begin() marks the slots beyond the page and shows the
    // batch on the page; nextSlot() walks the mask in slot order and answers the next slot it
    // selects (-1 once the walk is over); markNoDevice() marks a selected slot that has no
    // device; markHandlerStarted() marks a slot as the handler's; finish(), after the walk,
    // answers true when the batch is complete then (it waits for no run, or every one has ended).
    void begin(IHandlerPage& page);
    int nextSlot(IHandlerPage& page);
    void markNoDevice(int slot);
    void markHandlerStarted(IHandlerPage& page, int slot);
    bool finish();
    // Owner's thread: a stop came; the batch starts nothing more.
    void stop() { m_stopped = true; }
    bool stopped() const { return m_stopped; }

    // The run of `slot` numbered `run` (the slot's runs counted from 1) or the first one after it
    // is the batch's: its end completes the slot. Under the lock that orders the slot's run
    // numbers (the link's).
    void awaitRun(int slot, std::uint64_t run);
    // No run of `slot` is awaited any more (its start came to nothing).
    void cancelAwait(int slot);
    // On the owner's thread: `slot` cannot be started yet (its new drive is being identified, or
    // a device change is not scanned yet); the batch stays open for it until undefer() (it was
    // started, joined or came to nothing) or giveUp() (the wait is over: it is answered with
    // `outcome`, what it shows then; under the link's lock). Each answers true for the one call
    // that completes the batch.
    void defer(int slot);
    bool deferred(int slot) const { return slot >= 0 && slot < kHandlerMaxSlots && m_deferred[static_cast<std::size_t>(slot)]; }
    bool undefer(int slot);
    bool giveUp(int slot, const THandlerSlotOutcome& outcome);
    // Under the same lock: `slot`'s start came to nothing (not ready, ran already); it is answered
    // with `outcome`, what it showed then, while that drive stays.
    void settle(int slot, const THandlerSlotOutcome& outcome) { m_outcomes[static_cast<std::size_t>(slot)] = outcome; }
    // Run number `run` of `slot` ended, leaving `outcome`: true for the one end that completes
    // the batch. Under the same lock.
    bool runEnded(int slot, std::uint64_t run, const THandlerSlotOutcome& outcome);
    // What the awaited run of `slot` ended with, or what the slot showed when the batch gave up
    // waiting to start it; none for a slot the batch waited for nothing of. Once the batch is
    // complete.
    std::optional<THandlerSlotOutcome> outcome(int slot) const { return m_outcomes[static_cast<std::size_t>(slot)]; }

    // On the owner's thread, once the report went out: clears the handler marks of its slots.
    void clearHandlerMarks(IHandlerPage& page) const;

private:
    bool release();
    bool selects(IHandlerPage& page, int slot) const;

    const TAutoHandlerCommand m_command;
    const std::string m_argument;
    const std::array<std::uint8_t, kHandlerMaxSlots> m_mask;
    const std::uint64_t m_number;
    const THandlerAsker m_asker;
    Bounds m_bounds;
    bool m_stopped = false;  // owner's thread only
    std::array<char, kHandlerMaxSlots> m_marks{};
    std::array<bool, kHandlerMaxSlots> m_marked{};  // owner's thread only
    std::array<bool, kHandlerMaxSlots> m_deferred{};  // owner's thread only
    int m_count = 0;                                 // the page's slots, taken by begin()
    int m_cursor = 0;                                // owner's thread only
    // Under the link's lock: the run number awaited per slot (0: none) and the outcomes.
    std::array<std::uint64_t, kHandlerMaxSlots> m_awaited{};
    std::array<std::optional<THandlerSlotOutcome>, kHandlerMaxSlots> m_outcomes{};
    // Runs awaited and not yet ended, slots deferred, plus one held until finish(), once every
    // start was made.
    std::atomic<int> m_open{1};
};

// A slot's status character: '4' failed, '0' no device, '2' finished, '1' any other state.
char slotStatusChar(int state);
// A slot's result code: 4 when the code reported before was 51; otherwise the run's error code
// when failed (kRunFailedWithoutCode when that reads as 0, the code of a passed slot), 4 for an
// unknown device or controller, 1 for no device, 0 when finished, 49 for any other state.
std::uint16_t slotResultCode(int state, std::uint32_t errorCode, std::uint16_t previous);
// "slots 1 2 ..." of a mask (the selected ones); "no slots" when it selects none.
std::string slotsOfMask(const std::array<std::uint8_t, kHandlerMaxSlots>& mask);
// "batch N (slots 1 2 ...)": a batch as the log names it.
std::string describeBatch(std::uint64_t number, const std::array<std::uint8_t, kHandlerMaxSlots>& mask);
