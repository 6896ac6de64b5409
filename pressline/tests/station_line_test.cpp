// Pressline where the station meets its users and the operating system, run as a user runs it
// on a simulated line of four drives: a drive this user may not open is said as such, with why,
// and the unattended run ends with its own code; a configuration the line cannot run on (one
// that holds none of what the line needs, one whose serial-number counter cannot be saved) is
// refused at start, before any drive is touched; a termination signal the moment the program
// takes it ends the run with its summary; and a reader of the output that goes away does not end
// the run. The other-user cases need root (to start the program as another user).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "line_process.h"

namespace {

namespace fs = std::filesystem;
using line_test::TLineFolder;

constexpr int kDrives = 4;
// A station user of the test's own (no such account is needed).
constexpr RunAs kStationUser{60021, 60021};

mode_t modeOf(const fs::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

class StationLine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.prepare({"--new-line", "--devices", std::to_string(kDrives)}));
        // The test's own look at the line, whoever the line's folders are given to.
        ASSERT_TRUE(fs::create_directory(toolRuntime()));
        fs::permissions(toolRuntime(), fs::perms::owner_all, fs::perm_options::replace);
    }

    static std::string drive(int i) { return "dev0" + std::to_string(i + 1); }
    // The simulator's command, its output.
    std::string sim(const std::vector<std::string>& args, const std::string& log = "sim.log") const {
        std::vector<std::string> argv = {(folder_.bin() / "corvane-sim").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto environment = folder_.environment();
        environment["CORVANE_RUNTIME_DIR"] = toolRuntime().string();
        environment["CORVANE_SIM_DIR"] = folder_.line().string();
        Program program(argv, environment, folder_.log(log));
        EXPECT_EQ(program.wait(), 0) << readText(folder_.log(log));
        return readText(folder_.log(log));
    }
    // What each drive holds, as the simulator shows it.
    std::vector<std::string> dumps() const {
        std::vector<std::string> all;
        for (int i = 0; i < kDrives; ++i) all.push_back(sim({"dump", drive(i)}));
        return all;
    }
    std::vector<std::string> unattendedArgs(const std::string& program) const {
        return {(folder_.bin() / program).string(), "--sim", "--no-splash", "--screenshot",
                (folder_.root() / (program + ".png")).string(), "--quit", "--timeout", "600"};
    }
    // Gives the test's folders to `user`, as a station user's own (the runtime folder its own,
    // the program folder and the line writable by it); the build's programs, linked into the
    // program folder, stay as they are.
    void giveTo(RunAs user) const {
        ASSERT_EQ(::lchown(folder_.root().c_str(), user.uid, user.gid), 0);
        for (auto e = fs::recursive_directory_iterator(folder_.root()); e != fs::recursive_directory_iterator(); ++e) {
            if (e->path() == toolRuntime()) {
                e.disable_recursion_pending();
                continue;
            }
            struct stat info {};
            ASSERT_EQ(::lstat(e->path().c_str(), &info), 0);
            if (S_ISREG(info.st_mode) && info.st_nlink > 1) continue;
            ASSERT_EQ(::lchown(e->path().c_str(), user.uid, user.gid), 0) << e->path();
        }
    }
    // The test's own runtime folder, for its look at the line.
    fs::path toolRuntime() const { return folder_.root() / "test-runtime"; }
    fs::path deviceFolder(int i) const { return folder_.line() / "devices" / drive(i); }

    TLineFolder folder_{"station-line"};
};

// A drive whose files this user may not open (another user's, as a /dev/sg node a user may not
// open is on a real line): its slot shows it unknown, and says why, whose file it is and what to
// do; the system log's line keeps its start and says why; the unattended run says the drive's
// line with why, counts it under a heading of its own, and ends with its own code once the other
// drives are done. The drives the user may use keep the mode their files had, though each run
// replaces their state and store.
TEST_F(StationLine, ADriveThisUserMayNotOpenIsSaidWithWhyAndTheRunEndsWithItsOwnCode) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run Pressline as another user (a user may open their own drives)";
    ASSERT_NO_FATAL_FAILURE(giveTo(kStationUser));
    // dev01 is root's alone; the others are the group's to write, as on a line a group shares.
    for (const char* file : {"state.ini", "nand.img", "store.img", "profile.ini"}) {
        const fs::path path = deviceFolder(0) / file;
        ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        for (int i = 1; i < kDrives; ++i) ASSERT_EQ(::chmod((deviceFolder(i) / file).c_str(), 0660), 0);
    }
    const std::string before = sim({"dump", drive(0)});
    const fs::path output = folder_.log("refused.log");
    auto environment = folder_.environment();
    environment["HOME"] = folder_.root().string();
    Program pressline(unattendedArgs("pressline"), environment, output, kStationUser);
    const auto code = pressline.wait();
    const std::string said = readText(output);

    EXPECT_EQ(code, 5) << said;
    // Whose file it is, and what lets this user open the drive.
    const std::string refused = "Pressline: slot 01, sim:dev01: not opened (cannot open " +
                                (deviceFolder(0) / "profile.ini").string() +
                                ": Permission denied (a regular file of user root (uid 0), mode 0600, which this user "
                                "may not read: have its owner or root give the line's files to this user, or to a group "
                                "of the line's users (chgrp -R GROUP " + folder_.line().string() +
                                " && chmod -R g+rwX " + folder_.line().string() + "), or run as its owner))\n";
    EXPECT_NE(said.find(refused), std::string::npos) << said;
    EXPECT_NE(said.find("Pressline: 4 drives on the line: 3 passed, 0 failed, 0 stopped, 0 identified, 0 not recognised, "
                        "1 not opened, 0 pulled, 0 waiting, 0 running"),
              std::string::npos)
        << said;
    // Why the code is 5 is the last line, after the screenshot's and the last result's.
    EXPECT_TRUE(said.ends_with("\nPressline: 1 drive could not be opened by this user; its line above says why (exit code 5)\n"))
        << said;
    // The system log keeps the line's start and says why (going on over the next lines, each
    // path whole on one).
    const std::string log = readFolder(folder_.bin() / "log");
    const auto at = log.find("set path error -- usb:00: cannot open ");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.substr(at, 600).find((deviceFolder(0) / "profile.ini").string() +
                                       ": Permission denied (a regular file of user root (uid 0), mode 0600"),
              std::string::npos)
        << log;
    EXPECT_EQ(occurrences(readFolder(folder_.bin() / "log" / "production"), ", Pass"), 3u);
    EXPECT_EQ(sim({"dump", drive(0)}), before) << "the drive refused is untouched";
    for (int i = 1; i < kDrives; ++i) {
        SCOPED_TRACE(drive(i));
        for (const char* file : {"state.ini", "store.img"}) EXPECT_EQ(modeOf(deviceFolder(i) / file), 0660u) << file;
    }

    // The line's check as the same user says the drive as the programs do, and leaves the line not
    // checked (the station is at fault), not failed; given what the run said, for that run.
    const std::string notOpened = refused.substr(refused.find("dev01: not opened ("));
    const std::string source = std::getenv("CORVANE_SOURCE_DIR");
    for (const bool ofTheRun : {false, true}) {
        SCOPED_TRACE(ofTheRun ? "given the run's output" : "as the line stands");
        std::vector<std::string> argv = {"/bin/bash", source + "/scripts/check-line.sh", "--bin", folder_.bin().string()};
        if (ofTheRun) argv.insert(argv.end(), {"--run-output", output.string()});
        const fs::path checkLog = folder_.log(ofTheRun ? "check-run.log" : "check.log");
        auto checkEnvironment = environment;
        checkEnvironment["TMPDIR"] = folder_.root().string();  // the user's own
        Program check(argv, checkEnvironment, checkLog, kStationUser);
        EXPECT_EQ(check.wait(), 3) << readText(checkLog);
        const std::string checked = readText(checkLog);
        const std::string line =
            ofTheRun ? notOpened.substr(0, notOpened.size() - 1) +
                           " (in the run that produced the line); what it holds is not judged\n"
                     : notOpened;
        EXPECT_NE(checked.find(line), std::string::npos) << checked;
        for (int i = 1; i < kDrives; ++i)
            EXPECT_NE(checked.find(drive(i) + ": boots, volume passes fsck.fat"), std::string::npos) << checked;
        // Said once, with the one code of the check.
        EXPECT_TRUE(checked.ends_with("\ncheck-line.sh: the line is not checked: 1 drive could not be opened by this "
                                      "user; its line above says why; the other drives passed their own checks and "
                                      "Checkline's quality check above (exit code 3)\n"))
            << checked;
        EXPECT_EQ(occurrences(checked, "could not be opened by this user"), 1u) << checked;
        EXPECT_EQ(checked.find("FAIL"), std::string::npos) << checked;
        EXPECT_EQ(checked.find("does not check out"), std::string::npos) << checked;
    }
}

// A program folder whose configuration holds none of what the line needs (random bytes in its
// place), or whose serial-number counter Pressline cannot save (the file read-only, the file or
// its folder for a user who may not write it, a lock file of the counter this user may not open),
// or a drive root without the folder of the port map (another drive root named but not made),
// is refused at start with its path, why and what to do, exit code 1, every drive as it was.
// Checkline, which identifies the same drives through the same configuration and keeps the same
// port map, refuses the first and the last kind too. A configuration without the folders of the
// flash lists and code banks (the programs' own saves leave them out) is said at start, and the
// program starts.
TEST_F(StationLine, AConfigurationTheLineCannotRunOnIsRefusedBeforeAnyDriveIsTouched) {
    const fs::path cfg = folder_.bin() / "simline.cfg";
    const std::string text = readText(cfg);
    const std::vector<std::string> before = dumps();
    struct Case {
        const char* name;
        const char* program;
        std::function<void()> spoil;
        std::string said;  // after "did not start: "
        bool asStationUser;
        std::map<std::string, std::string> environment = {};  // besides the folder's
        bool asRoot = false;  // a case of root's rights only
    };
    std::mt19937 random(68);
    std::string bytes(4096, '\0');
    for (char& b : bytes) b = char(random());
    std::string withoutFolders;
    for (std::size_t from = 0; from < text.size();) {
        const std::size_t end = std::min(text.find('\n', from), text.size() - 1) + 1;
        const std::string line = text.substr(from, end - from);
        if (line.rfind("FLASH_LIST_00=", 0) != 0 && line.rfind("CODE_BANK_00=", 0) != 0) withoutFolders += line;
        from = end;
    }
    const auto write = [&](const std::string& content) { std::ofstream(cfg, std::ios::binary | std::ios::trunc) << content; };
    const std::string unsaved = "the serial-number counter [VENDOR] USB_SN_CURRENT cannot be saved (cannot write " + cfg.string();
    // Another user's lock file that this user may not open (made by a program of that user
    // before the configuration was given to this one).
    const fs::path slotLock = folder_.bin() / ".simline.cfg.SlotSnMutex.lock";
    const fs::path writeLock = folder_.bin() / ".simline.cfg.WriteMutex.lock";
    // Drive C: of the drive root, where the port map is saved, not made: another drive root
    // named but never made, or the program folder's own without it.
    const fs::path noRoot = folder_.root() / "drives-not-made", driveC = folder_.bin() / "drives" / "c";
    const auto noPortMapFolder = [](const fs::path& root, const std::string& whose, const std::string& orElse) {
        return "the port map C:\\corvane_port_map.cfg cannot be saved: its folder " + (root / "c").string() +
               " (drive C: of " + whose + ") does not exist: make it with mkdir -p " + (root / "c" / "Cor-Image").string() +
               " (Cor-Image holds the pre-copy image; scripts/prepare-sim-data.sh makes both)" + orElse + "\n";
    };
    const std::string rootNotMade =
        noPortMapFolder(noRoot, "the drive root " + noRoot.string() + " that CORVANE_DRIVE_ROOT names",
                        ", or unset CORVANE_DRIVE_ROOT to use " + (folder_.bin() / "drives").string());
    const std::string driveCGone =
        noPortMapFolder(folder_.bin() / "drives", "the program folder's drive root " + (folder_.bin() / "drives").string(), "");
    // A lock file of the counter's or of the configuration's write that only root may open.
    const auto rootsLockFile = [](const fs::path& lock) {
        return [lock] {
            std::ofstream(lock, std::ios::trunc) << "";
            ASSERT_EQ(::chown(lock.c_str(), 0, 0), 0);
            ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
        };
    };
    const auto lockRefused = [](const fs::path& lock) {
        return "the serial-number counter's lock cannot be taken (lock file " + lock.string() +
               ": cannot open it: Permission denied; it is a regular file of user root (uid 0), mode 0600): have its "
               "owner or root remove that lock file while no program runs";
    };
    // The cases as this user come first: the others give the folders to the station's user.
    const Case cases[] = {
        {"RandomBytes", "pressline", [&] { write(bytes); }, "configuration " + cfg.string(), false},
        {"RandomBytesToCheckline", "checkline", [&] { write(bytes); }, "configuration " + cfg.string(), false},
        {"ADriveRootNotMade", "pressline", [] {}, rootNotMade, false, {{"CORVANE_DRIVE_ROOT", noRoot.string()}}},
        {"ADriveRootNotMadeToCheckline", "checkline", [] {}, rootNotMade, false, {{"CORVANE_DRIVE_ROOT", noRoot.string()}}},
        {"NoDriveCInTheProgramFolder", "pressline", [&] { fs::rename(driveC, driveC.string() + "-away"); }, driveCGone, false},
        {"ACounterFileWithoutWriteBits", "pressline", [&] { ASSERT_EQ(::chmod(cfg.c_str(), 0444), 0); }, unsaved, false},
        // Root's Pressline on a configuration a member left after the group was taken away: root is
        // held to what every user may there, which is said with whose the file is and what to do.
        {"AMembersCounterForRootOnAStationNoGroupsAnyMore", "pressline",
         [&] {
             // Every user passes the way to it (root's rights go no further there).
             ASSERT_EQ(::chmod(folder_.root().c_str(), 0755), 0);
             ASSERT_EQ(::chown(cfg.c_str(), 60185, 60185), 0);
             ASSERT_EQ(::chmod(cfg.c_str(), 0664), 0);
         },
         unsaved + ": " + cfg.string() + " (a regular file of user uid 60185, group gid 60185, mode 0664) may not be "
             "written by every user: a program with root's rights reaches what this station's settings name only as "
             "every user may, since user uid 60185 may write " + cfg.string() + "; where the station is no group's any "
             "more, make it root's alone (chown root: " + cfg.string() + " && chmod go-w " + cfg.string() + "), or run "
             "the program as another user than root)",
         false, {}, true},
        {"AProgramFolderTheUserMayNotWrite", "pressline", [&] { ASSERT_EQ(::chmod(folder_.bin().c_str(), 0555), 0); },
         unsaved, true},
        {"ACounterTheUserMayOnlyRead", "pressline",
         [&] {
             ASSERT_EQ(::chown(cfg.c_str(), 0, 0), 0);
             ASSERT_EQ(::chmod(cfg.c_str(), 0644), 0);
         },
         unsaved + ": Permission denied): let this user write the file and its folder", true},
        {"ACounterLockFileTheUserMayNotOpen", "pressline", rootsLockFile(slotLock), lockRefused(slotLock), true},
        {"AWriteLockFileTheUserMayNotOpen", "pressline", rootsLockFile(writeLock), lockRefused(writeLock), true},
    };
    // Said, and started (before the other user has the folders).
    write(withoutFolders);
    {
        const fs::path output = folder_.log("without-folders.log");
        std::vector<std::string> argv = unattendedArgs("pressline");
        argv.back() = "5";  // the time-out: its drives are never identified
        Program pressline(argv, folder_.environment(), output);
        const auto code = pressline.wait();
        const std::string said = readText(output);
        EXPECT_TRUE(code && *code != 1) << said << "it started";
        EXPECT_NE(said.find("pressline: configuration " + cfg.string() +
                            " has no [CODE_BASE] FLASH_LIST_00 or CODE_BANK_00: no drive can be identified"),
                  std::string::npos)
            << said;
    }
    write(text);
    struct stat rootInfo {};
    ASSERT_EQ(::stat(folder_.root().c_str(), &rootInfo), 0);
    const mode_t rootMode = rootInfo.st_mode & 07777;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if ((c.asStationUser || c.asRoot) && ::geteuid() != 0) {
            std::printf("skipped %s: needs root to run Pressline as a user who may not write its folder\n", c.name);
            continue;
        }
        if (c.asStationUser) {
            ASSERT_NO_FATAL_FAILURE(giveTo(kStationUser));
        }
        ASSERT_NO_FATAL_FAILURE(c.spoil());
        const fs::path output = folder_.log(std::string(c.name) + ".log");
        auto environment = folder_.environment();
        environment["HOME"] = folder_.root().string();
        environment.insert(c.environment.begin(), c.environment.end());
        Program program(unattendedArgs(c.program), environment, output,
                        c.asStationUser ? std::optional<RunAs>(kStationUser) : std::nullopt);
        const auto code = program.wait();
        const std::string said = readText(output);
        EXPECT_EQ(code, 1) << said;
        EXPECT_NE(said.find(std::string(c.program) + ": did not start: " + c.said), std::string::npos) << said;
        EXPECT_EQ(said.find("drives on the line"), std::string::npos) << said;
        ASSERT_EQ(::chmod(folder_.bin().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(cfg.c_str(), 0644), 0);
        ASSERT_EQ(::chmod(folder_.root().c_str(), rootMode), 0);
        fs::remove(slotLock);
        fs::remove(writeLock);
        if (fs::exists(driveC.string() + "-away")) fs::rename(driveC.string() + "-away", driveC);
        write(text);
    }
    EXPECT_FALSE(fs::exists(noRoot)) << "a drive root not made is left as it is";
    EXPECT_EQ(dumps(), before) << "no drive touched";
}

// A termination signal as soon as the program takes it (held from its load, before any library
// starts up and long before it has taken the line) ends the run as a later one does: the start-up
// completes touching no drive, and the summary says why the run ended, with the code it implies.
TEST_F(StationLine, ASignalTheMomentTheProgramTakesItEndsTheRunWithItsSummary) {
    const std::vector<std::string> before = dumps();
    const fs::path output = folder_.log("early.log");
    Program pressline(unattendedArgs("pressline"), folder_.environment(), output);
    // The moment it takes the signal: the kernel lists it as blocked (held) or caught.
    const auto caught = [&] {
        std::ifstream status("/proc/" + std::to_string(pressline.pid()) + "/status");
        bool taken = false;
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigCgt:", 0) == 0)
                taken = taken || (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1) & 1) != 0;
        return taken;
    };
    const auto since = std::chrono::steady_clock::now();
    while (!caught() && pressline.running() && std::chrono::steady_clock::now() - since < std::chrono::minutes(1)) {
    }
    ASSERT_TRUE(caught()) << readText(output);
    pressline.signal(SIGTERM);
    const auto code = pressline.wait();
    const std::string said = readText(output);
    EXPECT_EQ(code, 3) << said;
    EXPECT_NE(said.find(" drives on the line: 0 passed, 0 failed, 0 stopped"), std::string::npos) << said;
    EXPECT_NE(said.find("Pressline: ended before the line was done: Ended by SIGTERM (exit code 3)"), std::string::npos)
        << said;
    EXPECT_EQ(dumps(), before) << "no drive touched";
}

// Output piped into a reader that goes away (`| head`): every write to it fails, and the run goes
// on to its end and its exit code all the same.
TEST_F(StationLine, AReaderOfTheOutputThatGoesAwayDoesNotEndTheRun) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const std::vector<std::string> argv = unattendedArgs("pressline");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::unsetenv("CORVANE_SIM_DIR");
        for (const auto& [k, v] : folder_.environment()) ::setenv(k.c_str(), v.c_str(), 1);
        ::dup2(ends[1], 1);
        const int errors = ::open(folder_.log("gone-reader.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(errors, 2);
        ::close(ends[0]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(ends[1]);
    ::close(ends[0]);  // the reader has gone before the first line
    int status = 0;
    const auto since = std::chrono::steady_clock::now();
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - since > std::chrono::minutes(10)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "still running";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": " << readText(folder_.log("gone-reader.log"));
    EXPECT_EQ(WEXITSTATUS(status), 0) << readText(folder_.log("gone-reader.log"));
    EXPECT_EQ(occurrences(readFolder(folder_.bin() / "log" / "production"), ", Pass"), std::size_t(kDrives));
}

}  // namespace
