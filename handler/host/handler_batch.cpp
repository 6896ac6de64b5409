#include "handler/host/handler_batch.h"

std::array<std::uint8_t, kHandlerMaxSlots> slotMaskOf(const std::string& argument) {
    std::array<std::uint8_t, kHandlerMaxSlots> mask{};
    for (std::size_t i = 0; i < mask.size() && i < argument.size(); ++i)
        mask[i] = static_cast<std::uint8_t>(argument[i]);
    return mask;
}

THandlerBatch::THandlerBatch(TAutoHandlerCommand command, std::string argument,
                             std::array<std::uint8_t, kHandlerMaxSlots> mask)
    : m_command(std::move(command)), m_argument(std::move(argument)), m_mask(mask) {}

bool THandlerBatch::launch(IHandlerPage& page) {
    const int count = std::min(page.slotCount(), kHandlerMaxSlots);
    bool selected[kHandlerMaxSlots] = {};
    for (int n = 0; n < kHandlerMaxSlots; ++n) {
        if (n >= count) {
            m_marks[n] = '3';
            continue;
        }
        if (m_mask[n] == 0 || !page.slotSelectable(n)) continue;
        if (!page.slotHasDevice(n)) {
            m_marks[n] = '3';
            continue;
        }
        selected[n] = true;
    }
    page.handlerBatchStarted(selected);
    for (int n = 0; n < count; ++n) {
        if (!selected[n]) continue;
        page.setHandlerStarted(n, true);
        m_marked[n] = true;
        if (page.slotBusy(n)) continue;
        // Counted before the start: its end may come before startSlot returns.
        m_open.fetch_add(1);
        m_launched[n].store(true);
        if (!page.startSlot(n) && m_launched[n].exchange(false)) m_open.fetch_sub(1);
    }
    return release();
}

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
