// The named lock: names as files of the runtime folder, threads and processes excluded, a try
// with a time, and one lock beside a file for every runtime folder and path.
#include "platform/named_lock.h"

#include <atomic>
#include <fstream>
#include <thread>

#include "named_lock_fixture.h"

using namespace named_lock_test;

namespace {

TEST_F(NamedLockTest, NamesBecomeFileNamesInsideTheRuntimeFolder) {
    struct NameCase {
        std::string name;
        std::string file;
    };
    // Letters, digits, '_' and '-' stay as they are; the other bytes in this table become '%' and
    // two upper-case hex digits. The '/' of "../x" is byte 2F, so the name gives %2E%2E%2Fx and no
    // separator or bare ".." is left to lead out of the folder. The name with a NUL passes its
    // length, 3 + 1 + 4 = 8, because a plain C string would end at the NUL.
    const std::vector<NameCase> cases = {
        {"SerialNoMutex", "SerialNoMutex.lock"},
        {"Slot_Sn-Mutex2", "Slot_Sn-Mutex2.lock"},
        {"../x", "%2E%2E%2Fx.lock"},
        {"..", "%2E%2E.lock"},
        {"/etc/passwd", "%2Fetc%2Fpasswd.lock"},
        {R"(Global\Corvane)", "Global%5CCorvane.lock"},
        {"a b", "a%20b.lock"},
        {std::string("nul\0byte", 8), "nul%00byte.lock"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::NamedLock::fileNameFor(c.name), c.file);
        EXPECT_EQ(platform::NamedLock(c.name).filePath().parent_path(), runtime_);
    }
    // Distinct names never share a file, and long names still fit a file name.
    EXPECT_NE(platform::NamedLock::fileNameFor("a/b"), platform::NamedLock::fileNameFor("a_b"));
    // The names differ in their last character alone, so cutting a long name to fit 255 would give
    // both one file.
    const std::string longA(400, 'x'), longB = std::string(399, 'x') + "y";
    EXPECT_LE(platform::NamedLock::fileNameFor(longA).size(), 255u);
    EXPECT_NE(platform::NamedLock::fileNameFor(longA), platform::NamedLock::fileNameFor(longB));
    EXPECT_THROW(platform::NamedLock(""), std::invalid_argument);
}

// Even-numbered threads share one lock object and odd ones make their own of the same name, 8 of
// each, so exclusion is tried within an object as well as between objects.
TEST_F(NamedLockTest, ExcludesThreadsSharingOneObjectOrUsingTheirOwn) {
    platform::NamedLock shared("CounterLock");
    std::atomic<int> holders{0};
    std::atomic<bool> overlap{false};
    std::atomic<long> counter{0};  // read and written apart, so an overlap loses counts
    constexpr int kThreads = 16, kRounds = 200;

    auto work = [&](platform::NamedLock& lock) {
        for (int i = 0; i < kRounds; ++i) {
            std::lock_guard guard(lock);
            // fetch_add returns the count before the increment, so anything but 0 means another
            // thread is inside. The flag is never set back: one overlap fails the test.
            if (holders.fetch_add(1) != 0) overlap = true;
            // The yield between load and store widens the gap: two threads that both read 7 would
            // both store 8.
            long value = counter.load(std::memory_order_relaxed);
            std::this_thread::yield();
            counter.store(value + 1, std::memory_order_relaxed);
            // Must come before the guard lets go at the end of the round, or the next holder could
            // still see 1 and report a false overlap.
            holders.fetch_sub(1);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            if (t % 2 == 0) {
                work(shared);
            } else {
                platform::NamedLock own("CounterLock");
                work(own);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(overlap);
    EXPECT_EQ(counter.load(), long{kThreads} * kRounds);
}

TEST_F(NamedLockTest, TryLockForWaitsItsTimeThenGivesUpOrGetsTheReleasedLock) {
    platform::NamedLock holder("Timed");
    platform::NamedLock other("Timed");
    platform::NamedLock unrelated("Untimed");
    holder.lock();
    // Exclusion goes by lock object: a second one is refused even on the thread that holds the
    // first.
    EXPECT_FALSE(other.try_lock());
    EXPECT_TRUE(unrelated.try_lock());
    unrelated.unlock();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(other.try_lock_for(60ms));
    // Just the lower bound is checked, since a loaded machine may well return late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);

    // Released while the other waits (or before it starts: either way it must get it).
    std::thread waiter([&] { EXPECT_TRUE(other.try_lock_for(60s)); });
    holder.unlock();
    waiter.join();
    // The waiting thread has ended, yet its lock stands: it belongs to the object, not to the
    // thread that took it, so this thread can release it below.
    EXPECT_FALSE(holder.try_lock());
    other.unlock();
    EXPECT_TRUE(holder.try_lock());
    holder.unlock();
}

TEST_F(NamedLockTest, ExcludesAnotherProcess) {
    platform::NamedLock lock("SerialNoMutex");
    lock.lock();
    auto busy = runHelper({"try", "SerialNoMutex"});
    // Checked before the exit code, which tells something once the helper has ended: 3 for a
    // refused lock, 0 for one taken.
    ASSERT_TRUE(busy.finished) << busy.error;
    EXPECT_EQ(busy.exitCode, 3) << "the helper got a lock this process holds";
    lock.unlock();
    auto free = runHelper({"try", "SerialNoMutex"});
    ASSERT_TRUE(free.finished) << free.error;
    EXPECT_EQ(free.exitCode, 0);
}

TEST_F(NamedLockTest, ProcessesAndThreadsCountingUnderTheLockLoseNothing) {
    // The runtime folder's lock among the processes of one runtime folder; the lock kept beside
    // the counter among processes that each run under a runtime folder of their own.
    for (const bool beside : {false, true}) {
        SCOPED_TRACE(beside ? "kept beside the counter" : "in the runtime folder");
        const fs::path counterFile = root_ / (beside ? "beside.txt" : "counter.txt");
        // The temporary stream closes at the end of the statement, so the starting 0 is in the
        // file before a helper reads it.
        std::ofstream(counterFile) << 0 << '\n';
        constexpr int kProcesses = 4, kRounds = 150;

        // Sized up front, so each thread writes an element of its own and none moves meanwhile.
        std::vector<platform::ProcessResult> results(kProcesses);
        std::vector<fs::path> runtimes;
        for (int p = 0; p < kProcesses; ++p)
            runtimes.push_back(beside ? otherRuntime("run" + std::to_string(p)) : runtime_);
        std::vector<std::thread> starters;
        for (int p = 0; p < kProcesses; ++p)
            starters.emplace_back([&, p] {
                std::vector<std::string> options;
                if (beside) options = {"--beside", counterFile.string()};
                results[p] = runHelperIn(runtimes[p], options,
                                         {"count", "SlotSnMutex", counterFile.string(), std::to_string(kRounds)});
            });
        // This process counts along as a fifth competitor, so the lock must hold between it and
        // the helpers too.
        auto lock = beside ? platform::NamedLock::beside(counterFile, "SlotSnMutex")
                           : std::make_unique<platform::NamedLock>("SlotSnMutex");
        for (int i = 0; i < kRounds; ++i) {
            std::lock_guard guard(*lock);
            long value = 0;
            std::ifstream(counterFile) >> value;
            // Both streams are temporaries closed before the guard lets go, so the next holder
            // reads the finished value, not a file just truncated.
            std::ofstream(counterFile, std::ios::trunc) << value + 1 << '\n';
        }
        // Joined before the checks: a failed ASSERT returns from the test, and destroying a
        // joinable thread would end the program.
        for (auto& t : starters) t.join();

        for (const auto& r : results) {
            ASSERT_TRUE(r.finished) << r.error;
            EXPECT_EQ(r.exitCode, 0);
        }
        long total = 0;
        std::ifstream(counterFile) >> total;
        // (4 + 1) * 150 = 750; a smaller total means two holders read the same value.
        EXPECT_EQ(total, long{kProcesses + 1} * kRounds);
    }
}

TEST_F(NamedLockTest, ALockKeptBesideAFileIsOneLockForEveryRuntimeFolderAndPath) {
    const fs::path program = root_ / "program";
    fs::create_directory(program);
    const fs::path cfg = program / "simline.cfg";
    std::ofstream(cfg) << "[VENDOR]\n";
    fs::create_directory_symlink(program, root_ / "link");

    auto lock = platform::NamedLock::beside(cfg, "SerialNoMutex");
    EXPECT_EQ(lock->filePath(), program / ".simline.cfg.SerialNoMutex.lock");
    // Another spelling of the file, through a link, relative or not, names the same lock.
    EXPECT_EQ(platform::NamedLock::beside(root_ / "link" / "simline.cfg", "SerialNoMutex")->filePath(), lock->filePath());
    EXPECT_EQ(platform::NamedLock::beside(program / "." / "simline.cfg", "SerialNoMutex")->filePath(), lock->filePath());
    // A very long file name still gives a file name that fits, one of its own.
    const std::string longName(250, 'c');
    // Put together in full, the name would be 1 + 250 + 1 + 13 + 5 = 270 characters, over the 255
    // checked below. The file itself is never created: a lock can be named beside a file that does
    // not exist.
    const auto longLock = platform::NamedLock::beside(program / longName, "SerialNoMutex")->filePath();
    EXPECT_EQ(longLock.parent_path(), program);
    EXPECT_LE(longLock.filename().string().size(), 255u);
    EXPECT_NE(longLock, platform::NamedLock::beside(program / (longName + "d"), "SerialNoMutex")->filePath());

    lock->lock();
    const fs::path other = otherRuntime("other-run");
    struct Case {
        std::vector<std::string> options;
        std::string name;
        int exitCode;
        const char* what;
    };
    // Two cases meet the held lock and expect 3. The others change one thing each, the lock's
    // name, the file or the place, and expect 0.
    const Case held[] = {
        {{"--beside", cfg.string()}, "SerialNoMutex", 3, "the lock beside the file, from another runtime folder"},
        {{"--beside", (root_ / "link" / "simline.cfg").string()}, "SerialNoMutex", 3, "the same, through the link"},
        {{"--beside", cfg.string()}, "SlotSnMutex", 0, "another lock of the same file"},
        {{"--beside", (program / "other.cfg").string()}, "SerialNoMutex", 0, "the lock of another file"},
        {{}, "SerialNoMutex", 0, "the runtime folder's lock of that name"},
    };
    for (const Case& c : held) {
        SCOPED_TRACE(c.what);
        auto run = runHelperIn(other, c.options, {"try", c.name});
        ASSERT_TRUE(run.finished) << run.error;
        EXPECT_EQ(run.exitCode, c.exitCode);
    }
    lock->unlock();
    auto free = runHelperIn(other, {"--beside", cfg.string()}, {"try", "SerialNoMutex"});
    ASSERT_TRUE(free.finished) << free.error;
    EXPECT_EQ(free.exitCode, 0);
}

}  // namespace
