// The back-up root: run folders never shared, pending-restore records found by the exact
// device, and a record that cannot be read left alone and reported.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fat_tools.h"
#include "mendline/backup_root.h"
#include "platform/shared_files.h"
#include "platform/tests/as_other_user.h"

namespace {

using mendline::BackupRoot;
using mendline::PendingRestore;
using mendline::TDeviceIdentity;

TEST(BackupRoot, RunsOfOneSecondGetFoldersOfTheirOwn) {
    fat_test::TempFolder temp("mendline-root");
    BackupRoot root(temp / "backups");
    const TDeviceIdentity device{"SN/../0042", "hub:1"};
    std::set<std::string> names;
    for (int i = 0; i < 3; ++i) {
        auto folder = root.createRunFolder(device, 1765700000, nullptr);
        ASSERT_TRUE(folder);
        EXPECT_EQ(folder->parent_path(), root.path());  // the serial cannot lead elsewhere
        names.insert(folder->filename().string());
    }
    EXPECT_EQ(names.size(), 3u);
}

TEST(BackupRoot, PendingRecordsAreFoundByTheExactDevice) {
    fat_test::TempFolder temp("mendline-root");
    BackupRoot root(temp / "backups");
    // Identities whose parts would run together if joined plainly.
    const TDeviceIdentity a{"A+B", "C"}, b{"A", "B+C"}, c{"A%2B", "C"};
    ASSERT_TRUE(root.recordPending({a, "run-a", 2}, nullptr));
    ASSERT_TRUE(root.recordPending({b, "run-b", 1}, nullptr));
    EXPECT_FALSE(root.pendingFor(c));
    ASSERT_TRUE(root.pendingFor(a));
    EXPECT_EQ(root.pendingFor(a)->folder, "run-a");
    const auto all = root.pending();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].folder, "run-b");  // oldest first

    ASSERT_TRUE(root.clearPending(a, nullptr));
    EXPECT_FALSE(root.pendingFor(a));
    EXPECT_TRUE(root.clearPending(a, nullptr));  // gone already is fine
}

TEST(BackupRoot, BadRecordsAreRefusedOrReported) {
    fat_test::TempFolder temp("mendline-root");
    BackupRoot root(temp / "backups");
    const TDeviceIdentity device{"SN1", "hub:1"};
    for (const char* folder : {"", "..", "a/b", "/tmp"})
        EXPECT_FALSE(root.recordPending({device, folder, 1}, nullptr)) << folder;
    EXPECT_FALSE(root.recordPending({{"SN\n1", "hub"}, "run", 1}, nullptr));

    std::filesystem::create_directories(root.path() / "pending");
    std::ofstream(root.path() / "pending" / "damaged.pending") << "corvane-pending 1\nserial\tX\n";
    std::ofstream(root.path() / "pending" / (device.fileKey() + ".pending"))
        << "corvane-pending 1\nserial\tSN1\nport\thub:1\nfolder\t../../etc\nsince\t1\n";
    std::vector<std::string> problems;
    EXPECT_TRUE(root.pending(&problems).empty());
    EXPECT_EQ(problems.size(), 2u);
    EXPECT_FALSE(root.pendingFor(device));
    EXPECT_TRUE(std::filesystem::exists(root.path() / "pending" / "damaged.pending"));
}

TEST(BackupRoot, StateReadsBackAndDamagedStateIsNone) {
    fat_test::TempFolder temp("mendline-root");
    for (auto s : {mendline::BackupState::Incomplete, mendline::BackupState::Verified, mendline::BackupState::Restored}) {
        ASSERT_TRUE(BackupRoot::writeState(temp.path(), s, nullptr));
        EXPECT_EQ(BackupRoot::readState(temp.path()), s);
    }
    std::ofstream(temp / "state") << "verified-ish\n";
    EXPECT_FALSE(BackupRoot::readState(temp.path()));
}

// Two users of the root's group write the record of one drive: what one left, killed mid-write
// (its temp, 0600, which the other may not even read) or made by an earlier version (its fixed
// file aside), and one writing at the same time, never refuse the other's write.
TEST(BackupRoot, ARecordWriteIsNotRefusedByWhatAnotherWriterLeft) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the users of a group";
    using platform::test_support::runAs;
    constexpr gid_t kGroup = 60110;
    const platform::test_support::OtherUser first{60111, kGroup, 077}, second{60112, kGroup, 077};
    fat_test::TempFolder temp("mendline-root", platform::test_support::folderOtherUsersReach());
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    const auto shared = temp / "backups";
    std::filesystem::create_directory(shared);
    ASSERT_EQ(::chown(shared.c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 02770), 0);
    BackupRoot root(shared);
    const TDeviceIdentity device{"SN0042", "sim-hub-1:5"};
    const auto record = shared / "pending" / (device.fileKey() + ".pending");
    auto write = [&](const std::string& folder) {
        return [&root, &device, folder] { return root.recordPending({device, folder, 1}, nullptr) ? 0 : 1; };
    };
    auto recordNames = [&](const std::string& folder) {
        const auto r = root.pendingFor(device);
        return r && r->folder == folder;
    };
    ASSERT_EQ(runAs(first, write("run-0")), 0);

    const struct {
        const char* name;
        std::function<void()> leave;  // what the first user leaves
    } cases[] = {
        {"killed mid-write",
         [&] {
             EXPECT_EQ(runAs(first,
                             [&] {
                                 platform::setReplaceObserver([](const std::filesystem::path&) { ::raise(SIGKILL); });
                                 return write("run-killed")();
                             }),
                       128 + SIGKILL);
         }},
        {"an earlier version's file aside", [&] {
             EXPECT_EQ(runAs(first, [&] { return std::ofstream(record.string() + ".new") << "corvane-pend" ? 0 : 1; }), 0);
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.leave();
        std::size_t left = 0;
        for (const auto& e : std::filesystem::directory_iterator(record.parent_path()))
            left += e.path() != record;
        EXPECT_GE(left, 1u);
        const std::string folder = "run-" + std::to_string(++n);
        EXPECT_EQ(runAs(second, write(folder)), 0);
        EXPECT_TRUE(recordNames(folder));
        EXPECT_EQ(runAs(first, write(folder + "-again")), 0);
        EXPECT_TRUE(recordNames(folder + "-again"));
    }

    // Both at once, each many times: every write replaces the record whole.
    auto many = [&](const std::string& folder) {
        return [&root, &device, folder] {
            for (int i = 0; i < 40; ++i)
                if (!root.recordPending({device, folder, i}, nullptr)) return 1;
            return 0;
        };
    };
    int firstSaid = -1, secondSaid = -1;
    std::thread one([&] { firstSaid = runAs(first, many("run-first")); });
    std::thread two([&] { secondSaid = runAs(second, many("run-second")); });
    one.join();
    two.join();
    EXPECT_EQ(firstSaid, 0);
    EXPECT_EQ(secondSaid, 0);
    EXPECT_TRUE(recordNames("run-first") || recordNames("run-second"));
}

// A temp left by a writer that died goes at a later write, once surely left: not while its writer
// could still be at work.
TEST(BackupRoot, TempsLeftByAKilledWriterGoWhenSurelyLeft) {
    fat_test::TempFolder temp("mendline-root");
    BackupRoot root(temp / "backups");
    const TDeviceIdentity device{"SN0042", "sim-hub-1:5"};
    ASSERT_TRUE(root.recordPending({device, "run-1", 1}, nullptr));
    const auto record = root.path() / "pending" / (device.fileKey() + ".pending");
    const auto left = record.parent_path() / ("." + record.filename().string() + ".tmp999999_0_1");
    std::ofstream(left) << "corvane-pend";
    ASSERT_TRUE(root.recordPending({device, "run-2", 2}, nullptr));
    EXPECT_TRUE(std::filesystem::exists(left));  // its writer may be between making and locking it
    const struct timespec old[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, left.c_str(), old, 0), 0);
    ASSERT_TRUE(root.recordPending({device, "run-3", 3}, nullptr));
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_EQ(root.pendingFor(device)->folder, "run-3");
}

}  // namespace
