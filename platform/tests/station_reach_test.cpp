// Root on a station whose settings a group writes reaches what those settings could name only as
// a member of that group would, one who owns none of it: another user's folder, a folder or file
// of root's alone stay out of its reach, the group's own files do not; its runtime folder stays
// its own. Root's own settings leave it its rights; settings anyone else may write leave it only
// what every user may.
#include "platform/station_reach.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/folder_handle.h"
#include "platform/shared_files.h"
#include "temp_folder.h"

namespace fs = std::filesystem;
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
        if (const char* runtime = std::getenv("CORVANE_RUNTIME_DIR")) runtime_ = runtime;
        ::setenv("CORVANE_RUNTIME_DIR", (temp_.path() / "root" / "run").c_str(), 1);
    }
    void TearDown() override {
        platform::resetStationReach();
        if (runtime_.empty()) ::unsetenv("CORVANE_RUNTIME_DIR");
        else ::setenv("CORVANE_RUNTIME_DIR", runtime_.c_str(), 1);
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

    TempFolder temp_{"station-reach"};  // under /tmp, which every user passes
    fs::path station_, settings_;
    std::string runtime_;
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
    const struct {
        const char* what;
        std::function<bool()> act;
        bool done;
        const char* said;  // part of why, when refused
    } cases[] = {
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        why.clear();
        EXPECT_EQ(c.act(), c.done) << why;
        if (!c.done) {
            EXPECT_NE(why.find(c.said), std::string::npos) << why;
        }
    }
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

    // The runtime folder is the program's own, of root's alone, whatever the settings say.
    EXPECT_TRUE(platform::FolderHandle::make(temp_.path() / "root" / "run" / "scratch", &why)) << why;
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::resetStationReach();
        platform::narrowStationReach(c.settings());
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

}  // namespace
