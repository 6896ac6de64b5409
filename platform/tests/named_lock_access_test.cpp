// Who may take a named lock kept beside a file: other users of the group by the file's access,
// the lock file's own mode, and a file at the lock path that is no lock or another user's.
#include "platform/named_lock.h"

#include <fcntl.h>
#include <stdio.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "as_other_user.h"
#include "lock_holding_process.h"
#include "named_lock_fixture.h"

using namespace named_lock_test;

namespace {

std::string readText(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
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
    const fs::path shared = root_ / "shared";
    ASSERT_NO_FATAL_FAILURE(makeSharedFolder(
        root_, shared, kGroup, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec));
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
        const fs::path heldSign = shared / (std::string(c.file) + ".held");
        std::vector<std::string> beside = {"--beside", cfg.string()};
        if (c.writers) beside.push_back("--writers");

        std::vector<std::string> asA = {"--as", userA};
        asA.insert(asA.end(), beside.begin(), beside.end());
        auto holder = runHelperIn(otherRuntime(std::string("a-") + c.file), asA, {"hold", "SerialNoMutex", heldSign.string()},
                                  platform::ProcessOptions::noWait());
        ASSERT_TRUE(holder.started) << holder.error;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!fs::exists(heldSign) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(fs::exists(heldSign)) << "user A never took the lock";

        const fs::path lockFile = platform::NamedLock::beside(cfg, "SerialNoMutex")->filePath();
        struct stat info {};
        ASSERT_EQ(::stat(lockFile.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, kUserA);
        EXPECT_EQ(info.st_gid, kGroup) << "the lock file takes the group of the file it guards";
        EXPECT_EQ(fs::status(lockFile).permissions(), c.lockMode);

        // B's runtime folder is its own, as another user's is; root's own folder would not do.
        const fs::path runtimeB = shared / (std::string("b-") + c.file);
        ASSERT_NO_FATAL_FAILURE(makeUsersFolder(runtimeB, kUserB, kGroup));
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

// A writers' lock file made before with a mode or group that let others in (an earlier version's
// 0644, or one made before its file's mode changed) is given its file's mode and group when its
// owner's next program opens it, or root's where it lets in more: then a user outside the group
// cannot open it to hold the stations' numbers. Root leaves alone what it should not change: a
// lock file that lets in no one more, and one with a second name (another file reached through it).
TEST_F(NamedLockTest, AWritersLockFileIsGivenItsFilesModeAndGroupByItsOwnerOrRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make other users' files";
    constexpr unsigned kGroup = 60040, kOwner = 60041, kOutsider = 60043;
    const fs::path shared = root_ / "shared";
    ASSERT_NO_FATAL_FAILURE(makeSharedFolder(root_, shared, kGroup, fs::perms::owner_all | fs::perms::group_all |
                                                                        fs::perms::others_read | fs::perms::others_exec));
    const fs::path cfg = shared / "line.cfg";
    std::ofstream(cfg) << "[VENDOR]\n";
    ASSERT_EQ(::chown(cfg.c_str(), kOwner, kGroup), 0);
    ASSERT_EQ(::chmod(cfg.c_str(), 0660), 0);
    const fs::path lockFile = platform::NamedLock::beside(cfg, "SerialNoMutex")->filePath();
    struct Case {
        const char* what;
        mode_t mode;       // of the owner's lock file, of the owner's own group
        bool byOwner;      // opened by the owner's program (of the group), else by root's
        bool secondName;
        mode_t modeAfter;
        gid_t groupAfter;
    };
    const Case cases[] = {
        {"readable by all, the owner's", 0644, true, false, 0660, kGroup},
        {"readable by all, root's", 0644, false, false, 0660, kGroup},
        {"of the owner alone, the owner's", 0600, true, false, 0660, kGroup},
        {"of the owner alone, root's", 0600, false, false, 0600, kOwner},
        {"readable by all with a second name, root's", 0644, false, true, 0644, kOwner},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(lockFile) << "";
        ASSERT_EQ(::chown(lockFile.c_str(), kOwner, kOwner), 0);
        ASSERT_EQ(::chmod(lockFile.c_str(), c.mode), 0);
        const fs::path second = shared / "second-name";
        if (c.secondName) fs::create_hard_link(lockFile, second);
        if (c.byOwner) {
            const fs::path runtime = shared / "owner-run";
            ASSERT_NO_FATAL_FAILURE(makeUsersFolder(runtime, kOwner, kGroup));
            const std::string owner = std::to_string(kOwner) + ":" + std::to_string(kGroup);
            const auto tried = tryCaptured(runtime, {"--as", owner, "--beside", cfg.string(), "--writers"}, "SerialNoMutex");
            EXPECT_EQ(tried.exitCode, 0) << tried.output;
        } else {
            auto lock = platform::NamedLock::beside(cfg, "SerialNoMutex", platform::LockAccess::Writers);
            ASSERT_TRUE(lock->try_lock());
            lock->unlock();
        }
        struct stat info {};
        ASSERT_EQ(::stat(lockFile.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.modeAfter);
        EXPECT_EQ(info.st_gid, c.groupAfter);
        if (!(c.modeAfter & 0004)) {
            const int opened = platform::test_support::runAs({kOutsider, kOutsider}, [&] {
                const int fd = ::open(lockFile.c_str(), O_RDONLY);
                return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
            });
            EXPECT_EQ(opened, 1) << "a user outside the group locked it";
        }
        fs::remove(lockFile);
        fs::remove(second);
        fs::remove_all(shared / "owner-run");
    }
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
    const fs::path shared = root_ / "shared";
    ASSERT_NO_FATAL_FAILURE(makeSharedFolder(root_, shared, kGroup, fs::perms::owner_all | fs::perms::group_all));
    const fs::path runtimeB = shared / "b-run";
    ASSERT_NO_FATAL_FAILURE(makeUsersFolder(runtimeB, kUserB, kGroup));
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
        EXPECT_EQ(fs::status(lockFile).permissions(), static_cast<fs::perms>(c.lockMode)) << "A's file, as A made it";
        if (c.said) {
            EXPECT_EQ(tried.exitCode, 4) << tried.output;
            EXPECT_NE(tried.output.find("lock file " + lockFile.string() + ": "), std::string::npos) << tried.output;
            EXPECT_NE(tried.output.find(c.said), std::string::npos) << tried.output;
        } else {
            EXPECT_EQ(tried.exitCode, 0) << tried.output;
            // B holds it as its maker would: no one else gets it meanwhile.
            const fs::path heldSign = shared / "held";
            auto holder = runHelperIn(runtimeB, asB, {"hold", "SerialNoMutex", heldSign.string()},
                                      platform::ProcessOptions::noWait());
            ASSERT_TRUE(holder.started) << holder.error;
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (!fs::exists(heldSign) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
            EXPECT_TRUE(fs::exists(heldSign)) << "B never took the lock";
            EXPECT_FALSE(own->try_lock());
            ASSERT_EQ(::kill(holder.pid, SIGKILL), 0);
            ASSERT_EQ(::waitpid(holder.pid, nullptr, 0), holder.pid);
            EXPECT_TRUE(own->try_lock());
            own->unlock();
            fs::remove(heldSign);
        }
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
    ASSERT_NO_FATAL_FAILURE(makeUsersFolder(runtimeB, kUserB, kUserB));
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

// What lies in a folder: each name, what it is, its owner and mode, and a regular file's content.
std::string folderState(const fs::path& folder) {
    std::vector<std::string> entries;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        std::string line = entry.path().filename().string() + " " + std::to_string(info.st_mode) + " " +
                           std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid);
        if (S_ISREG(info.st_mode)) line += " " + readText(entry.path());
        entries.push_back(line);
    }
    std::sort(entries.begin(), entries.end());
    std::string text;
    for (const std::string& e : entries) text += e + "\n";
    return text;
}

// A member of the group swaps names in the folder of the lock files while root's programs take
// their locks over and over: the counter's lock file and the line's exchanged with a symbolic
// link out of the folder or with a FIFO, a line's folder exchanged with a link to another, a link coming and going where a lock file is to be
// made, the configuration itself exchanged with, or replaced before by, a link to a file everyone
// may write; and a link or FIFO placed before at a private lock file's name. Nothing outside the folder changes and
// nothing hangs (a FIFO that a member may only read included); a lock file never lets in a user
// outside the group; a member who may only read the configuration never takes its lock.
TEST_F(NamedLockTest, NamesSwappedInALockFilesFolderNeverLeadOutOfItNorHang) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to swap names as another user";
    constexpr unsigned kGroup = 60070, kMember = 60071, kReader = 60072, kOutsider = 60073;
    const platform::test_support::OtherUser member{kMember, kGroup}, outsider{kOutsider, kOutsider};
    const fs::path shared = root_ / "shared";
    ASSERT_NO_FATAL_FAILURE(makeSharedFolder(root_, shared, kGroup,
                                             fs::perms::owner_all | fs::perms::group_all | fs::perms::others_exec));
    const fs::path outside = root_ / "outside";
    const auto freshOutside = [&] {
        fs::remove_all(outside);
        fs::create_directory(outside);
        std::ofstream(outside / "victim") << "root's own\n";
        ASSERT_EQ(::chmod((outside / "victim").c_str(), 0600), 0);
        std::ofstream(outside / "loose") << "anyone's\n";
        ASSERT_EQ(::chmod((outside / "loose").c_str(), 0666), 0);
    };
    ASSERT_NO_FATAL_FAILURE(freshOutside());
    const std::string outsideBefore = folderState(outside);
    const fs::path reports = root_ / "reports";
    fs::create_directory(reports);
    fs::permissions(reports, fs::perms::all, fs::perm_options::replace);
    fs::create_directory(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path runtimeReader = shared / "reader-run";

    const fs::path cfg = shared / "line.cfg";
    const fs::path counterLock = platform::NamedLock::beside(cfg, "SlotSnMutex")->filePath();
    const fs::path lineLock = shared / "CorvanePressline.lock";
    const fs::path lineFolder = shared / "line";  // a line's folder in the group's
    const fs::path folderLineLock = lineFolder / "CorvanePressline.lock";
    const fs::path privateLock = runtime_ / "SlotSnMutex.lock";
    const fs::path decoy = shared / "decoy";
    const std::vector<std::string> counter = {"--beside", cfg.string(), "--writers"};
    const std::vector<std::string> line = {"--pinned", lineLock.string()};
    const std::vector<std::string> lineInFolder = {"--pinned", folderLineLock.string()};
    const auto freshFolder = [&] {
        ASSERT_NO_FATAL_FAILURE(freshOutside());
        for (const fs::path& p : {cfg, counterLock, lineLock, decoy, privateLock, lineFolder}) fs::remove_all(p);
        fs::create_directory(lineFolder);
        ASSERT_EQ(::chown(lineFolder.c_str(), 0, kGroup), 0);
        ASSERT_EQ(::chmod(lineFolder.c_str(), 02770), 0);
        std::ofstream(cfg) << "[VENDOR]\n";
        ASSERT_EQ(::chown(cfg.c_str(), 0, kGroup), 0);
        ASSERT_EQ(::chmod(cfg.c_str(), 0660), 0);
        ASSERT_NO_FATAL_FAILURE(makeUsersFolder(runtimeReader, kReader, kGroup));
    };
    const auto madeByRoot = [&](const std::vector<std::string>& options) {
        auto made = runHelperIn(runtime_, options, {"try", "SlotSnMutex"});
        ASSERT_EQ(made.exitCode, 0);
    };
    // The member's doings: only system calls in its process (the test process has threads).
    const auto linkTo = [&](const fs::path& target) {
        return [&, target] { return ::symlink(target.c_str(), decoy.c_str()) == 0; };
    };
    const auto fifo = [&] { return ::mkfifo(decoy.c_str(), 0660) == 0; };
    const auto readOnlyFifo = [&] { return ::mkfifo(decoy.c_str(), 0640) == 0; };
    const auto exchangeWith = [&](const fs::path& name) {
        return [&, name] { ::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE); };
    };
    const fs::path madeOutside = outside / "made-through-a-link";
    struct Case {
        const char* what;
        std::vector<std::string> options;    // the lock as the program takes it
        std::function<void()> before;        // as root
        std::function<bool()> setUp;         // as the member; none: no one swaps
        std::function<void()> swap;          // as the member, over and over
        bool byAnotherMember;                // tried by another member of the group, not by root
        bool takes;                          // some tries take the lock
        const char* said = nullptr;          // in the first refusal
    };
    const Case cases[] = {
        {"the counter's lock file exchanged with a link out of the folder", counter, [&] { madeByRoot(counter); },
         linkTo(outside / "victim"), exchangeWith(counterLock), false, true},
        {"the counter's lock file exchanged with a FIFO", counter, [&] { madeByRoot(counter); }, fifo,
         exchangeWith(counterLock), false, true},
        {"a link out of the folder coming and going where the counter's lock file is made", counter, [] {},
         [] { return true; },
         [&] {
             ::symlink(madeOutside.c_str(), counterLock.c_str());
             ::unlink(counterLock.c_str());
         },
         false, true},
        {"the configuration exchanged with a link to a file everyone may write", counter, [&] { madeByRoot(counter); },
         linkTo(outside / "loose"), exchangeWith(cfg), false, true},
        {"the same, tried by a member who may only read the configuration", counter,
         [&] {
             madeByRoot(counter);
             ASSERT_EQ(::chmod(cfg.c_str(), 0640), 0);
         },
         linkTo(outside / "loose"), exchangeWith(cfg), true, false},
        {"the counter's lock file exchanged with a FIFO another member may only read, tried by that member", counter,
         [&] { madeByRoot(counter); }, readOnlyFifo, exchangeWith(counterLock), true, true},
        {"the line's lock file exchanged with a link out of the folder", line, [&] { madeByRoot(line); },
         linkTo(outside / "victim"), exchangeWith(lineLock), false, true},
        {"the line's lock file exchanged with a FIFO", line, [&] { madeByRoot(line); }, fifo, exchangeWith(lineLock),
         false, true},
        {"the line's own folder exchanged with a link to a folder outside", lineInFolder, [&] { madeByRoot(lineInFolder); },
         linkTo(outside), exchangeWith(lineFolder), false, true},
        {"the line's own folder replaced before by a member's link to a folder outside", lineInFolder,
         [&] {
             fs::remove_all(lineFolder);
             fs::create_symlink(outside, lineFolder);
             ASSERT_EQ(::lchown(lineFolder.c_str(), kMember, kGroup), 0);
         },
         {}, {}, false, false, "is a symbolic link of user uid 60071 in a folder other users may write, which is not followed"},
        {"the configuration replaced before by a member's link to a file everyone may write", counter,
         [&] {
             fs::remove(cfg);
             fs::create_symlink(outside / "loose", cfg);
             ASSERT_EQ(::lchown(cfg.c_str(), kMember, kGroup), 0);
         },
         {}, {}, false, false},
        {"a link out of the folder at a private lock file's name, placed before", {},
         [&] { fs::create_symlink(madeOutside, privateLock); }, {}, {}, false, false},
        {"a FIFO at a private lock file's name, placed before", {},
         [&] { ASSERT_EQ(::mkfifo(privateLock.c_str(), 0600), 0); }, {}, {}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(freshFolder());
        ASSERT_NO_FATAL_FAILURE(c.before());
        // A user outside the group tries to open each lock file all along.
        platform::test_support::HoldingProcess looker(outsider, [] { return true; }, [&] {
            for (const fs::path& lockFile : {counterLock, lineLock})
                if (::open(lockFile.c_str(), O_RDONLY | O_NONBLOCK) >= 0) ::_exit(3);
        });
        ASSERT_TRUE(looker.holds());
        std::optional<platform::test_support::HoldingProcess> swapper;
        if (c.setUp) swapper.emplace(member, c.setUp, c.swap);
        ASSERT_TRUE(!swapper || swapper->holds());

        const fs::path report = reports / "report";
        std::vector<std::string> options = c.options;
        if (c.byAnotherMember) options.insert(options.begin(), {"--as", std::to_string(kReader) + ":" + std::to_string(kGroup)});
        const auto run = runHelperIn(c.byAnotherMember ? runtimeReader : runtime_, options,
                                     {"repeat", "SlotSnMutex", "300", report.string()});
        swapper.reset();
        EXPECT_FALSE(run.timedOut) << "a try hung";
        if (run.timedOut) ::kill(run.pid, SIGKILL);
        EXPECT_EQ(run.exitCode, 0) << run.error;
        int taken = -1, refused = -1;
        std::string said;
        {
            std::ifstream in(report);
            std::string word;
            in >> word >> taken >> word >> refused;
            std::getline(in >> std::ws, said);
        }
        EXPECT_EQ(taken > 0, c.takes) << "taken " << taken << ", refused " << refused << ": " << said;
        if (c.said) {
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
        }
        EXPECT_EQ(folderState(outside), outsideBefore) << "something outside the folder changed";
        EXPECT_EQ(::waitpid(looker.pid(), nullptr, WNOHANG), 0) << "a user outside the group opened a lock file";
        fs::remove(report);
    }
}

// The machine's lock folder is /run/lock only where no user can take another's file there or
// lead it elsewhere: a sticky folder of root's that everyone may write, and no symbolic link.
TEST_F(NamedLockTest, OnlyASharedStickyFolderOfRootsServesAsTheMachinesLockFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to other users";
    const struct {
        const char* what;
        mode_t mode;
        uid_t owner;
        bool link;
        bool shared;
    } cases[] = {
        {"a sticky folder of root's everyone may write", 01777, 0, false, true},
        {"the same reached through a symbolic link", 01777, 0, true, false},
        {"a sticky folder of another user's", 01777, 60081, false, false},
        {"a folder everyone may write, not sticky", 0777, 0, false, false},
        {"a sticky folder only its group may write", 01775, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = root_ / "lock";
        fs::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), c.owner, 0), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        const fs::path named = c.link ? root_ / "lock-link" : folder;
        if (c.link) fs::create_symlink(folder, named);
        EXPECT_EQ(platform::isSharedLockFolder(named), c.shared);
        fs::remove(root_ / "lock-link");
        fs::remove(folder);
    }
}

}  // namespace
