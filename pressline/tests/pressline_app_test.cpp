// Pressline's start-up and shut-down on a simulated line (offscreen): the windows come up and
// the slots identify the line, exit during runs stops them before anything goes, a second start
// in another process only brings the running window forward (and does not start); and the
// program's arguments.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <QApplication>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "base/run_settings.h"
#include "config/config_manager.h"
#include "config/corvane_config_vendor.h"
#include "frame_test_support.h"
#include "frame/program_profile.h"
#include "frame/usb_slot.h"
#include "handler/host/handler_page.h"
#include "mainwindow/line_watch.h"
#include "mainwindow/main_window.h"
#include "mainwindow/production_main_page.h"
#include "platform/local_link.h"
#include "frame/program_lifecycle.h"
#include "platform/process_start.h"
#include "platform/usb_topology.h"
#include "pressline/app_pressline.h"
#include "ui/user_prompts.h"

namespace {

using namespace std::chrono_literals;
using frametest::Cards;
using frametest::TProgramFolder;
using frametest::TSimulatedLine;

bool hasLine(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// A program folder with a line of `devices` drives attached, logging into the folder's log.
class PresslineApp : public ::testing::Test {
protected:
    explicit PresslineApp(int devices = 4, const std::string& defaultIni = "")
        : folder_(Cards::Full, defaultIni), line_(folder_, devices) {
        std::ofstream(folder_.path() / "test.cfg", std::ios::app) << "[OTHERS]\r\nLOG_PATH=" << (folder_.path() / "log").string()
                                                                   << "\r\n";
        platform::setUsbTopologySource(line_.topology());
        options_.showSplash = false;
    }
    ~PresslineApp() override {
        app_.ExitInstance();
        platform::setUsbTopologySource(nullptr);
    }

    TProductionMainPage& page() { return static_cast<TProductionMainPage&>(app_.mainWindow()->page()); }
    TLineView view() { return viewLine(app_.mainWindow()->page().handlerPage()); }
    // The lock of the line the program runs on here: the machine's drives.
    static bool instanceLockFree() { return TProgramInstance(TProgramProfile::pressline(), {}).acquire(); }

    TProgramFolder folder_;
    TSimulatedLine line_;
    TWinAppPressline::Options options_;
    TWinAppPressline app_;
};

TEST_F(PresslineApp, StartsOnTheLineAndAnExitDuringRunsStopsThemBeforeAnythingGoes) {
    for (int i = 0; i < 4; ++i)
        folder_.arvolt().script(card_library::kOpenCardForUsb3, TSimulatedLine::path(i), "2 stop");
    ASSERT_TRUE(app_.InitInstance(options_));
    TMainWindow* window = app_.mainWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->getCurrentTab(), TMainWindow::kProductionTab);
    EXPECT_TRUE(window->windowTitle().startsWith("Corvane Pressline: test.cfg")) << window->windowTitle().toStdString();
    EXPECT_TRUE(platform::LocalLink::isServed(TProgramProfile::pressline().windowClass));
    EXPECT_TRUE(hasLine(folder_.systemLog(), "Pressline startup"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view().identified == 4; }, 20000)) << view().waiting;

    page().production()->startAllSlots();
    // Every run is inside the card library.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (int i = 0; i < 4; ++i)
                if (folder_.arvolt().calls(card_library::kOpenCardForUsb3, TSimulatedLine::path(i)) != 1) return false;
            return view().running == 4;
        },
        20000));

    // Every run is asked to stop and answers before the windows go; then the rest is freed.
    EXPECT_EQ(app_.ExitInstance(), 0);
    EXPECT_EQ(app_.mainWindow(), nullptr);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(folder_.arvolt().calls(card_library::kOpenCardForUsb3, TSimulatedLine::path(i)), 1);
    const auto log = folder_.systemLog();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("Pressline close"), std::string::npos) << log.back();
    EXPECT_FALSE(platform::LocalLink::isServed(TProgramProfile::pressline().windowClass));
    EXPECT_TRUE(instanceLockFree());
    EXPECT_EQ(app_.ExitInstance(), 0) << "a second shut-down does nothing";
}

// Drives already plugged at start-up start by themselves: not before the setup pages have
// published the configuration's MP option (none given: "Erase + MP"), and each only once.
TEST_F(PresslineApp, AutomaticProductionAtStartUpRunsWithTheConfiguredMpOption) {
    std::ofstream(folder_.path() / "test.cfg", std::ios::app) << "[PRODUCTION]\r\nAUTO_PRODUCTION=1\r\n";
    TRunSettings::instance().setMpOption(kNoMpOption);  // as in a fresh process
    ASSERT_TRUE(app_.InitInstance(options_));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view().passed + view().failed == 4 && view().running == 0; }, 20000))
        << view().running;
    TDialogProduction& production = *page().production();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(production.slot(i).getState(), TUsbSlot::kFinished) << i;
        EXPECT_EQ(production.slot(i).getErrorCode(), 0u) << i;
        EXPECT_EQ(folder_.arvolt().calls(card_library::kOpenCardForUsb3, TSimulatedLine::path(i)), 1) << i;
    }
    EXPECT_EQ(TRunSettings::instance().mpOption(), 4);
}

// A line that reads bar codes: the window comes up with the focus in the bar-code field, once
// the first scan has let go of the page's controls, so the scanner's first code lands there.
class PresslineBarCodeApp : public PresslineApp {
protected:
    PresslineBarCodeApp() : PresslineApp(2, "EnableBarCode=1\r\n") {}
};

TEST_F(PresslineBarCodeApp, TheWindowOpensWithTheFocusInTheBarCodeField) {
    ASSERT_TRUE(app_.InitInstance(options_));
    TMainWindow* window = app_.mainWindow();
    QApplication::setActiveWindow(window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view().identified == 2; }, 20000)) << view().waiting;
    QWidget* field = page().production()->item(TDialogProduction::kBarCode);
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == field; }, 5000))
        << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "none");
}

TEST_F(PresslineApp, ASecondStartInAnotherProcessOnlyBringsTheRunningWindowForward) {
    ASSERT_TRUE(app_.InitInstance(options_));
    TMainWindow* window = app_.mainWindow();
    window->showMinimized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isMinimized(); }, 5000));
    const auto logBefore = folder_.systemLog().size();

    const auto second = platform::startProcess(std::filesystem::path(std::getenv("CORVANE_BIN_DIR")) / "pressline", {},
                                               platform::ProcessOptions::noWait());
    ASSERT_TRUE(second.started);
    int status = -1;
    const bool ended = QTest::qWaitFor([&] { return ::waitpid(second.pid, &status, WNOHANG) == second.pid; }, 20000);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << ": it did not start";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isMinimized(); }, 5000));

    // The running program keeps its lock, its link and its window; the second start closed and
    // logged nothing of it.
    EXPECT_EQ(app_.mainWindow(), window);
    EXPECT_FALSE(instanceLockFree());
    EXPECT_TRUE(platform::LocalLink::isServed(TProgramProfile::pressline().windowClass));
    const auto log = folder_.systemLog();
    EXPECT_FALSE(hasLine({log.begin() + std::ptrdiff_t(logBefore), log.end()}, "Pressline close"));
}

// Another program on the same frame: its profile alone decides its lock, link, tabs, steps and
// log lines (here one without setup pages, handler links or a shut-down line).
TEST_F(PresslineApp, AnotherProgramOnTheFrameTakesOnlyWhatItsProfileNames) {
    TProgramProfile profile;
    profile.name = "Recovery";
    profile.lockName = "CorvaneRecoveryTest";
    profile.windowClass = "CORVANE-RECOVERY-TEST";
    profile.captionFallback = "Corvane Recovery";
    profile.captionShowsConfigFile = false;
    profile.tabs = {{1101, "Production", false}};
    profile.deviceEvents = {0x8000, 0x8004};
    profile.deviceSettling = false;
    profile.startUpLine = "Recovery startup";
    TProgramApp recovery({&profile, [](TConfigManager&) { return std::make_unique<TProductionMainPage>(); }, {}});
    ASSERT_TRUE(recovery.InitInstance(options_));
    TMainWindow* window = recovery.mainWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->tabs()->count(), 1);
    EXPECT_EQ(window->setupDialog(), nullptr);
    EXPECT_EQ(window->windowTitle().toStdString(), "Corvane Recovery");
    EXPECT_TRUE(platform::LocalLink::isServed(profile.windowClass));
    EXPECT_FALSE(platform::LocalLink::isServed(TProgramProfile::pressline().windowClass));
    EXPECT_TRUE(instanceLockFree()) << "the production program's lock is not its own";
    ASSERT_TRUE(QTest::qWaitFor([&] { return viewLine(window->page().handlerPage()).identified == 4; }, 20000));

    const auto before = folder_.systemLog().size();
    EXPECT_EQ(recovery.ExitInstance(), 0);
    const auto log = folder_.systemLog();
    EXPECT_TRUE(hasLine(log, "Recovery startup"));
    EXPECT_EQ(log.size(), before) << "no line at shut-down";
    EXPECT_FALSE(platform::LocalLink::isServed(profile.windowClass));
}

TEST_F(PresslineApp, AStartThatFindsTheLockTakenTouchesNothing) {
    TProgramInstance other(TProgramProfile::pressline(), {});
    ASSERT_TRUE(other.acquire());
    EXPECT_FALSE(app_.InitInstance(options_));
    EXPECT_EQ(app_.mainWindow(), nullptr);
    EXPECT_EQ(app_.ExitInstance(), 0);
    EXPECT_FALSE(hasLine(folder_.systemLog(), "Pressline")) << "neither start-up nor shut-down ran";
}

// A termination signal ends the program as closing its window: runs stopped and joined, the
// modified settings saved (no one is there to be asked), the link and the lock freed.
TEST_F(PresslineApp, ATerminationSignalStopsTheRunsSavesTheSettingsAndFreesEverything) {
    for (int i = 0; i < 4; ++i)
        folder_.arvolt().script(card_library::kOpenCardForUsb3, TSimulatedLine::path(i), "2 stop");
    ASSERT_TRUE(app_.InitInstance(options_));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view().identified == 4; }, 20000)) << view().waiting;
    page().production()->startAllSlots();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view().running == 4; }, 20000));
    TConfigManager::getInstance()->getVendor()->setUsbVid("FFFF");

    TMainWindow* window = app_.mainWindow();
    app_.endOnSignal(SIGTERM);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 20000));
    std::ifstream cfg(folder_.path() / "test.cfg");
    const std::string text((std::istreambuf_iterator<char>(cfg)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("USB_VID=FFFF"), std::string::npos) << text;
    EXPECT_TRUE(hasLine(folder_.systemLog(), "Ended by SIGTERM"));
    EXPECT_EQ(app_.ExitInstance(), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(folder_.arvolt().calls(card_library::kOpenCardForUsb3, TSimulatedLine::path(i)), 1);
    EXPECT_FALSE(platform::LocalLink::isServed(TProgramProfile::pressline().windowClass));
    EXPECT_TRUE(instanceLockFree());
}

// A log folder the lines cannot reach is said once at start-up, on stderr and in the window.
TEST_F(PresslineApp, ALogFolderThatCannotBeWrittenIsSaidAtStartUp) {
    {
        std::ifstream in(folder_.path() / "test.cfg");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string from = "LOG_PATH=" + (folder_.path() / "log").string();
        ASSERT_NE(text.find(from), std::string::npos);
        text.replace(text.find(from), from.size(), "LOG_PATH=" + (folder_.path() / "nolog").string());
        std::ofstream(folder_.path() / "test.cfg") << text;
    }
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(app_.InitInstance(options_));
    const std::string said = ::testing::internal::GetCapturedStderr();
    const std::string folder = (folder_.path() / "nolog").string();
    const std::string expected = "log folder " + folder + " does not exist";
    EXPECT_NE(app_.mainWindow()->startUpProblem().find(expected), std::string::npos)
        << app_.mainWindow()->startUpProblem();
    // On stderr by whichever says it first (a logger losing a line, or the start-up report).
    std::istringstream lines(said);
    int naming = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.find(folder) != std::string::npos) ++naming;
    EXPECT_EQ(naming, 1) << said;
}

// ---- Unattended run -----------------------------------------------------------------------------

// With --quit no one answers: a question takes its safe answer, said on stderr and in the
// system log. A hub of the port map that is gone: No, which closes the program, without the
// close prompt (its Cancel would keep the run open) and without saving: the configuration here
// counts as modified (no stored checksum), and its file stays as it was.
TEST_F(PresslineApp, AnUnattendedRunTakesTheSafeAnswerOfAQuestion) {
    std::ofstream(folder_.path() / "drives" / "c" / "corvane_port_map.cfg")
        << "[PORT_MAPPING]\r\nP03_HUB_NAME=old hub\r\nP03_HUB_PATH=hub-that-left\r\nP03_PORT=3\r\n";
    const auto readConfig = [&] {
        std::ifstream in(folder_.path() / "test.cfg");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string config = readConfig();
    options_.screenshot = folder_.path() / "shot.png";
    options_.quitAfterScreenshot = true;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(app_.InitInstance(options_));
    TMainWindow* window = app_.mainWindow();
    const bool closed = QTest::qWaitFor([&] { return !window->isVisible(); }, 20000);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(closed);
    EXPECT_NE(said.find("unattended run: \"Port mapping reset: Found the different hub. Reset port mapping?\" answered No"),
              std::string::npos)
        << said;
    EXPECT_TRUE(hasLine(folder_.systemLog(), "Reset port mapping?\" answered No"));
    EXPECT_EQ(said.find("Setup file has been modified"), std::string::npos) << said;
    EXPECT_EQ(app_.ExitInstance(), 0);
    EXPECT_EQ(readConfig(), config);
}

// A person who takes a while to answer: while the question is open the window's loop runs on,
// as under a modal box, and `whileOpen` looks at the line before the answer is given.
class SlowPrompts : public ui::IUserPrompts {
public:
    SlowPrompts(int answer, std::function<void()> whileOpen)
        : answer_(answer), whileOpen_(std::move(whileOpen)), previous_(ui::setUserPrompts(this)) {}
    ~SlowPrompts() override { ui::setUserPrompts(previous_); }
    int messageBox(const std::string& caption, const std::string&, unsigned) override {
        captions.push_back(caption);
        if (caption == "Port mapping reset") whileOpen_();
        return answer_;
    }
    ui::PickerChoice chooseFolder(const ui::FolderRequest&) override { return {}; }
    ui::PickerChoice chooseFile(const ui::FileRequest&) override { return {}; }

    std::vector<std::string> captions;

private:
    const int answer_;
    const std::function<void()> whileOpen_;
    ui::IUserPrompts* const previous_;
};

struct ResetQuestionCase {
    const char* name;
    int answer;
};

void PrintTo(const ResetQuestionCase& c, std::ostream* os) { *os << c.name; }

class PresslineResetQuestion : public PresslineApp, public ::testing::WithParamInterface<ResetQuestionCase> {
protected:
    int cardCalls() {
        int calls = 0;
        for (int i = 0; i < 4; ++i) calls += folder_.arvolt().calls(card_library::kOpenCardForUsb3, TSimulatedLine::path(i));
        return calls;
    }
};

// A hub of the port map is not on the line, automatic production on: the line is identified
// while the question is open, but no drive starts a run before the answer, by automatic
// production or a slot's delayed start. No closes the program with no run begun; after Yes the
// line is produced.
TEST_P(PresslineResetQuestion, NoDriveStartsARunBeforeTheAnswer) {
    const ResetQuestionCase& c = GetParam();
    std::ofstream(folder_.path() / "test.cfg", std::ios::app) << "[PRODUCTION]\r\nAUTO_PRODUCTION=1\r\n";
    std::ofstream(folder_.path() / "drives" / "c" / "corvane_port_map.cfg")
        << "[PORT_MAPPING]\r\nP03_HUB_NAME=old hub\r\nP03_HUB_PATH=hub-that-left\r\nP03_PORT=3\r\n";
    bool identifiedWhileOpen = false;
    int callsWhileOpen = -1;
    SlowPrompts prompts(c.answer, [&] {
        // Longer than automatic production's settling once the line is identified.
        identifiedWhileOpen = QTest::qWaitFor([&] { return view().identified == 4; }, 20000);
        QTest::qWait(3000);
        callsWhileOpen = cardCalls();
    });
    ASSERT_TRUE(app_.InitInstance(options_));
    TMainWindow* window = app_.mainWindow();
    if (c.answer == ui::kIdNo) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 30000));
        EXPECT_EQ(cardCalls(), 0);
        EXPECT_EQ(view().running, 0);
        EXPECT_TRUE(hasLine(folder_.systemLog(), "Closing: the port map "));
    } else {
        ASSERT_TRUE(QTest::qWaitFor([&] { return view().passed == 4 && view().running == 0; }, 30000)) << view().running;
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(folder_.arvolt().calls(card_library::kOpenCardForUsb3, TSimulatedLine::path(i)), 1) << i;
        EXPECT_TRUE(window->isVisible());
    }
    EXPECT_EQ(std::count(prompts.captions.begin(), prompts.captions.end(), "Port mapping reset"), 1) << "asked once";
    EXPECT_TRUE(identifiedWhileOpen);
    EXPECT_EQ(callsWhileOpen, 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, PresslineResetQuestion,
                         ::testing::Values(ResetQuestionCase{"No", ui::kIdNo}, ResetQuestionCase{"Yes", ui::kIdYes}),
                         [](const auto& info) { return std::string(info.param.name); });

// The time-out ends an unattended run whatever is open: a dialog no one closes goes with it.
// The line is not done by then (its runs go on until they are stopped).
TEST_F(PresslineApp, TheTimeOutEndsAnUnattendedRunThatADialogHolds) {
    folder_.arvolt().script(card_library::kOpenCardForUsb3, "*", "2 stop");
    options_.produce = true;
    options_.screenshot = folder_.path() / "shot.png";
    options_.quitAfterScreenshot = true;
    options_.timeout = 1s;
    ASSERT_TRUE(app_.InitInstance(options_));
    TMainWindow* window = app_.mainWindow();
    bool aboutEnded = false;
    QTimer::singleShot(0, window, [&] {
        window->showAbout();  // modal: returns only when the dialog goes
        aboutEnded = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return aboutEnded && !window->isVisible(); }, 60000));
    // The picture comes with the account, once the runs have ended.
    app_.ExitInstance();
    EXPECT_TRUE(std::filesystem::exists(folder_.path() / "shot.png"));
    EXPECT_EQ(app_.unattendedExitCode(), TProgramApp::kExitTimedOut);
}

// ---- Arguments ----------------------------------------------------------------------------------

struct ArgumentCase {
    const char* name;
    std::vector<std::string> args;
    bool accepted;
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class ArgumentTest : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ArgumentTest, AreAcceptedOrRefusedWithTheUsage) {
    const ArgumentCase& c = GetParam();
    std::string error;
    const auto options = TWinAppPressline::parseArguments(c.args, &error);
    EXPECT_EQ(options.has_value(), c.accepted);
    if (!c.accepted) {
        EXPECT_NE(error.find("usage: pressline"), std::string::npos) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentTest,
    ::testing::Values(ArgumentCase{"None", {}, true},
                      ArgumentCase{"Unattended", {"--sim", "--produce", "--screenshot", "a.png", "--quit", "--timeout", "900"}, true},
                      ArgumentCase{"ScreenshotWithoutFile", {"--screenshot"}, false},
                      ArgumentCase{"QuitWithoutScreenshot", {"--quit"}, false},
                      ArgumentCase{"TimeoutNotANumber", {"--timeout", "5s"}, false},
                      ArgumentCase{"TimeoutZero", {"--timeout", "0"}, false},
                      ArgumentCase{"Unknown", {"--fast"}, false},
                      ArgumentCase{"HelpBesideAnything", {"--fast", "--help"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Arguments, KeepTheirValues) {
    const auto options = TWinAppPressline::parseArguments({"--produce", "--screenshot", "shot.png", "--timeout", "42"}, nullptr);
    ASSERT_TRUE(options);
    EXPECT_TRUE(options->produce);
    EXPECT_FALSE(options->simulatedLine);
    EXPECT_EQ(options->screenshot, std::filesystem::absolute("shot.png"));
    EXPECT_EQ(options->timeout, 42s);
    EXPECT_FALSE(options->help);
    EXPECT_TRUE(TWinAppPressline::parseArguments({"--help"}, nullptr)->help);
}

}  // namespace
