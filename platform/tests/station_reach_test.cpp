// Root on a station whose settings a group writes reaches what those settings could name only as
// a member of that group would, one who owns none of it: another user's folder, a folder or file
// of root's alone stay out of its reach, the group's own files do not; its runtime folder stays
// its own, and nothing else does. Root's own settings leave it its rights; settings anyone else
// may write (by their mode or an access ACL) leave it only what every user may.
#include "platform/station_reach.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "access_acl.h"
#include "platform/folder_handle.h"
#include "platform/lock_file.h"
#include "platform/shared_files.h"
#include "temp_folder.h"

namespace fs = std::filesystem;
using platform::test_support::giveAccessAcl;
using platform::test_support::TempFolder;

namespace {

constexpr gid_t kGroup = 60140;
constexpr uid_t kMember = 60141, kOutsider = 60149;

class StationReachTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root, whose rights pass every file's mode";
        ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);
        station_ = made("station", 0, kGroup, 02770);
        settings_ = file(station_ / "default.ini", 0, kGroup, 0660);
        for (const char* name : {"CORVANE_RUNTIME_DIR", "CORVANE_LOCK_DIR"})
            if (const char* value = std::getenv(name)) kept_.emplace_back(name, value);
        ::setenv("CORVANE_RUNTIME_DIR", (temp_.path() / "root" / "run").c_str(), 1);
    }
    void TearDown() override {
        platform::resetStationReach();
        ::unsetenv("CORVANE_RUNTIME_DIR");
        ::unsetenv("CORVANE_LOCK_DIR");
        for (const auto& [name, value] : kept_) ::setenv(name.c_str(), value.c_str(), 1);
    }
    fs::path made(const std::string& name, uid_t owner, gid_t group, mode_t mode) {
        const fs::path folder = temp_.path() / name;
        fs::create_directories(folder);
        EXPECT_EQ(::chown(folder.c_str(), owner, group), 0);
        EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
        return folder;
    }
    static fs::path file(const fs::path& at, uid_t owner, gid_t group, mode_t mode) {
        std::ofstream(at) << "[CONFIG_FILE]\n";
        EXPECT_EQ(::chown(at.c_str(), owner, group), 0);
        EXPECT_EQ(::chmod(at.c_str(), mode), 0);
        return at;
    }
    // An act of root's program, done or refused as `done` says; refused, `why` holding `said`.
    struct Act {
        const char* what;
        std::function<bool()> act;
        bool done;
        const char* said;
    };
    static void expectEach(const std::vector<Act>& acts, std::string& why) {
        for (const Act& a : acts) {
            SCOPED_TRACE(a.what);
            why.clear();
            EXPECT_EQ(a.act(), a.done) << why;
            if (!a.done) {
                EXPECT_NE(why.find(a.said), std::string::npos) << why;
            }
        }
    }

    TempFolder temp_{"station-reach"};  // under /tmp, which every user passes
    fs::path station_, settings_;
    std::vector<std::pair<std::string, std::string>> kept_;
};

TEST_F(StationReachTest, RootReachesWhatTheGroupsSettingsNameOnlyAsTheGroupMay) {
    const fs::path other = made("lkuser9", kOutsider, kOutsider, 0700);
    file(other / "notes", kOutsider, kOutsider, 0600);
    const fs::path rootOnly = made("root-only", 0, 0, 0700);
    file(rootOnly / "kept", 0, 0, 0600);
    const fs::path secret = file(temp_.path() / "secret", 0, 0, 0600);  // in a folder everyone searches
    const fs::path image = file(station_ / "image.iso", kMember, kGroup, 0640);
    const fs::path log = made("station/log", 0, kGroup, 02770);
    const fs::path memberFile = file(log / "member.log", kMember, kGroup, 0660);

    platform::narrowStationReach(settings_);
    const auto reach = platform::stationReach();
    ASSERT_TRUE(reach);
    EXPECT_EQ(reach->group(), std::optional<gid_t>(kGroup));

    std::string why;
    expectEach({
        {"reads a file of the group's", [&] { return platform::readFileAt(image, 100, &why).has_value(); }, true, ""},
        {"reads a file of root's alone", [&] { return platform::readFileAt(secret, 100, &why).has_value(); }, false,
         "may not be read by the group gid 60140"},
        {"appends to a day's log in the group's folder",
         [&] { return platform::Descriptor(platform::openSharedFile(log / "2026-12-17.log", O_WRONLY | O_APPEND)).valid(); },
         true, ""},
        {"makes a log in a folder of root's alone",
         [&] { return platform::openFileAt(rootOnly / "2026-12-17.log", O_WRONLY | O_CREAT | O_EXCL, 0666, &why).valid(); },
         false, "may not be searched by the group gid 60140"},
        {"makes a back-up root in another user's folder",
         [&] { return platform::FolderHandle::make(other / "backup", &why).valid(); }, false,
         "(a folder of user uid 60149, group gid 60149, mode 0700) may not be searched"},
        {"removes what a folder of root's alone holds", [&] { return platform::removeTreeAt(rootOnly / "kept"); }, false, ""},
    }, why);
    EXPECT_FALSE(fs::exists(other / "backup"));
    EXPECT_FALSE(fs::exists(rootOnly / "2026-12-17.log"));
    EXPECT_TRUE(fs::exists(rootOnly / "kept"));
    platform::openFileAt(rootOnly / "x", O_RDONLY, 0, &why);
    EXPECT_EQ(why, (rootOnly).string() + " (a folder of user root (uid 0), group root (gid 0), mode 0700) may not be "
                                         "searched by the group gid 60140: a program with root's rights reaches what "
                                         "this station's settings name only as that group may, since the group gid "
                                         "60140 may write " + station_.string() + "; name in the settings a place the "
                                         "group may use, or run the program as a member of the group");

    // No mode or owner of a member's file changes; of its own, they may.
    struct stat member {}, own {};
    ASSERT_EQ(::stat(memberFile.c_str(), &member), 0);
    ASSERT_EQ(::stat((log / "2026-12-17.log").c_str(), &own), 0);
    EXPECT_FALSE(platform::mayChangeOwnersFile(member));
    EXPECT_TRUE(platform::mayChangeOwnersFile(own));
    EXPECT_EQ(own.st_gid, kGroup);
    EXPECT_EQ(own.st_mode & 0060, 0060u) << "the group writes its next lines";
}

// Root's own settings leave it its rights; settings that another user (or every user) may write
// too leave it only what every user may.
TEST_F(StationReachTest, WhoMayWriteTheSettingsDecidesHowFarRootReaches) {
    const fs::path groups = file(temp_.path() / "groups.iso", 0, kGroup, 0640);
    const fs::path everyones = file(temp_.path() / "everyones.iso", 0, 0, 0644);
    const fs::path rootsAlone = file(temp_.path() / "roots.iso", 0, 0, 0600);
    const struct {
        const char* what;
        std::function<fs::path()> settings;
        bool bounded, groupsRead, everyonesRead, rootsRead;
    } cases[] = {
        {"root's own settings", [&] { return file(made("own", 0, 0, 0755) / "default.ini", 0, 0, 0644); }, false, true,
         true, true},
        {"the group's settings", [&] { return settings_; }, true, true, true, false},
        // As an install lays them out: root's program folder links them to the station's.
        {"the group's settings through root's link",
         [&] {
             const fs::path link = made("program", 0, 0, 0755) / "default.ini";
             fs::create_symlink(settings_, link);
             return link;
         },
         true, true, true, false},
        {"settings another user owns", [&] { return file(made("others", 0, 0, 0755) / "default.ini", kOutsider, kGroup, 0664); },
         true, false, true, false},
        {"settings every user may write", [&] { return file(made("anyones", 0, 0, 0755) / "default.ini", 0, 0, 0666); },
         true, false, true, false},
        {"settings the group root may write",
         [&] { return file(made("roots-group", 0, 0, 0755) / "default.ini", 0, 0, 0664); }, true, false, true, false},
        // Who an access ACL names is not told apart: a mask that lets write lets every user.
        {"root's settings an access ACL lets another user write",
         [&] {
             const fs::path at = file(made("acl-file", 0, 0, 0755) / "default.ini", 0, 0, 0640);
             return giveAccessAcl(at, kOutsider, 6, 6) ? at : fs::path();
         },
         true, false, true, false},
        {"root's settings in a folder an access ACL lets another user write",
         [&] {
             const fs::path folder = made("acl-folder", 0, 0, 0755);
             return giveAccessAcl(folder, kOutsider, 7, 7) ? file(folder / "default.ini", 0, 0, 0644) : fs::path();
         },
         true, false, true, false},
        {"root's settings an access ACL lets another user read alone",
         [&] {
             const fs::path at = file(made("acl-read", 0, 0, 0755) / "default.ini", 0, 0, 0640);
             return giveAccessAcl(at, kOutsider, 4, 4) ? at : fs::path();
         },
         false, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path settings = c.settings();
        if (settings.empty()) {
            std::cout << c.what << ": skipped, the file system under /tmp takes no access ACL\n";
            continue;
        }
        platform::resetStationReach();
        platform::narrowStationReach(settings);
        EXPECT_EQ(platform::stationReach() != nullptr, c.bounded);
        EXPECT_EQ(platform::readFileAt(groups, 100).has_value(), c.groupsRead);
        EXPECT_EQ(platform::readFileAt(everyones, 100).has_value(), c.everyonesRead);
        EXPECT_EQ(platform::readFileAt(rootsAlone, 100).has_value(), c.rootsRead);
    }
    // A configuration loaded later only narrows it.
    platform::resetStationReach();
    platform::narrowStationReach(settings_);
    platform::narrowStationReach(file(made("own", 0, 0, 0755) / "default.ini", 0, 0, 0644));
    ASSERT_TRUE(platform::stationReach());
    EXPECT_EQ(platform::stationReach()->group(), std::optional<gid_t>(kGroup));
}

// Of the places the program's environment chose, its runtime folder alone is its own, known as the
// folder it opened and checked as its own: the folder that is made in (root's alone, as
// /run/user/0, or one every user writes, as /tmp) and the machine's lock folder are reached as
// the group may, but for the lock files the line takes there (a flock reads and writes nothing of
// them); another user's folder where the runtime folder goes is not the program's.
TEST_F(StationReachTest, OnlyTheRuntimeFolderItselfIsTheProgramsOwn) {
    const fs::path rootOnly = made("run-user-0", 0, 0, 0700), sticky = made("tmp", 0, 0, 01777),
                   locks = made("lock", 0, 0, 01777);
    for (const fs::path& in : {rootOnly, sticky, locks}) file(in / "secret", 0, 0, 0600);
    const fs::path theirs = made("tmp/theirs", kOutsider, kOutsider, 0700);
    file(theirs / "notes", kOutsider, kOutsider, 0600);
    ::setenv("CORVANE_LOCK_DIR", locks.c_str(), 1);
    platform::narrowStationReach(settings_);
    ASSERT_TRUE(platform::stationReach());

    std::string why;
    const auto runtimeIn = [](const fs::path& folder) {
        ::setenv("CORVANE_RUNTIME_DIR", folder.c_str(), 1);
        return folder;
    };
    const auto takesLock = [&](const fs::path& lockFile) {
        try {
            return platform::Descriptor(
                       platform::openSharedLockFile(lockFile, lockFile.parent_path(), platform::LockAccess::Writers))
                .valid();
        } catch (const std::exception& e) {
            why = e.what();
            return false;
        }
    };
    const auto usesItsOwn = [&](const fs::path& runtime) {
        return platform::FolderHandle::make(runtime / "scratch", &why) &&
               platform::openFileAt(runtime / "scratch" / "taken", O_WRONLY | O_CREAT, 0600, &why).valid() &&
               platform::readFileAt(runtime / "scratch" / "taken", 100, &why).has_value() &&
               platform::Descriptor(platform::openPrivateLockFile(runtime / "own.lock")).valid();
    };
    expectEach({
        {"uses what its runtime folder in a folder of root's alone holds",
         [&] { return usesItsOwn(runtimeIn(rootOnly / "corvane")); }, true, ""},
        {"reads a file of root's beside it",
         [&] {
             runtimeIn(rootOnly / "corvane");
             return platform::readFileAt(rootOnly / "secret", 100, &why).has_value();
         },
         false, "may not be searched by the group gid 60140"},
        {"makes a log beside it",
         [&] {
             runtimeIn(rootOnly / "corvane");
             return platform::openFileAt(rootOnly / "2026-12-17.log", O_WRONLY | O_CREAT | O_EXCL, 0666, &why).valid();
         },
         false, "may not be searched by the group gid 60140"},
        {"makes a log folder beside it",
         [&] {
             runtimeIn(rootOnly / "corvane");
             return platform::FolderHandle::make(rootOnly / "log", &why).valid();
         },
         false, "may not be searched by the group gid 60140"},
        {"uses what its runtime folder in a folder every user writes holds",
         [&] { return usesItsOwn(runtimeIn(sticky / "corvane-0")); }, true, ""},
        {"reads a file of root's beside that one",
         [&] {
             runtimeIn(sticky / "corvane-0");
             return platform::readFileAt(sticky / "secret", 100, &why).has_value();
         },
         false, "may not be read by the group gid 60140"},
        {"reads what another user's folder where its runtime folder goes holds",
         [&] { return platform::readFileAt(runtimeIn(theirs) / "notes", 100, &why).has_value(); }, false,
         "owned by user 60149, not by this user (0)"},
        {"reads a file of root's in the machine's lock folder",
         [&] { return platform::readFileAt(locks / "secret", 100, &why).has_value(); }, false,
         "may not be read by the group gid 60140"},
        {"takes the line's lock in the machine's lock folder",
         [&] { return takesLock(locks / "corvane-CorvanePressline.lock"); }, true, ""},
        {"takes it on a lock file of its own the group may not open",
         [&] { return takesLock(file(locks / "corvane-CorvaneMendline.lock", 0, 0, 0600)); }, true, ""},
    }, why);
    EXPECT_FALSE(fs::exists(rootOnly / "2026-12-17.log"));
    EXPECT_FALSE(fs::exists(rootOnly / "log"));
}

}  // namespace
