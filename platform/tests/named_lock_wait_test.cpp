// Waits for a named lock and its holders: a lock pinned on its folder, as the system lists the
// folder's locks here and as other file systems (btrfs) list them, a lock file removed under a
// waiter, and the holder named and killed.
#include "platform/named_lock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "as_other_user.h"
#include "named_lock_fixture.h"
#include "open_descriptors.h"
#include "platform/place_locks.h"
#include "platform/line_lock.h"
#include "platform/lock_holder.h"

using namespace named_lock_test;

namespace {

// A line's lock is held on its folder too: with the holder's file removed (as an operator does
// with a lock that looks stale), a second program takes a new file of that name and is still
// refused, and told who holds the line; once the holder ends the line is free. The system's own
// answer that the folder is locked keeps the line whatever its list of locks shows: where it
// lists the folder under another device than stat() gives (btrfs) the holder is named all the same.
TEST_F(NamedLockTest, APinnedLockStandsWhenItsFileIsRemoved) {
    for (const Listing how : kListings) {
        SCOPED_TRACE(describe(how));
        const fs::path line = root_ / "line";
        fs::create_directory(line);
        const fs::path lockFile = line / "CorvanePressline.lock";
        const fs::path heldSign = root_ / "held";
        auto holder = runHelperIn(runtime_, {"--pinned", lockFile.string()}, {"hold", "CorvanePressline", heldSign.string()},
                                  platform::ProcessOptions::noWait());
        ASSERT_TRUE(holder.started) << holder.error;
        ASSERT_TRUE(appears(heldSign)) << "the helper never took the lock";
        const ListedLocks listed(how, line);

        ASSERT_TRUE(fs::remove(lockFile));
        auto second = platform::NamedLock::pinned("CorvanePressline", lockFile);
        EXPECT_FALSE(second->try_lock());
        EXPECT_FALSE(second->try_lock_for(100ms));
        EXPECT_TRUE(fs::exists(lockFile)) << "the second made a new file of the name";
        if (how != Listing::UnderNoNumberFound) {
            EXPECT_EQ(second->holder(), std::optional<pid_t>(holder.pid)) << "named through its hold on the folder";
            EXPECT_NE(second->holderText().find("process " + std::to_string(holder.pid)), std::string::npos)
                << second->holderText();
        }
        const auto other = tryCaptured(runtime_, {"--pinned", lockFile.string()}, "CorvanePressline");
        EXPECT_EQ(other.exitCode, 3) << other.output;
        // Another line's lock in the same folder is another place.
        auto mendline = platform::NamedLock::pinned("CorvaneMendline", line / "CorvaneMendline.lock");
        EXPECT_TRUE(mendline->try_lock());
        mendline->unlock();

        ASSERT_EQ(::kill(holder.pid, SIGKILL), 0);
        ASSERT_EQ(::waitpid(holder.pid, nullptr, 0), holder.pid);
        EXPECT_TRUE(second->try_lock_for(30s));
        // And the new holder's own file may go in turn.
        ASSERT_TRUE(fs::remove(lockFile));
        auto third = platform::NamedLock::pinned("CorvanePressline", lockFile);
        EXPECT_FALSE(third->try_lock());
        second->unlock();
        EXPECT_TRUE(third->try_lock());
        third->unlock();
        fs::remove_all(line);
        fs::remove(heldSign);
    }
}

// Two subvolumes' line folders of a group listed under one device and one inode number (their
// lock files too), each held by a program of one member: each holder is named as its folder's
// own, to root (shown every descriptor) and to another member (shown none: the lock file's own
// stamp tells), by the lock and by a look at the line; a folder whose holder ended is free and
// names none, though the other's locks are listed under its numbers, and one whose lock file was
// removed still names its own.
TEST_F(NamedLockTest, FoldersListedUnderOneNumberAreToldApart) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold the lines as another user";
    const platform::test_support::OtherUser holderUser{60051, 60050}, onlooker{60052, 60050};
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::replace);
    const fs::path lines[] = {root_ / "first", root_ / "second"};
    std::vector<platform::ProcessResult> holders;
    for (const fs::path& line : lines) {
        fs::create_directory(line);
        ASSERT_EQ(::chown(line.c_str(), holderUser.uid, holderUser.gid), 0);
        fs::permissions(line, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::replace);
        const fs::path heldSign = line / "held";
        holders.push_back(runHelperIn(runtime_, {"--as", "60051:60050", "--pinned", (line / "CorvanePressline.lock").string()},
                                      {"hold", "CorvanePressline", heldSign.string()}, platform::ProcessOptions::noWait()));
        ASSERT_TRUE(holders.back().started) << holders.back().error;
        ASSERT_TRUE(appears(heldSign)) << "the helper never took the lock of " << line;
    }
    const ListedLocks listed(Listing::UnderAnotherDevice, root_,
                             {{lines[0], lines[1]}, {lines[0] / "CorvanePressline.lock", lines[1] / "CorvanePressline.lock"}});
    const std::int64_t place = platform::folderPlaceOf(lines[0] / "CorvanePressline.lock");
    // The holder of a line's lock file as the onlooker is told it: 0 none, 1 or 2 the first's or
    // the second's holder, 3 another process.
    const auto toldOnlooker = [&](const fs::path& line) {
        return platform::test_support::runAs(onlooker, [&] {
            const auto pid = platform::lockFileHolder(line / "CorvanePressline.lock");
            return !pid ? 0 : *pid == holders[0].pid ? 1 : *pid == holders[1].pid ? 2 : 3;
        });
    };
    // A look at a line as the line's check takes it: 0 free, 1 or 2 held by the first's or the
    // second's holder as the refusal names it, 3 held by another, 4 not told.
    const auto looked = [&](const fs::path& line) {
        const platform::LineLockLook look = platform::LineLock("CorvanePressline", line).look();
        const auto names = [&](const platform::ProcessResult& holder) {
            return look.text.find("process " + std::to_string(holder.pid) + " of user ") != std::string::npos;
        };
        switch (look.state) {
        case platform::LineLockLook::State::Free: return 0;
        case platform::LineLockLook::State::Held: return names(holders[0]) ? 1 : names(holders[1]) ? 2 : 3;
        case platform::LineLockLook::State::Unknown: break;
        }
        return 4;
    };
    const auto lookedByOnlooker = [&](const fs::path& line) {
        return platform::test_support::runAs(onlooker, [&] { return looked(line); });
    };
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(lines[i].string());
        auto lock = platform::NamedLock::pinned("CorvanePressline", lines[i] / "CorvanePressline.lock");
        EXPECT_FALSE(lock->try_lock());
        EXPECT_EQ(platform::lockFileHolder(lines[i] / "CorvanePressline.lock"), std::optional<pid_t>(holders[i].pid));
        EXPECT_EQ(platform::folderPlaceHolder(lines[i], place), std::optional<pid_t>(holders[i].pid));
        EXPECT_EQ(toldOnlooker(lines[i]), i + 1);
        EXPECT_EQ(looked(lines[i]), i + 1);
        EXPECT_EQ(lookedByOnlooker(lines[i]), i + 1);
    }
    ASSERT_EQ(::kill(holders[0].pid, SIGKILL), 0);
    ASSERT_EQ(::waitpid(holders[0].pid, nullptr, 0), holders[0].pid);
    EXPECT_EQ(platform::lockFileHolder(lines[0] / "CorvanePressline.lock"), std::nullopt);
    EXPECT_EQ(toldOnlooker(lines[0]), 0);
    EXPECT_EQ(looked(lines[0]), 0);
    EXPECT_EQ(lookedByOnlooker(lines[0]), 0);
    EXPECT_TRUE(platform::placeLocks(lines[0], place).empty());
    auto lock = platform::NamedLock::pinned("CorvanePressline", lines[0] / "CorvanePressline.lock");
    EXPECT_TRUE(lock->try_lock());
    lock->unlock();
    EXPECT_EQ(platform::folderPlaceHolder(lines[1], place), std::optional<pid_t>(holders[1].pid));
    EXPECT_EQ(toldOnlooker(lines[1]), 2);
    ASSERT_TRUE(fs::remove(lines[1] / "CorvanePressline.lock"));
    EXPECT_EQ(looked(lines[1]), 2) << "held on its folder alone";
    ::kill(holders[1].pid, SIGKILL);
    ::waitpid(holders[1].pid, nullptr, 0);
}

// A lock file removed while a waiter had it open: the waiter that gets the old file's lock takes
// the file now named instead, so it and a newcomer never both hold the lock.
TEST_F(NamedLockTest, AWaiterWhoseLockFileWasRemovedTakesTheOneNowNamed) {
    const fs::path cfg = root_ / "line.cfg";
    std::ofstream(cfg) << "[VENDOR]\n";
    auto holder = platform::NamedLock::beside(cfg, "SerialNoMutex");
    auto waiter = platform::NamedLock::beside(cfg, "SerialNoMutex");
    const fs::path lockFile = holder->filePath();
    holder->lock();
    std::thread waiting([&] { waiter->lock(); });
    // The waiter has the old file open once this process holds two descriptors on it.
    const auto openOnLockFile = [&] { return platform::test_support::descriptorsOpenOn(lockFile); };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (openOnLockFile() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(openOnLockFile(), 2);
    fs::remove(lockFile);
    holder->unlock();
    waiting.join();

    auto newcomer = platform::NamedLock::beside(cfg, "SerialNoMutex");
    EXPECT_FALSE(newcomer->try_lock()) << "the waiter holds a file no longer named, beside the newcomer";
    waiter->unlock();
    EXPECT_TRUE(newcomer->try_lock());
    newcomer->unlock();
}

// The holder is named while it holds the lock (a start that finds its line held brings the
// holder's own window forward), and the lock is free once the holder is killed.
TEST_F(NamedLockTest, NamesItsHolderAndIsReleasedWhenTheHoldingProcessIsKilled) {
    const fs::path heldSign = root_ / "held";
    auto holder = platform::startProcess(
        helperProgram(), {"hold", runtime_.string(), "CorvanePressline", heldSign.string()}, {});
    ASSERT_TRUE(holder.started) << holder.error;

    // Bounded wait for the helper to report that it holds the lock.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(heldSign) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(fs::exists(heldSign)) << "helper never took the lock";

    platform::NamedLock lock("CorvanePressline");
    EXPECT_FALSE(lock.try_lock()) << "the helper holds it";
    EXPECT_EQ(lock.holder(), std::optional<pid_t>(holder.pid));
    ASSERT_EQ(::kill(holder.pid, SIGKILL), 0);
    EXPECT_TRUE(lock.try_lock_for(30s)) << "the lock outlived its holder";
    EXPECT_EQ(lock.holder(), std::optional<pid_t>(::getpid()));
    lock.unlock();
    EXPECT_EQ(lock.holder(), std::nullopt);
}

TEST_F(NamedLockTest, ABadRuntimeFolderIsReportedNotIgnored) {
    fs::create_directory(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all | fs::perms::others_all);
    platform::NamedLock lock("Anything");
    EXPECT_THROW(lock.lock(), std::runtime_error);
    EXPECT_THROW(lock.try_lock(), std::runtime_error);
}

}  // namespace
