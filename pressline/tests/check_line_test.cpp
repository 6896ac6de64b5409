// scripts/check-line.sh on a simulated line of two drives that Pressline produced, run as a user
// runs it: a check that could not run (the line held by a program at work on it, its lock file
// removed or not, Checkline not started under Xvfb) says so, why and that the line is not checked,
// with an exit code of its own, and blames no drive; a drive whose run failed in the run that produced the line fails as
// such, though what it still holds would pass.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "line_process.h"
#include "platform/tests/terminal_run.h"

namespace {

namespace fs = std::filesystem;
using line_test::TLineFolder;

constexpr int kDrives = 2;

class CheckLine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.prepare({"--new-line", "--devices", std::to_string(kDrives)}));
        ASSERT_TRUE(folder_.runToEnd(unattended("produced.png"), "produced.log"));
    }
    std::vector<std::string> unattended(const std::string& picture, bool quit = true) const {
        std::vector<std::string> argv = {(folder_.bin() / "pressline").string(), "--sim", "--no-splash", "--screenshot",
                                         folder_.log(picture).string(), "--timeout", "600"};
        if (quit) argv.push_back("--quit");
        return argv;
    }
    struct Checked {
        std::optional<int> code;
        std::string output, errors;
    };
    // The script with the folder's environment (and `more`), its output and errors apart.
    Checked check(const std::vector<std::string>& arguments = {},
                  const std::map<std::string, std::string>& more = {}) const {
        const fs::path output = folder_.log("check.out"), errors = folder_.log("check.err");
        std::vector<std::string> argv = {"/bin/bash", "-c", "exec \"$0\" \"$@\" 2>'" + errors.string() + "'",
                                         (fs::path(std::getenv("CORVANE_SOURCE_DIR")) / "scripts/check-line.sh").string(),
                                         "--bin", folder_.bin().string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto environment = folder_.environment();
        environment.insert(more.begin(), more.end());
        Program script(argv, environment, output);
        const auto code = script.wait();
        return {code, readText(output), readText(errors)};
    }

    TLineFolder folder_{"check-line"};
};

TEST_F(CheckLine, ACheckThatDidNotRunSaysWhyWithItsOwnCodeAndBlamesNoDrive) {
    const Checked sound = check();
    EXPECT_EQ(sound.code, 0) << sound.output << sound.errors;
    EXPECT_NE(sound.output.find("All 2 drives boot, pass fsck.fat and Checkline's quality check."), std::string::npos)
        << sound.output;

    {
        // Pressline stays open on the line it has done, and holds it.
        Program pressline(unattended("held.png", false), folder_.environment(), folder_.log("held.log"));
        const auto since = std::chrono::steady_clock::now();
        while (readText(folder_.log("held.log")).find("Pressline: last result") == std::string::npos &&
               pressline.running() && std::chrono::steady_clock::now() - since < std::chrono::minutes(5))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(pressline.running()) << readText(folder_.log("held.log"));
        // Its lock file removed (it looks stale), the line is held all the same, by that Pressline.
        for (const bool removed : {false, true}) {
            SCOPED_TRACE(removed ? "its lock file removed" : "its lock file there");
            if (removed) {
                ASSERT_TRUE(fs::remove(folder_.line() / "CorvanePressline.lock"));
            }
            const Checked held = check();
            EXPECT_EQ(held.code, 3) << held.output << held.errors;
            EXPECT_EQ(held.errors.rfind("check-line.sh: the line is not checked: the line in " + folder_.line().string() +
                                            " is held by Pressline or Checkline: pressline, process " +
                                            std::to_string(pressline.pid()) + " of user ",
                                        0),
                      0u)
                << held.errors;
            EXPECT_TRUE(held.errors.ends_with(
                "; its drives may be changing: check again once it has ended (exit code 3)\n"))
                << held.errors;
            EXPECT_EQ(std::count(held.errors.begin(), held.errors.end(), '\n'), 1) << held.errors;
            EXPECT_EQ(held.output.find("dev0"), std::string::npos) << "no drive judged: " << held.output;
            EXPECT_EQ(fs::exists(folder_.line() / "CorvanePressline.lock"), !removed) << "a lock file made by the check";
        }
        pressline.kill();
    }

    // No Xvfb: the drives' own checks run, Checkline's does not, and the line is not checked.
    const fs::path tools = folder_.root() / "tools";
    fs::create_directories(tools);
    std::ofstream(tools / "xvfb-run") << "#!/bin/sh\necho 'xvfb-run: error: Xvfb failed to start' >&2\nexit 1\n";
    fs::permissions(tools / "xvfb-run", fs::perms::owner_all);
    const Checked noXvfb = check({}, {{"PATH", tools.string() + ":" + std::getenv("PATH")}});
    EXPECT_EQ(noXvfb.code, 3) << noXvfb.output << noXvfb.errors;
    for (const char* drive : {"dev01", "dev02"})
        EXPECT_NE(noXvfb.output.find(std::string(drive) + ": boots, volume passes fsck.fat"), std::string::npos)
            << noXvfb.output;
    EXPECT_NE(noXvfb.errors.find("check-line.sh: Checkline's quality check did not run (exit code 1):\n"
                                 "  xvfb-run: error: Xvfb failed to start\n"),
              std::string::npos)
        << noXvfb.errors;
    EXPECT_TRUE(noXvfb.errors.ends_with("check-line.sh: the line is not checked: Checkline's quality check did not run "
                                        "(its lines above say why); the drives' own checks above passed (exit code 3)\n"))
        << noXvfb.errors;
    EXPECT_EQ(noXvfb.errors.find("does not check out"), std::string::npos) << noXvfb.errors;
}

// The line produced again while dev02's first erase command fails: its run fails, and it keeps
// the sound volume of the first production, which the drive's own checks pass. Given what that
// run said, the check fails dev02 for its run, and judges dev01 as usual.
TEST_F(CheckLine, ADriveWhoseRunFailedFailsAsSuchNotOnWhatItHolds) {
    ASSERT_TRUE(folder_.runToEnd({(folder_.bin() / "corvane-sim").string(), "fault", "dev02", "action=fail",
                                  "op=0xE7", "count=0"},
                                 "fault.log"));
    ASSERT_TRUE(folder_.runToEnd(unattended("again.png"), "again.log"));
    const std::string again = readText(folder_.log("again.log"));
    ASSERT_NE(again.find("Pressline: slot 02, sim:dev02: failed, code "), std::string::npos) << again;
    ASSERT_TRUE(folder_.runToEnd({(folder_.bin() / "corvane-sim").string(), "fault", "dev02", "--clear"}, "clear.log"));

    const Checked asItStands = check();
    EXPECT_EQ(asItStands.code, 0) << asItStands.output << asItStands.errors << "what dev02 holds passes";

    const Checked ofTheRun = check({"--run-output", folder_.log("again.log").string()});
    EXPECT_EQ(ofTheRun.code, 1) << ofTheRun.output << ofTheRun.errors;
    const auto failed = again.find("sim:dev02: failed, code ");
    const std::string result = again.substr(failed + 11, again.find('\n', failed) - failed - 11);
    EXPECT_NE(ofTheRun.output.find("dev02: FAIL run: " + result +
                                   " (in the run that produced the line); what it holds is not judged\n"),
              std::string::npos)
        << ofTheRun.output;
    EXPECT_NE(ofTheRun.output.find("dev01: boots, volume passes fsck.fat"), std::string::npos) << ofTheRun.output;
    EXPECT_TRUE(ofTheRun.errors.ends_with("check-line.sh: the line does not check out\n")) << ofTheRun.errors;
}

// The check interrupted (Ctrl+C in its terminal, which reaches its whole foreground group at once,
// or SIGTERM to it alone) during a drive's own check (fsck.fat, a stand-in that would take an hour)
// and during Checkline's check (a stand-in Checkline under the real xvfb-run, closing on the signal
// as Checkline does): it passes the signal on, says how far it came with the one code of a check
// that did not come to its end, and leaves nothing behind: no program of it runs on, and xvfb-run
// has removed its files from TMPDIR.
TEST_F(CheckLine, AnInterruptedCheckSaysHowFarItCameAndLeavesNothingBehind) {
    const fs::path tools = folder_.root() / "tools", temp = folder_.root() / "tmp", started = folder_.root() / "started";
    fs::create_directories(tools);
    fs::create_directories(temp);
    const auto stub = [](const fs::path& file, const std::string& body) {
        std::ofstream(file) << "#!/bin/bash\n" << body << "\n";
        fs::permissions(file, fs::perms::owner_all);
    };
    const fs::path checkline = folder_.bin() / "checkline";
    fs::remove(checkline);  // the build's, linked here
    stub(checkline, "for s in INT TERM HUP; do\n"
                    "  trap \"echo 'Checkline: 2 drives on the line: 0 passed, 0 failed, 0 stopped, 0 identified, 0 not "
                    "recognised, 0 not opened, 0 pulled, 0 waiting, 2 running'; echo 'Checkline: ended before the line "
                    "was done: Ended by SIG$s (exit code 3)'; exit 3\" $s\n"
                    "done\n"
                    "echo \"$$ $DISPLAY\" >'" + started.string() + "'\n"
                    "while :; do sleep 0.05; done");
    const struct {
        const char* name;
        bool slowFsck;
        std::string said;
    } moments[] = {
        {"a drive's own check", true, "while checking dev01 (drive 1 of 2)"},
        {"Checkline's check", false, "during Checkline's quality check, after the drives' own checks above"},
    };
    for (const auto& m : moments) {
        for (const bool terminal : {true, false}) {
            const std::string signal = terminal ? "INT" : "TERM";
            SCOPED_TRACE(std::string(m.name) + (terminal ? ", Ctrl+C in its terminal" : ", SIGTERM to it"));
            fs::remove(started);
            fs::remove(tools / "fsck.fat");
            if (m.slowFsck) stub(tools / "fsck.fat", "echo \"$$\" >'" + started.string() + "'; sleep 3711");
            auto environment = folder_.environment();
            environment.insert({{"PATH", tools.string() + ":" + std::getenv("PATH")},
                                {"TMPDIR", temp.string()},
                                {"HOME", folder_.root().string()}});
            platform::test_support::TerminalRun check(
                {"/bin/bash", (fs::path(std::getenv("CORVANE_SOURCE_DIR")) / "scripts/check-line.sh").string(), "--bin",
                 folder_.bin().string()},
                environment);
            ASSERT_TRUE(check.started());
            const auto since = std::chrono::steady_clock::now();
            while (readText(started).empty() && std::chrono::steady_clock::now() - since < std::chrono::minutes(2))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const std::string running = readText(started);
            ASSERT_FALSE(running.empty()) << check.shown();
            if (!m.slowFsck) {
                EXPECT_NE(running.find(" :"), std::string::npos) << "on the display of xvfb-run: " << running;
            }
            const auto code = check.interruptBy(terminal ? SIGINT : SIGTERM, std::chrono::seconds(60));
            const std::string shown = check.shown();
            EXPECT_EQ(code, std::optional<int>(3)) << shown;
            EXPECT_TRUE(shown.ends_with("check-line.sh: the line is not checked: interrupted (SIG" + signal + ") " + m.said +
                                        " (exit code 3)\n"))
                << shown;
            if (!m.slowFsck) {
                EXPECT_NE(shown.find("Checkline: ended before the line was done: Ended by SIG" + signal + " (exit code 3)\n"),
                          std::string::npos)
                    << shown;
            }
            const pid_t program = std::stoi(running);
            for (int i = 0; i < 300 && ::kill(program, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_NE(::kill(program, 0), 0) << "left running: " << running;
            EXPECT_TRUE(fs::is_empty(temp)) << "left in TMPDIR: " << fs::directory_iterator(temp)->path();
        }
    }
}

}  // namespace
