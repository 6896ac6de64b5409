// What a program makes or replaces in a folder that a group of users shares stays usable by
// every member: a new file or folder is the folder's group's, a replaced file keeps who may use it.
#include "platform/shared_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "as_other_user.h"
#include "temp_folder.h"

namespace fs = std::filesystem;
using platform::test_support::OtherUser;
using platform::test_support::runAs;
using platform::test_support::TempFolder;

namespace {

constexpr gid_t kGroup = 60100, kOtherGroup = 60101;
constexpr uid_t kUserA = 60101, kUserB = 60102;

struct stat statOf(const fs::path& path) {
    struct stat s {};
    ::lstat(path.c_str(), &s);
    return s;
}

class SharedFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the users of a group";
        ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);
    }
    // A folder of `owner` and `group` with `mode`.
    fs::path folder(const std::string& name, gid_t group, mode_t mode, uid_t owner = 0) {
        const fs::path f = temp_.path() / name;
        fs::create_directory(f);
        EXPECT_EQ(::chown(f.c_str(), owner, group), 0);
        EXPECT_EQ(::chmod(f.c_str(), mode), 0);
        return f;
    }
    TempFolder temp_{"shared-files"};
};

// A file and folders made where the folder's group may write are that group's, with the group
// given what the owner has; elsewhere they stay as the umask made them.
TEST_F(SharedFilesTest, WhatIsMadeInAGroupsFolderIsTheGroups) {
    struct Case {
        const char* name;
        uid_t folderOwner;
        mode_t folderMode;
        OtherUser maker;
        gid_t fileGroup;
        mode_t fileMode, folderMadeMode;  // 0: the folders are not checked
    };
    const Case cases[] = {
        {"group-writes", 0, 0770, {kUserA, kGroup, 077}, kGroup, 0660, 0770},
        {"setgid", 0, 02775, {kUserA, kGroup, 022}, kGroup, 0664, 02775},
        // A set-group-id folder gives its group even to one outside it.
        {"setgid-outsider", 0, 02777, {kUserB, kOtherGroup, 077}, kGroup, 0660, 0},
        // Not the maker's group and not set-group-id: the file cannot be given to it.
        {"outsider", 0, 0777, {kUserB, kOtherGroup, 077}, kOtherGroup, 0600, 0700},
        // A user's own folder, which its group may not write: the umask's mode stands.
        {"own", kUserA, 0755, {kUserA, kGroup, 077}, kGroup, 0600, 0700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path at = folder(c.name, kGroup, c.folderMode, c.folderOwner);
        const fs::path file = at / "2026-12-16.log";
        const fs::path made = at / "a" / "b";
        const int result = runAs(c.maker, [&] {
            const int fd = platform::openSharedFile(file, O_WRONLY | O_APPEND);
            if (fd < 0) return 1;
            ::close(fd);
            std::error_code ec;
            return platform::makeSharedFolders(made, ec) ? 0 : 2;
        });
        ASSERT_EQ(result, 0);
        EXPECT_EQ(statOf(file).st_uid, c.maker.uid);
        EXPECT_EQ(statOf(file).st_gid, c.fileGroup);
        EXPECT_EQ(statOf(file).st_mode & 07777, c.fileMode);
        if (c.folderMadeMode == 0) continue;
        for (const fs::path& f : {made.parent_path(), made}) {
            EXPECT_EQ(statOf(f).st_gid, c.fileGroup) << f;
            EXPECT_EQ(statOf(f).st_mode & 07777, c.folderMadeMode) << f;
        }
    }
}

// A file that replaces another by a rename takes its mode and, where the writer may give it, its
// group (root: its owner too); a group it cannot keep gets no more than others had.
TEST_F(SharedFilesTest, AReplacedFileKeepsWhoMayUseIt) {
    struct Case {
        const char* name;
        OtherUser writer;  // uid 0: root
        mode_t oldMode;
        std::optional<mode_t> wanted;
        uid_t uid;
        gid_t gid;
        mode_t mode;
    };
    const Case cases[] = {
        {"member", {kUserB, kGroup, 077}, 0660, std::nullopt, kUserB, kGroup, 0660},
        {"member, read for others", {kUserB, kGroup, 077}, 0664, std::nullopt, kUserB, kGroup, 0664},
        {"outsider", {kUserB, kOtherGroup, 022}, 0664, std::nullopt, kUserB, kOtherGroup, 0644},
        {"root", {0, 0, 077}, 0660, std::nullopt, kUserA, kGroup, 0660},
        {"root, mode asked", {0, 0, 077}, 0660, 0640, kUserA, kGroup, 0640},
    };
    const fs::path at = folder("replaced", kGroup, 0777);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = at / "state.ini";
        std::ofstream(target) << "old";
        ASSERT_EQ(::chown(target.c_str(), kUserA, kGroup), 0);
        ASSERT_EQ(::chmod(target.c_str(), c.oldMode), 0);
        const auto replace = [&] {
            const fs::path temp = at / "state.ini.tmp";
            const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0) return 1;
            const bool kept = platform::keepWhoMayUse(fd, target, c.wanted);
            ::close(fd);
            return kept && ::rename(temp.c_str(), target.c_str()) == 0 ? 0 : 2;
        };
        ASSERT_EQ(c.writer.uid == 0 ? replace() : runAs(c.writer, replace), 0);
        EXPECT_EQ(statOf(target).st_uid, c.uid);
        EXPECT_EQ(statOf(target).st_gid, c.gid);
        EXPECT_EQ(statOf(target).st_mode & 07777, c.mode);
    }
    // Nothing to replace: 0666 less the umask, shaped for the folder.
    const fs::path fresh = at / "fresh.ini";
    ASSERT_EQ(runAs({kUserA, kGroup, 027}, [&] {
                  const fs::path temp = at / "fresh.ini.tmp";
                  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                  const bool kept = fd >= 0 && platform::keepWhoMayUse(fd, fresh);
                  ::close(fd);
                  return kept && ::rename(temp.c_str(), fresh.c_str()) == 0 ? 0 : 2;
              }),
              0);
    EXPECT_EQ(statOf(fresh).st_gid, kGroup);
    EXPECT_EQ(statOf(fresh).st_mode & 07777, 0660u);
}

// A temp left by a writer that died stands in no one's way and goes at a later write, but only
// when surely dead: its lock free, and unchanged long enough that its writer cannot be between
// making and locking it. A temp this user cannot open (another user's) is left to its maker.
TEST_F(SharedFilesTest, TempsLeftByDeadWritersGoOnlyWhenSurelyLeft) {
    const fs::path at = folder("temps", kGroup, 0770);
    const fs::path target = at / "record";
    const auto temp = [&](const std::string& name, uid_t owner, std::time_t age) {
        const fs::path t = at / (".record.tmp" + name);
        std::ofstream(t) << "half a rec";
        EXPECT_EQ(::chown(t.c_str(), owner, kGroup), 0);
        EXPECT_EQ(::chmod(t.c_str(), 0600), 0);
        const struct timespec times[2] = {{std::time(nullptr) - age, 0}, {std::time(nullptr) - age, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, t.c_str(), times, 0), 0);
        return t;
    };
    const fs::path old = temp("1_0_1", kUserA, 600), young = temp("2_0_2", kUserA, 0),
                   live = temp("3_0_3", kUserA, 600), others = temp("4_0_4", kUserB, 600);
    const int liveFd = ::open(live.c_str(), O_RDONLY);
    ASSERT_GE(liveFd, 0);
    ASSERT_EQ(::flock(liveFd, LOCK_EX), 0);
    ASSERT_EQ(runAs({kUserA, kGroup, 077},
                    [&] { return platform::replaceFile(target, "whole\n", nullptr, std::chrono::seconds(60)) ? 0 : 2; }),
              0);
    ::close(liveFd);
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "whole\n");
    EXPECT_FALSE(fs::exists(old));
    for (const auto& kept : {young, live, others}) EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_TRUE(platform::isTempOf(old.filename().string(), "record"));
    EXPECT_FALSE(platform::isTempOf(".record.tmp5_x", "record"));
    EXPECT_FALSE(platform::isTempOf(".records.tmp1_2_3", "record"));
}

// A file's time stamp is finer than the clock std::time reads and may stand a second ahead of it
// just after a second begins. A writer that asks no wait (it holds the file's own write lock) takes
// every unlocked temp for dead, so a temp a writer left a moment ago goes at the next write all the
// same; a writer that asks a wait still keeps a temp made that moment.
TEST(SharedFilesTemps, ATempStampedAheadOfTheClockGoesWhenNoWaitIsAsked) {
    TempFolder folder("shared-files-ahead");
    const fs::path target = folder.path() / "cfg";
    struct Case {
        const char* name;
        std::chrono::seconds leftFor;
        bool removed;
    } const cases[] = {
        {"no wait", std::chrono::seconds(0), true},
        {"a minute's wait", std::chrono::seconds(60), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path temp = folder.path() / ".cfg.tmp7_0_7";
        std::ofstream(temp) << "half";
        const struct timespec ahead[2] = {{std::time(nullptr) + 1, 0}, {std::time(nullptr) + 1, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, temp.c_str(), ahead, 0), 0);
        ASSERT_TRUE(platform::replaceFile(target, "whole\n", nullptr, c.leftFor));
        EXPECT_EQ(fs::exists(temp), !c.removed);
        fs::remove(temp);
    }
}

}  // namespace
