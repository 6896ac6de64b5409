// The back-up root: run folders never shared, pending-restore records found by the exact
// device, and a record that cannot be read left alone and reported.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "fat_tools.h"
#include "mendline/backup_root.h"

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

}  // namespace
