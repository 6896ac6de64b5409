#include "mainwindow/line_watch.h"

#include <algorithm>

#include "frame/usb_slot.h"
#include "handler/host/handler_page.h"

TLineView viewLine(const IHandlerPage& page) {
    TLineView view;
    for (int n = 0; n < page.slotCount(); ++n) {
        if (!page.slotHasDevice(n)) continue;
        ++view.devices;
        const int state = page.slotState(n);
        if (page.slotBusy(n) || (state > TUsbSlot::kIdentified && state < TUsbSlot::kFinished)) {
            ++view.running;
        } else if (state >= TUsbSlot::kFinished) {
            ++view.passed;
        } else if (state == TUsbSlot::kFailed) {
            ++view.failed;
        } else if (state == TUsbSlot::kUnknownDevice || state == TUsbSlot::kUnknownFlash) {
            ++view.unknown;
        } else {
            ++view.waiting;
            if (state == TUsbSlot::kIdentified) ++view.identified;
        }
    }
    if (const int listed = page.devicesListed(); listed >= 0) view.devices = std::max(listed, view.devices);
    return view;
}

bool TLineWatch::steady(bool condition, std::chrono::steady_clock::time_point now) {
    if (!condition) {
        m_holding = false;
        return false;
    }
    if (!m_holding) {
        m_holding = true;
        m_since = now;
    }
    return now - m_since >= m_settle;
}

TLineWatch::Action TLineWatch::next(const TLineView& view, std::chrono::steady_clock::time_point now) {
    if (m_finished) return Action::Wait;
    if (now >= m_deadline) {
        m_finished = true;
        m_timedOut = true;
        return Action::Finish;
    }
    if (!m_started) {
        // Every device found is identified (or known not to be ours), and stays so.
        const bool identified = view.devices > 0 && view.running == 0 && view.waiting == view.identified;
        if (!steady(identified, now)) return Action::Wait;
        m_holding = false;
        if (m_produce && view.identified > 0) {
            m_started = true;
            return Action::StartAll;
        }
        m_finished = true;
        return Action::Finish;
    }
    // Produced: no run is on and no identified drive is left waiting for its turn.
    if (!steady(view.running == 0 && view.identified == 0, now)) return Action::Wait;
    m_finished = true;
    return Action::Finish;
}
