// Waits for a lock that others take in turn, each holding for a bounded time: a queue of takings,
// of this process or another, is waited out however long it is; a holding kept past its bound
// (its holder stopped or hung) ends the wait, and every later wait for it at once. As the system
// lists the locks here and as other file systems (btrfs) list them.
#include "platform/named_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "lock_holding_process.h"
#include "named_lock_fixture.h"

using namespace named_lock_test;
using platform::test_support::HoldingProcess;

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

// A holding kept past its bound (its holder stopped, whether it marks its holdings or not) ends
// every later wait for it at once, not each after a bound of its own (a station's drives one
// bound apart); a wait for a holding of another holder gets its own bound.
TEST_F(NamedLockTest, AHoldingKeptPastItsBoundEndsLaterWaitsForItAtOnce) {
    const fs::path cfg = root_ / "line.cfg";
    std::ofstream(cfg) << "[VENDOR]\n";
    const auto lockOf = [&] { return platform::NamedLock::beside(cfg, "SerialNoMutex", platform::LockAccess::Writers); };
    const fs::path lockFile = lockOf()->filePath();
    ASSERT_TRUE(lockOf()->try_lock());  // its file made
    const auto marked = [&] {
        const int fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return false;
        platform::markHolding(fd);
        return true;
    };
    const auto unmarked = [&] {
        const int fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
        return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    };
    const struct {
        const char* what;
        std::function<bool()> take;
        Listing how;
    } cases[] = {
        {"a program's holding", marked, Listing::AsStatGives},
        {"a program's holding, listed as btrfs lists it", marked, Listing::UnderAnotherDevice},
        {"another program's flock", unmarked, Listing::AsStatGives},
        {"another program's flock, listed as btrfs lists it", unmarked, Listing::UnderAnotherDevice},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ListedLocks listed(c.how, cfg);
        std::optional<HoldingProcess> holder(std::in_place, c.take);
        ASSERT_TRUE(holder->holds());
        ASSERT_EQ(::kill(holder->pid(), SIGSTOP), 0);
        EXPECT_EQ(lockOf()->lockUnlessStuck(300ms), platform::LockWaitEnd::Stuck);
        int looks = 0;
        const auto counted = [&] { return ++looks, false; };
        EXPECT_EQ(lockOf()->lockUnlessStuck(300ms, counted), platform::LockWaitEnd::Stuck);
        EXPECT_EQ(looks, 1) << "a later wait waited a bound of its own";

        holder.emplace(c.take);  // the stuck one is gone (killed), another holds
        ASSERT_TRUE(holder->holds());
        looks = 0;
        EXPECT_EQ(lockOf()->lockUnlessStuck(300ms, counted), platform::LockWaitEnd::Stuck);
        EXPECT_GT(looks, 1) << "another holding taken for the one judged stuck";
    }
}

}  // namespace
