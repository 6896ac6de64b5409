#include "mainwindow/line_watch.h"

#include "frame/usb_slot.h"
#include "handler/host/handler_page.h"
#include "platform/usb_topology.h"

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

// A drive on its slot, by what the slot shows.
void countShown(TLineView& view, Shown shown) {
    ++view.devices;
    switch (shown) {
    case Shown::Running:
        ++view.running;
        ++view.runningDrives;
        break;
    case Shown::Passed: ++view.passed; break;
    case Shown::Failed: ++view.failed; break;
    case Shown::Unknown: ++view.unknown; break;
    case Shown::Identified:
        ++view.identified;
        ++view.waiting;
        break;
    case Shown::Waiting:
        ++view.waiting;
        ++view.unidentified;
        break;
    }
}

// A drive that has left the line keeps the result it showed, or none.
void countGone(TLineView& view, Shown shown) {
    ++view.devices;
    switch (shown) {
    case Shown::Passed: ++view.passed; break;
    case Shown::Failed: ++view.failed; break;
    case Shown::Unknown: ++view.unknown; break;
    default: ++view.pulled; break;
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
    for (int n = 0; n < page.slotCount(); ++n) {
        const SlotLook look = lookAt(page, n);
        if (look.drive) countShown(view, look.shown);
        else if (look.busy) ++view.running;
    }
    countListed(view, page);
    return view;
}

void TLineTally::leave(int n) {
    int& at = m_onSlot[std::size_t(n)];
    if (at >= 0) m_drives[std::size_t(at)].slot = -1;
    at = -1;
}

TLineTally::Drive& TLineTally::onSlot(int n, const std::string& path) {
    const std::string name = platform::devicePathNamesDrive(path) ? path : std::string();
    int& at = m_onSlot[std::size_t(n)];
    // The drive there before, unless another took its place between two looks.
    if (at >= 0) {
        const Drive& before = m_drives[std::size_t(at)];
        if (before.name == name && (!name.empty() || before.path == path)) return m_drives[std::size_t(at)];
        leave(n);
    }
    for (std::size_t i = 0; i < m_drives.size() && !name.empty(); ++i) {
        Drive& known = m_drives[i];
        if (known.name != name) continue;
        // Known again: plugged in once more, or moved to this slot since the last look.
        if (known.slot >= 0) m_onSlot[std::size_t(known.slot)] = -1;
        known.slot = n;
        at = int(i);
        return known;
    }
    m_drives.push_back(Drive{name, path, Shown::Waiting, n});
    at = int(m_drives.size()) - 1;
    return m_drives.back();
}

TLineView TLineTally::look(const IHandlerPage& page) {
    TLineView view;
    if (m_onSlot.size() < std::size_t(page.slotCount())) m_onSlot.resize(std::size_t(page.slotCount()), -1);
    for (int n = 0; n < page.slotCount(); ++n) {
        const SlotLook now = lookAt(page, n);
        if (!now.drive) {
            // A run may go on without its drive.
            if (now.busy) ++view.running;
            leave(n);
            continue;
        }
        const std::string path = page.slotDevicePath(n);
        Drive& drive = onSlot(n, path);
        drive.path = path;
        drive.shown = now.shown;
    }
    for (const Drive& drive : m_drives) {
        if (drive.slot >= 0) countShown(view, drive.shown);
        else countGone(view, drive.shown);
    }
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
