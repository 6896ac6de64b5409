// The bridge program as its own process, ended by a signal while Pressline takes its records and
// never answers them, or while the handler machine floods it with line noise: it ends at once, not
// after a wait for each start or once the noise is read, and says in the system log what it leaves
// unsent. Its start: the dictionary read before the link is served, and a link it cannot serve.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <QTest>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>

#include "handler/bridge/bridge_record_io.h"
#include "handler/host/tests/link_test_support.h"
#include "platform/captured_run.h"
#include "platform/process_start.h"
#include "platform/tests/link_owner.h"
#include "platform/tests/temp_folder.h"
#include "velmar/dialog_velmar.h"
#include "velmar_test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::LinkMessage;
using platform::LinkPeerRef;
using platform::LocalLink;

constexpr const char* kDictionary =
    "[STATUS]\r\nSTATUS_COUNT=5\r\nSTATUS_00=N\r\nSTATUS_01=B\r\nSTATUS_02=P\r\nSTATUS_03=S\r\nSTATUS_04=F\r\n"
    "HELLO=<HELLO>\r\n[COMMANDS]\r\nCOMMAND_COUNT=2\r\nCOMMAND_PREFIX=<\r\nCOMMAND_SUFFIX=>\r\n"
    "COMMAND_NAME_00=START\r\nCOMMAND_OP_00=2\r\nCOMMAND_RESPOND_00=START_OK\r\n"
    "COMMAND_NAME_01=STOP\r\nCOMMAND_OP_01=3\r\nCOMMAND_RESPOND_01=STOP_OK\r\n";

class VelmarSignalTest : public ::testing::Test {
protected:
    VelmarSignalTest() {
        ::setenv("CORVANE_RUNTIME_DIR", (folder_.path() / "run").c_str(), 1);
        fs::create_directories(folder_.path() / "log");
        std::ofstream(folder_.path() / "default.ini", std::ios::binary)
            << "[DATA_SOURCE]\r\nAUTO_HANDLER_DICTIONARY=dict.ini\r\n";
        std::ofstream(folder_.path() / "dict.ini", std::ios::binary) << kDictionary;
    }
    ~VelmarSignalTest() override {
        if (pid_ > 0 && !ended()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::unsetenv("CORVANE_RUNTIME_DIR");
    }
    bool ended() {
        const pid_t got = ::waitpid(pid_, &status_, WNOHANG);
        if (got == pid_) pid_ = -1;
        return got == pid_ || pid_ < 0 || got < 0;
    }

    // Starts the bridge program and waits until it serves its link.
    void startServing() {
        const auto started = platform::startProcess(fs::path(std::getenv("CORVANE_BIN_DIR")) / "velmar",
                                                    {"--program-folder", folder_.path().string()},
                                                    platform::ProcessOptions::noWait());
        ASSERT_TRUE(started.started) << started.error;
        pid_ = started.pid;
        ASSERT_TRUE(QTest::qWaitFor([] { return LocalLink::isServed(TDialogVelmar::kWindowClass); }, 20000));
    }
    // Starts the bridge program and gives it the handler machine's address, as Pressline does.
    void startBridge(platform::test_support::LinkOwner& main) {
        ASSERT_NO_FATAL_FAILURE(startServing());
        TBridgeRecord announce{};
        announce.setCommand(kBridgeAnnounceAddress);
        const std::uint8_t loopback[4] = {127, 0, 0, 1};
        std::copy(loopback, loopback + 4, announce.ipv4());
        announce.setPort(handler_.port());
        ASSERT_TRUE(main.onOwner([&](LocalLink& link) {
            const LinkPeerRef bridge = link.connectTo(TDialogVelmar::kWindowClass);
            return bridge && link.post(bridge, bridgeMessage(announce));
        }));
        ASSERT_TRUE(handler_.waitFor("<HELLO>"));
    }

    platform::test_support::TempFolder folder_{"velmar-signal"};
    TFakeHandler handler_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// Pressline's window takes every record and answers none (its thread is stuck): each start the
// bridge sends waits for an answer that never comes, with thousands more queued behind it, most
// of them still unread when the signal comes.
TEST_F(VelmarSignalTest, SigtermEndsTheBridgeAtOnceWhilePresslineNeverAnswersAndSaysWhatIsLeftUnsent) {
    std::mutex lock;
    std::condition_variable changed;
    int records = 0;
    bool answering = false;
    platform::test_support::LinkOwner main([&](LocalLink&, const LinkMessage&, const LinkPeerRef&, int) -> std::int64_t {
        std::unique_lock<std::mutex> guard(lock);
        ++records;
        changed.notify_all();
        changed.wait(guard, [&] { return answering; });
        return 1;
    });
    const auto answerAgain = [&] {
        std::lock_guard<std::mutex> guard(lock);
        answering = true;
        changed.notify_all();
    };
    ASSERT_TRUE(main.onOwner([](LocalLink& link) { return link.listen(TDialogVelmar::kMainWindowClass); }));
    startBridge(main);

    std::string starts;
    for (int n = 0; n < 2000; ++n) starts += "<START 1>";
    handler_.send(starts);
    {
        // The first start reached Pressline: the bridge waits for an answer that never comes.
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(20), [&] { return records > 0; }));
    }
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ended(); }, 20000)) << "one wait of 5 s a start would take hours";
    EXPECT_TRUE(WIFEXITED(status_) && WEXITSTATUS(status_) == 0) << status_;
    answerAgain();

    const std::string log = handler_test::logText(folder_.path() / "log");
    std::smatch said;
    ASSERT_TRUE(std::regex_search(log, said, std::regex("Ending on SIGTERM; left unsent: (.*)"))) << log;
    // Every command the handler sent is counted, those still unread in the connection too.
    EXPECT_EQ(said[1].str(), "1999 commands of the handler machine not carried out; 1 start Pressline has not reported "
                             "(no reply goes to the handler machine)");
    EXPECT_EQ(handler_.received().find("START_OK"), std::string::npos) << "no start was answered";
    EXPECT_EQ(log.find("not yet taken by Pressline"), std::string::npos) << "no line a start: " << log;
}

// A handler machine that sends megabytes of random bytes, faster than the bridge lists them: however
// many wait, a signal is taken between two blocks.
TEST_F(VelmarSignalTest, SigtermEndsTheBridgeAtOnceWhileTheHandlerMachineFloodsItWithLineNoise) {
    platform::test_support::LinkOwner main([](LocalLink&, const LinkMessage&, const LinkPeerRef&, int) -> std::int64_t { return 1; });
    ASSERT_TRUE(main.onOwner([](LocalLink& link) { return link.listen(TDialogVelmar::kMainWindowClass); }));
    startBridge(main);

    std::mt19937 random(7);
    std::string noise(8 << 20, '\0');
    for (char& byte : noise) byte = static_cast<char>(random());
    handler_.send(noise);
    // The bridge has read some of the noise: its list of received texts is full.
    QTest::qWait(8000);
    ASSERT_FALSE(ended()) << status_;
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ended(); }, 20000)) << "the signal waits for the noise to be read";
    EXPECT_TRUE(WIFEXITED(status_) && WEXITSTATUS(status_) == 0) << status_;
    EXPECT_NE(handler_test::logText(folder_.path() / "log").find("Ending on SIGTERM"), std::string::npos);
}

// A dictionary without commands (missing, naming none, or cut short) is said at the start, before
// the link is served: once Pressline can reach the bridge, its dictionary is read and what it holds
// is in the system log.
TEST_F(VelmarSignalTest, ABridgeServesItsLinkOnlyWithItsDictionaryReadAndSaysWhenItHasNoCommands) {
    struct Case {
        const char* what;
        const char* dictionary;  // null: no file
        const char* said;
    };
    const Case cases[] = {
        {"no file", nullptr, "has no commands ("},
        {"no commands", "[COMMANDS]\r\nCOMMAND_PREFIX=<\r\n", "has no commands (COMMAND_COUNT is 0 or missing)"},
        {"two commands", kDictionary, "dict.ini: 2 commands, 5 status texts"},
        {"cut short", "[STATUS]\r\nSTATUS_COUNT=1\r\nSTATUS_00=N\r\n[COMMANDS]\r\nCOMMAND_COUNT=2\r\nCOMMAND_PREFIX=<\r\n"
                      "COMMAND_SUFFIX=>\r\nCOMMAND_NAME_00=START\r\nCOMMAND_OP_00=2\r\nCOMMAND_RESPOND_00=START_OK\r\n"
                      "COMMAND_NAME_01=STOP\r\nCOMMAND_OP_01=3\r\n",
         "Handler dictionary dict.ini is not loaded: [COMMANDS] COMMAND_RESPOND_01 is missing (each entry up to its "
         "COUNT needs its keys): every text from the handler machine goes unanswered; mend the file and start the "
         "bridge program again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder_.path() / "log");
        fs::create_directories(folder_.path() / "log");
        fs::remove(folder_.path() / "dict.ini");
        if (c.dictionary) std::ofstream(folder_.path() / "dict.ini", std::ios::binary) << c.dictionary;
        ASSERT_NO_FATAL_FAILURE(startServing());
        const std::string log = handler_test::logText(folder_.path() / "log");
        EXPECT_NE(log.find(c.said), std::string::npos) << log;
        ASSERT_EQ(::kill(pid_, SIGTERM), 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return ended(); }, 20000));
        pid_ = -1;
    }
}

// Something else standing where the bridge's link goes keeps it from serving Pressline: that is
// a start that failed, said with what to do, not an end of the bridge's work.
TEST_F(VelmarSignalTest, ABridgeThatCannotServeItsLinkSaysSoAndEndsWithAFailure) {
    const fs::path linkPlace = folder_.path() / "run" / (std::string(TDialogVelmar::kWindowClass) + ".link");
    fs::create_directories(linkPlace);
    fs::permissions(linkPlace.parent_path(), fs::perms::owner_all);
    platform::CaptureOptions options;
    options.environment = platform::environmentWithout("QT_QPA_PLATFORM");
    options.environment.push_back("QT_QPA_PLATFORM=offscreen");
    const auto run = platform::runCaptured(fs::path(std::getenv("CORVANE_BIN_DIR")) / "velmar",
                                           {"--program-folder", folder_.path().string()}, options);
    ASSERT_TRUE(run.started) << run.errors;
    EXPECT_EQ(run.exitCode, 1) << run.errors;
    EXPECT_NE(run.errors.find("velmar: did not start: "), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find("(exit code 1)"), std::string::npos) << run.errors;
}

}  // namespace
