// Two stations on one machine, as two users run them: each program under a runtime folder of its
// own, both from one program folder, whose configuration holds the one serial-number counter.
// Two Presslines producing two simulated lines at once draw every serial number once and leave
// the counter at the sum of their draws; a program started on a line that another runtime
// folder's program holds does not start, while two lines run side by side.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "own_program_folder.h"
#include "platform/ini_profile.h"
#include "platform/local_link.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDrives = 8;

class TwoStations : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(folder_.make("two-stations"), "");
        stations_ = {folder_.runtime, folder_.root / "runtime-b"};
        fs::create_directory(stations_[1]);
        fs::permissions(stations_[1], fs::perms::owner_all, fs::perm_options::replace);
    }
    void TearDown() override {
        programs_.clear();  // any program still running is killed
        std::error_code ec;
        if (!HasFailure()) fs::remove_all(folder_.root, ec);
        else std::cerr << "the stations' folders are kept in " << folder_.root << "\n";
    }

    fs::path line(char name) const { return folder_.root / (std::string("line-") + name); }
    // A program's environment: its station's runtime folder and, unless it works on the
    // machine's drives, the simulated line.
    std::map<std::string, std::string> environment(int station, const fs::path& lineFolder) const {
        std::map<std::string, std::string> env = {{"CORVANE_RUNTIME_DIR", stations_[station].string()},
                                                  {"QT_QPA_PLATFORM", "offscreen"},
                                                  {"CORVANE_HEADLESS", "1"}};
        if (!lineFolder.empty()) env["CORVANE_SIM_DIR"] = lineFolder.string();
        return env;
    }
    // Runs a command to its end (bounded); its output when it did not end with 0.
    ::testing::AssertionResult runToEnd(const std::vector<std::string>& argv, int station, const fs::path& lineFolder,
                                        const std::string& log) {
        Program program(argv, environment(station, lineFolder), folder_.root / log);
        if (program.wait() == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << argv.front() << ": " << readText(folder_.root / log);
    }
    // A program of the folder started on a line (empty: the machine's drives) from a station;
    // its output in <root>/<log>.
    Program& start(const std::string& program, int station, const fs::path& lineFolder, std::vector<std::string> args,
                   const std::string& log) {
        std::vector<std::string> argv = {(folder_.bin / program).string(), "--no-splash"};
        if (!lineFolder.empty()) argv.push_back("--sim");
        argv.insert(argv.end(), args.begin(), args.end());
        programs_.push_back(std::make_unique<Program>(argv, environment(station, lineFolder), folder_.root / log));
        return *programs_.back();
    }
    // The windows that serve a local link in a station's runtime folder, once there are `count`
    // (bounded wait; the lock is taken before the window exists).
    bool windows(int station, std::size_t count) const {
        const char* before = std::getenv("CORVANE_RUNTIME_DIR");
        const std::string saved = before ? before : "";
        ::setenv("CORVANE_RUNTIME_DIR", stations_[station].c_str(), 1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        bool reached = false;
        while (!(reached = platform::LocalLink::windowsOf("CORVANE").size() == count) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (before) ::setenv("CORVANE_RUNTIME_DIR", saved.c_str(), 1);
        else ::unsetenv("CORVANE_RUNTIME_DIR");
        return reached;
    }

    OwnProgramFolder folder_;
    std::vector<fs::path> stations_;
    std::vector<std::unique_ptr<Program>> programs_;
};

// Both lines of eight drives produced at once: every Pass line of the production log names a
// serial number of its own, and the counter moved by exactly the numbers drawn.
TEST_F(TwoStations, TwoPresslinesDrawingFromOneProgramFolderNeverGiveANumberTwice) {
    const std::string prepare = (fs::path(std::getenv("CORVANE_SOURCE_DIR")) / "scripts/prepare-sim-data.sh").string();
    for (const int station : {0, 1}) {
        const fs::path lineFolder = line(station == 0 ? 'a' : 'b');
        ASSERT_TRUE(runToEnd({"/bin/bash", prepare, "--bin", folder_.bin.string(), "--new-line", "--devices",
                              std::to_string(kDrives)},
                             station, lineFolder, "prepare-" + std::to_string(station) + ".log"));
    }
    const fs::path cfg = folder_.bin / "simline.cfg";
    const int before = platform::getProfileInt("VENDOR", "USB_SN_CURRENT", -1, cfg);
    ASSERT_GE(before, 0) << readText(cfg);

    std::vector<Program*> runs;
    for (const int station : {0, 1}) {
        const std::string name = "pressline-" + std::to_string(station);
        runs.push_back(&start("pressline", station, line(station == 0 ? 'a' : 'b'),
                              {"--produce", "--screenshot", (folder_.root / (name + ".png")).string(), "--quit",
                               "--timeout", "900"},
                              name + ".log"));
    }
    for (std::size_t i = 0; i < runs.size(); ++i)
        EXPECT_EQ(runs[i]->wait(), 0) << readText(folder_.root / ("pressline-" + std::to_string(i) + ".log"));

    // Both programs append to the one production log of the folder.
    std::string log;
    for (const auto& e : fs::directory_iterator(folder_.bin / "log" / "production")) log += readText(e.path());
    const std::regex pass(R"(SN: (\S+), Count: \d+, Pass)");
    std::vector<std::string> serials;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), pass); it != std::sregex_iterator(); ++it)
        serials.push_back((*it)[1].str());
    EXPECT_EQ(serials.size(), std::size_t(2 * kDrives)) << log;
    const std::set<std::string> distinct(serials.begin(), serials.end());
    EXPECT_EQ(distinct.size(), serials.size()) << "a serial number on two drives:\n" << log;
    EXPECT_EQ(platform::getProfileInt("VENDOR", "USB_SN_CURRENT", -1, cfg), before + int(serials.size()));
}

// The line's lock is the line's: a second program on a held line says that it did not start,
// from whichever runtime folder (the window is brought forward only within its own); another
// line, and Mendline on a Pressline's line, run beside it. The machine's drives are one line.
TEST_F(TwoStations, ASecondProgramOnALineDoesNotStartFromAnotherRuntimeFolderWhileTwoLinesRunSideBySide) {
    for (const char name : {'a', 'b'}) {
        ASSERT_TRUE(runToEnd({(folder_.bin / "corvane-sim").string(), "--line", line(name).string(), "create"}, 0, {},
                             std::string("create-") + name + ".log"));
    }
    // Station 0: Pressline on line a and on the machine's drives; station 1: Mendline on line a,
    // beside its Pressline.
    Program& onLineA = start("pressline", 0, line('a'), {}, "pressline-a.log");
    Program& onMachine = start("pressline", 0, {}, {}, "pressline-machine.log");
    Program& mendline = start("mendline", 1, line('a'), {}, "mendline-a.log");
    ASSERT_TRUE(windows(0, 2)) << readText(folder_.root / "pressline-a.log") << readText(folder_.root / "pressline-machine.log");
    ASSERT_TRUE(windows(1, 1)) << readText(folder_.root / "mendline-a.log");

    // The window that comes forward is the holder's own, and only in the refused program's own
    // runtime folder: station 1's Mendline window is no Pressline's, station 0's Presslines no
    // Mendline's.
    struct Second {
        const char* program;
        int station;
        char line;  // 0: the machine's drives
        const char* said;
    };
    const std::string held = "did not start: the line is held by another program (Pressline or Checkline); ";
    const std::string none = "; no window of it answered\n";
    const Second seconds[] = {
        {"pressline", 1, 'a', "the line is held by another program (Pressline or Checkline)"},
        {"checkline", 1, 'a', "the line is held by another program (Pressline or Checkline)"},
        {"pressline", 1, 0, "the line is held by another program (Pressline or Checkline)"},
        {"mendline", 0, 'a', "another Mendline runs"},
        {"pressline", 0, 'a', nullptr},
    };
    for (const Second& s : seconds) {
        const std::string where = std::string(s.program) + " from station " + std::to_string(s.station) + " on " +
                                  (s.line ? std::string("line ") + s.line : std::string("the machine's drives"));
        SCOPED_TRACE(where);
        const std::string log = "second-" + std::to_string(&s - seconds) + ".log";
        Program& second = start(s.program, s.station, s.line ? line(s.line) : fs::path(), {}, log);
        EXPECT_EQ(second.wait(), 1);
        const std::string said = s.said ? std::string(s.program) + ": did not start: " + s.said + none
                                        : std::string(s.program) + ": " + held + "its window was brought forward\n";
        EXPECT_NE(readText(folder_.root / log).find(said), std::string::npos) << readText(folder_.root / log);
    }

    // Line b, from station 1, beside everything else.
    Program& onLineB = start("pressline", 1, line('b'), {}, "pressline-b.log");
    EXPECT_TRUE(windows(1, 2)) << readText(folder_.root / "pressline-b.log");
    EXPECT_TRUE(onLineB.running());

    for (Program* p : {&onLineA, &onMachine, &mendline, &onLineB}) {
        p->signal(SIGTERM);
        EXPECT_EQ(p->wait(), 0);
    }
}

}  // namespace
