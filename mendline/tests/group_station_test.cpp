// A back-up root on a station the README sets up for a group (its folders group-owned,
// set-group-id, 2770): a run's folder and the copies it keeps are the group's, so one member puts
// back a drive's files that another member's cut-short run left; a root outside such a set-up
// keeps a run's folder its maker's alone. Each run is the recovery helper, a program of its own,
// started as a member; the drive is a simulated drive kept in a folder of the group. The set-up
// run again over the root leaves every kept copy without write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "mendline/backup_root.h"
#include "mendline/kept_copies.h"
#include "mendline/run_folder.h"
#include "mendline_test_support.h"
#include "platform/tests/as_other_user.h"
#include "platform/tests/swapped_entry.h"
#include "recovery_fixture.h"

namespace {

namespace fs = std::filesystem;
using platform::test_support::OtherUser;
using platform::test_support::runAs;

constexpr gid_t kGroup = 60130;
constexpr const char* kPort = "sim-hub-1:3";
const OtherUser kFirst{60131, kGroup, 077}, kSecond{60132, kGroup, 077};

std::string lastLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty()) last = line;
    return last;
}

bool reached(const fs::path& progress, const std::string& step) {
    std::ifstream in(progress);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(step + " ", 0) == 0) return true;
    return false;
}

class GroupStation : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the members of a group";
        setenv("LC_ALL", "C.UTF-8", 1);
        helper_ = fs::read_symlink("/proc/self/exe").parent_path() / "mendline_recovery_helper";
        ASSERT_TRUE(fs::exists(helper_)) << helper_;
        // The members pass through it to their group's folders.
        ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);
        mendline_test::writeSampleTree(temp_ / "source");
    }

    // A folder of the group: `setGid` as the README's set-up leaves a group's folders.
    fs::path groupFolder(const std::string& name, bool setGid) {
        const fs::path folder = temp_ / name;
        fs::create_directory(folder);
        EXPECT_EQ(::chown(folder.c_str(), 0, kGroup), 0);
        EXPECT_EQ(::chmod(folder.c_str(), setGid ? 02770 : 0770), 0);
        return folder;
    }

    // The drive, made by `user` in `station` with the sample files on it.
    void makeDrive(const OtherUser& user, const fs::path& station) {
        ASSERT_EQ(runAs(user,
                        [&] {
                            ::setenv("TMPDIR", station.c_str(), 1);  // the test's own may be private
                            std::string error;
                            auto device = sim::SimDevice::create(station / "drive", mendline_test::driveProfile(), &error);
                            if (!device) return 1;
                            mendline_test::fillDrive(*device, "SN0042", temp_ / "source");
                            return device->flush(&error) ? 0 : 1;
                        }),
                  0);
    }

    // One start of the drive's recovery by `user`, ending where `stopAt` says (never when empty);
    // the helper's exit code.
    int start(const OtherUser& user, const fs::path& station, const std::string& stopAt = {}) {
        progress_ = station / ("progress-" + std::to_string(++starts_));
        said_ = station / ("helper-" + std::to_string(starts_) + ".out");
        std::fflush(stdout);
        return runAs(user, [&] {
            ::setenv("TMPDIR", station.c_str(), 1);
            const std::string out = said_.string();
            if (!std::freopen(out.c_str(), "a", stdout)) return 126;
            const std::string drive = (station / "drive").string(), backups = (station / "backups").string();
            std::vector<const char*> args{helper_.c_str(), drive.c_str(), backups.c_str(), kPort, progress_.c_str()};
            if (!stopAt.empty()) args.push_back(stopAt.c_str());
            args.push_back(nullptr);
            ::execv(helper_.c_str(), const_cast<char* const*>(args.data()));
            return 127;
        });
    }

    void expectDriveHoldsSource(const fs::path& station) {
        std::string error;
        auto device = sim::SimDevice::open(station / "drive", &error);
        ASSERT_TRUE(device) << error;
        const fs::path out = temp_ / ("drive-" + std::to_string(++checks_));
        ASSERT_TRUE(mendline_test::extractDrive(*device, out));
        EXPECT_TRUE(fat_test::sameTree(temp_ / "source", out, &error)) << error;
    }

    fat_test::TempFolder temp_{"mendline-group", platform::test_support::folderOtherUsersReach()};
    fs::path helper_, progress_, said_;  // the last start's steps and end
    int starts_ = 0, checks_ = 0;
};

// The first member's run ends once its drive is recovered, with none or all of the files written
// back; the second member's start puts them back and checks them, and lets the back-up go.
TEST_F(GroupStation, AMemberFinishesTheRestoreAnotherMembersRunLeft) {
    for (const char* stopAt : {"Recovered", "Restored"}) {
        SCOPED_TRACE(std::string("the first run ended at ") + stopAt);
        const fs::path station = groupFolder(std::string("station-") + stopAt, true);
        makeDrive(kFirst, station);
        ASSERT_EQ(start(kFirst, station, stopAt), 1) << lastLine(said_);
        const mendline::BackupRoot root(station / "backups");
        ASSERT_EQ(root.pending().size(), 1u);
        const fs::path folder = root.runFolders().at(0);
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, kGroup);
        EXPECT_EQ(st.st_mode & 07777, 02770u);
        const auto manifest = mendline::RunFolder(folder).manifest(nullptr);
        ASSERT_TRUE(manifest);
        for (const auto* m : manifest->files()) {
            ASSERT_EQ(::stat(mendline::RunFolder(folder).copyOf(*m).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0440u) << m->path;  // the group reads it; no one writes it
        }

        EXPECT_EQ(start(kSecond, station), 0) << lastLine(said_);
        EXPECT_FALSE(reached(progress_, "Held")) << "erased again";
        expectDriveHoldsSource(station);
        EXPECT_TRUE(root.pending().empty());
        EXPECT_TRUE(root.runFolders().empty());
    }
}

// On a root outside such a set-up (its folder the group's, not set-group-id) a run's folder is
// its maker's alone: another member's start is refused with nothing touched, naming whose it is,
// and the maker's own start puts the files back.
TEST_F(GroupStation, ARunsFolderOutsideAGroupsSetUpStaysItsMakers) {
    const fs::path station = groupFolder("plain", false);
    makeDrive(kFirst, station);
    ASSERT_EQ(start(kFirst, station, "Recovered"), 1) << lastLine(said_);
    const mendline::BackupRoot root(station / "backups");
    ASSERT_EQ(root.pending().size(), 1u);
    const fs::path folder = root.runFolders().at(0);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);

    EXPECT_EQ(start(kSecond, station), 1);
    EXPECT_NE(lastLine(said_).find("start Mendline as its user"), std::string::npos)
        << lastLine(said_);
    EXPECT_FALSE(reached(progress_, "Held"));
    EXPECT_EQ(root.pending().size(), 1u);

    EXPECT_EQ(start(kFirst, station), 0) << lastLine(said_);
    expectDriveHoldsSource(station);
    EXPECT_TRUE(root.pending().empty());
}

}  // namespace

// ---- Kept copies after the group set-up ---------------------------------------------------------

namespace {

// Whether every kept copy under `root` is without write, for anyone; how many there are.
std::size_t expectCopiesReadOnly(const fs::path& root) {
    std::size_t copies = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const auto under = e.path().lexically_relative(root).string();
        if (!e.is_regular_file() || under.find("/files/") == std::string::npos) continue;
        ++copies;
        EXPECT_EQ(e.status().permissions() & (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write),
                  fs::perms::none)
            << e.path();
    }
    return copies;
}

// The README's group set-up run again over a back-up root that keeps copies (chgrp -R, chmod -R
// g+rwX, its folders set-group-id) gives the group write on everything; the set-up's last line
// takes it from the kept copies again. Where the set-up was run without that line, the copies'
// owner's next start of Mendline makes them read-only again (root's start: every copy).
using recovery_test::Recovery;

TEST_F(Recovery, KeptCopiesStayWithoutWriteAfterTheGroupSetUp) {
    const gid_t group = ::geteuid() == 0 ? kGroup : ::getegid();
    const struct {
        const char* name;
        bool lastLine;
    } cases[] = {{"the README's set-up", true}, {"the set-up without its last line", false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase("kept-" + std::to_string(++n));
        mendline::RecoveryOptions keep;
        keep.keepBackup = true;
        ASSERT_EQ(mendline::runRecovery(parts, keep).outcome, recovery_test::Outcome::Done);
        const std::string r = "'" + root->path().string() + "'", g = std::to_string(group);
        std::string setUp = "chgrp -R " + g + " " + r + " && chmod -R g+rwX " + r + " && find " + r +
                            " -type d -exec chmod g+s {} +";
        if (c.lastLine) setUp += " && find " + r + " -path '*/files/*' -type f -exec chmod a-w {} +";
        ASSERT_EQ(std::system(setUp.c_str()), 0) << setUp;
        if (!c.lastLine) {
            EXPECT_GT(mendline::keepCopiesReadOnly(*root).made, 0u);
        }
        EXPECT_GT(expectCopiesReadOnly(root->path()), 0u);
    }
}

}  // namespace

// ---- Root's start on a group's station ----------------------------------------------------------

namespace {

// Root's Mendline makes every kept copy of the root read-only again at its start. A member whose
// copy may be written (04777, the member's own) exchanges it, again and again, with a link to a
// program of root's (0755): whatever root's start looks at and changes is the copy, never the
// program, which stays 0755 and root's.
TEST(RootsStart, KeepsCopiesReadOnlyWithoutReachingWhatAMembersLinkLeadsTo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the members of a group";
    fat_test::TempFolder temp{"mendline-roots-start", platform::test_support::folderOtherUsersReach()};
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    const fs::path copies = temp / "backups" / "20261216-101500_hub-1_SN0042_1" / "files" / "v0";
    fs::create_directories(copies);
    for (fs::path at = copies; at != temp.path(); at = at.parent_path()) {
        ASSERT_EQ(::chown(at.c_str(), 0, kGroup), 0);
        ASSERT_EQ(::chmod(at.c_str(), 02770), 0);
    }
    const fs::path copy = copies / "a.bin", program = temp / "program";
    std::ofstream(copy) << "the member's copy";
    ASSERT_EQ(::chown(copy.c_str(), kFirst.uid, kGroup), 0);
    std::ofstream(program) << "#!/bin/sh\necho root's own\n";
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    // The copy itself, whatever name it stands at, to give it its write again each round.
    const int held = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const mendline::BackupRoot root(temp / "backups");
    std::size_t made = 0;
    {
        const platform::test_support::EntrySwapper swapper(kFirst, copy, program);
        ASSERT_TRUE(swapper.started());
        for (int start = 0; start < 300; ++start) {
            ASSERT_EQ(::fchmod(held, 04777), 0);
            made += mendline::keepCopiesReadOnly(root).made;
        }
    }
    struct stat st {};
    ASSERT_EQ(::lstat(program.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_GT(made, 0u) << "the copy was never made read-only";
    ASSERT_EQ(::fstat(held, &st), 0);
    EXPECT_EQ(st.st_uid, kFirst.uid);
    ::close(held);
}

// A member gives a name in a run folder's files/, as a hard link (where the system lets it), to
// a file outside the back-up root: another member's, or a lock file of root's and the group's.
// Root's start changes the mode of neither, nor does making a copy read-only, and it counts what it
// left for the line it logs.
TEST(RootsStart, LeavesAFileWithASecondNameAsItIs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the members of a group";
    fat_test::TempFolder temp{"mendline-second-name", platform::test_support::folderOtherUsersReach()};
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    const fs::path copies = temp / "backups" / "20261216-101500_hub-1_SN0042_1" / "files";
    fs::create_directories(copies);
    for (fs::path at = copies; at != temp.path(); at = at.parent_path()) {
        ASSERT_EQ(::chown(at.c_str(), 0, kGroup), 0);
        ASSERT_EQ(::chmod(at.c_str(), 02770), 0);
    }
    const struct {
        const char* what;
        uid_t owner;
        mode_t mode;
    } cases[] = {{"another member's file", kSecond.uid, 0664}, {"a lock file of root's and the group's", 0, 0660}};
    std::vector<fs::path> outside;
    for (const auto& c : cases) {
        const fs::path file = temp / ("outside-" + std::to_string(outside.size()));
        std::ofstream(file) << c.what;
        ASSERT_EQ(::chown(file.c_str(), c.owner, kGroup), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        ASSERT_EQ(::link(file.c_str(), (copies / file.filename()).c_str()), 0);
        outside.push_back(file);
    }
    const mendline::CopiesKeptReadOnly kept = mendline::keepCopiesReadOnly(mendline::BackupRoot(temp / "backups"));
    EXPECT_EQ(kept.made, 0u);
    EXPECT_EQ(kept.left, 2u);
    EXPECT_EQ(kept.firstLeft.parent_path(), copies);
    for (std::size_t n = 0; n < outside.size(); ++n) {
        SCOPED_TRACE(cases[n].what);
        mendline::makeReadOnly(copies / outside[n].filename());
        struct stat st {};
        ASSERT_EQ(::stat(outside[n].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, cases[n].mode);
        EXPECT_EQ(st.st_uid, cases[n].owner);
        EXPECT_EQ(st.st_gid, kGroup);
    }
}

}  // namespace
