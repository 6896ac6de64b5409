// The back-up root: run folders never shared, pending-restore records found by the exact
// device, and a record that cannot be read left alone and reported; on a root a group shares,
// nothing a member puts in a run's way (a link, a FIFO) leads out of it or holds a run up.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fat_tools.h"
#include "mendline/backup_root.h"
#include "mendline/file_digest.h"
#include "mendline/kept_copies.h"
#include "mendline/run_folder.h"
#include "platform/folder_handle.h"
#include "platform/shared_files.h"
#include "platform/tests/as_other_user.h"
#include "platform/tests/swapped_entry.h"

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
    const pid_t one = platform::test_support::startAs(first, many("run-first"));
    const pid_t two = platform::test_support::startAs(second, many("run-second"));
    EXPECT_EQ(platform::test_support::answerOf(one), 0);
    EXPECT_EQ(platform::test_support::answerOf(two), 0);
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

// ---- A root a group shares: another member's links and FIFOs ----------------------------------

namespace {

namespace fs = std::filesystem;
using platform::test_support::EntrySwapper;
using platform::test_support::faceOf;
using platform::test_support::OtherUser;
using platform::test_support::runBounded;

// A back-up root set up for a group (2770, root's), a member who may write every folder of it, and
// a program of root's and a folder of root's outside it that no member may write.
class GroupRoot : public ::testing::Test {
protected:
    static constexpr gid_t kGroup = 60150;
    const OtherUser member{60151, kGroup, 077};

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the members of a group";
        ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);
        root_ = groupFolder(temp_ / "backups");
        program_ = temp_ / "program";
        std::ofstream(program_) << "#!/bin/sh\necho root's own\n";
        ASSERT_EQ(::chmod(program_.c_str(), 0755), 0);
        outside_ = temp_ / "root-only";
        fs::create_directory(outside_);
        std::ofstream(outside_ / "kept") << "root's";
    }
    // A folder of the group, as the README's set-up leaves one, with the folders above it made so.
    fs::path groupFolder(const fs::path& folder) {
        fs::create_directories(folder);
        for (fs::path at = folder; at != temp_.path(); at = at.parent_path()) {
            EXPECT_EQ(::chown(at.c_str(), 0, kGroup), 0);
            EXPECT_EQ(::chmod(at.c_str(), 02770), 0);
        }
        return folder;
    }
    // A file of the member's.
    fs::path memberFile(const fs::path& file, const std::string& text, mode_t mode) {
        groupFolder(file.parent_path());
        std::ofstream(file) << text;
        EXPECT_EQ(::chown(file.c_str(), member.uid, kGroup), 0);
        EXPECT_EQ(::chmod(file.c_str(), mode), 0);
        return file;
    }
    std::vector<std::string> outsideNames() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(outside_)) names.push_back(e.path().filename().string());
        return names;
    }

    fat_test::TempFolder temp_{"mendline-group-root", platform::test_support::folderOtherUsersReach()};
    fs::path root_, program_, outside_;
};

// Each thing root's Mendline does in a run's folder, again and again while the member exchanges
// an entry of it with a link out of the root: a record written (the run's folder, the records'
// or the taken part's swapped for a link to a folder of root's), a record that keeps who may use
// the one it replaces (a link to a set-user-id program put at its name), a kept copy linked into a
// new back-up and made read-only (swapped for a link to a program), a taken part removed (its
// copies' folder swapped for a link to a folder of root's). Nothing outside changes.
TEST_F(GroupRoot, NothingOutsideTheRootChangesThroughAnEntrySwappedForALink) {
    BackupRoot root(root_);
    const TDeviceIdentity device{"SN0042", "sim-hub-1:5"};
    // As long as the program: a size is all that tells them apart without a read-back.
    const std::string saved = "#!/bin/sh\necho a member's\n";
    mendline::ManifestEntry copy;
    copy.path = "a.bin";
    copy.size = saved.size();
    struct Case {
        const char* name;
        std::function<fs::path()> entry;  // made before the member starts; empty: no swaps
        bool toFolder;                    // the link leads to the folder of root's, else to the program
        std::function<void()> act;
    };
    const Case cases[] = {
        {"the run's records", [&] { return groupFolder(root_ / "run"); }, true,
         [&] {
             const mendline::RunFolder run(root_ / "run");
             run.setState(mendline::BackupState::Verified);
             run.writeManifest(mendline::BackupManifest{device, 1, {}, {}, {}}, nullptr);
             run.writeLeftOff(mendline::BackupManifest{device, 1, {}, {}, {}}, nullptr);
             run.writeWentOnto(device, nullptr);
         }},
        {"the taken part's records", [&] { return groupFolder(root_ / "run" / "taken"); }, true,
         [&] {
             const auto taken = mendline::RunFolder::taking(root_ / "run");
             taken.writeTakenFrom("waiting", nullptr);
             taken.writeManifest(mendline::BackupManifest{device, 1, {}, {}, {}}, nullptr);
         }},
        {"a pending record's folder", [&] { return groupFolder(root_ / "pending"); }, true,
         [&] { root.recordPending({device, "run", 1}, nullptr); }},
        // The first write replaces whatever stands at the name, a link too: the member's link is
        // there before it.
        {"a pending record, keeping who may use it",
         [&] {
             const fs::path record = groupFolder(root_ / "pending") / (device.fileKey() + ".pending");
             EXPECT_EQ(platform::test_support::runAs(
                           member, [&] { return ::symlink(program_.c_str(), record.c_str()) == 0 ? 0 : 1; }),
                       0);
             return fs::path();
         },
         false, [&] { root.recordPending({device, "run", 1}, nullptr); }},
        {"a kept copy linked into a taken part",
         [&] {
             const fs::path kept = memberFile(root_ / "old" / "files" / "v0" / "a.bin", saved, 0644);
             copy.sha256 = *mendline::fileSha256(kept, nullptr);
             groupFolder(root_ / "new" / "files" / "v0");
             return kept;
         },
         false,
         [&] {
             const fs::path to = root_ / "new" / "files" / "v0" / "a.bin";
             mendline::linkCopy(root_ / "old" / "files" / "v0" / "a.bin", to, copy, nullptr);
             fs::remove(to);
         }},
        {"a taken part removed",
         [&] {
             memberFile(root_ / "run" / "taken" / "files" / "v0" / "a.bin", saved, 0440);
             return root_ / "run" / "taken" / "files";
         },
         true,
         [&] {
             mendline::RunFolder(root_ / "run").removeTaken();
             // Its copies again, for the next round: made through descriptors in the folder that
             // stands at either of the names the member swaps, never where the member's link leads.
             using platform::Descriptor;
             const auto folderIn = [](int at, const char* name) {
                 return Descriptor(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
             };
             const Descriptor taken = folderIn(AT_FDCWD, (root_ / "run" / "taken").c_str());
             ::mkdirat(taken.get(), "files", 02770);
             Descriptor files = folderIn(taken.get(), "files");
             if (!files) files = folderIn(taken.get(), ".swap-files");
             if (!files || ::mkdirat(files.get(), "v0", 02770) != 0) return;
             const Descriptor v0 = folderIn(files.get(), "v0");
             const Descriptor copy(
                 ::openat(v0.get(), "a.bin", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660));
             ASSERT_TRUE(copy && ::write(copy.get(), saved.data(), saved.size()) == ssize_t(saved.size()));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chmod(program_.c_str(), 04755), 0);
        const auto program = faceOf(program_), kept = faceOf(outside_ / "kept");
        const fs::path entry = c.entry();
        // A record that took the program's set-user-id mode or root's ownership from a link.
        std::set<std::string> setUid;
        const auto lookForSetUid = [&] {
            std::error_code ec;
            for (fs::recursive_directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
                struct stat st {};
                if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07000))
                    setUid.insert(it->path().string());
            }
        };
        {
            std::optional<EntrySwapper> swapper;
            if (!entry.empty()) swapper.emplace(member, entry, c.toFolder ? outside_ : program_);
            ASSERT_TRUE(!swapper || swapper->started());
            for (int round = 0; round < 200; ++round) {
                c.act();
                lookForSetUid();
            }
        }
        EXPECT_EQ(faceOf(program_), program);
        EXPECT_EQ(faceOf(outside_ / "kept"), kept);
        EXPECT_EQ(outsideNames(), std::vector<std::string>{"kept"});
        EXPECT_TRUE(setUid.empty()) << *setUid.begin();
        for (const auto& e : fs::directory_iterator(root_)) fs::remove_all(e.path());
    }
}

// What another member left where the records, the copies or the temps of a run go: a FIFO is
// passed over and a link followed nowhere (a record reads as none, the copies' count leaves them
// out, a digest is refused, saying what stands there), and nothing waits on a FIFO: a state
// written beside one left as a temp, a back-up removed with one in its tree.
TEST_F(GroupRoot, AFifoOrLinkAMemberLeftIsPassedOverWithoutWaiting) {
    const BackupRoot root(root_);
    const TDeviceIdentity device{"SN0042", "sim-hub-1:5"};
    const fs::path run = groupFolder(root_ / "run");
    const auto fifo = [&](const fs::path& at) {
        groupFolder(at.parent_path());
        EXPECT_EQ(platform::test_support::runAs(member, [&] { return ::mkfifo(at.c_str(), 0666) == 0 ? 0 : 1; }), 0);
    };
    const auto link = [&](const fs::path& at, const fs::path& to) {
        groupFolder(at.parent_path());
        EXPECT_EQ(platform::test_support::runAs(member, [&] { return ::symlink(to.c_str(), at.c_str()) == 0 ? 0 : 1; }), 0);
    };
    fifo(run / "state");
    fifo(run / "manifest");
    fifo(run / "reading");
    fifo(root_ / "pending" / (device.fileKey() + ".pending"));
    fifo(run / "files" / "v0" / "fifo.bin");
    link(run / "files" / "v0" / "link.bin", program_);
    memberFile(run / "files" / "v0" / "real.bin", "saved", 0440);
    fifo(run / ".state.tmp1_0_1");
    const mendline::RunFolder folder(run);
    const int done = runBounded([&] {
        std::vector<std::string> problems;
        std::string fifoWhy, linkWhy;
        const bool passedOver = !folder.state() && !folder.manifest(nullptr) && !root.pendingFor(device) &&
                                root.pending(&problems).empty() && problems.size() == 1 && folder.heldFiles() == 1;
        const bool refused = !mendline::fileSha256(run / "files" / "v0" / "fifo.bin", &fifoWhy) &&
                             fifoWhy.find("is a FIFO of user uid 60151") != std::string::npos &&
                             !mendline::fileSha256(run / "files" / "v0" / "link.bin", &linkWhy) &&
                             linkWhy.find("is a symbolic link of user uid 60151") != std::string::npos;
        const bool written = folder.setState(mendline::BackupState::Verified) && folder.state() &&
                             mendline::syncFolders(run, nullptr);
        folder.remove();
        return (passedOver ? 0 : 1) | (refused ? 0 : 2) | (written ? 0 : 4) | (fs::exists(run) ? 8 : 0);
    });
    EXPECT_EQ(done, 0) << "-1: it waited on a FIFO";
    EXPECT_EQ(faceOf(program_).mode & 07777, 0755u);
}

}  // namespace
