#pragma once
// What the handler link needs of the production page and of the main window. The program's
// page and main window implement these; the tests use fakes. Slots are numbered from 0.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "contracts/card_contracts.h"

// One flag for each of a handler's slots (16), from one look at the line.
using TSlotsChanged = std::array<bool, 16>;

// What a run left on its slot when it ended.
struct THandlerSlotOutcome {
    int state = 0;
    std::uint32_t errorCode = 0;
    // The drive the run was made on (empty: not known): its outcome is the slot's only while
    // that drive is there.
    std::string devicePath;
    // The run's drive left before the answer (or before the run ended: the slot shows nothing
    // of the run then): the start is answered as not started.
    bool left = false;
};
// Told of a run's end on `slot`, with what the run left (from the slot's thread).
using TRunEndedListener = std::function<void(int slot, const THandlerSlotOutcome& outcome)>;

class IHandlerPage {
public:
    virtual ~IHandlerPage() = default;

    // 8 or 16.
    virtual int slotCount() const = 0;
    // The slot's panel is enabled (a start by mask passes over a disabled one).
    virtual bool slotSelectable(int slot) const = 0;
    virtual bool slotHasDevice(int slot) const = 0;
    // The device path of the slot's drive; empty when it has none (or the page does not say).
    virtual std::string slotDevicePath(int /*slot*/) const { return {}; }
    virtual bool slotBusy(int slot) const = 0;
    // A drive handed to the slot is being identified (or waits to be): it reports no result yet
    // (not even that the slot is empty), and a start is answered once it is identified and has
    // run (or was found not to be one to run).
    virtual bool slotIdentifying(int /*slot*/) const { return false; }
    // A fresh look at the line finds the slot's port changed since the page's last scan (a drive
    // came, left, or left and came back there), or a change it cannot place on a port (one that
    // may concern a slot without a drive): what the slot holds is known once the next scan has
    // handed it over.
    virtual bool slotChangedSinceScan(int /*slot*/) const { return false; }
    // The same for the first `count` slots (at most 16) from one look at the line: what every
    // answer of the slots' states reads first.
    virtual TSlotsChanged slotsChangedSinceScan(int count) const {
        TSlotsChanged changed{};
        for (int n = 0; n < count && n < 16; ++n) changed[static_cast<std::size_t>(n)] = slotChangedSinceScan(n);
        return changed;
    }
    // The slot's state (-4 unknown device, -3 unknown flash, -2 failed, -1 no device, 0 idle,
    // 1 identified, 10 to 60 running, 100 or 101 finished) and the error code of its last run.
    virtual int slotState(int slot) const = 0;
    virtual std::uint32_t slotErrorCode(int slot) const = 0;
    // The slot's failed run was stopped before its result (Stop, the program's end), and its
    // error code says so.
    virtual bool slotStopped(int /*slot*/) const { return false; }
    // Why the slot's drive shows as unknown when this process was refused it (it may not open
    // it), or its flash as unknown when it was refused the flash lists the settings name: the
    // station's fault, not the drive's; empty otherwise.
    virtual std::string slotAccessRefusal(int /*slot*/) const { return {}; }
    // Why the slot leaves its drive alone: another run works on it (another program's): who,
    // and what to do; empty otherwise.
    virtual std::string slotHeldBy(int /*slot*/) const { return {}; }

    // Marks the slot as started by the handler (or no longer).
    virtual void setHandlerStarted(int slot, bool handlerStarted) = 0;
    // Starts a run; true when one was launched: its beginning reaches the link before this
    // returns (THandlerLink::runStarted, as every run's does, whoever starts it) and its end
    // exactly once afterwards (THandlerLink::runEnded). False when nothing started (busy, not
    // ready, ran already).
    virtual bool startSlot(int slot) = 0;
    // The handler's stop: every slot with a device is ejected.
    virtual void ejectAll() = 0;

    // What the page shows of a handler batch: its start (the selected slots' windows and the
    // page's controls disabled, the elapsed time from "00:00") and its report (elapsed time,
    // windows enabled again).
    virtual void handlerBatchStarted(const bool (&/*selected*/)[16]) {}
    virtual void handlerBatchReported() {}

    // The bridge program's status record carries every one of the 16 positions, those beyond
    // the page as '3'; false: the page's slots only, the rest zero.
    virtual bool bridgeReportsEveryPosition() const { return false; }
    // A pre-test round counts one pass or failure per slot position of the page; false: one
    // for the whole round (failed when any slot failed).
    virtual bool preTestCountsEveryPosition() const { return false; }
    // The devices on the line when the page lists more than its slots hold (a page with one
    // slot for the device chosen among them); -1: the slots' devices are the line.
    virtual int devicesListed() const { return -1; }
};

// Who asked for a batch of the bridge program: its end of the link as the main window knows it.
// Its report goes back to that asker only; once the asker is gone, to no one.
using THandlerAsker = std::weak_ptr<const void>;

class IHandlerWindow {
public:
    virtual ~IHandlerWindow() = default;

    // Runs `task` on the owner's (the GUI) thread, later; callable from any thread, never waits
    // for the owner.
    virtual void runOnOwnerThread(std::function<void()> task) = 0;
    // Runs `task` on the owner's thread once `delay` has passed (a timer there, never a wait).
    virtual void runLater(std::chrono::milliseconds delay, std::function<void()> task) = 0;
    // The clock runLater counts on.
    virtual std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }
    // AUTO_HANDLER CATALOG now (0 disabled, 1 TCP, 2 UDP, 3 RS-232, 4 bridge program).
    virtual int catalog() const = 0;
    // The handler's exit: every section's modified flag cleared, the main window closed.
    virtual void exitWithoutSaving() = 0;
    // A record to the bridge program that asked (CATALOG 4), without waiting for it to be handled;
    // false when it did not go out (the asker has gone, or the link failed). `what` names it in
    // the log should it not reach the bridge program (a report: its batch and slots).
    virtual bool sendBridgeRecord(const TBridgeRecord& /*record*/, const THandlerAsker& /*asker*/,
                                  const std::string& /*what*/) {
        return true;
    }
    // A handler batch ended while the handler was switched off: one more passed or failed
    // round on the pre-test counters.
    virtual void countPreTestRound(bool /*passed*/) {}
    // The chosen transport's link went down (`up` false; `words`: what happened and what the
    // transport does about it) or is up again; the window shows it while it is down.
    virtual void handlerLinkChanged(bool /*up*/, const std::string& /*words*/) {}
};
