// Checkline as a program on a simulated line (offscreen): its window, Setup tab and checks, its
// shut-down, and the one lock it shares with Pressline: whichever of the two starts second only
// brings the running one's window forward and ends, as a start that did not happen (exit code 1).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <QTabWidget>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "checkline/checkline_profile.h"
#include "checkline/checkline_program.h"
#include "frame_test_support.h"
#include "mainwindow/line_watch.h"
#include "mainwindow/main_window.h"
#include "mainwindow/production_main_page.h"
#include "platform/local_link.h"
#include "platform/process_start.h"
#include "platform/usb_topology.h"
#include "pressline/app_pressline.h"
#include "setup/dialog_setting.h"
#include "setup/dialog_setting_production.h"

namespace {

using frametest::Cards;
using frametest::TProgramFolder;
using frametest::TSimulatedLine;

bool hasLine(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// A program folder that asks for the QC Check Item tab, with a line of four drives attached.
class ProgramOnLine : public ::testing::Test {
protected:
    ProgramOnLine() : line_(folder_, 4) {
        std::ofstream(folder_.path() / "test.cfg", std::ios::app) << "[OTHERS]\r\nLOG_PATH=" << (folder_.path() / "log").string()
                                                                   << "\r\n";
        platform::setUsbTopologySource(line_.topology());
        options_.showSplash = false;
    }
    ~ProgramOnLine() override {
        if (app_) app_->ExitInstance();
        platform::setUsbTopologySource(nullptr);
    }
    TLineView view() { return viewLine(app_->mainWindow()->page().handlerPage()); }

    TProgramFolder folder_{Cards::Full, "EnableQcInMp=1\r\n"};
    TSimulatedLine line_;
    TProgramApp::Options options_;
    std::unique_ptr<TProgramApp> app_;
};

TEST_F(ProgramOnLine, ChecksTheLineWithItsOwnWindowAndSetupAndLeavesNoShutDownLine) {
    app_ = std::make_unique<TWinAppCheckline>();
    ASSERT_TRUE(app_->InitInstance(options_));
    TMainWindow* window = app_->mainWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->windowTitle().startsWith("Corvane Checkline: test.cfg")) << window->windowTitle().toStdString();
    EXPECT_TRUE(platform::LocalLink::isServed(checkline::programProfile().windowClass));
    EXPECT_TRUE(hasLine(folder_.systemLog(), "Checkline startup"));

    // Six Setup tabs whatever EnableQcInMp says, the Production page in its checking form.
    TDialogSetting* setup = window->setupDialog();
    ASSERT_NE(setup, nullptr);
    setup->initDialog();
    EXPECT_EQ(setup->tabs()->count(), 6);
    ASSERT_NE(setup->production(), nullptr);
    EXPECT_NE(setup->production()->item(1336), nullptr);
    EXPECT_FALSE(setup->production()->item(1325)->isEnabled());

    ASSERT_TRUE(QTest::qWaitFor([&] { return view().identified == 4; }, 20000)) << view().waiting;
    folder_.arvolt().script(card_library::kQcCardForUsb3, TSimulatedLine::path(2), "10 err=6301 -5");
    app_->mainWindow()->page().startAll();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view().passed == 3 && view().failed == 1; }, 20000));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(folder_.arvolt().calls(card_library::kQcCardForUsb3, TSimulatedLine::path(i)), 1) << i;
        EXPECT_EQ(folder_.arvolt().calls(card_library::kOpenCardForUsb3, TSimulatedLine::path(i)), 0) << i;
    }

    const auto logBefore = folder_.systemLog().size();
    EXPECT_EQ(app_->ExitInstance(), 0);
    EXPECT_FALSE(platform::LocalLink::isServed(checkline::programProfile().windowClass));
    EXPECT_EQ(folder_.systemLog().size(), logBefore);
}

// One program runs, minimised; the other is started as a process: it ends at once and the
// running window comes forward, keeping its lock and link.
struct TogetherCase {
    const char* name;
    bool checklineRuns;
    const char* secondProgram;
};

void PrintTo(const TogetherCase& c, std::ostream* os) { *os << c.name; }

class StartedTogether : public ProgramOnLine, public ::testing::WithParamInterface<TogetherCase> {};

TEST_P(StartedTogether, TheSecondOnlyBringsTheFirstForward) {
    const TogetherCase& c = GetParam();
    if (c.checklineRuns)
        app_ = std::make_unique<TWinAppCheckline>();
    else
        app_ = std::make_unique<TWinAppPressline>();
    ASSERT_TRUE(app_->InitInstance(options_));
    TMainWindow* window = app_->mainWindow();
    window->showMinimized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isMinimized(); }, 5000));
    const auto logBefore = folder_.systemLog().size();

    const auto second = platform::startProcess(std::filesystem::path(std::getenv("CORVANE_BIN_DIR")) / c.secondProgram,
                                               {}, platform::ProcessOptions::noWait());
    ASSERT_TRUE(second.started);
    int status = -1;
    ASSERT_TRUE(QTest::qWaitFor([&] { return ::waitpid(second.pid, &status, WNOHANG) == second.pid; }, 20000));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << ": it did not start";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isMinimized(); }, 5000));

    EXPECT_EQ(app_->mainWindow(), window);
    EXPECT_TRUE(platform::LocalLink::isServed(app_->profile().windowClass));
    const auto log = folder_.systemLog();
    EXPECT_FALSE(hasLine({log.begin() + std::ptrdiff_t(logBefore), log.end()}, "startup"));
}

INSTANTIATE_TEST_SUITE_P(Table, StartedTogether,
                         ::testing::Values(TogetherCase{"ChecklineRunsPresslineStarts", true, "pressline"},
                                           TogetherCase{"PresslineRunsChecklineStarts", false, "checkline"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
