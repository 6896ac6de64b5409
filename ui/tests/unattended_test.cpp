// What stands in for the person at the program: an unattended run's prompts (every question
// its safe answer, said on stderr and in the system log) and the termination signals turned
// into a call on the GUI thread.
#include <signal.h>
#include <unistd.h>

#include <QTest>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/system_logger.h"
#include "platform/tests/temp_folder.h"
#include "ui/termination_signals.h"
#include "ui/user_prompts.h"

namespace {

namespace fs = std::filesystem;

std::string logText(const fs::path& folder) {
    std::string text;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::ifstream in(entry.path());
        std::stringstream s;
        s << in.rdbuf();
        text += s.str();
    }
    return text;
}

TEST(UnattendedPrompts, EveryQuestionTakesItsSafeAnswerAndIsSaid) {
    platform::test_support::TempFolder log("corvane-unattended");
    TSystemLogger::instance().setFolder(log.path().string());
    // A question's lines read as sentences, and one with a choice says how to make it oneself.
    const std::string kYourself = ", the safe answer (to answer it yourself, run the program in a window without --quit)\n";
    struct Case {
        unsigned style;
        int answer;
        std::string said;
    };
    const Case cases[] = {
        {ui::kMbOk | ui::kMbIconError, ui::kIdOk, "answered OK\n"},
        {ui::kMbOkCancel, ui::kIdCancel, "answered Cancel" + kYourself},
        {ui::kMbYesNo | ui::kMbIconInformation, ui::kIdNo, "answered No" + kYourself},
        {ui::kMbYesNoCancel | ui::kMbIconQuestion, ui::kIdCancel, "answered Cancel" + kYourself},
    };
    {
        ui::TUnattendedPrompts prompts;
        EXPECT_EQ(&ui::userPrompts(), &prompts);
        for (const Case& c : cases) {
            ::testing::internal::CaptureStderr();
            EXPECT_EQ(ui::userPrompts().messageBox("Port mapping reset", "Found the different hub\nReset port mapping?",
                                                   c.style),
                      c.answer);
            const std::string said = ::testing::internal::GetCapturedStderr();
            EXPECT_NE(said.find("unattended run: \"Port mapping reset: Found the different hub. Reset port mapping?\" " +
                                c.said),
                      std::string::npos)
                << said;
        }
        ui::FileRequest file;
        file.title = "Load config file";
        ui::FolderRequest folder;
        folder.title = "Pre-copy folder";
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(ui::userPrompts().chooseFile(file).result, ui::kIdCancel);
        EXPECT_EQ(ui::userPrompts().chooseFolder(folder).result, ui::kIdCancel);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("\"Load config file\" cancelled"), std::string::npos) << said;
        EXPECT_NE(said.find("\"Pre-copy folder\" cancelled"), std::string::npos) << said;
    }
    EXPECT_NE(&ui::userPrompts(), nullptr);
    const std::string text = logText(log.path());
    EXPECT_NE(text.find("Reset port mapping?\" answered No"), std::string::npos) << text;
    TSystemLogger::instance().setFolder("");
}

// SIGTERM, SIGINT and SIGHUP reach the GUI thread in the order they came, one that came before
// anyone listened included (a program takes them before its application exists); SIGPIPE only
// fails the write to a reader that went away. The old handlers come back.
TEST(TerminationSignals, EndingSignalsReachTheGuiThreadAndAGoneReaderOnlyFailsTheWrite) {
    struct sigaction before {};
    ::sigaction(SIGTERM, nullptr, &before);
    std::vector<int> received;
    static std::atomic<int> atOnce{0};
    {
        ui::TTerminationSignals termination([] { ++atOnce; });
        ASSERT_TRUE(termination.active());
        ASSERT_EQ(::raise(SIGHUP), 0);
        EXPECT_EQ(atOnce.load(), 1) << "taken in the handler, before anyone listens";
        termination.listen([&](int signal) { received.push_back(signal); });
        ASSERT_EQ(::raise(SIGTERM), 0);
        ASSERT_EQ(::raise(SIGINT), 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() == 3; }, 10000));
        EXPECT_EQ(received, (std::vector<int>{SIGHUP, SIGTERM, SIGINT}));

        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        ::close(ends[0]);
        errno = 0;
        EXPECT_EQ(::write(ends[1], "x", 1), -1);
        EXPECT_EQ(errno, EPIPE);
        ::close(ends[1]);
    }
    struct sigaction after {};
    ::sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// Held from the program's load: a signal that comes before the handlers stand waits (the
// program goes on), and reaches them once they do; one the program's starter had blocked stays
// blocked.
TEST(TerminationSignals, ASignalHeldFromTheLoadReachesTheHandlersOnceTheyStand) {
    sigset_t starter, now;
    sigemptyset(&starter);
    sigaddset(&starter, SIGINT);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &starter, nullptr), 0);
    ui::TTerminationSignals::holdUntilTaken();
    ASSERT_EQ(::raise(SIGTERM), 0);  // would end the test where it stands, were it not held
    ASSERT_EQ(::raise(SIGINT), 0);
    static std::atomic<int> atOnce{0};
    std::vector<int> received;
    {
        ui::TTerminationSignals termination([] { ++atOnce; });
        ASSERT_TRUE(termination.active());
        EXPECT_EQ(atOnce.load(), 1) << "the held SIGTERM, the moment the handlers stand";
        termination.listen([&](int signal) { received.push_back(signal); });
        ASSERT_TRUE(QTest::qWaitFor([&] { return !received.empty(); }, 10000));
        QTest::qWait(50);
        EXPECT_EQ(received, std::vector<int>{SIGTERM}) << "SIGINT stays with the starter's block";
        ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &now), 0);
        EXPECT_FALSE(sigismember(&now, SIGTERM));
        EXPECT_FALSE(sigismember(&now, SIGHUP));
        EXPECT_TRUE(sigismember(&now, SIGINT));
        // The starter's block lifted: it comes as any signal does.
        ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &starter, nullptr), 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() == 2; }, 10000));
        EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGINT}));
    }
}

}  // namespace
