// The whole line: a fake handler machine on loopback drives Pressline (in this process, offscreen,
// on a simulated line with scripted card libraries) through the bridge program (its own process,
// as Pressline finds it in the program folder): the greeting, a start by mask answered with the
// sixteen slot states when the started slots end, a stop, and an exit while slots run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <QTest>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "config/config_manager.h"
#include "frame_test_support.h"
#include "mainwindow/line_watch.h"
#include "mainwindow/main_window.h"
#include "platform/local_link.h"
#include "platform/process_start.h"
#include "platform/usb_topology.h"
#include "pressline/app_pressline.h"
#include "setup/bridge_program.h"
#include "velmar/dialog_velmar.h"
#include "velmar_test_support.h"

namespace {

namespace fs = std::filesystem;
using frametest::Cards;
using frametest::TProgramFolder;
using frametest::TSimulatedLine;

constexpr const char* kDictionary =
    "[STATUS]\r\nSTATUS_COUNT=5\r\nSTATUS_SPACE_EN=1\r\nSTATUS_00=EMPTY\r\nSTATUS_01=IDLE\r\nSTATUS_02=PASS\r\n"
    "STATUS_03=SKIP\r\nSTATUS_04=FAIL\r\nHELLO=[HELLO]\r\n"
    "[COMMANDS]\r\nCOMMAND_COUNT=4\r\nCOMMAND_PREFIX=[\r\nCOMMAND_SUFFIX=]\r\n"
    "COMMAND_NAME_00=START\r\nCOMMAND_OP_00=2\r\nCOMMAND_RESPOND_00=START_OK\r\n"
    "COMMAND_NAME_01=STOP\r\nCOMMAND_OP_01=3\r\nCOMMAND_RESPOND_01=STOP_OK\r\n"
    "COMMAND_NAME_02=EXIT\r\nCOMMAND_OP_02=4\r\nCOMMAND_RESPOND_02=BYE\r\n"
    "COMMAND_NAME_03=PING\r\nCOMMAND_OP_03=1\r\nCOMMAND_RESPOND_03=PONG\r\n";

void append(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::app | std::ios::binary) << text; }

// The day's lines of the logs in `folder`.
std::string readLogs(const fs::path& folder) {
    std::string text;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().extension() == ".log") text += std::string(std::istreambuf_iterator<char>(std::ifstream(e.path()).rdbuf()), {});
    return text;
}

// A program folder with four drives on the line, AUTO_HANDLER CATALOG 4 pointing at the fake
// handler, and the bridge program in it; the system log in a folder LOG_PATH names from the
// program folder.
class VelmarLineTest : public ::testing::Test {
protected:
    VelmarLineTest() : line_(folder_, 4) {
        const fs::path root = folder_.path();
        fs::create_directories(root / "line-log");
        append(root / "test.cfg", "[OTHERS]\r\nLOG_PATH=line-log"
                                  "\r\n[AUTO_HANDLER]\r\nCATALOG=4\r\nIP=127.0.0.1\r\nPORT=" +
                                      std::to_string(handler_.port()) + "\r\n");
        append(root / "default.ini", "[DATA_SOURCE]\r\nAUTO_HANDLER_DICTIONARY=velmar.ini\r\n");
        std::ofstream(root / "velmar.ini", std::ios::binary) << kDictionary;
        // The bridge as Pressline finds it in its folder, reading this folder's files.
        const fs::path bridge = fs::path(std::getenv("CORVANE_BIN_DIR")) / "velmar";
        std::ofstream(root / "velmar") << "#!/bin/sh\nexec '" << bridge.string() << "' --program-folder '"
                                        << root.string() << "' --screenshot '" << shot().string() << "'\n";
        fs::permissions(root / "velmar", fs::perms::owner_all);
        platform::setUsbTopologySource(line_.topology());
        options_.showSplash = false;
    }
    ~VelmarLineTest() override {
        app_.ExitInstance();
        if (bridgePid_ > 0 && !bridgeEnded()) {
            ::kill(bridgePid_, SIGKILL);
            ::waitpid(bridgePid_, nullptr, 0);
        }
        platform::setUsbTopologySource(nullptr);
    }

    fs::path shot() const { return folder_.path() / "velmar.png"; }
    TLineView view() { return viewLine(app_.mainWindow()->page().handlerPage()); }

    // Starts the bridge first, so that Pressline's own start of it finds it running and its
    // announcement needs no retry.
    void startBridge() {
        const auto started = platform::startProcess(folder_.path() / "velmar", {}, platform::ProcessOptions::noWait());
        ASSERT_TRUE(started.started) << started.error;
        bridgePid_ = started.pid;
        ASSERT_TRUE(QTest::qWaitFor([] { return platform::LocalLink::isServed(TDialogVelmar::kWindowClass); }, 20000));
    }
    bool bridgeEnded() {
        int status = 0;
        const pid_t got = ::waitpid(bridgePid_, &status, WNOHANG);
        if (got == bridgePid_) {
            bridgeStatus_ = status;
            bridgePid_ = -1;
            return true;
        }
        return got < 0;  // already reaped by the process starter
    }
    // Sends a command afresh and waits for the end of its reply.
    bool answered(const char* command) {
        handler_.clearReceived();
        handler_.send(command);
        return handler_.waitFor("]");
    }
    // A status of -1 was taken by the process starter and is not known here.
    static bool exitedCleanly(int status) { return status == -1 || (WIFEXITED(status) && WEXITSTATUS(status) == 0); }
    void startLine() {
        ASSERT_TRUE(app_.InitInstance(options_));
        ASSERT_TRUE(handler_.waitFor("[HELLO]")) << "the main window announced the handler; the bridge greets";
        // Pressline started the bridge too: that second one ends at once and touches nothing. Waited
        // for, so that one still loading cannot take over once the test's bridge has gone.
        const pid_t second = bridgeProgramPid();
        ASSERT_GT(second, 0);
        int status = -1;
        ASSERT_TRUE(QTest::qWaitFor([&] { return ::waitpid(second, &status, WNOHANG) != 0; }, 20000));
        EXPECT_TRUE(exitedCleanly(status)) << status;
        ASSERT_TRUE(QTest::qWaitFor([&] { return view().identified == 4; }, 20000)) << view().waiting;
        handler_.clearReceived();
    }

    TProgramFolder folder_{Cards::Full};
    TSimulatedLine line_;
    TFakeHandler handler_;
    TWinAppPressline::Options options_;
    TWinAppPressline app_;
    pid_t bridgePid_ = -1;
    int bridgeStatus_ = -1;
};

TEST_F(VelmarLineTest, AHandlerDrivesABatchThroughTheBridgeAndGetsTheSixteenSlotStatesThenStops) {
    folder_.arvolt().script(card_library::kOpenCardForUsb3, TSimulatedLine::path(0), "2 200");
    folder_.arvolt().script(card_library::kOpenCardForUsb3, TSimulatedLine::path(1), "2 err=6002 -5");
    folder_.arvolt().script(card_library::kOpenCardForUsb3, TSimulatedLine::path(3), "2 gate=1 200");
    startBridge();
    startLine();
    EXPECT_TRUE(platform::LocalLink::isServed(TDialogVelmar::kWindowClass)) << "the first bridge serves on";

    // Slots 1, 2 and 4 start; 3 has a device but is not asked for; 5 is asked for without one.
    handler_.send("[START 1101100000000000]");
    ASSERT_TRUE(QTest::qWaitFor([&] { return view().running >= 1 && folder_.arvolt().calls(card_library::kOpenCardForUsb3, TSimulatedLine::path(3)) == 1; }, 20000));
    EXPECT_EQ(handler_.received(), "") << "no reply while a started slot runs";
    folder_.arvolt().openGate(1);
    ASSERT_TRUE(handler_.waitFor("]"));
    EXPECT_EQ(handler_.received(), "[START_OK PASS FAIL IDLE PASS SKIP EMPTY EMPTY EMPTY EMPTY EMPTY EMPTY EMPTY EMPTY "
                                   "EMPTY EMPTY EMPTY ]");
    EXPECT_EQ(folder_.arvolt().calls(card_library::kOpenCardForUsb3, TSimulatedLine::path(2)), 0);

    handler_.clearReceived();
    handler_.send("[STOP]");
    ASSERT_TRUE(handler_.waitFor("[STOP_OK]"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return view().devices == 0; }, 20000)) << "every drive was ejected";

    // A start after the stop starts no drive: Pressline reports it inside the start's own send,
    // and it is answered all the same.
    ASSERT_TRUE(answered("[START 11]"));
    EXPECT_EQ(handler_.received(), "[START_OK SKIP SKIP EMPTY EMPTY EMPTY EMPTY EMPTY EMPTY EMPTY EMPTY EMPTY EMPTY "
                                   "EMPTY EMPTY EMPTY EMPTY ]");

    // Pressline's exit closes the bridge's window, though this Pressline did not start it: the
    // program exits.
    EXPECT_EQ(app_.ExitInstance(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridgeEnded(); }, 20000));
    EXPECT_TRUE(exitedCleanly(bridgeStatus_)) << bridgeStatus_;
    EXPECT_FALSE(platform::LocalLink::isServed(TDialogVelmar::kWindowClass));
    // One system log: the bridge's lines are in the day's file of LOG_PATH, beside Pressline's.
    const std::string logged = readLogs(folder_.path() / "line-log");
    EXPECT_NE(logged.find("Pressline startup"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Bridge program: Handler dictionary velmar.ini: 4 commands"), std::string::npos) << logged;
    EXPECT_EQ(readLogs(folder_.path() / "log").find("Bridge program"), std::string::npos);
    // VELMAR_SHOT keeps the bridge's picture of the batch for a person to look at.
    ASSERT_TRUE(fs::exists(shot()));
    if (const char* keep = std::getenv("VELMAR_SHOT")) fs::copy_file(shot(), keep, fs::copy_options::overwrite_existing);
}

// A start of no slot is the handler's look at the slots: answered at once, with the slots as
// they are, while a start of a slow drive waits; that start is answered with its own run after.
TEST_F(VelmarLineTest, AStartOfNoSlotIsAnsweredAtOnceWhileAStartWaitsForItsSlot) {
    folder_.arvolt().script(card_library::kOpenCardForUsb3, TSimulatedLine::path(0), "2 gate=1 200");
    startBridge();
    startLine();
    handler_.send("[START 1]");
    ASSERT_TRUE(QTest::qWaitFor([&] { return folder_.arvolt().calls(card_library::kOpenCardForUsb3, TSimulatedLine::path(0)) == 1; }, 20000));
    ASSERT_TRUE(answered("[START 0]"));
    EXPECT_EQ(handler_.received(), "[START_OK IDLE IDLE IDLE IDLE EMPTY EMPTY EMPTY EMPTY EMPTY EMPTY EMPTY EMPTY EMPTY "
                                   "EMPTY EMPTY EMPTY ]")
        << "slot 1 runs";
    handler_.clearReceived();
    folder_.arvolt().openGate(1);
    ASSERT_TRUE(handler_.waitFor("]"));
    EXPECT_EQ(handler_.received(), "[START_OK PASS IDLE IDLE IDLE EMPTY EMPTY EMPTY EMPTY EMPTY EMPTY EMPTY EMPTY EMPTY "
                                   "EMPTY EMPTY EMPTY ]");
    ASSERT_TRUE(answered("[START]"));
    EXPECT_EQ(handler_.received(), "[START_OK PASS IDLE IDLE IDLE EMPTY EMPTY EMPTY EMPTY EMPTY EMPTY EMPTY EMPTY EMPTY "
                                   "EMPTY EMPTY EMPTY ]");
}

TEST_F(VelmarLineTest, AnExitWhileSlotsRunClosesPresslineThroughItsOwnExitAndEndsTheBridge) {
    folder_.arvolt().script(card_library::kOpenCardForUsb3, TSimulatedLine::path(0), "2 200");
    folder_.arvolt().script(card_library::kOpenCardForUsb3, TSimulatedLine::path(2), "2 stop");
    startBridge();
    startLine();
    handler_.send("[START 101]");
    ASSERT_TRUE(QTest::qWaitFor([&] { return view().running == 1 && view().passed == 1; }, 20000));

    handler_.send("[EXIT]");
    TMainWindow* window = app_.mainWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 20000)) << "closed without a prompt";
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridgeEnded(); }, 20000));
    EXPECT_TRUE(exitedCleanly(bridgeStatus_)) << bridgeStatus_;
    EXPECT_TRUE(fs::exists(shot())) << "the bridge saved its window as it ended";
    EXPECT_EQ(handler_.received(), "") << "the exit is not answered";

    // The rest of Pressline's exit: the running slot is stopped and joined before anything goes.
    EXPECT_EQ(app_.ExitInstance(), 0);
    EXPECT_EQ(folder_.arvolt().calls(card_library::kOpenCardForUsb3, TSimulatedLine::path(2)), 1);
    EXPECT_FALSE(platform::LocalLink::isServed(TDialogVelmar::kWindowClass));
}

TEST_F(VelmarLineTest, PresslinesExitClosesTheBridgeWhateverTheCatalogAndTheNextPresslineStartsItAgain) {
    startBridge();
    startLine();
    handler_.send("[START 1]");
    ASSERT_TRUE(handler_.waitFor("[START_OK PASS "));

    // The catalog changed away from the bridge before the exit: its window is still closed.
    TConfigManager::getInstance()->getAutoHandler()->setCatalog(1);
    EXPECT_EQ(app_.ExitInstance(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridgeEnded(); }, 20000));
    ASSERT_TRUE(QTest::qWaitFor([] { return !platform::LocalLink::isServed(TDialogVelmar::kWindowClass); }, 20000));

    // A new Pressline (the saved catalog is still 4) starts its own bridge, which comes to serve
    // the link, connects and drives it.
    handler_.clearReceived();
    ASSERT_TRUE(app_.InitInstance(options_));
    const pid_t restarted = bridgeProgramPid();
    ASSERT_GT(restarted, 0);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !platform::LocalLink::windowOfProcess(TDialogVelmar::kWindowClass, restarted).empty(); }, 20000));
    // Pressline looks for it three times, 500 ms apart, and the program may still be loading then
    // (a loaded machine): the address record then went to no one, and is announced again here.
    TMainWindowBridge& bridge = app_.mainWindow()->bridge();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge.waitingRecords() == 0; }, 20000)) << "the search ended";
    if (!bridge.bridgeWindow()) bridge.announceHandler();
    ASSERT_TRUE(handler_.waitFor("[HELLO]"));
    EXPECT_EQ(handler_.connections(), 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view().identified + view().passed == 4; }, 20000));
    ASSERT_TRUE(answered("[START 01]"));
    EXPECT_EQ(handler_.received(), "[START_OK IDLE PASS IDLE IDLE EMPTY EMPTY EMPTY EMPTY EMPTY EMPTY EMPTY EMPTY "
                                   "EMPTY EMPTY EMPTY EMPTY ]");
    EXPECT_EQ(app_.ExitInstance(), 0);
    EXPECT_TRUE(QTest::qWaitFor([] { return !platform::LocalLink::isServed(TDialogVelmar::kWindowClass); }, 20000));
}

}  // namespace
