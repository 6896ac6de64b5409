#include "handler/host/handler_batch.h"

#include <algorithm>

std::array<std::uint8_t, kHandlerMaxSlots> slotMaskOf(const std::string& argument) {
    std::array<std::uint8_t, kHandlerMaxSlots> mask{};
    for (std::size_t i = 0; i < mask.size() && i < argument.size(); ++i)
        mask[i] = static_cast<std::uint8_t>(argument[i]);
    return mask;
}

THandlerBatch::THandlerBatch(TAutoHandlerCommand command, std::string argument,
                             std::array<std::uint8_t, kHandlerMaxSlots> mask)
    : m_command(std::move(command)), m_argument(std::move(argument)), m_mask(mask) {}

bool THandlerBatch::selects(IHandlerPage& page, int slot) const {
    return m_mask[static_cast<std::size_t>(slot)] != 0 && page.slotSelectable(slot);
}

void THandlerBatch::begin(IHandlerPage& page) {
    m_count = std::clamp(page.slotCount(), 0, kHandlerMaxSlots);
    bool selected[kHandlerMaxSlots] = {};
    for (int n = 0; n < kHandlerMaxSlots; ++n) {
        if (n >= m_count) m_marks[static_cast<std::size_t>(n)] = '3';
        else selected[n] = selects(page, n) && page.slotHasDevice(n);
    }
    page.handlerBatchStarted(selected);
}

int THandlerBatch::nextSlot(IHandlerPage& page) {
    while (m_cursor < m_count) {
        const int n = m_cursor++;
        if (!selects(page, n)) continue;
        if (page.slotHasDevice(n)) return n;
        m_marks[static_cast<std::size_t>(n)] = '3';
    }
    return -1;
}

void THandlerBatch::startSlot(IHandlerPage& page, int slot) {
    if (slot < 0 || slot >= m_count) return;
    const auto n = static_cast<std::size_t>(slot);
    page.setHandlerStarted(slot, true);
    m_marked[n] = true;
    if (page.slotBusy(slot)) return;
    // Counted before the start: its end may come before startSlot returns.
    m_open.fetch_add(1);
    m_launched[n].store(true);
    if (!page.startSlot(slot) && m_launched[n].exchange(false)) m_open.fetch_sub(1);
}

bool THandlerBatch::finish() { return release(); }

bool THandlerBatch::release() { return m_open.fetch_sub(1) == 1; }

bool THandlerBatch::runEnded(int slot) {
    if (slot < 0 || slot >= kHandlerMaxSlots) return false;
    if (!m_launched[static_cast<std::size_t>(slot)].exchange(false)) return false;
    return release();
}

void THandlerBatch::clearHandlerMarks(IHandlerPage& page) const {
    for (int n = 0; n < kHandlerMaxSlots; ++n) {
        if (m_marked[n]) page.setHandlerStarted(n, false);
    }
}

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
    case -2: return static_cast<std::uint16_t>(errorCode);
    case -4: return 4;
    case -1: return 1;
    case 100:
    case 101: return 0;
    default: return 49;
    }
}
