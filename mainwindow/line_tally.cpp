/*
 * Turns what a page's slots show into counts that put each drive under one heading. Both entry
 * points read a slot through the same helper, but viewLine keeps nothing, while TLineTally::look
 * ties each reading to a remembered drive, queues a result when that drive comes to show one, and
 * then counts the remembered drives instead of the slots. Slot table and drive list refer to each
 * other by index, so both sides must change together. Queued results pile up until takeResults
 * empties them.
 */
#include "mainwindow/line_tally.h"

#include "frame/usb_slot.h"
#include "handler/host/handler_page.h"
#include "platform/usb_topology.h"

#include <utility>

namespace {

using Shows = TDriveShows;

// One read of a slot: whether a drive is on it, and what it shows (a run on counts, drive or
// not).
TSlotSeen lookAt(const IHandlerPage& page, int n) {
    TSlotSeen look;
    look.drive = page.slotHasDevice(n);
    look.busy = page.slotBusy(n);
    look.identifying = page.slotIdentifying(n);
    const int state = page.slotState(n);
    // The order of these tests decides. A run on hides whatever state the slot had before, and a
    // holder hides a result. States above kIdentified end here or at the kFinished test, so the
    // failure states further down are reached only if they lie no higher.
    if (look.busy || (state > TUsbSlot::kIdentified && state < TUsbSlot::kFinished)) {
        look.shows = Shows::Running;
    } else if (!page.slotHeldBy(n).empty()) {
        look.shows = Shows::Held;
    } else if (state >= TUsbSlot::kFinished) {
        look.shows = Shows::Passed;
    } else if (state == TUsbSlot::kFailed) {
        look.shows = page.slotStopped(n) ? Shows::Stopped : Shows::Failed;
    } else if (state == TUsbSlot::kUnknownDevice && !page.slotAccessRefusal(n).empty()) {
        look.shows = Shows::NotOpened;
    } else if (state == TUsbSlot::kUnknownDevice || state == TUsbSlot::kUnknownFlash) {
        look.shows = Shows::NotRecognised;
    } else {
        look.shows = state == TUsbSlot::kIdentified ? Shows::Identified : Shows::Waiting;
    }
    return look;
}

// A drive on its slot, by what the slot shows.
void countShown(TLineView& view, Shows shows) {
    ++view.devices;
    switch (shows) {
    case Shows::Running:
        ++view.running;
        ++view.runsOn;
        break;
    case Shows::Passed: ++view.passed; break;
    case Shows::Failed: ++view.failed; break;
    case Shows::Stopped: ++view.stopped; break;
    case Shows::NotRecognised: ++view.notRecognised; break;
    case Shows::NotOpened: ++view.notOpened; break;
    case Shows::Identified: ++view.identified; break;
    case Shows::Waiting: ++view.waiting; break;
    case Shows::Held: ++view.held; break;
    }
}

// A drive that has left the line keeps the result it showed, or none.
void countGone(TLineView& view, Shows shows) {
    // A drive pulled after it showed Passed stays under passed; one pulled while Running goes
    // under pulled, and its run, if still on, is counted from the busy slot.
    if (isResult(shows)) {
        countShown(view, shows);
        return;
    }
    ++view.devices;
    ++view.pulled;
}

// A page that lists more drives than its slots show (Mendline) counts every one listed: those
// beyond its slots' are identified there, each waiting to be chosen.
void countListed(TLineView& view, const IHandlerPage& page) {
    // With 3 drives counted and 5 listed, devices and identified both grow by 2, so the headings
    // still add up. This has to follow the other counting.
    const int more = page.devicesListed() - view.devices;
    if (more <= 0) return;
    view.devices += more;
    view.identified += more;
}

}  // namespace

bool isResult(TDriveShows shows) {
    return shows == Shows::Passed || shows == Shows::Failed || shows == Shows::Stopped || shows == Shows::NotRecognised ||
           shows == Shows::NotOpened || shows == Shows::Held;
}

const char* resultWord(TDriveShows shows) {
    switch (shows) {
    case Shows::Passed: return "passed";
    case Shows::Failed: return "failed";
    case Shows::Stopped: return "stopped";
    case Shows::NotRecognised: return "not recognised";
    case Shows::NotOpened: return "not opened";
    case Shows::Identified: return "identified";
    case Shows::Running: return "running";
    case Shows::Held: return "held by another program";
    case Shows::Waiting: break;
    }
    return "waiting";
}

TLineView viewLine(const IHandlerPage& page) {
    TLineView view;
    for (int n = 0; n < page.slotCount(); ++n) {
        const TSlotSeen look = lookAt(page, n);
        if (look.drive) countShown(view, look.shows);
        else if (look.busy) ++view.runsOn;
    }
    countListed(view, page);
    return view;
}

// The record stays in the list with what it last showed, so indexes held by other slots remain
// valid. An empty slot is left as it is.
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
        // The old slot's entry is cleared first: for a drive moved from slot 2 to 0, the later
        // look at the empty slot 2 would otherwise mark it as gone.
        known.slot = n;
        at = int(i);
        return known;
    }
    // Growing the list can move the records, so a reference from an earlier call must not be used
    // after this.
    m_drives.push_back(Drive{name, path, Shows::Waiting, n});
    at = int(m_drives.size()) - 1;
    return m_drives.back();
}

TLineView TLineTally::look(const IHandlerPage& page) {
    TLineView view;
    if (m_onSlot.size() < std::size_t(page.slotCount())) m_onSlot.resize(std::size_t(page.slotCount()), -1);
    m_seen.assign(std::size_t(page.slotCount()), TSlotSeen{});
    for (int n = 0; n < page.slotCount(); ++n) {
        TSlotSeen& now = m_seen[std::size_t(n)] = lookAt(page, n);
        if (!now.drive) {
            // A run may go on without its drive.
            if (now.busy) ++view.runsOn;
            leave(n);
            continue;
        }
        now.path = page.slotDevicePath(n);
        Drive& drive = onSlot(n, now.path);
        drive.path = now.path;
        // Compared with the look before, so this must precede the update of drive.shows. Passed,
        // Running, Passed over three looks gives two results; Passed at two looks in a row gives
        // one.
        if (drive.shows != now.shows && isResult(now.shows))
            m_results.push_back(TDriveResult{n, now.path, now.shows, page.slotState(n), page.slotErrorCode(n),
                                             now.shows == Shows::NotOpened || now.shows == Shows::NotRecognised
                                                 ? page.slotAccessRefusal(n)
                                             : now.shows == Shows::Held ? page.slotHeldBy(n)
                                                                        : std::string()});
        drive.shows = now.shows;
    }
    for (const Drive& drive : m_drives) {
        if (drive.slot >= 0) countShown(view, drive.shows);
        else countGone(view, drive.shows);
    }
    countListed(view, page);
    return view;
}

std::vector<TDriveResult> TLineTally::takeResults() { return std::exchange(m_results, {}); }
