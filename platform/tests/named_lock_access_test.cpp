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
#include <array>
#include <fstream>
#include <optional>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/folder_handle.h"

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

// A lock kept beside a file lies beside the very file its readers read (a link at its name
// followed as platform::locateFile follows it), so a configuration and its counter's locks never
// part; where a reader refuses the link (another user's, in a folder others may write), the lock
// lies beside the link and leads nowhere.
TEST_F(NamedLockTest, ALockBesideAFileLiesBesideTheFileItsReadersRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's link";
    constexpr unsigned kGroup = 60080, kMember = 60081;
    const fs::path shared = root_ / "shared", counter = root_ / "counter", program = root_ / "program";
    ASSERT_NO_FATAL_FAILURE(makeSharedFolder(root_, shared, kGroup, fs::perms::owner_all | fs::perms::group_all));
    fs::create_directory(counter);
    fs::create_directory(program);
    const fs::path cfg = counter / "simline.cfg";
    std::ofstream(cfg) << "[VENDOR]\n";
    fs::create_symlink(cfg, shared / "simline.cfg");
    fs::create_symlink("../counter/simline.cfg", program / "first.cfg");
    fs::create_symlink("first.cfg", program / "simline.cfg");
    fs::create_symlink(cfg, shared / "member.cfg");
    ASSERT_EQ(::lchown((shared / "member.cfg").c_str(), kMember, kGroup), 0);
    const auto lockBeside = [](const fs::path& file) {
        return file.parent_path() / ("." + file.filename().string() + ".SerialNoMutex.lock");
    };
    struct Case {
        const char* what;
        fs::path named;
        bool read;          // its readers read cfg; else they refuse it
        fs::path lockFile;
    };
    const Case cases[] = {
        {"the file itself", cfg, true, lockBeside(cfg)},
        {"root's link to it in the group's folder", shared / "simline.cfg", true, lockBeside(cfg)},
        {"a relative link to a relative link of this user's", program / "simline.cfg", true, lockBeside(cfg)},
        {"a member's link to it in the group's folder", shared / "member.cfg", false,
         lockBeside(shared / "member.cfg")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto text = platform::readFileAt(c.named, 4096, nullptr, true);
        EXPECT_EQ(text.has_value(), c.read);
        if (c.read) {
            EXPECT_EQ(text.value_or(""), "[VENDOR]\n");
        }
        EXPECT_EQ(platform::NamedLock::beside(c.named, "SerialNoMutex", platform::LockAccess::Writers)->filePath(),
                  c.lockFile);
    }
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
// their locks over and over (or a link or FIFO stands there before). Nothing outside the folder
// changes and nothing hangs (a FIFO that a member may only read included); a lock file never lets
// in a user outside the group.
class NamesSwappedInALockFilesFolder : public NamedLockTest {
protected:
    static constexpr unsigned kGroup = 60070, kMember = 60071, kReader = 60072, kOutsider = 60073;

    struct Case {
        const char* what;
        std::vector<std::string> options;    // the lock as the program takes it
        std::function<void()> before;        // as root
        std::function<bool()> setUp;         // as the member; none: no one swaps
        std::function<void()> swap;          // as the member, over and over: there and back
        bool byAnotherMember;                // tried by another member of the group, not by root
        bool takes;                          // a try between two swaps takes the lock
        const char* said = nullptr;          // in the first refusal
    };

    void SetUp() override {
        NamedLockTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to swap names as another user";
        ASSERT_NO_FATAL_FAILURE(makeSharedFolder(root_, shared_, kGroup,
                                                 fs::perms::owner_all | fs::perms::group_all | fs::perms::others_exec));
        ASSERT_NO_FATAL_FAILURE(freshOutside());
        outsideBefore_ = folderState(outside_);
        fs::create_directory(reports_);
        fs::permissions(reports_, fs::perms::all, fs::perm_options::replace);
        fs::create_directory(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
        counterLock_ = platform::NamedLock::beside(cfg_, "SlotSnMutex")->filePath();
    }

    void freshOutside() {
        fs::remove_all(outside_);
        fs::create_directory(outside_);
        std::ofstream(outside_ / "victim") << "root's own\n";
        ASSERT_EQ(::chmod((outside_ / "victim").c_str(), 0600), 0);
        std::ofstream(outside_ / "loose") << "anyone's\n";
        ASSERT_EQ(::chmod((outside_ / "loose").c_str(), 0666), 0);
    }
    void freshFolder() {
        ASSERT_NO_FATAL_FAILURE(freshOutside());
        for (const fs::path& p : {cfg_, counterLock_, lineLock_, decoy_, privateLock_, lineFolder_}) fs::remove_all(p);
        fs::create_directory(lineFolder_);
        ASSERT_EQ(::chown(lineFolder_.c_str(), 0, kGroup), 0);
        ASSERT_EQ(::chmod(lineFolder_.c_str(), 02770), 0);
        std::ofstream(cfg_) << "[VENDOR]\n";
        ASSERT_EQ(::chown(cfg_.c_str(), 0, kGroup), 0);
        ASSERT_EQ(::chmod(cfg_.c_str(), 0660), 0);
        ASSERT_NO_FATAL_FAILURE(makeUsersFolder(runtimeReader_, kReader, kGroup));
    }

    std::vector<std::string> counter() const { return {"--beside", cfg_.string(), "--writers"}; }
    std::vector<std::string> line() const { return {"--pinned", lineLock_.string()}; }
    std::vector<std::string> lineInFolder() const { return {"--pinned", folderLineLock_.string()}; }
    std::function<void()> madeByRoot(const std::vector<std::string>& options) const {
        return [this, options] {
            auto made = runHelperIn(runtime_, options, {"try", "SlotSnMutex"});
            ASSERT_EQ(made.exitCode, 0);
        };
    }
    // The member's doings: only system calls in its process (the test process has threads).
    std::function<bool()> linkTo(const fs::path& target) const {
        return [this, target] { return ::symlink(target.c_str(), decoy_.c_str()) == 0; };
    }
    std::function<bool()> fifo(mode_t mode = 0660) const {
        return [this, mode] { return ::mkfifo(decoy_.c_str(), mode) == 0; };
    }
    std::function<void()> exchangeWith(const fs::path& name) const {
        return [this, name] {
            for (int way = 0; way < 2; ++way)
                ::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, decoy_.c_str(), RENAME_EXCHANGE);
        };
    }

    // The member's swapping, over and over, and stilled between two swaps when the test asks.
    class Swapper {
    public:
        Swapper(const platform::test_support::OtherUser& member, const std::function<bool()>& setUp,
                const std::function<void()>& swap)
            : pipes_(makePipes()),
              process_(member, setUp, [this, swap] {
                  swap();
                  // Only system calls: the test process has threads.
                  char byte = 0;
                  if (::read(pipes_[kStill][0], &byte, 1) != 1) return;
                  if (::write(pipes_[kStilled][1], &byte, 1) != 1 || ::read(pipes_[kGoOn][0], &byte, 1) != 1) ::_exit(1);
              }) {}
        ~Swapper() {
            for (auto& pipe : pipes_)
                for (int end : pipe) ::close(end);
        }
        bool swaps() const { return process_.holds(); }
        // Runs `step` while the names stand as they were before any swap.
        template <typename Step>
        auto still(Step step) {
            char byte = 1;
            const bool stilled = ::write(pipes_[kStill][1], &byte, 1) == 1 && ::read(pipes_[kStilled][0], &byte, 1) == 1;
            EXPECT_TRUE(stilled) << "the swapper ended";
            auto result = step();
            EXPECT_EQ(::write(pipes_[kGoOn][1], &byte, 1), 1);
            return result;
        }

    private:
        enum { kStill, kStilled, kGoOn };
        static std::array<std::array<int, 2>, 3> makePipes() {
            std::array<std::array<int, 2>, 3> pipes{};
            for (auto& pipe : pipes) {
                EXPECT_EQ(::pipe(pipe.data()), 0);
            }
            // The swapper looks for a word to be still without waiting for one.
            ::fcntl(pipes[kStill][0], F_SETFL, O_NONBLOCK);
            return pipes;
        }
        std::array<std::array<int, 2>, 3> pipes_;
        platform::test_support::HoldingProcess process_;
    };

    // How many tries of the helper with `options` took the lock and were refused, and the first
    // refusal said.
    struct Tried {
        int taken = -1, refused = -1;
        std::string said;
    };
    Tried tries(const fs::path& runtime, const std::vector<std::string>& options, int count) const {
        const fs::path report = reports_ / "report";
        const auto tried =
            runHelperIn(runtime, options, {"repeat", "SlotSnMutex", std::to_string(count), report.string()});
        EXPECT_FALSE(tried.timedOut) << "a try hung";
        if (tried.timedOut) ::kill(tried.pid, SIGKILL);
        EXPECT_EQ(tried.exitCode, 0) << tried.error;
        Tried answer;
        std::ifstream in(report);
        std::string word;
        in >> word >> answer.taken >> word >> answer.refused;
        std::getline(in >> std::ws, answer.said);
        in.close();
        fs::remove(report);
        return answer;
    }

    void run(const std::vector<Case>& cases) {
        const platform::test_support::OtherUser member{kMember, kGroup}, outsider{kOutsider, kOutsider};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_NO_FATAL_FAILURE(freshFolder());
            ASSERT_NO_FATAL_FAILURE(c.before());
            // A user outside the group tries to open each lock file all along.
            platform::test_support::HoldingProcess looker(outsider, [] { return true; }, [&] {
                for (const fs::path& lockFile : {counterLock_, lineLock_})
                    if (::open(lockFile.c_str(), O_RDONLY | O_NONBLOCK) >= 0) ::_exit(3);
            });
            ASSERT_TRUE(looker.holds());
            std::optional<Swapper> swapper;
            if (c.setUp) swapper.emplace(member, c.setUp, c.swap);
            ASSERT_TRUE(!swapper || swapper->swaps());

            std::vector<std::string> options = c.options;
            if (c.byAnotherMember)
                options.insert(options.begin(), {"--as", std::to_string(kReader) + ":" + std::to_string(kGroup)});
            const fs::path runtime = c.byAnotherMember ? runtimeReader_ : runtime_;
            // Tries while the names are swapped: how often a swap meets a try is the machine's pace,
            // so none is asked to take the lock, only to lead nowhere and wait for no one.
            const Tried racing = tries(runtime, options, 300);
            // A try between two swaps meets the names as they were, and takes the lock where it may.
            const Tried between =
                swapper ? swapper->still([&] { return tries(runtime, options, 1); }) : tries(runtime, options, 1);
            swapper.reset();
            EXPECT_EQ(between.taken, c.takes ? 1 : 0) << between.said;
            if (!c.takes) {
                EXPECT_EQ(racing.taken, 0) << "refused " << racing.refused;
            }
            if (c.said) {
                EXPECT_NE(racing.said.find(c.said), std::string::npos) << racing.said;
            }
            EXPECT_EQ(folderState(outside_), outsideBefore_) << "something outside the folder changed";
            EXPECT_EQ(::waitpid(looker.pid(), nullptr, WNOHANG), 0) << "a user outside the group opened a lock file";
        }
    }

    const fs::path shared_ = root_ / "shared", outside_ = root_ / "outside", reports_ = root_ / "reports";
    const fs::path runtimeReader_ = shared_ / "reader-run";
    const fs::path cfg_ = shared_ / "line.cfg";
    const fs::path lineLock_ = shared_ / "CorvanePressline.lock";
    const fs::path lineFolder_ = shared_ / "line";  // a line's folder in the group's
    const fs::path folderLineLock_ = lineFolder_ / "CorvanePressline.lock";
    const fs::path privateLock_ = root_ / "run" / "SlotSnMutex.lock";
    const fs::path decoy_ = shared_ / "decoy";
    const fs::path madeOutside_ = outside_ / "made-through-a-link";
    fs::path counterLock_;
    std::string outsideBefore_;
};

// The counter's lock file exchanged with a symbolic link out of the folder or with a FIFO, or a
// link coming and going where it is to be made.
TEST_F(NamesSwappedInALockFilesFolder, TheCountersLockFileLeadsNowhereAndWaitsForNoOne) {
    run({
        {"exchanged with a link out of the folder", counter(), madeByRoot(counter()), linkTo(outside_ / "victim"),
         exchangeWith(counterLock_), false, true},
        {"exchanged with a FIFO", counter(), madeByRoot(counter()), fifo(), exchangeWith(counterLock_), false, true},
        {"a link out of the folder coming and going where it is made", counter(), [] {}, [] { return true; },
         [this] {
             ::symlink(madeOutside_.c_str(), counterLock_.c_str());
             ::unlink(counterLock_.c_str());
         },
         false, true},
        {"exchanged with a FIFO another member may only read, tried by that member", counter(), madeByRoot(counter()),
         fifo(0640), exchangeWith(counterLock_), true, true},
    });
}

// The configuration itself exchanged with, or replaced before by, a link to a file everyone may
// write; a member who may only read the configuration never takes its lock.
TEST_F(NamesSwappedInALockFilesFolder, TheConfigurationALinkLeadsItsLockNowhere) {
    run({
        {"exchanged with a link to a file everyone may write", counter(), madeByRoot(counter()),
         linkTo(outside_ / "loose"), exchangeWith(cfg_), false, true},
        {"the same, tried by a member who may only read the configuration", counter(),
         [this] {
             madeByRoot(counter())();
             ASSERT_EQ(::chmod(cfg_.c_str(), 0640), 0);
         },
         linkTo(outside_ / "loose"), exchangeWith(cfg_), true, false},
        {"replaced before by a member's link to a file everyone may write", counter(),
         [this] {
             fs::remove(cfg_);
             fs::create_symlink(outside_ / "loose", cfg_);
             ASSERT_EQ(::lchown(cfg_.c_str(), kMember, kGroup), 0);
         },
         {}, {}, false, false},
    });
}

// The line's lock file exchanged with a link out of the folder or with a FIFO, and a line's own
// folder exchanged with, or replaced before by, a link to another.
TEST_F(NamesSwappedInALockFilesFolder, TheLinesLockFileAndFolderLeadNowhereAndWaitForNoOne) {
    run({
        {"the lock file exchanged with a link out of the folder", line(), madeByRoot(line()),
         linkTo(outside_ / "victim"), exchangeWith(lineLock_), false, true},
        {"the lock file exchanged with a FIFO", line(), madeByRoot(line()), fifo(), exchangeWith(lineLock_), false,
         true},
        {"the line's own folder exchanged with a link to a folder outside", lineInFolder(),
         madeByRoot(lineInFolder()), linkTo(outside_), exchangeWith(lineFolder_), false, true},
        {"the line's own folder replaced before by a member's link to a folder outside", lineInFolder(),
         [this] {
             fs::remove_all(lineFolder_);
             fs::create_symlink(outside_, lineFolder_);
             ASSERT_EQ(::lchown(lineFolder_.c_str(), kMember, kGroup), 0);
         },
         {}, {}, false, false, "is a symbolic link of user uid 60071 in a folder other users may write, which is not followed"},
    });
}

// A link or a FIFO placed before at a private lock file's name is refused.
TEST_F(NamesSwappedInALockFilesFolder, APrivateLockFileALinkOrFifoIsRefused) {
    run({
        {"a link out of the folder", {}, [this] { fs::create_symlink(madeOutside_, privateLock_); }, {}, {}, false,
         false},
        {"a FIFO", {}, [this] { ASSERT_EQ(::mkfifo(privateLock_.c_str(), 0600), 0); }, {}, {}, false, false},
    });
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
