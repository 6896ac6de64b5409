#include "base/system_logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/path_resolver.h"
#include "platform/program_folder.h"
#include "base/module_path.h"
#include "platform/tests/as_other_user.h"
#include "platform/tests/swapped_entry.h"

namespace fs = std::filesystem;

namespace {

fs::path testRoot() {
    // Some tests write as other users in it.
    static const fs::path root =
        platform::test_support::folderOtherUsersReach() / ("util_logger_" + std::to_string(::getpid()));
    return root;
}

// The program folder of this test is a fresh temp folder, set before the first logger use.
class ProgramFolderEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        fs::remove_all(testRoot());
        fs::create_directories(testRoot() / "bin");
        platform::setProgramFolder(testRoot() / "bin");
        platform::setDriveRoot(testRoot() / "drives");
    }
    void TearDown() override {
        platform::setProgramFolder({});
        platform::setDriveRoot({});
        fs::remove_all(testRoot());
    }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new ProgramFolderEnvironment);

std::tm at(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Lines of a file split at CR LF; a line with a lone CR or LF inside shows a torn write.
std::vector<std::string> crlfLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "<no line end>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder = testRoot() / info->name();
        fs::create_directories(folder);
    }
    void useClock(TDailyLogger& logger, std::tm time) {
        logger.setClock([time] { return time; });
    }
    fs::path folder;
};

TEST_F(LoggerTest, FirstLineOfADayWritesTheHeader) {
    TSystemLogger logger;
    logger.setFolder(folder.string());
    useClock(logger, at(2012, 10, 19, 8, 5, 3));
    logger.log(1, "TApp::start", 10, "Pressline startup");
    logger.log(3, "TUsbSlot::setDevicePath", 20, "set path error -- usb:0A");
    logger.log(-2, "f", 1, "");
    EXPECT_EQ(readFile(folder / "2012-10-19.log"),
              "Level, OccurDate, Message\r\n"
              "1, 08:05:03, Pressline startup\r\n"
              "3, 08:05:03, set path error -- usb:0A\r\n"
              "-2, 08:05:03, \r\n");
}

TEST_F(LoggerTest, AnExistingFileGetsNoSecondHeader) {
    { std::ofstream(folder / "2012-10-19.log", std::ios::binary) << "earlier\r\n"; }
    TSystemLogger logger;
    logger.setFolder(folder.string());
    useClock(logger, at(2012, 10, 19, 23, 0, 0));
    logger.log(1, "f", 1, "later");
    EXPECT_EQ(readFile(folder / "2012-10-19.log"), "earlier\r\n1, 23:00:00, later\r\n");
}

TEST_F(LoggerTest, MidnightStartsANewFileWithTheHeader) {
    TSystemLogger logger;
    logger.setFolder(folder.string());
    std::tm now = at(2012, 12, 31, 23, 59, 59);
    logger.setClock([&now] { return now; });
    logger.log(1, "f", 1, "last of the year");
    now = at(2013, 1, 1, 0, 0, 1);
    logger.log(1, "f", 2, "first of the year");
    EXPECT_EQ(readFile(folder / "2012-12-31.log"),
              "Level, OccurDate, Message\r\n1, 23:59:59, last of the year\r\n");
    EXPECT_EQ(readFile(folder / "2013-01-01.log"),
              "Level, OccurDate, Message\r\n1, 00:00:01, first of the year\r\n");
}

// The system log keeps every line within 259 characters by going on over further lines; the
// production log cuts its line.
TEST_F(LoggerTest, ProductionLinesAreCutTo259Characters) {
    TProductionLogger production;
    production.setFolder(folder.string());
    useClock(production, at(2020, 1, 2, 3, 4, 5));
    production.log(3, "f", 1, std::string(400, 'x').c_str());
    EXPECT_EQ(readFile(folder / "2020-01-02.log"), std::string(259, 'x') + "\r\n");
}

// A long message goes on over whole lines, each within 259 characters with its level and time,
// so that every name in it can be found: a break falls before a path (with its lead-in), whose
// names may hold blanks, commas and stops, else after a "; ", ". " or ", ", else at a blank; only
// a word longer than a line is cut, never inside a UTF-8 sequence.
TEST_F(LoggerTest, LongMessagesGoOnOverWholeLines) {
    const std::string path = "/srv/corvane/backups/20240102-030405_sim-hub-1_3_SN0042_1/files/v0/docs/";
    std::string kept = "7192: Restored 6 of 6 files, but 3 of the drive's own could not go back beside the files it took: ";
    for (const char* name : {"report.txt", "photos/holiday 2023.jpg", "notes.md"})
        kept += std::string("docs/") + name + " (kept in " + path + name + "), ";
    kept += "the files of " + path + " went onto it on the operator's word";
    // A folder with blanks in its names, as a back-up root may have.
    const std::string folderWithBlanks =
        "/srv/back-ups of the recovery line kept on the second disk/recovery runs of the night shift of "
        "december/20261216-090308_sim-hub-1_1_00000000000000000SN000001_1";
    const std::string waiting = "Files of serial 00000000000000000SN000001 on port sim-hub-1:1 wait in " +
                                folderWithBlanks + " (59 files, restoring); start that drive to put them back";
    // Names of a drive's files hold blanks, commas and stops of their own.
    std::string punctuated = "7192: Restored 61 of 61 files, but 2 of the drive's own could not go back beside the files "
                             "it took: ";
    for (const char* name : {"Minutes of the meeting, 2023.txt", "Mr. Smith; notes.txt"})
        punctuated += std::string(name) + " (kept in " + path + name + "), ";
    punctuated += "the files of " + path + " went onto it on the operator's word";
    std::string accents;
    for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";  // e acute, two bytes each
    const struct {
        const char* what;
        std::string text;
        std::size_t lines;
        std::vector<std::string> wholeIn;  // each on one line
    } cases[] = {
        {"fits one line", std::string(259 - 13, 'a'), 1, {}},
        {"one character more", std::string(259 - 13, 'a') + "b", 2, {}},
        {"names of a run's end",
         kept,
         4,
         {"(kept in " + path + "report.txt)", path + "photos/holiday 2023.jpg)", path + "notes.md", "went onto it"}},
        {"a folder with blanks in its names", waiting, 2, {folderWithBlanks + " (59 files"}},
        {"names with commas and stops",
         punctuated,
         3,
         {"(kept in " + path + "Minutes of the meeting, 2023.txt)", "(kept in " + path + "Mr. Smith; notes.txt)",
          path + " went onto it"}},
        {"a word longer than a line", std::string(600, 'w'), 3, {}},
        {"two-byte characters", accents, 3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path day = folder / c.what;
        fs::create_directories(day);
        TSystemLogger logger;
        logger.setFolder(day.string());
        useClock(logger, at(2020, 1, 2, 3, 4, 5));
        logger.log(3, "f", 1, c.text.c_str());
        logger.log(1, "f", 2, "next");
        auto lines = crlfLines(readFile(day / "2020-01-02.log"));
        ASSERT_EQ(lines.size(), c.lines + 2);
        EXPECT_EQ(lines.back(), "1, 03:04:05, next");
        lines.pop_back();
        lines.erase(lines.begin());
        // Back together: the marks dropped, a break at a blank read as the blank.
        std::string joined;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            EXPECT_LE(line.size(), 259u) << line;
            ASSERT_EQ(line.rfind("3, 03:04:05, ", 0), 0u) << line;
            std::string piece = line.substr(13);
            const bool first = i == 0, last = i + 1 == lines.size();
            ASSERT_EQ(piece.rfind("... ", 0) == 0, !first) << line;
            ASSERT_EQ(piece.ends_with(" ..."), !last) << line;
            if (!first) piece.erase(0, 4);
            if (!last) piece.resize(piece.size() - 4);
            // A cut inside a word leaves the line full.
            const bool cut = !last && line.size() == 259;
            joined += piece + (last || cut ? "" : " ");
            // No line ends inside a character.
            EXPECT_FALSE(!piece.empty() && (static_cast<unsigned char>(piece.back()) & 0xE0) == 0xC0) << line;
        }
        EXPECT_EQ(joined, c.text);
        for (const auto& name : c.wholeIn) {
            bool found = false;
            for (const auto& line : lines) found = found || line.find(name) != std::string::npos;
            EXPECT_TRUE(found) << name;
        }
    }
}

TEST_F(LoggerTest, LineBreaksInATextCannotForgeALine) {
    TSystemLogger logger;
    logger.setFolder(folder.string());
    useClock(logger, at(2020, 1, 2, 3, 4, 5));
    logger.log(2, "f", 1, "two\nparts");
    logger.log(1, "f", 2, "device name\r\n3, 03:04:05, Operation is OK");
    logger.log(1, "f", 3, "lone\rreturn");
    EXPECT_EQ(readFile(folder / "2020-01-02.log"),
              "Level, OccurDate, Message\r\n"
              "2, 03:04:05, two\\nparts\r\n"
              "1, 03:04:05, device name\\r\\n3, 03:04:05, Operation is OK\r\n"
              "1, 03:04:05, lone\\rreturn\r\n");

    TProductionLogger production;
    production.setFolder((folder / "p").string());
    fs::create_directories(folder / "p");
    useClock(production, at(2020, 1, 2, 3, 4, 5));
    production.log(3, "f", 1, "SN: A\nSN: B, Count: 9, Pass");
    EXPECT_EQ(readFile(folder / "p" / "2020-01-02.log"), "SN: A\\nSN: B, Count: 9, Pass\r\n");
}

TEST_F(LoggerTest, ProductionLogHasNoHeaderAndNoLevel) {
    TProductionLogger logger;
    logger.setFolder(folder.string());
    useClock(logger, at(2012, 10, 19, 8, 0, 0));
    logger.log(3, "TUsbSlot::progress", 1, "SN: 0001, Count: 1, Pass");
    logger.log(3, "TUsbSlot::progress", 2, "SN: 0002, Count: 2, fail");
    EXPECT_EQ(readFile(folder / "2012-10-19.log"),
              "SN: 0001, Count: 1, Pass\r\nSN: 0002, Count: 2, fail\r\n");
}

TEST_F(LoggerTest, AMissingFolderLosesTheLineAndIsNotCreated) {
    TSystemLogger logger;
    const fs::path missing = folder / "missing";
    logger.setFolder(missing.string());
    useClock(logger, at(2012, 10, 19, 8, 0, 0));
    logger.log(1, "f", 1, "lost");
    EXPECT_FALSE(fs::exists(missing));
    // Once the folder is there, the next line (the first of the file) has the header.
    fs::create_directories(missing);
    logger.log(1, "f", 2, "kept");
    EXPECT_EQ(readFile(missing / "2012-10-19.log"),
              "Level, OccurDate, Message\r\n1, 08:00:00, kept\r\n");
}

// What a program says at start-up: whether the lines can reach the folder, and why not.
TEST_F(LoggerTest, AFolderThatCannotTakeTheLinesIsNamedWithTheReason) {
    std::ofstream(folder / "file") << "x";
    struct Case {
        const char* what;
        std::string folder;
        const char* reason;  // empty: the lines can be written
    };
    const Case cases[] = {
        {"existing folder", folder.string(), ""},
        {"missing folder", (folder / "missing").string(), "does not exist"},
        {"a file", (folder / "file").string(), "is not a folder"},
        {"stored form of a missing folder", "C:\\NoSuchLogs", "does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TSystemLogger logger;
        logger.setFolder(c.folder);
        const std::string problem = logger.writeProblem();
        if (*c.reason == '\0') {
            EXPECT_EQ(problem, "");
            continue;
        }
        EXPECT_NE(problem.find(logger.resolvedFolder().string()), std::string::npos) << problem;
        EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
    }
    // No folder set: the default one beside the program.
    TProductionLogger production;
    EXPECT_EQ(production.resolvedFolder(), platform::programFolder() / "log" / "production");
}

// A station whose users share a log folder through its group: the day's file that one user
// began (with umask 077) takes the lines of the next user, and of the first again.
TEST_F(LoggerTest, EveryUserOfTheFoldersGroupAppendsToTheDaysFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the users of a group";
    fs::permissions(testRoot(), fs::perms(0755));
    fs::permissions(folder, fs::perms(0755));
    constexpr gid_t kGroup = 60110;
    const platform::test_support::OtherUser first{60111, kGroup, 077}, second{60112, kGroup, 077};
    const fs::path shared = folder / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chown(shared.c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 02770), 0);
    const std::pair<platform::test_support::OtherUser, const char*> turns[] = {
        {first, "of the first"}, {second, "of the second"}, {first, "of the first again"}};
    for (const auto& [user, text] : turns) {
        const int result = platform::test_support::runAs(user, [&, text = text] {
            TSystemLogger logger;
            logger.setFolder(shared.string());
            useClock(logger, at(2026, 12, 16, 9, 30, 0));
            if (!logger.writeProblem().empty()) return 1;
            logger.log(1, "f", 1, text);
            return 0;
        });
        ASSERT_EQ(result, 0) << text;
    }
    EXPECT_EQ(readFile(shared / "2026-12-16.log"),
              "Level, OccurDate, Message\r\n1, 09:30:00, of the first\r\n1, 09:30:00, of the second\r\n"
              "1, 09:30:00, of the first again\r\n");
}

// In a log folder a group writes, a member may put a link to a file of root's at the day's name
// (or at the folder's), or a FIFO there: root's lines never reach what the link leads to and
// never wait on the FIFO; they are lost, and the start-up question says what stands there. The
// day's file exchanged with a link to root's file while root logs line after line changes
// nothing of that file either.
TEST_F(LoggerTest, AMembersLinkOrFifoInTheLogFolderTakesNoLineAndHoldsNoneUp) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the users of a group";
    fs::permissions(testRoot(), fs::perms(0755));
    fs::permissions(folder, fs::perms(0755));
    constexpr gid_t kGroup = 60130;
    const platform::test_support::OtherUser member{60131, kGroup, 077};
    const fs::path bin = folder / "bin", program = folder / "program";
    fs::create_directory(bin);
    ASSERT_EQ(::chown(bin.c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod(bin.c_str(), 02770), 0);
    std::ofstream(program) << "#!/bin/sh\necho root's own\n";
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    const auto before = platform::test_support::faceOf(program);
    const std::string day = "2026-12-16.log";
    struct Case {
        const char* name;
        std::function<int()> put;  // as the member
        fs::path logFolder;
        const char* said;
    };
    const Case cases[] = {
        {"a link at the day's file", [&] { return ::symlink(program.c_str(), (bin / day).c_str()); }, bin,
         "is a symbolic link of user uid 60131"},
        {"a link at the log folder", [&] { return ::symlink(folder.c_str(), (bin / "log").c_str()); }, bin / "log",
         "is a symbolic link of user uid 60131"},
        {"a FIFO at the day's file", [&] { return ::mkfifo((bin / day).c_str(), 0666); }, bin,
         "is a FIFO of user uid 60131"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(bin)) fs::remove_all(e.path());
        ASSERT_EQ(platform::test_support::runAs(member, c.put), 0);
        const fs::path said = folder / "stderr";
        const int ran = platform::test_support::runBounded([&] {
            const int err = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err < 0 || ::dup2(err, 2) < 0) return 2;
            TSystemLogger logger;
            logger.setFolder(c.logFolder.string());
            useClock(logger, at(2026, 12, 16, 9, 30, 0));
            logger.log(1, "f", 1, "root's line");
            return logger.writeProblem().find(c.said) != std::string::npos ? 0 : 1;
        });
        EXPECT_EQ(ran, 0) << "-1: a line waited on the FIFO; 1: the start-up question did not say what stands there";
        // The lost line is said with what stands in its way.
        EXPECT_NE(readFile(said).find(c.said), std::string::npos) << readFile(said);
        EXPECT_EQ(platform::test_support::faceOf(program), before);
        EXPECT_FALSE(fs::exists(folder / day));
    }

    for (const auto& e : fs::directory_iterator(bin)) fs::remove_all(e.path());
    std::ofstream(bin / day) << "Level, OccurDate, Message\r\n";
    ASSERT_EQ(::chown((bin / day).c_str(), member.uid, kGroup), 0);
    ASSERT_EQ(::chmod((bin / day).c_str(), 0660), 0);
    {
        const platform::test_support::EntrySwapper swapper(member, bin / day, program);
        ASSERT_TRUE(swapper.started());
        TSystemLogger logger;
        logger.setFolder(bin.string());
        useClock(logger, at(2026, 12, 16, 9, 30, 0));
        for (int n = 0; n < 300; ++n) logger.log(1, "f", 1, "root's line");
    }
    EXPECT_EQ(platform::test_support::faceOf(program), before);
}

// A line that cannot be written is said on stderr with the file and why, once for the lines lost
// alike after it (once in all when the program said the problem at start-up), by every logger of
// the process (a card library's copy too); a line written ends that, so the next loss is said
// again. A loss said before the start-up question is known to it as said.
TEST_F(LoggerTest, ALineThatCannotBeWrittenIsSaidOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's log file";
    fs::permissions(testRoot(), fs::perms(0755));
    fs::permissions(folder, fs::perms(0755));
    const fs::path locked = folder / "locked";
    const fs::path open = folder / "open";
    fs::create_directory(locked);
    fs::create_directory(open);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    const fs::path day = locked / "2026-12-16.log";
    std::ofstream(day) << "Level, OccurDate, Message\r\n";  // root's, 0644
    const fs::path said = folder / "stderr";
    std::ofstream(said).close();
    ASSERT_EQ(::chmod(said.c_str(), 0666), 0);

    enum { kLoseFirst, kAskFirst, kLoseThenAsk };
    const auto asUser = [&](int order) {
        return platform::test_support::runAs({60121, 60120, 022}, [&] {
            const int err = ::open(said.c_str(), O_WRONLY | O_TRUNC);
            if (err < 0 || ::dup2(err, 2) < 0) return 1;
            TSystemLogger logger, libraryCopy;
            for (TSystemLogger* l : {&logger, &libraryCopy}) {
                useClock(*l, at(2026, 12, 16, 9, 30, 0));
                l->setFolder(locked.string());
            }
            const auto ask = [&] {
                bool saidBefore = true;
                const std::string problem = logger.writeProblem(&saidBefore);
                std::fprintf(stderr, "problem: %s%s\n", problem.c_str(), saidBefore ? " (said before)" : "");
            };
            if (order == kAskFirst) ask();
            logger.log(1, "f", 1, "lost 1");
            logger.log(1, "f", 2, "lost 2");
            libraryCopy.log(1, "f", 2, "lost in the library");
            if (order == kLoseThenAsk) ask();
            if (order != kLoseFirst) return 0;
            logger.setFolder(open.string());
            logger.log(1, "f", 3, "written");
            logger.setFolder(locked.string());
            logger.log(1, "f", 4, "lost 3");
            return 0;
        });
    };
    const std::string lost = "cannot append to " + day.string() + " (Permission denied): its log lines are lost\n";
    const std::string problem = "problem: log file " + day.string() + " cannot be written: Permission denied";
    ASSERT_EQ(asUser(kLoseFirst), 0);
    EXPECT_EQ(readFile(said), std::string(program_invocation_short_name) + ": " + lost +
                                  program_invocation_short_name + ": " + lost);
    EXPECT_EQ(crlfLines(readFile(open / "2026-12-16.log")).back(), "1, 09:30:00, written");
    ASSERT_EQ(asUser(kAskFirst), 0);
    EXPECT_EQ(readFile(said), problem + "\n");
    ASSERT_EQ(asUser(kLoseThenAsk), 0);
    EXPECT_EQ(readFile(said), std::string(program_invocation_short_name) + ": " + lost + problem + " (said before)\n");
    EXPECT_EQ(readFile(day), "Level, OccurDate, Message\r\n");
}

TEST_F(LoggerTest, EmptyFolderMeansTheDefaultAndALaterFolderMovesTheLines) {
    // The default folders are beside the program: <program folder>/log and log/production.
    const fs::path program = platform::programFolder();
    EXPECT_EQ(TModulePath::instance().getDirectory(), program.string() + "/");
    fs::create_directories(program / "log" / "production");

    TSystemLogger system;
    useClock(system, at(2021, 5, 6, 7, 8, 9));
    system.setFolder("");
    system.log(1, "f", 1, "in the default");
    EXPECT_EQ(system.getFolder(), program.string() + "/log");
    system.setFolder(folder.string());
    system.log(1, "f", 2, "moved");
    EXPECT_EQ(readFile(program / "log" / "2021-05-06.log"),
              "Level, OccurDate, Message\r\n1, 07:08:09, in the default\r\n");
    EXPECT_EQ(readFile(folder / "2021-05-06.log"),
              "Level, OccurDate, Message\r\n1, 07:08:09, moved\r\n");

    TProductionLogger production;
    useClock(production, at(2021, 5, 6, 7, 8, 9));
    production.log(0, "f", 1, "run");
    EXPECT_EQ(readFile(program / "log" / "production" / "2021-05-06.log"), "run\r\n");
}

TEST_F(LoggerTest, StoredFolderFormsGoThroughThePathResolver) {
    // "C:\Corvane\LOGS" lives under the drive root, found whatever the case on disk.
    const fs::path onDisk = platform::driveRoot() / "c" / "Corvane" / "logs";
    fs::create_directories(onDisk);
    TSystemLogger logger;
    logger.setFolder("C:\\Corvane\\LOGS");
    useClock(logger, at(2012, 10, 19, 8, 0, 0));
    logger.log(1, "f", 1, "stored form");
    EXPECT_EQ(crlfLines(readFile(onDisk / "2012-10-19.log")).size(), 2u);
}

TEST_F(LoggerTest, InstancesAreProcessWide) {
    EXPECT_EQ(&TSystemLogger::instance(), &TSystemLogger::instance());
    EXPECT_EQ(&TProductionLogger::instance(), &TProductionLogger::instance());
    TSystemLogger::instance().setFolder(folder.string());
    useClock(TSystemLogger::instance(), at(2019, 1, 1, 0, 0, 0));
    TSystemLogger::instance().log(1, "f", 1, "via instance");
    TSystemLogger::instance().setClock({});
    TSystemLogger::instance().setFolder("");
    EXPECT_TRUE(fs::exists(folder / "2019-01-01.log"));
}

TEST_F(LoggerTest, RealClockNamesTheFileByToday) {
    TSystemLogger logger;
    logger.setFolder(folder.string());
    const std::time_t before = std::time(nullptr);
    logger.log(1, "f", 1, "now");
    const std::time_t after = std::time(nullptr);
    std::set<std::string> expected;
    for (std::time_t t : {before, after}) {
        std::tm local{};
        localtime_r(&t, &local);
        char name[32];
        std::strftime(name, sizeof name, "%Y-%m-%d.log", &local);
        expected.insert(name);
    }
    int found = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        found += expected.count(entry.path().filename().string()) ? 1 : 0;
    EXPECT_EQ(found, 1);
}

// 16 threads of one logger, plus a second logger object on the same file standing in for
// another process with a lock of its own: every line arrives whole, none is lost, the header
// is written once, and each thread's lines keep their order.
TEST_F(LoggerTest, ConcurrentWritersKeepEveryLineWhole) {
    constexpr int kThreads = 16;
    constexpr int kLines = 400;
    TSystemLogger logger;
    TSystemLogger other;
    for (TSystemLogger* l : {&logger, &other}) {
        l->setFolder(folder.string());
        useClock(*l, at(2012, 10, 19, 12, 0, 0));
    }
    logger.log(9, "f", 0, "first");
    const std::string padding(150, '.');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                const std::string text = "t" + std::to_string(t) + " n" + std::to_string(i) + " " +
                                         padding;
                (t % 4 == 3 ? other : logger).log(1, "worker", i, text.c_str());
            }
        });
    for (auto& thread : threads) thread.join();

    const auto lines = crlfLines(readFile(folder / "2012-10-19.log"));
    ASSERT_EQ(lines.size(), 2u + kThreads * kLines);
    EXPECT_EQ(lines[0], TSystemLogger::kHeader);
    EXPECT_EQ(lines[1], "9, 12:00:00, first");
    std::map<int, int> next;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        int t = -1, n = -1;
        char rest[256] = {};
        ASSERT_EQ(std::sscanf(lines[i].c_str(), "1, 12:00:00, t%d n%d %255s", &t, &n, rest), 3)
            << lines[i];
        ASSERT_EQ(rest, padding) << lines[i];
        ASSERT_EQ(lines[i].find('\r'), std::string::npos);
        ASSERT_EQ(n, next[t]) << "thread " << t << " out of order";
        next[t] = n + 1;
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

}  // namespace
