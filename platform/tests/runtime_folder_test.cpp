#include "platform/runtime_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>
#include "temp_folder.h"

namespace fs = std::filesystem;

namespace {

class RuntimeFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("CORVANE_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("CORVANE_RUNTIME_DIR");
    }
    static unsigned modeOf(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    platform::test_support::TempFolder temp_{"corvane-rt"};
    const fs::path root_ = temp_.path();
};

TEST_F(RuntimeFolderTest, CreatesThePrivateFolderWhateverTheUmask) {
    const mode_t old = ::umask(0);
    const fs::path nested = root_ / "a" / "b" / "run";
    ::setenv("CORVANE_RUNTIME_DIR", nested.c_str(), 1);
    const fs::path folder = platform::runtimeFolder();
    ::umask(old);
    EXPECT_EQ(folder, nested);
    EXPECT_EQ(modeOf(folder), 0700u);
    // A second call accepts what the first made.
    EXPECT_EQ(platform::runtimeFolder(), nested);
    EXPECT_TRUE(platform::checkRuntimeFolder(nullptr));
}

TEST_F(RuntimeFolderTest, ChoosesEnvironmentThenXdgThenTmp) {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    const std::string savedXdg = xdg ? xdg : "";

    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    EXPECT_EQ(platform::runtimeFolder(), root_ / "run");
    ::unsetenv("CORVANE_RUNTIME_DIR");
    EXPECT_EQ(platform::runtimeFolder(), root_ / "corvane");
    ::unsetenv("XDG_RUNTIME_DIR");
    // The real default of this user: made here only when it was not there, and then removed
    // again unless something else of this user's has put a file in it meanwhile.
    const fs::path fallback = "/tmp/corvane-" + std::to_string(::geteuid());
    const bool there = fs::exists(fs::symlink_status(fallback));
    EXPECT_EQ(platform::runtimeFolder(), fallback);
    std::error_code ec;
    if (!there) fs::remove(fallback, ec);

    if (!savedXdg.empty()) ::setenv("XDG_RUNTIME_DIR", savedXdg.c_str(), 1);
}

TEST_F(RuntimeFolderTest, RefusesFoldersOthersCanReachOrReplace) {
    const fs::path run = root_ / "run";
    struct BadCase {
        const char* what;
        std::function<void()> make;
        const char* messagePart;
    };
    const std::vector<BadCase> cases = {
        {"group-readable", [&] { fs::create_directory(run); ::chmod(run.c_str(), 0750); }, "0700"},
        {"world-writable", [&] { fs::create_directory(run); ::chmod(run.c_str(), 0777); }, "0700"},
        {"other-searchable", [&] { fs::create_directory(run); ::chmod(run.c_str(), 0701); }, "0700"},
        {"symbolic link to a private folder",
         [&] {
             fs::create_directory(root_ / "real");
             ::chmod((root_ / "real").c_str(), 0700);
             fs::create_directory_symlink(root_ / "real", run);
         },
         "symbolic"},
        {"plain file", [&] { std::ofstream(run) << "x"; }, "it is a regular file of user"},
        // Said as what it is, with what to do.
        {"FIFO", [&] { ::mkfifo(run.c_str(), 0600); }, "it is a FIFO of user"},
        {"FIFO, what to do", [&] { ::mkfifo(run.c_str(), 0600); },
         "where the runtime folder (a folder of this user's alone) goes: remove it, or name another folder in "
         "CORVANE_RUNTIME_DIR"},
        // Others may rename what is in the folder above it: they could put theirs in its place.
        {"in a folder others write", [&] { ::chmod(root_.c_str(), 0777); }, "other users may put a folder of theirs"},
    };
    for (const auto& c : cases) {
        c.make();
        try {
            platform::runtimeFolder();
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const std::runtime_error& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(run.string()), std::string::npos) << message;
            EXPECT_NE(message.find(c.messagePart), std::string::npos) << c.what << ": " << message;
        }
        // The same reason, without the exception, for a program's start.
        std::string problem;
        EXPECT_FALSE(platform::checkRuntimeFolder(&problem)) << c.what;
        EXPECT_NE(problem.find(c.messagePart), std::string::npos) << c.what << ": " << problem;
        fs::remove_all(run);
        ::chmod(root_.c_str(), 0700);
    }
}

// The sticky bit of the folder above (as /tmp has, root's) keeps others from renaming the runtime
// folder, so it may stand there; on the way to it another user's link there is refused, root's
// or this user's followed.
TEST_F(RuntimeFolderTest, OnTheWayOnlyLinksNoOtherUserCouldHavePutAreFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's link";
    ASSERT_EQ(::chmod(root_.c_str(), 01777), 0);
    EXPECT_EQ(platform::runtimeFolder(), root_ / "run");
    const fs::path real = root_ / "real";
    fs::create_directory(real);
    fs::create_directory_symlink(real, root_ / "way");
    ::setenv("CORVANE_RUNTIME_DIR", (root_ / "way" / "run").c_str(), 1);
    EXPECT_EQ(platform::runtimeFolder(), root_ / "way" / "run");
    ASSERT_EQ(::lchown((root_ / "way").c_str(), 65534, 65534), 0);
    std::string problem;
    EXPECT_FALSE(platform::checkRuntimeFolder(&problem));
    EXPECT_NE(problem.find((root_ / "way").string() + " is a symbolic link of user"), std::string::npos) << problem;
    // The sticky bit keeps the folder's entries from others, not from the folder's owner.
    ::setenv("CORVANE_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ASSERT_EQ(::chown(root_.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(platform::checkRuntimeFolder(&problem));
    EXPECT_NE(problem.find("other users may put a folder of theirs in its place"), std::string::npos) << problem;
    EXPECT_NE(problem.find("or in one with the sticky bit that root or this user owns"), std::string::npos)
        << "no remedy this folder already meets: " << problem;
    ASSERT_EQ(::chown(root_.c_str(), 0, 0), 0);
    ::chmod(root_.c_str(), 0700);
}

TEST_F(RuntimeFolderTest, RefusesAFolderOfAnotherUser) {
    const fs::path run = root_ / "run";
    fs::create_directory(run);
    ::chmod(run.c_str(), 0700);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
    } else {
        GTEST_SKIP() << "needs root to give a folder to another user";
    }
    try {
        platform::runtimeFolder();
        ADD_FAILURE() << "a folder of user 65534 was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("owned by user 65534"), std::string::npos) << e.what();
    }
}

}  // namespace
