/*
 * Follows one start of slots from its mask to the moment its answer may be built. The owner calls
 * begin(), walks the slots with nextSlot() and then calls finish(), while every awaited run and
 * every deferred slot adds one to a shared open count. Ends of runs, deferrals that are over and
 * finish() each take one off, and whichever brings it to zero returns true, so the caller reports
 * just once. The free functions turn masks and slot states into log text, status characters and
 * result codes.
 */
#include "handler/host/handler_batch.h"

#include <algorithm>

std::array<std::uint8_t, kHandlerMaxSlots> slotMaskOf(const std::string& argument) {
    std::array<std::uint8_t, kHandlerMaxSlots> mask{};
    for (std::size_t i = 0; i < mask.size() && i < argument.size(); ++i)
        mask[i] = static_cast<std::uint8_t>(argument[i]);
    return mask;
}

THandlerBatch::THandlerBatch(TAutoHandlerCommand command, std::string argument,
                             std::array<std::uint8_t, kHandlerMaxSlots> mask, std::uint64_t number,
                             THandlerAsker asker)
    : m_command(std::move(command)),
      m_argument(std::move(argument)),
      m_mask(mask),
      m_number(number),
      m_asker(std::move(asker)) {}

bool THandlerBatch::sameAsker(const THandlerBatch& other) const {
    // Compares ownership, not addresses: neither ordered before the other means the same owner,
    // and two empty askers count as the same.
    return !m_asker.owner_before(other.m_asker) && !other.m_asker.owner_before(m_asker);
}

std::string THandlerBatch::describe() const { return describeBatch(m_number, m_mask); }

std::string describeBatch(std::uint64_t number, const std::array<std::uint8_t, kHandlerMaxSlots>& mask) {
    return "batch " + std::to_string(number) + " (" + slotsOfMask(mask) + ")";
}

std::string slotsOfMask(const std::array<std::uint8_t, kHandlerMaxSlots>& mask) {
    std::string slots;
    for (int n = 0; n < kHandlerMaxSlots; ++n) {
        if (mask[static_cast<std::size_t>(n)] != 0) slots += " " + std::to_string(n + 1);
    }
    return slots.empty() ? "no slots" : "slots" + slots;
}

bool THandlerBatch::selects(IHandlerPage& page, int slot) const {
    // Any nonzero mask byte selects the slot.
    if (m_mask[static_cast<std::size_t>(slot)] == 0) return false;
    // A disabled panel (an unknown device) is passed over, unless what it shows may be a drive
    // that left: its port changed since the scan, or a drive there now is being identified.
    return page.slotSelectable(slot) || page.slotChangedSinceScan(slot) || page.slotIdentifying(slot);
}

void THandlerBatch::begin(IHandlerPage& page) {
    // Taken once, so the walk keeps its length if the page changes later; before begin() it is 0
    // and nextSlot() answers -1 at once.
    m_count = std::clamp(page.slotCount(), 0, kHandlerMaxSlots);
    bool selected[kHandlerMaxSlots] = {};
    for (int n = 0; n < kHandlerMaxSlots; ++n) {
        // Whatever the mask says: on a page of 8 slots, positions 8 to 15 all get '3'.
        if (n >= m_count) m_marks[static_cast<std::size_t>(n)] = '3';
        else selected[n] = selects(page, n) && page.slotHasDevice(n);
    }
    page.handlerBatchStarted(selected);
}

int THandlerBatch::nextSlot(IHandlerPage& page) {
    while (m_cursor < m_count) {
        // Advanced before the test, so a slot passed over now is not offered again, even if it
        // becomes selectable later.
        const int n = m_cursor++;
        if (selects(page, n)) return n;
    }
    return -1;
}

void THandlerBatch::markNoDevice(int slot) {
    if (slot >= 0 && slot < kHandlerMaxSlots) m_marks[static_cast<std::size_t>(slot)] = '3';
}

void THandlerBatch::markHandlerStarted(IHandlerPage& page, int slot) {
    if (slot < 0 || slot >= m_count) return;
    page.setHandlerStarted(slot, true);
    m_marked[static_cast<std::size_t>(slot)] = true;
}

bool THandlerBatch::finish() { return release(); }

// fetch_sub gives the value before the subtraction. With two runs awaited the count is 3: finish()
// sees 3, the first end 2, and the last end 1, which alone answers true.
bool THandlerBatch::release() { return m_open.fetch_sub(1) == 1; }

void THandlerBatch::awaitRun(int slot, std::uint64_t run) {
    if (slot < 0 || slot >= kHandlerMaxSlots || run == 0) return;
    std::uint64_t& awaited = m_awaited[static_cast<std::size_t>(slot)];
    // Counted only on the first call for a slot; a later call just replaces the run number, so one
    // end still balances it.
    if (awaited == 0) m_open.fetch_add(1);
    awaited = run;
}

void THandlerBatch::cancelAwait(int slot) {
    if (slot < 0 || slot >= kHandlerMaxSlots) return;
    std::uint64_t& awaited = m_awaited[static_cast<std::size_t>(slot)];
    // The run may have ended already and given up its count; subtracting again would complete the
    // batch too early.
    if (awaited == 0) return;
    awaited = 0;
    // Never the last: finish() still holds its own.
    m_open.fetch_sub(1);
}

void THandlerBatch::defer(int slot) {
    if (slot < 0 || slot >= kHandlerMaxSlots || m_deferred[static_cast<std::size_t>(slot)]) return;
    m_deferred[static_cast<std::size_t>(slot)] = true;
    m_open.fetch_add(1);
}

bool THandlerBatch::undefer(int slot) {
    if (slot < 0 || slot >= kHandlerMaxSlots || !m_deferred[static_cast<std::size_t>(slot)]) return false;
    m_deferred[static_cast<std::size_t>(slot)] = false;
    return release();
}

bool THandlerBatch::giveUp(int slot, const THandlerSlotOutcome& outcome) {
    if (slot < 0 || slot >= kHandlerMaxSlots || !m_deferred[static_cast<std::size_t>(slot)]) return false;
    // Stored before the release, since the report may be built as soon as the count reaches zero.
    m_outcomes[static_cast<std::size_t>(slot)] = outcome;
    return undefer(slot);
}

bool THandlerBatch::runEnded(int slot, std::uint64_t run, const THandlerSlotOutcome& outcome) {
    if (slot < 0 || slot >= kHandlerMaxSlots) return false;
    const auto n = static_cast<std::size_t>(slot);
    // While run 3 is awaited, the end of run 2 is ignored and that of run 3 or 4 completes the
    // slot.
    if (m_awaited[n] == 0 || run < m_awaited[n]) return false;
    m_awaited[n] = 0;
    m_outcomes[n] = outcome;
    return release();
}

void THandlerBatch::clearHandlerMarks(IHandlerPage& page) const {
    for (int n = 0; n < kHandlerMaxSlots; ++n) {
        if (m_marked[n]) page.setHandlerStarted(n, false);
    }
}

int reportedSlotState(const IHandlerPage& page, int slot, bool changedSinceScan) {
    // Busy is tested first, so a running slot reads 10 even when its port has changed.
    if (page.slotBusy(slot)) return kHandlerSlotRunning;
    if (page.slotIdentifying(slot) || changedSinceScan) return kHandlerSlotNotReady;
    return page.slotState(slot);
}

std::array<int, kHandlerMaxSlots> reportedSlotStates(const IHandlerPage& page, int count) {
    return reportedSlotStates(page, count, page.slotsChangedSinceScan(std::clamp(count, 0, kHandlerMaxSlots)));
}

std::array<int, kHandlerMaxSlots> reportedSlotStates(const IHandlerPage& page, int count, const TSlotsChanged& changed) {
    count = std::clamp(count, 0, kHandlerMaxSlots);
    std::array<int, kHandlerMaxSlots> states{};
    for (int n = 0; n < count; ++n) states[static_cast<std::size_t>(n)] = reportedSlotState(page, n, changed[static_cast<std::size_t>(n)]);
    return states;
}

// State -4 would fall to '1' here, so the bridge report turns it into '3' beforehand for slots the
// batch asked for.
char slotStatusChar(int state) {
    switch (state) {
    case -2: return '4';
    case -1: return '0';
    case 100:
    case 101: return '2';
    default: return '1';
    }
}

std::uint16_t slotResultCode(int state, std::uint32_t errorCode, std::uint16_t previous) {
    if (previous == 51) return 4;
    switch (state) {
    case -2: {
        // Only the low 16 bits are kept: an error code of 0x10000 reads as 0 and gets the
        // substitute, so a failure never looks like a pass.
        const auto code = static_cast<std::uint16_t>(errorCode);
        return code != 0 ? code : static_cast<std::uint16_t>(kRunFailedWithoutCode);
    }
    case -4: return 4;
    case -1: return 1;
    case 100:
    case 101: return 0;
    default: return 49;
    }
}
