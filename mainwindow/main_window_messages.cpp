#include "mainwindow/main_window.h"

#include <signal.h>

#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "base/system_logger.h"
#include "base/usb_device_enumerator.h"
#include "config/config_manager.h"
#include "platform/usb_topology.h"
#include "platform/window_messages.h"
#include "setup/bridge_program.h"
#include "setup/dialog_setting.h"
#include "setup/dialog_setting_port_mapping.h"
#include "setup/dialog_setting_pre_test.h"
#include "ui/dialog_password.h"
#include "ui/gui_local_link.h"
#include "ui/gui_message_target.h"
#include "ui/gui_thread.h"
#include "ui/ui_text.h"

// The window at work: messages, its tabs, device changes and the handler links.

// ---- Messages -----------------------------------------------------------------------------------

std::intptr_t TMainWindow::handleMessage(unsigned message, std::uintptr_t, std::intptr_t lParam) {
    switch (message) {
    case WM_BRIDGE_ANNOUNCE:
        OnBridgeAnnounce();
        return 1;
    case WM_MAIN_CLOSE:
        close();
        return 1;
    case WM_HANDLER_SEND: {
        const char* text = reinterpret_cast<const char*>(lParam);
        if (text == nullptr) return 0;
        m_handler->host().sendText(std::string(text, strnlen(text, THandlerPluginHost::kSendTextMax)));
        return 1;
    }
    default:
        return 0;
    }
}

std::int64_t TMainWindow::handleLinkMessage(const platform::LinkMessage& message, const platform::LinkPeerRef& from,
                                                 int depth) {
    if (m_shutDown) return 0;
    switch (message.message) {
    case WM_COPYDATA:
        // A program without the bridge link has no ear for its records.
        if (!m_profile.takesStep(TStartUpStep::StartBridge)) return 0;
        return m_bridge->onCopyData(message, from, depth);
    case WM_BRING_FORWARD:
        bringForward();
        return 1;
    default:
        return 0;
    }
}

void TMainWindow::bringForward() {
    if (isMinimized()) {
        showNormal();
    } else {
        show();
    }
    raise();
    activateWindow();
    logLine(1, "Main window brought forward by a second start");
}

void TMainWindow::runOnOwnerThread(std::function<void()> task) {
    QMetaObject::invokeMethod(
        this,
        [this, task = std::move(task)] {
            if (!m_shutDown) task();
        },
        Qt::QueuedConnection);
}

void TMainWindow::runLater(std::chrono::milliseconds delay, std::function<void()> task) {
    QTimer::singleShot(delay, this, [this, task = std::move(task)] {
        if (!m_shutDown) task();
    });
}

void TMainWindow::logLine(int level, const std::string& text) {
    TSystemLogger::instance().log(level, "TMainWindow", 0, text.c_str());
}

void TMainWindow::showNotice(const std::string& caption, const std::string& text) {
    // One notice at a time, and never a modal box inside a peer's message.
    if (m_notice) return;
    auto* box = new QMessageBox(QMessageBox::Critical, ui::fromUtf8(caption), ui::fromUtf8(text), QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    m_notice = box;
    box->show();
}

// ---- Tabs ---------------------------------------------------------------------------------------

int TMainWindow::getCurrentTab() const { return m_tabs->currentIndex(); }

bool TMainWindow::selectTab(int index) {
    // A program without a Setup tab still takes the way to it through the tab-change check
    // (refused while busy, else the settings password is asked); whatever the answer, its
    // page stays.
    if (index == kSetupTab && index >= m_tabs->count()) {
        OnTcnSelchangingTab();
        return false;
    }
    if (index < 0 || index >= m_tabs->count()) return false;
    if (index == getCurrentTab()) return true;
    if (OnTcnSelchangingTab()) return false;
    m_tabs->setCurrentIndex(index);
    OnTcnSelchangeTab();
    return true;
}

bool TMainWindow::OnTcnSelchangingTab() {
    if (m_page->isBusy()) return true;
    if (getCurrentTab() == kSetupTab) return false;
    return !askPassword();
}

bool TMainWindow::askPassword() {
    if (m_options.askPassword) return m_options.askPassword();
    TDialogPassword dialog(this);
    dialog.setMode(TDialogPassword::kModeCheck);
    TCorvaneConfigOthers* others = m_config.getOthers();
    dialog.setChecker([others](const std::string& typed) { return others->checkPassword(typed); });
    dialog.exec();
    return dialog.isPasswordAccepted();
}

void TMainWindow::OnTcnSelchangeTab() {
    if (getCurrentTab() == kProductionTab) {
        const bool qc = m_profile.qcCaptionText != 0 && m_config.getQcCheckItem()->getEnableQc() != 0;
        // The slots are identified anew only when the mode changes.
        if (qc != m_qcMode) {
            m_qcMode = qc;
            m_page->rescanSlots();
        }
        setWindowTitle(ui::fromUtf8(captionText()));
        m_page->pageWidget()->setFocus();
    }
}

bool TMainWindow::eventFilter(QObject* watched, QEvent* event) {
    QTabBar* bar = m_tabs != nullptr ? m_tabs->tabBar() : nullptr;
    if (bar != nullptr && watched == bar) {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton) {
                const int index = bar->tabAt(mouse->position().toPoint());
                if (index >= 0) selectTab(index);
            }
            return true;
        }
        case QEvent::Wheel:
        case QEvent::KeyPress:
            return true;
        default:
            break;
        }
    }
    if (watched == m_tabs && event->type() == QEvent::KeyPress) {
        // Ctrl+Tab and Ctrl+PgUp/PgDn would change the tab behind the guard.
        auto* key = static_cast<QKeyEvent*>(event);
        if ((key->modifiers() & Qt::ControlModifier) &&
            (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab || key->key() == Qt::Key_PageUp ||
             key->key() == Qt::Key_PageDown)) {
            if (m_tabs->count() > 1) selectTab(1 - getCurrentTab());
            return true;
        }
    }
    return TCorvaneDialog::eventFilter(watched, event);
}

// ---- Device changes -----------------------------------------------------------------------------

void TMainWindow::deviceChanged(std::uint32_t event, const std::string& devicePath) {
    runOnOwnerThread([this, event, devicePath] { OnDeviceChange(event, devicePath); });
}

bool TMainWindow::OnDeviceChange(std::uint32_t event, const std::string& devicePath) {
    if (!m_profile.handlesDeviceEvent(event) || m_shutDown) return false;
    // A start by the handler that comes while the devices settle gives its empty slots a while for
    // a drive to come.
    if (m_profile.deviceSettling) m_handler->noteDeviceChange();
    if (event == platform::kDeviceRemoveComplete && !devicePath.empty()) m_page->deviceRemoved(devicePath);
    // Changes close together give one scan, a moment after the first: changes that keep
    // coming (a handler swapping drives slot after slot) never hold the scan off.
    if (!m_scanTimer->isActive()) m_scanTimer->start();
    logLine(1, "OnDeviceChange: " + std::to_string(event) + ".");
    return true;
}

bool TMainWindow::isSettling() const { return m_handler->isSettling(); }

void TMainWindow::scanAfterDeviceChange() {
    if (m_shutDown) return;
    m_page->scanDevices();
    if (m_setup != nullptr && m_setup->portMapping() != nullptr) m_setup->portMapping()->onDeviceChange();
}

// ---- Handler links ------------------------------------------------------------------------------

int TMainWindow::catalog() const { return m_config.getAutoHandler()->getCatalog(); }

void TMainWindow::showStartUpProblem(const std::string& text) {
    const QString line = QString::fromStdString(text);
    const QString shown = m_problemLabel->text();
    m_problemLabel->setText(shown.isEmpty() ? line : shown + "\n" + line);
    m_problemLabel->show();
    growToFit();
}

void TMainWindow::growToFit() {
    // The lines come below the page, never out of its room: a window already sized grows.
    if (QLayout* box = layout()) {
        box->activate();
        const int needed = box->hasHeightForWidth() ? box->totalHeightForWidth(width()) : box->totalSizeHint().height();
        if (height() < needed) resize(width(), needed);
    }
}

std::string TMainWindow::startUpProblem() const { return m_problemLabel->text().toStdString(); }

void TMainWindow::handlerLinkChanged(bool up, const std::string& words) {
    m_linkLabel->setText(up ? QString() : QString::fromStdString("Handler link down: " + words));
    m_linkLabel->setVisible(!up);
    if (!up) growToFit();
}

std::string TMainWindow::handlerLinkDown() const { return m_linkLabel->text().toStdString(); }

bool TMainWindow::sendBridgeRecord(const TBridgeRecord& record, const THandlerAsker& asker, const std::string& what) {
    // The asker is the bridge program's end of the link, as startByMask handed it over.
    const auto peer = std::static_pointer_cast<platform::LinkPeer>(std::const_pointer_cast<void>(asker.lock()));
    return m_bridge->sendReport(record, peer, what);
}

void TMainWindow::countPreTestRound(bool passed) { TDialogSettingPreTest::postRound(passed); }

void TMainWindow::OnBridgeAnnounce() {
    if (m_splash) m_splash->done(QDialog::Accepted);
    if (catalog() == 4 && m_profile.takesStep(TStartUpStep::StartBridge)) m_bridge->announceHandler();
}

std::string TMainWindow::handlerAddress() const { return m_config.getAutoHandler()->getIp(); }

std::uint16_t TMainWindow::handlerPort() const { return m_config.getAutoHandler()->getPort(); }

void TMainWindow::ejectAll() { m_handler->stopAndEject(); }

void TMainWindow::startByMask(const std::array<std::uint8_t, TBridgeRecord::kSlotCount>& mask,
                              const platform::LinkPeerRef& asker) {
    m_handler->startBridgeBatch(mask, asker);
}

std::array<char, TBridgeRecord::kSlotCount> TMainWindow::slotStatusChars() {
    IHandlerPage& page = m_page->handlerPage();
    const auto& marks = m_handler->lastStartMarks();
    const int count = page.slotCount();
    std::array<char, TBridgeRecord::kSlotCount> chars{};
    const auto states = reportedSlotStates(page, count);
    for (int n = 0; n < int(chars.size()); ++n) {
        // A slot the last start asked for without a drive, unless one has come since: the
        // handler's look at the slots would miss it.
        const bool asked = marks[std::size_t(n)] == '3' && (n >= count || !page.slotHasDevice(n));
        if (asked) chars[std::size_t(n)] = '3';
        else chars[std::size_t(n)] = n < count ? slotStatusChar(states[std::size_t(n)]) : '0';
    }
    return chars;
}

void TMainWindow::reportBadRecord(const std::string&) { showNotice("Communication Error", "Message format is error"); }
