// Pressline and Checkline on a simulated line of four USB 3.0 drives, from a program folder of
// the test's own, when the saved port map names a hub the line does not have. No to "Reset port
// mapping?" closes the program before any drive is touched, and the unattended run (which
// answers No) says what was done, why it ended, and ends with its own exit code; so does a run
// that its time-out ends, or a termination signal, whose summary counts what the runs did once
// they have ended. Drives pulled during their runs still count, and a line whose drives were all
// pulled is done. Yes resets and saves the map, and the line is then produced. The drives are
// judged by the simulator's own command (dump, check) and the production log.
#include <gtest/gtest.h>

#include <QTest>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mainwindow/line_watch.h"
#include "mainwindow/main_window.h"
#include "own_program_folder.h"
#include "platform/captured_run.h"
#include "platform/program_folder.h"
#include "pressline/app_pressline.h"
#include "sim/tests/run_command_copy.h"
#include "ui/user_prompts.h"

namespace fs = std::filesystem;

namespace {

constexpr int kDrives = 4;

// The unattended run's summary line; none when there is none, or when its counts do not add up
// to its drives.
struct Summary {
    int drives = -1, passed = -1, failed = -1, stopped = -1, identified = -1, unknown = -1, notOpened = -1, pulled = -1,
        waiting = -1, running = -1;
    bool timedOut = false;
};

std::optional<Summary> summaryOf(const std::string& output, const std::string& name) {
    for (auto from = output.find(name + ": "); from != std::string::npos; from = output.find(name + ": ", from + 1)) {
        Summary s;
        // "1 drive on the line", "4 drives on the line".
        const std::string one = name + ": %d drive on the line: ", many = name + ": %d drives on the line: ";
        const std::string counts =
            "%d passed, %d failed, %d stopped, %d identified, %d not recognised, %d not opened, %d pulled, %d waiting, "
            "%d running";
        auto read = [&](const std::string& format) {
            return std::sscanf(output.c_str() + from, format.c_str(), &s.drives, &s.passed, &s.failed, &s.stopped,
                               &s.identified, &s.unknown, &s.notOpened, &s.pulled, &s.waiting, &s.running) == 10;
        };
        if (!read(many + counts) && !(read(one + counts) && s.drives == 1)) continue;
        const std::string line = output.substr(from, output.find('\n', from) - from);
        EXPECT_EQ(s.passed + s.failed + s.stopped + s.identified + s.unknown + s.notOpened + s.pulled + s.waiting + s.running,
                  s.drives)
            << "the summary does not add up: " << line;
        s.timedOut = line.ends_with(" (time-out)");
        return s;
    }
    return std::nullopt;
}

// The exit code a summary implies: 0 for a line that is done (every drive identified, or not
// one to run, or pulled; no run on or stopped; with `produces`, every identified drive run),
// else the code of what ended the run.
int impliedCode(const Summary& s, bool produces, int endedBy) {
    const bool done = s.drives > 0 && s.waiting == 0 && s.running == 0 && s.stopped == 0 && (!produces || s.identified == 0);
    return done ? 0 : endedBy;
}

class UnattendedLine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(folder_.make("unattended-line"), "");
        // The test's runtime folder, no display: the programs run as the run command runs them.
        for (const std::string& entry : platform::environmentWithout("CORVANE_")) {
            if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0) continue;
            environment_.push_back(entry);
        }
        settings_ = {{"CORVANE_RUNTIME_DIR", folder_.runtime.string()}, {"QT_QPA_PLATFORM", "offscreen"}, {"CORVANE_HEADLESS", "1"}};
        for (const auto& [name, value] : settings_) environment_.push_back(name + "=" + value);
        const auto prepared = run("/bin/bash", {(fs::path(std::getenv("CORVANE_SOURCE_DIR")) / "scripts/prepare-sim-data.sh").string(),
                                               "--bin", folder_.bin.string(), "--new-line", "--devices",
                                               std::to_string(kDrives)});
        ASSERT_EQ(prepared.exitCode, 0) << prepared.output;
    }
    void TearDown() override {
        std::error_code ec;
        if (!HasFailure()) fs::remove_all(folder_.root, ec);
        else std::cerr << "the line's folders are kept in " << folder_.root << "\n";
    }

    platform::CapturedRun run(const fs::path& program, const std::vector<std::string>& args) const {
        platform::CaptureOptions options;
        options.environment = environment_;
        options.mergeErrors = true;
        return platform::runCaptured(program, args, options);
    }
    // An unattended run of a program on the line, as the run command and check-line.sh start them.
    platform::CapturedRun unattended(const std::string& program, int timeoutSeconds, bool produce = false) const {
        std::vector<std::string> args = {"--sim", "--no-splash", "--screenshot", (folder_.root / (program + ".png")).string(),
                                         "--quit", "--timeout", std::to_string(timeoutSeconds)};
        if (produce) args.push_back("--produce");
        return run(folder_.bin / program, args);
    }
    static std::string drive(int i) { return "dev0" + std::to_string(i + 1); }
    platform::CapturedRun sim(const std::vector<std::string>& args) const { return run(folder_.bin / "corvane-sim", args); }
    // What each drive holds, as the simulator shows it.
    std::vector<std::string> dumps() const {
        std::vector<std::string> all;
        for (int i = 0; i < kDrives; ++i) {
            const auto dump = sim({"dump", drive(i)});
            EXPECT_EQ(dump.exitCode, 0) << dump.output;
            all.push_back(dump.output);
        }
        return all;
    }
    // The line made anew of drives that take a device's time for each command (a delay rule
    // then slows them further).
    void makeRealTimeLine() const {
        const fs::path profile = folder_.root / "real-time.ini";
        std::ofstream(profile) << readText(folder_.bin / "sim-line-files" / "profile.ini") << "\n[TIMING]\nREAL_TIME=1\n";
        fs::remove_all(folder_.runtime / "sim-line");
        ASSERT_EQ(sim({"create", "--hubs", "2", "--ports", "8", "--devices", std::to_string(kDrives), "--profile",
                       profile.string(), "--blank"})
                      .exitCode,
                  0);
    }
    fs::path portMapFile() const { return folder_.bin / "drives" / "c" / "corvane_port_map.cfg"; }
    // A map saved on another line: production port 16 on a hub this line does not have.
    void saveMapOfAnotherLine() const {
        std::ofstream(portMapFile()) << "[PORT_MAPPING]\r\nP16_HUB_NAME=hub of another line\r\n"
                                        "P16_HUB_PATH=hub-of-another-line\r\nP16_PORT=2\r\n";
    }

    OwnProgramFolder folder_;
    std::map<std::string, std::string> settings_;  // the programs' own variables
    std::vector<std::string> environment_;         // the whole environment of a program run
};

// The line is identified, but no drive is erased or written: the question comes first, and No
// closes each program. The unattended run says what was done, why it ended and what to do (the
// map's file to remove, or Yes with a display), with exit code 3;
// its summary counts every drive of the line, each identified by then (the run's end waits for
// the identifications the scan began). The line's automatic production would have run every
// drive, so without --produce too the line was not done.
TEST_F(UnattendedLine, NoToTheResetQuestionClosesEachProgramBeforeAnyDriveIsTouched) {
    const std::vector<std::string> before = dumps();
    for (const std::string& dump : before) ASSERT_NE(dump.find(" 0 erases, 0 programs"), std::string::npos) << dump;
    struct Case {
        const char* program;
        const char* name;
        bool produce;
    };
    for (const auto& [program, name, produce] :
         {Case{"pressline", "Pressline", false}, Case{"checkline", "Checkline", true}, Case{"checkline", "Checkline", false}}) {
        SCOPED_TRACE(std::string(program) + (produce ? " --produce" : ""));
        saveMapOfAnotherLine();
        const std::string map = readText(portMapFile());
        const auto ended = unattended(program, 300, produce);
        // Nothing wrote the map while its question was open: No leaves it byte for byte.
        EXPECT_EQ(readText(portMapFile()), map);
        EXPECT_EQ(ended.exitCode, 3) << ended.output;
        EXPECT_NE(ended.output.find("\"Port mapping reset: Found the different hub. Reset port mapping?\" answered No"),
                  std::string::npos)
            << ended.output;
        const auto summary = summaryOf(ended.output, name);
        ASSERT_TRUE(summary) << ended.output;
        EXPECT_EQ(summary->drives, kDrives) << ended.output;
        EXPECT_EQ(summary->identified, kDrives) << ended.output;
        EXPECT_EQ(summary->running, 0) << ended.output;
        // Which file to remove, or how to answer.
        EXPECT_NE(ended.output.find(std::string(name) + ": ended before the line was done: the port map " +
                                    portMapFile().string() +
                                    " names a hub that is not on this line, and its reset was refused (No to \"Reset "
                                    "port mapping?\"): to produce on this line, answer Yes with a display, or remove " +
                                    portMapFile().string() +
                                    " while no program runs (the next start maps the line's hubs anew) (exit code 3)"),
                  std::string::npos)
            << ended.output;
        EXPECT_EQ(dumps(), before) << "no drive touched";
    }
    // What it said to do: with the map removed, the line is produced.
    ASSERT_TRUE(fs::remove(portMapFile()));
    const auto produced = unattended("pressline", 600);
    EXPECT_EQ(produced.exitCode, 0) << produced.output;
    EXPECT_NE(produced.output.find("Pressline: 4 drives on the line: 4 passed, 0 failed"), std::string::npos)
        << produced.output;
}

// A time-out ends the run: with exit code 4 and "(time-out)" when its line was not done then,
// said after what the line showed; with 0 when the line was done, though the run had not yet seen
// it stay so. A time-out during the runs stops them first: the picture and the count both show
// the line once they have ended.
TEST_F(UnattendedLine, ATimeOutBeforeTheLineIsDoneEndsTheRunWithItsOwnCode) {
    for (const auto& [program, name] : {std::pair{"pressline", "Pressline"}, std::pair{"checkline", "Checkline"}}) {
        SCOPED_TRACE(program);
        // A line is seen done only once it has stayed so for longer than a second; whether the
        // line itself was done at the time-out is the summary's to say.
        const auto ended = unattended(program, 1, std::string(program) == "checkline");
        const auto summary = summaryOf(ended.output, name);
        ASSERT_TRUE(summary) << ended.output;
        EXPECT_EQ(summary->drives, kDrives) << ended.output;
        EXPECT_EQ(ended.exitCode, impliedCode(*summary, true, 4)) << ended.output;
        EXPECT_EQ(summary->timedOut, ended.exitCode == 4) << ended.output;
        EXPECT_EQ(ended.output.find(std::string(name) + ": ended before the line was done: its time-out of 1 s passed "
                                                        "(exit code 4)") != std::string::npos,
                  ended.exitCode == 4)
            << ended.output;
    }
    // And a run with time enough for its line ends with 0.
    const auto done = unattended("pressline", 600);
    EXPECT_EQ(done.exitCode, 0) << done.output;
    EXPECT_NE(done.output.find("Pressline: 4 drives on the line: 4 passed, 0 failed"), std::string::npos) << done.output;
    EXPECT_EQ(done.output.find("ended before the line was done"), std::string::npos) << done.output;
    // The offscreen platform's word at every window it shows, that it passes no size hints on, is
    // none of the run's.
    EXPECT_EQ(done.output.find("This plugin does not support propagateSizeHints()"), std::string::npos) << done.output;

    // Runs that take a while (drives that answer in real time, and slowly), on at the time-out.
    ASSERT_NO_FATAL_FAILURE(makeRealTimeLine());
    for (int i = 0; i < kDrives; ++i)
        ASSERT_EQ(sim({"fault", drive(i), "action=delay", "delay_ms=1", "ms_per_mib=100", "count=0"}).exitCode, 0);
    const std::size_t passesBefore = occurrences(readFolder(folder_.bin / "log" / "production"), ", Pass");
    const auto cut = unattended("pressline", 4);
    EXPECT_EQ(cut.exitCode, 4) << cut.output;
    const auto summary = summaryOf(cut.output, "Pressline");
    ASSERT_TRUE(summary) << cut.output;
    EXPECT_TRUE(summary->timedOut) << cut.output;
    EXPECT_EQ(summary->passed + summary->failed + summary->stopped, kDrives) << cut.output << "every run ended";
    EXPECT_EQ(std::size_t(summary->passed), occurrences(readFolder(folder_.bin / "log" / "production"), ", Pass") - passesBefore)
        << cut.output;
    // The picture was taken after the last run's line was logged.
    fs::path log;
    for (const auto& e : fs::directory_iterator(folder_.bin / "log" / "production"))
        if (log.empty() || fs::last_write_time(e.path()) > fs::last_write_time(log)) log = e.path();
    ASSERT_FALSE(log.empty());
    EXPECT_GE(fs::last_write_time(folder_.root / "pressline.png"), fs::last_write_time(log)) << cut.output;
}

// A picture that cannot be written at the end (a full device: the start's look at its place passes)
// is said with why, and a run whose line was done ends with a code of its own, not as one that did
// all it was asked. Mendline's run, which identifies the line and runs no drive, ends the same way.
TEST_F(UnattendedLine, APictureNotSavedIsSaidAndTheRunEndsWithItsOwnCode) {
    const auto ended = run(folder_.bin / "mendline",
                           {"--sim", "--no-splash", "--screenshot", "/dev/full", "--quit", "--timeout", "600"});
    EXPECT_EQ(ended.exitCode, 6) << ended.output;
    EXPECT_NE(ended.output.find("Mendline: screenshot /dev/full not saved: cannot write it (No space left on device)\n"),
              std::string::npos)
        << ended.output;
    EXPECT_TRUE(ended.output.ends_with("Mendline: the line was done, but its screenshot was not saved (exit code 6)\n"))
        << ended.output;
    EXPECT_EQ(ended.output.find("saved to"), std::string::npos) << ended.output;
}

// A line whose automatic production starts each drive only after the production delay is
// waited for: Checkline, with no --produce, checks every drive, though the line stays identified
// and still for longer than the run's own settling.
TEST_F(UnattendedLine, ALineThatStartsItselfAfterItsDelayIsRunBeforeTheRunEnds) {
    const fs::path cfg = folder_.bin / "simline.cfg";
    std::string text = readText(cfg);
    const auto at = text.find("[PRODUCTION]\r\n");
    ASSERT_NE(at, std::string::npos) << text;
    text.insert(at + std::strlen("[PRODUCTION]\r\n"), "DELAY=3\r\n");
    std::ofstream(cfg, std::ios::binary) << text;
    ASSERT_EQ(unattended("pressline", 600).exitCode, 0);
    const auto checked = unattended("checkline", 600);
    EXPECT_EQ(checked.exitCode, 0) << checked.output;
    const auto summary = summaryOf(checked.output, "Checkline");
    ASSERT_TRUE(summary) << checked.output;
    EXPECT_EQ(summary->passed, kDrives) << checked.output;
}

// Drives pulled during their runs still count (pulled, or failed when their slot showed it
// first), and a line whose drives were all pulled is done once their runs have ended, long
// before its time-out.
TEST_F(UnattendedLine, DrivesPulledDuringTheirRunsCountAndALineWithNoneLeftIsDone) {
    // Each drive leaves the line at the first page its run programs.
    for (int i = 0; i < kDrives; ++i)
        ASSERT_EQ(sim({"fault", drive(i), "op=0xC3", "nth=1", "action=unplug"}).exitCode, 0);
    const auto started = std::chrono::steady_clock::now();
    const auto ended = unattended("pressline", 120);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << "the run waited for its time-out";
    EXPECT_EQ(ended.exitCode, 0) << ended.output;
    const auto summary = summaryOf(ended.output, "Pressline");
    ASSERT_TRUE(summary) << ended.output;
    EXPECT_EQ(summary->drives, kDrives) << ended.output;
    EXPECT_EQ(summary->passed, 0) << ended.output;
    EXPECT_EQ(summary->failed + summary->pulled, kDrives) << ended.output;
    EXPECT_EQ(occurrences(sim({"list"}).output, "unplugged: "), std::size_t(kDrives)) << "every drive left the line";
}

// A termination signal ends the run as closing its window does: the runs on are stopped, none
// goes on to a result or draws a serial number after the signal, and each counts as stopped. The
// summary comes once the runs have ended and counts what they did, as the production log and the
// serial-number counter have it, and the exit code is the one it implies (3: the line was not
// done); each stopped drive has its line and its production-log fail line, and what the end waits
// for is said at once. At start-up, and while every drive's run is on; SIGHUP (the terminal or
// session of the run closing) as SIGTERM.
struct SignalMoment {
    const char* name;
    // Runs that take a while (every page program delayed), and the signal once each is past its
    // erase, where the card library no longer takes a stop itself.
    bool whileRunning;
    int signal = SIGTERM;
    const char* signalName = "SIGTERM";
};

void PrintTo(const SignalMoment& m, std::ostream* os) { *os << m.name; }

class SignalledLine : public UnattendedLine, public ::testing::WithParamInterface<SignalMoment> {
protected:
    // The counter of the line's configuration.
    int serialCounter() const {
        const std::string cfg = readText(folder_.bin / "simline.cfg");
        const auto at = cfg.find("USB_SN_CURRENT=");
        return at == std::string::npos ? -1 : std::atoi(cfg.c_str() + at + std::strlen("USB_SN_CURRENT="));
    }
    std::size_t serialsDrawn() const { return occurrences(readFolder(folder_.bin / "log"), "Get Usb Serial Number"); }
};

TEST_P(SignalledLine, StopsTheRunsAndEndsWithTheCodeItsSummaryImplies) {
    if (GetParam().whileRunning) {
        ASSERT_NO_FATAL_FAILURE(makeRealTimeLine());
        for (int i = 0; i < kDrives; ++i)
            ASSERT_EQ(sim({"fault", drive(i), "op=0xC3", "action=delay", "delay_ms=5", "count=0"}).exitCode, 0);
    }
    const int counterBefore = serialCounter();
    const fs::path output = folder_.root / "signalled.log";
    Program pressline({(folder_.bin / "pressline").string(), "--sim", "--no-splash", "--screenshot",
                       (folder_.root / "signalled.png").string(), "--quit", "--timeout", "600"},
                      settings_, output);
    // Its start-up is logged once its handlers stand; the line needs more than a second of
    // staying the same before the run takes it as done. Each run's erase is logged.
    const auto since = std::chrono::steady_clock::now();
    const auto due = [&] {
        const std::string log = readFolder(folder_.bin / "log");
        return GetParam().whileRunning ? occurrences(log, "Erase finishes") == std::size_t(kDrives)
                                       : log.find("Pressline startup") != std::string::npos;
    };
    while (!due() && std::chrono::steady_clock::now() - since < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(due()) << readText(output);
    const std::size_t drawnBefore = serialsDrawn();
    pressline.signal(GetParam().signal);
    const auto code = pressline.wait();
    const std::string said = readText(output);
    const auto summary = summaryOf(said, "Pressline");
    ASSERT_TRUE(summary) << said;
    EXPECT_EQ(summary->drives, kDrives) << said;
    EXPECT_EQ(summary->running, 0) << said << "every run ended";
    EXPECT_EQ(code, impliedCode(*summary, true, 3)) << said;
    EXPECT_EQ(code, 3) << said << "the signal came before the line was done";
    const std::string endedBy = std::string("Ended by ") + GetParam().signalName;
    EXPECT_NE(said.find("Pressline: ended before the line was done: " + endedBy + " (exit code 3)"), std::string::npos)
        << said;
    const std::string produced = readFolder(folder_.bin / "log" / "production");
    EXPECT_EQ(std::size_t(summary->passed), occurrences(produced, ", Pass")) << said << produced;
    EXPECT_EQ(std::size_t(summary->failed + summary->stopped), occurrences(produced, ", fail")) << said << produced;
    EXPECT_EQ(serialsDrawn(), drawnBefore) << said << "a serial number drawn after the signal";
    EXPECT_EQ(serialCounter() - counterBefore, summary->passed) << said;
    if (GetParam().whileRunning) {
        EXPECT_EQ(summary->passed + summary->failed + summary->stopped, kDrives) << said;
        EXPECT_GT(summary->stopped, 0) << said << "the runs on at the signal were stopped";
        // Each stopped drive was said as it came, with the stop's code.
        EXPECT_EQ(occurrences(said, ": stopped, code 6000"), std::size_t(summary->stopped)) << said;
        // What the end waited for was said at once, before any drive's stop.
        const auto waits = said.find("Pressline: " + endedBy + "; waiting for ");
        EXPECT_NE(waits, std::string::npos) << said;
        EXPECT_LT(waits, said.find(": stopped, code 6000")) << said;
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, SignalledLine,
                         ::testing::Values(SignalMoment{"AtStartUp", false}, SignalMoment{"WhileEveryDriveRuns", true},
                                           SignalMoment{"HangUpWhileEveryDriveRuns", true, SIGHUP, "SIGHUP"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The run command interrupted while Pressline produces: a terminal's Ctrl+C (SIGINT to the whole
// foreground group: the command and tee; Pressline and its Xvfb run in a session of their own), or
// a SIGINT or SIGTERM to the command alone. Pressline keeps its display and closes as its window would, saying why;
// the command says it was interrupted and ends with the code of a run ended before the line was
// done, whichever of its processes the signal reached first. The command runs from a copy of the
// scripts whose installer, build and preparation are stand-ins, on the test's program folder.
TEST_F(UnattendedLine, TheRunCommandInterruptedSaysSoAndEndsAsARunEndedEarly) {
    if (run("/bin/sh", {"-c", "command -v Xvfb"}).exitCode != 0)
        GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps.sh installs it)";
    ASSERT_NO_FATAL_FAILURE(makeRealTimeLine());
    for (int i = 0; i < kDrives; ++i)
        ASSERT_EQ(sim({"fault", drive(i), "action=delay", "delay_ms=20", "count=0"}).exitCode, 0);
    const fs::path source = std::getenv("CORVANE_SOURCE_DIR");
    const fs::path root = folder_.root / "src", tools = folder_.root / "tools";
    run_command_test::copyRunCommand(source, root);
    fs::create_directories(root / "build");
    fs::create_directories(tools);
    fs::create_directory_symlink(folder_.bin, root / "build/bin");
    for (const fs::path& stub : {root / "scripts/install-deps.sh", root / "scripts/prepare-sim-data.sh", tools / "cmake"})
        run_command_test::writeStub(stub, "exit 0");
    std::map<std::string, std::string> environment = settings_;
    environment["PATH"] = tools.string() + ":/usr/bin:/bin";
    environment["QT_QPA_PLATFORM"] = "xcb";  // Pressline on the command's Xvfb

    const struct {
        const char* name;
        int signal;
        bool wholeGroup;
        const char* said;
    } cases[] = {
        {"Ctrl+C in a terminal", SIGINT, true, "SIGINT"},
        {"SIGINT to the command", SIGINT, false, "SIGINT"},
        {"SIGTERM to the command", SIGTERM, false, "SIGTERM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t startsBefore = occurrences(readFolder(folder_.bin / "log"), "Open card stars!");
        const fs::path output = folder_.root / "run-command.log";
        // A group of its own, as a terminal gives a command it starts.
        Program command({"/usr/bin/setsid", "/bin/bash", (root / "scripts/run.sh").string()}, environment, output);
        ASSERT_TRUE(command.started());
        // Every drive's run begun: the line is far from done (each command takes its delay).
        const auto since = std::chrono::steady_clock::now();
        const auto begun = [&] {
            return occurrences(readFolder(folder_.bin / "log"), "Open card stars!") >= startsBefore + kDrives;
        };
        while (!begun() && command.running() && std::chrono::steady_clock::now() - since < std::chrono::minutes(2))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(begun()) << readText(output);
        ::kill(c.wholeGroup ? -command.pid() : command.pid(), c.signal);
        const auto code = command.wait();
        const std::string said = readText(output);
        EXPECT_EQ(code, 3) << said;
        EXPECT_NE(said.find("Pressline: ended before the line was done: Ended by " + std::string(c.said) + " (exit code 3)"),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("run.sh: interrupted (" + std::string(c.said) +
                            "): Pressline ended before the line was done; the line is not checked (exit code 3)"),
                  std::string::npos)
            << said;
        EXPECT_EQ(said.find("did not start"), std::string::npos) << said;
    }
}

// An unattended run is never silent. Each drive's result is said as it comes (slot, drive,
// result, code): here three quick drives' results while the fourth, slow in every command, still
// runs; and a line whose drives are never identified (a CV2321 line left in place while the run
// uses the USB 3.0 configuration) says so within seconds, long before the run's time-out.
TEST_F(UnattendedLine, EachResultIsSaidAsItComesAndAStuckLineSaysWhatItWaitsFor) {
    ASSERT_NO_FATAL_FAILURE(makeRealTimeLine());
    ASSERT_EQ(sim({"fault", drive(3), "action=delay", "delay_ms=20", "count=0"}).exitCode, 0);
    const fs::path output = folder_.root / "results.log";
    auto waitFor = [&](Program& program, const std::function<bool(const std::string&)>& said) {
        // A generous bound, never a measure: the run's own time-out is far longer.
        const auto since = std::chrono::steady_clock::now();
        while (!said(readText(output)) && program.running() && std::chrono::steady_clock::now() - since < std::chrono::minutes(2))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return said(readText(output));
    };
    {
        Program pressline({(folder_.bin / "pressline").string(), "--sim", "--no-splash", "--screenshot",
                           (folder_.root / "results.png").string(), "--quit", "--timeout", "600"},
                          settings_, output);
        // The quick drives' results, and the slow drive's run begun.
        const bool quickOnes = waitFor(pressline, [&](const std::string& said) {
            if (occurrences(readFolder(folder_.bin / "log"), "Open card stars!") < std::size_t(kDrives)) return false;
            for (int i = 1; i <= 3; ++i)
                if (said.find("Pressline: slot 0" + std::to_string(i) + ", sim:dev0" + std::to_string(i) +
                              ": passed, code 0000") == std::string::npos)
                    return false;
            return true;
        });
        ASSERT_TRUE(quickOnes) << readText(output);
        // Said while the slow drive's run goes on, before its result and the summary.
        const std::string soFar = readText(output);
        EXPECT_TRUE(pressline.running()) << soFar;
        EXPECT_EQ(soFar.find("sim:dev04:"), std::string::npos) << soFar;
        EXPECT_EQ(soFar.find("drives on the line"), std::string::npos) << soFar;
        pressline.signal(SIGTERM);
        EXPECT_EQ(pressline.wait(), 3) << readText(output);
        const std::string said = readText(output);
        EXPECT_EQ(occurrences(said, "Pressline: slot 04, sim:dev04: stopped, code 6000"), 1u) << said;
        EXPECT_EQ(occurrences(said, ": passed, code 0000"), 3u) << said << "each result said once";
        // Results come before the summary, and never in the form of its lines or the check's.
        EXPECT_LT(said.find("sim:dev04: stopped"), said.find("Pressline: 4 drives on the line: 3 passed, 0 failed, 1 stopped"))
            << said;
        EXPECT_EQ(said.find(": FAIL "), std::string::npos) << said;
    }

    // A CV2321 line, with the USB 3.0 configuration in force.
    const auto prepared = run("/bin/bash", {(fs::path(std::getenv("CORVANE_SOURCE_DIR")) / "scripts/prepare-sim-data.sh").string(),
                                            "--bin", folder_.bin.string(), "--new-line", "--cv2321", "--devices",
                                            std::to_string(kDrives)});
    ASSERT_EQ(prepared.exitCode, 0) << prepared.output;
    std::string ini = readText(folder_.bin / "default.ini");
    for (auto at = ini.find("simline-c21.cfg"); at != std::string::npos; at = ini.find("simline-c21.cfg"))
        ini.replace(at, std::strlen("simline-c21.cfg"), "simline.cfg");
    std::ofstream(folder_.bin / "default.ini", std::ios::binary) << ini;
    {
        Program pressline({(folder_.bin / "pressline").string(), "--sim", "--no-splash", "--screenshot",
                           (folder_.root / "stuck.png").string(), "--quit", "--timeout", "600"},
                          settings_, output);
        const std::string stuck = "Pressline: no change for 5 s; 4 drives not identified: the identification ended "
                                  "without a result (slots 01-04; the system log says why)";
        ASSERT_TRUE(waitFor(pressline, [&](const std::string& said) { return said.find(stuck) != std::string::npos; }))
            << readText(output);
        EXPECT_TRUE(pressline.running()) << "said before the run's time-out";
        pressline.signal(SIGTERM);
        EXPECT_EQ(pressline.wait(), 3) << readText(output);
        const auto summary = summaryOf(readText(output), "Pressline");
        ASSERT_TRUE(summary) << readText(output);
        EXPECT_EQ(summary->waiting, kDrives) << readText(output);
    }
}

// A termination signal while a drive slow in every command is being identified (some 130
// commands of 2 s each): the program waits for that identification only a bounded time, then
// calls it off and ends, the drive counted as not identified; the quick drives keep their results.
TEST_F(UnattendedLine, ASignalEndsTheProgramThoughADriveIsStillBeingIdentified) {
    ASSERT_NO_FATAL_FAILURE(makeRealTimeLine());
    ASSERT_EQ(sim({"fault", drive(3), "action=delay", "delay_ms=2000", "count=0"}).exitCode, 0);
    const fs::path output = folder_.root / "identifying.log";
    Program pressline({(folder_.bin / "pressline").string(), "--sim", "--no-splash", "--screenshot",
                       (folder_.root / "identifying.png").string(), "--quit", "--timeout", "600"},
                      settings_, output);
    const auto quickOnesPassed = [&] {
        const std::string said = readText(output);
        for (int i = 1; i <= 3; ++i)
            if (said.find("Pressline: slot 0" + std::to_string(i) + ", sim:dev0" + std::to_string(i) +
                          ": passed, code 0000") == std::string::npos)
                return false;
        return true;
    };
    const auto since = std::chrono::steady_clock::now();
    while (!quickOnesPassed() && pressline.running() && std::chrono::steady_clock::now() - since < std::chrono::minutes(2))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(quickOnesPassed()) << readText(output);
    pressline.signal(SIGTERM);
    // Far less than the slow drive's identification would take.
    const auto code = pressline.wait(std::chrono::minutes(2));
    const std::string said = readText(output);
    ASSERT_TRUE(code) << said << "still identifying the slow drive";
    EXPECT_EQ(*code, 3) << said;
    const auto summary = summaryOf(said, "Pressline");
    ASSERT_TRUE(summary) << said;
    EXPECT_EQ(summary->passed, 3) << said;
    EXPECT_EQ(summary->waiting, 1) << said;
    EXPECT_EQ(summary->drives, kDrives) << said;
}

// Yes (a person at the line): the map is reset and saved, then the line is produced, and every
// drive boots in the simulator.
TEST_F(UnattendedLine, YesResetsAndSavesTheMapAndThenTheLineIsProduced) {
    saveMapOfAnotherLine();
    // Pressline in this process, on the test's program folder and line, a person answering Yes.
    const fs::path previousFolder = fs::current_path();
    const char* previousRuntime = std::getenv("CORVANE_RUNTIME_DIR");
    const std::optional<std::string> runtimeBefore =
        previousRuntime ? std::optional<std::string>(previousRuntime) : std::nullopt;
    ::setenv("CORVANE_RUNTIME_DIR", folder_.runtime.c_str(), 1);
    ::unsetenv("CORVANE_SIM_DIR");
    platform::setProgramFolder(folder_.bin);
    ui::TScriptedPrompts prompts;
    prompts.answerMessage(ui::kIdYes);
    std::vector<std::string> questions;
    int passed = 0;
    {
        TWinAppPressline app;
        TWinAppPressline::Options options;
        options.simulatedLine = true;
        options.showSplash = false;
        if (app.InitInstance(options)) {
            auto view = [&] { return viewLine(app.mainWindow()->page().handlerPage()); };
            EXPECT_TRUE(QTest::qWaitFor([&] { return view().passed + view().failed == kDrives && view().running == 0; },
                                        300000))
                << view().passed << " passed, " << view().running << " running";
            passed = view().passed;
        } else {
            ADD_FAILURE() << "Pressline did not start";
        }
        EXPECT_EQ(app.ExitInstance(), 0);
    }
    for (const auto& q : prompts.questions()) questions.push_back(q.caption);
    platform::setProgramFolder({});
    fs::current_path(previousFolder);
    if (runtimeBefore) ::setenv("CORVANE_RUNTIME_DIR", runtimeBefore->c_str(), 1);
    else ::unsetenv("CORVANE_RUNTIME_DIR");

    EXPECT_EQ(questions, std::vector<std::string>{"Port mapping reset"});
    EXPECT_EQ(passed, kDrives);
    const std::string map = readText(portMapFile());
    EXPECT_EQ(map.find("hub-of-another-line"), std::string::npos) << map;
    for (int i = 0; i < kDrives; ++i) {
        const auto check = sim({"check", drive(i)});
        EXPECT_EQ(check.exitCode, 0) << drive(i) << ": " << check.output;
    }
}

}  // namespace
