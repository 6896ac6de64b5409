// The slot's runs: the start, the worker that carries them and the delayed start, the end of a
// run and what it leaves on the slot.
#include "base/run_settings.h"
#include "base/utilities.h"
#include "config/config_manager.h"
#include "controller/controller_identity.h"
#include "controller/device_session.h"
#include "frame/precopy_image.h"
#include "frame/run_counters.h"
#include "frame/text_format.h"
#include "frame/usb_slot.h"

using slot_look::kAlignCentre;
using slot_look::kRed;

// ---- Runs --------------------------------------------------------------------------------------

TStartResult TUsbSlot::start(const TStartRequest& request) {
    // What the drive's identification kept for a start on it; let go of unless this start runs.
    const std::uint64_t keptFor = m_deviceGeneration.load();
    std::unique_ptr<TDriveClaim> kept = takeClaimKeptForStart(keptFor);
    if (handOverWaiting()) return TStartResult::NotReady;
    auto run = std::make_unique<TSlotRun>();
    TRunFlowChooser chooser;
    TDriveUse use;
    bool startedBefore = false;
    {
        std::lock_guard lock(m_mutex);
        const int state = m_state.load();
        if (!m_session || m_session->getIdentity()->getControllerId() == 0 || !canStartIn(state))
            return TStartResult::NotReady;
        if (m_startsHeld.load() || programEnding()) return TStartResult::Held;
        if (m_running.load()) return TStartResult::Busy;
        if (m_runStarted && m_config->getMpBin()->getReproduction() == 0) return TStartResult::AlreadyRan;
        if (request.automatic && m_startedOnDevice) return TStartResult::AlreadyRan;
        // The stop flag is this run's from here on: a stop that comes before the run is queued
        // still reaches it (see the queueing below).
        m_stopFlag = false;
        m_discardResult = false;
        bool idle = false;
        if (!m_running.compare_exchange_strong(idle, true)) return TStartResult::Busy;
        startedBefore = m_startedOnDevice.exchange(true);
        use = m_driveUse;

        run->slot = this;
        run->slotIndex = m_slotIndex;
        run->devicePath = m_devicePath;
        run->session = m_session;
        run->deviceGeneration = m_deviceGeneration;
        run->controllerId = m_session->getIdentity()->getControllerId();
        run->controllerName = m_controllerName;
        if (IFlashList* entry = selectedEntryLocked()) {
            run->partNumber = entry->getPartNumber(0);
            run->entryCeCount = entry->getEntryCeCount(0);
        }
        run->ceCount = m_ceCount;
        // The kind bound at the identification: the hand-over thread may be binding another.
        m_cardKind = m_boundCardKind;
        chooser = m_chooser;
    }
    // The slot is this start's (a second one finds it busy); the drive may still be another run's.
    TClaimRefusal refusal;
    run->claim = kept && keptFor == run->deviceGeneration ? std::move(kept)
                                                          : TDriveClaim::take(run->devicePath, use, &refusal);
    // A drive gone since its identification is let go of by the run, which finds it so.
    if (!run->claim && !refusal.gone) {
        const std::string why = refusal.text(use.startAgain);
        log(1, "run not started: " + why);
        showHeld(run->deviceGeneration, why, refusal.lines(use.startAgain));
        m_startedOnDevice = startedBefore;
        {
            std::lock_guard lock(m_workMutex);
            m_running = false;
        }
        m_workChanged.notify_all();
        return TStartResult::DriveHeld;
    }
    {
        std::lock_guard lock(m_mutex);
        m_heldBy.clear();
    }
    const TRunSettings& settings = TRunSettings::instance();
    run->flashDetect = m_config->getProduction()->getFlashDetect() != 0;
    run->mpOption = settings.mpOption();
    run->readWriteTest = settings.readWriteTest();
    run->runTypeOverride = request.runTypeOverride.value_or(runTypeOverride().load());
    run->handlerStarted = m_handlerStarted.load() || m_pretestStarted.load();
    run->qualityCheck = m_config->getQcCheckItem()->getEnableQc() != 0;
    run->rangeLow = m_panel.rangeLow();
    run->rangeHigh = m_panel.rangeHigh();
    run->versionText = m_host->versionText();
    std::string vid = m_config->getVendor()->getUsbVid();
    run->usbVendorId = std::int32_t(parseHexNumber(vid.data()));
    run->config = m_config;

    std::unique_ptr<IRunFlow> flow = chooser ? chooser(*run) : nullptr;
    if (!flow) {
        run->outcome = TCallOutcome::NotRunnable;
        failRun(*run, slot_error::kNoFlow, "No flow for this controller");
        m_running = false;
        return TStartResult::NoFlow;
    }
    // Asked before this run's own start reaches the page.
    const bool inBatch = request.imageFolderPrepared || m_host->batchUnderWay();
    m_host->runStarted(run->slotIndex, run->handlerStarted);
    prepareImageFolder(inBatch);
    run->session->setBusy(true);
    {
        std::lock_guard lock(m_workMutex);
        // A stop that found no run yet (holdStarts and stop between the claim and here) asked
        // for this one: it begins stopped, as the stop would have left it.
        if (m_stopFlag.load()) run->record.stopRequest = 1;
        m_pendingRun = std::move(run);
        m_pendingFlow = std::move(flow);
    }
    m_workChanged.notify_all();
    return TStartResult::Started;
}

void TUsbSlot::prepareImageFolder(bool alreadyPrepared) {
    TCorvaneConfigPartition* partition = m_config->getPartition();
    if (!partition->getLun0PrecopyEn()) {
        TRunSettings::instance().slotStarted();
        return;
    }
    // Emptying the folder and counting this slot busy happen under one lock, so no other slot
    // can start on the image in between, and the folder is never emptied under a running slot.
    TPrecopyImageFolder::startSlot(!alreadyPrepared && m_clearsImageFolder.load(), partition);
}

void TUsbSlot::scheduleDelayedStart() {
    const auto delay = std::chrono::seconds(std::max(0, m_config->getProduction()->getDelay()));
    {
        std::lock_guard lock(m_workMutex);
        m_delayedStartAt = std::chrono::steady_clock::now() + delay;
    }
    m_workChanged.notify_all();
}

bool TUsbSlot::hasDelayedStart() const {
    std::lock_guard lock(m_workMutex);
    return m_delayedStartAt.has_value();
}

void TUsbSlot::cancelDelayedStart() {
    std::unique_ptr<TDriveClaim> kept;
    std::lock_guard lock(m_workMutex);
    m_delayedStartAt.reset();
    kept = std::move(m_claimForStart);
}

void TUsbSlot::keepClaimForStart(std::unique_ptr<TDriveClaim> claim, std::uint64_t generation) {
    std::lock_guard lock(m_workMutex);
    m_claimForStart = std::move(claim);
    m_claimForStartGeneration = generation;
}

std::unique_ptr<TDriveClaim> TUsbSlot::takeClaimKeptForStart(std::uint64_t generation) {
    std::lock_guard lock(m_workMutex);
    if (m_claimForStartGeneration != generation) m_claimForStart.reset();
    return std::move(m_claimForStart);
}

void TUsbSlot::holdStarts(bool held) {
    {
        std::lock_guard lock(m_mutex);
        m_startsHeld = held;
    }
    if (held) return;
    // A delayed start that fell due meanwhile goes now.
    { std::lock_guard lock(m_workMutex); }
    m_workChanged.notify_all();
}

void TUsbSlot::stop() { requestStop(false); }

void TUsbSlot::stopWithoutResult() { requestStop(true); }

void TUsbSlot::requestStop(bool withoutResult) {
    if (!isBusy()) return;
    // Under the lock that queues a run: a run claimed but not yet queued finds the flag there.
    std::lock_guard lock(m_workMutex);
    if (withoutResult) m_discardResult = true;
    m_stopFlag = true;
    for (TSlotRun* run : {m_currentRun, m_pendingRun.get()}) {
        if (!run) continue;
        run->record.stopRequest = 1;
    }
}

bool TUsbSlot::waitIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_workMutex);
    return m_workChanged.wait_for(lock, timeout, [this] { return !m_running.load(); });
}

void TUsbSlot::workerLoop() {
    std::unique_lock lock(m_workMutex);
    while (!m_quit) {
        if (m_pendingRun) {
            std::unique_ptr<TSlotRun> run = std::move(m_pendingRun);
            std::unique_ptr<IRunFlow> flow = std::move(m_pendingFlow);
            m_currentRun = run.get();
            lock.unlock();
            execute(*run, *flow);
            lock.lock();
            m_currentRun = nullptr;
            continue;
        }
        if (m_delayedStartAt && !m_startsHeld.load()) {
            if (std::chrono::steady_clock::now() >= *m_delayedStartAt) {
                m_delayedStartAt.reset();
                lock.unlock();
                TStartRequest automatic;
                automatic.automatic = true;
                start(automatic);
                lock.lock();
            } else {
                m_workChanged.wait_until(lock, *m_delayedStartAt);
            }
            continue;
        }
        m_workChanged.wait(lock);
    }
    // A run started while the slot was being destroyed never reached its library.
    if (m_pendingRun) {
        std::unique_ptr<TSlotRun> run = std::move(m_pendingRun);
        std::unique_ptr<IRunFlow> flow = std::move(m_pendingFlow);
        lock.unlock();
        run->outcome = TCallOutcome::NotRunnable;
        run->ended = TSlotRun::kNoValue;
        run->deviceGeneration = ~std::uint64_t(0);  // nothing is drawn
        endRun(*run, flow.get());
    }
}

void TUsbSlot::execute(TSlotRun& run, IRunFlow& flow) {
    run.flow = &flow;
    // A drive moved away (or swapped) just before the start, before the scan said so, still has
    // its path here: the run would produce a drive that is not in this slot's port.
    if (const auto onPort = m_host->deviceOnSlotPort(run.slotIndex); onPort && *onPort != run.devicePath) {
        log(1, "run not started: the slot's port holds " + (onPort->empty() ? std::string("no device") : *onPort) +
                   " now, not " + run.devicePath);
        leaveMovedDevice(run);
        run.outcome = TCallOutcome::DeviceMoved;
        endRun(run, &flow);
        return;
    }
    flow.prepare(run, *this);
    {
        TSlotMessageTarget window([this, &run](unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
            return handleRunMessage(run, message, wParam, lParam);
        });
        run.window = window.target();
        run.outcome = flow.call(run, *this);
        run.window = nullptr;
    }  // closed: a library that kept the window reaches nothing of the slot any more
    endRun(run, &flow);
}

bool TUsbSlot::isCurrentDevice(const TSlotRun& run) const {
    std::lock_guard lock(m_mutex);
    return run.deviceGeneration == m_deviceGeneration;
}

bool TUsbSlot::drawForRun(const TSlotRun& run, const std::function<void()>& draw) {
    std::lock_guard lock(m_drawMutex);
    if (!isCurrentDevice(run)) return false;
    draw();
    return true;
}

void TUsbSlot::progressCallback(TProgressWrapper* wrapper, int value, _WrapperProgressInfo* info) {
    wrapperProgressCallback(wrapper, value, info);
    if (!wrapper) return;
    TSlotRun& run = *static_cast<TRunProgress*>(wrapper)->run;
    if (!run.flow || !run.slot) return;
    if (run.flow->endsRun(run, value)) {
        int none = TSlotRun::kNoValue;
        run.ended.compare_exchange_strong(none, value);
    }
    if (run.lastValue.exchange(value) == value) return;
    run.flow->showProgress(run, *run.slot, value);
}

void TUsbSlot::failRun(TSlotRun& run, std::uint32_t code, const std::string& why) {
    run.record.setFirstError(code);
    run.passed = false;
    drawForRun(run, [&] {
        m_errorCode = run.record.errorCode.load();
        const std::string text = formatText("%s\nError Code: %04X", why.c_str(), run.record.errorCode.load());
        m_panel.update([&](TSlotPanelState& s) {
            s.barColor = kRed;
            s.pos = s.rangeHigh;
            s.text = text;
            s.textAlign = kAlignCentre;
        });
        m_state = kFailed;
    });
    m_runStarted = false;
    run.record.stopRequest = 0;
    if (run.flow && run.flow->isProductionRun()) run.count = TRunCounters::instance().countFail();
}

bool TUsbSlot::resultDiscarded() const { return m_discardResult.load() || programEnding(); }

bool TUsbSlot::endIfStopped(TSlotRun& run) {
    if (!resultDiscarded()) return false;
    log(1, "run stopped before its result");
    failRun(run, slot_error::kUserStop, getInfoText());
    return true;
}

void TUsbSlot::endRun(TSlotRun& run, IRunFlow* flow) {
    const bool current = isCurrentDevice(run);
    if (!current) {
        // The device left (or another took its place) during the run: the slot already shows
        // that; the run only lets go of its device.
        run.record.stopRequest = 0;
    } else if (run.outcome == TCallOutcome::LibraryMissing) {
        failRun(run, slot_error::kLibraryMissing, "Card library missing");
    } else if (run.outcome == TCallOutcome::ExportMissing) {
        failRun(run, slot_error::kExportMissing, "Card library lacks its entry point");
    } else if (run.outcome == TCallOutcome::NotRunnable) {
        failRun(run, slot_error::kNoFlow, "No flow for this controller");
    } else if (run.outcome == TCallOutcome::NoPlanType) {
        failRun(run, slot_error::kNoMpOption, "No MP option chosen");
    } else if (run.ended.load() == TSlotRun::kNoValue) {
        failRun(run, slot_error::kNoResult, "Card flow ended without a result");
    } else if (flow) {
        flow->finish(run, *this);
    }
    // A run that touched nothing produced nothing: no line, no count.
    if (flow && flow->isProductionRun() && run.outcome != TCallOutcome::DeviceMoved) {
        logProductionLine(run);
        runTypeOverride() = kNoOverride;
    }
    if (run.session) {
        run.session->setResultCode(std::int32_t(run.record.errorCode.load()));
        run.session->setBusy(false);
    }
    if (current) m_passed = run.passed;
    // What the run left, at one moment with whether its drive is still the slot's: once that
    // drive left, or the port holds a device to hand over (another, or one put back), what the
    // slot shows is not this run's.
    THandlerSlotOutcome outcome;
    {
        std::lock_guard draw(m_drawMutex);
        outcome.left = !isCurrentDevice(run) || handOverWaiting();
        outcome.state = m_state.load();
        outcome.errorCode = m_errorCode.load();
        outcome.devicePath = run.devicePath;
    }
    TRunSettings::instance().slotEnded();
    // The drive is free for another run before this slot says it is idle.
    run.claim.reset();
    {
        std::lock_guard lock(m_workMutex);
        m_running = false;
    }
    m_workChanged.notify_all();
    m_host->runEnded(run.slotIndex, run.handlerStarted, outcome);
}
