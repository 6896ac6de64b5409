#include "mainwindow/main_window.h"

#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "base/system_logger.h"
#include "fake_main_page.h"
#include "handler/bridge/bridge_record_io.h"
#include "platform/local_link.h"
#include "platform/named_lock.h"
#include "platform/tests/link_owner.h"
#include "platform/tests/lock_holding_process.h"
#include "platform/window_messages.h"
#include "setup/dialog_setting.h"
#include "setup/dialog_setting_vendor.h"
#include "setup/setup_links.h"
#include "setup_fixture.h"
#include "ui/dialog_password.h"
#include "ui/user_prompts.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::test_support::LinkOwner;
using setuptest::readText;
using setuptest::writeText;

namespace {

template <typename Condition>
bool pumpUntil(Condition condition, std::chrono::milliseconds bound = 5s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Types `text` into the password prompt once it is up, then OK (or Cancel).
void answerPassword(const QString& text, bool ok = true) {
    auto* timer = new QTimer;
    timer->setInterval(1);
    QObject::connect(timer, &QTimer::timeout, [timer, text, ok] {
        auto* dialog = qobject_cast<TDialogPassword*>(QApplication::activeModalWidget());
        if (dialog == nullptr) return;
        timer->stop();
        timer->deleteLater();
        dialog->findChild<QLineEdit*>(QString::number(TDialogPassword::kEditId))->setText(text);
        if (ok) dialog->OnBnClickedOk();
        else dialog->reject();
    });
    timer->start();
}

class MainWindowTest : public setuptest::SetupTest {
protected:
    void SetUp() override {
        SetupTest::SetUp();
        writeConfig("[AUTO_HANDLER]\nCATALOG=4\nIP=10.1.2.3\nPORT=7000\n");
        manager().getOthers()->setPassword("Secret");
        ASSERT_TRUE(manager().save(""));
    }
    void TearDown() override {
        window_.reset();
        SetupTest::TearDown();
    }

    TMainWindow::Options options() {
        TMainWindow::Options o;
        o.settleTime = 300ms;
        o.scanDelay = 1ms;
        o.showSplash = false;
        o.watchDevices = false;
        o.bridgeFinder = [](int) {
            return platform::LocalLink::isServed("VELMAR") ? platform::LocalLink::pathFor("VELMAR") : fs::path();
        };
        return o;
    }

    template <typename Window = TMainWindow>
    Window& open(std::optional<TMainWindow::Options> o = std::nullopt,
                 const TProgramProfile& profile = TProgramProfile::pressline(), bool withSetup = true) {
        auto page = std::make_unique<TFakeMainPage>();
        page_ = page.get();
        auto window = std::make_unique<Window>(profile, manager(), std::move(page),
                                               withSetup ? new TDialogSetting : nullptr, o ? *o : options());
        Window& opened = *window;
        window_ = std::move(window);
        EXPECT_TRUE(window_->initDialog());
        window_->show();
        return opened;
    }

    std::unique_ptr<TMainWindow> window_;
    TFakeMainPage* page_ = nullptr;
};

TBridgeRecord record(std::uint16_t command, std::uint8_t echo = 0) {
    TBridgeRecord r{};
    r.setCommand(command);
    r.echoRequest = echo;
    return r;
}

// The bridge program as the tests play it: a peer on its own thread that keeps the records
// the main window sends it.
class FakeBridge {
public:
    FakeBridge()
        : owner_([this](platform::LocalLink&, const platform::LinkMessage& m, const platform::LinkPeerRef&, int) -> std::int64_t {
              if (auto r = readBridgeRecord(m)) {
                  std::lock_guard lock(mutex_);
                  received_.push_back(*r);
              }
              return 1;
          }) {}
    bool connect() {
        peer_ = owner_.onOwner([](platform::LocalLink& link) { return link.connectTo("CORVANE"); });
        return peer_ != nullptr;
    }
    // Sends from the peer's thread while the test thread runs the main window's events.
    std::optional<std::int64_t> send(const TBridgeRecord& r) {
        auto answer = std::async(std::launch::async, [&] {
            return owner_.onOwner([&](platform::LocalLink& link) { return link.send(peer_, bridgeMessage(r)); });
        });
        pumpUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }, 10s);
        return answer.get();
    }
    // The records of one command (the address record of the start-up may come too).
    std::vector<TBridgeRecord> received(std::uint16_t command = kBridgeSlotStatus) {
        std::lock_guard lock(mutex_);
        std::vector<TBridgeRecord> found;
        for (const TBridgeRecord& r : received_)
            if (r.command() == command) found.push_back(r);
        return found;
    }

private:
    std::mutex mutex_;
    std::vector<TBridgeRecord> received_;
    LinkOwner owner_;
    platform::LinkPeerRef peer_;
};

}  // namespace

// ---- Tabs and the settings password -------------------------------------------------------------

TEST_F(MainWindowTest, TheSetupTabOpensOnlyForTheRightPasswordAndNeverWhileASlotRuns) {
    TMainWindow& window = open();
    struct Case {
        const char* what;
        bool busy;
        std::optional<QString> typed;  // none: no prompt expected
        bool ok;
        int expectedTab;
    };
    const Case cases[] = {
        {"wrong password", false, QStringLiteral("secret"), true, 0},
        {"cancelled", false, QStringLiteral("Secret"), false, 0},
        {"a slot runs", true, std::nullopt, true, 0},
        {"right password", false, QStringLiteral("Secret"), true, 1},
        {"back to production while a slot runs", true, std::nullopt, true, 1},
        {"back to production", false, std::nullopt, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        page_->busy = c.busy;
        if (c.typed) answerPassword(*c.typed, c.ok);
        const int other = 1 - window.getCurrentTab();
        window.selectTab(other);
        EXPECT_EQ(window.getCurrentTab(), c.expectedTab);
        EXPECT_EQ(window.tabs()->currentWidget() == window.setupDialog(), c.expectedTab == 1);
    }
}

TEST_F(MainWindowTest, AClickOnTheTabBarGoesThroughTheGuard) {
    TMainWindow::Options o = options();
    int asked = 0;
    o.askPassword = [&] {
        ++asked;
        return true;
    };
    TMainWindow& window = open(o);
    QTabBar* bar = window.tabs()->tabBar();
    const QPoint onSetup = bar->tabRect(1).center();
    page_->busy = true;
    QMouseEvent press(QEvent::MouseButtonPress, onSetup, bar->mapToGlobal(onSetup), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(bar, &press);
    EXPECT_EQ(window.getCurrentTab(), 0);
    EXPECT_EQ(asked, 0);
    page_->busy = false;
    QMouseEvent again(QEvent::MouseButtonPress, onSetup, bar->mapToGlobal(onSetup), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(bar, &again);
    EXPECT_EQ(window.getCurrentTab(), 1);
    EXPECT_EQ(asked, 1);
}

TEST_F(MainWindowTest, AnEmptyPasswordIsMetByAnEmptyEntryOnly) {
    manager().getOthers()->setPassword("");
    TMainWindow& window = open();
    answerPassword(QStringLiteral("x"));
    EXPECT_FALSE(window.selectTab(1));
    answerPassword(QString());
    EXPECT_TRUE(window.selectTab(1));
}

TEST_F(MainWindowTest, TheSlotsAreIdentifiedAgainOnlyWhenTheQualityCheckModeChanges) {
    TMainWindow::Options o = options();
    o.askPassword = [] { return true; };
    TMainWindow& window = open(o);
    const int before = page_->rescans;
    auto roundTrip = [&] {
        ASSERT_TRUE(window.selectTab(1));
        ASSERT_TRUE(window.selectTab(0));
    };
    roundTrip();
    EXPECT_EQ(page_->rescans, before);
    EXPECT_NE(window.windowTitle().toStdString().find("Corvane Pressline: test.cfg"), std::string::npos);
    manager().getQcCheckItem()->setEnableQc(1);
    roundTrip();
    roundTrip();
    EXPECT_EQ(page_->rescans, before + 1);
    EXPECT_TRUE(window.isQcMode());
    EXPECT_NE(window.windowTitle().toStdString().find("Corvane Checkline"), std::string::npos);
    manager().getQcCheckItem()->setEnableQc(0);
    roundTrip();
    EXPECT_EQ(page_->rescans, before + 2);
    EXPECT_FALSE(window.isQcMode());
}

// ---- Other programs on the same window ---------------------------------------------------------

// The quality-check program: its caption, no QC mode of its own, and an arrival scans at once.
TEST_F(MainWindowTest, AProfileWithoutQcModeKeepsItsCaptionAndScansOnItsOwnEvents) {
    TProgramProfile profile = TProgramProfile::pressline();
    profile.captionText = 1008;
    profile.captionFallback = "Corvane Checkline";
    profile.qcCaptionText = 0;
    profile.deviceEvents = {0x0007, 0x8000, 0x8004};
    TMainWindow::Options o = options();
    o.askPassword = [] { return true; };
    TMainWindow& window = open(o, profile);
    manager().getQcCheckItem()->setEnableQc(1);
    const int rescans = page_->rescans;
    ASSERT_TRUE(window.selectTab(1));
    ASSERT_TRUE(window.selectTab(0));
    EXPECT_EQ(page_->rescans, rescans) << "no mode to change";
    EXPECT_FALSE(window.isQcMode());
    EXPECT_EQ(window.windowTitle().toStdString(), "Corvane Checkline: test.cfg");

    const int scans = page_->scans;
    EXPECT_TRUE(window.OnDeviceChange(0x8000));
    EXPECT_TRUE(window.isSettling());
    EXPECT_TRUE(pumpUntil([&] { return page_->scans == scans + 1; }));
}

// The recovery program: one tab, a fixed caption, no settling, no bridge link, no save prompt.
TEST_F(MainWindowTest, AProfileWithoutSetupOrBridgeGetsNeitherAndClosesWithoutAskingToSave) {
    TProgramProfile profile;
    profile.name = "Mendline";
    profile.lockName = "CorvaneMendline";
    profile.captionText = 1009;
    profile.captionFallback = "Corvane Mendline";
    profile.captionShowsConfigFile = false;
    profile.tabs = {{1101, "Production", false}};
    profile.deviceEvents = {0x8000, 0x8004};
    profile.deviceSettling = false;
    profile.closeAsksToSave = false;
    TMainWindow::Options o = options();
    int asked = 0;
    bool passwordAccepted = true;
    o.askPassword = [&] { return ++asked, passwordAccepted; };
    TMainWindow& window = open(o, profile, false);
    EXPECT_EQ(window.tabs()->count(), 1);
    EXPECT_EQ(window.tabs()->tabText(0), QStringLiteral("Production"));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Corvane Mendline"));
    // The way to Setup asks for the settings password, and the page stays whatever the answer;
    // while a run is going on it asks nothing.
    for (bool accepted : {true, false}) {
        const int before = asked;
        passwordAccepted = accepted;
        EXPECT_FALSE(window.selectTab(TMainWindow::kSetupTab));
        EXPECT_EQ(window.getCurrentTab(), 0);
        EXPECT_EQ(asked, before + 1);
    }
    page_->busy = true;
    EXPECT_FALSE(window.selectTab(TMainWindow::kSetupTab));
    EXPECT_EQ(asked, 2);
    page_->busy = false;

    const int scans = page_->scans;
    EXPECT_FALSE(window.OnDeviceChange(0x0007));
    EXPECT_TRUE(window.OnDeviceChange(0x8000));
    EXPECT_FALSE(window.isSettling());
    EXPECT_TRUE(pumpUntil([&] { return page_->scans == scans + 1; }));

    // The link still brings the window forward, but bridge records find no ear.
    FakeBridge bridge;
    ASSERT_TRUE(bridge.connect());
    page_->state[0] = 1;
    TBridgeRecord start = record(kBridgeStartByMask);
    start.slotBytes()[0] = 1;
    EXPECT_EQ(bridge.send(start), 0);
    EXPECT_TRUE(page_->startedSlots().empty());

    const std::string before = readText(programDir() / "test.cfg");
    manager().getProduction()->setDelay(manager().getProduction()->getDelay() + 7);
    ui::TScriptedPrompts prompts;
    EXPECT_TRUE(window.close());
    EXPECT_TRUE(prompts.questions().empty());
    EXPECT_EQ(readText(programDir() / "test.cfg"), before);
}

// ---- Device changes -----------------------------------------------------------------------------

TEST_F(MainWindowTest, OnlyArrivalAndRemovalEventsSettleAndScan) {
    TMainWindow& window = open();
    struct Case {
        std::uint32_t event;
        bool handled;
    };
    const Case cases[] = {{0x0007, true}, {0x8004, true}, {0x8000, false}, {0x8001, false}, {0x0018, false}, {0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        ASSERT_TRUE(pumpUntil([&] { return !window.isSettling(); }));
        const int scans = page_->scans;
        EXPECT_EQ(window.OnDeviceChange(c.event), c.handled);
        EXPECT_EQ(window.isSettling(), c.handled);
        if (c.handled) {
            ASSERT_TRUE(pumpUntil([&] { return page_->scans == scans + 1; }));
        } else {
            QCoreApplication::processEvents();
            EXPECT_EQ(page_->scans, scans);
        }
    }
}

// A window whose clock the test sets: the settling counts on it.
class TClockedMainWindow : public TMainWindow {
public:
    using TMainWindow::TMainWindow;
    std::chrono::steady_clock::time_point now() const override { return m_now; }
    std::chrono::steady_clock::time_point m_now = std::chrono::steady_clock::now();
};

TEST_F(MainWindowTest, ChangesCloseTogetherGiveOneScanAndRestartTheSettling) {
    TMainWindow::Options o = options();
    o.scanDelay = 200ms;
    auto& window = open<TClockedMainWindow>(o);
    const int scans = page_->scans;
    window.deviceChanged(7);  // from another thread's view: queued
    // The queued change handled, and no timer run: the scan cannot come between the changes.
    QCoreApplication::sendPostedEvents(&window, QEvent::MetaCall);
    EXPECT_TRUE(window.isSettling());
    window.m_now += o.settleTime / 2;
    window.OnDeviceChange(0x8004);
    window.OnDeviceChange(7);
    window.m_now += o.settleTime - 1ms;
    EXPECT_TRUE(window.isSettling()) << "the last change set the end";
    window.m_now += 1ms;
    EXPECT_FALSE(window.isSettling());
    ASSERT_TRUE(pumpUntil([&] { return page_->scans != scans; }));
    EXPECT_EQ(page_->scans, scans + 1);
}

// ---- Closing ------------------------------------------------------------------------------------

TEST_F(MainWindowTest, TheClosePromptSavesDropsOrKeepsTheWindowOpen) {
    struct Case {
        const char* what;
        bool modify;
        bool busy;
        std::vector<int> answers;
        std::vector<std::string> captions;  // the boxes asked, in order
        bool closes;
        bool saved;
    };
    const std::string modified = "Setup file has been modified";
    const std::string running = "Production is running";
    const Case cases[] = {
        {"nothing modified", false, false, {}, {}, true, false},
        {"save", true, false, {ui::kIdYes}, {modified}, true, true},
        {"drop", true, false, {ui::kIdNo}, {modified}, true, false},
        {"cancel", true, false, {ui::kIdCancel}, {modified}, false, false},
        {"runs kept", true, true, {ui::kIdNo}, {running}, false, false},
        {"runs stopped, then save", true, true, {ui::kIdYes, ui::kIdYes}, {running, modified}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TMainWindow& window = open();
        const std::string before = readText(programDir() / "test.cfg");
        if (c.modify) manager().getProduction()->setDelay(manager().getProduction()->getDelay() + 7);
        page_->busy = c.busy;
        ui::TScriptedPrompts prompts;
        for (int answer : c.answers) prompts.answerMessage(answer);
        EXPECT_EQ(window.close(), c.closes);
        // A close that is taken stops the runs at once (none goes on to a result, nor starts);
        // one refused leaves them.
        EXPECT_EQ(page_->runStops, c.closes ? 1 : 0);
        EXPECT_EQ(page_->startsHeld(), c.closes);
        std::vector<std::string> asked;
        for (const auto& q : prompts.questions()) asked.push_back(q.caption);
        EXPECT_EQ(asked, c.captions);
        EXPECT_EQ(readText(programDir() / "test.cfg") != before, c.saved);
        if (c.saved) {
            EXPECT_FALSE(manager().isModified());
        }
        page_->busy = false;
        manager().clearModified();
        window_.reset();
    }
}

TEST_F(MainWindowTest, TheHandlersExitEndsTheProgramWithoutAnyPromptAndSavesNothing) {
    TMainWindow& window = open();
    const std::string before = readText(programDir() / "test.cfg");
    manager().getProduction()->setDelay(manager().getProduction()->getDelay() + 7);
    page_->busy = true;
    ui::TScriptedPrompts prompts;
    window.exitWithoutSaving();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(page_->runStops, 1);
    EXPECT_TRUE(prompts.questions().empty());
    EXPECT_EQ(readText(programDir() / "test.cfg"), before);
    EXPECT_FALSE(manager().isModified());
}

TEST_F(MainWindowTest, TheCloseMessageGoesThroughTheClosePrompt) {
    TMainWindow& window = open();
    manager().getProduction()->setDelay(manager().getProduction()->getDelay() + 7);
    ui::TScriptedPrompts prompts;
    prompts.answerMessage(ui::kIdCancel);
    EXPECT_EQ(sendMessageTo(&window.messageTarget(), WM_MAIN_CLOSE, 0, 0), 1);
    EXPECT_TRUE(window.isVisible());
    ASSERT_EQ(prompts.questions().size(), 1u);
}

// ---- Configuration commands ---------------------------------------------------------------------

TEST_F(MainWindowTest, SaveAsRecordsTheNewFileAndKeepsTheSettingsLoadLoadsAChosenFile) {
    TMainWindow& window = open();
    manager().getProduction()->setDelay(4321);
    ui::TScriptedPrompts prompts;
    prompts.answerPicker({ui::kIdOk, (programDir() / "line2").string()});
    window.OnSysCommand(TMainWindow::kSaveConfigAs);
    ASSERT_TRUE(fs::exists(programDir() / "line2.cfg"));
    EXPECT_NE(readText(programDir() / "default.ini").find("line2.cfg"), std::string::npos);
    EXPECT_EQ(manager().getProduction()->getDelay(), 4321);
    EXPECT_NE(window.windowTitle().toStdString().find(": line2.cfg"), std::string::npos);

    // Cancelled pickers change nothing; a chosen file is loaded.
    prompts.answerPicker({ui::kIdCancel, {}});
    window.OnSysCommand(TMainWindow::kLoadConfig);
    EXPECT_NE(window.windowTitle().toStdString().find(": line2.cfg"), std::string::npos);
    prompts.answerPicker({ui::kIdOk, (programDir() / "test.cfg").string()});
    window.OnSysCommand(TMainWindow::kLoadConfig);
    EXPECT_NE(window.windowTitle().toStdString().find(": test.cfg"), std::string::npos);
    EXPECT_NE(manager().getProduction()->getDelay(), 4321);
}

// Yes to "Reset port mapping?" with a save that fails: the failure is said and the starts stay
// held (the old map would come back at the next start) until the system menu's save succeeds.
TEST_F(MainWindowTest, AResetPortMapThatCouldNotBeSavedHoldsTheStartsUntilASaveSucceeds) {
    const fs::path mapFile = driveC() / "corvane_port_map.cfg";
    writeText(mapFile, "[PORT_MAPPING]\nP02_HUB_NAME=gone\nP02_HUB_PATH=hub-not-here\nP02_PORT=1\n");
    TConfigManager::deleteInstance();
    manager();
    // A folder in the map file's place: it cannot be written.
    ASSERT_TRUE(fs::remove(mapFile));
    ASSERT_TRUE(fs::create_directory(mapFile));
    ui::TScriptedPrompts prompts;
    prompts.answerMessage(ui::kIdYes);  // reset the map
    prompts.answerMessage(ui::kIdNo);   // not saved: do not try again now
    TMainWindow& window = open();
    ASSERT_TRUE(pumpUntil([&] { return prompts.questions().size() == 2; }));
    EXPECT_EQ(prompts.questions()[0].text, "Found the different hub\nReset port mapping?");
    EXPECT_NE(prompts.questions()[1].text.find("could not be saved"), std::string::npos) << prompts.questions()[1].text;
    EXPECT_TRUE(page_->held);

    // A save that fails again is said and changes nothing.
    window.OnSysCommand(TMainWindow::kSaveConfig);
    ASSERT_EQ(prompts.questions().size(), 3u);
    EXPECT_EQ(prompts.questions()[2].caption, "Save config file");
    EXPECT_TRUE(page_->held);

    // Once the file can be written, the save frees the starts.
    ASSERT_TRUE(fs::remove(mapFile));
    window.OnSysCommand(TMainWindow::kSaveConfig);
    EXPECT_EQ(prompts.questions().size(), 3u);
    EXPECT_FALSE(page_->held);
    EXPECT_NE(readText(mapFile).find("P02_PORT=0"), std::string::npos) << readText(mapFile);
}

TEST_F(MainWindowTest, AConfigurationIsNeverLoadedUnderARunningSlot) {
    TMainWindow& window = open();
    writeText(programDir() / "other.cfg", "[PRODUCTION]\nDELAY=55\n");
    page_->busy = true;
    EXPECT_FALSE(window.loadConfigFile("other.cfg"));
    EXPECT_NE(window.windowTitle().toStdString().find(": test.cfg"), std::string::npos);
    page_->busy = false;
    EXPECT_FALSE(window.loadConfigFile("missing.cfg"));
    EXPECT_TRUE(window.loadConfigFile("other.cfg"));
    EXPECT_NE(window.windowTitle().toStdString().find(": other.cfg"), std::string::npos);
}

// OTHERS LOG_PATH of a configuration loaded moves the system log of a program whose start-up sets
// the log folder (Pressline, Checkline), not that of one whose start-up sets none (Mendline); the
// production log stays beside the program either way.
TEST_F(MainWindowTest, ALoadedLogPathMovesOnlyTheSystemLogOfAProgramWhoseStartUpSetsIt) {
    const fs::path elsewhere = root() / "elsewhere";
    writeText(programDir() / "other.cfg", "[OTHERS]\nLOG_PATH=" + elsewhere.string() + "\n");
    TProgramProfile noLogFolder = TProgramProfile::pressline();
    noLogFolder.startUpSteps.clear();
    const std::string before = TSystemLogger::instance().getFolder();
    const struct {
        const char* name;
        const TProgramProfile& profile;
        fs::path systemLog;
    } cases[] = {
        {"a start-up that sets the log folder", TProgramProfile::pressline(), elsewhere},
        {"a start-up that sets none", noLogFolder, programDir() / "log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSystemLogger::instance().setFolder("");
        TMainWindow& window = open(std::nullopt, c.profile);
        ASSERT_TRUE(window.loadConfigFile("other.cfg"));
        EXPECT_EQ(TSystemLogger::instance().resolvedFolder(), c.systemLog);
        EXPECT_EQ(TProductionLogger::instance().resolvedFolder(), programDir() / "log" / "production");
        window_.reset();
    }
    TSystemLogger::instance().setFolder(before);
}

// ---- The bridge program and a second start ------------------------------------------------------

TEST_F(MainWindowTest, ABridgeBatchStartsTheMaskedSlotsAndAnswersOnceWhenTheyEnd) {
    TMainWindow& window = open();
    page_->count = 8;
    page_->state[0] = 1;
    page_->state[2] = 1;
    page_->state[3] = 1;
    page_->outcome[2] = -2;
    FakeBridge bridge;
    ASSERT_TRUE(bridge.connect());

    TBridgeRecord start = record(kBridgeStartByMask);
    start.slotBytes()[0] = 1;
    start.slotBytes()[1] = 1;  // no device there: '3'
    start.slotBytes()[2] = 1;
    ASSERT_EQ(bridge.send(start), 1);
    // One slot after the other.
    ASSERT_TRUE(pumpUntil([&] { return page_->startedSlots().size() == 2; }));
    EXPECT_EQ(page_->startedSlots(), (std::vector<int>{0, 2}));

    page_->endRun(0);
    EXPECT_FALSE(pumpUntil([&] { return !bridge.received().empty(); }, 100ms)) << "one run is still on";
    page_->endRun(2);
    ASSERT_TRUE(pumpUntil([&] { return !bridge.received().empty(); }));
    pumpUntil([] { return false; }, 50ms);
    const auto got = bridge.received();
    ASSERT_EQ(got.size(), 1u) << "one report per batch";
    EXPECT_EQ(got[0].command(), kBridgeSlotStatus);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got[0].slotBytes()), 16), std::string("23410000") + std::string(8, '\0'))
        << "passed, asked for without a device, failed, present, empty; an 8-slot page sends 8";

    // Asked afterwards, the status covers all 16: beyond the page, the start's '3'.
    TBridgeRecord query = record(kBridgeSlotStatus, 1);
    ASSERT_EQ(bridge.send(query), 1);
    const auto echoed = bridge.received();
    ASSERT_EQ(echoed.size(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(echoed[1].slotBytes()), 16), "2341000033333333");
    EXPECT_TRUE(window.bridge().bridgeWindow()) << "the sender of 48 is the bridge program";
    // A drive put into the slot the start found empty shows as it is.
    page_->state[1] = 1;
    ASSERT_EQ(bridge.send(query), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bridge.received().back().slotBytes()), 16), "2141000033333333");
}

// A bridge start of a slot whose port changed (the drive in it left) waits for the scan that
// follows the change, so it never starts the slot on a drive that has left it; a removal that
// names its drive tells the page, whose scan then takes that path as a new drive wherever it
// finds it again.
TEST_F(MainWindowTest, ABridgeStartRightAfterADeviceChangeOnItsSlotWaitsForItsScan) {
    TMainWindow::Options o = options();
    o.scanDelay = 300ms;
    TMainWindow& window = open(o);
    page_->state[0] = 1;
    FakeBridge bridge;
    ASSERT_TRUE(bridge.connect());
    const int scans = page_->scans;
    page_->changed[0] = true;
    EXPECT_TRUE(window.OnDeviceChange(0x8004, "sim:d01"));
    EXPECT_TRUE(window.OnDeviceChange(7, "sim:d01"));
    EXPECT_EQ(page_->removed, std::vector<std::string>{"sim:d01"}) << "the removal only";
    TBridgeRecord start = record(kBridgeStartByMask);
    start.slotBytes()[0] = 1;
    ASSERT_EQ(bridge.send(start), 1);
    ASSERT_TRUE(pumpUntil([&] { return !page_->startedSlots().empty(); }));
    EXPECT_EQ(page_->scans, scans + 1) << "started once the change was scanned, not before";
}

// The bridge program's status (its start of no slot) of a slot whose passed drive was swapped,
// while the page has not scanned the change yet (a line slow to say so): '1', never the '2' of the
// drive that left; once the scan found the slot empty, '0'.
TEST_F(MainWindowTest, TheBridgeStatusOfASwappedSlotNeverReadsTheResultOfTheDriveThatLeft) {
    open();
    FakeBridge bridge;
    ASSERT_TRUE(bridge.connect());
    const auto statusOfSlot1 = [&] {
        const std::size_t before = bridge.received().size();
        EXPECT_EQ(bridge.send(record(kBridgeSlotStatus, 1)), 1);
        const auto got = bridge.received();
        return got.size() > before ? char(got.back().slotBytes()[0]) : '?';
    };
    page_->state[0] = 100;
    EXPECT_EQ(statusOfSlot1(), '2');
    page_->changed[0] = true;
    EXPECT_EQ(statusOfSlot1(), '1');
    page_->state[0] = -1;
    page_->changed[0] = false;
    EXPECT_EQ(statusOfSlot1(), '0');
}

// Changes that keep coming closer together than the scan's delay (a handler swapping drives slot
// after slot) never hold the scan off: it comes a delay after the first of them.
TEST_F(MainWindowTest, ChangesThatKeepComingNeverHoldTheScanOff) {
    TMainWindow::Options o = options();
    o.scanDelay = 200ms;
    TMainWindow& window = open(o);
    const int scans = page_->scans;
    int changes = 0;
    // A change every 50 ms: a scan held off by each would never come.
    for (; changes < 200 && page_->scans == scans; ++changes) {
        window.OnDeviceChange(7);
        pumpUntil([] { return false; }, 50ms);
    }
    EXPECT_GT(page_->scans, scans) << "no scan during " << changes << " changes";
}

TEST_F(MainWindowTest, BridgeExitEndsTheProgramWithoutThePromptAndLoadNamesAFileOfTheFolderOnly) {
    TMainWindow& window = open();
    writeText(programDir() / "other.cfg", "[PRODUCTION]\nDELAY=55\n");
    FakeBridge bridge;
    ASSERT_TRUE(bridge.connect());
    TBridgeRecord load = record(kBridgeLoadConfig);
    std::strcpy(reinterpret_cast<char*>(load.body), "other.cfg");
    ASSERT_EQ(bridge.send(load), 1);
    EXPECT_NE(window.windowTitle().toStdString().find(": other.cfg"), std::string::npos);

    manager().getProduction()->setDelay(999);
    const std::string before = readText(programDir() / "other.cfg");
    ui::TScriptedPrompts prompts;
    ASSERT_EQ(bridge.send(record(kBridgeExit)), 1);
    ASSERT_TRUE(pumpUntil([&] { return !window.isVisible(); }));
    EXPECT_TRUE(prompts.questions().empty());
    EXPECT_EQ(readText(programDir() / "other.cfg"), before);
}

TEST_F(MainWindowTest, AtStartUpTheHandlerAddressGoesToTheBridgeProgram) {
    const fs::path out = root() / "velmar.out";
    LinkOwner velmar([&](platform::LocalLink&, const platform::LinkMessage& m, const platform::LinkPeerRef&, int) -> std::int64_t {
        if (auto r = readBridgeRecord(m)) writeText(out, std::to_string(r->command()) + " " + std::to_string(r->port()));
        return 1;
    });
    ASSERT_TRUE(velmar.onOwner([](platform::LocalLink& link) { return link.listen("VELMAR"); }));
    open();
    ASSERT_TRUE(pumpUntil([&] { return fs::exists(out); }));
    EXPECT_EQ(readText(out), "112 7000");
}

TEST_F(MainWindowTest, ASecondStartBringsTheMinimisedWindowForward) {
    TMainWindow& window = open();
    window.showMinimized();
    ASSERT_TRUE(pumpUntil([&] { return window.isMinimized(); }));
    platform::LocalLink second(nullptr, nullptr);
    const auto peer = second.connectTo("CORVANE");
    ASSERT_TRUE(peer);
    auto answer = std::async(std::launch::async, [&] { return second.send(peer, {WM_BRING_FORWARD, 0, {}}); });
    ASSERT_TRUE(pumpUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(answer.get(), 1);
    EXPECT_FALSE(window.isMinimized());
}

// ---- The serial-number counter's lock ------------------------------------------------------------

// Another station holds the counter's lock and never lets go, with the draws' bound far longer
// than the test (were the window to wait for it, only the test's release would end the wait). A
// Save after that station moved the counter on, and a close after this one drew, have no counter
// to write: neither waits nor asks, and the Vendor page shows the counter the file holds. Once the
// file has lost the counter, a Save and a close have this station's to write: each gives up after
// the window's short wait and says on screen that the file's counter stays, and by whose lock.
TEST_F(MainWindowTest, ASaveOrCloseWithTheCountersLockHeldElsewhereNeverHoldsTheWindow) {
    const fs::path file = programDir() / "test.cfg";
    ASSERT_TRUE(platform::writeProfileString("VENDOR", "USB_SN_CURRENT", "40", file));
    TConfigManager::deleteInstance();
    TCorvaneConfigVendor& vendor = *manager().getVendor();
    vendor.setUsbSnCurrent(45);  // this station drew up to 44
    vendor.setCounterLockBound(std::chrono::minutes(10));
    TMainWindow& window = open();
    const auto lock = vendor.counterLock(TCorvaneConfigVendor::kSerialNoLockName);
    platform::test_support::LockHoldingProcess holder(lock->filePath());
    ASSERT_TRUE(holder.holds());
    // Ends the holder once a generous bound has passed without the window's call ending.
    std::atomic<int> calls{0};
    std::atomic<bool> released{false};
    const auto call = [&](const std::function<void()>& what) {
        const int before = calls;
        std::thread watch([&] {
            for (int i = 0; i < 6000 && calls == before; ++i) std::this_thread::sleep_for(10ms);
            if (calls == before && !released.exchange(true)) ::kill(holder.pid(), SIGKILL);
        });
        what();
        ++calls;
        watch.join();
    };
    ASSERT_TRUE(platform::writeProfileString("VENDOR", "USB_SN_CURRENT", "52", file));  // another station drew 45 to 51
    vendor.setUsbPid("1234");
    auto* current = setuptest::control<QLineEdit>(window.setupDialog()->findChild<TDialogSettingVendor*>(), TDialogSettingVendor::kCurrent);
    ui::TScriptedPrompts prompts;

    call([&] { window.OnSysCommand(TMainWindow::kSaveConfig); });
    EXPECT_FALSE(released) << "the Save waited for the counter's lock";
    EXPECT_TRUE(prompts.questions().empty());
    EXPECT_EQ(stored("VENDOR", "USB_PID"), "1234");
    EXPECT_EQ(stored("VENDOR", "USB_SN_CURRENT"), "52");
    EXPECT_TRUE(pumpUntil([&] { return current->text() == "52"; })) << current->text().toStdString();

    call([&] { window.close(); });
    EXPECT_FALSE(released) << "the close waited for the counter's lock";
    EXPECT_TRUE(prompts.questions().empty());
    EXPECT_EQ(stored("VENDOR", "USB_SN_CURRENT"), "52");

    // The file lost the counter: each has this station's to write, and says that it could not.
    ASSERT_TRUE(platform::deleteProfileKey("VENDOR", "USB_SN_CURRENT", file));
    window.show();
    vendor.setUsbPid("5678");
    prompts.answerMessage(ui::kIdOk);
    prompts.answerMessage(ui::kIdOk);
    call([&] { window.OnSysCommand(TMainWindow::kSaveConfig); });
    call([&] { window.close(); });
    EXPECT_FALSE(released) << "the window waited for the counter's lock past its short wait";
    ASSERT_EQ(prompts.questions().size(), 2u);
    EXPECT_EQ(prompts.questions()[0].caption, "Save config file");
    EXPECT_EQ(prompts.questions()[1].caption, "Serial-number counter");
    for (const auto& said : prompts.questions()) {
        EXPECT_NE(said.text.find("USB_SN_CURRENT"), std::string::npos) << said.text;
        EXPECT_NE(said.text.find("process " + std::to_string(holder.pid())), std::string::npos) << said.text;
    }
    EXPECT_EQ(stored("VENDOR", "USB_PID"), "5678");
    EXPECT_EQ(stored("VENDOR", "USB_SN_CURRENT"), "<missing>");
}

// ---- Shut-down ----------------------------------------------------------------------------------

TEST_F(MainWindowTest, ShutDownDuringRunsStopsThemAndNothingIsCalledAfterwards) {
    TMainWindow& window = open();
    for (int n = 0; n < 16; ++n) page_->state[n] = 1;
    FakeBridge bridge;
    ASSERT_TRUE(bridge.connect());
    TBridgeRecord start = record(kBridgeStartByMask);
    std::memset(start.slotBytes(), 1, 16);
    ASSERT_EQ(bridge.send(start), 1);
    // The slots start one after the other: the shut-down comes while the rest wait their turn.
    ASSERT_TRUE(pumpUntil([&] { return page_->startedSlots().size() >= 2; }));
    EXPECT_TRUE(setupLinks().rescanSlots);

    window.shutDown();
    const auto started = page_->startedSlots().size();
    EXPECT_LT(started, 16u);
    EXPECT_EQ(page_->shutDownCalls, 1);
    EXPECT_FALSE(page_->isBusy()) << "every run ended and was joined";
    EXPECT_FALSE(setupLinks().rescanSlots) << "no page link outlives the window";
    EXPECT_FALSE(platform::LocalLink::isServed("CORVANE"));
    pumpUntil([] { return false; }, 50ms);
    EXPECT_TRUE(bridge.received().empty()) << "no report after shut-down";
    EXPECT_EQ(page_->startedSlots().size(), started) << "no slot started after shut-down";
    window_.reset();
}
