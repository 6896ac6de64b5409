// scripts/prepare-sim-data.sh given a description it cannot make the line's drives from: it
// says what is wrong and leaves the program folder as it was. And the line's scripts' --help, and
// the run command's refusal of wrong arguments and its answer once Pressline has run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "platform/tests/as_other_user.h"
#include "platform/tests/terminal_run.h"
#include "run_command_copy.h"
#include "sim_test_support.h"

using namespace simtest;

namespace {

namespace fs = std::filesystem;

fs::path script() { return fs::path(std::getenv("CORVANE_SOURCE_DIR")) / "scripts" / "prepare-sim-data.sh"; }

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every file below the folder with its contents.
std::map<std::string, std::string> contents(const fs::path& folder) {
    std::map<std::string, std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file()) continue;
        all[fs::relative(e.path(), folder).string()] = readText(e.path());
    }
    return all;
}

// A program folder with what the script needs (the simulator's command with the libraries it finds
// beside it, and the CV2321 engine library it only looks for) and a line folder, both under `tmp`;
// answers the program folder.
fs::path programFolder(const TempDir& tmp) {
    const fs::path bin = tmp.path() / "bin";
    fs::create_directories(bin);
    for (const char* file : {"corvane-sim", "corvane-station", "libcorvane-sim.so", "libcorvane-platform.so"})
        fs::copy_file(binDir() / file, bin / file);
    std::ofstream(bin / "libBrisel.so") << "";
    ::setenv("CORVANE_SIM_DIR", (tmp.path() / "line").c_str(), 1);
    return bin;
}

TEST(PrepareSimDataTest, AnUnusableDescriptionIsRefusedBeforeAnythingChanges) {
    TempDir tmp;
    const fs::path bin = programFolder(tmp);
    const fs::path source = std::getenv("CORVANE_SOURCE_DIR");
    const fs::path c16 = tmp.path() / "c16.ini", broken = tmp.path() / "broken.ini";
    std::ofstream(c16) << "[device]\nfamily=0x2300\n[flash]\npart_name=SIMC16\n";
    std::ofstream(broken) << "[device\nfamily=0x6000\n";

    struct Case {
        const char* name;
        std::vector<std::string> line;  // the options of the line already prepared
        std::vector<std::string> again;
        const char* why;
    } cases[] = {
        {"a USB 2.0 part for a USB 3.0 line", {"--profile", (source / "data/sim/usb3-tiny.ini").string()},
         {"--profile", c16.string()}, "its drives are family 0x2300, this line's are USB 3.0 (family 0x6000)"},
        {"a description that does not parse", {"--profile", (source / "data/sim/usb3-tiny.ini").string()},
         {"--profile", broken.string()}, "malformed section header"},
        {"a USB 3.0 part for a CV2321 line", {"--cv2321", "--profile", "c21-tiny"},
         {"--cv2321", "--profile", (source / "data/sim/usb3-tiny.ini").string()},
         "its drives are family 0x6000, this line's are CV2321 (family 0x4421)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {script().string(), "--bin", bin.string(), "--devices", "1", "--new-line"};
        args.insert(args.end(), c.line.begin(), c.line.end());
        std::string output, errors;
        ASSERT_EQ(run("/bin/bash", args, &output, &errors), 0) << errors;
        const auto before = contents(bin);

        args = {script().string(), "--bin", bin.string(), "--devices", "1"};
        args.insert(args.end(), c.again.begin(), c.again.end());
        EXPECT_EQ(run("/bin/bash", args, &output, &errors), 1);
        EXPECT_NE(errors.find(c.why), std::string::npos) << errors;
        EXPECT_NE(errors.find("nothing was changed"), std::string::npos) << errors;
        EXPECT_EQ(errors.find("cannot stat"), std::string::npos) << errors;
        EXPECT_TRUE(contents(bin) == before) << "the program folder changed";
    }
}

}  // namespace

// The line in place must be of the kind the preparation asks for: a CV2321 line for --cv2321, a
// USB 3.0 line without it. A line of the other kind is refused at once, saying what it holds and
// that --new-line makes the right one, with the program folder and the line left as they were;
// --new-line makes it. A line of the right kind is kept, and said.
TEST(PrepareSimDataTest, ALineOfTheOtherKindIsRefusedUntilNewLineMakesTheRightOne) {
    TempDir tmp;
    const fs::path bin = programFolder(tmp);
    const fs::path source = std::getenv("CORVANE_SOURCE_DIR");
    const std::vector<std::string> usb3 = {"--profile", (source / "data/sim/usb3-tiny.ini").string()};
    const std::vector<std::string> c21 = {"--cv2321", "--profile", "c21-tiny"};
    auto prepare = [&](std::vector<std::string> options, bool newLine, std::string* output, std::string* errors) {
        std::vector<std::string> args = {script().string(), "--bin", bin.string(), "--devices", "2"};
        if (newLine) args.push_back("--new-line");
        args.insert(args.end(), options.begin(), options.end());
        return run("/bin/bash", args, output, errors);
    };
    struct Case {
        const char* name;
        std::vector<std::string> made, asked;
        const char* holds;
        const char* kind;
        const char* holding;  // what the line --new-line makes holds, said
        std::vector<std::string> kindOnly;  // `asked` without its profile
    } cases[] = {
        {"a CV2321 line for a USB 3.0 run", c21, usb3, "holds 2 CV4421 drives, not a USB 3.0 line", "USB 3.0",
         ": 2 CV4411 drives, 2 plugged", {}},
        {"a USB 3.0 line for a CV2321 run", usb3, c21, "holds 2 CV4411 drives, not a CV2321 line", "CV2321",
         ": 2 CV4421 drives, 2 plugged", {"--cv2321"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string output, errors;
        ASSERT_EQ(prepare(c.made, true, &output, &errors), 0) << errors;
        const auto folder = contents(bin);
        std::string list;
        ASSERT_EQ(run(bin / "corvane-sim", {"list"}, &list), 0);

        EXPECT_EQ(prepare(c.asked, false, &output, &errors), 1);
        EXPECT_NE(errors.find(c.holds), std::string::npos) << errors;
        EXPECT_NE(errors.find(std::string("run again with --new-line to make a ") + c.kind + " line"), std::string::npos)
            << errors;
        EXPECT_TRUE(contents(bin) == folder) << "the program folder changed";
        std::string after;
        ASSERT_EQ(run(bin / "corvane-sim", {"list"}, &after), 0);
        EXPECT_EQ(after, list) << "the line changed";

        ASSERT_EQ(prepare(c.asked, true, &output, &errors), 0) << errors;
        EXPECT_NE(output.find(c.holding), std::string::npos) << output;
        // Kept when asked for again, and said.
        ASSERT_EQ(prepare(c.asked, false, &output, &errors), 0) << errors;
        EXPECT_NE(output.find(c.holding), std::string::npos) << output;
        EXPECT_EQ(output.find("created line"), std::string::npos) << output;
        // Asked without its profile (as the run command asks), the kept line's part stays, and
        // with it the files its drives are recognised by.
        const auto kept = contents(bin);
        ASSERT_EQ(prepare(c.kindOnly, false, &output, &errors), 0) << errors;
        EXPECT_TRUE(contents(bin) == kept) << "the kept line's files were made for another part";
    }
}

// Two stations share one configuration, and with it one serial-number counter, through links
// to it: the preparation edits the file the link names and leaves the links (and default.ini's
// link) in place.
TEST(PrepareSimDataTest, ALinkedConfigurationIsEditedWhereItLies) {
    TempDir tmp;
    const fs::path bin = programFolder(tmp);
    const fs::path source = std::getenv("CORVANE_SOURCE_DIR");
    const fs::path shared = tmp.path() / "shared";
    fs::create_directories(shared);
    std::ofstream(shared / "simline.cfg", std::ios::binary) << "[VENDOR]\r\nUSB_SN_CURRENT=41\r\n[BIN_MP]\r\nENABLE_MBR=1\r\n";
    std::ofstream(shared / "default.ini", std::ios::binary) << "[CONFIG_FILE]\r\nCurrentFile=other.cfg\r\n";
    fs::create_symlink(shared / "simline.cfg", bin / "simline.cfg");
    fs::create_symlink(shared / "default.ini", bin / "default.ini");

    std::string output, errors;
    ASSERT_EQ(run("/bin/bash", {script().string(), "--bin", bin.string(), "--devices", "1", "--new-line", "--profile",
                                (source / "data/sim/usb3-tiny.ini").string()},
                  &output, &errors),
              0)
        << errors;
    EXPECT_TRUE(fs::is_symlink(bin / "simline.cfg"));
    EXPECT_TRUE(fs::is_symlink(bin / "default.ini"));
    const auto files = contents(shared);
    const std::string cfg = files.at("simline.cfg");
    EXPECT_NE(cfg.find("USB_SN_CURRENT=41\r\n"), std::string::npos) << cfg;
    EXPECT_NE(cfg.find("MP_OPTION=Erase + MP\r\n"), std::string::npos) << cfg;
    EXPECT_NE(cfg.find("AUTO_PRODUCTION=1\r\n"), std::string::npos) << cfg;
    EXPECT_EQ(files.at("default.ini"), "[CONFIG_FILE]\r\nCurrentFile=simline.cfg\r\n");
    std::vector<std::string> names;
    for (const auto& [name, text] : files) names.push_back(name);
    // Beside them their write locks, and nothing else.
    EXPECT_EQ(names, (std::vector<std::string>{".default.ini.WriteMutex.lock", ".simline.cfg.WriteMutex.lock",
                                               "default.ini", "simline.cfg"}));
}

// Root runs no program from a program folder that another user could change (a folder above it
// its group may write, or a program of it another user's): the preparation, the line's check and
// the docs pictures refuse it before they run anything from there, saying which and what to do.
TEST(ScriptUsageTest, AsRootAProgramFolderOthersMayChangeIsRefusedBeforeAnythingRuns) {
    if (::geteuid() != 0) GTEST_SKIP() << "a user's own programs run with that user's rights";
    TempDir tmp;
    const fs::path shared = tmp.path() / "shared", bin = shared / "bin", ran = tmp.path() / "ran";
    fs::create_directories(bin);
    for (const char* program : {"corvane-sim", "corvane-station"})
        run_command_test::writeStub(bin / program, "touch '" + ran.string() + "'");
    const fs::path source = std::getenv("CORVANE_SOURCE_DIR");
    const std::string fix = "run this as a user of the line, or on the programs scripts/install.sh installed (--bin "
                            "/opt/corvane/bin), or ";
    const struct {
        const char* script;
        int code;
        std::string prefix, suffix;
    } scripts[] = {
        {"prepare-sim-data.sh", 1, "prepare-sim-data.sh: ", "\n"},
        {"check-line.sh", 3, "check-line.sh: the line is not checked: ", " (exit code 3)\n"},
        // Before it builds there or copies the folder to run its copy.
        {"take-docs-pictures.sh", 1, "take-docs-pictures.sh: ", "\n"},
    };
    const struct {
        const char* name;
        std::function<void()> make;
        std::string said;
    } folders[] = {
        {"a folder above it its group may write", [&] { fs::permissions(shared, fs::perms::group_write, fs::perm_options::add); },
         "the folder " + shared.string() + " is writable by others than root (mode 775): root runs no program from " +
             bin.string() + ", which another user could change; " + fix + "chmod go-w " + shared.string()},
        {"a program of another user's", [&] { ASSERT_EQ(::chown((bin / "corvane-station").c_str(), 60171, 0), 0); },
         (bin / "corvane-station").string() + " is a regular file of uid 60171, mode 700: root runs no program from " +
             bin.string() + ", which another user could change; " + fix + "make it root's alone (chown root, chmod go-w)"},
    };
    for (const auto& f : folders) {
        fs::permissions(shared, fs::perms::group_write, fs::perm_options::remove);
        ASSERT_EQ(::chown((bin / "corvane-station").c_str(), 0, 0), 0);
        f.make();
        for (const auto& s : scripts) {
            SCOPED_TRACE(std::string(f.name) + ", " + s.script);
            std::string output, errors;
            EXPECT_EQ(run("/usr/bin/env", {"CORVANE_SIM_DIR=" + (tmp.path() / "line").string(), "/bin/bash",
                                          (source / "scripts" / s.script).string(), "--bin", bin.string()},
                          &output, &errors),
                      s.code);
            EXPECT_EQ(errors, s.prefix + f.said + s.suffix);
            EXPECT_FALSE(fs::exists(ran)) << "a program of the folder ran";
        }
    }
}

// The preparation takes the paths it is given from the caller's folder, as typed, and so the
// folders the environment names: the line and drive C: of the drive root are made there, not in
// the clone it moves to.
TEST(PrepareSimDataTest, PathsAreTakenFromTheCallersFolder) {
    TempDir tmp;
    const fs::path bin = programFolder(tmp);
    const fs::path source = std::getenv("CORVANE_SOURCE_DIR");
    fs::copy_file(source / "data/sim/usb3-tiny.ini", tmp.path() / "tiny.ini");
    std::string output, errors;
    ASSERT_EQ(run("/bin/sh", {"-c", "cd \"$0\" && exec \"$@\"", tmp.path().string(), "/usr/bin/env",
                              "CORVANE_SIM_DIR=relline", "CORVANE_DRIVE_ROOT=reldrv", "/bin/bash", script().string(),
                              "--bin", "bin", "--devices", "1", "--new-line", "--profile", "tiny.ini"},
                  &output, &errors),
              0)
        << errors;
    EXPECT_TRUE(fs::exists(bin / "simline.cfg"));
    EXPECT_EQ(readText(bin / "sim-line-files" / ".description"), (tmp.path() / "tiny.ini").string() + "\n");
    EXPECT_TRUE(fs::exists(tmp.path() / "relline/line.ini"));
    EXPECT_NE(output.find("The line in " + (tmp.path() / "relline").string() + ", a USB 3.0 line"), std::string::npos)
        << output;
    EXPECT_TRUE(fs::is_directory(tmp.path() / "reldrv/c/Cor-Image"));
    EXPECT_FALSE(fs::exists(source / "relline")) << "made in the clone";
    EXPECT_FALSE(fs::exists(source / "reldrv")) << "made in the clone";
}

// The run command and the line's check take a relative folder of the environment from the caller's
// folder too, and hand it on whole to what they start from the clone (the preparation, the
// simulator's command), which see one place for it.
TEST(ScriptUsageTest, ARelativeFolderOfTheEnvironmentIsTakenFromTheCallersFolder) {
    const fs::path source = std::getenv("CORVANE_SOURCE_DIR");
    TempDir tmp;
    const fs::path root = tmp.path() / "src", caller = tmp.path() / "elsewhere", seen = tmp.path() / "seen";
    run_command_test::copyRunCommand(source, root);
    fs::copy_file(source / "scripts/check-line.sh", root / "scripts/check-line.sh");
    fs::create_directories(root / "build/bin");
    fs::create_directories(caller);
    const auto stub = run_command_test::writeStub;
    // What the started program was given; then it fails, which ends either script before any run.
    const std::string record = "echo \"$CORVANE_SIM_DIR $CORVANE_DRIVE_ROOT $CORVANE_RUNTIME_DIR $CORVANE_LOCK_DIR\" > '" +
                               seen.string() + "'; exit 1";
    stub(root / "scripts/install-deps.sh", "exit 0");
    stub(root / "build/bin/corvane-sim", record);
    stub(root / "scripts/prepare-sim-data.sh", record);
    const fs::path tools = tmp.path() / "tools";
    fs::create_directories(tools);
    stub(tools / "cmake", "exit 0");
    for (const char* script : {"run.sh", "check-line.sh"}) {
        SCOPED_TRACE(script);
        fs::remove(seen);
        std::string output, errors;
        run("/bin/sh", {"-c", "cd \"$0\" && exec \"$@\"", caller.string(), "/usr/bin/env",
                        "PATH=" + tools.string() + ":/usr/bin:/bin", "CORVANE_SIM_DIR=line", "CORVANE_DRIVE_ROOT=./drives",
                        "CORVANE_RUNTIME_DIR=../run", "CORVANE_LOCK_DIR=/srv/locks", "/bin/bash",
                        (root / "scripts" / script).string()},
            &output, &errors);
        EXPECT_EQ(readText(seen), (caller / "line").string() + " " + (caller / "drives").string() + " " +
                                      (tmp.path() / "run").string() + " /srv/locks\n")
            << errors;
    }
}

// Each of the line's scripts answers --help with its leading comment, whole and nothing else,
// before it does anything.
TEST(ScriptUsageTest, HelpIsTheScriptsLeadingCommentAlone) {
    const fs::path source = std::getenv("CORVANE_SOURCE_DIR");
    for (const char* name : {"run.sh", "prepare-sim-data.sh", "check-line.sh", "take-docs-pictures.sh", "install-deps.sh"}) {
        SCOPED_TRACE(name);
        const fs::path script = source / "scripts" / name;
        std::ifstream in(script);
        std::string line, comment;
        std::getline(in, line);  // #!
        while (std::getline(in, line) && line.starts_with("#"))
            comment += line.substr(line.starts_with("# ") ? 2 : 1) + "\n";
        ASSERT_FALSE(comment.empty());
        std::string output, errors;
        EXPECT_EQ(run("/bin/bash", {script.string(), "--help"}, &output, &errors), 0) << errors;
        EXPECT_EQ(output, comment);
    }
}

// The run command refuses wrong arguments (among them a time-out that Pressline would refuse, and
// a picture that could not be saved where --screenshot asks) with exit code 2 at once: before it
// installs or builds anything (here nothing but the few tools its start needs can be found), and
// not as a run that ended early.
TEST(ScriptUsageTest, TheRunCommandRefusesWrongArgumentsBeforeItBuilds) {
    TempDir tmp;
    const fs::path tools = tmp.path() / "tools";
    fs::create_directories(tools);
    for (const char* tool : {"dirname", "basename", "awk", "sed", "realpath", "mkdir", "mktemp", "rm"})
        fs::create_symlink(fs::path("/usr/bin") / tool, tools / tool);
    const fs::path afile = tmp.path() / "afile";
    std::ofstream(afile) << "not a folder\n";
    ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
    const fs::path source = std::getenv("CORVANE_SOURCE_DIR");
    const std::string badTimeOut = "run.sh: --timeout takes seconds, 1 to 86400";
    const struct {
        std::vector<std::string> arguments;
        std::string said;
    } cases[] = {
        {{"--screenshot", "--new-line"},
         "run.sh: --screenshot needs a file, not the option '--new-line': type --screenshot FILE (see --help)"},
        {{"--timeout", "--new-line"},
         "run.sh: --timeout needs seconds, not the option '--new-line': type --timeout SECONDS (see --help)"},
        // A folder on the way that is a file, and a folder where no file can be made.
        {{"--screenshot", "afile/shots/p.png"},
         "run.sh: --screenshot " + (afile / "shots/p.png").string() + ": " + afile.string() +
             " is a file, not a folder: give a picture in a folder, such as --screenshot " +
             (tmp.path() / "pressline.png").string() + " (see --help)"},
        {{"--screenshot", "/proc/p.png"},
         "run.sh: --screenshot /proc/p.png: no file can be made in /proc: give a picture in a folder this user may "
         "write (see --help)"},
        // Pressline would wait at its start for a reader of a FIFO.
        {{"--screenshot", "fifo"},
         "run.sh: --screenshot " + (tmp.path() / "fifo").string() +
             ": it is a FIFO or a socket, in which no picture can be saved: give a file in a folder this user may "
             "write (see --help)"},
        // Taken from the caller's folder (the test's), which holds tools/; the clone does not.
        {{"--screenshot", "tools"}, "run.sh: --screenshot names the folder " + tools.string() + ": give a file, such as " +
                                        (tools / "pressline.png").string() + " (see --help)"},
        {{"--timeout", "0"}, badTimeOut},
        {{"--timeout", "abc"}, badTimeOut},
        {{"--timeout", "86401"}, badTimeOut},
        {{"--timeout", "-5"}, badTimeOut},
        {{"--timeout", ""}, badTimeOut},
        {{"--timeout"}, badTimeOut},
        {{"--screenshot"}, "run.sh: --screenshot needs a file"},
        {{"--screenshot", ""}, "run.sh: --screenshot needs a file"},
        {{"--new-line", "--bogus"}, "run.sh: unknown argument '--bogus'"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-c", "cd \"$0\" && exec \"$@\"", tmp.path().string(), "/usr/bin/env",
                                         "PATH=" + tools.string(), "/bin/bash", (source / "scripts/run.sh").string()};
        args.insert(args.end(), c.arguments.begin(), c.arguments.end());
        std::string line;
        for (const std::string& a : c.arguments) line += " '" + a + "'";
        SCOPED_TRACE(line);
        std::string output, errors;
        EXPECT_EQ(run("/bin/sh", args, &output, &errors), 2) << output << errors;
        EXPECT_NE(errors.find(c.said), std::string::npos) << errors;
    }
    EXPECT_EQ(readText(afile), "not a folder\n");
    EXPECT_FALSE(fs::exists(source / "afile")) << "taken from the clone";
}

// The run command's answer once Pressline's unattended run ended, on a copy of the scripts whose
// installer, build, preparation, Pressline and line check are stand-ins: only a line that was
// produced is checked, with what Pressline said of each drive, and a line only identified
// (--no-produce) is said to be unchecked, with a code of its own, not reported as a line that
// checks out; so is a produced line whose check did not run. --no-produce turns automatic
// production off for its run alone: the configuration has it back once the run has ended.
TEST(ScriptUsageTest, TheRunCommandChecksOnlyALineItProduced) {
    const fs::path source = std::getenv("CORVANE_SOURCE_DIR");
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        int pressline;  // Pressline's exit code
        int check;      // check-line.sh's
        int code;
        bool checked;
        const char* said;  // on stderr; empty: nothing
    } cases[] = {
        {"produced, checks out", {}, 0, 0, 0, true, ""},
        {"produced, does not check out", {}, 0, 1, 5, true, "run.sh: the line does not check out (exit code 5)"},
        {"produced, its check did not run", {}, 0, 3, 8, true,
         "run.sh: the line was produced, but its check did not run, or not wholly (check-line.sh's exit code 3, its "
         "lines above say why); check it again with scripts/check-line.sh (exit code 8)"},
        {"identified only", {"--no-produce"}, 0, 0, 7, false,
         "run.sh: --no-produce: the drives were identified, not produced; the line is not checked (exit code 7)"},
        {"identified only, a drive that would fail", {"--no-produce"}, 0, 1, 7, false, "the line is not checked (exit code 7)"},
        {"identified only, time-out", {"--no-produce"}, 4, 0, 4, false, "the line is not checked (exit code 4)"},
        {"drives this user may not open", {}, 5, 0, 5, false,
         "run.sh: Pressline could not open drives as this user (its lines above say which and why); the line is not "
         "checked (exit code 5)"},
        {"ended early", {}, 3, 0, 3, false, "the line is not checked (exit code 3)"},
        // The line was done but its picture not saved: checked all the same, and never a success.
        {"produced, its picture not saved", {}, 6, 0, 9, true,
         "run.sh: the line checks out, but its screenshot "},
        {"produced, its picture not saved, does not check out", {}, 6, 1, 5, true,
         "run.sh: the line does not check out (exit code 5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path root = tmp.path() / "src", tools = tmp.path() / "tools", checked = tmp.path() / "checked";
        run_command_test::copyRunCommand(source, root);
        fs::create_directories(root / "build/bin");
        fs::create_directories(tools);
        const fs::path cfg = root / "build/bin/simline.cfg", seen = tmp.path() / "seen";
        const auto stub = run_command_test::writeStub;
        stub(root / "scripts/install-deps.sh", "exit 0");
        // The preparation turns automatic production off as asked; Pressline shows what it found.
        stub(root / "scripts/prepare-sim-data.sh",
             "case \" $* \" in *' --no-auto-production '*) sed -i 's/AUTO_PRODUCTION=1/AUTO_PRODUCTION=0/' '" +
                 cfg.string() + "' ;; esac");
        stub(root / "scripts/check-line.sh", "cp \"${@: -1}\" '" + checked.string() + "'; exit " + std::to_string(c.check));
        stub(root / "build/bin/pressline", "grep -o 'AUTO_PRODUCTION=[0-9]' '" + cfg.string() + "' > '" + seen.string() +
                                               "'; echo 'Pressline: slot 01, sim:dev01: passed, code 0000'; exit " +
                                               std::to_string(c.pressline));
        std::ofstream(cfg, std::ios::binary) << "[PRODUCTION]\r\nAUTO_PRODUCTION=1\r\n";
        fs::create_symlink(binDir() / "corvane-station", root / "build/bin/corvane-station");
        stub(tools / "cmake", "exit 0");
        stub(tools / "Xvfb", "echo 99 >&9; exec sleep 86399");  // says its display, serves until ended

        std::vector<std::string> args = {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "CORVANE_HEADLESS",
                                         "PATH=" + tools.string() + ":/usr/bin:/bin", "/bin/bash",
                                         (root / "scripts/run.sh").string()};
        args.insert(args.end(), c.arguments.begin(), c.arguments.end());
        std::string output, errors;
        EXPECT_EQ(run("/usr/bin/env", args, &output, &errors), c.code) << output << errors;
        EXPECT_EQ(fs::exists(checked), c.checked);
        if (c.checked) {
            EXPECT_EQ(readText(checked), "Pressline: slot 01, sim:dev01: passed, code 0000\n");
        }
        const bool produces = c.arguments.empty();
        EXPECT_EQ(readText(seen), produces ? "AUTO_PRODUCTION=1\n" : "AUTO_PRODUCTION=0\n");
        EXPECT_EQ(readText(cfg), "[PRODUCTION]\r\nAUTO_PRODUCTION=1\r\n") << "put back after the run";
        if (*c.said)
            EXPECT_NE(errors.find(c.said), std::string::npos) << errors;
        else
            EXPECT_EQ(errors, "");
        // Only a picture Pressline saved is named as one.
        EXPECT_EQ(output.find("Screenshot: ") != std::string::npos, c.pressline == 0) << output;
        if (c.pressline == 6)
            EXPECT_NE(errors.find("run.sh: the screenshot " + (root / "build/pressline.png").string() +
                                  " was not saved (Pressline's line above says why)\n"),
                      std::string::npos)
                << errors;
    }
}

// The line's check refuses wrong arguments (among them a time-out Checkline would refuse, an
// option in the place of a value, a folder for the run's output) with exit code 2, saying what is
// wrong and what to type, before it checks anything: the simulator's command is never asked. Paths
// are taken as the caller typed them, from the caller's folder.
TEST(ScriptUsageTest, TheLinesCheckRefusesWrongArgumentsBeforeAnyCheck) {
    TempDir tmp;
    const fs::path bin = tmp.path() / "bin", asked = tmp.path() / "asked";
    fs::create_directories(bin);
    std::ofstream(bin / "corvane-sim") << "#!/bin/sh\ntouch '" << asked.string() << "'\necho 'corvane-sim: stand-in' >&2\nexit 1\n";
    fs::permissions(bin / "corvane-sim", fs::perms::owner_all);
    std::ofstream(tmp.path() / "ran.txt") << "Pressline: slot 01, sim:dev01: passed, code 0000\n";
    const fs::path source = std::getenv("CORVANE_SOURCE_DIR");
    const std::string badTimeOut = "check-line.sh: --timeout takes seconds, 1 to 86400 (see --help)\n";
    const struct {
        std::vector<std::string> arguments;  // from the test's folder, after --bin bin
        std::string said;                    // empty: the arguments are right, and the check begins
    } cases[] = {
        {{"--bin"}, "check-line.sh: --bin needs a folder (see --help)\n"},
        {{"--bin", ""}, "check-line.sh: --bin needs a folder (see --help)\n"},
        {{"--bin", "--boot-only"}, "check-line.sh: --bin needs a folder, not the option '--boot-only': type --bin DIR (see --help)\n"},
        {{"--timeout"}, badTimeOut},
        {{"--timeout", ""}, badTimeOut},
        {{"--timeout", "abc"}, badTimeOut},
        {{"--timeout", "0"}, badTimeOut},
        {{"--timeout", "-5"}, badTimeOut},
        {{"--timeout", "86401"}, badTimeOut},
        {{"--timeout", "--boot-only"},
         "check-line.sh: --timeout needs seconds, not the option '--boot-only': type --timeout SECONDS (see --help)\n"},
        {{"--run-output"}, "check-line.sh: --run-output needs a file (see --help)\n"},
        {{"--run-output", "--boot-only"},
         "check-line.sh: --run-output needs a file, not the option '--boot-only': type --run-output FILE (see --help)\n"},
        {{"--run-output", "none"},
         "check-line.sh: --run-output: cannot read " + (tmp.path() / "none").string() + " (see --help)\n"},
        {{"--run-output", "bin"},
         "check-line.sh: --run-output names the folder " + bin.string() + ": give the file that holds what the run said "
         "(see --help)\n"},
        {{"--boot-only", "--bogus"}, "check-line.sh: unknown argument '--bogus' (see --help)\n"},
        {{"--timeout", "86400", "--boot-only"}, ""},
        {{"--run-output", "ran.txt"}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-c", "cd \"$0\" && exec \"$@\"", tmp.path().string(), "/usr/bin/env",
                                         "CORVANE_SIM_DIR=" + (tmp.path() / "line").string(), "/bin/bash",
                                         (source / "scripts/check-line.sh").string(), "--bin", "bin"};
        args.insert(args.end(), c.arguments.begin(), c.arguments.end());
        std::string line;
        for (const std::string& a : c.arguments) line += " '" + a + "'";
        SCOPED_TRACE(line);
        fs::remove(asked);
        std::string output, errors;
        const int code = run("/bin/sh", args, &output, &errors);
        EXPECT_EQ(output, "");
        if (c.said.empty()) {
            EXPECT_EQ(code, 3) << errors;
            EXPECT_TRUE(fs::exists(asked)) << "the check began, with the simulator's command of bin/";
            continue;
        }
        EXPECT_EQ(code, 2) << errors;
        EXPECT_EQ(errors, c.said);
        EXPECT_FALSE(fs::exists(asked)) << "a check ran first";
    }
}

// The other scripts refuse an option without its value the same way, before they do anything.
TEST(ScriptUsageTest, EveryScriptRefusesAnOptionWithoutItsValueSayingWhatToType) {
    const fs::path source = std::getenv("CORVANE_SOURCE_DIR");
    const struct {
        const char* script;
        std::vector<std::string> arguments;
        std::string said;
    } cases[] = {
        {"prepare-sim-data.sh", {"--bin", "--new-line"},
         "prepare-sim-data.sh: --bin needs a folder, not the option '--new-line': type --bin DIR (see --help)\n"},
        {"prepare-sim-data.sh", {"--profile", "--cv2321"},
         "prepare-sim-data.sh: --profile needs a file, not the option '--cv2321': type --profile GEOMETRY.ini (see "
         "--help)\n"},
        {"prepare-sim-data.sh", {"--new-line", "--devices"}, "prepare-sim-data.sh: --devices needs a number (see --help)\n"},
        {"install.sh", {"--prefix", "--station", "/var/opt/corvane"},
         "install.sh: --prefix needs a folder, not the option '--station': type --prefix DIR (see --help)\n"},
        {"install.sh", {"--group"}, "install.sh: --group needs a group (see --help)\n"},
        {"install.sh", {"--component", "--build", "build"},
         "install.sh: --component needs a name, not the option '--build': type --component NAME (see --help)\n"},
        {"take-docs-pictures.sh", {"--out", "--check"},
         "take-docs-pictures.sh: --out needs a folder, not the option '--check': type --out DIR (see --help)\n"},
        // It takes none: an argument is refused before anything is installed.
        {"install-deps.sh", {"--yes"}, "install-deps.sh: unknown argument '--yes' (see --help)\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {(source / "scripts" / c.script).string()};
        args.insert(args.end(), c.arguments.begin(), c.arguments.end());
        std::string line = c.script;
        for (const std::string& a : c.arguments) line += " '" + a + "'";
        SCOPED_TRACE(line);
        std::string output, errors;
        EXPECT_EQ(run("/bin/bash", args, &output, &errors), 2);
        EXPECT_EQ(errors, c.said);
        EXPECT_EQ(output, "");
    }
}

// What the line's check meets in the line's folder, whosever it is, makes it neither wait nor make
// anything anywhere: another user's FIFO where the programs' lock file stands, and a link from
// Mendline's to a file outside the folder, leave the line unchecked, said as a program's start
// says it; the check ends, and nothing is made where the link points. FIFOs in place of drives'
// files fail those drives. Run as another user, the check of a line behind a folder that user may
// not search names that folder and what to do.
TEST(ScriptUsageTest, TheLinesCheckTakesTheLinesFolderAsItFindsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const fs::path source = std::getenv("CORVANE_SOURCE_DIR");
    const fs::path shared = platform::test_support::folderOtherUsersReach();
    TempDir tmp(shared);
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const fs::path line = tmp.path() / "kept" / "line";
    std::string output, errors;
    ASSERT_EQ(run(binDir() / "corvane-sim", {"--line", line.string(), "create", "--hubs", "1", "--ports", "2",
                                              "--devices", "2", "--capacity", "16384"},
                  &output, &errors),
              0)
        << errors;
    const auto check = [&](const std::vector<std::string>& as) {
        std::vector<std::string> args = as;
        args.insert(args.end(), {"/usr/bin/env", "CORVANE_SIM_DIR=" + line.string(), "TMPDIR=" + shared.string(),
                                 "/bin/bash", (source / "scripts/check-line.sh").string(), "--bin", binDir().string(),
                                 "--boot-only"});
        return run(as.empty() ? "/usr/bin/env" : "/usr/bin/setpriv", args, &output, &errors);
    };

    const fs::path fifo = line / "CorvanePressline.lock", link = line / "CorvaneMendline.lock",
                   target = tmp.path() / "elsewhere";
    constexpr uid_t kOther = 60161;
    // Drives never produced: each named once, with what its boot check found under it.
    EXPECT_EQ(check({}), 1) << output << errors;
    EXPECT_NE(output.find("dev01: FAIL boot:\n  no system block (it was never produced, or its format is lost: produce "
                          "it)\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("dev01: does not boot"), std::string::npos) << output;

    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::chown(fifo.c_str(), kOther, kOther), 0);
    fs::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), kOther, kOther), 0);
    EXPECT_EQ(check({}), 3) << output << errors;
    EXPECT_EQ(output, "") << "no drive judged";
    EXPECT_EQ(errors, "check-line.sh: the line is not checked: cannot tell whether Pressline or Checkline holds the "
                      "line in " + line.string() + ": lock file " + fifo.string() + ": not a regular file; it is a "
                      "FIFO of user uid 60161, mode 0600; have its owner or root remove it (rm -r " + fifo.string() +
                      ") (exit code 3)\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "made through the link";
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    fs::remove(fifo);
    fs::remove(link);
    // FIFOs in place of a drive's files: read by no one, each drive fails for them, and the check ends.
    for (const fs::path& file : {line / "devices" / "dev01" / "profile.ini", line / "devices" / "dev02" / "store.img"}) {
        fs::remove(file);
        ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
    }
    EXPECT_EQ(check({}), 1) << output << errors;
    EXPECT_NE(output.find("dev01: FAIL boot\n  corvane-sim: " + (line / "devices/dev01/profile.ini").string() +
                          " is a FIFO of user root (uid 0), mode 0644, where a file goes: remove it\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("dev02: FAIL boot\n  corvane-sim: " + (line / "devices/dev02/store.img").string() +
                          " is a FIFO of user root (uid 0), mode 0644, where an image goes: remove it\n"),
              std::string::npos)
        << output;

    ASSERT_EQ(::chmod(line.parent_path().c_str(), 0700), 0);
    EXPECT_EQ(check({"--reuid=60162", "--regid=60162", "--clear-groups"}), 3) << output << errors;
    EXPECT_EQ(output, "");
    EXPECT_EQ(errors, "check-line.sh: the line is not checked: simulated line " + line.string() +
                          ": this user may not search the folder " + line.parent_path().string() +
                          " (user root (uid 0), group root (gid 0), mode 0700): ask its owner (user root (uid 0)) or "
                          "root for access to it (exit code 3)\n");
}

namespace {

// Whether a `sleep ARGUMENT` still runs anywhere on the machine (each stand-in sleeps a time of its own).
bool sleepRuns(const std::string& argument) {
    const std::string wanted = std::string("sleep") + '\0' + argument + '\0';
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        if (readText(e.path() / "cmdline") == wanted) return true;
    }
    return false;
}

}  // namespace

// The run command interrupted at each of its steps before Pressline's run (the packages' install,
// the build's configuration, the build, the line's preparation) and during the line's check after
// it: by Ctrl+C in its terminal, which reaches the whole foreground group at once, and by SIGTERM
// to the command alone. Each time it says what it cut short, ends with exit code 3, and what the
// step ran has ended with it. Installer, build, preparation, Pressline and the simulator's command
// are stand-ins; the line's check is the real script.
TEST(ScriptUsageTest, TheRunCommandInterruptedAtAnyStepSaysWhatItCutShort) {
    const fs::path source = std::getenv("CORVANE_SOURCE_DIR");
    TempDir tmp;
    const fs::path root = tmp.path() / "src", tools = tmp.path() / "tools";
    run_command_test::copyRunCommand(source, root);
    fs::copy_file(source / "scripts/check-line.sh", root / "scripts/check-line.sh");
    fs::create_directories(root / "build/bin");
    fs::create_directories(tools);
    const auto stub = run_command_test::writeStub;
    stub(root / "scripts/install-deps.sh", "echo 'stand-in: installing'; [ \"$MOMENT\" != packages ] || sleep 3601");
    stub(tools / "cmake", "if [ \"$1\" = --build ]; then echo 'stand-in: building'; [ \"$MOMENT\" != build ] || sleep 3603\n"
                          "else echo 'stand-in: configuring' >&2; [ \"$MOMENT\" != configure ] || sleep 3602; fi");
    stub(root / "scripts/prepare-sim-data.sh", "echo 'stand-in: preparing'; [ \"$MOMENT\" != prepare ] || sleep 3604");
    stub(tools / "Xvfb", "echo 99 >&9; exec sleep 86398");  // says its display, serves until ended
    stub(root / "build/bin/pressline", "echo 'Pressline: slot 01, sim:dev01: passed, code 0000'");
    stub(root / "build/bin/corvane-sim", "case \"$1\" in\n"
                                         "  list) printf 'line /line (generation 1)\\n  port 1: dev01 CV4421\\n' ;;\n"
                                         "  check) sleep 3605 ;;\n"
                                         "esac");
    const std::string cutShort = "; Pressline did not run (exit code 3)\n";
    const struct {
        const char* moment;
        const char* shows;  // once it shows this, the step begins
        std::string sleeps;
        std::string said;   // the last line, after "run.sh: interrupted (SIGNAL) "
        std::string checkSaid;
    } moments[] = {
        {"packages", "stand-in: installing", "3601", "while installing the packages the suite needs" + cutShort, ""},
        {"configure", "stand-in: configuring", "3602", "while configuring the build" + cutShort, ""},
        {"build", "stand-in: building", "3603", "while building the suite" + cutShort, ""},
        {"prepare", "stand-in: preparing", "3604", "while preparing the line" + cutShort, ""},
        {"check", "No display: Pressline runs under Xvfb", "3605",
         "while checking the line (check-line.sh's lines above say how far it came); the line is not checked (exit code "
         "3)\n",
         "check-line.sh: the line is not checked: interrupted (SIG%s) while checking dev01 (drive 1 of 1) (exit code 3)\n"},
    };
    for (const auto& m : moments) {
        for (const bool terminal : {true, false}) {
            const std::string signal = terminal ? "INT" : "TERM";
            SCOPED_TRACE(std::string(m.moment) + (terminal ? ", Ctrl+C in its terminal" : ", SIGTERM to the command"));
            platform::test_support::TerminalRun command(
                {"/bin/bash", (root / "scripts/run.sh").string()},
                {{"PATH", tools.string() + ":/usr/bin:/bin"}, {"MOMENT", m.moment}, {"TMPDIR", tmp.path().string()},
                 {"HOME", tmp.path().string()}});
            ASSERT_TRUE(command.started());
            ASSERT_TRUE(command.showsWithin(m.shows, std::chrono::seconds(60))) << command.shown();
            // The step's own program runs.
            for (int i = 0; i < 500 && !sleepRuns(m.sleeps); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(sleepRuns(m.sleeps)) << command.shown();
            const auto code = command.interruptBy(terminal ? SIGINT : SIGTERM, std::chrono::seconds(30));
            const std::string shown = command.shown();
            EXPECT_EQ(code, std::optional<int>(3)) << shown;
            EXPECT_TRUE(shown.ends_with("run.sh: interrupted (SIG" + signal + ") " + m.said)) << shown;
            if (!m.checkSaid.empty()) {
                char line[512];
                std::snprintf(line, sizeof line, m.checkSaid.c_str(), signal.c_str());
                EXPECT_NE(shown.find(line), std::string::npos) << shown;
            }
            EXPECT_EQ(shown.find("exit code 6"), std::string::npos) << shown;
            for (int i = 0; i < 300 && sleepRuns(m.sleeps); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_FALSE(sleepRuns(m.sleeps)) << "the step's program was left running";
            EXPECT_FALSE(sleepRuns("86398")) << "Pressline's X server was left running";
            for (const auto& e : fs::directory_iterator(tmp.path()))
                EXPECT_TRUE(e.path() == root || e.path() == tools) << "left in TMPDIR: " << e.path();
        }
    }
}

// The run command signalled otherwise than by Ctrl+C or a signal to it alone: SIGTERM or SIGHUP to
// its whole process group while Pressline runs (a closed session, a service manager's stop), where
// Pressline's own lines after the signal (why it ends, its summary) still come; started with SIGINT
// ignored (`scripts/run.sh &` in a script) and then given SIGINT, as its group is, during a step
// whose program ends on it with a code of its own, as ninja does; and a step's program ended by a
// signal sent to it alone. Each is said as an interruption of what it cut short, with exit code 3.
TEST(ScriptUsageTest, TheRunCommandSaysAnInterruptionHoweverTheSignalCame) {
    const fs::path source = std::getenv("CORVANE_SOURCE_DIR");
    TempDir tmp;
    const fs::path root = tmp.path() / "src", tools = tmp.path() / "tools";
    run_command_test::copyRunCommand(source, root);
    fs::create_directories(root / "build/bin");
    fs::create_directories(tools);
    const auto stub = run_command_test::writeStub;
    stub(root / "scripts/install-deps.sh", "exit 0");
    stub(root / "scripts/prepare-sim-data.sh", "exit 0");
    // The build ends on SIGINT with its own code, as ninja does; the configuration is ended by a signal.
    stub(tools / "cmake", "if [ \"$1\" = --build ]; then\n"
                          "  [ \"$MOMENT\" != build ] || { trap 'kill $!; exit 2' INT; echo 'stand-in: building'; sleep 3607 & wait; }\n"
                          "else\n"
                          "  [ \"$MOMENT\" != configure ] || { echo 'stand-in: configuring' >&2; exec sleep 3609; }\n"
                          "fi");
    stub(tools / "Xvfb", "echo 99 >&9; exec sleep 86397");
    // Pressline closes on a signal as its window would, saying so after it.
    stub(root / "build/bin/pressline",
         "for s in TERM HUP; do\n"
         "  trap \"kill \\$!; echo 'Pressline: ended before the line was done: Ended by SIG$s (exit code 3)'; exit 3\" $s\n"
         "done\n"
         "echo 'stand-in: producing'; sleep 3608 & wait");
    const struct {
        const char* name;
        const char* moment;
        const char* shows;
        const char* sleeps;
        bool sigintIgnored;
        std::function<void(pid_t)> signal;
        std::string said;
    } cases[] = {
        {"SIGTERM to the group while Pressline runs", "pressline", "stand-in: producing", "3608", false,
         [](pid_t pid) { ::kill(-pid, SIGTERM); },
         "Pressline: ended before the line was done: Ended by SIGTERM (exit code 3)\n"
         "run.sh: interrupted (SIGTERM): Pressline ended before the line was done; the line is not checked (exit code "
         "3)\n"},
        {"SIGHUP to the group while Pressline runs", "pressline", "stand-in: producing", "3608", false,
         [](pid_t pid) { ::kill(-pid, SIGHUP); },
         "Pressline: ended before the line was done: Ended by SIGHUP (exit code 3)\n"
         "run.sh: interrupted (SIGHUP): Pressline ended before the line was done; the line is not checked (exit code "
         "3)\n"},
        {"SIGINT to the group of a run.sh started with it ignored", "build", "stand-in: building", "3607", true,
         [](pid_t pid) { ::kill(-pid, SIGINT); },
         "run.sh: interrupted (SIGINT) while building the suite; Pressline did not run (exit code 3)\n"},
        {"SIGTERM to the configuration's program alone", "configure", "stand-in: configuring", "3609", false,
         [](pid_t) {
             for (const auto& e : fs::directory_iterator("/proc"))
                 if (readText(e.path() / "cmdline") == std::string("sleep") + '\0' + "3609" + '\0')
                     ::kill(std::stoi(e.path().filename().string()), SIGTERM);
         },
         "run.sh: interrupted (SIGTERM) while configuring the build; Pressline did not run (exit code 3)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {"/bin/bash", (root / "scripts/run.sh").string()};
        if (c.sigintIgnored) argv.insert(argv.begin(), {"/bin/sh", "-c", "trap '' INT; exec \"$@\"", "run.sh"});
        platform::test_support::TerminalRun command(
            argv, {{"PATH", tools.string() + ":/usr/bin:/bin"}, {"MOMENT", c.moment}, {"TMPDIR", tmp.path().string()},
                   {"HOME", tmp.path().string()}});
        ASSERT_TRUE(command.started());
        ASSERT_TRUE(command.showsWithin(c.shows, std::chrono::seconds(60))) << command.shown();
        for (int i = 0; i < 500 && !sleepRuns(c.sleeps); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(sleepRuns(c.sleeps)) << command.shown();
        c.signal(command.pid());
        const auto code = command.wait(std::chrono::seconds(30));
        const std::string shown = command.shown();
        EXPECT_EQ(code, std::optional<int>(3)) << shown;
        EXPECT_TRUE(shown.ends_with(c.said)) << shown;
        for (int i = 0; i < 300 && sleepRuns(c.sleeps); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(sleepRuns(c.sleeps)) << "the step's program was left running";
        EXPECT_FALSE(sleepRuns("86397")) << "Pressline's X server was left running";
    }
}

// With a display the run command opens Pressline's window, which stays open: a --screenshot given
// goes to Pressline, which saves the window there once the line is done and says so; none given,
// none is taken (the default picture is the unattended run's).
TEST(ScriptUsageTest, WithADisplayAScreenshotAskedForGoesToPresslinesWindow) {
    const fs::path source = std::getenv("CORVANE_SOURCE_DIR");
    TempDir tmp;
    const fs::path root = tmp.path() / "src", tools = tmp.path() / "tools", given = tmp.path() / "given";
    run_command_test::copyRunCommand(source, root);
    fs::create_directories(root / "build/bin");
    fs::create_directories(tools);
    const auto stub = run_command_test::writeStub;
    for (const fs::path& file : {root / "scripts/install-deps.sh", root / "scripts/prepare-sim-data.sh", tools / "cmake"})
        stub(file, "exit 0");
    stub(root / "build/bin/pressline", "echo \"$*\" > '" + given.string() + "'");
    const struct {
        std::vector<std::string> arguments;
        std::string given;
    } cases[] = {
        {{}, "--sim\n"},
        {{"--screenshot", "line.png"}, "--sim --screenshot " + (tmp.path() / "line.png").string() + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        std::vector<std::string> args = {"-c", "cd \"$0\" && exec \"$@\"", tmp.path().string(), "/usr/bin/env", "-u",
                                         "CORVANE_HEADLESS", "DISPLAY=:7777", "PATH=" + tools.string() + ":/usr/bin:/bin",
                                         "/bin/bash", (root / "scripts/run.sh").string()};
        args.insert(args.end(), c.arguments.begin(), c.arguments.end());
        std::string output, errors;
        EXPECT_EQ(run("/bin/sh", args, &output, &errors), 0) << output << errors;
        EXPECT_EQ(readText(given), c.given);
    }
}

// The line's preparation interrupted (Ctrl+C in its terminal) says what it cut short and ends with
// exit code 3, as the run command's steps do, not silently with the shell's 130.
TEST(PrepareSimDataTest, AnInterruptionIsSaidWithWhatItCutShort) {
    TempDir tmp;
    const fs::path bin = tmp.path() / "bin";
    fs::create_directories(bin);
    // The simulator's command looks at the kept line for as long as it is let.
    run_command_test::writeStub(bin / "corvane-sim", "[ \"$1\" != list ] || exec sleep 3610");
    fs::copy_file(binDir() / "corvane-station", bin / "corvane-station");
    platform::test_support::TerminalRun command(
        {"/bin/bash", script().string(), "--bin", bin.string()},
        {{"PATH", "/usr/bin:/bin"}, {"CORVANE_SIM_DIR", (tmp.path() / "line").string()}, {"HOME", tmp.path().string()}});
    ASSERT_TRUE(command.started());
    for (int i = 0; i < 3000 && !sleepRuns("3610"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(sleepRuns("3610")) << command.shown();
    const auto code = command.interruptBy(SIGINT, std::chrono::seconds(30));
    const std::string shown = command.shown();
    EXPECT_EQ(code, std::optional<int>(3)) << shown;
    EXPECT_TRUE(shown.ends_with("prepare-sim-data.sh: interrupted (SIGINT) before anything was changed (exit code 3)\n"))
        << shown;
    EXPECT_FALSE(fs::exists(bin / "simline.cfg"));
}
