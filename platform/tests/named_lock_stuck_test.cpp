// Waits for a lock that others take in turn, each holding for a bounded time: a queue of takings,
// of this process or another, is waited out however long it is; a holding kept past its bound
// (its holder stopped or hung) ends the wait, and every later wait for it at once. As the system
// lists the locks here and as other file systems (btrfs) list them.
#include "platform/named_lock.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "lock_holding_process.h"
#include "named_lock_fixture.h"
#include "platform/holding_marks.h"
#include "platform/lock_holder.h"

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
        // The holder judged is said as it is, with what to do.
        const platform::LockHolding judged = lock->stuckHolding();
        EXPECT_EQ(judged.pid, holder.pid);
        EXPECT_NE(platform::describeHolding(judged).find("process " + std::to_string(holder.pid) + " of user"),
                  std::string::npos);
        EXPECT_NE(platform::describeHolding(judged).find(", stopped"), std::string::npos);
        EXPECT_NE(platform::holdingAdvice(judged).find("continue it (kill -CONT " + std::to_string(holder.pid) + ")"),
                  std::string::npos)
            << platform::holdingAdvice(judged);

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
        bool marks;
    } cases[] = {
        {"a program's holding", marked, Listing::AsStatGives, true},
        {"a program's holding, listed as btrfs lists it", marked, Listing::UnderAnotherDevice, true},
        {"another program's flock", unmarked, Listing::AsStatGives, false},
        {"another program's flock, listed as btrfs lists it", unmarked, Listing::UnderAnotherDevice, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ListedLocks listed(c.how, cfg);
        std::optional<HoldingProcess> holder(std::in_place, c.take);
        ASSERT_TRUE(holder->holds());
        ASSERT_EQ(::kill(holder->pid(), SIGSTOP), 0);
        const auto first = lockOf();
        EXPECT_EQ(first->lockUnlessStuck(300ms), platform::LockWaitEnd::Stuck);
        // A holder that marks none of its holdings is said as such.
        EXPECT_EQ(platform::holdingAdvice(first->stuckHolding()).find("marks none") == std::string::npos, c.marks)
            << platform::holdingAdvice(first->stuckHolding());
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

// Another member of the config's group opens the lock file (as the group may) and puts locks of
// its own in it: at the place an earlier version marked holdings at, over the whole file, two
// that come and go every 100 ms, or marks of this very lock file on a file of its own. None of
// them counts: a queue of another station's holdings, longer in all than the bound, is waited
// out, and a stopped holder is judged stuck (not waited for without end).
TEST_F(NamedLockTest, AnotherUsersLocksInTheLockFileNeitherFailAQueueNorHideAStoppedHolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to lock as another user";
    constexpr unsigned kGroup = 60060;
    const platform::test_support::OtherUser member{60061, kGroup};
    const fs::path shared = root_ / "shared";
    ASSERT_NO_FATAL_FAILURE(makeSharedFolder(root_, shared, kGroup, fs::perms::owner_all | fs::perms::group_all));
    const fs::path cfg = shared / "line.cfg";
    std::ofstream(cfg) << "[VENDOR]\n";
    ASSERT_EQ(::chown(cfg.c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod(cfg.c_str(), 0660), 0);
    const auto lockOf = [&] { return platform::NamedLock::beside(cfg, "SlotSnMutex", platform::LockAccess::Writers); };
    const fs::path lockFile = lockOf()->filePath();
    ASSERT_TRUE(lockOf()->try_lock());  // its file made, the group's to open

    constexpr off_t kOldMarkPlace = off_t(1) << 32;
    // Only system calls in the other user's process: the test process has threads.
    const auto setLock = [](int fd, int command, short type, off_t start, off_t length) {
        struct flock lock {};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        lock.l_start = start;
        lock.l_len = length;
        return ::fcntl(fd, command, &lock) == 0;
    };
    int fd = -1;
    const auto opened = [&] { return (fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC)) >= 0; };
    const auto every100ms = [] {
        const struct timespec pause {0, 100'000'000};
        ::nanosleep(&pause, nullptr);
    };
    int turn = 0;
    platform::HoldingMark forged;
    const struct {
        const char* what;
        std::function<bool()> take;
        std::function<void()> meanwhile;
    } cases[] = {
        {"a read lock at the place an earlier version marked at",
         [&] { return opened() && setLock(fd, F_OFD_SETLK, F_RDLCK, kOldMarkPlace, 1); }, {}},
        {"a write lock over the whole file", [&] { return opened() && setLock(fd, F_OFD_SETLK, F_WRLCK, 0, 0); }, {}},
        {"a write lock of its process from the old marks on", [&] { return opened() && setLock(fd, F_SETLK, F_WRLCK, kOldMarkPlace, 0); }, {}},
        {"two locks taking turns every 100 ms", [&] { return opened() && setLock(fd, F_OFD_SETLK, F_RDLCK, kOldMarkPlace, 1); },
         [&] {
             ++turn;
             setLock(fd, F_OFD_SETLK, F_RDLCK, kOldMarkPlace + (turn % 2), 1);
             setLock(fd, F_OFD_SETLK, F_UNLCK, kOldMarkPlace + 1 - (turn % 2), 1);
             every100ms();
         }},
        {"marks of this lock file, put and taken away every 100 ms",
         [&] {
             if (!opened()) return false;
             forged = platform::markHolding(fd);
             return forged.problem.empty();
         },
         [&] {
             const platform::HoldingMark next = platform::markHolding(fd);
             platform::unmarkHolding(forged);
             forged = next;
             every100ms();
         }},
    };
    const std::vector<std::string> beside = {"--beside", cfg.string(), "--writers"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::test_support::HoldingProcess other(member, c.take, c.meanwhile);
        ASSERT_TRUE(other.holds());

        // Another station's drives take the lock one after another, longer in all than the bound.
        const fs::path marker = root_ / "held";
        auto station = runHelperIn(runtime_, beside, {"turns", "SlotSnMutex", marker.string(), "14", "100"},
                                   platform::ProcessOptions::noWait());
        ASSERT_TRUE(station.started) << station.error;
        ASSERT_TRUE(appears(marker)) << "the station never took the lock";
        const auto lock = lockOf();
        EXPECT_EQ(lock->lockUnlessStuck(1s), platform::LockWaitEnd::Taken);
        lock->unlock();
        int status = 0;
        ASSERT_EQ(::waitpid(station.pid, &status, 0), station.pid);
        fs::remove(marker);

        // A station stopped while it holds the lock.
        auto stopped = runHelperIn(runtime_, beside, {"hold", "SlotSnMutex", marker.string()},
                                   platform::ProcessOptions::noWait());
        ASSERT_TRUE(stopped.started) << stopped.error;
        ASSERT_TRUE(appears(marker)) << "the station never took the lock";
        ASSERT_EQ(::kill(stopped.pid, SIGSTOP), 0);
        int looks = 0;
        // Asked about every 250 ms: this many looks is far more than one bound.
        EXPECT_EQ(lock->lockUnlessStuck(1s, [&] { return ++looks > 120; }), platform::LockWaitEnd::Stuck);
        EXPECT_EQ(lock->stuckHolding().pid, stopped.pid);
        ::kill(stopped.pid, SIGKILL);
        ASSERT_EQ(::waitpid(stopped.pid, &status, 0), stopped.pid);
        fs::remove(marker);
    }
}

// A process given the id of an earlier holder that was judged stuck (as ids come round again, or
// in another pid namespace) is another holder: its holding gets a bound of its own, though it
// marks its holding at the very place the stuck one did. A holder the system does not name to
// this process (one outside its pid namespace) is judged as well as can be and said as such.
// Shown in a pid namespace of the test's own, where the next process's id can be chosen.
TEST_F(NamedLockTest, InAPidNamespaceANewProcessOnAStuckOnesIdIsANewHolderAndAnUnseenOneIsSaid) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace";
    const fs::path cfg = root_ / "line.cfg";
    std::ofstream(cfg) << "[VENDOR]\n";
    const auto lockOf = [&] { return platform::NamedLock::beside(cfg, "SlotSnMutex", platform::LockAccess::Writers); };
    ASSERT_TRUE(lockOf()->try_lock());  // its file made

    enum Outcome { kPassed, kFirstNotStuck, kNotReused, kSecondEnded, kUnseenNotStuck, kUnseenNamed, kNoNamespace = 77 };
    int outsideHeld[2];
    ASSERT_EQ(::pipe(outsideHeld), 0);
    // A holder, forked from the namespace's first process (which has no other threads): takes
    // the lock, marking it as every holding is marked, and keeps it.
    const auto holds = [&] {
        auto lock = lockOf();
        lock->lock();
        (void)lock.release();
        return true;
    };
    const auto scenario = [&]() -> int {
        int release[2];
        if (::pipe(release) != 0) return kNoNamespace;
        const auto letGoWhenTold = [&] {
            char byte = 0;
            if (::read(release[0], &byte, 1) == 1) ::_exit(0);
        };
        std::optional<platform::test_support::HoldingProcess> holder(std::in_place, holds);
        const pid_t first = holder->pid();
        ::kill(first, SIGSTOP);
        // Judged stuck after the bound the next wait has too, which a wait for the same holding
        // would then end at once.
        if (lockOf()->lockUnlessStuck(2s) != platform::LockWaitEnd::Stuck) return kFirstNotStuck;
        holder.reset();  // killed
        {
            std::ofstream lastPid("/proc/sys/kernel/ns_last_pid");
            lastPid << first - 1;
        }
        holder.emplace(holds, letGoWhenTold);
        if (holder->pid() != first) return kNotReused;
        int looks = 0;
        const auto end = lockOf()->lockUnlessStuck(2s, [&] {
            if (++looks == 2) [[maybe_unused]] const auto written = ::write(release[1], "x", 1);
            return false;
        });
        if (end != platform::LockWaitEnd::Taken) return kSecondEnded;

        // The counter's lock, held by a process outside the namespace.
        char byte = 0;
        if (::read(outsideHeld[0], &byte, 1) != 1) return kUnseenNotStuck;
        const auto counter = platform::NamedLock::beside(cfg, "SerialNoMutex", platform::LockAccess::Writers);
        if (counter->lockUnlessStuck(300ms) != platform::LockWaitEnd::Stuck) return kUnseenNotStuck;
        if (platform::describeHolding(counter->stuckHolding()) != "a process the system does not name to this user")
            return kUnseenNamed;
        return kPassed;
    };
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(kNoNamespace);
        const pid_t init = ::fork();
        if (init == 0) {
            if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) ::_exit(kNoNamespace);
            ::_exit(scenario());
        }
        // This process stays outside the namespace its children are in.
        const auto counter = platform::NamedLock::beside(cfg, "SerialNoMutex", platform::LockAccess::Writers);
        counter->lock();
        [[maybe_unused]] const auto written = ::write(outsideHeld[1], "x", 1);
        int status = 0;
        ::waitpid(init, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100);
    }
    ::close(outsideHeld[0]);
    ::close(outsideHeld[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int outcome = WEXITSTATUS(status);
    if (outcome == kNoNamespace) GTEST_SKIP() << "no pid namespace can be made here";
    EXPECT_NE(outcome, kFirstNotStuck) << "the stopped holder was not judged stuck";
    EXPECT_NE(outcome, kNotReused) << "the id was not given again";
    EXPECT_NE(outcome, kSecondEnded) << "the new holder was taken for the stuck one";
    EXPECT_NE(outcome, kUnseenNotStuck) << "a holder outside the namespace was not judged stuck";
    EXPECT_NE(outcome, kUnseenNamed) << "a holder outside the namespace was not said as unnamed";
    EXPECT_EQ(outcome, kPassed);
}

// This process is stopped (SIGSTOP) for longer than the bound while its threads wait for a
// holding of its own, and continued: none of them judges that holding stuck for the time the
// process did not run, and each takes the lock once it is let go of.
TEST_F(NamedLockTest, AProcessStoppedAndContinuedFailsNoneOfItsOwnWaits) {
    const fs::path cfg = root_ / "line.cfg";
    std::ofstream(cfg) << "[VENDOR]\n";
    const auto lockOf = [&] { return platform::NamedLock::beside(cfg, "SlotSnMutex", platform::LockAccess::Writers); };
    constexpr int kWaiters = 6;
    constexpr auto kBound = 1s;
    const auto holder = lockOf();
    holder->lock();
    std::atomic<bool> continued{false};
    std::vector<std::atomic<int>> asked(kWaiters), askedAfter(kWaiters);
    std::vector<std::atomic<bool>> ended(kWaiters);
    std::vector<platform::LockWaitEnd> ends(kWaiters, platform::LockWaitEnd::Stopped);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, i] {
            const auto lock = lockOf();
            ends[i] = lock->lockUnlessStuck(kBound, [&] {
                ++asked[i];
                if (continued) ++askedAfter[i];
                return false;
            });
            if (ends[i] == platform::LockWaitEnd::Taken) lock->unlock();
            ended[i] = true;
        });
    }
    const auto every = [&](const std::function<bool(int)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        const auto all = [&] {
            for (int i = 0; i < kWaiters; ++i)
                if (!done(i)) return false;
            return true;
        };
        while (!all() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        return all();
    };
    ASSERT_TRUE(every([&](int i) { return asked[i] > 0; })) << "the waits never began";

    // Stopped for three bounds, and continued.
    ASSERT_TRUE(platform::test_support::stopThisProcessFor(std::chrono::seconds(3)));
    continued = true;

    // Every wait has looked at the holding again since (or ended) before it is let go of.
    every([&](int i) { return askedAfter[i] >= 2 || ended[i]; });
    holder->unlock();
    for (auto& waiter : waiters) waiter.join();
    for (int i = 0; i < kWaiters; ++i) EXPECT_EQ(ends[i], platform::LockWaitEnd::Taken) << "waiter " << i;
}

// Where this process cannot mark a holding (a process of its own user has locked the file the
// marks stand on), the holding says so, naming what stands in the mark's way; once that is gone
// the next holding is marked again.
TEST_F(NamedLockTest, AHoldingWhoseMarkCannotBePutSaysWhatStandsInItsWay) {
    const fs::path cfg = root_ / "line.cfg";
    std::ofstream(cfg) << "[VENDOR]\n";
    const auto lock = platform::NamedLock::beside(cfg, "SlotSnMutex", platform::LockAccess::Writers);
    ASSERT_TRUE(lock->try_lock());
    EXPECT_EQ(lock->markProblem(), "");
    lock->unlock();
    const int marks = platform::test_support::holdingMarksFile();  // made by the first holding
    ASSERT_GE(marks, 0) << "no file of marks";
    {
        // A forked process has the file open too, and locks all of it for writing.
        platform::test_support::MarkBlockingProcess blocker(marks);
        ASSERT_TRUE(blocker.holds());
        ASSERT_TRUE(lock->try_lock());
        EXPECT_NE(lock->markProblem().find("a lock of "), std::string::npos) << lock->markProblem();
        EXPECT_NE(lock->markProblem().find("process " + std::to_string(blocker.pid()) + " of user"), std::string::npos)
            << lock->markProblem();
        lock->unlock();
    }
    ASSERT_TRUE(lock->try_lock());
    EXPECT_EQ(lock->markProblem(), "");
    lock->unlock();
}

}  // namespace
