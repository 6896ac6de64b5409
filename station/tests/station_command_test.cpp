// The corvane-station command as the scripts use it: an INI edit changes what it names and keeps
// every other byte; a file is made whole or not at all; and where a member of a line's group could
// have put something at a settings file's name (another user's link, a FIFO, a second name of a
// file outside), root's edit, read or creation refuses it, names it, ends at once and changes
// nothing outside, also when the member swaps the edit's temp file for a link before it replaces
// the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ini_profile.h"
#include "platform/shared_files.h"
#include "platform/tests/as_other_user.h"
#include "platform/tests/swapped_entry.h"
#include "platform/tests/temp_folder.h"
#include "station/station_command.h"
#include "station_test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::test_support::OtherUser;
using platform::test_support::runAs;
using station_test::readText;
using station_test::runCommand;
using station_test::writeText;

TEST(StationCommand, AnIniEditChangesWhatItNamesAndKeepsEveryOtherByte) {
    const platform::test_support::TempFolder temp{"station-ini"};
    const fs::path file = temp.path() / "simline.cfg";
    const struct {
        const char* name;
        std::optional<std::string> before;  // none: no file
        std::vector<std::string> command;   // FILE goes after the verb
        std::optional<std::string> after;
        std::string answer;
    } cases[] = {
        {"set, in place", "; kept\r\n[VENDOR]\r\nUSB_VID=C0FE\r\nUSB_PID=1000\r\n", {"set", "VENDOR", "usb_vid=C0FF"},
         "; kept\r\n[VENDOR]\r\nUSB_VID=C0FF\r\nUSB_PID=1000\r\n", ""},
        {"set, a section the file lacks", "[A]\nK=1\n", {"set", "PARTITION", "LUN01_RATION=100", "LUN0_LABEL=SIMLINE"},
         "[A]\nK=1\n[PARTITION]\nLUN01_RATION=100\nLUN0_LABEL=SIMLINE\n", ""},
        {"set, no file", std::nullopt, {"set", "CONFIG_FILE", "CurrentFile=simline.cfg"},
         "[CONFIG_FILE]\r\nCurrentFile=simline.cfg\r\n", ""},
        {"add, only what is missing", "[BIN_MP]\r\nmp_option=Sorting\r\n", {"add", "BIN_MP", "MP_OPTION=Erase + MP", "ENABLE_MBR=1"},
         "[BIN_MP]\r\nmp_option=Sorting\r\nENABLE_MBR=1\r\n", ""},
        {"remove, every line of the key", "[P]\r\nA=1\r\nB=2\r\nA=3\r\n[Q]\r\nA=4\r\n", {"remove", "P", "A"},
         "[P]\r\nB=2\r\n[Q]\r\nA=4\r\n", ""},
        {"remove, no file", std::nullopt, {"remove", "P", "A"}, std::nullopt, ""},
        {"get, as the programs read it", "[production]\r\n auto_production = \"0\" \r\n",
         {"get", "PRODUCTION", "AUTO_PRODUCTION", "1"}, "[production]\r\n auto_production = \"0\" \r\n", "0\n"},
        {"get, the default", "[PRODUCTION]\r\n", {"get", "PRODUCTION", "AUTO_PRODUCTION", "1"}, "[PRODUCTION]\r\n", "1\n"},
        {"get, no file", std::nullopt, {"get", "PRODUCTION", "AUTO_PRODUCTION", "1"}, std::nullopt, "1\n"},
        {"sections", "[A]\r\n[b]\r\n[a]\r\n", {"sections"}, "[A]\r\n[b]\r\n[a]\r\n", "A\nb\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        if (c.before) writeText(file, *c.before);
        std::vector<std::string> arguments{"ini", c.command[0], file.string()};
        arguments.insert(arguments.end(), c.command.begin() + 1, c.command.end());
        const auto ran = runCommand(temp.path(), arguments);
        EXPECT_EQ(ran.code, 0) << ran.err;
        EXPECT_EQ(ran.out, c.answer);
        EXPECT_EQ(fs::exists(file), c.after.has_value());
        if (c.after) {
            EXPECT_EQ(readText(file), *c.after);
        }
    }

    // A wrong command line changes nothing and says so.
    writeText(file, "[A]\r\nK=1\r\n");
    for (const std::vector<std::string>& wrong :
         {std::vector<std::string>{"ini", "set", file.string(), "A", "K"}, {"ini", "set", file.string(), "A", "K=1\n[B]"},
          {"ini", "set", file.string(), "A"}, {"ini", "frob", file.string()}, {"frob"}, {}}) {
        const auto ran = runCommand(temp.path(), wrong);
        EXPECT_EQ(ran.code, 2) << ran.err;
        EXPECT_TRUE(ran.err.starts_with("corvane-station: ")) << ran.err;
        EXPECT_NE(ran.err.find("(corvane-station --help shows how it is used)"), std::string::npos) << ran.err;
    }
    EXPECT_EQ(readText(file), "[A]\r\nK=1\r\n");
}

// `file create` makes its file whole or not at all. A write cut short (a file-size limit, as a full
// disk would) leaves nothing at the name: the tool says why and ends 1, its temp gone; killed by
// the limit mid-write, the run leaves only a temp of its own beside it. Either way the next run makes
// the file whole and ends 0.
TEST(StationCommand, AFileIsCreatedWholeOrNotAtAll) {
    const platform::test_support::TempFolder temp{"station-create"};
    const fs::path file = temp.path() / "default.ini", input = temp.path() / "input";
    std::string text;
    while (text.size() < 200000) text += "[SECTION_" + std::to_string(text.size()) + "]\r\nKEY=value\r\n";
    writeText(input, text);
    constexpr rlim_t kLimit = 65536;
    const auto limited = [&] {
        const struct rlimit limit{kLimit, kLimit};
        return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    };
    const struct {
        const char* name;
        std::function<int()> run;
        int code;
    } cases[] = {
        {"the tool, the limit failing its write",
         [&] {
             const int in = ::open(input.c_str(), O_RDONLY);
             const int err = ::open((temp.path() / "said").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
             if (in < 0 || err < 0 || !limited() || ::dup2(in, 0) < 0 || ::dup2(err, 2) < 0) return 125;
             const std::string tool = (fs::path(std::getenv("CORVANE_BIN_DIR")) / "corvane-station").string();
             ::execl(tool.c_str(), tool.c_str(), "file", "create", file.c_str(), "0660", nullptr);
             return 126;
         },
         1},
        {"a run the limit ends mid-write",
         [&] {
             std::istringstream in(text);
             std::ostringstream out, err;
             ::signal(SIGXFSZ, SIG_DFL);
             if (!limited()) return 125;
             return station::runStationCommand({"file", "create", file.string(), "0660"}, in, out, err);
         },
         128 + SIGXFSZ},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        EXPECT_EQ(platform::test_support::runBounded(c.run, std::chrono::seconds(60)), c.code);
        EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
        if (c.code == 1) {
            const std::string said = readText(temp.path() / "said");
            EXPECT_NE(said.find("cannot write " + file.string() + ": File too large; nothing was made there"),
                      std::string::npos)
                << said;
            for (const auto& entry : fs::directory_iterator(temp.path()))
                EXPECT_FALSE(platform::isTempOf(entry.path().filename().string(), "default.ini")) << entry.path();
        }
        const auto again = runCommand(temp.path(), {"file", "create", file.string(), "0660"}, text);
        EXPECT_EQ(again.code, 0) << again.err;
        EXPECT_EQ(readText(file), text);
        EXPECT_EQ(fs::status(file).permissions(), fs::perms(0660));
    }
}

class MembersFolder : public station_test::BesideAMember {
protected:
    MembersFolder() : BesideAMember(kMember) {}
    void SetUp() override {
        BesideAMember::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(fs::create_directory(station_));
        ASSERT_EQ(::chown(station_.c_str(), 0, kMember.gid), 0);
        ASSERT_EQ(::chmod(station_.c_str(), 02770), 0);
    }

    static constexpr OtherUser kMember{60311, 60310, 002};
    const fs::path station_ = temp_.path() / "station";
};

TEST_F(MembersFolder, ALinkFifoOrSecondNameAtASettingsFileIsRefusedNamedAndLeadsNowhere) {
    const fs::path link = station_ / "simline.cfg", fifo = station_ / "default.ini", twice = station_ / "other.cfg";
    ASSERT_TRUE(asMember([&] {
        return ::symlink(secret_.c_str(), link.c_str()) == 0 && ::mkfifo(fifo.c_str(), 0660) == 0 &&
               ::symlink((rootOnly_ / "made").c_str(), (station_ / "new.cfg").c_str()) == 0;
    }));
    // Where the system lets members link a file they may not write (fs.protected_hardlinks 0).
    ASSERT_EQ(::link(secret_.c_str(), twice.c_str()), 0);
    const auto before = outside();
    const struct {
        fs::path at;
        std::string said;
    } entries[] = {
        {link, link.string() + " is a symbolic link of user uid 60311 in a folder other users may write, which is not "
                               "followed"},
        {fifo, fifo.string() + " is a FIFO of user uid 60311, mode 0660, where a file goes: remove it"},
        {twice, twice.string() + " is a regular file of user root (uid 0), mode 0600, with 2 names, in a folder other "
                                 "users may write, which is not written"},
    };
    for (const auto& entry : entries) {
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"ini", "set", entry.at.string(), "VENDOR", "USB_SN_CURRENT=1"},
              {"ini", "add", entry.at.string(), "BIN_MP", "MP_OPTION=Erase + MP"},
              {"ini", "remove", entry.at.string(), "VENDOR", "USB_VID"},
              {"ini", "get", entry.at.string(), "CONFIG_FILE", "CurrentFile", "default.cfg"},
              {"ini", "sections", entry.at.string()}}) {
            SCOPED_TRACE(command[1] + " " + entry.at.filename().string());
            // A second name is read: only writing it could reach the other name.
            const bool reads = command[1] == "get" || command[1] == "sections";
            if (reads && entry.at == twice) continue;
            const auto ran = runCommand(temp_.path(), command);
            EXPECT_EQ(ran.code, 1) << ran.out << ran.err;
            EXPECT_NE(ran.err.find(entry.said), std::string::npos) << ran.err;
            EXPECT_EQ(ran.out, "");
        }
    }
    // Nothing is made where something already stands, and where a link leads nothing is made.
    for (const fs::path& at : {link, fifo, twice, station_ / "new.cfg"}) {
        SCOPED_TRACE(at.filename().string());
        const auto ran = runCommand(temp_.path(), {"file", "create", at.string(), "0664"}, "[CODE_BASE]\r\n");
        EXPECT_EQ(ran.code, 0) << ran.err;
    }
    // The link the member put where a file goes is not where the file is.
    const auto where = runCommand(temp_.path(), {"file", "where", link.string()});
    EXPECT_EQ(where.code, 1);
    EXPECT_NE(where.err.find(entries[0].said), std::string::npos) << where.err;
    EXPECT_EQ(outside(), before);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_fifo(fifo));
}

// The edit writes a temp file beside the file and renames it over: the member swaps the temp for
// a link to a file of root's before the rename. What reaches the file is the temp's descriptor:
// the link takes the configuration's place (and is refused by what reads it next), and the file it
// leads to keeps its bytes, owner and mode.
TEST_F(MembersFolder, AnEditsTempSwappedForALinkChangesNothingItLeadsTo) {
    const fs::path cfg = station_ / "simline.cfg";
    writeText(cfg, "[VENDOR]\r\nUSB_SN_CURRENT=1\r\n");
    ASSERT_EQ(::chown(cfg.c_str(), kMember.uid, kMember.gid), 0);
    ASSERT_EQ(::chmod(cfg.c_str(), 0664), 0);
    const auto before = outside();
    int swapped = 0;
    platform::setProfileReplaceObserver([&](const fs::path& temp) {
        swapped += runAs(kMember, [&] {
            const fs::path aside = temp.parent_path() / "aside";
            return ::rename(temp.c_str(), aside.c_str()) == 0 && ::symlink(secret_.c_str(), temp.c_str()) == 0 ? 1 : 0;
        });
    });
    std::istringstream in;
    std::ostringstream out, err;
    const int code = station::runStationCommand({"ini", "set", cfg.string(), "PRODUCTION", "AUTO_PRODUCTION=1"}, in, out, err);
    platform::setProfileReplaceObserver({});
    EXPECT_EQ(swapped, 1);
    EXPECT_EQ(code, 0) << err.str();
    EXPECT_EQ(outside(), before);
    EXPECT_TRUE(fs::is_symlink(cfg)) << "the swapped temp took the file's place";
}

// The folders a script makes (the logs, the drive root's C:) are made through no link another
// user put on the way; and a link of root's own, in a folder only root may write, is followed.
TEST_F(MembersFolder, AFolderIsMadeThroughNoMembersLink) {
    const fs::path bin = temp_.path() / "bin";
    ASSERT_TRUE(fs::create_directory(bin));
    fs::create_directory_symlink(station_ / "log", bin / "log");
    fs::create_symlink(station_ / "default.ini", bin / "default.ini");
    ASSERT_TRUE(asMember([&] { return ::symlink(rootOnly_.c_str(), (station_ / "log").c_str()) == 0; }));
    const auto before = outside();
    const auto refused = runCommand(temp_.path(), {"folder", "make", (bin / "log" / "production").string()});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find((station_ / "log").string() + " is a symbolic link of user uid 60311"), std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(rootOnly_ / "production"));
    EXPECT_EQ(outside(), before);

    fs::remove(station_ / "log");
    const auto made = runCommand(temp_.path(), {"folder", "make", (bin / "log" / "production").string()});
    EXPECT_EQ(made.code, 0) << made.err;
    struct stat info {};
    ASSERT_EQ(::stat((station_ / "log" / "production").c_str(), &info), 0);
    EXPECT_EQ(info.st_gid, kMember.gid) << "the station's group";
    const auto where = runCommand(temp_.path(), {"file", "where", (bin / "default.ini").string()});
    EXPECT_EQ(where.code, 0) << where.err;
    EXPECT_EQ(where.out, (station_ / "default.ini").string() + "\n");
}

}  // namespace
