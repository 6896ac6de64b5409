// Waits for a named lock and its holders: a lock pinned on its folder, a wait that ends when its
// holder is stuck, a lock file removed under a waiter, and the holder named and killed.
#include "platform/named_lock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "named_lock_fixture.h"
#include "open_descriptors.h"

using namespace named_lock_test;

namespace {

// A line's lock is held on its folder too: with the holder's file removed (as an operator does
// with a lock that looks stale), a second program takes a new file of that name and is still
// refused, and told who holds the line; once the holder ends the line is free.
TEST_F(NamedLockTest, APinnedLockStandsWhenItsFileIsRemoved) {
    const fs::path line = root_ / "line";
    fs::create_directory(line);
    const fs::path lockFile = line / "CorvanePressline.lock";
    const fs::path marker = root_ / "held";
    auto holder = runHelperIn(runtime_, {"--pinned", lockFile.string()}, {"hold", "CorvanePressline", marker.string()},
                              platform::ProcessOptions::noWait());
    ASSERT_TRUE(holder.started) << holder.error;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(fs::exists(marker)) << "the helper never took the lock";

    ASSERT_TRUE(fs::remove(lockFile));
    auto second = platform::NamedLock::pinned("CorvanePressline", lockFile);
    EXPECT_FALSE(second->try_lock());
    EXPECT_FALSE(second->try_lock_for(100ms));
    EXPECT_TRUE(fs::exists(lockFile)) << "the second made a new file of the name";
    EXPECT_EQ(second->holder(), std::optional<pid_t>(holder.pid)) << "named through its hold on the folder";
    EXPECT_NE(second->holderText().find("process " + std::to_string(holder.pid)), std::string::npos)
        << second->holderText();
    const auto other = tryCaptured(runtime_, {"--pinned", lockFile.string()}, "CorvanePressline");
    EXPECT_EQ(other.exitCode, 3) << other.output;
    // Another line's lock in the same folder is another place.
    auto mendline = platform::NamedLock::pinned("CorvaneMendline", line / "CorvaneMendline.lock");
    EXPECT_TRUE(mendline->try_lock());
    mendline->unlock();

    ASSERT_EQ(::kill(holder.pid, SIGKILL), 0);
    ASSERT_EQ(::waitpid(holder.pid, nullptr, 0), holder.pid);
    EXPECT_TRUE(second->try_lock());
    // And the new holder's own file may go in turn.
    ASSERT_TRUE(fs::remove(lockFile));
    auto third = platform::NamedLock::pinned("CorvanePressline", lockFile);
    EXPECT_FALSE(third->try_lock());
    second->unlock();
    EXPECT_TRUE(third->try_lock());
    third->unlock();
}

// A wait for a lock whose holder is stopped or hung ends at its bound, or at the caller's stop;
// a holder that lets go in time hands it over.
TEST_F(NamedLockTest, AWaitUnlessStuckEndsAtItsBoundOrStopOrTakesTheLock) {
    const fs::path cfg = root_ / "line.cfg";
    std::ofstream(cfg) << "[VENDOR]\n";
    const fs::path marker = root_ / "held";
    auto holder = runHelperIn(runtime_, {"--beside", cfg.string(), "--writers"}, {"hold", "SlotSnMutex", marker.string()},
                              platform::ProcessOptions::noWait());
    ASSERT_TRUE(holder.started) << holder.error;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(fs::exists(marker)) << "the helper never took the lock";

    auto lock = platform::NamedLock::beside(cfg, "SlotSnMutex", platform::LockAccess::Writers);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lock->lockUnlessStuck(200ms), platform::LockWaitEnd::Stuck);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_EQ(lock->holder(), std::optional<pid_t>(holder.pid));

    int asked = 0;
    EXPECT_EQ(lock->lockUnlessStuck(60s, [&] { return ++asked > 2; }), platform::LockWaitEnd::Stopped);

    std::thread release([&] {
        std::this_thread::sleep_for(100ms);
        ::kill(holder.pid, SIGKILL);
    });
    EXPECT_EQ(lock->lockUnlessStuck(60s), platform::LockWaitEnd::Taken);
    release.join();
    ::waitpid(holder.pid, nullptr, 0);
    lock->unlock();
}

// The slots of one program take the lock in turn, each keeping it a while (a slow serial-number
// write): all of them together keep it well past the bound, yet no wait ends stuck, since each
// taking is a holding of its own. A thread of the same program that keeps it past the bound (a
// write that hangs) still ends the wait behind it.
TEST_F(NamedLockTest, AWaitUnlessStuckOutlastsAQueueOfThisProcessButNotOneHoldingPastItsBound) {
    const fs::path cfg = root_ / "line.cfg";
    std::ofstream(cfg) << "[VENDOR]\n";
    constexpr int kSlots = 16;
    constexpr auto kBound = 1s;
    constexpr auto kHolding = 100ms;  // (kSlots + 1) holdings in all: past the bound
    auto first = platform::NamedLock::beside(cfg, "SlotSnMutex", platform::LockAccess::Writers);
    first->lock();
    std::atomic<int> waiting{0};
    std::vector<platform::LockWaitEnd> ends(kSlots, platform::LockWaitEnd::Stopped);
    std::vector<std::thread> slots;
    for (int i = 0; i < kSlots; ++i) {
        slots.emplace_back([&, i] {
            auto lock = platform::NamedLock::beside(cfg, "SlotSnMutex", platform::LockAccess::Writers);
            ++waiting;
            ends[i] = lock->lockUnlessStuck(kBound);
            if (ends[i] != platform::LockWaitEnd::Taken) return;
            std::this_thread::sleep_for(kHolding);
            lock->unlock();
        });
    }
    while (waiting < kSlots) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(kHolding);
    first->unlock();
    for (auto& slot : slots) slot.join();
    for (int i = 0; i < kSlots; ++i) EXPECT_EQ(ends[i], platform::LockWaitEnd::Taken) << "slot " << i;

    first->lock();
    platform::LockWaitEnd behindAHungWrite = platform::LockWaitEnd::Taken;
    std::thread waiter([&] {
        auto lock = platform::NamedLock::beside(cfg, "SlotSnMutex", platform::LockAccess::Writers);
        behindAHungWrite = lock->lockUnlessStuck(300ms);
    });
    waiter.join();
    EXPECT_EQ(behindAHungWrite, platform::LockWaitEnd::Stuck);
    first->unlock();
}

// Another station's slots take the lock one after another, each for a while, longer in all than
// the bound: a wait behind them takes the lock.
TEST_F(NamedLockTest, AWaitUnlessStuckOutlastsAQueueOfAnotherProcess) {
    const fs::path cfg = root_ / "line.cfg";
    std::ofstream(cfg) << "[VENDOR]\n";
    const fs::path marker = root_ / "held";
    auto station = runHelperIn(runtime_, {"--beside", cfg.string(), "--writers"},
                               {"turns", "SlotSnMutex", marker.string(), "20", "100"}, platform::ProcessOptions::noWait());
    ASSERT_TRUE(station.started) << station.error;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(fs::exists(marker)) << "the helper never took the lock";

    auto lock = platform::NamedLock::beside(cfg, "SlotSnMutex", platform::LockAccess::Writers);
    EXPECT_EQ(lock->lockUnlessStuck(1s), platform::LockWaitEnd::Taken);
    lock->unlock();
    int status = 0;
    ASSERT_EQ(::waitpid(station.pid, &status, 0), station.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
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
    const fs::path marker = root_ / "held";
    auto holder = platform::startProcess(
        helperProgram(), {"hold", runtime_.string(), "CorvanePressline", marker.string()}, {});
    ASSERT_TRUE(holder.started) << holder.error;

    // Bounded wait for the helper to report that it holds the lock.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(fs::exists(marker)) << "helper never took the lock";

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
