// Waits for a lock that others take in turn, each holding for a bounded time: a queue of turns,
// of this process or another, is waited out however long it is; a holding kept past its bound
// (its holder stopped or hung) ends the wait, and every later wait for it at once. As the system
// lists the locks here and as other file systems (btrfs) list them.
#include "platform/named_lock.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "lock_holding_process.h"
#include "named_lock_fixture.h"
#include "platform/holding_tags.h"
#include "platform/lock_file.h"
#include "platform/lock_holder.h"
#include "platform/proc_lock_line.h"

using namespace named_lock_test;
using platform::test_support::flockedOn;
using platform::test_support::HoldingProcess;

namespace {

// Forks a process that makes a pid namespace of its own (and a mount namespace) and runs `first`
// as that namespace's first process, with a /proc of the namespace mounted with `procOptions`;
// the forked process stays outside, runs `outside` (given the first process's id as it numbers
// it) and ends with the first process's exit code, or kNoNamespace when no such namespace can be
// made here. Answers the forked process's id.
constexpr int kNoNamespace = 77;
pid_t startPidNamespace(const std::function<int()>& first, const char* procOptions,
                        const std::function<void(pid_t)>& outside = {}) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(kNoNamespace);
        const pid_t init = ::fork();
        if (init == 0) {
            if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, procOptions) != 0) ::_exit(kNoNamespace);
            ::_exit(first());
        }
        if (outside) outside(init);
        int status = 0;
        ::waitpid(init, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100);
    }
    return child;
}

// Runs `scenario` as startPidNamespace does and answers its exit code (kNoNamespace as there).
int inPidNamespace(const std::function<int()>& scenario, const char* procOptions,
                   const std::function<void()>& outside = {}) {
    const pid_t child = startPidNamespace(scenario, procOptions, [&](pid_t) {
        if (outside) outside();
    });
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A process of `user`'s, as HoldingProcess makes it, in a pid namespace of its own (a station run
// in a container), where its id is `idThere`. Killed with its namespace when the object goes.
class HoldingProcessInPidNamespace {
public:
    HoldingProcessInPidNamespace(const platform::test_support::OtherUser& user, pid_t idThere,
                                 const std::function<bool()>& take, const std::function<void()>& meanwhile = {}) {
        int first[2], held[2];
        if (::pipe(first) != 0) return;
        if (::pipe(held) != 0) {
            ::close(first[0]);
            ::close(first[1]);
            return;
        }
        outside_ = startPidNamespace(
            [&] {
                {
                    std::ofstream lastPid("/proc/sys/kernel/ns_last_pid");
                    lastPid << idThere - 1;
                }
                const HoldingProcess holder(user, take, meanwhile);
                const char holds = holder.holds() && holder.pid() == idThere ? 1 : 0;
                if (::write(held[1], &holds, 1) != 1) return 1;
                for (;;) ::pause();
            },
            nullptr, [&](pid_t init) { [[maybe_unused]] const auto written = ::write(first[1], &init, sizeof init); });
        ::close(first[1]);
        ::close(held[1]);
        char holds = 0;
        made_ = ::read(first[0], &first_, sizeof first_) == static_cast<ssize_t>(sizeof first_);
        holds_ = made_ && ::read(held[0], &holds, 1) == 1 && holds == 1;
        ::close(first[0]);
        ::close(held[0]);
        if (holds_) pid_ = childOf(first_);
    }
    ~HoldingProcessInPidNamespace() {
        if (first_ > 0) ::kill(first_, SIGKILL);
        if (outside_ > 0) ::waitpid(outside_, nullptr, 0);
    }
    HoldingProcessInPidNamespace(const HoldingProcessInPidNamespace&) = delete;
    HoldingProcessInPidNamespace& operator=(const HoldingProcessInPidNamespace&) = delete;

    // Whether the namespace could be made here.
    bool made() const { return made_; }
    bool holds() const { return holds_ && pid_ > 0; }
    // Its id as this process's namespace numbers it.
    pid_t pid() const { return pid_; }

private:
    // The child of `parent` (the namespace's first process has one), as this namespace numbers it.
    static pid_t childOf(pid_t parent) {
        std::error_code ec;
        for (const auto& process : fs::directory_iterator("/proc", ec)) {
            std::ifstream status(process.path() / "status");
            for (std::string line; std::getline(status, line);)
                if (line == "PPid:\t" + std::to_string(parent)) return static_cast<pid_t>(std::stol(process.path().filename()));
        }
        return -1;
    }

    pid_t outside_ = -1;
    pid_t first_ = -1;
    pid_t pid_ = -1;
    bool made_ = false;
    bool holds_ = false;
};

// A wait for a lock whose holder is stopped (SIGSTOP) ends at its bound, naming the holder, also
// where the system lists the lock file under another device than stat() gives (btrfs); it ends at
// the caller's stop; a holder that lets go in time hands it over.
TEST_F(NamedLockTest, AWaitUnlessStuckEndsAtItsBoundOrStopOrTakesTheLock) {
    const fs::path cfg = root_ / "line.cfg";
    std::ofstream(cfg) << "[VENDOR]\n";
    for (const Listing how : {Listing::AsStatGives, Listing::UnderAnotherDevice}) {
        SCOPED_TRACE(describe(how));
        const fs::path heldSign = root_ / "held";
        auto holder = runHelperIn(runtime_, {"--beside", cfg.string(), "--writers"},
                                  {"hold", "SlotSnMutex", heldSign.string()}, platform::ProcessOptions::noWait());
        ASSERT_TRUE(holder.started) << holder.error;
        ASSERT_TRUE(appears(heldSign)) << "the helper never took the lock";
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
        fs::remove(heldSign);
    }
}

// The slots of one program take the lock in turn, each keeping it a while (a slow serial-number
// write): all of them together keep it well past the bound, yet no wait ends stuck, since each
// turn is a holding of its own, however the system lists the lock file. A thread of the same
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
// the bound: a wait behind them takes the lock, however the system lists the lock file. Each turn
// ends at the wait's next question (a look apart, 250 ms), so it sees every one.
TEST_F(NamedLockTest, AWaitUnlessStuckOutlastsAQueueOfAnotherProcess) {
    const fs::path cfg = root_ / "line.cfg";
    std::ofstream(cfg) << "[VENDOR]\n";
    for (const Listing how : kListings) {
        SCOPED_TRACE(describe(how));
        const ListedLocks listed(how, cfg);
        const auto lock = platform::NamedLock::beside(cfg, "SlotSnMutex", platform::LockAccess::Writers);
        expectQueueWaitedOut(*lock, {"--beside", cfg.string(), "--writers"}, 8, 1s);
    }
}

// A holder whose turns are shorter than a look is seen in a new turn at every look, never twice in
// one: a look that catches it between two turns (the lock held, no tag put yet) is of its last
// turn, not of the first one the wait saw, however long ago that was.
TEST_F(NamedLockTest, ALookBetweenTwoTurnsIsNoHoldingKeptPastItsBound) {
    const fs::path cfg = root_ / "line.cfg";
    std::ofstream(cfg) << "[VENDOR]\n";
    const fs::path lockFile = madeLockFile(cfg, "SlotSnMutex");
    // Past one look's time (below 2 s, its pauses counted at 1 s at most), so only a turn seen
    // bounds ago can be judged stuck; ended by a new turn at every look's question (250 ms apart),
    // the first turn is past it after this many.
    constexpr auto kBound = 2100ms;
    constexpr int kTurns = 10;
    int go[2], done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    int fd = -1;
    platform::HoldingTag tag;
    int turns = 1;
    // Only system calls and the tags in the holder: the test process has threads.
    HoldingProcess holder(
        [&] {
            fd = flockedOn(lockFile);
            return fd >= 0 && (tag = platform::tagHolding(fd)).byte >= 0;
        },
        [&] {
            char byte = 0;
            if (::read(go[0], &byte, 1) != 1) ::_exit(1);
            // The next turn's tag, the lock kept; after the last, none: between two turns.
            const platform::HoldingTag next = ++turns <= kTurns ? platform::tagHolding(fd) : platform::HoldingTag{};
            platform::untagHolding(tag);
            tag = next;
            if (::write(done[1], &byte, 1) != 1) ::_exit(1);
        });
    ASSERT_TRUE(holder.holds());
    int asked = 0;
    const auto nextTurn = [&] {
        char byte = 1;
        if (++asked > kTurns) return true;  // a look between two turns was had: enough
        return ::write(go[1], &byte, 1) != 1 || ::read(done[0], &byte, 1) != 1;
    };
    EXPECT_EQ(platform::NamedLock::beside(cfg, "SlotSnMutex", platform::LockAccess::Writers)
                  ->lockUnlessStuck(kBound, nextTurn),
              platform::LockWaitEnd::Stopped);
    EXPECT_GT(asked, kTurns);
    for (int end : {go[0], go[1], done[0], done[1]}) ::close(end);
}

// A holding kept past its bound (its holder stopped, whether it tags its holdings or not) ends
// every later wait for it at once, not each after a bound of its own (a station's drives one
// bound apart); a wait for a holding of another holder gets its own bound.
TEST_F(NamedLockTest, AHoldingKeptPastItsBoundEndsLaterWaitsForItAtOnce) {
    const fs::path cfg = root_ / "line.cfg";
    std::ofstream(cfg) << "[VENDOR]\n";
    const auto lockOf = [&] { return platform::NamedLock::beside(cfg, "SerialNoMutex", platform::LockAccess::Writers); };
    const fs::path lockFile = lockOf()->filePath();
    ASSERT_TRUE(lockOf()->try_lock());  // its file made
    const auto tagged = [&] {
        const int fd = flockedOn(lockFile);
        if (fd < 0) return false;
        platform::tagHolding(fd);
        return true;
    };
    const auto untagged = [&] { return flockedOn(lockFile) >= 0; };
    const struct {
        const char* what;
        std::function<bool()> take;
        Listing how;
        bool tags;
    } cases[] = {
        {"a program's holding", tagged, Listing::AsStatGives, true},
        {"a program's holding, listed as btrfs lists it", tagged, Listing::UnderAnotherDevice, true},
        {"another program's flock", untagged, Listing::AsStatGives, false},
        {"another program's flock, listed as btrfs lists it", untagged, Listing::UnderAnotherDevice, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ListedLocks listed(c.how, cfg);
        std::optional<HoldingProcess> holder(std::in_place, c.take);
        ASSERT_TRUE(holder->holds());
        ASSERT_EQ(::kill(holder->pid(), SIGSTOP), 0);
        const auto first = lockOf();
        EXPECT_EQ(first->lockUnlessStuck(300ms), platform::LockWaitEnd::Stuck);
        // A holder that tags none of its holdings is said as such.
        EXPECT_EQ(platform::holdingAdvice(first->stuckHolding()).find("tags none") == std::string::npos, c.tags)
            << platform::holdingAdvice(first->stuckHolding());
        int looks = 0;
        const auto counted = [&] { return ++looks, false; };
        EXPECT_EQ(lockOf()->lockUnlessStuck(300ms, counted), platform::LockWaitEnd::Stuck);
        EXPECT_EQ(looks, 1) << "a later wait waited a bound of its own";

        // The stuck one gone (killed), another holds: a wait for it looks until its own bound is
        // spent. A look can take longer than that bound on a loaded machine, so each try is made
        // on a holder of its own until one looks more than once; one taken for the stuck holding
        // ends at its first look in every try.
        for (int tries = 0; tries < 20; ++tries) {
            holder.emplace(c.take);
            ASSERT_TRUE(holder->holds());
            looks = 0;
            EXPECT_EQ(lockOf()->lockUnlessStuck(300ms, counted), platform::LockWaitEnd::Stuck);
            if (looks > 1) break;
        }
        EXPECT_GT(looks, 1) << "another holding taken for the one judged stuck";
    }

    // A station's drives come to the lock seconds apart: a holding that is not told from the next
    // (its holder tags none) still ends at once a wait that comes within a bound of the last look.
    const ListedLocks listed(Listing::AsStatGives, cfg);
    HoldingProcess holder(untagged);
    ASSERT_TRUE(holder.holds());
    ASSERT_EQ(::kill(holder.pid(), SIGSTOP), 0);
    constexpr auto kBound = 3s;
    EXPECT_EQ(lockOf()->lockUnlessStuck(kBound), platform::LockWaitEnd::Stuck);
    std::this_thread::sleep_for(2500ms);
    int looks = 0;
    EXPECT_EQ(lockOf()->lockUnlessStuck(kBound, [&] { return ++looks, false; }), platform::LockWaitEnd::Stuck);
    EXPECT_EQ(looks, 1) << "a wait that came seconds later waited a bound of its own";
}

// The system's list of locks is read in pieces while locks come and go, so a look may leave the
// holder's lock out (or show it twice). A holding is taken for another only when two looks in a
// row see that one: a stopped holder left out of every third look is judged stuck at its bound,
// and named, all the same.
TEST_F(NamedLockTest, ALookThatLeavesTheHolderOutStartsNoNewBound) {
    const fs::path cfg = root_ / "line.cfg";
    std::ofstream(cfg) << "[VENDOR]\n";
    const fs::path lockFile = madeLockFile(cfg, "SlotSnMutex");
    HoldingProcess holder([&] { return flockedOn(lockFile) >= 0; });
    ASSERT_TRUE(holder.holds());
    ASSERT_EQ(::kill(holder.pid(), SIGSTOP), 0);
    struct stat info {};
    ASSERT_EQ(::stat(lockFile.c_str(), &info), 0);
    auto listed = std::make_shared<std::atomic<int>>(0);
    platform::detail::setListingView([inode = info.st_ino, listed](unsigned&, unsigned&, unsigned long& number, bool inList) {
        if (inList && number == inode && ++*listed % 3 == 0) number += 1ul << 40;
    });
    const auto lock = platform::NamedLock::beside(cfg, "SlotSnMutex", platform::LockAccess::Writers);
    int looks = 0;
    // Asked about every 250 ms: this many looks is far more than one bound.
    EXPECT_EQ(lock->lockUnlessStuck(1s, [&] { return ++looks > 40; }), platform::LockWaitEnd::Stuck);
    platform::detail::setListingView({});
    EXPECT_EQ(lock->stuckHolding().pid, holder.pid());
    EXPECT_GT(*listed, 3) << "the view was not used";
}

// A process that shares the holder's descriptors (made with CLONE_FILES) acts as the holder, and
// may take its tags away: a tag that goes is no new turn. A stopped holder whose tags such a
// process takes away one by one is judged stuck after one bound, not one bound after its last tag.
TEST_F(NamedLockTest, TagsThatGoWhileTheHolderIsStoppedMakeNoNewHolding) {
    const fs::path cfg = root_ / "line.cfg";
    std::ofstream(cfg) << "[VENDOR]\n";
    const fs::path lockFile = madeLockFile(cfg, "SlotSnMutex");
    constexpr int kTags = 8;
    HoldingProcess holder([&] {
        const int fd = flockedOn(lockFile);
        if (fd < 0) return false;
        std::vector<off_t> bytes;
        for (int i = 0; i < kTags; ++i) {
            const platform::HoldingTag tag = platform::tagHolding(fd);
            if (tag.byte < 0) return false;
            bytes.push_back(tag.byte);
        }
        const int tags = platform::test_support::holdingTagsFile(true);
        const pid_t sharer = static_cast<pid_t>(::syscall(SYS_clone, CLONE_FILES | SIGCHLD, 0, nullptr, nullptr, 0));
        if (sharer == 0) {
            // Only system calls: it lets go of one of the holder's tags every 200 ms.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (const off_t byte : bytes) {
                const struct timespec pause {0, 200'000'000};
                ::nanosleep(&pause, nullptr);
                struct flock tag {};
                tag.l_type = F_UNLCK;
                tag.l_whence = SEEK_SET;
                tag.l_start = byte;
                tag.l_len = 1;
                ::fcntl(tags, F_SETLK, &tag);
            }
            for (;;) ::pause();
        }
        return sharer > 0;
    });
    ASSERT_TRUE(holder.holds());
    ASSERT_EQ(::kill(holder.pid(), SIGSTOP), 0);
    EXPECT_EQ(platform::NamedLock::beside(cfg, "SlotSnMutex", platform::LockAccess::Writers)->lockUnlessStuck(600ms),
              platform::LockWaitEnd::Stuck);
    int standing = 0;
    for (const auto& line : platform::detail::listedLocks())
        if (line.kind == "POSIX" && line.pid == holder.pid()) ++standing;
    EXPECT_GT(standing, 0) << "judged stuck only once every tag was gone";
}

// A flock handed to a process with its descriptor (a child that inherited it, the taker having
// ended or closed its own) is that process's, however the system lists the lock file: it is named
// to those shown its descriptors (root, its user), with the one that took the lock; another user
// is told of the taker what is known (ended, or running), and that a process it started may hold
// it. This program's own lock kept by a child after the program let go of it is the child's too.
TEST_F(NamedLockTest, AFlockHandedOnWithItsDescriptorIsNamedByTheProcessThatHoldsIt) {
    const fs::path cfg = root_ / "line.cfg";
    std::ofstream(cfg) << "[VENDOR]\n";
    const auto lockOf = [&] { return platform::NamedLock::beside(cfg, "SlotSnMutex"); };
    const fs::path lockFile = madeLockFile(cfg, "SlotSnMutex", platform::LockAccess::Readers);
    const auto holding = [&] {
        const int fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
        const platform::LockHolding seen = platform::lockFileHolding(fd);
        ::close(fd);
        return seen;
    };

    // A process takes the lock and starts a child, then ends, or closes its descriptor and runs on.
    const struct {
        const char* what;
        bool runsOn;
    } takers[] = {{"the taker ends", false}, {"the taker closes its descriptor and runs on", true}};
    for (const auto& t : takers) {
        for (const Listing how : {Listing::AsStatGives, Listing::UnderAnotherDevice}) {
            SCOPED_TRACE(std::string(t.what) + ", " + describe(how));
            const ListedLocks listed(how, cfg);
            int told[2];
            ASSERT_EQ(::pipe(told), 0);
            const pid_t taker = ::fork();
            if (taker == 0) {
                const int fd = flockedOn(lockFile);
                if (fd < 0) ::_exit(1);
                const pid_t heir = ::fork();
                if (heir == 0) {
                    for (;;) ::pause();
                }
                if (t.runsOn) ::close(fd);
                if (::write(told[1], &heir, sizeof heir) != sizeof heir) ::_exit(1);
                while (t.runsOn) ::pause();
                ::_exit(0);
            }
            pid_t heir = 0;
            ASSERT_EQ(::read(told[0], &heir, sizeof heir), static_cast<ssize_t>(sizeof heir));
            ::close(told[0]);
            ::close(told[1]);
            if (!t.runsOn) {
                ASSERT_EQ(::waitpid(taker, nullptr, 0), taker);
            }
            const platform::LockHolding seen = holding();
            EXPECT_EQ(seen.pid, heir);
            EXPECT_EQ(seen.takenBy, taker);
            EXPECT_NE(platform::describeHolding(seen).find("process " + std::to_string(heir) + " of user"), std::string::npos)
                << platform::describeHolding(seen);
            EXPECT_NE(platform::describeHolding(seen).find("inherited from process " + std::to_string(taker)),
                      std::string::npos)
                << platform::describeHolding(seen);
            if (::geteuid() == 0) {
                // Another user is shown neither process's descriptors: the taker is named, with
                // what may hold the lock through it.
                fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                                fs::perm_options::replace);
                const int said = platform::test_support::runAs({60091, 60091}, [&] {
                    const platform::LockHolding other = holding();
                    const std::string text = platform::describeHolding(other), advice = platform::holdingAdvice(other);
                    const std::string pid = std::to_string(taker);
                    if (t.runsOn)
                        return other.pid == taker && text.find("process " + pid + " of user") != std::string::npos &&
                                       advice.find("; if it runs on, a process it started may hold the lock through a "
                                                   "descriptor it handed on") != std::string::npos
                                   ? 0
                                   : 1;
                    return other.pid == taker && other.handedOn && text == "process " + pid + ", which has ended since" &&
                                   advice.find("a process it started (or handed its descriptor to) holds the lock") !=
                                       std::string::npos
                               ? 0
                               : 1;
                });
                EXPECT_EQ(said, 0) << "said otherwise to another user";
            }
            ::kill(heir, SIGKILL);
            if (t.runsOn) {
                ::kill(taker, SIGKILL);
                ASSERT_EQ(::waitpid(taker, nullptr, 0), taker);
            }
            // The heir is reaped by whoever adopted it.
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (platform::lockFileTaken(lockFile) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
        }
    }

    // This program's own, kept by a child it started while it held it.
    const auto lock = lockOf();
    ASSERT_TRUE(lock->try_lock());
    {
        HoldingProcess child([] { return true; });
        ASSERT_TRUE(child.holds());
        lock->unlock();
        const platform::LockHolding kept = holding();
        EXPECT_EQ(kept.by, platform::LockHolding::By::Process);
        EXPECT_EQ(kept.pid, child.pid());
        EXPECT_EQ(kept.takenBy, ::getpid());
        EXPECT_NE(platform::describeHolding(kept).find("shares with this program"), std::string::npos)
            << platform::describeHolding(kept);
    }
}

// Another member of the config's group opens the lock file (as the group may) and puts locks of
// its own in it: at the byte an earlier version tagged holdings at, over the whole file, two
// that come and go every 100 ms, or tags of this very lock file on a file of its own. None of
// them counts: a queue of another station's holdings, longer in all than the bound, is waited
// out, and a stopped holder is judged stuck (not waited for without end).
TEST_F(NamedLockTest, AnotherUsersLocksInTheLockFileNeitherFailAQueueNorHideAStoppedHolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to lock as another user";
    constexpr unsigned kGroup = 60060;
    const platform::test_support::OtherUser member{60061, kGroup};
    const fs::path cfg = groupConfig(kGroup);
    ASSERT_FALSE(HasFailure());
    const auto lockOf = [&] { return platform::NamedLock::beside(cfg, "SlotSnMutex", platform::LockAccess::Writers); };
    const fs::path lockFile = lockOf()->filePath();
    ASSERT_TRUE(lockOf()->try_lock());  // its file made, the group's to open

    constexpr off_t kOldTagByte = off_t(1) << 32;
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
    platform::test_support::ForgedTags forged(fd);
    const struct {
        const char* what;
        std::function<bool()> take;
        std::function<void()> meanwhile;
    } cases[] = {
        {"a read lock at the byte an earlier version tagged at",
         [&] { return opened() && setLock(fd, F_OFD_SETLK, F_RDLCK, kOldTagByte, 1); }, {}},
        {"a write lock over the whole file", [&] { return opened() && setLock(fd, F_OFD_SETLK, F_WRLCK, 0, 0); }, {}},
        {"a write lock of its process from the old tags on", [&] { return opened() && setLock(fd, F_SETLK, F_WRLCK, kOldTagByte, 0); }, {}},
        {"two locks taking turns every 100 ms", [&] { return opened() && setLock(fd, F_OFD_SETLK, F_RDLCK, kOldTagByte, 1); },
         [&] {
             ++turn;
             setLock(fd, F_OFD_SETLK, F_RDLCK, kOldTagByte + (turn % 2), 1);
             setLock(fd, F_OFD_SETLK, F_UNLCK, kOldTagByte + 1 - (turn % 2), 1);
             every100ms();
         }},
        {"tags of this lock file, put and taken away every 100 ms", [&] { return opened() && forged.first(); },
         [&] { forged.next(); }},
    };
    const std::vector<std::string> beside = {"--beside", cfg.string(), "--writers"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::test_support::HoldingProcess other(member, c.take, c.meanwhile);
        ASSERT_TRUE(other.holds());

        // Another station's drives take the lock one after another, longer in all than the bound:
        // each turn ends at the wait's next question, a look (250 ms) apart.
        const fs::path heldSign = root_ / "held";
        const auto lock = lockOf();
        expectQueueWaitedOut(*lock, beside, 8, 1s);
        int status = 0;

        // A station stopped while it holds the lock.
        auto stopped = runHelperIn(runtime_, beside, {"hold", "SlotSnMutex", heldSign.string()},
                                   platform::ProcessOptions::noWait());
        ASSERT_TRUE(stopped.started) << stopped.error;
        ASSERT_TRUE(appears(heldSign)) << "the station never took the lock";
        ASSERT_EQ(::kill(stopped.pid, SIGSTOP), 0);
        int looks = 0;
        // Asked about every 250 ms: this many looks is far more than one bound.
        EXPECT_EQ(lock->lockUnlessStuck(1s, [&] { return ++looks > 120; }), platform::LockWaitEnd::Stuck);
        EXPECT_EQ(lock->stuckHolding().pid, stopped.pid);
        ::kill(stopped.pid, SIGKILL);
        ASSERT_EQ(::waitpid(stopped.pid, &status, 0), stopped.pid);
        fs::remove(heldSign);
    }
}

// On btrfs the system lists the files of every subvolume under one device, and inode numbers repeat
// from one subvolume to the next: a user in no group of the line's makes a file of its own with
// the lock file's number, holds a flock on it, and puts tags of the lock file (whose numbers
// anyone can compute) on a file of its own, anew every 100 ms. Its file is never taken for the
// lock file: another member, shown neither process's descriptors, waits out a queue of the
// holder's turns longer than the bound, and judges a stopped holder stuck and names it, as root
// does (the holder's stamp on the lock file tells them apart); so too where the holder runs in a
// pid namespace of its own with the outsider's id there. A holder that stamps nothing (a plain
// flock) and the outsider cannot be told apart: the wait says so, and goes on.
TEST_F(NamedLockTest, AnotherUsersFileOfTheLockFilesNumberIsNeverTakenForItsHolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to lock as other users";
    using platform::test_support::OtherUser;
    constexpr unsigned kGroup = 60070;
    const OtherUser holderUser{60071, kGroup}, member{60072, kGroup}, outsider{60073, 60079};
    const fs::path cfg = groupConfig(kGroup);
    ASSERT_FALSE(HasFailure());
    const auto lockOf = [&] { return platform::NamedLock::beside(cfg, "SlotSnMutex", platform::LockAccess::Writers); };
    const fs::path lockFile = lockOf()->filePath();
    ASSERT_TRUE(lockOf()->try_lock());  // its file made, the group's alone
    const fs::path outsiders = root_ / "outsider";
    ASSERT_NO_FATAL_FAILURE(makeUsersFolder(outsiders, outsider.uid, outsider.gid));
    const fs::path sameNumber = outsiders / "same-number";
    std::ofstream(sameNumber).close();
    ASSERT_EQ(::chown(sameNumber.c_str(), outsider.uid, outsider.gid), 0);
    const ListedLocks listed(Listing::UnderAnotherDevice, cfg, {{lockFile, sameNumber}});

    // The outsider: the lock file's numbers known (a descriptor that lets it read nothing), its
    // own file of that number held.
    const int numbers = ::open(lockFile.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(numbers, 0);
    platform::test_support::ForgedTags forged(numbers);
    platform::test_support::HoldingProcess other(
        outsider,
        [&] {
            return flockedOn(sameNumber) >= 0 && forged.first();
        },
        [&] { forged.next(); });
    ::close(numbers);
    ASSERT_TRUE(other.holds());

    // How a wait as `who` (root: here) ended: 0 taken, 1 stuck on `holder`, 2 stuck on another,
    // 3 stopped; 10 more where it said that it cannot tell the holders apart.
    enum { kTaken, kStuckOnHolder, kStuckOnAnother, kStopped, kUntold = 10 };
    // Asked about every 250 ms at most: `looks` stands for about a quarter as many seconds.
    const auto waitAs = [&](const OtherUser* who, pid_t holder, std::chrono::milliseconds bound, int looks) {
        const auto wait = [&] {
            const auto lock = lockOf();
            int asked = 0;
            bool untold = false;
            const auto end = lock->lockUnlessStuck(
                bound, [&] { return ++asked > looks; },
                [&](const platform::LockHolding& holding) {
                    const std::string text = platform::describeHolding(holding);
                    untold = text.find(std::to_string(holder)) != std::string::npos &&
                             text.find(std::to_string(other.pid())) != std::string::npos &&
                             text.find("cannot tell") != std::string::npos;
                });
            int outcome = kStopped;
            if (end == platform::LockWaitEnd::Taken) outcome = kTaken, lock->unlock();
            if (end == platform::LockWaitEnd::Stuck) {
                const platform::LockHolding judged = lock->stuckHolding();
                const bool named = platform::describeHolding(judged).find("process " + std::to_string(holder) + " of user") !=
                                   std::string::npos;
                outcome = judged.pid == holder && named ? kStuckOnHolder : kStuckOnAnother;
            }
            return outcome + (untold ? kUntold : 0);
        };
        return who ? platform::test_support::runAs(*who, wait) : wait();
    };
    const std::vector<std::string> asHolder = {"--as", "60071:60070", "--beside", cfg.string(), "--writers"};
    const fs::path heldSign = cfg.parent_path() / "held";

    {
        SCOPED_TRACE("a queue of the holder's turns");
        auto station = runHelperIn(runtime_, asHolder, {"turns", "SlotSnMutex", heldSign.string(), "14", "100"},
                                   platform::ProcessOptions::noWait());
        ASSERT_TRUE(station.started) << station.error;
        ASSERT_TRUE(appears(heldSign)) << "the station never took the lock";
        EXPECT_EQ(waitAs(&member, station.pid, 1s, 80), kTaken);
        int status = 0;
        ASSERT_EQ(::waitpid(station.pid, &status, 0), station.pid);
        fs::remove(heldSign);
    }
    {
        SCOPED_TRACE("the holder stopped");
        auto stopped = runHelperIn(runtime_, asHolder, {"hold", "SlotSnMutex", heldSign.string()}, platform::ProcessOptions::noWait());
        ASSERT_TRUE(stopped.started) << stopped.error;
        ASSERT_TRUE(appears(heldSign)) << "the station never took the lock";
        ASSERT_EQ(::kill(stopped.pid, SIGSTOP), 0);
        EXPECT_EQ(waitAs(&member, stopped.pid, 1s, 80), kStuckOnHolder) << "as a member";
        EXPECT_EQ(waitAs(nullptr, stopped.pid, 1s, 80), kStuckOnHolder) << "as root";
        ::kill(stopped.pid, SIGKILL);
        ASSERT_EQ(::waitpid(stopped.pid, nullptr, 0), stopped.pid);
        fs::remove(heldSign);
    }
    {
        // Its stamp names it as every namespace reads it: the outsider, whose id here is the
        // holder's id there, is never taken for it.
        SCOPED_TRACE("a holder in a pid namespace of its own, its id there the outsider's here");
        std::unique_ptr<platform::NamedLock> held;
        int turns = 0;
        const auto take = [&] {
            held = lockOf();
            held->lock();
            return true;
        };
        const auto turnsOf100ms = [&] {
            std::this_thread::sleep_for(100ms);
            held->unlock();
            if (++turns < 14) held->lock();
            else ::pause();
        };
        {
            const HoldingProcessInPidNamespace station(holderUser, other.pid(), take, turnsOf100ms);
            if (!station.made()) GTEST_SKIP() << "no pid namespace can be made here";
            ASSERT_TRUE(station.holds());
            ASSERT_NE(station.pid(), other.pid());
            EXPECT_EQ(waitAs(&member, station.pid(), 1s, 80), kTaken) << "a queue of its turns";
        }
        const HoldingProcessInPidNamespace stopped(holderUser, other.pid(), take);
        ASSERT_TRUE(stopped.holds());
        ASSERT_EQ(::kill(stopped.pid(), SIGSTOP), 0);
        EXPECT_EQ(waitAs(&member, stopped.pid(), 1s, 80), kStuckOnHolder) << "stopped";
    }
    {
        SCOPED_TRACE("a stopped holder that stamps nothing");
        platform::test_support::HoldingProcess plain(holderUser, [&] { return flockedOn(lockFile) >= 0; });
        ASSERT_TRUE(plain.holds());
        ASSERT_EQ(::kill(plain.pid(), SIGSTOP), 0);
        EXPECT_EQ(waitAs(&member, plain.pid(), 300ms, 10), kStopped + kUntold);
    }
}

// A process given the id of an earlier holder that was judged stuck (as ids come round again, or
// in another pid namespace) is another holder: its holding gets a bound of its own, though it
// tags its holding at the very byte the stuck one did. A holder the system does not name to
// this process (one outside its pid namespace) is judged as well as can be and said as such.
// Shown in a pid namespace of the test's own, where the next process's id can be chosen.
TEST_F(NamedLockTest, InAPidNamespaceANewProcessOnAStuckOnesIdIsANewHolderAndAnUnseenOneIsSaid) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace";
    const fs::path cfg = root_ / "line.cfg";
    std::ofstream(cfg) << "[VENDOR]\n";
    const auto lockOf = [&] { return platform::NamedLock::beside(cfg, "SlotSnMutex", platform::LockAccess::Writers); };
    ASSERT_TRUE(lockOf()->try_lock());  // its file made

    enum Outcome { kPassed, kFirstNotStuck, kNotReused, kSecondEnded, kUnseenNotStuck, kUnseenNamed };
    int outsideHeld[2];
    ASSERT_EQ(::pipe(outsideHeld), 0);
    // A holder, forked from the namespace's first process (which has no other threads): takes
    // the lock, tagging it as every holding is tagged, and keeps it.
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
    const int outcome = inPidNamespace(scenario, nullptr, [&] {
        // The counter's lock, held outside the namespace until that process ends.
        auto counter = platform::NamedLock::beside(cfg, "SerialNoMutex", platform::LockAccess::Writers);
        counter->lock();
        (void)counter.release();
        [[maybe_unused]] const auto written = ::write(outsideHeld[1], "x", 1);
    });
    ::close(outsideHeld[0]);
    ::close(outsideHeld[1]);
    if (outcome == kNoNamespace) GTEST_SKIP() << "no pid namespace can be made here";
    const char* const failed[] = {"", "the stopped holder was not judged stuck", "the id was not given again",
                                  "the new holder was taken for the stuck one",
                                  "a holder outside the namespace was not judged stuck",
                                  "a holder outside the namespace was not said as unnamed"};
    ASSERT_TRUE(outcome >= 0 && outcome < int(std::size(failed))) << outcome;
    EXPECT_EQ(outcome, kPassed) << failed[outcome];
}

// With /proc mounted hidepid=2 another user's holder is not shown to the waiter: neither its
// start nor its state. A stopped one is said as one of another user that this user cannot see,
// with whom to ask, never as ended; and a process given its id next (as ids come round), taking
// the lock for the first time, is another holder with a bound of its own, though it tags its
// turn as the first did and its start cannot be read either. Shown in a pid namespace of the
// test's own, with a /proc of its own.
TEST_F(NamedLockTest, AHolderThisUserCannotSeeIsSaidAsSuchAndNoneIsTakenForItByItsIdAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace and other users";
    using platform::test_support::OtherUser;
    constexpr unsigned kGroup = 60080;
    const OtherUser holderUser{60081, kGroup}, waiterUser{60082, kGroup};
    const fs::path cfg = groupConfig(kGroup);
    ASSERT_FALSE(HasFailure());
    const auto lockOf = [&] { return platform::NamedLock::beside(cfg, "SlotSnMutex", platform::LockAccess::Writers); };
    ASSERT_TRUE(lockOf()->try_lock());  // its file made, the group's

    enum Outcome { kPassed, kNotStuck, kSaidOtherwise, kNotReused, kSecondEnded };
    const auto scenario = [&]() -> int {
        int go[2], done[2], release[2];
        if (::pipe(go) != 0 || ::pipe(done) != 0 || ::pipe(release) != 0) return kNoNamespace;
        const auto send = [](int fd, char byte) { return ::write(fd, &byte, 1) == 1; };
        const auto receive = [](int fd) {
            char byte = 0;
            return ::read(fd, &byte, 1) == 1 ? byte : char(-1);
        };
        // The waiter: another member of the group, one process for both waits.
        const pid_t waiter = ::fork();
        if (waiter == 0) {
            const gid_t groups[] = {waiterUser.gid};
            if (::setgroups(1, groups) != 0 || ::setgid(waiterUser.gid) != 0 || ::setuid(waiterUser.uid) != 0) ::_exit(1);
            if (receive(go[0]) != 'g') ::_exit(1);
            const auto first = lockOf();
            if (first->lockUnlessStuck(1s) != platform::LockWaitEnd::Stuck) ::_exit(send(done[1], kNotStuck) ? 0 : 1);
            const platform::LockHolding judged = first->stuckHolding();
            const std::string pid = std::to_string(judged.pid);
            const bool said = platform::describeHolding(judged) ==
                                  "a process of another user that this user cannot see (process " + pid + ")" &&
                              platform::holdingAdvice(judged).find(": ask its user or root to continue it (kill -CONT " + pid) !=
                                  std::string::npos;
            if (!send(done[1], said ? kPassed : kSaidOtherwise) || receive(go[0]) != 'g') ::_exit(1);
            int looks = 0;
            const auto end = lockOf()->lockUnlessStuck(1s, [&] {
                if (++looks == 2) send(release[1], 'x');
                return false;
            });
            ::_exit(send(done[1], end == platform::LockWaitEnd::Taken ? kPassed : kSecondEnded) ? 0 : 1);
        }
        const auto holds = [&] {
            auto lock = lockOf();
            lock->lock();
            (void)lock.release();
            return true;
        };
        const auto letGoWhenTold = [&] {
            if (receive(release[0]) == 'x') ::_exit(0);
        };
        std::optional<platform::test_support::HoldingProcess> holder(std::in_place, holderUser, holds);
        const pid_t first = holder->pid();
        ::kill(first, SIGSTOP);
        if (!send(go[1], 'g')) return kNoNamespace;
        if (const char said = receive(done[0]); said != kPassed) return said;
        holder.reset();  // killed
        {
            std::ofstream lastPid("/proc/sys/kernel/ns_last_pid");
            lastPid << first - 1;
        }
        holder.emplace(holderUser, holds, letGoWhenTold);
        if (holder->pid() != first) return kNotReused;
        if (!send(go[1], 'g')) return kNoNamespace;
        const char second = receive(done[0]);
        ::waitpid(waiter, nullptr, 0);
        return second;
    };
    const int outcome = inPidNamespace(scenario, "hidepid=2");
    if (outcome == kNoNamespace) GTEST_SKIP() << "no pid namespace with a /proc of hidepid=2 can be made here";
    const char* const failed[] = {"", "the stopped holder was not judged stuck", "the holder not shown was said otherwise",
                                  "the id was not given again", "the new holder was taken for the stuck one"};
    ASSERT_TRUE(outcome >= 0 && outcome < int(std::size(failed))) << outcome;
    EXPECT_EQ(outcome, kPassed) << failed[outcome];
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

// Where this process cannot tag a holding (a process of its own user has locked the file the
// tags stand on, through the descriptor it inherited or one it opened anew through /proc), the
// holding says so, naming what stands in its tag's way; once that is gone the next holding is
// tagged again.
TEST_F(NamedLockTest, AHoldingWhoseTagCannotBePutSaysWhatStandsInItsWay) {
    const fs::path cfg = root_ / "line.cfg";
    std::ofstream(cfg) << "[VENDOR]\n";
    const auto lock = platform::NamedLock::beside(cfg, "SlotSnMutex", platform::LockAccess::Writers);
    ASSERT_TRUE(lock->try_lock());
    EXPECT_EQ(lock->tagProblem(), "");
    lock->unlock();
    const int tags = platform::test_support::holdingTagsFile();  // made by the first holding
    ASSERT_GE(tags, 0) << "no file of tags";
    const std::string reopened = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(tags);
    using Blocker = std::shared_ptr<HoldingProcess>;  // deleted as made
    const struct {
        const char* what;
        std::function<Blocker()> start;
    } cases[] = {
        {"a lock of its process", [tags] { return std::make_shared<platform::test_support::TagBlockingProcess>(tags); }},
        {"a lock of a descriptor opened anew, which the system lists without its process", [&reopened] {
             return std::make_shared<HoldingProcess>([&reopened] {
                 const int fd = ::open(reopened.c_str(), O_RDWR | O_CLOEXEC);
                 struct flock all {};
                 all.l_type = F_WRLCK;
                 all.l_whence = SEEK_SET;
                 return fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &all) == 0;
             });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            const Blocker blocker = c.start();
            ASSERT_TRUE(blocker->holds());
            ASSERT_TRUE(lock->try_lock());
            EXPECT_NE(lock->tagProblem().find("a lock of "), std::string::npos) << lock->tagProblem();
            EXPECT_NE(lock->tagProblem().find("process " + std::to_string(blocker->pid()) + " of user"), std::string::npos)
                << lock->tagProblem();
            lock->unlock();
        }
        ASSERT_TRUE(lock->try_lock());
        EXPECT_EQ(lock->tagProblem(), "");
        lock->unlock();
    }
}

}  // namespace
