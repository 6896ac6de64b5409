#include "platform/named_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_start.h"
#include "platform/runtime_folder.h"
#include "temp_folder.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path helperProgram() {
    return fs::read_symlink("/proc/self/exe").parent_path() / "platform_named_lock_helper";
}

class NamedLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = root_ / "run";
        ::setenv("CORVANE_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("CORVANE_RUNTIME_DIR");
    }
    platform::ProcessResult runHelper(const std::vector<std::string>& args) {
        std::vector<std::string> all = {args[0], runtime_.string()};
        all.insert(all.end(), args.begin() + 1, args.end());
        return platform::startProcess(helperProgram(), all,
                                      platform::ProcessOptions::waitAtMost(120s));
    }
    platform::test_support::TempFolder temp_{"corvane-lock"};
    const fs::path root_ = temp_.path();
    fs::path runtime_;
};

TEST_F(NamedLockTest, NamesBecomeFileNamesInsideTheRuntimeFolder) {
    struct NameCase {
        std::string name;
        std::string file;
    };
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
    const std::string longA(400, 'x'), longB = std::string(399, 'x') + "y";
    EXPECT_LE(platform::NamedLock::fileNameFor(longA).size(), 255u);
    EXPECT_NE(platform::NamedLock::fileNameFor(longA), platform::NamedLock::fileNameFor(longB));
    EXPECT_THROW(platform::NamedLock(""), std::invalid_argument);
}

TEST_F(NamedLockTest, ExcludesThreadsSharingOneObjectOrUsingTheirOwn) {
    platform::NamedLock shared("CounterLock");
    std::atomic<int> holders{0};
    std::atomic<bool> overlap{false};
    std::atomic<long> counter{0};  // read and written apart, so an overlap loses counts
    constexpr int kThreads = 16, kRounds = 200;

    auto work = [&](platform::NamedLock& lock) {
        for (int i = 0; i < kRounds; ++i) {
            std::lock_guard guard(lock);
            if (holders.fetch_add(1) != 0) overlap = true;
            long value = counter.load(std::memory_order_relaxed);
            std::this_thread::yield();
            counter.store(value + 1, std::memory_order_relaxed);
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
    EXPECT_FALSE(other.try_lock());
    EXPECT_TRUE(unrelated.try_lock());
    unrelated.unlock();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(other.try_lock_for(60ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);

    // Released while the other waits (or before it starts: either way it must get it).
    std::thread waiter([&] { EXPECT_TRUE(other.try_lock_for(60s)); });
    holder.unlock();
    waiter.join();
    EXPECT_FALSE(holder.try_lock());
    other.unlock();
    EXPECT_TRUE(holder.try_lock());
    holder.unlock();
}

TEST_F(NamedLockTest, ExcludesAnotherProcess) {
    platform::NamedLock lock("SerialNoMutex");
    lock.lock();
    auto busy = runHelper({"try", "SerialNoMutex"});
    ASSERT_TRUE(busy.finished) << busy.error;
    EXPECT_EQ(busy.exitCode, 3) << "the helper got a lock this process holds";
    lock.unlock();
    auto free = runHelper({"try", "SerialNoMutex"});
    ASSERT_TRUE(free.finished) << free.error;
    EXPECT_EQ(free.exitCode, 0);
}

TEST_F(NamedLockTest, ProcessesAndThreadsCountingUnderTheLockLoseNothing) {
    const fs::path counterFile = root_ / "counter.txt";
    std::ofstream(counterFile) << 0 << '\n';
    constexpr int kProcesses = 4, kRounds = 150;

    std::vector<platform::ProcessResult> results(kProcesses);
    std::vector<std::thread> starters;
    for (int p = 0; p < kProcesses; ++p)
        starters.emplace_back([&, p] {
            results[p] = runHelper({"count", "SlotSnMutex", counterFile.string(),
                                    std::to_string(kRounds)});
        });
    platform::NamedLock lock("SlotSnMutex");
    for (int i = 0; i < kRounds; ++i) {
        std::lock_guard guard(lock);
        long value = 0;
        std::ifstream(counterFile) >> value;
        std::ofstream(counterFile, std::ios::trunc) << value + 1 << '\n';
    }
    for (auto& t : starters) t.join();

    for (const auto& r : results) {
        ASSERT_TRUE(r.finished) << r.error;
        EXPECT_EQ(r.exitCode, 0);
    }
    long total = 0;
    std::ifstream(counterFile) >> total;
    EXPECT_EQ(total, long{kProcesses + 1} * kRounds);
}

TEST_F(NamedLockTest, IsReleasedWhenTheHoldingProcessIsKilled) {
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
    ASSERT_EQ(::kill(holder.pid, SIGKILL), 0);
    EXPECT_TRUE(lock.try_lock_for(30s)) << "the lock outlived its holder";
    lock.unlock();
}

TEST_F(NamedLockTest, ABadRuntimeFolderIsReportedNotIgnored) {
    fs::create_directory(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all | fs::perms::others_all);
    platform::NamedLock lock("Anything");
    EXPECT_THROW(lock.lock(), std::runtime_error);
    EXPECT_THROW(lock.try_lock(), std::runtime_error);
}

}  // namespace
