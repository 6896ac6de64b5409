// Two stations on one machine, as two users run them: each program under a runtime folder of its
// own, both from one program folder, whose configuration holds the one serial-number counter.
// Two Presslines producing two simulated lines at once draw every serial number once and leave
// the counter at the sum of their draws; a program started on a line that another runtime
// folder's program holds does not start, while two lines run side by side.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "platform/describe_files.h"
#include "platform/ini_profile.h"
#include "platform/local_link.h"
#include "platform/lock_holder.h"
#include "platform/named_lock.h"
#include "platform/tests/lock_holding_process.h"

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
        fs::create_directory(folder_.root / "locks");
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
        // The machine's line is the test's own, not the /run/lock of whoever runs the tests.
        std::map<std::string, std::string> env = {{"CORVANE_RUNTIME_DIR", stations_[station].string()},
                                                  {"CORVANE_LOCK_DIR", (folder_.root / "locks").string()},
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

// A station halted (or hung) while it held the serial-number lock of the configuration the
// stations share: this station's runs wait for the lock, no number drawn meanwhile, and a
// termination signal still ends the station at once, each waiting run stopped.
TEST_F(TwoStations, AStationWaitingForTheSerialLockOfAHaltedOneStillCloses) {
    const std::string prepare = (fs::path(std::getenv("CORVANE_SOURCE_DIR")) / "scripts/prepare-sim-data.sh").string();
    ASSERT_TRUE(runToEnd({"/bin/bash", prepare, "--bin", folder_.bin.string(), "--new-line", "--devices", "2"}, 0,
                         line('a'), "prepare.log"));
    const fs::path cfg = folder_.bin / "simline.cfg";
    const int before = platform::getProfileInt("VENDOR", "USB_SN_CURRENT", -1, cfg);
    const auto lock = platform::NamedLock::beside(cfg, "SlotSnMutex", platform::LockAccess::Writers);
    ASSERT_TRUE(lock->try_lock());  // its file made, as the halted station made it
    lock->unlock();
    platform::test_support::LockHoldingProcess halted(lock->filePath());
    ASSERT_TRUE(halted.holds());

    Program& pressline = start("pressline", 0, line('a'),
                               {"--produce", "--screenshot", (folder_.root / "held.png").string(), "--quit"}, "held.log");
    // Both runs are done but for their serial numbers (a generous bound, never a measure).
    const auto since = std::chrono::steady_clock::now();
    const auto waiting = [&] { return readText(folder_.root / "held.log").find("waiting for 2 runs to end") != std::string::npos; };
    while (!waiting() && pressline.running() && std::chrono::steady_clock::now() - since < std::chrono::minutes(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(waiting()) << readText(folder_.root / "held.log");
    pressline.signal(SIGTERM);
    EXPECT_EQ(pressline.wait(), 3) << readText(folder_.root / "held.log");
    const std::string said = readText(folder_.root / "held.log");
    EXPECT_NE(said.find("Pressline: 2 drives on the line: 0 passed, 0 failed, 2 stopped"), std::string::npos) << said;
    std::string log;
    for (const auto& e : fs::directory_iterator(folder_.bin / "log"))
        if (e.is_regular_file()) log += readText(e.path());
    EXPECT_EQ(log.find("Get Usb Serial Number"), std::string::npos) << "a number drawn under a lock held elsewhere";
    EXPECT_EQ(platform::getProfileInt("VENDOR", "USB_SN_CURRENT", -1, cfg), before);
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
        const char* holderName;
        const Program* holder;
        bool forward;
    };
    const std::string held = "the line is held by another program (Pressline or Checkline)";
    const Second seconds[] = {
        {"pressline", 1, 'a', held.c_str(), "pressline", &onLineA, false},
        {"checkline", 1, 'a', held.c_str(), "pressline", &onLineA, false},
        {"pressline", 1, 0, held.c_str(), "pressline", &onMachine, false},
        {"mendline", 0, 'a', "another Mendline runs", "mendline", &mendline, false},
        {"pressline", 0, 'a', held.c_str(), "pressline", &onLineA, true},
    };
    for (const Second& s : seconds) {
        const std::string where = std::string(s.program) + " from station " + std::to_string(s.station) + " on " +
                                  (s.line ? std::string("line ") + s.line : std::string("the machine's drives"));
        SCOPED_TRACE(where);
        const std::string log = "second-" + std::to_string(&s - seconds) + ".log";
        Program& second = start(s.program, s.station, s.line ? line(s.line) : fs::path(), {}, log);
        EXPECT_EQ(second.wait(), 1);
        // The holder named, whichever runtime folder it runs under.
        const std::string said = std::string(s.program) + ": did not start: " + s.said + ": " + s.holderName +
                                 ", process " + std::to_string(s.holder->pid()) + " of user " +
                                 platform::describeUser(::geteuid()) + "; " +
                                 (s.forward ? "its window was brought forward\n" : "no window of it answered\n");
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
