#include "mainwindow/line_watch.h"

#include <algorithm>

#include "frame/usb_slot.h"
#include "handler/host/handler_page.h"

namespace {

using Shown = TLineTally::Shown;

// One read of a slot: whether a drive is on it, and what it shows (a run on counts, drive or
// not).
struct SlotLook {
    bool drive = false;
    bool busy = false;
    Shown shown = Shown::Waiting;
};

SlotLook lookAt(const IHandlerPage& page, int n) {
    SlotLook look;
    look.drive = page.slotHasDevice(n);
    look.busy = page.slotBusy(n);
    const int state = page.slotState(n);
    if (look.busy || (state > TUsbSlot::kIdentified && state < TUsbSlot::kFinished)) {
        look.shown = Shown::Running;
    } else if (state >= TUsbSlot::kFinished) {
        look.shown = Shown::Passed;
    } else if (state == TUsbSlot::kFailed) {
        look.shown = Shown::Failed;
    } else if (state == TUsbSlot::kUnknownDevice || state == TUsbSlot::kUnknownFlash) {
        look.shown = Shown::Unknown;
    } else {
        look.shown = state == TUsbSlot::kIdentified ? Shown::Identified : Shown::Waiting;
    }
    return look;
}

void count(TLineView& view, const SlotLook& look) {
    if (!look.drive) {
        if (look.busy) ++view.running;
        return;
    }
    ++view.devices;
    switch (look.shown) {
    case Shown::Running: ++view.running; break;
    case Shown::Passed: ++view.passed; break;
    case Shown::Failed: ++view.failed; break;
    case Shown::Unknown: ++view.unknown; break;
    case Shown::Identified: ++view.identified; [[fallthrough]];
    case Shown::Waiting: ++view.waiting; break;
    }
}

// A page that lists more drives than its slots show (Mendline) counts every one listed: those
// beyond its slots' are identified there, each waiting to be chosen.
void countListed(TLineView& view, const IHandlerPage& page) {
    const int more = page.devicesListed() - view.devices;
    if (more <= 0) return;
    view.devices += more;
    view.identified += more;
    view.waiting += more;
}

}  // namespace

TLineView viewLine(const IHandlerPage& page) {
    TLineView view;
    for (int n = 0; n < page.slotCount(); ++n) count(view, lookAt(page, n));
    countListed(view, page);
    return view;
}

TLineView TLineTally::look(const IHandlerPage& page) {
    TLineView view;
    if (m_onSlot.size() < std::size_t(page.slotCount())) m_onSlot.resize(std::size_t(page.slotCount()));
    for (int n = 0; n < page.slotCount(); ++n) {
        const SlotLook now = lookAt(page, n);
        count(view, now);
        std::optional<Shown>& before = m_onSlot[std::size_t(n)];
        if (before && !now.drive) {
            // Gone since the last look: it keeps the result it showed, or none.
            ++m_gone.devices;
            switch (*before) {
            case Shown::Passed: ++m_gone.passed; break;
            case Shown::Failed: ++m_gone.failed; break;
            case Shown::Unknown: ++m_gone.unknown; break;
            default: ++m_gone.pulled; break;
            }
        }
        before = now.drive ? std::optional<Shown>(now.shown) : std::nullopt;
    }
    view.devices += m_gone.devices;
    view.passed += m_gone.passed;
    view.failed += m_gone.failed;
    view.unknown += m_gone.unknown;
    view.pulled += m_gone.pulled;
    countListed(view, page);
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
