#include "frame/dialog_production.h"

#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>

#include "base/hub_port_mapper.h"
#include "base/message_box.h"
#include "base/system_logger.h"
#include "base/usb_device_enumerator.h"
#include "config/config_manager.h"
#include "frame/usb_slot_widget.h"
#include "platform/process_start.h"
#include "platform/program_folder.h"
#include "ui/gui_thread.h"
#include "ui/ui_text.h"

// The page's devices: scans, eject, the helper programs, and the slots as the handler sees them.

void TDialogProduction::deviceChanged() {
    post([this] {
        if (!m_scanTimer->isActive()) m_scanTimer->start();
    });
}

void TDialogProduction::deviceRemoved(const std::string& devicePath) {
    CORVANE_CHECK_GUI_THREAD();
    if (!devicePath.empty()) m_removed.push_back(devicePath);
}

void TDialogProduction::scanDevices() {
    CORVANE_CHECK_GUI_THREAD();
    item(kStart)->setEnabled(false);
    item(kScan)->setEnabled(false);
    m_scan->scan(*this);
    m_removed.clear();
    // The Part No list keeps the operator's choice unless it holds a single entry.
    if (m_partNoList->count() == 1) m_partNoList->setCurrentIndex(0);
    setDeviceCount(m_enumerator->getDeviceCount());
}

void TDialogProduction::setSlotDevice(int slot, const std::string& devicePath, const TDevicePlace& place) {
    if (slot < 0 || slot >= kSlotMax) return;
    {
        std::lock_guard lock(m_placeMutex);
        m_places[std::size_t(slot)] = devicePath.empty() ? TDevicePlace{} : place;
        m_scannedPaths[std::size_t(slot)] = devicePath;
    }
    // A device new to its slot runs with the entry the Part No list shows, when it has one. A
    // path that left since the last scan and is back is a new device, even on the same slot: it
    // may be another drive now, or the same one changed.
    const bool replugged = !devicePath.empty() && std::find(m_removed.begin(), m_removed.end(), devicePath) != m_removed.end();
    m_slots[std::size_t(slot)]->handOverDevicePath(devicePath, m_partNoList->currentIndex(), replugged);
}

void TDialogProduction::setDeviceCount(int count) { m_deviceCount->setText(QString::number(count)); }

void TDialogProduction::notice(const std::string& caption, const std::string& text, unsigned icon) {
    // One notice at a time, never modal: a later one takes the place of the one shown.
    if (!m_notice) {
        m_notice = new QMessageBox(this);
        m_notice->setModal(false);
        m_notice->setAttribute(Qt::WA_DeleteOnClose);
        m_notice->setStandardButtons(QMessageBox::Ok);
    }
    m_notice->setWindowTitle(ui::fromUtf8(caption));
    m_notice->setText(ui::fromUtf8(text));
    m_notice->setIcon((icon & MB_ICONMASK) == MB_ICONERROR ? QMessageBox::Critical : QMessageBox::Information);
    m_notice->show();
    TSystemLogger::instance().log(3, "TDialogProduction::notice", __LINE__, (caption + ": " + text).c_str());
}

void TDialogProduction::rescanSlots() {
    std::vector<std::pair<int, std::string>> held;
    for (int n = 0; n < m_slotCount; ++n) {
        const std::string path = m_slots[std::size_t(n)]->getDevicePath();
        if (path.empty() || m_slots[std::size_t(n)]->isBusy()) continue;
        held.emplace_back(n, path);
        m_slots[std::size_t(n)]->setDevicePath("");
    }
    // Identified on the slots' own threads: the page never waits for a drive.
    QTimer::singleShot(kStaggerMs, this, [this, held] {
        for (const auto& [n, path] : held) m_slots[std::size_t(n)]->handOverDevicePath(path);
    });
}

void TDialogProduction::ejectSlots() {
    std::vector<std::string> ejected;
    for (auto& s : m_slots) {
        // A drive still waiting for its identification is let go of too.
        const std::string path = s->getDevicePath();
        if ((!path.empty() || s->isIdentifying()) && s->eject() && !path.empty()) ejected.push_back(path);
    }
    // Only the slots' own devices leave the bus.
    for (const std::string& path : ejected)
        if (!m_removeDevice(path)) TSystemLogger::instance().log(1, "TDialogProduction::ejectSlots", __LINE__, ("device not removed: " + path).c_str());
}

void TDialogProduction::ejectAll() {
    ejectSlots();
    runHelper(kEjectHelper);
}

void TDialogProduction::runHelper(const char* program) {
    const std::filesystem::path file = platform::programFolder() / program;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return;
    std::erase_if(m_helpers, [](THelperRun& helper) {
        if (!helper.ended->load()) return false;
        helper.thread.join();
        return true;
    });
    // Waited for on a thread of its own, at most its time-out: the page goes on meanwhile.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([file, ended] {
        platform::startProcess(file, {}, platform::ProcessOptions::waitAtMost(kHelperTimeout));
        ended->store(true);
    });
    m_helpers.push_back({std::move(ended), std::move(thread)});
}

// ---- IHandlerPage --------------------------------------------------------------------------------

bool TDialogProduction::slotSelectable(int slot) const {
    return slot >= 0 && slot < m_slotCount && m_slots[std::size_t(slot)]->panel().isEnabled();
}
bool TDialogProduction::slotHasDevice(int slot) const {
    return slot >= 0 && slot < kSlotMax && !m_slots[std::size_t(slot)]->getDevicePath().empty();
}
std::string TDialogProduction::slotDevicePath(int slot) const {
    return slot >= 0 && slot < kSlotMax ? m_slots[std::size_t(slot)]->getDevicePath() : std::string();
}
bool TDialogProduction::slotBusy(int slot) const {
    return slot >= 0 && slot < kSlotMax && m_slots[std::size_t(slot)]->isBusy();
}
bool TDialogProduction::slotChangedSinceScan(int slot) const {
    CORVANE_CHECK_GUI_THREAD();
    if (slot < 0 || slot >= kSlotMax) return false;
    return changedSinceScan(slot, m_enumerator->portsChangedSinceEnumeration());
}
TSlotsChanged TDialogProduction::slotsChangedSinceScan(int count) const {
    CORVANE_CHECK_GUI_THREAD();
    TSlotsChanged changed{};
    const auto ports = m_enumerator->portsChangedSinceEnumeration();
    for (int n = 0; n < std::min(count, kSlotMax); ++n) changed[std::size_t(n)] = changedSinceScan(n, ports);
    return changed;
}
bool TDialogProduction::changedSinceScan(int slot, const std::optional<std::vector<TUsbPortDevice>>& changed) const {
    TDevicePlace place;
    std::string scanned;
    {
        std::lock_guard lock(m_placeMutex);
        place = m_places[std::size_t(slot)];
        scanned = m_scannedPaths[std::size_t(slot)];
    }
    // Its drive left since the scan, and may be back.
    if (!scanned.empty() && std::find(m_removed.begin(), m_removed.end(), scanned) != m_removed.end()) return true;
    if (!changed) return true;
    for (const TUsbPortDevice& port : *changed) {
        if (!scanned.empty() && port.hubPath == place.hubPath && port.hubPort == place.hubPort) return true;
        const auto production = m_mapper->knownProductionPort(THubPort(port.hubPath, port.hubPort));
        // A port the map cannot place yet may be this one's, when it has no drive.
        if (production ? *production == slot : scanned.empty()) return true;
    }
    return false;
}
bool TDialogProduction::slotIdentifying(int slot) const {
    return slot >= 0 && slot < kSlotMax && m_slots[std::size_t(slot)]->isIdentifying();
}
int TDialogProduction::slotState(int slot) const {
    return slot >= 0 && slot < kSlotMax ? m_slots[std::size_t(slot)]->getState() : TUsbSlot::kNoDevice;
}
std::uint32_t TDialogProduction::slotErrorCode(int slot) const {
    return slot >= 0 && slot < kSlotMax ? m_slots[std::size_t(slot)]->getErrorCode() : 0;
}
bool TDialogProduction::slotStopped(int slot) const {
    return slotState(slot) == TUsbSlot::kFailed && slotErrorCode(slot) == slot_error::kUserStop;
}
std::string TDialogProduction::slotAccessRefusal(int slot) const {
    return slot >= 0 && slot < kSlotMax ? m_slots[std::size_t(slot)]->getAccessRefusal() : std::string();
}
std::string TDialogProduction::slotHeldBy(int slot) const {
    return slot >= 0 && slot < kSlotMax ? m_slots[std::size_t(slot)]->getHeldBy() : std::string();
}
void TDialogProduction::setHandlerStarted(int slot, bool handlerStarted) {
    if (slot >= 0 && slot < kSlotMax) m_slots[std::size_t(slot)]->setHandlerFlags(handlerStarted, false);
}
bool TDialogProduction::startSlot(int slot) {
    if (slot < 0 || slot >= m_slotCount) return false;
    return m_slots[std::size_t(slot)]->start() == TStartResult::Started;
}
void TDialogProduction::handlerBatchStarted(const bool (&selected)[16]) {
    for (int n = 0; n < m_slotCount; ++n)
        if (selected[n]) m_widgets[std::size_t(n)]->setEnabled(false);
    setControlsEnabled(false);
    beginTiming();
}
void TDialogProduction::handlerBatchReported() {
    if (m_timing) {
        showElapsed();
        m_timing = false;
        m_batchUnderWay = false;
    }
    for (int n = 0; n < m_slotCount; ++n)
        if (TPageModel::slotCounts(slotView(n))) m_widgets[std::size_t(n)]->setEnabled(true);
}
