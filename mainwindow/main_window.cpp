#include "mainwindow/main_window.h"

#include <signal.h>

#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <filesystem>

#include "base/hub_port_mapper.h"
#include "base/system_logger.h"
#include "base/usb_device_enumerator.h"
#include "config/config_manager.h"
#include "setup/bridge_program.h"
#include "setup/dialog_setting.h"
#include "setup/dialog_setting_partition.h"
#include "setup/dialog_setting_port_mapping.h"
#include "setup/dialog_setting_pre_test.h"
#include "setup/dialog_setting_vendor.h"
#include "setup/setup_links.h"
#include "ui/dialog_loading.h"
#include "ui/gui_local_link.h"
#include "ui/gui_message_target.h"
#include "ui/gui_thread.h"
#include "ui/ui_text.h"

namespace fs = std::filesystem;

namespace {

THandlerLink::Options handlerOptions(const TMainWindow::Options& options, const TProgramProfile& profile) {
    THandlerLink::Options handler;
    handler.program = profile.name;
    handler.settleTime = options.settleTime;
    if (options.identifyWait) handler.identifyWait = *options.identifyWait;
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
    m_handler = std::make_unique<THandlerLink>(m_page->handlerPage(), *this, handlerOptions(m_options, m_profile));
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
    // listening), and the handler's link while it is down (a serial line that hung up and is
    // being opened again), in red lines of their own over the status bar: a long text wraps
    // there instead of widening the window past the screen.
    const auto redLines = [&](const char* name) {
        auto* label = new QLabel(this);
        label->setObjectName(name);
        label->setStyleSheet("color: red");
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        label->hide();
        layout->addWidget(label);
        return label;
    };
    m_problemLabel = redLines("startUpProblem");
    m_linkLabel = redLines("handlerLinkDown");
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
    links.runEnded = [handler](int slot, const THandlerSlotOutcome& outcome) { handler->runEnded(slot, outcome); };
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
