#include "base/process_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/path_resolver.h"
#include "platform/process_start.h"
#include "platform/program_folder.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kHelper = "base_process_run_helper";

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Reads a FIFO until its writer closes it, waiting at most 20 s for each piece.
std::string readFifo(const fs::path& fifo) {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "<open failed>";
    std::string text;
    bool writerSeen = false;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) {
            text += "<timed out>";
            break;
        }
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            writerSeen = true;
        } else if (n == 0 && writerSeen) {
            break;  // the writer closed
        } else if (n == 0) {
            // POLLHUP before any writer opened cannot happen on a FIFO never written; retry.
            if (p.revents & POLLHUP) break;
        }
    }
    ::close(fd);
    return text;
}

class ProcessRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The helper sits beside this test; make that the program folder.
        platform::setProgramFolder(platform::programFile().parent_path());
        folder = fs::temp_directory_path() / ("util_process_" + std::to_string(::getpid()));
        fs::create_directories(folder);
    }
    void TearDown() override {
        platform::setProgramFolder({});
        platform::setDriveRoot({});
        fs::remove_all(folder);
        platform::reapFinishedProcesses();
    }
    fs::path folder;
};

TEST_F(ProcessRunTest, RunAndWaitPassesTheArgumentsWithoutAShell) {
    struct Case {
        const char* arguments;
        const char* written;
    } const cases[] = {
        {"one two", "one\ntwo\n"},
        {"\"two words\" x", "two words\nx\n"},
        {"$(touch pwned) ; rm -rf x | y `id` *", "$(touch\npwned)\n;\nrm\n-rf\nx\n|\ny\n`id`\n*\n"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const fs::path out = folder / "args.txt";
        fs::remove(out);
        const std::string arguments = "args " + out.string() + " " + c.arguments;
        ASSERT_TRUE(runAndWait(kHelper, arguments.c_str())) << c.arguments;
        // Waited: the file is complete on return.
        EXPECT_EQ(readFile(out), c.written) << c.arguments;
    }
    EXPECT_FALSE(fs::exists(folder / "pwned"));
    EXPECT_FALSE(fs::exists(platform::programFolder() / "pwned"));
}

TEST_F(ProcessRunTest, RunAndWaitHiddenWaitsForTheProgram) {
    const fs::path out = folder / "hidden.txt";
    const std::string parameters = "args " + out.string() + " a \"b c\"";
    ASSERT_TRUE(runAndWaitHidden(kHelper, parameters.c_str(), 60000));
    EXPECT_EQ(readFile(out), "a\nb c\n");
}

TEST_F(ProcessRunTest, RunAndWaitHiddenReturnsAtTheTimeOut) {
    const fs::path fifo = folder / "block";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // While we hold the FIFO open for writing the helper cannot end: the call returning at all
    // shows that the wait ended at the time-out.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const std::string parameters = "block " + fifo.string();
    EXPECT_TRUE(runAndWaitHidden(kHelper, parameters.c_str(), 50));
    ::close(writer);  // lets the helper end
}

TEST_F(ProcessRunTest, RunHiddenSplitsTheCommandLineAndDoesNotWait) {
    const fs::path fifo = folder / "out";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string commandLine = std::string(kHelper) + " fifo " + fifo.string() + " \"x y\" z";
    ASSERT_TRUE(runHidden(commandLine.c_str()));
    EXPECT_EQ(readFifo(fifo), "x y\nz\n");
}

TEST_F(ProcessRunTest, ProgramsAreFoundByStoredFormsInTheProgramFolder) {
    const fs::path out = folder / "stored.txt";
    const std::string arguments = "args " + out.string() + " ok";
    // The stored name in other case, and the full path, both find the helper.
    std::string upper = kHelper;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(runAndWait(upper.c_str(), arguments.c_str()));
    EXPECT_EQ(readFile(out), "ok\n");
    fs::remove(out);
    ASSERT_TRUE(runAndWait((platform::programFolder() / kHelper).c_str(), arguments.c_str()));
    EXPECT_EQ(readFile(out), "ok\n");

    // "C:\tools\helper" under the drive root.
    fs::create_directories(folder / "c" / "tools");
    fs::copy_file(platform::programFolder() / kHelper, folder / "c" / "tools" / "helper");
    // Its folder holds the libraries it links, as a program folder does (a sanitizer build keeps
    // the platform's linked).
    if (const char* bin = std::getenv("CORVANE_BIN_DIR")) {
        const fs::path lib = fs::path(bin) / "libcorvane-platform.so";
        if (fs::exists(lib)) fs::copy_file(lib, folder / "c" / "tools" / lib.filename());
    }
    platform::setDriveRoot(folder);
    fs::remove(out);
    ASSERT_TRUE(runAndWait("C:\\tools\\helper", arguments.c_str()));
    EXPECT_EQ(readFile(out), "ok\n");
}

TEST_F(ProcessRunTest, MissingProgramsDoNotStart) {
    EXPECT_FALSE(runAndWait("no_such_program", "x"));
    EXPECT_FALSE(runAndWait(nullptr, "x"));
    EXPECT_FALSE(runAndWait("", nullptr));
    EXPECT_FALSE(runAndWaitHidden("no_such_program", nullptr, 100));
    EXPECT_FALSE(runHidden("no_such_program a b"));
    EXPECT_FALSE(runHidden(""));
    EXPECT_FALSE(runHidden("   "));
    EXPECT_FALSE(runHidden(nullptr));
    // Not searched on PATH: "true" exists there, not in the program folder.
    EXPECT_FALSE(runAndWait("true", nullptr));
}

}  // namespace
