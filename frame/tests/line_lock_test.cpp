// The line's lock against other users' locks on its folder: anyone who may read a folder can put
// a read lock on it, so only the lock of one who may make files there (and so could make and
// remove the line's lock file) keeps the line; a lock-out where everyone may make files is named
// with its holder and what to do. Each program runs as a user of its own (the test runs as root).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <chrono>
#include <fstream>
#include <string>

#include "frame/program_lifecycle.h"
#include "frame_test_support.h"
#include "platform/lock_file.h"
#include "platform/named_lock.h"
#include "platform/tests/as_other_user.h"
#include "platform/tests/listed_locks.h"
#include "platform/tests/lock_holding_process.h"

using namespace frametest;
using platform::test_support::OtherUser;

namespace {

constexpr gid_t kGroup = 60030;
const OtherUser kLineUser{60031, kGroup}, kSecondUser{60032, kGroup}, kReader{60033, 60033};

// A process of another user that took something (a lock) and keeps it until the object goes.
using Holder = platform::test_support::HoldingProcess;

// A read lock on a folder, as any program of one who may read it can take: of the descriptor
// (F_OFD_SETLK) or of the process (F_SETLK), over one byte or the folder's whole range.
struct FolderLock {
    const char* what;
    int command;
    bool whole;
};
const FolderLock kFolderLocks[] = {
    {"a descriptor's lock at the place", F_OFD_SETLK, false},
    {"a process's lock at the place", F_SETLK, false},
    {"a descriptor's lock over the whole folder", F_OFD_SETLK, true},
    {"a process's lock over the whole folder", F_SETLK, true},
};

bool lockFolder(const fs::path& folder, const FolderLock& how, std::int64_t place) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = how.whole ? 0 : place;
    lock.l_len = how.whole ? 0 : 1;
    return fd >= 0 && ::fcntl(fd, how.command, &lock) == 0;
}

// A program's try for the line as `user` (root: none), and what it was told.
struct Try {
    bool taken = false;
    std::string holder;
    bool maybeNoProgram = false;  // what holds the line may be no program of it
    int code = 0;  // the program's exit code: 0 taken, 3 refused, else how it ended
};

std::ostream& operator<<(std::ostream& out, const Try& t) { return out << "(exit " << t.code << ") " << t.holder; }

Try tryLine(const OtherUser* user, const std::string& lockName, const fs::path& lineFolder) {
    int said[2];
    if (::pipe(said) != 0) return {};
    TProgramProfile profile;
    profile.lockName = lockName;
    const auto step = [&] {
        TProgramInstance instance(profile, lineFolder);
        const bool taken = instance.acquire();
        const platform::LineHolder holder = taken ? platform::LineHolder{} : instance.lineHolder();
        const std::string text = (holder.maybeNoProgram ? "?" : "=") + holder.text + instance.problem();
        [[maybe_unused]] const auto n = ::write(said[1], text.data(), text.size());
        return taken ? 0 : 3;
    };
    const int code = user ? platform::test_support::runAs(*user, step) : platform::test_support::runAs({0, 0}, step);
    ::close(said[1]);
    Try result;
    result.taken = code == 0;
    result.code = code;
    char buffer[4096];
    for (ssize_t n; (n = ::read(said[0], buffer, sizeof buffer)) > 0;) result.holder.append(buffer, std::size_t(n));
    ::close(said[0]);
    // Its first character says whether what holds the line may be no program of it.
    result.maybeNoProgram = result.holder.rfind("?", 0) == 0;
    if (!result.holder.empty()) result.holder.erase(0, 1);
    return result;
}

// A try for a line that should be free: once more after a moment when refused, as a user would,
// since a program that has just ended may leave its locks listed a moment on a loaded machine.
// A lock that keeps the line is refused both times; the first refusal is kept for the message.
Try tryFreeLine(const OtherUser* user, const std::string& lockName, const fs::path& lineFolder) {
    Try first = tryLine(user, lockName, lineFolder);
    if (first.taken) return first;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Try again = tryLine(user, lockName, lineFolder);
    if (!again.taken) again.holder += "; the first try: " + std::to_string(first.code) + " " + first.holder;
    return again;
}

class LineLock : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
        // Other users reach the test's folders.
        for (fs::path at = folder_.path(); at != at.root_path(); at = at.parent_path()) {
            struct stat info {};
            if (::stat(at.c_str(), &info) == 0 && (info.st_mode & S_IXOTH) == 0) ::chmod(at.c_str(), info.st_mode | 0711);
        }
    }
    // A folder of `owner` with `mode` (and the group `kGroup`).
    fs::path folder(const std::string& name, uid_t owner, mode_t mode) {
        const fs::path at = folder_.path() / name;
        fs::create_directories(at);
        EXPECT_EQ(::chown(at.c_str(), owner, kGroup), 0);
        EXPECT_EQ(::chmod(at.c_str(), mode), 0);
        return at;
    }
    // The machine's lock folder named for the programs (and put back after).
    void useLockFolder(const fs::path& at) {
        const char* before = std::getenv("CORVANE_LOCK_DIR");
        savedLockDir_ = before ? before : "";
        ::setenv("CORVANE_LOCK_DIR", at.c_str(), 1);
    }
    void TearDown() override {
        if (!savedLockDir_.empty()) ::setenv("CORVANE_LOCK_DIR", savedLockDir_.c_str(), 1);
    }
    static std::int64_t placeOf(const fs::path& lockFile) { return platform::folderPlaceOf(lockFile); }

    TProgramFolder folder_;
    std::string savedLockDir_;
};

// The line user's 755 line folder: a reader's lock of any form, at the line's place or over the
// whole folder, leaves Pressline's and Mendline's lock free, as the line's user and as root see it.
TEST_F(LineLock, AReadersLockOnAFolderItMayNotWriteLeavesTheLineFree) {
    const fs::path line = folder("line", kLineUser.uid, 0755);
    for (const FolderLock& how : kFolderLocks) {
        SCOPED_TRACE(how.what);
        Holder reader(kReader, [&] { return lockFolder(line, how, placeOf(line / "CorvanePressline.lock")); });
        ASSERT_TRUE(reader.holds()) << "a reader may lock the folder";
        for (const char* name : {"CorvanePressline", "CorvaneMendline"}) {
            SCOPED_TRACE(name);
            const Try asLineUser = tryFreeLine(&kLineUser, name, line);
            EXPECT_TRUE(asLineUser.taken) << asLineUser;
            const Try asRoot = tryFreeLine(nullptr, name, line);
            EXPECT_TRUE(asRoot.taken) << asRoot;
        }
    }
}

// The line's lock file is for those who may make files in its folder: one who may only read the
// folder cannot open it to lock the line out, also where an earlier version left it readable by
// all (the line user's next program gives it its mode); a member of a group that may make files
// there takes the line with the file another member made.
TEST_F(LineLock, AReaderCannotLockTheLinesLockFile) {
    const struct {
        const char* what;
        mode_t mode;
        bool earlierFile;
    } cases[] = {{"the line user's folder", 0755, false},
                 {"the line user's folder, the lock file an earlier version's", 0755, true},
                 {"a folder of the line's group", 0775, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path line = folder("line", kLineUser.uid, c.mode);
        const fs::path file = line / "CorvanePressline.lock";
        if (c.earlierFile) {
            std::ofstream(file) << "";
            ASSERT_EQ(::chown(file.c_str(), kLineUser.uid, kGroup), 0);
            ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
        }
        ASSERT_TRUE(tryLine(&kLineUser, "CorvanePressline", line).taken);
        ASSERT_TRUE(fs::exists(file));
        Holder reader(kReader, [&] {
            const int fd = ::open(file.c_str(), O_RDONLY);
            return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        });
        EXPECT_FALSE(reader.holds()) << "a reader locked the line's file";
        // A reader's own program is told why, and what would let it run the line.
        const Try asReader = tryLine(&kReader, "CorvanePressline", line);
        EXPECT_FALSE(asReader.taken);
        EXPECT_NE(asReader.holder.find("only those who may write " + line.string() + " take it"), std::string::npos)
            << asReader.holder;
        EXPECT_NE(asReader.holder.find("; let this user write " + line.string()), std::string::npos) << asReader.holder;
        const Try asLineUser = tryFreeLine(&kLineUser, "CorvanePressline", line);
        EXPECT_TRUE(asLineUser.taken) << asLineUser;
        const Try asRoot = tryFreeLine(nullptr, "CorvanePressline", line);
        EXPECT_TRUE(asRoot.taken) << asRoot;
        if (c.mode & S_IWGRP) {
            const Try asMember = tryFreeLine(&kSecondUser, "CorvanePressline", line);
            EXPECT_TRUE(asMember.taken) << asMember;
        }
        fs::remove_all(line);
    }
}

// A folder everyone may make files in (as /run/lock): a lock there over the line's place keeps
// the line, as a file at the lock's path would, and the refusal names its holder (program,
// process, user) where the system shows it (a process's lock to everyone; a descriptor's to root)
// and says what to do; a lock over the whole folder keeps Mendline's lock as well.
TEST_F(LineLock, ALockOutWhereEveryoneMayWriteIsNamedWithWhatToDo) {
    const fs::path locks = folder("locks", 0, 01777);
    useLockFolder(locks);
    const fs::path file = TProgramInstance::machineLockFile("CorvanePressline");
    ASSERT_EQ(file.parent_path(), locks);
    for (const FolderLock& how : kFolderLocks) {
        SCOPED_TRACE(how.what);
        Holder reader(kReader, [&] { return lockFolder(locks, how, placeOf(file)); });
        ASSERT_TRUE(reader.holds());
        const std::string named = "process " + std::to_string(reader.pid()) + " of user uid 60033";
        const std::string toDo = "have its user or root end it";
        const std::string ownFolder = "give the line's users a lock folder of their own and name it in CORVANE_LOCK_DIR";
        const bool namedToAll = how.command == F_SETLK;
        std::vector<const char*> names = {"CorvanePressline"};
        if (how.whole) names.push_back("CorvaneMendline");
        for (const char* name : names) {
            SCOPED_TRACE(name);
            const Try asLineUser = tryLine(&kLineUser, name, fs::path());
            EXPECT_FALSE(asLineUser.taken);
            EXPECT_NE(asLineUser.holder.find(namedToAll ? named : "another user's program"), std::string::npos)
                << asLineUser.holder;
            EXPECT_NE(asLineUser.holder.find(toDo), std::string::npos) << asLineUser.holder;
            EXPECT_NE(asLineUser.holder.find(ownFolder), std::string::npos) << asLineUser.holder;
            const Try asRoot = tryLine(nullptr, name, fs::path());
            EXPECT_FALSE(asRoot.taken);
            EXPECT_NE(asRoot.holder.find(named + "; it holds a lock on the folder " + locks.string()), std::string::npos)
                << asRoot.holder;
            EXPECT_NE(asRoot.holder.find(toDo + " (kill " + std::to_string(reader.pid()) + ")"), std::string::npos)
                << asRoot.holder;
        }
        if (!how.whole) {
            EXPECT_TRUE(tryLine(&kLineUser, "CorvaneMendline", fs::path()).taken) << "another place";
        }
    }
}

// A lock of the line user's own other program over the line's place is named as that user's,
// and none of the text speaks of another user; one of another form than the line's own (a
// process's lock, or one over the whole folder) is told with what to do.
TEST_F(LineLock, TheUsersOwnLockIsCalledItsOwn) {
    const fs::path line = folder("line", kLineUser.uid, 0755);
    for (const FolderLock& how : kFolderLocks) {
        SCOPED_TRACE(how.what);
        Holder own(kLineUser, [&] { return lockFolder(line, how, placeOf(line / "CorvanePressline.lock")); });
        ASSERT_TRUE(own.holds());
        const Try second = tryLine(&kLineUser, "CorvanePressline", line);
        EXPECT_FALSE(second.taken);
        EXPECT_NE(second.holder.find("process " + std::to_string(own.pid()) + " of user uid 60031"), std::string::npos)
            << second.holder;
        const bool linesOwnForm = how.command == F_OFD_SETLK && !how.whole;
        EXPECT_EQ(second.holder.find("end it (kill " + std::to_string(own.pid()) + ")") != std::string::npos,
                  !linesOwnForm)
            << second.holder;
        EXPECT_EQ(second.holder.find("another user"), std::string::npos) << second.holder;
        EXPECT_EQ(second.holder.find("its user or root"), std::string::npos) << second.holder;
    }
}

// A line folder of the group that others may read too: a lock that a user outside the group puts
// over the line's place, of the form the line's programs take (which the system names to its user
// and root alone), keeps the line from the group's members, as it may be a program of the line
// whose lock file was removed. They are told what is known of it, and the folder's mode that keeps
// others out; root, shown who holds it, takes the line.
TEST_F(LineLock, AnOutsidersLockAtTheLinesPlaceIsSaidAsAProcessOfAnotherUser) {
    for (const mode_t mode : {0775, 02775}) {
        SCOPED_TRACE(mode);
        const fs::path line = folder("line", 0, mode);
        Holder outsider(kReader, [&] { return lockFolder(line, kFolderLocks[0], placeOf(line / "CorvanePressline.lock")); });
        ASSERT_TRUE(outsider.holds());
        const Try member = tryLine(&kSecondUser, "CorvanePressline", line);
        EXPECT_FALSE(member.taken);
        EXPECT_TRUE(member.maybeNoProgram) << member.holder;
        EXPECT_EQ(member.holder, "a process of another user, which the system names to that user and root alone (a program "
                                 "of the line whose lock file was removed, or a process of any user who may read the folder " +
                                     line.string() +
                                     "); have its user or root end it, and keep those who do not run the line out of the "
                                     "folder (chmod 2770 " + line.string() + ", README, \"Data folders\")");
        const Try asRoot = tryFreeLine(nullptr, "CorvanePressline", line);
        EXPECT_TRUE(asRoot.taken) << asRoot;
        fs::remove_all(line);
    }
}

// A program of one user holds the line and its lock file is removed: a program of another user,
// which the system does not show the holder, is still refused, in the README's group lock folder,
// in a folder of the group that others may read too, and in a folder everyone may write; also
// where the system lists the folder's locks otherwise than stat() gives it (btrfs), where root and
// the holder's own user are told the holder as they are here; once the holder ends, the line is free.
TEST_F(LineLock, ALineStaysHeldAgainstAnotherUserWhenItsLockFileIsRemoved) {
    using platform::test_support::Listing;
    const struct {
        const char* what;
        mode_t mode;
    } folders[] = {{"the group's lock folder", 02770},
                   {"a folder of the line's group that others may read", 0775},
                   {"a folder everyone may write", 01777}};
    for (const auto& f : folders) {
        for (const Listing how : platform::test_support::kListings) {
            SCOPED_TRACE(std::string(f.what) + ", " + platform::test_support::describe(how));
            const fs::path locks = folder(std::string("locks-") + std::to_string(f.mode), 0, f.mode);
            useLockFolder(locks);
            const platform::test_support::ListedLocks listed(how, locks);
            const fs::path file = TProgramInstance::machineLockFile("CorvanePressline");
            {
                TProgramInstance* kept = nullptr;
                Holder first(kLineUser, [&] {
                    kept = new TProgramInstance(TProgramProfile::pressline(), fs::path());
                    return kept->acquire() && fs::remove(file);
                });
                ASSERT_TRUE(first.holds());
                ASSERT_FALSE(fs::exists(file));
                const Try second = tryLine(&kSecondUser, "CorvanePressline", fs::path());
                EXPECT_FALSE(second.taken) << "two programs on one line";
                // Where others may read the folder, an outsider could hold its lock just as well.
                const bool othersRead = (f.mode & S_IROTH) && !(f.mode & S_IWOTH);
                EXPECT_EQ(second.maybeNoProgram, othersRead) << second.holder;
                EXPECT_NE(second.holder.find(othersRead ? "a process of another user, which the system names to that user "
                                                          "and root alone (a program of the line whose lock file was removed"
                                                        : "another user's program"),
                          std::string::npos)
                    << second.holder;
                // Root, and the holder's own user, are shown the holder.
                for (const OtherUser* user : {static_cast<const OtherUser*>(nullptr), &kLineUser}) {
                    const Try shown = tryLine(user, "CorvanePressline", fs::path());
                    EXPECT_FALSE(shown.taken);
                    if (how == Listing::UnderNoNumberFound) continue;
                    EXPECT_NE(shown.holder.find("process " + std::to_string(first.pid())), std::string::npos)
                        << shown.holder;
                }
            }
            EXPECT_TRUE(tryLine(&kSecondUser, "CorvanePressline", fs::path()).taken);
            fs::remove_all(locks);
        }
    }
}

}  // namespace
