// The station folder that root sets up for a line's group at each install: what is the station's
// gets the group and its members' rights, kept copies lose write, lock files are the group's; what a
// member put there that could lead outside (a link, a FIFO, a second name of a file outside) is
// left as it is, named where it is not as it should be; a link where a folder of the station goes
// stops the set-up, named. Run again and again while a member swaps a folder or a file of it for
// a link, nothing outside the station changes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/tests/as_other_user.h"
#include "platform/tests/swapped_entry.h"
#include "platform/tests/temp_folder.h"
#include "station/station_folder.h"
#include "station_test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::test_support::OtherUser;
using station_test::writeText;

struct stat statOf(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info;
}

class StationFolder : public station_test::BesideAMember {
protected:
    StationFolder() : BesideAMember(kMember) {}
    platform::FolderHandle station(const station::Say& say) const {
        auto made = station::openStation(station_, kMember.gid, say);
        for (const char* folder : {"log/production", "drives/c/Cor-Image", "backup"})
            EXPECT_TRUE(station::makeStationFolder(made, folder, kMember.gid, say)) << folder;
        return made;
    }

    static constexpr OtherUser kMember{60321, 60320, 077};
    const fs::path station_ = temp_.path() / "var" / "station";
};

TEST_F(StationFolder, WhatIsTheStationsIsGivenToTheGroupAndWhatCouldLeadOutsideIsLeftAsItIs) {
    std::vector<std::string> said;
    const station::Say say = [&](const std::string& line) { said.push_back(line); };
    {
        const auto made = station(say);
        ASSERT_TRUE(made.valid());
    }
    ASSERT_EQ(said, std::vector<std::string>{});
    EXPECT_EQ(statOf(station_).st_mode & 07777, 02770u);
    EXPECT_EQ(statOf(station_).st_gid, kMember.gid);
    EXPECT_EQ(statOf(station_ / "drives" / "c" / "Cor-Image").st_mode & 07777, 02770u);

    // What members made with a private umask, and a run of Mendline's with its kept copies.
    const fs::path log = station_ / "log", kept = station_ / "backup" / "run1" / "files";
    ASSERT_TRUE(asMember([&] {
                  std::error_code ec;
                  fs::create_directories(log / "old", ec);
                  writeText(log / "2026-12-17.log", "line\n");
                  writeText(station_ / ".simline.cfg.lock", "");
                  writeText(station_ / "hook", "#!/bin/sh\n");
                  fs::create_directories(kept, ec);
                  fs::create_directories(station_ / "backup" / "run2" / "files", ec);
                  writeText(kept / "a.txt", "a");
                  writeText(kept / "b.txt", "b");
                  return !ec && ::chmod((station_ / "hook").c_str(), 0700) == 0 &&
                         ::chmod((kept / "b.txt").c_str(), 0440) == 0 &&
                         ::link((kept / "b.txt").c_str(), (station_ / "backup" / "run2" / "files" / "b.txt").c_str()) == 0 &&
                         ::symlink(secret_.c_str(), (log / "link").c_str()) == 0 &&
                         ::mkfifo((log / "pipe").c_str(), 0600) == 0;
              }));
    // A second name of a file outside (where the system lets members make one), and of one of the
    // member's own that is not as the station's files are.
    ASSERT_EQ(::link(secret_.c_str(), (log / "held.log").c_str()), 0);
    writeText(log / "own", "");
    ASSERT_EQ(::chmod((log / "own").c_str(), 0600), 0);
    ASSERT_EQ(::link((log / "own").c_str(), (log / "own-again").c_str()), 0);
    const auto before = outside();
    const auto link = statOf(log / "link"), pipe = statOf(log / "pipe");

    const auto made = station(say);
    ASSERT_TRUE(made.valid());
    EXPECT_TRUE(station::shapeStation(made, kMember.gid, say)) << "nothing refused";
    const struct {
        fs::path at;
        mode_t mode;
    } shaped[] = {
        {log / "old", 02770},
        {log / "2026-12-17.log", 0660},
        {station_ / ".simline.cfg.lock", 0660},
        {station_ / "hook", 0770},
        {kept / "a.txt", 0440},
        {kept / "b.txt", 0440},  // two names (two back-ups keep it), already as it should be: left alone
    };
    for (const auto& s : shaped) {
        SCOPED_TRACE(s.at.string());
        EXPECT_EQ(statOf(s.at).st_mode & 07777, s.mode);
        EXPECT_EQ(statOf(s.at).st_gid, kMember.gid);
        EXPECT_EQ(statOf(s.at).st_uid, kMember.uid);
    }
    EXPECT_EQ(outside(), before);
    // The link and the FIFO are as the member made them, group and all.
    EXPECT_EQ(statOf(log / "link").st_gid, link.st_gid);
    EXPECT_EQ(statOf(log / "pipe").st_gid, pipe.st_gid);
    EXPECT_EQ(statOf(log / "pipe").st_mode, pipe.st_mode);
    EXPECT_EQ(statOf(log / "own").st_mode & 07777, 0600u);
    // Each second name that is not as it should be is said, once a shaping.
    std::vector<std::string> names;
    for (const std::string& line : said) names.push_back(line.substr(0, line.find(" is ")));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"left as it is: " + (log / "held.log").string(),
                                               "left as it is: " + (log / "own").string(),
                                               "left as it is: " + (log / "own-again").string()}));
    EXPECT_NE(said.front().find(" with 2 names (a hard link), which could be one to any file on its disk: if it is "
                                "the station's, copy it to a file of its own"),
              std::string::npos)
        << said.front();
}

TEST_F(StationFolder, ALinkWhereAFolderOfTheStationGoesStopsTheSetUpNamed) {
    std::vector<std::string> said;
    const station::Say say = [&](const std::string& line) { said.push_back(line); };
    station(say);
    ASSERT_TRUE(asMember([&] {
                  std::error_code ec;
                  fs::remove_all(station_ / "log", ec);
                  return ::symlink(rootOnly_.c_str(), (station_ / "log").c_str()) == 0;
              }));
    const auto before = outside();
    const auto made = station::openStation(station_, kMember.gid, say);
    ASSERT_TRUE(made.valid());
    EXPECT_FALSE(station::makeStationFolder(made, "log/production", kMember.gid, say));
    EXPECT_EQ(said, std::vector<std::string>{(station_ / "log").string() +
                                             " is a symbolic link of user uid 60321, where a folder goes: remove it and "
                                             "run this again"});
    EXPECT_EQ(outside(), before);
    EXPECT_FALSE(fs::exists(rootOnly_ / "production"));
}

// Members swap a folder of the station for a link to a folder of root's, and a file of it for a
// link to a program of root's, as fast as they can, while root sets the station up again and again.
TEST_F(StationFolder, SetUpAgainAndAgainWhileMembersSwapEntriesForLinksChangesNothingOutside) {
    const station::Say quiet = [](const std::string&) {};
    const auto made = station(quiet);
    ASSERT_TRUE(made.valid());
    writeText(station_ / "log" / "2026-12-17.log", "line\n");
    ASSERT_EQ(::chown((station_ / "log" / "2026-12-17.log").c_str(), kMember.uid, kMember.gid), 0);
    ASSERT_EQ(::link(program_.c_str(), (station_ / "log" / "held.log").c_str()), 0);
    const auto before = outside();
    {
        const platform::test_support::EntrySwapper folder(kMember, station_ / "drives" / "c", rootOnly_);
        const platform::test_support::EntrySwapper file(kMember, station_ / "log" / "2026-12-17.log", program_);
        ASSERT_TRUE(folder.started());
        ASSERT_TRUE(file.started());
        for (int round = 0; round < 300; ++round) {
            const auto again = station::openStation(station_, kMember.gid, quiet);
            ASSERT_TRUE(again.valid());
            station::shapeStation(again, kMember.gid, quiet);
        }
    }
    EXPECT_EQ(outside(), before);
}

}  // namespace
