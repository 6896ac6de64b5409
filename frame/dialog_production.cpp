#include "frame/dialog_production.h"

#include <QKeySequence>
#include <QLabel>
#include <QShortcut>
#include <QTimer>

#include <utility>

#include "base/hub_port_mapper.h"
#include "base/system_logger.h"
#include "base/usb_device_enumerator.h"
#include "base/utilities.h"
#include "base/version_info.h"
#include "config/config_manager.h"
#include "frame/device_removal.h"
#include "frame/usb_slot_widget.h"
#include "platform/program_folder.h"
#include "ui/gui_thread.h"

TDialogProduction::TDialogProduction(const Services& services, QWidget* parent)
    : TCorvaneDialog(parent),
      m_config(services.config ? services.config : TConfigManager::getInstance()),
      m_profile(services.profile ? *services.profile : TProgramProfile::pressline()),
      m_model(m_profile.page),
      m_enumerator(services.enumerator),
      m_mapper(services.mapper ? services.mapper : &THubPortMapper::instance()),
      m_removeDevice(services.removeDevice) {
    if (!m_enumerator) m_enumerator = &TUsbDeviceEnumerator::instance();
    if (!m_removeDevice) m_removeDevice = [](const std::string& path) { return removeUsbDevice(path); };
    m_scan = std::make_unique<TDeviceScan>(*m_enumerator, *m_mapper, *m_config->getPortMapping());

    // The program's file description, for the version label and the card libraries.
    TVersionInfo version;
    char description[kTextBufferSize] = {};
    if (version.load(platform::programFile().string()) && version.getField(1, description)) m_versionText = description;

    m_slotCount = m_config->getUsbSlotx8() != 0 ? 8 : 16;
    m_rotated = m_config->getUsbSlotRotate() != 0;
    for (int i = 0; i < kSlotMax; ++i) {
        m_slots.push_back(std::make_unique<TUsbSlot>(m_config));
        m_slots.back()->setHost(this);
        m_slots.back()->setSlotIndex(i);
        if (m_profile.flowChooser) m_slots.back()->setFlowChooser(m_profile.flowChooser);
        m_slots.back()->setClearsImageFolder(m_profile.page.clearsImageFolder);
        m_slots.back()->setReadsOdbtCounters(m_profile.page.readsOdbtCounters);
        m_slots.back()->setNamesCv4421(m_profile.page.namesCv4421);
        m_slots.back()->setDriveUse(m_profile.driveUse);
    }
    buildControls();
    fillConfigList();
    // Which of the Part No list, the Config list and the bar code the operator may use.
    setControlsEnabled(true);
    layoutSlots();
    applyLanguage();

    m_startTimer = new QTimer(this);
    m_startTimer->setInterval(kStaggerMs);
    connect(m_startTimer, &QTimer::timeout, this, [this] { startNextQueued(); });
    m_scanTimer = new QTimer(this);
    m_scanTimer->setSingleShot(true);
    m_scanTimer->setInterval(kStaggerMs);
    connect(m_scanTimer, &QTimer::timeout, this, [this] { scanDevices(); });

    // Window shortcuts: active while the page's window is active and the page is shown.
    for (const TPageProfile::HotKey& key : m_profile.page.hotKeys) {
        auto* shortcut = new QShortcut(QKeySequence(QString::fromLatin1(key.keys)), this);
        shortcut->setContext(Qt::WindowShortcut);
        const int override = key.runTypeOverride;
        connect(shortcut, &QShortcut::activated, this, [this, override] {
            if (override != kNoOverride) runTypeOverride() = override;
            startAllSlots(override != kNoOverride ? override : runTypeOverride().load());
        });
    }

    // No scan here: the owner scans first once the hub ports are mapped and the setup pages
    // have published the run settings, or an automatic start would run without them.
    setTimer(m_profile.page.tickTimer, kTickMs);
}

TDialogProduction::~TDialogProduction() {
    {
        std::lock_guard lock(m_hostMutex);
        m_closing = true;
    }
    killTimerById(m_profile.page.tickTimer);
    m_startTimer->stop();
    // The widgets let go of their slots first; then each slot stops its run and joins its worker.
    for (TUsbSlotWidget* widget : m_widgets) delete widget;
    m_widgets.clear();
    for (auto& slot : m_slots) slot->stop();
    m_slots.clear();
    for (THelperRun& helper : m_helpers)
        if (helper.thread.joinable()) helper.thread.join();
}

void TDialogProduction::post(std::function<void()> call) {
    std::lock_guard lock(m_hostMutex);
    if (m_closing) return;
    QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
}

void TDialogProduction::setRunStartedListener(std::function<void(int)> listener) {
    std::lock_guard lock(m_listenerMutex);
    m_runStarted = std::move(listener);
}

void TDialogProduction::setRunEndedListener(TRunEndedListener listener) {
    std::lock_guard lock(m_listenerMutex);
    m_runEnded = std::move(listener);
}

TUsbSlotWidget* TDialogProduction::slotWidget(int index) const {
    return index >= 0 && index < int(m_widgets.size()) ? m_widgets[std::size_t(index)] : nullptr;
}

// ---- Timing and the tick -----------------------------------------------------------------------

TPageModel::SlotView TDialogProduction::slotView(int index) const {
    const TUsbSlot& s = *m_slots[std::size_t(index)];
    return {!s.getDevicePath().empty(), s.getState(), s.isBusy()};
}

bool TDialogProduction::anySlotBusy() const {
    for (const auto& s : m_slots)
        if (s->isBusy()) return true;
    return false;
}

void TDialogProduction::OnTimer(unsigned id) {
    if (id == m_profile.page.tickTimer) tick();
}

void TDialogProduction::tick() {
    // Under automatic production a drive being identified, or one whose delayed start is due,
    // runs next: the batch's time goes on until its run has ended too.
    const bool automatic = m_config->getProduction()->getAutoProduction() != 0;
    std::vector<TPageModel::SlotView> views;
    for (int n = 0; n < m_slotCount; ++n) {
        views.push_back(slotView(n));
        const TUsbSlot& s = *m_slots[std::size_t(n)];
        views.back().runComing = automatic && (s.isIdentifying() || s.hasDelayedStart());
    }
    const TPageModel::Tick t = TPageModel::tick(views);
    for (int n = 0; n < m_slotCount; ++n)
        if (t.windows[std::size_t(n)]) m_widgets[std::size_t(n)]->setEnabled(*t.windows[std::size_t(n)]);
    // A handler's batch still open may start a slot yet (one waiting for its drive): its report
    // ends its time.
    const bool handlerRunsOpen = m_handlerRunsOpen && m_handlerRunsOpen();
    const bool busy = t.busy;
    m_busy = busy;
    if (busy) {
        setControlsEnabled(false);
    } else if (m_startQueue.empty()) {
        if (!handlerRunsOpen) setControlsEnabled(true);
    }
    if (m_timing && !t.batchGoesOn && m_startQueue.empty() && !handlerRunsOpen) {
        showElapsed();
        m_timing = false;
        m_batchUnderWay = false;
    }
    if (m_timing && m_model.elapsedCounts()) showElapsed();

    if (m_profile.page.autoProduction && m_config->getProduction()->getAutoProduction() == 1 && !m_startsHeld) {
        int shown = 0;
        for (const auto& s : m_slots) shown += s->isDeviceShown() ? 1 : 0;
        if (m_auto.check(shown, std::chrono::steady_clock::now())) startAllSlots(runTypeOverride().load(), true);
    }
}

void TDialogProduction::beginTiming(std::chrono::steady_clock::time_point at) {
    // A batch already timed keeps its start: a drive that starts while others run is in it.
    if (m_timing) return;
    m_batchStart = at;
    m_timing = true;
    m_elapsed->setText(QStringLiteral("00:00"));
}

void TDialogProduction::showElapsed() {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_batchStart);
    m_elapsed->setText(QString::fromStdString(m_model.elapsedText(elapsed)));
}

// ---- Start, stop, scan, eject ---------------------------------------------------------------------

void TDialogProduction::startAllSlots(int override, bool automatic) {
    if (m_startsHeld) {
        TSystemLogger::instance().log(1, "TDialogProduction::startAllSlots", __LINE__,
                                      "Start refused: starts are held until the port map is settled");
        return;
    }
    setControlsEnabled(false);
    m_batchOverride = override;
    m_batchAutomatic = automatic;
    // The pre-copy image folder is emptied by the batch's first run to start, while no slot
    // runs (the slot empties it under the image lock): a start that runs no drive, such as the
    // line's automatic start over drives already produced, leaves the last batch's image.
    m_batchImagePending = true;
    m_startQueue.clear();
    for (int n = 0; n < m_slotCount; ++n)
        if (m_slots[std::size_t(n)]->panel().isEnabled()) m_startQueue.push_back(n);
    startNextQueued();
    if (!m_startQueue.empty()) m_startTimer->start();
}

void TDialogProduction::startNextQueued() {
    while (!m_startQueue.empty()) {
        TUsbSlot& s = *m_slots[std::size_t(m_startQueue.front())];
        m_startQueue.pop_front();
        if (s.isBusy()) continue;
        TStartRequest request;
        request.runTypeOverride = m_batchOverride;
        request.imageFolderPrepared = !m_batchImagePending;
        request.automatic = m_batchAutomatic;
        // A slot that does not start (already run on its device) takes no turn of the stagger,
        // so starts that never happen do not hold the page's controls off.
        if (s.start(request) == TStartResult::Started) {
            m_batchImagePending = false;
            break;  // the next one on the next tick
        }
    }
    if (m_startQueue.empty()) m_startTimer->stop();
}

void TDialogProduction::holdStarts(bool held) {
    CORVANE_CHECK_GUI_THREAD();
    if (held == m_startsHeld) return;
    m_startsHeld = held;
    if (held) {
        m_startQueue.clear();
        m_startTimer->stop();
    }
    // Devices shown while starts were held settle again before an automatic start.
    m_auto.reset();
    // Nor is the port map written while its question is open (or its reset unsaved).
    m_scan->holdMapWrites(held);
    for (auto& s : m_slots) s->holdStarts(held);
}

void TDialogProduction::stopAll() {
    m_startQueue.clear();
    for (int n = 0; n < m_slotCount; ++n)
        if (m_slots[std::size_t(n)]->panel().isEnabled()) m_slots[std::size_t(n)]->stop();
}

void TDialogProduction::stopRuns() {
    holdStarts(true);
    for (auto& slot : m_slots) slot->stopWithoutResult();
}

void TDialogProduction::endRuns() {
    stopRuns();
    // With the starts held no identification begins a run, and with the GUI thread here no scan
    // hands over another device.
    std::vector<TUsbSlot*> pageSlots;
    for (auto& slot : m_slots) pageSlots.push_back(slot.get());
    TUsbSlot::awaitIdentifications(pageSlots);
    // As long as a run takes: the page's end would join them all the same.
    for (auto& slot : m_slots)
        while (!slot->waitIdle(std::chrono::seconds(1))) {
        }
}

// ---- Slots' threads -----------------------------------------------------------------------------

void TDialogProduction::runStarted(int slotIndex, bool) {
    // Whoever started it (Start, the slot's own delayed start, a handler), a run starting while
    // no batch is timed begins one.
    const auto at = std::chrono::steady_clock::now();
    // Now, not with the timing: the batch's next start asks at once, from whichever thread, and a
    // handler's batch is timed from its arrival, before its first run empties the image folder.
    m_batchUnderWay = true;
    post([this, at] { beginTiming(at); });
    std::lock_guard lock(m_listenerMutex);
    if (m_runStarted) m_runStarted(slotIndex);
}

void TDialogProduction::runEnded(int slotIndex, bool, const THandlerSlotOutcome& outcome) {
    std::lock_guard lock(m_listenerMutex);
    if (m_runEnded) m_runEnded(slotIndex, outcome);
}

std::optional<std::string> TDialogProduction::deviceOnSlotPort(int slotIndex) const {
    if (slotIndex < 0 || slotIndex >= kSlotMax) return std::nullopt;
    TDevicePlace place;
    {
        std::lock_guard lock(m_placeMutex);
        place = m_places[std::size_t(slotIndex)];
    }
    if (place.hubPath.empty()) return std::nullopt;
    return m_enumerator->devicePathAt(place.hubPath, place.hubPort);
}
