// The slot's set-up, its queries and its Detail Info. The hand-over of a device and its
// identification, what the slot shows, and its runs are in usb_slot_identification.cpp,
// usb_slot_display.cpp and usb_slot_runs.cpp.
#include "frame/usb_slot.h"

#include <cstdio>

#include "base/system_logger.h"
#include "base/utilities.h"
#include "config/config_manager.h"
#include "controller/controller_identity.h"
#include "controller/device_session.h"
#include "frame/text_format.h"
#include "platform/library_loader.h"

namespace {

// One shared do-nothing host stands in whenever a slot has none, so m_host is never null and
// callers need no check.
ISlotHost& nullHost() {
    static ISlotHost host;
    return host;
}

}  // namespace

TUsbSlot::TUsbSlot(TConfigManager* config)
    : m_config(config ? config : TConfigManager::getInstance()),
      m_host(&nullHost()),
      m_window([this](unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
          return handleMessage(message, wParam, lParam);
      }),
      m_chooser(chooseProductionFlow) {
    // Started in the body, when every member is built: the loop uses the mutexes, the condition
    // and the hand-over queue, some of which are declared near or after m_worker.
    m_worker = std::thread([this] { workerLoop(); });
}

// Shuts down in dependency order: first the hand-over thread, then the worker, and only then the
// window and the panel listener, which both threads may use until they end.
TUsbSlot::~TUsbSlot() {
    {
        // An identification under way ends at its next command (one not begun, before its first),
        // so closing the queue waits one command at most.
        std::lock_guard lock(m_mutex);
        m_handOvers.callOffUnderWay();
        // With the generation moved on, whatever an identification still brings back belongs to an
        // earlier device and is not shown.
        ++m_deviceGeneration;
    }
    m_handOvers.close();
    {
        std::lock_guard lock(m_workMutex);
        m_quit = true;
        // The hand-over queue is closed by now, so no identification can schedule another delayed
        // start after this reset.
        m_delayedStartAt.reset();
        // A run that goes with its slot takes no result: waits for the serial-number locks hear
        // only that, and would keep the slot's end for their bounds.
        m_discardResult = true;
        // Covers both the run being executed and one queued but not yet taken up; either pointer
        // may be null. Holding m_workMutex keeps the worker from changing them meanwhile.
        for (TSlotRun* run : {m_currentRun, m_pendingRun.get()}) {
            if (!run) continue;
            run->record.stopRequest = 1;
        }
    }
    // The stop request in the record is read by the card libraries; this flag answers the stop
    // query made through the window.
    m_stopFlag = true;
    m_workChanged.notify_all();
    if (m_worker.joinable()) m_worker.join();
    m_window.close();
    m_panel.setListener({});
}

// ---- Set-up ------------------------------------------------------------------------------------

void TUsbSlot::setHost(ISlotHost* host) { m_host = host ? host : &nullHost(); }

void TUsbSlot::setFlowChooser(TRunFlowChooser chooser) {
    std::lock_guard lock(m_mutex);
    m_chooser = std::move(chooser);
}

void TUsbSlot::setIdentifiedText(std::function<std::string(TDeviceSession& session)> text) {
    std::lock_guard lock(m_mutex);
    m_identifiedText = std::move(text);
}

void TUsbSlot::setSlotIndex(int index) {
    std::lock_guard lock(m_mutex);
    m_slotIndex = index;
}

int TUsbSlot::getSlotIndex() const {
    std::lock_guard lock(m_mutex);
    return m_slotIndex;
}

// Two separate atomic stores without a lock, so a reader between them can see the new first flag
// with the old second one.
void TUsbSlot::setHandlerFlags(bool handlerStarted, bool pretestStarted) {
    m_handlerStarted = handlerStarted;
    m_pretestStarted = pretestStarted;
}

void TUsbSlot::setDriveUse(TDriveUse use) {
    std::lock_guard lock(m_mutex);
    m_driveUse = std::move(use);
}

void TUsbSlot::setSerialWriteBound(std::chrono::milliseconds bound) { m_serialWriteBoundMs = bound.count(); }

// Only the low byte of the index is shown: 10 gives " -- usb:0A", and the initial -1 gives " --
// usb:FF".
std::string TUsbSlot::usbTag() const {
    return formatText(" -- usb:%02X", unsigned(getSlotIndex()) & 0xFF);
}

void TUsbSlot::log(int level, const std::string& text) const {
    TSystemLogger::instance().log(level, "TUsbSlot", __LINE__, (text + usbTag()).c_str());
}

// ---- Queries -----------------------------------------------------------------------------------

bool TUsbSlot::isIdentified() const {
    // A session alone is not enough: while its controller id is 0, the device counts as not
    // identified.
    std::lock_guard lock(m_mutex);
    return m_session && m_session->getIdentity()->getControllerId() != 0;
}

bool TUsbSlot::isReady() const {
    // The lock is released before the state is read, so the answer is a snapshot and reserves
    // nothing for a later start.
    return isIdentified() && canStartIn(getState());
}

bool TUsbSlot::canStartIn(int state) {
    // A failed run may be started again on the same device.
    return state == kIdle || state == kIdentified || state == kFinished || state == kFailed;
}

std::string TUsbSlot::getDevicePath() const {
    std::lock_guard lock(m_mutex);
    return m_devicePath;
}

std::string TUsbSlot::getChipIdText() const {
    std::lock_guard lock(m_mutex);
    if (!m_session || m_session->getIdentity()->getControllerId() == 0) return {};
    return m_chipIdText;
}

std::string TUsbSlot::getControllerNameText() const {
    std::lock_guard lock(m_mutex);
    return m_controllerName;
}

std::string TUsbSlot::getInfoText() const {
    std::lock_guard lock(m_mutex);
    return m_infoText;
}

std::string TUsbSlot::getAccessRefusal() const {
    std::lock_guard lock(m_mutex);
    return m_accessRefusal;
}

std::string TUsbSlot::getHeldBy() const {
    std::lock_guard lock(m_mutex);
    return m_heldBy;
}

std::string TUsbSlot::getFinishedText() const {
    std::lock_guard lock(m_mutex);
    return m_finishedText;
}

int TUsbSlot::getCeCount() const {
    std::lock_guard lock(m_mutex);
    return m_ceCount;
}

int TUsbSlot::getSelectedFlashEntry() const {
    std::lock_guard lock(m_mutex);
    return m_selectedEntry;
}

int TUsbSlot::getMatchCount() const {
    std::lock_guard lock(m_mutex);
    return m_matchCount;
}

void TUsbSlot::setInfoText(const std::string& text) {
    std::lock_guard lock(m_mutex);
    m_infoText = text;
}

// The caller holds m_mutex, which is not recursive, so this must not lock it again. Selection
// counts back from the last match: with three matches, selection 0 gives match 2 and selection 2
// gives match 0. Null without a session or a match.
IFlashList* TUsbSlot::selectedEntryLocked() const {
    if (!m_session || m_matchCount <= 0) return nullptr;
    return m_session->getFlashListSelector()->getMatch(m_matchCount - 1 - m_selectedEntry);
}


// ---- Detail Info -------------------------------------------------------------------------------

bool TUsbSlot::collectDetails(TSlotDetails& details) {
    if (isBusy()) return false;
    const bool failed = getState() == kFailed;
    // A slot whose run failed may be viewed even when its device is not identified.
    if (!failed && !isIdentified()) return false;
    std::shared_ptr<TDeviceSession> session;
    {
        std::lock_guard lock(m_mutex);
        // The copied shared pointer keeps the session alive once the lock is gone, so the device
        // reads below run without m_mutex and a hand-over need not wait for them.
        session = m_session;
        IFlashList* entry = selectedEntryLocked();
        if (entry) {
            details.hasEntry = true;
            details.flashId = entry->getFlashId();
            details.partNumber = entry->getPartNumber(0);
            // Zero-based: one channel gives mode 0, two channels give mode 1.
            details.accessMode = entry->getChannelCount() - 1;
            details.ceCount = entry->getEntryCeCount(0);
        }
        details.controllerName = m_controllerName;
        details.devicePath = m_devicePath;
    }
    // Still a success: the caller gets the controller name and path, with the device fields left
    // at their defaults.
    if (!session) return true;
    details.chipId = session->getChipId();
    if (TCorvane* controller = session->getController()) {
        std::vector<std::uint8_t> table(TCorvane::kFlashIdTableSize);
        // The table and its id byte count are filled together or not at all; a failed read leaves
        // the table empty and the rest of the details is still collected.
        if (controller->readFlashIdTable(table.data(), std::uint32_t(table.size()))) {
            details.flashIdTable = std::move(table);
            details.idByteCount = session->getIdentity()->getIdByteCount();
        }
    }
    std::vector<TInfoItem> items;
    // The order of the tests decides whether the card library is called: after a failed run, or
    // with counter reading switched off, the flag is true without a call. Otherwise it is true
    // only if the read gives 1, so a controller other than the CV4411 gets false. The read comes
    // before getDeviceInfo because it puts its counts into the same session.
    const bool counters = failed || !m_readsOdbtCounters.load() || readOdbtCounts() == 1;
    session->getDeviceInfo(items, counters);
    for (const TInfoItem& item : items) details.infoItems.emplace_back(item.label, item.value);
    return true;
}

// Every early exit gives 0: a run is on, nothing is identified, the controller is another one, or
// the library or its export cannot be had. The slot's fields are copied under the lock and the
// library is called after its release.
int TUsbSlot::readOdbtCounts() {
    if (isBusy() || !isIdentified()) return 0;
    std::shared_ptr<TDeviceSession> session;
    std::string path, part;
    mpInfoStruct record;
    char serial[TSlotRun::kSerialNumberSize] = {};
    {
        std::lock_guard lock(m_mutex);
        session = m_session;
        path = m_devicePath;
        record.slotIndex = m_slotIndex;
        if (IFlashList* entry = selectedEntryLocked()) part = entry->getPartNumber(0);
        record.expectedCeCount = m_ceCount;
    }
    if (!session || session->getIdentity()->getControllerId() != kControllerIdCv4411) return 0;
    record.serialNumber = serial;
    // Cuts a longer part number to the field's size and keeps the closing zero; without a selected
    // entry the name is empty.
    std::snprintf(record.partName, sizeof record.partName, "%s", part.c_str());
    std::string vid = m_config->getVendor()->getUsbVid();
    record.usbVendorId = std::int32_t(parseHexNumber(vid.data()));
    record.config = m_config;
    // The handle has to stay in scope until the call below returns, since the function pointer is
    // good only while the library is loaded.
    auto library = platform::DynamicLibrary::open(card_library::kArvolt);
    if (!library) return 0;
    auto count = library->function<GetCountOfOdbtFn>(card_library::kGetCountOfOdbt);
    if (!count) return 0;
    auto pathText = writableText(path);
    // The library writes straight into the session's two count buffers, which the local shared
    // pointer keeps alive during the call. Any nonzero answer becomes 1, the value collectDetails
    // compares with.
    return count(1, 0, pathText.data(), &record, reinterpret_cast<std::uint8_t*>(session->odbtCounts(0)),
                 reinterpret_cast<std::uint8_t*>(session->odbtCounts(1))) != 0
               ? 1
               : 0;
}
