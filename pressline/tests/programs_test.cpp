// The built programs as a user meets them, each started as a process of its own from the
// program folder: the version every program and library carries, their usage, a runtime folder
// that is not safe, a termination signal, and Mendline beside Pressline.
#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLibraryInfo>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/version_info.h"
#include "platform/captured_run.h"
#include "platform/describe_files.h"
#include "platform/folder_handle.h"
#include "platform/library_trust.h"
#include "platform/local_link.h"
#include "frame/program_lifecycle.h"
#include "platform/process_start.h"
#include "platform/tests/swapped_entry.h"
#include "platform/tests/temp_folder.h"
#include "own_program_folder.h"

namespace {

namespace fs = std::filesystem;
using platform::LocalLink;

fs::path binFolder() { return fs::path(std::getenv("CORVANE_BIN_DIR")); }

// The programs and libraries (ELF executables and shared objects) under `folder`, CMake's own
// folders aside.
std::vector<fs::path> elfFilesUnder(const fs::path& folder) {
    std::vector<fs::path> files;
    for (auto at = fs::recursive_directory_iterator(folder); at != fs::recursive_directory_iterator(); ++at) {
        if (at->is_directory() && at->path().filename() == "CMakeFiles") {
            at.disable_recursion_pending();
            continue;
        }
        if (at->is_symlink() || !at->is_regular_file()) continue;
        unsigned char head[18] = {};
        std::ifstream(at->path(), std::ios::binary).read(reinterpret_cast<char*>(head), sizeof head);
        const unsigned type = unsigned(head[16]) | unsigned(head[17]) << 8;  // little-endian e_type
        if (std::memcmp(head, ELFMAG, SELFMAG) == 0 && (type == ET_EXEC || type == ET_DYN)) files.push_back(at->path());
    }
    return files;
}

// Each element of a file's RUNPATH or RPATH by which it could load a library from a folder not
// its own: not $ORIGIN-based, not a folder of the system's and not one of `own`: "FILE: [ELEMENT]"
// ("[]" an empty one, the current folder).
std::vector<std::string> foreignLibraryFolders(const std::vector<fs::path>& files, const std::set<std::string>& own) {
    platform::CaptureOptions tools;
    tools.environment = {"LC_ALL=C", "PATH=/usr/bin:/bin"};
    std::vector<std::string> args{"readelf", "-d", "-W"};
    for (const fs::path& file : files) args.push_back(file.string());
    const auto dynamic = platform::runCaptured("/usr/bin/env", args, tools);
    if (!dynamic.ok()) return {"readelf: " + dynamic.errors};
    const auto ownFolder = [&](const std::string& element) {
        for (const char* origin : {"$ORIGIN", "${ORIGIN}"})
            if (element.rfind(origin, 0) == 0 && (element.size() == std::strlen(origin) || element[std::strlen(origin)] == '/'))
                return true;
        for (const char* system : {"/lib", "/usr/lib", "/lib64", "/usr/lib64"})
            if (element == system) return true;
        for (const char* system : {"/lib/", "/usr/lib/"})
            if (element.rfind(system, 0) == 0 && element.ends_with("-linux-gnu") &&
                element.find('/', std::strlen(system)) == std::string::npos)
                return true;
        return own.count(element) != 0;
    };
    std::vector<std::string> foreign;
    std::string file = files.size() == 1 ? files.front().string() : std::string();
    std::istringstream lines(dynamic.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("File: ", 0) == 0) file = line.substr(6);
        for (const char* kind : {"Library runpath: [", "Library rpath: ["}) {
            const auto at = line.find(kind);
            if (at == std::string::npos) continue;
            const std::string path = line.substr(at + std::strlen(kind), line.rfind(']') - at - std::strlen(kind));
            std::size_t from = 0;
            for (;;) {
                const std::size_t colon = path.find(':', from);
                const std::string element = path.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
                if (!ownFolder(element)) foreign.push_back(file + ": [" + element + "]");
                if (colon == std::string::npos) break;
                from = colon + 1;
            }
        }
    }
    return foreign;
}

std::string field(const TVersionInfo& info, int kind) {
    char text[260] = {};
    return info.getField(kind, text) ? std::string(text) : std::string("<none>");
}

TEST(Programs, EveryProgramAndLibraryCarriesTheSuitesOneVersion) {
    // The programs' description is the version text the production page shows and a produced
    // drive keeps; every file has the build's file and product version.
    for (const char* program : {"pressline", "checkline", "mendline", "velmar"}) {
        SCOPED_TRACE(program);
        TVersionInfo info;
        ASSERT_TRUE(info.load((binFolder() / program).string()));
        EXPECT_EQ(field(info, 1), CORVANE_SUITE_VERSION_TEXT);
        EXPECT_EQ(field(info, 2), CORVANE_SUITE_FILE_VERSION);
        EXPECT_EQ(field(info, 8), CORVANE_SUITE_FILE_VERSION);
    }
    // The card and utility libraries (the handler plug-ins keep versions of their own).
    for (const char* library :
         {"libArvolt.so", "libBrisel.so", "libProduction.so", "libTessal.so", "libDunmore.so", "libKeffle.so"}) {
        SCOPED_TRACE(library);
        TVersionInfo info;
        ASSERT_TRUE(info.load((binFolder() / library).string()));
        EXPECT_EQ(field(info, 2), CORVANE_SUITE_FILE_VERSION);
        EXPECT_EQ(field(info, 6), library);
    }
}

// Every program and library of the build (the tests' too) finds the libraries it links beside
// itself or by a path from its own folder, or in the system's: none names the build's absolute
// path (on another machine a folder any user may make), the current folder (an empty element) or
// one relative to it.
TEST(Programs, EveryBuiltProgramAndLibraryFindsItsLibrariesOnlyFromItsOwnFolder) {
    const std::vector<fs::path> files = elfFilesUnder(binFolder().parent_path());
    for (const char* file : {"pressline", "corvane-sim", "libcorvane-platform.so", "libArvolt.so"})
        EXPECT_NE(std::find(files.begin(), files.end(), binFolder() / file), files.end()) << file;
    EXPECT_EQ(foreignLibraryFolders(files, {}), std::vector<std::string>{});
}

// Each program started with a runtime folder of its own.
class ProgramRun : public ::testing::Test {
protected:
    ProgramRun() {
        ::mkdir(runtime_.c_str(), 0700);
        ::setenv("CORVANE_RUNTIME_DIR", runtime_.c_str(), 1);
        // The machine's line is the test's own, not the /run/lock of whoever runs the tests.
        ::mkdir(locks_.c_str(), 0755);
        ::setenv("CORVANE_LOCK_DIR", locks_.c_str(), 1);
    }
    ~ProgramRun() override {
        for (pid_t pid : started_) {
            if (::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        ::unsetenv("CORVANE_RUNTIME_DIR");
        ::unsetenv("CORVANE_LOCK_DIR");
    }

    pid_t start(const std::string& program) {
        const auto run = platform::startProcess(binFolder() / program, {"--no-splash"}, platform::ProcessOptions::noWait());
        EXPECT_TRUE(run.started) << run.error;
        if (run.started) started_.push_back(run.pid);
        return run.pid;
    }
    // The exit status of a started program, once it has ended (bounded); -1 when it did not.
    static int waitEnd(pid_t pid) {
        int status = -1;
        if (!QTest::qWaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60000)) return -1;
        return status;
    }
    static bool windows(std::size_t count) {
        return QTest::qWaitFor([&] { return LocalLink::windowsOf("CORVANE").size() == count; }, 60000);
    }
    // Whether the lock of the machine's line (the programs here run on the machine's drives) is free.
    static bool lockFree(const char* name) {
        TProgramProfile profile;
        profile.lockName = name;
        return TProgramInstance(profile, {}).acquire();
    }

    platform::test_support::TempFolder temp_{"corvane-programs"};
    const fs::path runtime_ = temp_.path() / "run";
    const fs::path locks_ = temp_.path() / "locks";
    std::vector<pid_t> started_;
};

// --help prints the usage on stdout and ends with 0 before anything else, display or not; the
// toolkit's own options (-platform offscreen, --platform offscreen) are the toolkit's, and any
// other argument that is not the program's ends it with 2 and the usage on stderr. Without a
// display a program says that it did not start and ends with 1 (it never aborts).
TEST_F(ProgramRun, HelpPrintsTheUsageWithOrWithoutADisplay) {
    struct Case {
        std::vector<std::string> arguments;
        bool display;
        int exitCode;
        const char* refused;  // the argument named as unknown
    };
    const Case cases[] = {
        {{"--help"}, false, 0, ""},
        {{"--help"}, true, 0, ""},
        {{"-platform", "offscreen", "--help"}, false, 0, ""},
        {{"--bogus"}, false, 2, "--bogus"},
        {{"--platform", "offscreen", "--bogus"}, false, 2, "--bogus"},
        {{"foo"}, false, 2, "foo"},
        {{"-platformx"}, false, 2, "-platformx"},
        {{}, false, 1, ""},
    };
    for (const char* program : {"pressline", "checkline", "mendline", "velmar"}) {
        for (const Case& c : cases) {
            std::string line = program;
            for (const std::string& a : c.arguments) line += " " + a;
            SCOPED_TRACE(line + (c.display ? " with a display" : " without one"));
            platform::CaptureOptions options;
            // Without a display the toolkit would end the program before it read its arguments.
            const auto displayVariable = [](const std::string& entry) {
                return entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
                       entry.rfind("QT_QPA_PLATFORM=", 0) == 0;
            };
            for (const std::string& entry : platform::environmentWithout("CORVANE_RUNTIME_DIR"))
                if (!displayVariable(entry)) options.environment.push_back(entry);
            options.environment.push_back("CORVANE_RUNTIME_DIR=" + runtime_.string());
            if (c.display) options.environment.push_back("QT_QPA_PLATFORM=offscreen");
            const auto run = platform::runCaptured(binFolder() / program, c.arguments, options);
            ASSERT_TRUE(run.started) << run.errors;
            EXPECT_EQ(run.exitCode, c.exitCode) << run.output << run.errors;
            const std::string usage = std::string("usage: ") + program + " [";
            if (c.exitCode == 0) {
                EXPECT_EQ(run.output.find(usage), 0u) << run.output;
                EXPECT_NE(run.output.find("  --help"), std::string::npos) << run.output;
                EXPECT_EQ(run.errors, "");
            } else if (c.exitCode == 2) {
                EXPECT_EQ(run.errors.find(std::string(program) + ": unknown argument '" + c.refused + "'\n" + usage), 0u)
                    << run.errors;
                EXPECT_EQ(run.output, "");
            } else {
                EXPECT_NE(run.errors.find(std::string(program) + ": did not start: no display could be opened"),
                          std::string::npos)
                    << run.errors;
            }
        }
    }
}

// A toolkit platform a program cannot use ends its start with the platform's reason and exit code 1,
// never an abort: an offscreen configuration file that lists no screen (the program's first window
// would abort it), or one that is not there.
TEST_F(ProgramRun, AToolkitPlatformItCannotUseEndsTheStartWithItsReason) {
    const fs::path noScreen = temp_.path() / "no-screen.json", missing = temp_.path() / "missing.json";
    std::ofstream(noScreen) << "{}";
    const struct {
        fs::path file;
        std::string said;
    } cases[] = {
        {noScreen, "did not start: the toolkit's platform offscreen has no screen to show the window on "
                   "(QT_QPA_PLATFORM=offscreen:configfile=" + noScreen.string() + "); run it where DISPLAY is set"},
        {missing, "did not start: no display could be opened (Could not find platform config file " + missing.string() +
                      "); run it where DISPLAY is set"},
    };
    for (const char* program : {"pressline", "velmar"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(program) + ", " + c.file.filename().string());
            platform::CaptureOptions options;
            for (const std::string& entry : platform::environmentWithout("CORVANE_RUNTIME_DIR"))
                if (entry.rfind("QT_QPA_PLATFORM=", 0) != 0) options.environment.push_back(entry);
            options.environment.push_back("CORVANE_RUNTIME_DIR=" + runtime_.string());
            options.environment.push_back("QT_QPA_PLATFORM=offscreen:configfile=" + c.file.string());
            const auto run = platform::runCaptured(binFolder() / program, {}, options);
            ASSERT_TRUE(run.started) << run.errors;
            EXPECT_EQ(run.exitCode, 1) << run.output << run.errors;
            EXPECT_NE(run.errors.find(std::string(program) + ": " + c.said), std::string::npos) << run.errors;
        }
    }
}

TEST_F(ProgramRun, ARuntimeFolderOthersCanEnterEndsEveryProgramWithItsReason) {
    ::chmod(runtime_.c_str(), 0755);
    platform::CaptureOptions options;
    options.environment = platform::environmentWithout("CORVANE_RUNTIME_DIR");
    options.environment.push_back("CORVANE_RUNTIME_DIR=" + runtime_.string());
    options.environment.push_back("QT_QPA_PLATFORM=offscreen");
    for (const char* program : {"pressline", "checkline", "mendline", "velmar"}) {
        SCOPED_TRACE(program);
        const auto run = platform::runCaptured(binFolder() / program, {}, options);
        ASSERT_TRUE(run.started) << run.errors;
        EXPECT_EQ(run.exitCode, 1) << run.errors;
        EXPECT_NE(run.errors.find(std::string(program) + ": runtime folder " + runtime_.string()), std::string::npos)
            << run.errors;
        EXPECT_NE(run.errors.find("mode 755"), std::string::npos) << run.errors;
    }
}

// A simulated line that is not there (its folder missing, or no line in it) ends each program of
// the line at once, saying that it did not start, where it looked and how a line is made there.
TEST_F(ProgramRun, NoSimulatedLineEndsEveryProgramOfTheLineWithWhatToDo) {
    const fs::path empty = temp_.path() / "empty-line";
    fs::create_directory(empty);
    const struct {
        fs::path line;
        const char* why;
    } cases[] = {{temp_.path() / "no-line", "no such folder"}, {empty, "no line.ini in it"}};
    for (const auto& c : cases) {
        platform::CaptureOptions options;
        options.environment = platform::environmentWithout("CORVANE_");
        options.environment.push_back("CORVANE_RUNTIME_DIR=" + runtime_.string());
        options.environment.push_back("CORVANE_SIM_DIR=" + c.line.string());
        options.environment.push_back("QT_QPA_PLATFORM=offscreen");
        for (const char* program : {"pressline", "checkline", "mendline"}) {
            SCOPED_TRACE(std::string(program) + ", " + c.why);
            const auto run = platform::runCaptured(binFolder() / program, {"--sim", "--no-splash"}, options);
            ASSERT_TRUE(run.started) << run.errors;
            EXPECT_EQ(run.exitCode, 1) << run.errors;
            EXPECT_NE(run.errors.find(std::string(program) + ": did not start: no simulated line in " + c.line.string() +
                                      " (" + c.why +
                                      "): scripts/prepare-sim-data.sh makes one there (it prepares the line in "
                                      "$CORVANE_SIM_DIR, else in sim-line of the runtime folder, as the programs look "
                                      "for it), or name a prepared line's folder in CORVANE_SIM_DIR\n"),
                      std::string::npos)
                << run.errors;
        }
    }
    EXPECT_FALSE(fs::exists(temp_.path() / "no-line")) << "not made by a program";
}

// Relative folders in the environment are taken from the folder a program was started in, once:
// the line's lock is taken and the line looked for in one folder, though the program moves to its
// program folder between the two.
TEST_F(ProgramRun, RelativeFoldersOfTheEnvironmentAreTakenFromTheFolderItWasStartedIn) {
    const fs::path line = temp_.path() / "empty-line";
    fs::create_directory(line);
    const struct {
        const char* program;
        const char* lock;
    } programs[] = {{"pressline", "CorvanePressline.lock"}, {"checkline", "CorvanePressline.lock"},
                    {"mendline", "CorvaneMendline.lock"}};
    for (const auto& p : programs) {
        SCOPED_TRACE(p.program);
        platform::CaptureOptions options;
        options.environment = platform::environmentWithout("CORVANE_");
        options.environment.push_back("CORVANE_RUNTIME_DIR=run");
        options.environment.push_back("CORVANE_LOCK_DIR=locks");
        options.environment.push_back("CORVANE_SIM_DIR=./empty-line");
        options.environment.push_back("QT_QPA_PLATFORM=offscreen");
        const auto run = platform::runCaptured("/bin/sh", {"-c", "cd \"$0\" && exec \"$@\"", temp_.path().string(),
                                                           (binFolder() / p.program).string(), "--sim", "--no-splash"},
                                               options);
        ASSERT_TRUE(run.started) << run.errors;
        EXPECT_EQ(run.exitCode, 1) << run.errors;
        EXPECT_NE(run.errors.find(std::string(p.program) + ": did not start: no simulated line in " + line.string() +
                                  " (no line.ini in it)"),
                  std::string::npos)
            << run.errors;
        EXPECT_TRUE(fs::exists(line / p.lock)) << "the line's lock was taken elsewhere";
    }
    EXPECT_FALSE(fs::exists(binFolder() / "empty-line")) << "taken from the program folder";
}

// A picture that cannot be saved where --screenshot asks for it is said at once, with why and what
// to do, and the program ends with 2 before it takes the line or opens a display: its folder
// missing, a file, or one no file can be made in. The run that would have ended without its
// picture never begins.
TEST_F(ProgramRun, AScreenshotThatCannotBeSavedIsRefusedBeforeTheRun) {
    const fs::path file = temp_.path() / "afile";
    std::ofstream(file) << "not a folder\n";
    // A FIFO with a reader, so that a program that opens it does not hang the test.
    const fs::path fifo = temp_.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const platform::Descriptor reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    const struct {
        fs::path picture;
        std::string said;
    } cases[] = {
        {temp_.path() / "none" / "p.png", "its folder " + (temp_.path() / "none").string() + " does not exist: make it "
                                          "(mkdir -p " + (temp_.path() / "none").string() + ")"},
        {file / "p.png", "its folder " + file.string() + " is a file, not a folder: give a file in a folder this user "
                         "may write"},
        {"/proc/p.png", "no file can be made in /proc (No such file or directory): give a file in a folder this user "
                        "may write"},
        {temp_.path(), "it is a folder: give a file, such as " + (temp_.path() / "picture.png").string()},
        {fifo, "it is a FIFO, in which no picture can be saved: give a file in a folder this user may write"},
    };
    for (const char* program : {"pressline", "checkline", "mendline"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(program) + " --screenshot " + c.picture.string());
            platform::CaptureOptions options;
            options.environment = platform::environmentWithout("CORVANE_");
            options.environment.push_back("CORVANE_RUNTIME_DIR=" + runtime_.string());
            options.environment.push_back("CORVANE_SIM_DIR=" + (temp_.path() / "no-line").string());
            const auto run = platform::runCaptured(binFolder() / program,
                                                   {"--sim", "--screenshot", c.picture.string(), "--quit"}, options);
            ASSERT_TRUE(run.started) << run.errors;
            EXPECT_EQ(run.exitCode, 2) << run.errors;
            EXPECT_EQ(run.errors, std::string(program) + ": --screenshot " + c.picture.string() +
                                      ": the picture cannot be saved there: " + c.said + "\n");
            EXPECT_EQ(run.output, "");
        }
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(temp_.path()), fs::directory_iterator()), 4)
        << "only the runtime and lock folders, the file and the FIFO: nothing made, no line looked for";
}

TEST_F(ProgramRun, ATerminationSignalEndsAProgramAsClosingItsWindow) {
    struct Case {
        const char* program;
        int signal;
        const char* lock;
    };
    for (const Case& c : {Case{"pressline", SIGTERM, "CorvanePressline"}, Case{"pressline", SIGINT, "CorvanePressline"},
                          Case{"checkline", SIGTERM, "CorvanePressline"}, Case{"mendline", SIGTERM, "CorvaneMendline"}}) {
        SCOPED_TRACE(std::string(c.program) + " " + strsignal(c.signal));
        const pid_t pid = start(c.program);
        ASSERT_TRUE(windows(1));
        ASSERT_EQ(::kill(pid, c.signal), 0);
        const int status = waitEnd(pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(LocalLink::windowsOf("CORVANE").empty()) << "the link is freed";
        EXPECT_TRUE(lockFree(c.lock));
    }
}

// One bridge serves the programs of a runtime folder: a second start there ends at once, with 0
// as the bridge's first ended, and says why on stderr (nothing else: whatever XDG_RUNTIME_DIR
// holds, the toolkit finds a runtime folder it takes without a word); the running one goes on.
TEST_F(ProgramRun, ASecondBridgeOnTheSameRuntimeFolderSaysWhyItEnds) {
    const auto first = platform::startProcess(binFolder() / "velmar", {}, platform::ProcessOptions::noWait());
    ASSERT_TRUE(first.started) << first.error;
    started_.push_back(first.pid);
    ASSERT_TRUE(QTest::qWaitFor([] { return LocalLink::isServed("VELMAR"); }, 60000));

    const fs::path open = temp_.path() / "open", file = temp_.path() / "file";
    ::mkdir(open.c_str(), 0755);
    ::chmod(open.c_str(), 0755);
    std::ofstream(file) << "";
    for (const std::string& xdg : {std::string("<unset>"), open.string(), file.string(), (temp_.path() / "none").string()}) {
        SCOPED_TRACE("XDG_RUNTIME_DIR " + xdg);
        platform::CaptureOptions options;
        for (const std::string& entry : platform::environmentWithout("CORVANE_RUNTIME_DIR"))
            if (entry.rfind("XDG_RUNTIME_DIR=", 0) != 0) options.environment.push_back(entry);
        options.environment.push_back("CORVANE_RUNTIME_DIR=" + runtime_.string());
        if (xdg != "<unset>") options.environment.push_back("XDG_RUNTIME_DIR=" + xdg);
        const auto second = platform::runCaptured(binFolder() / "velmar", {}, options);
        ASSERT_TRUE(second.started) << second.errors;
        EXPECT_EQ(second.exitCode, 0) << second.errors;
        EXPECT_EQ(second.errors,
                  "velmar: another bridge runs for the runtime folder " + runtime_.string() + "; this one ends\n");
    }
    EXPECT_EQ(::waitpid(first.pid, nullptr, WNOHANG), 0) << "the first bridge goes on";
    EXPECT_TRUE(LocalLink::isServed("VELMAR"));

    ASSERT_EQ(::kill(first.pid, SIGTERM), 0);
    const int status = waitEnd(first.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(ProgramRun, MendlineRunsBesidePresslineAndASecondMendlineOnlyBringsAWindowForward) {
    const pid_t pressline = start("pressline");
    ASSERT_TRUE(windows(1));
    const pid_t mendline = start("mendline");
    ASSERT_TRUE(windows(2)) << "two windows of the class CORVANE";
    EXPECT_FALSE(lockFree("CorvanePressline"));
    EXPECT_FALSE(lockFree("CorvaneMendline"));

    // A second Mendline, and Checkline or a second Pressline, which share Pressline's lock, only
    // bring a window forward and say that they did not start, unattended or not: nothing was
    // done, no picture taken. All of them on the machine's own line, as the running two.
    struct Second {
        const char* program;
        bool unattended;
        const char* said;
    };
    // The holder named: its program, process and user.
    const auto holder = [](const char* name, pid_t pid) {
        return std::string(name) + ", process " + std::to_string(pid) + " of user " + platform::describeUser(::geteuid());
    };
    const std::string line = "the line is held by another program (Pressline or Checkline): " + holder("pressline", pressline);
    const std::string recovery = "another Mendline runs: " + holder("mendline", mendline);
    for (const Second& s : {Second{"mendline", false, recovery.c_str()}, Second{"checkline", false, line.c_str()},
                            Second{"checkline", true, line.c_str()}, Second{"pressline", true, line.c_str()}}) {
        SCOPED_TRACE(std::string(s.program) + (s.unattended ? " unattended" : ""));
        const fs::path shot = temp_.path() / (std::string(s.program) + ".png");
        std::vector<std::string> args = {"--no-splash"};
        if (s.unattended) args.insert(args.end(), {"--produce", "--screenshot", shot.string(), "--quit"});
        platform::CaptureOptions options;
        options.environment = platform::environmentWithout("CORVANE_RUNTIME_DIR");
        options.environment.push_back("CORVANE_RUNTIME_DIR=" + runtime_.string());
        const auto run = platform::runCaptured(binFolder() / s.program, args, options);
        ASSERT_TRUE(run.started) << run.errors;
        EXPECT_EQ(run.exitCode, 1) << run.output << run.errors;
        EXPECT_EQ(run.errors, std::string(s.program) + ": did not start: " + s.said + "; its window was brought forward\n");
        EXPECT_EQ(run.output, "");
        EXPECT_FALSE(fs::exists(shot));
        EXPECT_EQ(LocalLink::windowsOf("CORVANE").size(), 2u);
    }

    for (const pid_t pid : {mendline, pressline}) {
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        const int status = waitEnd(pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_TRUE(LocalLink::windowsOf("CORVANE").empty());
}

// An operator removes the line's lock file while Pressline holds the line (it looks stale): a
// second Pressline still does not start, and says which program holds the line.
TEST_F(ProgramRun, ASecondPresslineIsRefusedAfterTheLinesLockFileWasRemoved) {
    const pid_t pressline = start("pressline");
    ASSERT_TRUE(windows(1));
    const fs::path lockFile = locks_ / "corvane-CorvanePressline.lock";
    ASSERT_TRUE(fs::remove(lockFile));

    platform::CaptureOptions options;
    options.environment = platform::environmentWithout("CORVANE_");
    options.environment.push_back("CORVANE_RUNTIME_DIR=" + runtime_.string());
    options.environment.push_back("CORVANE_LOCK_DIR=" + locks_.string());
    // Unattended, so a second program that wrongly got the line ends by itself.
    const fs::path shot = temp_.path() / "second.png";
    const auto second = platform::runCaptured(binFolder() / "pressline",
                                              {"--no-splash", "--screenshot", shot.string(), "--quit", "--timeout", "60"},
                                              options);
    ASSERT_TRUE(second.started) << second.errors;
    EXPECT_EQ(second.exitCode, 1) << second.output << second.errors;
    EXPECT_EQ(second.errors, "pressline: did not start: the line is held by another program (Pressline or Checkline): "
                             "pressline, process " + std::to_string(pressline) + " of user " +
                                 platform::describeUser(::geteuid()) + "; its window was brought forward\n");
    EXPECT_FALSE(fs::exists(shot));
    EXPECT_EQ(LocalLink::windowsOf("CORVANE").size(), 1u);

    ASSERT_EQ(::kill(pressline, SIGTERM), 0);
    const int status = waitEnd(pressline);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(lockFree("CorvanePressline"));
}

// A folder on the way to the line's lock or to the configuration that the user may not search (a
// group's 2770 folder the user is not in yet, as before a new membership takes effect at its next
// login): every program ends at start with exit code 1, naming that folder and what to do,
// whether it holds the simulated line, the machine's lock folder or the configuration (which the
// program would otherwise replace with another file's settings).
TEST(ProgramStart, AFolderOnTheWayToTheLineThatTheUserMayNotSearchIsNamedWithWhatToDo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the programs as another user";
    constexpr RunAs kUser{60071, 60071};
    constexpr gid_t kGroup = 60070;
    // The programs linked into a folder right under /tmp, which the user reaches wherever the
    // build lies.
    OwnProgramFolder folder;
    ASSERT_EQ(folder.make("corvane-unsearchable"), "");
    struct Removed {
        fs::path root;
        ~Removed() {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    } removed{folder.root};
    ASSERT_EQ(::chmod(folder.root.c_str(), 0711), 0);
    ASSERT_EQ(::chown(folder.runtime.c_str(), kUser.uid, kUser.gid), 0);
    const fs::path group = folder.root / "group";
    ASSERT_TRUE(fs::create_directories(group / "line"));
    ASSERT_TRUE(fs::create_directory(group / "locks"));
    ASSERT_EQ(::chown(group.c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod(group.c_str(), 02770), 0);
    const fs::path ownLocks = folder.root / "own-locks";
    ASSERT_TRUE(fs::create_directory(ownLocks));
    ASSERT_EQ(::chown(ownLocks.c_str(), kUser.uid, kUser.gid), 0);
    std::ofstream(folder.bin / "default.ini") << "[CONFIG_FILE]\nCurrentFile=" << (group / "simline.cfg").string() << "\n";

    const struct {
        const char* what;
        std::vector<std::string> arguments;
        std::string simDir, lockDir;
    } cases[] = {
        {"the simulated line's folder", {"--sim"}, (group / "line").string(), (folder.root / "locks").string()},
        {"the machine's lock folder", {}, "", (group / "locks").string()},
        {"the configuration's folder", {}, "", ownLocks.string()},
    };
    for (const char* program : {"pressline", "checkline", "mendline"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(program) + ", " + c.what);
            std::vector<std::string> argv{(folder.bin / program).string(), "--no-splash"};
            argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
            std::map<std::string, std::string> environment{{"CORVANE_RUNTIME_DIR", folder.runtime.string()},
                                                           {"CORVANE_LOCK_DIR", c.lockDir},
                                                           {"QT_QPA_PLATFORM", "offscreen"}};
            if (!c.simDir.empty()) environment["CORVANE_SIM_DIR"] = c.simDir;
            const fs::path output = folder.root / "output.txt";
            Program run(argv, environment, output, kUser);
            const auto code = run.wait();
            const std::string said = readText(output);
            EXPECT_EQ(code, 1) << said;
            EXPECT_NE(said.find(std::string(program) + ": did not start: "), std::string::npos) << said;
            EXPECT_NE(said.find("this user may not search the folder " + group.string() + " (user root (uid 0), group gid " +
                                std::to_string(kGroup) + ", mode 2770): ask root for access to it"),
                      std::string::npos)
                << said;
        }
    }
}

// The install as root into a prefix and a station folder of a test's own, under a folder every test
// user may pass through.
class InstalledPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "installs as root";
        ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0) << "the line's users pass through it";
        tools_.environment = platform::environmentWithout("CORVANE_");
        tools_.mergeErrors = true;
    }
    // scripts/install.sh for the line's group `group`, of the build's `components` (all when none).
    platform::CapturedRun install(gid_t group, const std::vector<std::string>& components) const {
        std::vector<std::string> args{"--build", build_.string(), "--prefix", prefix_.string(), "--station",
                                      station_.string(), "--group", std::to_string(group)};
        for (const std::string& component : components) args.insert(args.end(), {"--component", component});
        return platform::runCaptured(source_ / "scripts" / "install.sh", args, tools_);
    }

    const fs::path build_ = binFolder().parent_path();
    const fs::path source_ = std::getenv("CORVANE_SOURCE_DIR");
    platform::test_support::TempFolder temp_{"corvane-install"};
    const fs::path prefix_ = temp_.path() / "opt", station_ = temp_.path() / "station";
    platform::CaptureOptions tools_;
};

// Pressline installed by root for a real line, as the README's steps install it (only the parts
// looked at here), for an operator of the line's group with a runtime and a lock folder of its own.
class InstalledPressline : public InstalledPrograms {
protected:
    static constexpr RunAs kOperator{60081, 60080};

    void SetUp() override {
        InstalledPrograms::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const fs::path& folder : {station_, runtime_, locks_}) {
            fs::create_directory(folder);
            ASSERT_EQ(::chown(folder.c_str(), kOperator.uid, kOperator.gid), 0);
        }
        ASSERT_EQ(::chmod(runtime_.c_str(), 0700), 0);
        const auto installed = install(kOperator.gid, {"corvane-platform", "corvane-sim", "pressline", "Arvolt", "data"});
        ASSERT_TRUE(installed.ok()) << installed.output;
    }

    const fs::path runtime_ = temp_.path() / "run", locks_ = temp_.path() / "locks";
    const fs::path pressline_ = prefix_ / "bin" / "pressline", libraries_ = prefix_ / "lib";
};

// The installed Pressline given its capability, and linked to a library of the prefix whose
// start-up code writes down the environment it finds (in the runtime folder): what runs in a
// library before the program's own.
class CapablePressline : public InstalledPressline {
protected:
    void SetUp() override {
        InstalledPressline::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        fs::copy_file(LOAD_MARKER_LIBRARY, marker_);
        ASSERT_EQ(::chmod(marker_.c_str(), 0755), 0);
        const auto linked = platform::runCaptured(
            "/usr/bin/env", {"patchelf", "--add-needed", marker_.filename().string(), pressline_.string()}, tools_);
        ASSERT_TRUE(linked.ok()) << linked.output;
        const auto capability =
            platform::runCaptured("/usr/bin/env", {"setcap", "cap_sys_rawio+ep", pressline_.string()}, tools_);
        if (!capability.ok()) GTEST_SKIP() << "this file system gives no file capability: " << capability.output;
    }

    // Started by the operator until its start-up line is logged; what it maps then is looked at,
    // and it is ended.
    void startAndEnd(const std::function<void(pid_t)>& look, const std::map<std::string, std::string>& with) const {
        const std::size_t before = occurrences(readFolder(station_ / "log"), "Pressline startup");
        Program program({pressline_.string(), "--no-splash"}, with, output_, kOperator);
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return occurrences(readFolder(station_ / "log"), "Pressline startup") > before || !program.running(); },
            60000));
        ASSERT_TRUE(program.running()) << readText(output_);
        look(program.pid());
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait(), std::optional<int>(0)) << readText(output_);
    }

    const fs::path marker_ = libraries_ / fs::path(LOAD_MARKER_LIBRARY).filename();
    const fs::path found_ = runtime_ / "load-marker", output_ = temp_.path() / "output.txt";
    const std::map<std::string, std::string> environment_{{"CORVANE_RUNTIME_DIR", runtime_.string()},
                                                          {"CORVANE_LOCK_DIR", locks_.string()},
                                                          {"HOME", runtime_.string()},
                                                          {"QT_QPA_PLATFORM", "offscreen"}};
};

// Every program and library names the prefix's library folder alone by an absolute RUNPATH, and
// nothing of the build; what the programs write lies in the station folder, its group's: with the
// configuration that default.ini names, made for a new station, which the operator's program saves
// its counter to.
TEST_F(InstalledPressline, FindTheirLibrariesInThePrefixAndWriteIntoTheStationFolder) {
    for (const fs::path& file : {pressline_, prefix_ / "bin" / "libArvolt.so", libraries_ / "libcorvane-platform.so",
                                 libraries_ / "libcorvane-sim.so"}) {
        SCOPED_TRACE(file.string());
        const auto dynamic = platform::runCaptured("/usr/bin/env", {"readelf", "-d", file.string()}, tools_);
        ASSERT_TRUE(dynamic.ok()) << dynamic.output;
        EXPECT_EQ(occurrences(dynamic.output, "(RUNPATH)"), 1u) << dynamic.output;
        EXPECT_NE(dynamic.output.find("Library runpath: [" + libraries_.string() + "]\n"), std::string::npos)
            << dynamic.output;
        EXPECT_EQ(dynamic.output.find("(RPATH)"), std::string::npos) << dynamic.output;
        EXPECT_EQ(dynamic.output.find(build_.string()), std::string::npos) << dynamic.output;
        EXPECT_EQ(platform::untrustedFileProblem(file), "") << "root's alone";
    }
    const auto linked = platform::runCaptured("/usr/bin/env", {"ldd", pressline_.string()}, tools_);
    ASSERT_TRUE(linked.ok()) << linked.output;
    EXPECT_NE(linked.output.find("libcorvane-platform.so => " + (libraries_ / "libcorvane-platform.so").string()),
              std::string::npos)
        << linked.output;
    EXPECT_NE(linked.output.find("libcorvane-sim.so => " + (libraries_ / "libcorvane-sim.so").string()),
              std::string::npos)
        << linked.output;
    EXPECT_EQ(linked.output.find(build_.string()), std::string::npos) << linked.output;
    for (const char* name : {"default.ini", "default.cfg", "log", "drives", "backup"})
        EXPECT_EQ(fs::read_symlink(prefix_ / "bin" / name), station_ / name) << name;
    struct stat folder {};
    ASSERT_EQ(::stat(station_.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 02770u);
    EXPECT_EQ(folder.st_gid, kOperator.gid);
}

// The whole build installed: every program and library finds the libraries it links in the
// prefix's library folder (an absolute path, as a capable program's loader ignores $ORIGIN) or the
// system's, by no other folder.
TEST_F(InstalledPrograms, EveryInstalledProgramAndLibraryFindsItsLibrariesOnlyInThePrefix) {
    const auto installed = install(60080, {});
    ASSERT_TRUE(installed.ok()) << installed.output;
    const std::vector<fs::path> files = elfFilesUnder(prefix_);
    for (const fs::path& file : {prefix_ / "bin" / "pressline", prefix_ / "bin" / "corvane-station",
                                 prefix_ / "bin" / "libQuillon.so", prefix_ / "lib" / "libcorvane-platform.so"})
        EXPECT_NE(std::find(files.begin(), files.end(), file), files.end()) << file;
    EXPECT_EQ(foreignLibraryFolders(files, {(prefix_ / "lib").string()}), std::vector<std::string>{});
}

// Started by an operator, the capable program runs in the loader's secure mode, maps nothing from
// the build tree nor the operator's plug-ins, its libraries find only the environment
// docs/real-line.md lists, and it refuses no file the toolkit merely looks for. Without the capability the same program starts as it always did,
// whoever may change its files, and takes the plug-ins it is told to take.
TEST_F(CapablePressline, MapsOnlyFilesOfRootAndKeepsOnlyTheListedEnvironment) {
    // The operator's own copy of the toolkit's platform plug-in, named where the toolkit looks first.
    const fs::path plugins = runtime_ / "plugins";
    fs::create_directories(plugins / "platforms");
    fs::copy_file(QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString() + "/platforms/libqoffscreen.so",
                  plugins / "platforms" / "libqoffscreen.so");
    auto withPlugins = environment_;
    withPlugins["QT_PLUGIN_PATH"] = plugins.string();
    // Variables that name code for the toolkit's, the graphics' or the C library's loaders, and
    // one of no use: none reaches a capable program's libraries.
    auto withLoaderVariables = withPlugins;
    for (const char* name : {"__EGL_VENDOR_LIBRARY_FILENAMES", "__EGL_VENDOR_LIBRARY_DIRS", "LIBGL_DRIVERS_PATH",
                             "GTK_MODULES", "GIO_EXTRA_MODULES", "QT_QPA_PLATFORM_PLUGIN_PATH", "SOMETHING_ELSE"})
        withLoaderVariables[name] = (runtime_ / "operators").string();
    startAndEnd([&](pid_t pid) {
        std::ifstream auxv("/proc/" + std::to_string(pid) + "/auxv", std::ios::binary);
        Elf64_auxv_t entry {};
        std::optional<std::uint64_t> secure;
        while (auxv.read(reinterpret_cast<char*>(&entry), sizeof entry) && entry.a_type != AT_NULL)
            if (entry.a_type == AT_SECURE) secure = entry.a_un.a_val;
        ASSERT_EQ(secure, std::optional<std::uint64_t>(1));
        std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
        std::set<std::string> mapped;
        for (std::string line; std::getline(maps, line);)
            if (const auto at = line.find('/'); at != std::string::npos) mapped.insert(line.substr(at));
        for (const std::string& file : mapped) {
            EXPECT_NE(file.rfind(build_.string(), 0), 0u) << file;
            EXPECT_NE(file.rfind(source_.string(), 0), 0u) << file;
            EXPECT_NE(file.rfind(plugins.string(), 0), 0u) << file;
        }
        for (const char* library : {"libcorvane-platform.so", "libcorvane-sim.so"})
            EXPECT_EQ(mapped.count((libraries_ / library).string()), 1u) << library;
        const std::set<std::string> listed = {
            "HOME", "USER", "LOGNAME", "PATH", "TERM", "TZ", "TMPDIR", "LANG", "LANGUAGE", "DISPLAY", "XAUTHORITY",
            "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE", "QT_QPA_PLATFORM", "CORVANE_RUNTIME_DIR",
            "CORVANE_SIM_DIR", "CORVANE_LOCK_DIR", "CORVANE_DRIVE_ROOT", "CORVANE_WINDOW_TEXTS"};
        std::ifstream in(found_);
        std::set<std::string> names;
        for (std::string line; std::getline(in, line);) names.insert(line.substr(0, line.find('=')));
        for (const char* kept : {"CORVANE_LOCK_DIR", "CORVANE_RUNTIME_DIR", "HOME", "QT_QPA_PLATFORM"})
            EXPECT_EQ(names.count(kept), 1u) << kept;
        for (const std::string& name : names) EXPECT_TRUE(listed.count(name) == 1 || name.rfind("LC_", 0) == 0) << name;
    }, withLoaderVariables);
    // The toolkit looks for files that are not there (a plug-in built for this processor): no
    // refusal, so nothing is said of them.
    EXPECT_EQ(readText(output_).find("refused to load"), std::string::npos) << readText(output_);

    ASSERT_EQ(::chmod((libraries_ / "libcorvane-sim.so").c_str(), 0775), 0);
    ASSERT_TRUE(platform::runCaptured("/usr/bin/env", {"setcap", "-r", pressline_.string()}, tools_).ok());
    startAndEnd([&](pid_t pid) {
        std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
        bool operators = false;
        for (std::string line; std::getline(maps, line);) operators |= line.find(plugins.string()) != std::string::npos;
        EXPECT_TRUE(operators);
    }, withPlugins);
}

// A library of the prefix, or one of the program folder that it loads by name later, that the group
// (or anyone) may change: the capable program says which, why and what to do, and does not start;
// a library it links, before any of that library's start-up code has run.
TEST_F(CapablePressline, ALibraryOthersMayChangeIsRefusedBeforeItsCodeRuns) {
    for (const fs::path& library : {libraries_ / "libcorvane-sim.so", marker_, prefix_ / "bin" / "libArvolt.so"}) {
        SCOPED_TRACE(library.string());
        fs::remove(found_);
        ASSERT_EQ(::chmod(library.c_str(), 0775), 0);
        struct stat info {};
        ASSERT_EQ(::stat(library.c_str(), &info), 0);
        Program program({pressline_.string(), "--no-splash"}, environment_, output_, kOperator);
        EXPECT_EQ(program.wait(), std::optional<int>(1));
        EXPECT_EQ(readText(output_), "pressline: did not start: library " + library.string() +
                                         ": it is writable by its group (" + platform::describeOwnedFile(info) + "); " +
                                         platform::untrustedLibraryAdvice() + "\n");
        if (library != prefix_ / "bin" / "libArvolt.so") {
            EXPECT_FALSE(fs::exists(found_)) << "a library's code ran";
        }
        ASSERT_EQ(::chmod(library.c_str(), 0755), 0);
    }
}

// The station folder is its group's, and root installs into it again after every build: a link a
// member put where a folder of the station goes stops the install, named, with the folder it leads
// to untouched; a link where a new configuration goes makes nothing where it leads; a FIFO for
// default.ini waits for no one. The shaping of the folder, run again and again while a member
// swaps a folder of it for a link to a program of root's, or with a second name in it for that
// program (a hard link, where the system lets members make one), changes nothing outside.
TEST_F(InstalledPrograms, AMembersLinksAndFifosInTheStationFolderLeadTheInstallNowhere) {
    using platform::test_support::faceOf;
    const platform::test_support::OtherUser member{60083, 60082, 002};
    const fs::path outsideFolder = temp_.path() / "root-only", program = temp_.path() / "program";
    fs::create_directory(outsideFolder);
    std::ofstream(outsideFolder / "kept") << "root's";
    std::ofstream(program) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    const auto outside = [&] {
        return std::vector{faceOf(outsideFolder), faceOf(outsideFolder / "kept"), faceOf(program)};
    };
    const auto before = outside();
    const auto install = [&] { return InstalledPrograms::install(member.gid, {"data"}); };
    const auto asMember = [&](const std::function<int()>& step) { return platform::test_support::runAs(member, step); };
    ASSERT_TRUE(install().ok());

    ASSERT_EQ(asMember([&] {
                  return ::rename((station_ / "log").c_str(), (station_ / "old-log").c_str()) == 0 &&
                                 ::symlink(outsideFolder.c_str(), (station_ / "log").c_str()) == 0
                             ? 0
                             : 1;
              }),
              0);
    auto refused = install();
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    EXPECT_NE(refused.output.find("install.sh: " + (station_ / "log").string() + " is a symbolic link of user uid 60083, "
                                  "where a folder goes: remove it and run this again"),
              std::string::npos)
        << refused.output;
    EXPECT_EQ(outside(), before);
    fs::remove(station_ / "log");
    fs::rename(station_ / "old-log", station_ / "log");

    const fs::path made = temp_.path() / "made-by-root";
    ASSERT_EQ(asMember([&] {
                  return ::unlink((station_ / "default.cfg").c_str()) == 0 &&
                                 ::symlink(made.c_str(), (station_ / "default.cfg").c_str()) == 0
                             ? 0
                             : 1;
              }),
              0);
    EXPECT_TRUE(install().ok());
    EXPECT_FALSE(fs::exists(fs::symlink_status(made)));
    ASSERT_EQ(asMember([&] {
                  return ::unlink((station_ / "default.ini").c_str()) == 0 &&
                                 ::mkfifo((station_ / "default.ini").c_str(), 0666) == 0
                             ? 0
                             : 1;
              }),
              0);
    EXPECT_EQ(platform::test_support::runBounded([&] { return install().exitCode; }), 0) << "-1: it waited on the FIFO";

    // The installed set-up, root's, shapes the station again and again while the member swaps.
    ASSERT_EQ(::link(program.c_str(), (station_ / "log" / "held.log").c_str()), 0);
    {
        const platform::test_support::EntrySwapper swapper(member, station_ / "drives" / "c", program);
        ASSERT_TRUE(swapper.started());
        for (int round = 0; round < 150; ++round) {
            const auto shaped = platform::runCaptured(prefix_ / "bin" / "corvane-station",
                                                      {"shape", station_.string(), std::to_string(member.gid)}, tools_);
            ASSERT_TRUE(shaped.started);
        }
    }
    EXPECT_EQ(outside(), before);
    // The member's swap stopped either way round: drives/c is put back.
    if (fs::is_symlink(station_ / "drives" / "c")) {
        fs::remove(station_ / "drives" / "c");
        fs::rename(station_ / "drives" / ".swap-c", station_ / "drives" / "c");
    }
    fs::remove(station_ / "drives" / ".swap-c");
    // The second name is left as it is, and said.
    const auto again = install();
    EXPECT_EQ(again.exitCode, 0) << again.output;
    EXPECT_NE(again.output.find("install.sh: left as it is: " + (station_ / "log" / "held.log").string() +
                                " is a regular file of user root (uid 0), mode 0755 with 2 names (a hard link)"),
              std::string::npos)
        << again.output;
    EXPECT_EQ(outside(), before);
}

// Before it writes anything into the prefix, the install checks it, the folders above it and those
// in it: one that the line's group may write is named, and nothing is installed.
TEST_F(InstalledPrograms, APrefixOthersMayChangeIsRefusedBeforeAnythingIsInstalled) {
    constexpr gid_t kGroup = 60084;
    // The prefix in a folder of the group's.
    const fs::path shared = prefix_.parent_path();
    ASSERT_EQ(::chown(shared.c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0775), 0);
    const auto install = [&] { return InstalledPrograms::install(kGroup, {"data"}); };
    auto refused = install();
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    EXPECT_NE(refused.output.find("install.sh: the folder " + shared.string() +
                                  " is writable by others than root (mode 775): a program given a capability does not "
                                  "start from " + prefix_.string()),
              std::string::npos)
        << refused.output;
    EXPECT_FALSE(fs::exists(prefix_));
    EXPECT_FALSE(fs::exists(station_));

    // A folder in the prefix of another user's.
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    fs::create_directories(prefix_ / "bin" / "texts");
    ASSERT_EQ(::chown((prefix_ / "bin" / "texts").c_str(), 60085, kGroup), 0);
    refused = install();
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    EXPECT_NE(refused.output.find("install.sh: " + (prefix_ / "bin" / "texts").string() +
                                  " in the prefix is a directory of uid 60085, mode 755, which others than root may change"),
              std::string::npos)
        << refused.output;
    EXPECT_TRUE(fs::is_empty(prefix_ / "bin" / "texts"));
    EXPECT_FALSE(fs::exists(station_));
}

// Root prepares a simulated line on the installed programs (docs/real-line.md), whose settings lie
// in the station folder a member of the group may write: a member's link at the configuration, at
// default.ini or at log/, or a FIFO at the configuration, is refused, named, waited on by no one,
// and nothing outside the station changes.
TEST_F(InstalledPrograms, ThePreparationOnTheInstalledProgramsFollowsNoMembersLink) {
    using platform::test_support::faceOf;
    const platform::test_support::OtherUser member{60087, 60086, 002};
    const fs::path line = temp_.path() / "line";
    const fs::path outsideFolder = temp_.path() / "root-only", secret = outsideFolder / "secret";
    fs::create_directory(outsideFolder);
    std::ofstream(secret) << "root's alone\n";
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const auto outside = [&] { return std::vector{faceOf(outsideFolder), faceOf(secret)}; };
    const auto installed = install(member.gid, {"corvane-sim", "corvane-sim-cli", "data"});
    ASSERT_TRUE(installed.ok()) << installed.output;
    auto toolsOnTheLine = tools_;
    toolsOnTheLine.environment.push_back("CORVANE_SIM_DIR=" + line.string());
    const auto prepare = [&] {
        return platform::test_support::runBounded([&] {
            const auto prepared = platform::runCaptured(
                "/bin/bash",
                {(source_ / "scripts" / "prepare-sim-data.sh").string(), "--bin", (prefix_ / "bin").string(), "--devices", "1",
                 "--profile", (source_ / "data/sim/usb3-tiny.ini").string()},
                toolsOnTheLine);
            std::ofstream(temp_.path() / "prepared.txt") << prepared.output;
            return prepared.exitCode;
        });
    };
    ASSERT_EQ(prepare(), 0) << readText(temp_.path() / "prepared.txt");
    ASSERT_TRUE(fs::exists(station_ / "simline.cfg"));
    const auto before = outside();
    const auto asMember = [&](const std::function<int()>& step) { return platform::test_support::runAs(member, step); };

    const struct {
        const char* name;
        fs::path at;
        std::function<int()> put;
        std::string said;
    } cases[] = {
        {"the configuration a link", station_ / "simline.cfg",
         [&] { return ::symlink(secret.c_str(), (station_ / "simline.cfg").c_str()); },
         (station_ / "simline.cfg").string() + " is a symbolic link of user uid 60087 in a folder other users may write"},
        {"the configuration a FIFO", station_ / "simline.cfg",
         [&] { return ::mkfifo((station_ / "simline.cfg").c_str(), 0660); },
         (station_ / "simline.cfg").string() + " is a FIFO of user uid 60087"},
        {"default.ini a link", station_ / "default.ini",
         [&] { return ::symlink(secret.c_str(), (station_ / "default.ini").c_str()); },
         (station_ / "default.ini").string() + " is a symbolic link of user uid 60087 in a folder other users may write"},
        {"log/ a link", station_ / "log", [&] { return ::symlink(outsideFolder.c_str(), (station_ / "log").c_str()); },
         (station_ / "log").string() + " is a symbolic link of user uid 60087 in a folder other users may write"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path aside = temp_.path() / "aside";
        fs::rename(c.at, aside);
        ASSERT_EQ(asMember(c.put), 0);
        const int code = prepare();
        const std::string said = readText(temp_.path() / "prepared.txt");
        EXPECT_EQ(code, 1) << "-1: it waited on the FIFO\n" << said;
        EXPECT_NE(said.find("prepare-sim-data.sh: "), std::string::npos) << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(outside(), before);
        EXPECT_FALSE(fs::exists(outsideFolder / "production"));
        fs::remove(c.at);
        fs::rename(aside, c.at);
    }
}

}  // namespace
