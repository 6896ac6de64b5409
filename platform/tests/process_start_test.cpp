/*
 * Starts a small helper program through startProcess and checks both what comes back and what the
 * child received. The fixture's run() supplies the helper's path and a 60 s limit; the helper's
 * first argument picks what it does, and it answers by exit status or by a file in the test's temp
 * folder. Tests whose child outlives the call also check that it gets reaped. splitCommandLine is
 * checked apart, from a table, without starting a process.
 */
#include "platform/process_start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>
#include "temp_folder.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ProcessOptions;

namespace {

// The helper is expected beside the test binary, and the link in /proc gives an absolute path,
// which startProcess demands, whatever the current directory.
fs::path helperProgram() {
    return fs::read_symlink("/proc/self/exe").parent_path() / "platform_process_start_helper";
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Gives the same "<dev>:<ino>" text as the helper's stdio mode, so descriptors of parent and child
// can be compared as strings; the two formats must change together.
std::string identity(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return "closed";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

class ProcessStartTest : public ::testing::Test {
protected:
    platform::ProcessResult run(const std::vector<std::string>& args,
                                ProcessOptions opts = ProcessOptions::waitAtMost(60s)) {
        return platform::startProcess(helperProgram(), args, opts);
    }
    platform::test_support::TempFolder temp_{"corvane-proc"};
    // Initialised from temp_, so it has to stay declared after it.
    const fs::path root_ = temp_.path();
};

TEST_F(ProcessStartTest, ReportsTheExitCode) {
    // 255 is the largest status a parent gets back, since only the low eight bits of an exit
    // status are kept.
    for (int code : {0, 1, 3, 42, 255}) {
        auto r = run({"exit", std::to_string(code)});
        EXPECT_TRUE(r.started && r.finished && !r.timedOut) << r.error;
        EXPECT_EQ(r.exitCode, code);
        EXPECT_GT(r.pid, 0);
    }
    // Waiting without a bound is a plain wait.
    auto r = run({"exit", "7"}, ProcessOptions::waitUntilDone());
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 7);
}

TEST_F(ProcessStartTest, ASignalThatEndsTheProgramIsReported) {
    auto r = run({"raise"});
    ASSERT_TRUE(r.finished) << r.error;
    // The shell's convention: SIGTERM is 15, so 143 is expected.
    EXPECT_EQ(r.exitCode, 128 + SIGTERM);
    EXPECT_NE(r.error.find("signal 15"), std::string::npos) << r.error;
}

TEST_F(ProcessStartTest, PassesArgumentsLiterallyWithoutAShell) {
    const fs::path out = root_ / "args.bin";
    // A shell would expand, split or run many of these: the touch one would leave the file pwned,
    // looked for at the end, and an unquoted empty string would vanish.
    const std::vector<std::string> given = {
        "two words", "$HOME", "; touch " + (root_ / "pwned").string(), "`id`", "$(id)",
        "'single'", "\"double\"", "*", "a\\b", "", "x > y", "tab\there", "new\nline"};
    std::vector<std::string> args = {"args", out.string()};
    args.insert(args.end(), given.begin(), given.end());
    auto r = run(args);
    ASSERT_TRUE(r.finished) << r.error;
    ASSERT_EQ(r.exitCode, 0);

    std::vector<std::string> received;
    std::string text = readFile(out);
    // Each argument ends in a NUL, so the bytes a, NUL, NUL, b, NUL yield "a", "" and "b", and an
    // empty argument is not lost.
    for (std::size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos;
         start = end + 1)
        received.push_back(text.substr(start, end - start));
    EXPECT_EQ(received, given);
    EXPECT_FALSE(fs::exists(root_ / "pwned"));
}

TEST_F(ProcessStartTest, RefusesRelativePathsAndReportsMissingPrograms) {
    // The third name is the real helper's, which would start from its own folder, so being
    // relative is reason enough for refusal.
    for (const char* program : {"sleep", "bin/sleep", "./platform_process_start_helper", ""}) {
        auto r = platform::startProcess(program, {"1"}, ProcessOptions::waitUntilDone());
        EXPECT_FALSE(r.started) << program;
        EXPECT_EQ(r.pid, -1);
        EXPECT_NE(r.error.find("not an absolute path"), std::string::npos) << r.error;
    }
    auto missing =
        platform::startProcess(root_ / "no-such-program", {}, ProcessOptions::waitUntilDone());
    EXPECT_FALSE(missing.started);
    EXPECT_NE(missing.error.find("no-such-program"), std::string::npos) << missing.error;
}

TEST_F(ProcessStartTest, ATimedOutProgramIsLeftRunning) {
    auto r = run({"sleep", "60000"}, ProcessOptions::waitAtMost(100ms));
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.finished);
    ASSERT_GT(r.pid, 0);
    EXPECT_EQ(::kill(r.pid, 0), 0) << "the program should still run";
    ::kill(r.pid, SIGKILL);
    // It is left for reaping; reap it here so the next test starts clean.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(r.pid), &info, WEXITED | WNOWAIT);
    platform::reapFinishedProcesses();
    EXPECT_EQ(::waitpid(r.pid, nullptr, WNOHANG), -1) << "reaped already";
}

TEST_F(ProcessStartTest, ProgramsNotWaitedForAreReapedLater) {
    auto r = run({"exit", "0"}, ProcessOptions::noWait());
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_FALSE(r.finished);
    // Wait for its end without reaping it, then let the reaper take it.
    siginfo_t info{};
    // WNOWAIT leaves the child waitable; without it this call would reap it, and the checks below
    // would pass even if reapFinishedProcesses did nothing.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(r.pid), &info, WEXITED | WNOWAIT), 0);
    platform::reapFinishedProcesses();
    EXPECT_EQ(::waitpid(r.pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "left as a zombie";
}

// A detached program, and one whose wait timed out, is reaped when it ends without any further
// call: a long-running parent (Pressline and the bridge program it starts) keeps no zombie.
TEST_F(ProcessStartTest, ADetachedProgramIsReapedAsSoonAsItEnds) {
    // The child sleeps 50 ms, so the 1 ms wait should run out first, and either way startProcess
    // returns while the child still lives.
    for (const ProcessOptions& options : {ProcessOptions::detach(), ProcessOptions::waitAtMost(1ms)}) {
        auto r = run({"sleep", "50"}, options);
        ASSERT_TRUE(r.started) << r.error;
        EXPECT_FALSE(r.finished);
        // A zombie still answers signal 0; a reaped process is gone.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (::kill(r.pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(::kill(r.pid, 0), -1) << "left as a zombie";
        EXPECT_EQ(errno, ESRCH);
    }
}

TEST_F(ProcessStartTest, HiddenProgramsGetNullStdinAndStdout) {
    const fs::path out = root_ / "stdio.txt";
    const std::string devNull = [] {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        std::string id = identity(fd);
        ::close(fd);
        return id;
    }();

    ASSERT_TRUE(run({"stdio", out.string()}).finished);
    EXPECT_EQ(readFile(out), devNull + "\n" + devNull + "\n");

    // With false the child keeps the parent's stdin and stdout; the helper truncates the file, so
    // nothing of the first run remains.
    ASSERT_TRUE(run({"stdio", out.string()}, ProcessOptions::waitAtMost(60s, false)).finished);
    EXPECT_EQ(readFile(out), identity(0) + "\n" + identity(1) + "\n");
}

TEST_F(ProcessStartTest, ProgramsDoNotInheritOurDescriptors) {
    int leaky = ::open(root_.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaky, 3);
    auto r = run({"isopen", std::to_string(leaky)});
    ::close(leaky);
    ASSERT_TRUE(r.finished) << r.error;
    EXPECT_EQ(r.exitCode, 1) << "descriptor " << leaky << " reached the child";
    EXPECT_EQ(run({"isopen", "2"}).exitCode, 0) << "stderr is kept";
}

// The table pins these rules: quotes group and vanish, even inside a word; an empty pair makes an
// empty argument; a backslash is an ordinary character; an unclosed quote runs to the end of the
// line. Shell characters such as $ and ; stay as they are.
TEST(SplitCommandLine, SplitsOnWhitespaceAndGroupsQuotes) {
    struct SplitCase {
        const char* line;
        std::vector<std::string> args;
    };
    const std::vector<SplitCase> cases = {
        {"", {}},
        {"   \t ", {}},
        {"devcon.exe remove USBSTOR*", {"devcon.exe", "remove", "USBSTOR*"}},
        {"  a   b\tc\n", {"a", "b", "c"}},
        {R"("C:\Program Files\x.exe" -q)", {R"(C:\Program Files\x.exe)", "-q"}},
        {R"(a "" b)", {"a", "", "b"}},
        {R"(pre"quoted part"post)", {"prequoted partpost"}},
        {R"(C:\dir\ x)", {R"(C:\dir\)", "x"}},
        {R"("unclosed quote runs on)", {"unclosed quote runs on"}},
        {"$HOME;rm -rf /|x", {"$HOME;rm", "-rf", "/|x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::splitCommandLine(c.line), c.args) << c.line;
}

}  // namespace
