#include "platform/named_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/captured_run.h"
#include "platform/process_start.h"
#include "platform/runtime_folder.h"
#include "temp_folder.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string readText(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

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
        return runHelperIn(runtime_, {}, args);
    }
    // The helper with its own runtime folder and options (--beside, --as) before the mode.
    static platform::ProcessResult runHelperIn(const fs::path& runtime, std::vector<std::string> options,
                                               const std::vector<std::string>& args,
                                               platform::ProcessOptions how = platform::ProcessOptions::waitAtMost(120s)) {
        options.push_back(args[0]);
        options.push_back(runtime.string());
        options.insert(options.end(), args.begin() + 1, args.end());
        return platform::startProcess(helperProgram(), options, how);
    }
    // The helper's try, with what it said (stdout and stderr).
    static platform::CapturedRun tryCaptured(const fs::path& runtime, std::vector<std::string> options,
                                             const std::string& name) {
        options.insert(options.end(), {"try", runtime.string(), name});
        platform::CaptureOptions how;
        how.environment = platform::environmentWithout("CORVANE_");
        how.mergeErrors = true;
        return platform::runCaptured(helperProgram(), options, how);
    }
    // A runtime folder of another program run (another user's, as far as the lock can tell).
    fs::path otherRuntime(const std::string& name) {
        const fs::path folder = root_ / name;
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
        return folder;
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
    // The runtime folder's lock among the processes of one runtime folder; the lock kept beside
    // the counter among processes that each run under a runtime folder of their own.
    for (const bool beside : {false, true}) {
        SCOPED_TRACE(beside ? "kept beside the counter" : "in the runtime folder");
        const fs::path counterFile = root_ / (beside ? "beside.txt" : "counter.txt");
        std::ofstream(counterFile) << 0 << '\n';
        constexpr int kProcesses = 4, kRounds = 150;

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
        auto lock = beside ? platform::NamedLock::beside(counterFile, "SlotSnMutex")
                           : std::make_unique<platform::NamedLock>("SlotSnMutex");
        for (int i = 0; i < kRounds; ++i) {
            std::lock_guard guard(*lock);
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

// Another user of the program folder's group takes the lock that one user's process made, with
// that user's umask 077, as the lock's access allows: a Readers lock everyone who may read the
// file it guards, a Writers lock only those who may write it (a user who may only read the file
// cannot even open it). A user who may not take it is told so (never that it is free).
TEST_F(NamedLockTest, AnotherUserTakesALockKeptBesideAFileAsItsAccessAllows) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the helpers as other users";
    constexpr unsigned kGroup = 60000, kUserA = 60001, kUserB = 60002;
    const std::string userA = std::to_string(kUserA) + ":" + std::to_string(kGroup);
    const std::string userB = std::to_string(kUserB) + ":" + std::to_string(kGroup);
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::replace);
    const fs::path shared = root_ / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chown(shared.c_str(), 0, kGroup), 0);
    fs::permissions(shared, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    struct Case {
        const char* file;
        fs::perms mode;
        bool writers;
        fs::perms lockMode;
        int otherUserTry;  // B's try while A holds the lock
    };
    using P = fs::perms;
    const P rw = P::owner_read | P::owner_write;
    const Case cases[] = {
        {"group.cfg", rw | P::group_read | P::group_write, false, rw | P::group_read, 3},
        {"all.cfg", rw | P::group_read | P::group_write | P::others_read, false, rw | P::group_read | P::others_read, 3},
        {"own.cfg", rw, false, rw, 4},
        {"group-writes.cfg", rw | P::group_read | P::group_write, true, rw | P::group_read | P::group_write, 3},
        {"all-read.cfg", rw | P::group_read | P::group_write | P::others_read, true,
         rw | P::group_read | P::group_write, 3},
        {"group-reads.cfg", rw | P::group_read, true, rw, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.writers ? ", writers" : ", readers"));
        const fs::path cfg = shared / c.file;
        std::ofstream(cfg) << "[VENDOR]\n";
        ASSERT_EQ(::chown(cfg.c_str(), kUserA, kGroup), 0);
        fs::permissions(cfg, c.mode, fs::perm_options::replace);
        const fs::path marker = shared / (std::string(c.file) + ".held");
        std::vector<std::string> beside = {"--beside", cfg.string()};
        if (c.writers) beside.push_back("--writers");

        std::vector<std::string> asA = {"--as", userA};
        asA.insert(asA.end(), beside.begin(), beside.end());
        auto holder = runHelperIn(otherRuntime(std::string("a-") + c.file), asA, {"hold", "SerialNoMutex", marker.string()},
                                  platform::ProcessOptions::noWait());
        ASSERT_TRUE(holder.started) << holder.error;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(fs::exists(marker)) << "user A never took the lock";

        const fs::path lockFile = platform::NamedLock::beside(cfg, "SerialNoMutex")->filePath();
        struct stat info {};
        ASSERT_EQ(::stat(lockFile.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, kUserA);
        EXPECT_EQ(info.st_gid, kGroup) << "the lock file takes the group of the file it guards";
        EXPECT_EQ(fs::status(lockFile).permissions(), c.lockMode);

        // B's runtime folder is its own, as another user's is; root's own folder would not do.
        const fs::path runtimeB = shared / (std::string("b-") + c.file);
        fs::create_directory(runtimeB);
        ASSERT_EQ(::chown(runtimeB.c_str(), kUserB, kGroup), 0);
        fs::permissions(runtimeB, fs::perms::owner_all, fs::perm_options::replace);
        std::vector<std::string> asB = {"--as", userB};
        asB.insert(asB.end(), beside.begin(), beside.end());
        auto busy = runHelperIn(runtimeB, asB, {"try", "SerialNoMutex"});
        ASSERT_TRUE(busy.finished) << busy.error;
        EXPECT_EQ(busy.exitCode, c.otherUserTry);

        ASSERT_EQ(::kill(holder.pid, SIGKILL), 0);
        ASSERT_EQ(::waitpid(holder.pid, nullptr, 0), holder.pid);  // gone, and its lock with it
        auto after = runHelperIn(runtimeB, asB, {"try", "SerialNoMutex"});
        ASSERT_TRUE(after.finished) << after.error;
        EXPECT_EQ(after.exitCode, c.otherUserTry == 3 ? 0 : 4);
    }
}

// A writers' lock file made before with a mode that let readers in (an earlier version's, or
// one made before its file's mode changed) is given its file's mode by its owner's next lock.
TEST_F(NamedLockTest, AWritersLockFileOfThisUserTakesItsFilesMode) {
    const fs::path cfg = root_ / "line.cfg";
    std::ofstream(cfg) << "[VENDOR]\n";
    fs::permissions(cfg, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace);
    auto lock = platform::NamedLock::beside(cfg, "SerialNoMutex", platform::LockAccess::Writers);
    std::ofstream(lock->filePath()) << "";
    fs::permissions(lock->filePath(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                          fs::perms::others_read, fs::perm_options::replace);
    ASSERT_TRUE(lock->try_lock());
    EXPECT_EQ(fs::status(lock->filePath()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    lock->unlock();
}

// Who takes a writers' lock is decided by the file it guards, not by the lock file's mode: a lock
// file one member of the group made that the others may only read (an earlier version's, or made
// before the counter became the group's to write) is taken, and held, by every member who may
// write the counter; a member who may only read the counter is refused, with why, whatever the
// lock file lets it open; a lock file a member may not open at all is refused, naming it.
TEST_F(NamedLockTest, AWritersLockIsTakenByWhoMayWriteItsFileWhateverTheLockFilesMode) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the helpers as other users";
    constexpr unsigned kGroup = 60030, kUserA = 60031, kUserB = 60032;
    const std::string userB = std::to_string(kUserB) + ":" + std::to_string(kGroup);
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::replace);
    const fs::path shared = root_ / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chown(shared.c_str(), 0, kGroup), 0);
    fs::permissions(shared, fs::perms::owner_all | fs::perms::group_all, fs::perm_options::replace);
    const fs::path runtimeB = shared / "b-run";
    fs::create_directory(runtimeB);
    ASSERT_EQ(::chown(runtimeB.c_str(), kUserB, kGroup), 0);
    fs::permissions(runtimeB, fs::perms::owner_all, fs::perm_options::replace);
    struct Case {
        const char* name;
        mode_t counterMode;
        mode_t lockMode;   // of A's lock file
        const char* said;  // B's refusal; null: B takes the lock
    };
    const Case cases[] = {
        {"group-writes, lock file readable by all", 0660, 0644, nullptr},
        {"group-writes, lock file readable by the group", 0660, 0640, nullptr},
        {"group-reads, lock file readable by all", 0640, 0644, "take it, and this user may not (Permission denied)"},
        {"group-writes, lock file of A alone", 0660, 0600,
         "cannot open it: Permission denied; it is a regular file of user uid 60031, mode 0600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path cfg = shared / "line.cfg";
        std::ofstream(cfg) << "[VENDOR]\n";
        ASSERT_EQ(::chown(cfg.c_str(), kUserA, kGroup), 0);
        ASSERT_EQ(::chmod(cfg.c_str(), c.counterMode), 0);
        auto own = platform::NamedLock::beside(cfg, "SerialNoMutex", platform::LockAccess::Writers);
        const fs::path lockFile = own->filePath();
        std::ofstream(lockFile) << "";
        ASSERT_EQ(::chown(lockFile.c_str(), kUserA, kGroup), 0);
        ASSERT_EQ(::chmod(lockFile.c_str(), c.lockMode), 0);
        const std::vector<std::string> asB = {"--as", userB, "--beside", cfg.string(), "--writers"};

        const auto tried = tryCaptured(runtimeB, asB, "SerialNoMutex");
        ASSERT_TRUE(tried.started) << tried.errors;
        if (c.said) {
            EXPECT_EQ(tried.exitCode, 4) << tried.output;
            EXPECT_NE(tried.output.find("lock file " + lockFile.string() + ": "), std::string::npos) << tried.output;
            EXPECT_NE(tried.output.find(c.said), std::string::npos) << tried.output;
        } else {
            EXPECT_EQ(tried.exitCode, 0) << tried.output;
            // B holds it as its maker would: no one else gets it meanwhile.
            const fs::path marker = shared / "held";
            auto holder = runHelperIn(runtimeB, asB, {"hold", "SerialNoMutex", marker.string()},
                                      platform::ProcessOptions::noWait());
            ASSERT_TRUE(holder.started) << holder.error;
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
            EXPECT_TRUE(fs::exists(marker)) << "B never took the lock";
            EXPECT_FALSE(own->try_lock());
            ASSERT_EQ(::kill(holder.pid, SIGKILL), 0);
            ASSERT_EQ(::waitpid(holder.pid, nullptr, 0), holder.pid);
            EXPECT_TRUE(own->try_lock());
            own->unlock();
            fs::remove(marker);
        }
        EXPECT_EQ(fs::status(lockFile).permissions(), static_cast<fs::perms>(c.lockMode)) << "A's file, as A made it";
        fs::remove(lockFile);
    }
}

TEST_F(NamedLockTest, AKeptLockFileThatIsNoRegularFileIsRefused) {
    const fs::path cfg = root_ / "line.cfg";
    std::ofstream(cfg) << "[VENDOR]\n";
    const fs::path lockFile = platform::NamedLock::beside(cfg, "SerialNoMutex")->filePath();
    const fs::path target = root_ / "elsewhere";
    std::ofstream(target) << "someone's file\n";
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a symbolic link", [&] { fs::create_symlink(target, lockFile); }},
        {"a named pipe (no hang)", [&] { ASSERT_EQ(::mkfifo(lockFile.c_str(), 0644), 0); }},
        {"a folder", [&] { fs::create_directory(lockFile); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        auto lock = platform::NamedLock::beside(cfg, "SerialNoMutex");
        EXPECT_THROW(lock->lock(), std::runtime_error);
        EXPECT_THROW(lock->try_lock(), std::runtime_error);
        fs::remove(lockFile);
    }
    EXPECT_EQ(readText(target), "someone's file\n");
}

// Another user's file at a line's lock path in a sticky folder (as /run/lock is), which this
// user can neither use nor remove: the refusal names the file, what it is and whose. Another
// user's lock file this user may read is the lock, shared, and no refusal.
TEST_F(NamedLockTest, AnotherUsersFileAtALockPathIsNamedWithItsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make other users' files";
    constexpr unsigned kUserA = 60011, kUserB = 60012;
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::replace);
    const fs::path sticky = root_ / "lock";
    fs::create_directory(sticky);
    fs::permissions(sticky, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
    const fs::path lockFile = sticky / "corvane-CorvanePressline.lock";
    const fs::path runtimeB = sticky / "b-run";
    fs::create_directory(runtimeB);
    ASSERT_EQ(::chown(runtimeB.c_str(), kUserB, kUserB), 0);
    fs::permissions(runtimeB, fs::perms::owner_all, fs::perm_options::replace);
    const std::string userB = std::to_string(kUserB) + ":" + std::to_string(kUserB);
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* said;  // null: B takes the lock
    };
    const auto file = [&](fs::perms mode) {
        std::ofstream(lockFile) << "";
        fs::permissions(lockFile, mode, fs::perm_options::replace);
    };
    const Case cases[] = {
        {"a file no one may open", [&] { file(fs::perms::none); }, "a regular file of user uid 60011, mode 0000"},
        {"a file of its owner alone", [&] { file(fs::perms::owner_read | fs::perms::owner_write); },
         "a regular file of user uid 60011, mode 0600"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lockFile.c_str(), 0600), 0); }, "a FIFO of user uid 60011, mode 0600"},
        {"a folder", [&] { fs::create_directory(lockFile); }, "a folder of user uid 60011"},
        {"a symbolic link", [&] { fs::create_symlink(root_ / "elsewhere", lockFile); }, "a symbolic link of user uid 60011"},
        {"a lock file B may read", [&] { file(fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read); },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        ASSERT_EQ(::lchown(lockFile.c_str(), kUserA, kUserA), 0);
        const auto run = tryCaptured(runtimeB, {"--as", userB, "--pinned", lockFile.string()}, "CorvanePressline");
        ASSERT_TRUE(run.started) << run.errors;
        if (c.said) {
            EXPECT_EQ(run.exitCode, 4);
            EXPECT_NE(run.output.find("lock file " + lockFile.string()), std::string::npos) << run.output;
            EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
        } else {
            EXPECT_EQ(run.exitCode, 0) << run.output;
        }
        fs::remove_all(lockFile);
    }
}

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
    const auto openOnLockFile = [&] {
        int count = 0;
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
            std::error_code link;
            if (fs::read_symlink(fd.path(), link) == lockFile) ++count;
        }
        return count;
    };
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
