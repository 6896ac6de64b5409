/*
 * Checks which shared libraries may be loaded and what the error text says when one is refused.
 * The fixture copies the already loaded libm into a temporary program folder, and its tests then
 * open those copies by different spellings of their names. The TrustedFile test needs no fixture:
 * it builds its own tree of owners, modes and links and asks for a descriptor to each file. The
 * last test joins the two, loading from the program folder under the root-only rule. The program
 * folder and the privileged setting outlive a single object, so each is put back when its test
 * ends.
 */
#include "platform/library_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "access_acl.h"
#include "platform/describe_files.h"
#include "platform/library_trust.h"
#include "platform/program_folder.h"
#include "temp_folder.h"

namespace fs = std::filesystem;

namespace {

// A real shared library to load: one this process has loaded (libm, libudev), to be copied into a
// temp program folder.
fs::path loadedSystemLibrary(const char* name = "libm.so.6") {
    // RTLD_NOLOAD yields a handle only if the library is already in the process, so nothing new is
    // loaded. The handle still counts as a reference, which the dlclose below gives back.
    void* handle = ::dlopen(name, RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return {};
    link_map* map = nullptr;
    fs::path path;
    // The loader's name for a library is often a symbolic link; canonical gives the real file
    // behind it. If dlinfo fails, the path stays empty and callers assert on that.
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name)
        path = fs::canonical(map->l_name);
    ::dlclose(handle);
    return path;
}

// The program folder is root_/bin, holding libCardMath.so and plugins/libPlugin.so, both copies of
// libm. root_ itself lies one level above it, so a test can place a file just outside.
class LibraryLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = root_ / "bin";
        fs::create_directories(folder_ / "plugins");
        outside_ = loadedSystemLibrary();
        // A fatal failure here ends SetUp and skips the test body; going on would make copy_file
        // throw on an empty source path.
        ASSERT_FALSE(outside_.empty()) << "libm is not loaded";
        fs::copy_file(outside_, folder_ / "libCardMath.so");
        fs::copy_file(outside_, folder_ / "plugins" / "libPlugin.so");
        platform::setProgramFolder(folder_);
    }
    void TearDown() override {
        // Runs before the members are destroyed, so the setting no longer names this test's folder
        // once temp_ goes.
        platform::setProgramFolder({});
    }
    platform::test_support::TempFolder temp_{"corvane-libs"};
    // Initialised from temp_, so it must stay declared after it.
    const fs::path root_ = temp_.path();
    fs::path folder_, outside_;
};

using SquareRoot = double (*)(double);

TEST_F(LibraryLoaderTest, LoadsByBareNameOrAbsolutePathInTheProgramFolder) {
    // The last spelling holds ".." yet is accepted, because bin/plugins/../libCardMath.so resolves
    // to a file in bin.
    const std::vector<std::string> names = {
        "libCardMath.so",
        (folder_ / "libCardMath.so").string(),
        (folder_ / "plugins" / "libPlugin.so").string(),
        (folder_ / "plugins" / ".." / "libCardMath.so").string(),
    };
    for (const auto& name : names) {
        std::string error;
        auto library = platform::DynamicLibrary::open(name, &error);
        ASSERT_TRUE(library) << name << ": " << error;
        // rfind at position 0 is a starts-with test. The added slash keeps a sibling such as bin2
        // from passing as bin.
        EXPECT_EQ(library->path().string().rfind(fs::canonical(folder_).string() + "/", 0), 0u)
            << library->path();
        auto sqrtFn = library->function<SquareRoot>("sqrt");
        ASSERT_NE(sqrtFn, nullptr) << name;
        // The square root of 16 is exact in a double, so plain equality holds.
        EXPECT_EQ(sqrtFn(16.0), 4.0);
        EXPECT_EQ(library->symbol("no_such_export_anywhere"), nullptr);
    }
}

TEST_F(LibraryLoaderTest, RefusesEverythingOutsideTheProgramFolder) {
    // Both links sit in the program folder but lead out of it, so a check on the spelling alone
    // would let them through.
    fs::create_directory_symlink(outside_.parent_path(), folder_ / "linked-dir");
    fs::create_symlink(outside_, folder_ / "libLinked.so");
    // Right place, wrong content: this one passes the location check and fails only when it is
    // loaded.
    std::ofstream(folder_ / "libFake.so") << "not a library";
    fs::copy_file(outside_, root_ / "libEscape.so");

    struct RefusedCase {
        std::string name;
        const char* messagePart;
    };
    // A name with a slash or backslash that is not an absolute path is refused for its form. ".."
    // and "." have no separator, so they pass as bare names and are refused for where they lead.
    // "plugins" leads to something inside the folder, but a directory.
    const std::vector<RefusedCase> cases = {
        {outside_.string(), "not in the program folder"},
        {(folder_ / ".." / "libEscape.so").string(), "not in the program folder"},
        {(folder_ / "plugins" / ".." / ".." / "libEscape.so").string(),
         "not in the program folder"},
        {(folder_ / "libLinked.so").string(), "not in the program folder"},
        {"libLinked.so", "not in the program folder"},
        {(folder_ / "linked-dir" / outside_.filename()).string(), "not in the program folder"},
        {"plugins/libPlugin.so", "bare file name or an absolute path"},
        {"../bin/libCardMath.so", "bare file name or an absolute path"},
        {R"(C:\Corvane\Arvolt.dll)", "bare file name or an absolute path"},
        {R"(plugins\libPlugin.so)", "bare file name or an absolute path"},
        {"..", "not in the program folder"},
        {".", "not in the program folder"},
        {"libMissing.so", "cannot load"},
        {"plugins", "not a regular file"},
        {"libFake.so", "cannot load"},
        {"", "no library name"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(platform::DynamicLibrary::open(c.name, &error)) << c.name;
        EXPECT_NE(error.find(c.messagePart), std::string::npos) << c.name << ": " << error;
    }
    // The error text is optional.
    EXPECT_FALSE(platform::DynamicLibrary::open(outside_.string()));
}

TEST_F(LibraryLoaderTest, MovingHandsTheHandleOver) {
    auto first = platform::DynamicLibrary::open("libCardMath.so");
    ASSERT_TRUE(first);
    // After the move the source must answer nullptr, not look symbols up through a handle it no
    // longer owns.
    platform::DynamicLibrary moved = std::move(*first);
    EXPECT_EQ(first->symbol("sqrt"), nullptr);
    ASSERT_NE(moved.symbol("sqrt"), nullptr);

    // The same file opens by its absolute path, but a relative path with a slash is refused even
    // when it would resolve inside the folder.
    auto second = platform::DynamicLibrary::open("plugins/../libCardMath.so");
    EXPECT_FALSE(second);
    auto third = platform::DynamicLibrary::open((folder_ / "plugins" / "libPlugin.so").string());
    ASSERT_TRUE(third);
    // Assigns over an object that already holds a library; path and symbols must then both be
    // those of the new one.
    moved = std::move(*third);
    EXPECT_EQ(moved.path(), fs::canonical(folder_ / "plugins" / "libPlugin.so"));
    EXPECT_EQ(moved.function<SquareRoot>("sqrt")(9.0), 3.0);
}

// Each case a file or a folder on its way that another user than root could change, or could
// have swapped for something else; the reason names what and why.
TEST(TrustedFile, OnlyWhatRootAloneMayChangeIsOpened) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of root and of another user";
    constexpr uid_t kOther = 60091;
    platform::test_support::TempFolder temp{"corvane-trust"};
    const fs::path root = temp.path();
    // Every case lies below this folder, so its mode must not be the cause of a refusal.
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    // The mode is set by chmod because creation is subject to the umask: with 022, a folder asked
    // for as 0775 would come out as 0755 and its case would test nothing.
    const auto folder = [&](const std::string& name, mode_t mode, uid_t owner = 0) {
        const fs::path made = root / name;
        fs::create_directories(made);
        EXPECT_EQ(::chown(made.c_str(), owner, 0), 0);
        EXPECT_EQ(::chmod(made.c_str(), mode), 0);
        return made;
    };
    // Returns the path, so a row of the table below can create its file and name it at once.
    const auto file = [](const fs::path& made, mode_t mode, uid_t owner = 0) {
        std::ofstream(made) << "code";
        EXPECT_EQ(::chown(made.c_str(), owner, 0), 0);
        EXPECT_EQ(::chmod(made.c_str(), mode), 0);
        return made;
    };
    const fs::path good = folder("lib", 0755);
    // World-writable but accepted for root's files: the sticky bit stops other users from renaming
    // or removing entries they do not own.
    const fs::path sticky = folder("sticky", 01777);
    // The writable folder is the grandparent of the file, so this case shows that the check goes
    // further up than the direct parent.
    const fs::path open = folder("open", 0757) / "inner";
    fs::create_directory(open);
    const fs::path grouped = folder("grouped", 0775);
    const fs::path theirs = folder("theirs", 0755, kOther);
    // The sticky bit does not bind the folder's own owner, who can still replace root's file in
    // it.
    const fs::path stickyTheirs = folder("sticky-theirs", 01777, kOther);
    fs::create_directory_symlink("lib", root / "linked");
    // The target does not exist yet; the first row of the table creates it.
    fs::create_symlink("libGood.so", good / "libLink.so");
    const fs::path aclFolder = folder("acl", 0755);
    const bool acls = platform::test_support::giveAccessAcl(aclFolder, kOther, 7, 7);

    struct Case {
        fs::path file;
        std::string reason;  // empty: opened
    };
    const std::string other = "belongs to user " + platform::describeUser(kOther) + ", not root (";
    // Rows of a braced list are evaluated in order, so libGood.so exists before later rows reach
    // it through a link or treat it as a folder. Each reason is only the beginning of the expected
    // text, which is why several stop mid-sentence.
    std::vector<Case> cases = {
        {file(good / "libGood.so", 0755), ""},
        {file(good / "libReadOnly.so", 0444), ""},
        {file(sticky / "libRoots.so", 0755), ""},
        {file(good / "libGroup.so", 0775), "it is writable by its group (a regular file of user root (uid 0), group " +
                                               platform::describeGroup(0) + ", mode 0775)"},
        {file(good / "libOthers.so", 0757), "it is writable by others (a regular file of user root (uid 0)"},
        {file(good / "libOther.so", 0755, kOther), "it " + other + "a regular file of user"},
        {file(sticky / "libTheirs.so", 0644, kOther), "it " + other + "a regular file"},
        {file(open / "libGood.so", 0755), "the folder " + (root / "open").string() + " on its way is writable by others"},
        {file(grouped / "libGood.so", 0755), "the folder " + grouped.string() + " on its way is writable by its group ("},
        {file(theirs / "libGood.so", 0755), "the folder " + theirs.string() + " on its way " + other + "a folder of"},
        {file(stickyTheirs / "libGood.so", 0755), "the folder " + stickyTheirs.string() + " on its way " + other},
        {good / "libLink.so", "it is a symbolic link (to libGood.so)"},
        {root / "linked" / "libGood.so", (root / "linked").string() + " on its way is a symbolic link (to lib)"},
        {good, "it is not a regular file (a folder of user root (uid 0)"},
        {good / "libGood.so" / "libInner.so", (good / "libGood.so").string() + " on its way is not a folder ("},
        {good / "libMissing.so", "it cannot be opened: No such file or directory"},
        {"lib/libGood.so", "it is not an absolute path to a file"},
    };
    if (acls) {
        const fs::path named = file(good / "libNamed.so", 0755);
        ASSERT_TRUE(platform::test_support::giveAccessAcl(named, kOther, 6, 6));
        cases.push_back({named, "it carries an access ACL that lets other users than root write it (a regular file"});
        cases.push_back({file(aclFolder / "libGood.so", 0755),
                         "the folder " + aclFolder.string() + " on its way carries an access ACL that lets other"});
    } else {
        std::cout << "the file system under /tmp takes no access ACL: its cases are left out\n";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.string());
        std::string problem;
        // On success the caller owns the descriptor and closes it; on refusal it is -1 and problem
        // holds the reason.
        const int fd = platform::openTrustedFile(c.file, &problem);
        if (c.reason.empty()) {
            ASSERT_GE(fd, 0) << problem;
            struct stat opened {}, there {};
            // One stat goes through the descriptor and one through the path; equal inode numbers
            // show that both reach the same file.
            ASSERT_EQ(::fstat(fd, &opened), 0);
            ASSERT_EQ(::stat(c.file.c_str(), &there), 0);
            EXPECT_EQ(opened.st_ino, there.st_ino) << "the file itself is open";
            // Without close-on-exec, a program started later would inherit the descriptor.
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            ::close(fd);
            EXPECT_EQ(platform::untrustedFileProblem(c.file), "");
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(problem.rfind(c.reason, 0), 0u) << problem;
            // The check that returns only text must agree with the one that opens, word for word.
            EXPECT_EQ(platform::untrustedFileProblem(c.file), problem);
        }
    }
}

// A privileged program loads a library only when root alone may change it, through the
// descriptor it looked at; an unprivileged one as before.
TEST_F(LibraryLoaderTest, APrivilegedProgramLoadsOnlyWhatRootAloneMayChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's files must be root's";
    struct Privileged {
        // Undone in the destructor, since a failed ASSERT returns from the test early and would
        // otherwise leave the setting on for later tests.
        Privileged() { platform::setRunsPrivileged(true); }
        ~Privileged() { platform::setRunsPrivileged(std::nullopt); }
    };
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    // A copy takes over the permissions of its source, so the mode is fixed here; the refused copy
    // below then differs by the group's write bit, 0775 against 0755.
    ASSERT_EQ(::chmod((folder_ / "libCardMath.so").c_str(), 0755), 0);
    fs::copy_file(outside_, folder_ / "libGroupWritable.so");
    ASSERT_EQ(::chmod((folder_ / "libGroupWritable.so").c_str(), 0775), 0);
    // A second library with other exports is needed to tell the two apart: udev_new is found only
    // in this one, sqrt only in libm.
    const fs::path udev = loadedSystemLibrary("libudev.so.1");
    ASSERT_FALSE(udev.empty()) << "libudev is not loaded";
    fs::copy_file(udev, folder_ / "libCardUdev.so");

    Privileged privileged;
    std::string error;
    EXPECT_FALSE(platform::DynamicLibrary::open("libGroupWritable.so", &error));
    // The full text is compared: the path, then the reason a 0775 file gets in the table above,
    // then the advice.
    EXPECT_EQ(error, "refused to load " + (fs::canonical(folder_) / "libGroupWritable.so").string() +
                         ": it is writable by its group (a regular file of user root (uid 0), group " +
                         platform::describeGroup(0) + ", mode 0775); " + platform::untrustedLibraryAdvice());

    // Two libraries open at once, and one opened again: each is the file asked for (the loader
    // knows a library by the name it was loaded under, which here is its descriptor's).
    auto math = platform::DynamicLibrary::open("libCardMath.so", &error);
    ASSERT_TRUE(math) << error;
    auto card = platform::DynamicLibrary::open("libCardUdev.so", &error);
    ASSERT_TRUE(card) << error;
    EXPECT_NE(card->symbol("udev_new"), nullptr);
    EXPECT_EQ(card->symbol("sqrt"), nullptr);
    EXPECT_EQ(card->path(), fs::canonical(folder_ / "libCardUdev.so"));
    // Closed while card stays open, so the next open may get a descriptor number used before; a
    // match on that name alone could then return the wrong library.
    math.reset();
    auto again = platform::DynamicLibrary::open("libCardMath.so", &error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->function<SquareRoot>("sqrt")(25.0), 5.0);
    EXPECT_EQ(again->symbol("udev_new"), nullptr);

    // The very file refused above now loads, so the refusal came from the privileged setting and
    // not from the file's place or content.
    platform::setRunsPrivileged(false);
    EXPECT_TRUE(platform::DynamicLibrary::open("libGroupWritable.so", &error)) << error;
}

}  // namespace
