// What a program makes or replaces in a folder that a group of users shares stays usable by
// every member: a new file or folder is the folder's group's, a replaced file keeps who may use it.
#include "platform/shared_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "as_other_user.h"
#include "platform/lock_file.h"
#include "swapped_entry.h"
#include "temp_folder.h"

namespace fs = std::filesystem;
using platform::test_support::OtherUser;
using platform::test_support::runAs;
using platform::test_support::TempFolder;

namespace {

constexpr gid_t kGroup = 60100, kOtherGroup = 60101;
constexpr uid_t kUserA = 60101, kUserB = 60102;

struct stat statOf(const fs::path& path) {
    struct stat s {};
    ::lstat(path.c_str(), &s);
    return s;
}

class SharedFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the users of a group";
        ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);
    }
    // A folder of `owner` and `group` with `mode`.
    fs::path folder(const std::string& name, gid_t group, mode_t mode, uid_t owner = 0) {
        const fs::path f = temp_.path() / name;
        fs::create_directory(f);
        EXPECT_EQ(::chown(f.c_str(), owner, group), 0);
        EXPECT_EQ(::chmod(f.c_str(), mode), 0);
        return f;
    }
    TempFolder temp_{"shared-files"};
};

// A file and folders made where the folder's group may write are that group's, with the group
// given what the owner has; elsewhere they stay as the umask made them.
TEST_F(SharedFilesTest, WhatIsMadeInAGroupsFolderIsTheGroups) {
    struct Case {
        const char* name;
        uid_t folderOwner;
        mode_t folderMode;
        OtherUser maker;
        gid_t fileGroup;
        mode_t fileMode, folderMadeMode;  // 0: the folders are not checked
    };
    const Case cases[] = {
        {"group-writes", 0, 0770, {kUserA, kGroup, 077}, kGroup, 0660, 0770},
        {"setgid", 0, 02775, {kUserA, kGroup, 022}, kGroup, 0664, 02775},
        // A set-group-id folder gives its group even to one outside it.
        {"setgid-outsider", 0, 02777, {kUserB, kOtherGroup, 077}, kGroup, 0660, 0},
        // Not the maker's group and not set-group-id: the file cannot be given to it.
        {"outsider", 0, 0777, {kUserB, kOtherGroup, 077}, kOtherGroup, 0600, 0700},
        // A user's own folder, which its group may not write: the umask's mode stands.
        {"own", kUserA, 0755, {kUserA, kGroup, 077}, kGroup, 0600, 0700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path at = folder(c.name, kGroup, c.folderMode, c.folderOwner);
        const fs::path file = at / "2026-12-16.log";
        const fs::path made = at / "a" / "b";
        const int result = runAs(c.maker, [&] {
            const int fd = platform::openSharedFile(file, O_WRONLY | O_APPEND);
            if (fd < 0) return 1;
            ::close(fd);
            std::error_code ec;
            return platform::makeSharedFolders(made, ec) ? 0 : 2;
        });
        ASSERT_EQ(result, 0);
        EXPECT_EQ(statOf(file).st_uid, c.maker.uid);
        EXPECT_EQ(statOf(file).st_gid, c.fileGroup);
        EXPECT_EQ(statOf(file).st_mode & 07777, c.fileMode);
        if (c.folderMadeMode == 0) continue;
        for (const fs::path& f : {made.parent_path(), made}) {
            EXPECT_EQ(statOf(f).st_gid, c.fileGroup) << f;
            EXPECT_EQ(statOf(f).st_mode & 07777, c.folderMadeMode) << f;
        }
    }
}

// A file that replaces another by a rename takes its mode and, where the writer may give it, its
// group (root: its owner too); a group it cannot keep gets no more than others had.
TEST_F(SharedFilesTest, AReplacedFileKeepsWhoMayUseIt) {
    struct Case {
        const char* name;
        OtherUser writer;  // uid 0: root
        mode_t oldMode;
        std::optional<mode_t> wanted;
        uid_t uid;
        gid_t gid;
        mode_t mode;
    };
    const Case cases[] = {
        {"member", {kUserB, kGroup, 077}, 0660, std::nullopt, kUserB, kGroup, 0660},
        {"member, read for others", {kUserB, kGroup, 077}, 0664, std::nullopt, kUserB, kGroup, 0664},
        {"outsider", {kUserB, kOtherGroup, 022}, 0664, std::nullopt, kUserB, kOtherGroup, 0644},
        {"root", {0, 0, 077}, 0660, std::nullopt, kUserA, kGroup, 0660},
        {"root, mode asked", {0, 0, 077}, 0660, 0640, kUserA, kGroup, 0640},
    };
    const fs::path at = folder("replaced", kGroup, 0777);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = at / "state.ini";
        std::ofstream(target) << "old";
        ASSERT_EQ(::chown(target.c_str(), kUserA, kGroup), 0);
        ASSERT_EQ(::chmod(target.c_str(), c.oldMode), 0);
        const auto replace = [&] {
            const fs::path temp = at / "state.ini.tmp";
            const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0) return 1;
            const bool kept = platform::keepWhoMayUse(fd, target, c.wanted);
            ::close(fd);
            return kept && ::rename(temp.c_str(), target.c_str()) == 0 ? 0 : 2;
        };
        ASSERT_EQ(c.writer.uid == 0 ? replace() : runAs(c.writer, replace), 0);
        EXPECT_EQ(statOf(target).st_uid, c.uid);
        EXPECT_EQ(statOf(target).st_gid, c.gid);
        EXPECT_EQ(statOf(target).st_mode & 07777, c.mode);
    }
    // Nothing to replace: 0666 less the umask, shaped for the folder.
    const fs::path fresh = at / "fresh.ini";
    ASSERT_EQ(runAs({kUserA, kGroup, 027}, [&] {
                  const fs::path temp = at / "fresh.ini.tmp";
                  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                  const bool kept = fd >= 0 && platform::keepWhoMayUse(fd, fresh);
                  ::close(fd);
                  return kept && ::rename(temp.c_str(), fresh.c_str()) == 0 ? 0 : 2;
              }),
              0);
    EXPECT_EQ(statOf(fresh).st_gid, kGroup);
    EXPECT_EQ(statOf(fresh).st_mode & 07777, 0660u);
}

// A temp left by a writer that died stands in no one's way and goes at a later write, but only
// when surely dead: its lock free, and unchanged long enough that its writer cannot be between
// making and locking it. A temp this user cannot open (another user's) is left to its maker.
TEST_F(SharedFilesTest, TempsLeftByDeadWritersGoOnlyWhenSurelyLeft) {
    const fs::path at = folder("temps", kGroup, 0770);
    const fs::path target = at / "record";
    const auto temp = [&](const std::string& name, uid_t owner, std::time_t age) {
        const fs::path t = at / (".record.tmp" + name);
        std::ofstream(t) << "half a rec";
        EXPECT_EQ(::chown(t.c_str(), owner, kGroup), 0);
        EXPECT_EQ(::chmod(t.c_str(), 0600), 0);
        const struct timespec times[2] = {{std::time(nullptr) - age, 0}, {std::time(nullptr) - age, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, t.c_str(), times, 0), 0);
        return t;
    };
    const fs::path old = temp("1_0_1", kUserA, 600), young = temp("2_0_2", kUserA, 0),
                   live = temp("3_0_3", kUserA, 600), others = temp("4_0_4", kUserB, 600);
    const int liveFd = ::open(live.c_str(), O_RDONLY);
    ASSERT_GE(liveFd, 0);
    ASSERT_EQ(::flock(liveFd, LOCK_EX), 0);
    ASSERT_EQ(runAs({kUserA, kGroup, 077},
                    [&] { return platform::replaceFile(target, "whole\n", nullptr, std::chrono::seconds(60)) ? 0 : 2; }),
              0);
    ::close(liveFd);
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "whole\n");
    EXPECT_FALSE(fs::exists(old));
    for (const auto& kept : {young, live, others}) EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_TRUE(platform::isTempOf(old.filename().string(), "record"));
    EXPECT_FALSE(platform::isTempOf(".record.tmp5_x", "record"));
    EXPECT_FALSE(platform::isTempOf(".records.tmp1_2_3", "record"));
}

// A file's time stamp is finer than the clock std::time reads and may stand a second ahead of it
// just after a second begins. A writer that asks no wait (it holds the file's own write lock) takes
// every unlocked temp for dead, so a temp a writer left a moment ago goes at the next write all the
// same; a writer that asks a wait still keeps a temp made that moment.
TEST(SharedFilesTemps, ATempStampedAheadOfTheClockGoesWhenNoWaitIsAsked) {
    TempFolder folder("shared-files-ahead");
    const fs::path target = folder.path() / "cfg";
    struct Case {
        const char* name;
        std::chrono::seconds leftFor;
        bool removed;
    } const cases[] = {
        {"no wait", std::chrono::seconds(0), true},
        {"a minute's wait", std::chrono::seconds(60), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path temp = folder.path() / ".cfg.tmp7_0_7";
        std::ofstream(temp) << "half";
        const struct timespec ahead[2] = {{std::time(nullptr) + 1, 0}, {std::time(nullptr) + 1, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, temp.c_str(), ahead, 0), 0);
        ASSERT_TRUE(platform::replaceFile(target, "whole\n", nullptr, c.leftFor));
        EXPECT_EQ(fs::exists(temp), !c.removed);
        fs::remove(temp);
    }
}

}  // namespace

namespace {

using platform::FolderHandle;
using platform::test_support::EntrySwapper;
using platform::test_support::faceOf;
using platform::test_support::runBounded;

// A folder a group shares (2770, root's), a member of it who swaps one of its entries with a
// link out of it, and a file and a folder outside that none of them may write.
class SwappedEntryTest : public SharedFilesTest {
protected:
    void SetUp() override {
        SharedFilesTest::SetUp();
        if (IsSkipped()) return;
        shared_ = folder("shared", kGroup, 02770);
        victim_ = temp_.path() / "program";
        std::ofstream(victim_) << "#!/bin/sh\necho root's own\n";
        ASSERT_EQ(::chmod(victim_.c_str(), 0755), 0);
        victimFolder_ = temp_.path() / "root-only";
        fs::create_directory(victimFolder_);
        std::ofstream(victimFolder_ / "kept") << "root's";
    }
    // A file of the member at `name` in the shared folder.
    fs::path memberFile(const std::string& name, mode_t mode) {
        const fs::path file = shared_ / name;
        std::ofstream(file) << "member's";
        EXPECT_EQ(::chown(file.c_str(), kUserB, kGroup), 0);
        EXPECT_EQ(::chmod(file.c_str(), mode), 0);
        return file;
    }
    fs::path shared_, victim_, victimFolder_;
};

// Each way of acting on an entry of the folder, run again and again while the member exchanges
// that entry with a link to a file (or folder) of root's outside: the outside stays as it was.
TEST_F(SwappedEntryTest, NothingOutsideIsReachedThroughAnEntrySwappedForALink) {
    const OtherUser member{kUserB, kGroup, 077};
    struct Case {
        const char* name;
        std::function<fs::path()> entry;  // made before the member starts
        bool toFolder;                    // the link leads to the outside folder, else to the file
        std::function<void(const fs::path&)> act;
    };
    const auto write = [](int fd) { return fd >= 0 && ::write(fd, "mine", 4) == 4; };
    const Case cases[] = {
        {"a write through an opened file", [&] { return memberFile("data", 0666); }, false,
         [&](const fs::path& at) {
             const auto folder = FolderHandle::open(at.parent_path());
             write(folder.openFile(at.filename().string(), O_WRONLY | O_TRUNC).get());
         }},
        {"a mode taken from the opened file", [&] { return memberFile("copy", 04777); }, false,
         [&](const fs::path& at) {
             const auto fd = FolderHandle::open(at.parent_path()).openFile(at.filename().string(), O_RDONLY);
             struct stat info {};
             if (fd && ::fstat(fd.get(), &info) == 0) ::fchmod(fd.get(), info.st_mode & 07555);
         }},
        {"an append to a shared file", [&] { return memberFile("2026-12-16.log", 0660); }, false,
         [&](const fs::path& at) {
             const int fd = platform::openSharedFile(at, O_WRONLY | O_APPEND);
             write(fd);
             if (fd >= 0) ::close(fd);
         }},
        {"a replacing write, keeping who may use the file", [&] { return memberFile("record", 0660); }, false,
         [&](const fs::path& at) {
             platform::replaceFile(
                 at, "replaced\n",
                 [](int fd, const FolderHandle& folder, const std::string& name) {
                     return platform::keepWhoMayUse(fd, folder, name);
                 },
                 std::chrono::seconds(60));
         }},
        {"a tree removed", [&] {
             fs::create_directories(shared_ / "tree" / "sub");
             std::ofstream(shared_ / "tree" / "sub" / "file") << "x";
             return shared_ / "tree";
         },
         true,
         [&](const fs::path& at) {
             const auto folder = FolderHandle::open(at.parent_path());
             folder.removeTree(at.filename().string());
             if (const auto made = folder.makeChild(at.filename().string(), 0770)) made.makeChild("sub", 0770);
         }},
        {"folders made on the way", [&] {
             fs::create_directory(shared_ / "made");
             return shared_ / "made";
         },
         true,
         [&](const fs::path& at) {
             std::error_code ec;
             platform::makeSharedFolders(at / "deeper", ec);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path entry = c.entry();
        const auto victim = faceOf(victim_);
        const auto victimFolder = faceOf(victimFolder_);
        const auto victimKept = faceOf(victimFolder_ / "kept");
        {
            const EntrySwapper swapper(member, entry, c.toFolder ? victimFolder_ : victim_);
            ASSERT_TRUE(swapper.started());
            for (int round = 0; round < 300; ++round) c.act(entry);
        }
        EXPECT_EQ(faceOf(victim_), victim);
        EXPECT_EQ(faceOf(victimFolder_), victimFolder);
        EXPECT_EQ(faceOf(victimFolder_ / "kept"), victimKept);
        std::vector<std::string> outside;
        for (const auto& e : fs::directory_iterator(victimFolder_)) outside.push_back(e.path().filename().string());
        EXPECT_EQ(outside, std::vector<std::string>{"kept"});
        for (const auto& e : fs::directory_iterator(shared_)) fs::remove_all(e.path());
    }
}

// A FIFO another user put where a file goes is refused, said as what it is, and waits for no
// one: each way of opening, reading, appending, replacing beside it and removing it ends.
TEST_F(SwappedEntryTest, AFifoWhereAFileGoesIsRefusedWithoutWaiting) {
    const auto fifo = [&](const std::string& name) {
        const fs::path at = shared_ / name;
        EXPECT_EQ(runAs({kUserB, kGroup, 077}, [&] { return ::mkfifo(at.c_str(), 0666) == 0 ? 0 : 1; }), 0);
        return at;
    };
    struct Case {
        const char* name;
        const char* fifo;
        std::function<bool(const fs::path&)> refusedOrDone;
    };
    const auto handle = [](const fs::path& at) { return FolderHandle::open(at.parent_path()); };
    const Case cases[] = {
        {"opened to read", "in", [&](const fs::path& at) {
             const auto folder = handle(at);
             return !folder.openFile("in", O_RDONLY) && errno == platform::kNotARegularFile &&
                    folder.refusal("in", errno).find("is a FIFO of user uid 60102") != std::string::npos;
         }},
        {"opened to write", "out", [&](const fs::path& at) {
             return !handle(at).openFile("out", O_WRONLY | O_APPEND | O_CREAT);
         }},
        {"read whole", "text", [&](const fs::path& at) { return !platform::readFileAt(at, 4096); }},
        {"appended to", "2026-12-16.log", [&](const fs::path& at) {
             return platform::openSharedFile(at, O_WRONLY | O_APPEND) < 0;
         }},
        {"standing as a left temp of a replaced file", ".record.tmp1_0_1", [&](const fs::path& at) {
             return platform::replaceFile(at.parent_path() / "record", "whole\n", nullptr, std::chrono::seconds(0));
         }},
        {"the replaced file itself: its mode is not taken", "state", [&](const fs::path& at) {
             return platform::replaceFile(
                 at, "whole\n",
                 [](int fd, const FolderHandle& folder, const std::string& name) {
                     return platform::keepWhoMayUse(fd, folder, name, std::nullopt);
                 },
                 std::chrono::seconds(0));
         }},
        {"in a tree removed", "tree", [&](const fs::path& at) {
             return handle(at).removeTree("tree") && !fs::exists(at);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path at;
        if (std::string(c.fifo) == "tree") {
            at = shared_ / "tree";
            fs::create_directories(at / "sub");
            for (const fs::path& f : {at, at / "sub"}) ASSERT_EQ(::chown(f.c_str(), kUserB, kGroup), 0);
            fifo("tree/sub/fifo");
        } else {
            at = fifo(c.fifo);
        }
        EXPECT_EQ(runBounded([&] { return c.refusedOrDone(at) ? 0 : 1; }), 0) << "-1: it waited on the FIFO";
        for (const auto& e : fs::directory_iterator(shared_)) fs::remove_all(e.path());
    }
}

// What a member swapped at a name between its open and the look that says why the open was
// refused (the open found a link, a FIFO or a folder; a regular file stands there again, or
// nothing) is said as a change, with what stands there now and what to do: never as the bare
// error of the open ("Invalid argument", "Too many levels of symbolic links").
TEST_F(SwappedEntryTest, AnEntryChangedBetweenItsOpenAndTheRefusalIsSaidAsChanged) {
    const FolderHandle folder = FolderHandle::open(shared_);
    ASSERT_TRUE(folder);
    memberFile("disk.iso", 0644);
    fs::create_directory(shared_ / "sub");
    const struct {
        int error;  // what the open met
        const char* name;
        std::string now;
    } cases[] = {
        {ELOOP, "disk.iso", "it was a symbolic link, now it is a regular file of user uid 60102"},
        {platform::kNotARegularFile, "disk.iso", "it was no regular file, now it is a regular file of user uid 60102"},
        {EISDIR, "disk.iso", "it was a folder, now it is a regular file of user uid 60102"},
        {ENOTDIR, "sub", "it was no folder, now it is a folder of user root (uid 0)"},
        {platform::kNotARegularFile, "gone", "it was no regular file, now nothing stands there"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        const std::string said = folder.refusal(c.name, c.error);
        EXPECT_EQ(said.rfind((shared_ / c.name).string() + " changed while it was opened (" + c.now, 0), 0u) << said;
        EXPECT_NE(said.find("): another user who may write " + shared_.string() +
                            " is changing it; try again once it stands still, or name a file in a folder only this "
                            "user and root may write"),
                  std::string::npos)
            << said;
    }
}

// Where anyone may make a hard link to a file they may not write (protected_hardlinks off), a
// member's second name for a file of root's in the shared folder is written through by no way of
// writing, and the refusal says what stands there and what to do; reading it still works, and a
// file with two names in a folder no other user may write is written as ever.
TEST_F(SwappedEntryTest, AFileWithAnotherNameInASharedFolderIsNotWritten) {
    // Root makes the link a member could make with the system's protection off.
    const fs::path second = shared_ / "2026-12-17.log";
    ASSERT_EQ(::link(victim_.c_str(), second.c_str()), 0);
    const auto victim = faceOf(victim_);
    const auto handle = [](const fs::path& at) { return FolderHandle::open(at.parent_path()); };
    const struct {
        const char* name;
        std::function<int(const fs::path&)> open;
    } cases[] = {
        {"opened to write", [&](const fs::path& at) { return handle(at).openFile("2026-12-17.log", O_WRONLY).release(); }},
        {"truncated", [&](const fs::path& at) { return handle(at).openFile("2026-12-17.log", O_WRONLY | O_TRUNC).release(); }},
        {"appended to", [](const fs::path& at) { return platform::openSharedFile(at, O_WRONLY | O_APPEND); }},
        {"opened at its path", [](const fs::path& at) { return platform::openFileAt(at, O_RDWR).release(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = c.open(second);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, platform::kFileWithOtherNames);
        if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(faceOf(victim_), victim);
    EXPECT_EQ(handle(second).refusal("2026-12-17.log", platform::kFileWithOtherNames),
              second.string() + " is a regular file of user root (uid 0), mode 0755, with 2 names, in a folder other "
                                "users may write, which is not written (another name of it could be a hard link another "
                                "user made to a file they may not write): remove it");
    EXPECT_TRUE(handle(second).openFile("2026-12-17.log", O_RDONLY));

    const fs::path own = folder("own", 0, 0755) / "copy";
    ASSERT_EQ(::link(victim_.c_str(), own.c_str()), 0);
    EXPECT_TRUE(handle(own).openFile("copy", O_WRONLY | O_APPEND));
}

// Nor is the mode or owner of such a file changed, whichever way would change it: shaping a file
// made there for the group, keeping who may use a file it replaces (its temp given a second
// name), or taking it as a counter's lock file, which root gives the mode its configuration calls
// for. Links are left as they are.
TEST_F(SwappedEntryTest, AFileWithAnotherNameInASharedFolderKeepsItsModeAndOwner) {
    std::ofstream(shared_ / "simline.cfg") << "[VENDOR]\n";
    ASSERT_EQ(::chmod((shared_ / "simline.cfg").c_str(), 0660), 0);
    const fs::path second = shared_ / ".simline.cfg.SerialNoMutex.lock";
    const struct {
        const char* name;
        std::function<void()> act;
    } cases[] = {
        {"shaped for the group", [&] { platform::shareAsFolder(second); }},
        {"taken as a counter's lock file",
         [&] {
             try {
                 ::close(platform::openSharedLockFile(second, shared_ / "simline.cfg", platform::LockAccess::Writers));
             } catch (const std::exception&) {
             }
         }},
        {"given who may use the file it replaces",
         [&] {
             const auto folder = FolderHandle::open(shared_);
             const auto fd = folder.openFile(second.filename().string(), O_RDONLY);
             EXPECT_FALSE(platform::keepWhoMayUse(fd.get(), folder, "simline.cfg"));
             EXPECT_EQ(errno, platform::kFileWithOtherNames);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::link(victim_.c_str(), second.c_str()), 0);
        const auto before = faceOf(victim_);
        c.act();
        EXPECT_EQ(faceOf(victim_), before);
        ASSERT_EQ(::unlink(second.c_str()), 0);
    }
}

// The way to a folder follows a link where no other user could have put it (a folder only root
// writes) or when the link is root's or this user's; another's link in a folder others write
// is refused, saying what it is, whose, and what to do; so is a file where a folder goes.
TEST_F(SwappedEntryTest, ALinkOnTheWayIsFollowedOnlyWhereNoOtherUserCouldHavePutIt) {
    const fs::path rootOnly = folder("root-writes", 0, 0755);
    struct Case {
        const char* name;
        fs::path in;       // the folder the link stands in
        uid_t linkOwner;
        OtherUser walker;  // uid 0: root walks
        bool followed;
    };
    const Case cases[] = {
        {"another member's link, root walks", shared_, kUserB, {0, 0, 022}, false},
        {"another member's link, a member walks", shared_, kUserB, {kUserA, kGroup, 022}, false},
        {"root's link", shared_, 0, {kUserA, kGroup, 022}, true},
        {"the walker's own link", shared_, kUserA, {kUserA, kGroup, 022}, true},
        {"a member's link in a folder only root writes", rootOnly, kUserB, {0, 0, 022}, true},
    };
    const fs::path target = folder("target", kGroup, 0775);
    std::ofstream(target / "file") << "reached";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path link = c.in / "link";
        fs::remove(link);
        fs::create_directory_symlink(target, link);
        ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, kGroup), 0);
        const auto walk = [&] {
            std::string why;
            const auto folder = FolderHandle::open(link, &why);
            const auto file = platform::readFileAt(link / "file", 64);
            if (c.followed) return folder && file == "reached" ? 0 : 1;
            const bool said = why.find(link.string() + " is a symbolic link of user uid 60102") == 0 &&
                              why.find("remove it") != std::string::npos;
            return !folder && errno == ELOOP && !file && said ? 0 : 2;
        };
        EXPECT_EQ(c.walker.uid == 0 ? walk() : runAs(c.walker, walk), 0);
    }
    std::string why;
    EXPECT_FALSE(FolderHandle::open(target / "file" / "below", &why));
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(why.rfind((target / "file").string() + " is a regular file of user", 0), 0u) << why;
    EXPECT_NE(why.find("where a folder goes: remove it"), std::string::npos) << why;
}

}  // namespace
