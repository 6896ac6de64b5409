#pragma once
// The programs' main window: a tab control with the program's page (tab 0) and, where the
// program has one, the setup dialog (tab 1, behind the settings password), a menu with the
// configuration commands, the close prompt, device changes turned into scans of the slots, and
// the program's end of both handler links: the plug-in transports with the handler dictionary
// (THandlerLink) and the bridge program over the local link (TMainWindowBridge). It also serves
// the program's local link, through which a second start brings this window forward. What
// differs between the programs (caption, tabs, device events, which links it keeps) comes from
// the program's profile; the page is the program's own.
//
// Threads. Everything here runs on the GUI thread; the device-change monitor, the handler
// link's threads and the slots reach it by queueing onto it. shutDown() (also run by the
// destructor) ends them all before anything they use goes: the handler link first (plug-ins
// disabled, its start thread joined), then the device monitor, then the page (every run stopped
// and joined), then the local link.
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "handler/bridge/main_window_bridge.h"
#include "handler/host/handler_link.h"
#include "handler/host/handler_page.h"
#include "frame/program_profile.h"
#include "mainwindow/main_page.h"
#include "ui/corvane_dialog.h"
#include "ui/dialog_loading.h"

class QCloseEvent;
class QLabel;
class QMenu;
class QMenuBar;
class QStatusBar;
class QTabWidget;
class QTimer;
class TConfigManager;
class TDialogSetting;
class TGuiLocalLink;
class TGuiMessageTarget;

class TMainWindow : public TCorvaneDialog, public IHandlerWindow, public IBridgeWindow {
    Q_OBJECT
public:
    enum : int { kTabs = 1001, kStatusBar = 32500, kMenuBar = 32501 };
    // The Setup tab, when the program has one, follows the page's.
    enum Tab : int { kProductionTab = 0, kSetupTab = 1 };
    // Configuration commands (the system menu's items).
    enum Command : int { kLoadConfig = 101, kSaveConfig = 102, kSaveConfigAs = 103, kAbout = 104 };

    struct Options {
        // Device-change settling and the wait before the scan a device change asks for (none:
        // the profile's).
        std::chrono::milliseconds settleTime{5000};
        std::optional<std::chrono::milliseconds> scanDelay;
        // The longest a handler's start waits for its slots' drives to be known (none: the link's).
        std::optional<std::chrono::milliseconds> identifyWait;
        // The start-up splash with its loader steps (hubs, port map, bridge program).
        bool showSplash = true;
        // The name the window's local link is served under (none: the profile's window class;
        // empty: not served).
        std::optional<std::string> linkName;
        // Where the handler plug-ins and the dictionary are read from.
        std::string pluginList = THandlerPluginHost::kPluginListFile;
        std::string defaultIni = "default.ini";
        // The bridge program's link; empty: the handler program entry of the catalog.
        TMainWindowBridge::Finder bridgeFinder;
        // Asks the operator for the settings password; answers whether it was right. Empty:
        // the password dialog.
        std::function<bool()> askPassword;
        // Watch the device changes of the USB topology source.
        bool watchDevices = true;
        // No one is there (an unattended run): a close asked for by a page ends the program
        // without the close prompt, dropping modified settings, as the run's own end does.
        bool unattended = false;
    };

    // `setup`: the Setup tab's dialog, null for a program without one; the window owns both.
    TMainWindow(const TProgramProfile& profile, TConfigManager& config, std::unique_ptr<IMainPage> page,
                TDialogSetting* setup, Options options, QWidget* parent = nullptr);
    ~TMainWindow() override;

    const TProgramProfile& profile() const { return m_profile; }
    // The name the local link is served under (empty: none).
    std::string linkName() const;

    // The window's initialisation: splash, menu, status bar, tabs and pages, links to the
    // pages, the handler plug-ins. False when the window's local link could not be served (no
    // socket could be made; other windows of the class are no hindrance).
    bool initDialog();
    // Ends the handler links, the runs and the pages. `afterRuns`, when given, runs once every
    // run has ended and before the page goes (an account of the line taken from its slots).
    void shutDown(const std::function<void()>& afterRuns = {});

    // Tabs -------------------------------------------------------------------------------------
    int getCurrentTab() const;
    // As a click on the tab would: the guard first.
    bool selectTab(int index);
    // True when the change is refused (the current tab stays).
    bool OnTcnSelchangingTab();
    void OnTcnSelchangeTab();
    bool isQcMode() const { return m_qcMode; }

    // Device changes ---------------------------------------------------------------------------
    // From any thread: queued onto the GUI thread.
    void deviceChanged(std::uint32_t event, const std::string& devicePath = {});
    // GUI thread: the profile's events (start the settling again where the program settles, and)
    // ask for a scan, which a handler's start waits for; a removal that names its device takes
    // it from its slot at that scan. Any other event is left alone. True when handled.
    bool OnDeviceChange(std::uint32_t event, const std::string& devicePath = {});
    bool isSettling() const;

    // Configuration ----------------------------------------------------------------------------
    void OnSysCommand(int id);
    bool loadConfigFile(const std::string& file) override;
    void openConfigFile();
    void saveConfigFile();
    void saveConfigFileAs();
    void showAbout();
    void applyLanguage() override;
    std::string captionText() const;

    // Closing ----------------------------------------------------------------------------------
    // The close prompt; true when the window may close.
    bool OnClose();

    // Handler links ----------------------------------------------------------------------------
    void runOnOwnerThread(std::function<void()> task) override;
    int catalog() const override;
    // Ends the program at once, dropping modified settings (the handler's exit, the end of an
    // unattended run); an open dialog is closed unanswered.
    void exitWithoutSaving() override;
    // Ends the program as closing the window does when there is no one to ask (a termination
    // signal): `reason` goes to the system log, modified settings are saved where the close
    // would offer it, an open dialog is closed unanswered, every run is stopped.
    void closeUnasked(const std::string& reason);
    // Closes the window as its close button does, for `reason` (logged); in an unattended run
    // without asking.
    void closeFor(const std::string& reason);
    // Why the window closed, when a path that closes it said so (empty otherwise).
    std::string closeReason() const { return m_closeReason; }
    bool sendBridgeRecord(const TBridgeRecord& record, const THandlerAsker& asker, const std::string& what) override;
    void countPreTestRound(bool passed) override;
    // Says over the status bar, while it lasts, that the handler's link is down.
    void handlerLinkChanged(bool up, const std::string& words) override;
    // What it says; empty while the link is up.
    std::string handlerLinkDown() const;
    void OnBridgeAnnounce();

    // IBridgeWindow.
    std::string handlerAddress() const override;
    std::uint16_t handlerPort() const override;
    void ejectAll() override;
    void startByMask(const std::array<std::uint8_t, TBridgeRecord::kSlotCount>& mask,
                     const platform::LinkPeerRef& asker) override;
    std::array<char, TBridgeRecord::kSlotCount> slotStatusChars() override;
    void reportBadRecord(const std::string& problem) override;
    void runLater(std::chrono::milliseconds delay, std::function<void()> task) override;
    void logLine(int level, const std::string& text) override;

    // A second start of the program asked for this window.
    void bringForward();
    // Says over the status bar what start-up found wrong (kept until the window goes).
    void showStartUpProblem(const std::string& text);
    std::string startUpProblem() const;

    // Parts, for the program and tests.
    IMainPage& page() { return *m_page; }
    TDialogSetting* setupDialog() const { return m_setup; }
    QTabWidget* tabs() const { return m_tabs; }
    QMenu* configMenu() const { return m_configMenu; }
    THandlerLink& handlerLink() { return *m_handler; }
    TMainWindowBridge& bridge() { return *m_bridge; }
    TGuiLocalLink& localLink() { return *m_link; }
    const MessageTarget& messageTarget() const { return m_targetStruct; }
    TDialogLoading* splash() const { return m_splash; }

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::intptr_t handleMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam);
    std::int64_t handleLinkMessage(const platform::LinkMessage& message, const platform::LinkPeerRef& from, int depth);
    void buildWindow();
    // A window already sized grows to hold the lines shown over its status bar.
    void growToFit();
    void runSplash();
    TLoaderSteps loaderSteps();
    void linkPages();
    void holdStartsUntilPortMapSettled();
    void holdStartsForPortMap(bool held);
    void scanAfterDeviceChange();
    bool askPassword();
    void showNotice(const std::string& caption, const std::string& text);
    // Says what the last save or the close's flush did not write of the serial-number counter.
    void sayCounterNote(const std::string& caption);
    void closeOpenDialogs();
    std::string titleText() const;
    // The system log to the configuration's OTHERS LOG_PATH, for a program whose start-up sets it.
    void followLogPath();

    const TProgramProfile m_profile;
    TConfigManager& m_config;
    std::unique_ptr<IMainPage> m_page;
    TDialogSetting* m_setup;
    const Options m_options;

    std::unique_ptr<TGuiMessageTarget> m_target;
    MessageTarget m_targetStruct{nullptr, nullptr, nullptr};
    std::unique_ptr<TGuiLocalLink> m_link;
    std::unique_ptr<THandlerLink> m_handler;
    std::unique_ptr<TMainWindowBridge> m_bridge;

    QMenuBar* m_menuBar = nullptr;
    QMenu* m_configMenu = nullptr;
    QTabWidget* m_tabs = nullptr;
    QStatusBar* m_statusBar = nullptr;
    QLabel* m_problemLabel = nullptr;
    QLabel* m_linkLabel = nullptr;
    QTimer* m_scanTimer = nullptr;
    QPointer<TDialogLoading> m_splash;
    QPointer<QWidget> m_notice;

    int m_deviceChangeHandler = 0;
    bool m_qcMode = false;
    bool m_initialised = false;
    bool m_shutDown = false;
    bool m_exiting = false;  // the handler or the bridge program asked for the exit
    std::string m_closeReason;
};
