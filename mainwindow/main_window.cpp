#include "mainwindow/main_window.h"

#include <signal.h>

#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "base/hub_port_mapper.h"
#include "base/system_logger.h"
#include "base/usb_device_enumerator.h"
#include "config/config_manager.h"
#include "platform/usb_topology.h"
#include "platform/window_messages.h"
#include "setup/bridge_program.h"
#include "setup/dialog_setting.h"
#include "setup/dialog_setting_partition.h"
#include "setup/dialog_setting_port_mapping.h"
#include "setup/dialog_setting_pre_test.h"
#include "setup/dialog_setting_vendor.h"
#include "setup/setup_links.h"
#include "ui/dialog_loading.h"
#include "ui/dialog_password.h"
#include "ui/gui_local_link.h"
#include "ui/gui_message_target.h"
#include "ui/gui_thread.h"
#include "ui/ui_text.h"

namespace fs = std::filesystem;

namespace {

THandlerLink::Options handlerOptions(const TMainWindow::Options& options) {
    THandlerLink::Options handler;
    handler.settleTime = options.settleTime;
    handler.pluginList = options.pluginList;
    handler.defaultIni = options.defaultIni;
    return handler;
}

TMainWindowBridge::Finder bridgeFinder(const TMainWindow::Options& options) {
    if (options.bridgeFinder) return options.bridgeFinder;
    return [](int catalog) { return fs::path(findBridgeWindow(catalog)); };
}

}  // namespace

TMainWindow::TMainWindow(const TProgramProfile& profile, TConfigManager& config, std::unique_ptr<IMainPage> page,
                         TDialogSetting* setup, Options options, QWidget* parent)
    : TCorvaneDialog(parent),
      m_profile(profile),
      m_config(config),
      m_page(std::move(page)),
      m_setup(setup),
      m_options(std::move(options)) {
    CORVANE_CHECK_GUI_THREAD();
    m_target = std::make_unique<TGuiMessageTarget>(
        [this](unsigned message, std::uintptr_t wParam, std::intptr_t lParam) { return handleMessage(message, wParam, lParam); },
        this);
    m_targetStruct = m_target->target();
    m_link = std::make_unique<TGuiLocalLink>(
        [this](const platform::LinkMessage& message, const platform::LinkPeerRef& from, int depth) {
            return handleLinkMessage(message, from, depth);
        },
        this);
    m_handler = std::make_unique<THandlerLink>(m_page->handlerPage(), *this, handlerOptions(m_options));
    m_bridge = std::make_unique<TMainWindowBridge>(m_link->link(), *this, bridgeFinder(m_options), [] {
        const pid_t started = bridgeProgramPid();
        return started > 0 && ::kill(started, 0) == 0;
    });
    m_link->link().setClosedHandler([this](const platform::LinkPeerRef& peer) { m_bridge->onPeerClosed(peer); });
    buildWindow();
}

TMainWindow::~TMainWindow() { shutDown(); }

// ---- Window -------------------------------------------------------------------------------------

void TMainWindow::buildWindow() {
    setFont(QFont(QStringLiteral("Microsoft Sans Serif"), 10));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 0, 4, 0);
    layout->setSpacing(2);

    // The system menu's configuration commands.
    m_menuBar = new QMenuBar(this);
    setControlId(m_menuBar, kMenuBar);
    m_configMenu = m_menuBar->addMenu(QStringLiteral("&Config"));
    const struct {
        int id;
        const char* text;
    } items[] = {{kLoadConfig, "&Load config file..."},
                 {kSaveConfig, "&Save config file"},
                 {kSaveConfigAs, "Save &As..."},
                 {kAbout, "About ..."}};
    for (const auto& item : items) {
        if (item.id == kAbout) m_configMenu->addSeparator();
        QAction* action = m_configMenu->addAction(QString::fromUtf8(item.text));
        action->setData(item.id);
        action->setObjectName(QString::number(item.id));
        connect(action, &QAction::triggered, this, [this, id = item.id] { OnSysCommand(id); });
    }
    layout->setMenuBar(m_menuBar);

    m_tabs = new QTabWidget(this);
    setControlId(m_tabs, kTabs);
    // Every change of tab goes through the guard: clicks, wheel and keys on the bar are taken
    // here, and only selectTab changes the tab.
    m_tabs->installEventFilter(this);
    m_tabs->tabBar()->installEventFilter(this);
    m_tabs->tabBar()->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(m_tabs, 1);

    m_statusBar = new QStatusBar(this);
    setControlId(m_statusBar, kStatusBar);
    m_statusBar->setSizeGripEnabled(false);
    m_statusBar->setMinimumHeight(20);
    for (int part = 0; part < 4; ++part) {
        auto* cell = new QWidget(m_statusBar);
        cell->setFixedWidth(180);
        m_statusBar->addWidget(cell);
    }
    // What start-up found wrong (a log folder that cannot be written, a handler machine not
    // listening), in red lines of their own over the status bar: a long text wraps there
    // instead of widening the window past the screen.
    m_problemLabel = new QLabel(this);
    m_problemLabel->setObjectName("startUpProblem");
    m_problemLabel->setStyleSheet("color: red");
    m_problemLabel->setWordWrap(true);
    m_problemLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_problemLabel->hide();
    layout->addWidget(m_problemLabel);
    layout->addWidget(m_statusBar);

    m_scanTimer = new QTimer(this);
    m_scanTimer->setSingleShot(true);
    m_scanTimer->setInterval(int(m_options.scanDelay.value_or(m_profile.scanDelay).count()));
    connect(m_scanTimer, &QTimer::timeout, this, [this] { scanAfterDeviceChange(); });

    const auto tab = [this](bool setup) {
        for (const TProgramProfile::Tab& t : m_profile.tabs)
            if (t.setup == setup) return QString::fromUtf8(t.fallback);
        return QString();
    };
    m_tabs->addTab(m_page->pageWidget(), tab(false));
    if (m_setup != nullptr) m_tabs->addTab(m_setup, tab(true));
}

std::string TMainWindow::linkName() const { return m_options.linkName.value_or(m_profile.windowClass); }

bool TMainWindow::initDialog() {
    CORVANE_CHECK_GUI_THREAD();
    if (m_initialised) return true;
    if (const std::string name = linkName(); !name.empty()) {
        std::string error;
        // One link per window: windows of one class (Mendline's beside Pressline's) live at once.
        if (!m_link->link().listenAsWindow(name, &error)) {
            logLine(3, "Main window: local link not served: " + error);
            return false;
        }
    }
    runSplash();

    if (m_setup != nullptr) {
        m_setup->initDialog();
        holdStartsUntilPortMapSettled();
        m_setup->refresh();
    }
    m_tabs->setCurrentIndex(kProductionTab);
    applyLanguage();
    linkPages();
    // The page's first scan.
    m_page->scanDevices();

    if (m_options.watchDevices) {
        if (auto source = platform::usbTopologySource()) {
            m_deviceChangeHandler =
                source->addChangeHandler([this](const platform::DeviceChange& change) {
                    deviceChanged(change.code, change.devicePath);
                });
            std::string error;
            if (!source->startMonitor(&error)) logLine(3, "Main window: device changes not watched: " + error);
        }
    }
    // Plug-ins for CATALOG 1 to 3 and the dictionary; the settling ends.
    if (m_profile.takesStep(TStartUpStep::StartHandlerPlugins)) m_handler->startUp();
    m_initialised = true;
    return true;
}

void TMainWindow::runSplash() {
    if (!m_options.showSplash) {
        // The loader's steps, here and now.
        const TLoaderSteps steps = loaderSteps();
        steps.enumerateHubs();
        steps.loadPortMap();
        steps.startBridge();
        OnBridgeAnnounce();
        steps.afterAnnounce();
        return;
    }
    auto* splash = new TDialogLoading(this);
    m_splash = splash;
    splash->setNotifyWindow(m_targetStruct);
    splash->setLoaderSteps(loaderSteps());
    splash->exec();
    // Joins the loader thread (its last step may still be running).
    delete splash;
}

TLoaderSteps TMainWindow::loaderSteps() {
    TLoaderSteps steps;
    TConfigManager* config = &m_config;
    steps.enumerateHubs = [] { TUsbDeviceEnumerator::instance().enumerateHubs(); };
    // The loader's steps that the program does not take stay empty.
    steps.loadPortMap = [] {};
    steps.startBridge = [] {};
    steps.afterAnnounce = [] {};
    if (m_profile.takesStep(TStartUpStep::LoadHubPortMap))
        steps.loadPortMap = [config] { THubPortMapper::instance().loadFromConfig(*config->getPortMapping()); };
    if (m_profile.takesStep(TStartUpStep::StartBridge)) steps.startBridge = [config] {
        if (config->getAutoHandler()->getCatalog() == 4 && !startBridgeProgram(4))
            TSystemLogger::instance().log(3, "TDialogLoading::loaderThread", __LINE__, "Bridge program not started");
    };
    if (m_profile.page.clearsImageFolder) steps.afterAnnounce = [config] {
        if (config->getPartition()->getLun0PrecopyEn()) TDialogSettingPartition::clearImageFolder();
    };
    return steps;
}

void TMainWindow::linkPages() {
    TMainPageLinks links;
    links.loadConfig = [this](const std::string& file) { return loadConfigFile(file); };
    links.openSetup = [this] { selectTab(kSetupTab); };
    THandlerLink* handler = m_handler.get();
    links.runStarted = [handler](int slot) { handler->runStarted(slot); };
    links.runEnded = [handler](int slot) { handler->runEnded(slot); };
    links.deviceCount = [handler](int count) { handler->setDeviceCount(count); };
    links.handlerRunsOpen = [handler] { return handler->openBatches() > 0; };
    links.serialNumberChanged = [] { TDialogSettingVendor::showCurrentSn(); };
    m_page->setLinks(std::move(links));

    TSetupLinks& setup = setupLinks();
    setup.rescanSlots = [this] { m_page->rescanSlots(); };
    setup.setVidText = [this](const std::string& text) { m_page->setVidText(text); };
    setup.setPidText = [this](const std::string& text) { m_page->setPidText(text); };
    setup.setSerialNoText = [this](const std::string& text) { m_page->setSerialNoText(text); };
    setup.closeMainWindow = [this](const std::string& reason) { closeFor(reason); };
}

void TMainWindow::holdStartsUntilPortMapSettled() {
    TDialogSettingPortMapping* ports = m_setup->portMapping();
    if (ports == nullptr) return;
    // No slot starts a run while the port map is not settled: a hub of the map that is not here
    // asks first whether to reset the map, and No closes the program. A run begun before the
    // answer would be cut off in the middle by that close.
    ports->setSettledListener([this](bool settled) { holdStartsForPortMap(!settled); });
    holdStartsForPortMap(!ports->isMapSettled());
}

void TMainWindow::holdStartsForPortMap(bool held) {
    if (m_page->startsHeld() == held) return;
    logLine(1, held ? "Starts held: the port map names a hub that is not here" : "Starts free: the port map is settled");
    m_page->holdStarts(held);
}

void TMainWindow::shutDown(const std::function<void()>& afterRuns) {
    if (m_shutDown) return;
    m_shutDown = true;
    // Nothing new comes in: the handler's plug-ins and start thread end, device changes stop.
    m_handler->shutDown();
    if (m_deviceChangeHandler != 0) {
        if (auto source = platform::usbTopologySource()) source->removeChangeHandler(m_deviceChangeHandler);
        m_deviceChangeHandler = 0;
    }
    m_scanTimer->stop();
    setupLinks() = TSetupLinks{};
    if (m_setup != nullptr && m_setup->portMapping() != nullptr) m_setup->portMapping()->setSettledListener({});
    // Every run stopped and every slot thread joined before anything they use goes.
    m_page->setLinks({});
    if (afterRuns) {
        m_page->endRuns();
        afterRuns();
    }
    m_page->shutDown();
    // What the bridge program has not got is logged before its link goes.
    m_bridge->shutDown();
    m_link->link().close();
    m_target->close();
}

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
    // Changes close together give one scan, a moment after the last.
    m_scanTimer->start();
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
    // The lines come below the page, never out of its room: a window already sized grows.
    if (QLayout* box = layout()) {
        box->activate();
        const int needed = box->hasHeightForWidth() ? box->totalHeightForWidth(width()) : box->totalSizeHint().height();
        if (height() < needed) resize(width(), needed);
    }
}

std::string TMainWindow::startUpProblem() const { return m_problemLabel->text().toStdString(); }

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
    for (int n = 0; n < int(chars.size()); ++n) {
        if (marks[std::size_t(n)] == '3') chars[std::size_t(n)] = '3';
        else chars[std::size_t(n)] = n < count ? slotStatusChar(reportedSlotState(page, n)) : '0';
    }
    return chars;
}

void TMainWindow::reportBadRecord(const std::string&) { showNotice("Communication Error", "Message format is error"); }
