// Waits for a lock that others take in turn, each holding for a bounded time: a queue of takings,
// of this process or another, is waited out however long it is; a holding kept past its bound
// (its holder stopped or hung) ends the wait. As the system lists the locks here and as other
// file systems (btrfs) list them.
#include "platform/named_lock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "named_lock_fixture.h"

using namespace named_lock_test;

namespace {

// A wait for a lock whose holder is stopped (SIGSTOP) ends at its bound, naming the holder, also
// where the system lists the lock file under another device than stat() gives (btrfs); it ends at
// the caller's stop; a holder that lets go in time hands it over.
TEST_F(NamedLockTest, AWaitUnlessStuckEndsAtItsBoundOrStopOrTakesTheLock) {
    const fs::path cfg = root_ / "line.cfg";
    std::ofstream(cfg) << "[VENDOR]\n";
    for (const Listing how : {Listing::AsStatGives, Listing::UnderAnotherDevice}) {
        SCOPED_TRACE(describe(how));
        const fs::path marker = root_ / "held";
        auto holder = runHelperIn(runtime_, {"--beside", cfg.string(), "--writers"},
                                  {"hold", "SlotSnMutex", marker.string()}, platform::ProcessOptions::noWait());
        ASSERT_TRUE(holder.started) << holder.error;
        ASSERT_TRUE(appears(marker)) << "the helper never took the lock";
        ASSERT_EQ(::kill(holder.pid, SIGSTOP), 0);
        const ListedLocks listed(how, cfg);

        auto lock = platform::NamedLock::beside(cfg, "SlotSnMutex", platform::LockAccess::Writers);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(lock->lockUnlessStuck(200ms), platform::LockWaitEnd::Stuck);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
        EXPECT_EQ(lock->holder(), std::optional<pid_t>(holder.pid));
        EXPECT_NE(lock->holderText().find("process " + std::to_string(holder.pid)), std::string::npos)
            << lock->holderText();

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
        fs::remove(marker);
    }
}

// The slots of one program take the lock in turn, each keeping it a while (a slow serial-number
// write): all of them together keep it well past the bound, yet no wait ends stuck, since each
// taking is a holding of its own, however the system lists the lock file. A thread of the same
// program that keeps it past the bound (a write that hangs) still ends the wait behind it.
TEST_F(NamedLockTest, AWaitUnlessStuckOutlastsAQueueOfThisProcessButNotOneHoldingPastItsBound) {
    const fs::path cfg = root_ / "line.cfg";
    std::ofstream(cfg) << "[VENDOR]\n";
    constexpr int kSlots = 16;
    constexpr auto kBound = 1s;
    constexpr auto kHolding = 100ms;  // (kSlots + 1) holdings in all: past the bound
    for (const Listing how : kListings) {
        SCOPED_TRACE(describe(how));
        const ListedLocks listed(how, cfg);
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
}

// Another station's slots take the lock one after another, each for a while, longer in all than
// the bound: a wait behind them takes the lock, however the system lists the lock file.
TEST_F(NamedLockTest, AWaitUnlessStuckOutlastsAQueueOfAnotherProcess) {
    const fs::path cfg = root_ / "line.cfg";
    std::ofstream(cfg) << "[VENDOR]\n";
    for (const Listing how : kListings) {
        SCOPED_TRACE(describe(how));
        const fs::path marker = root_ / "held";
        auto station = runHelperIn(runtime_, {"--beside", cfg.string(), "--writers"},
                                   {"turns", "SlotSnMutex", marker.string(), "20", "100"},
                                   platform::ProcessOptions::noWait());
        ASSERT_TRUE(station.started) << station.error;
        ASSERT_TRUE(appears(marker)) << "the helper never took the lock";
        const ListedLocks listed(how, cfg);

        auto lock = platform::NamedLock::beside(cfg, "SlotSnMutex", platform::LockAccess::Writers);
        EXPECT_EQ(lock->lockUnlessStuck(1s), platform::LockWaitEnd::Taken);
        lock->unlock();
        int status = 0;
        ASSERT_EQ(::waitpid(station.pid, &status, 0), station.pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        fs::remove(marker);
    }
}

}  // namespace
