#include "platform/library_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/program_folder.h"
#include "temp_folder.h"

namespace fs = std::filesystem;

namespace {

// A real shared library to load: this process's libm, copied into a temp program folder.
fs::path systemMathLibrary() {
    void* handle = ::dlopen("libm.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return {};
    link_map* map = nullptr;
    fs::path path;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name)
        path = fs::canonical(map->l_name);
    ::dlclose(handle);
    return path;
}

class LibraryLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = root_ / "bin";
        fs::create_directories(folder_ / "plugins");
        outside_ = systemMathLibrary();
        ASSERT_FALSE(outside_.empty()) << "libm is not loaded";
        fs::copy_file(outside_, folder_ / "libCardMath.so");
        fs::copy_file(outside_, folder_ / "plugins" / "libPlugin.so");
        platform::setProgramFolder(folder_);
    }
    void TearDown() override {
        platform::setProgramFolder({});
    }
    platform::test_support::TempFolder temp_{"corvane-libs"};
    const fs::path root_ = temp_.path();
    fs::path folder_, outside_;
};

using SquareRoot = double (*)(double);

TEST_F(LibraryLoaderTest, LoadsByBareNameOrAbsolutePathInTheProgramFolder) {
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
        EXPECT_EQ(library->path().string().rfind(fs::canonical(folder_).string() + "/", 0), 0u)
            << library->path();
        auto sqrtFn = library->function<SquareRoot>("sqrt");
        ASSERT_NE(sqrtFn, nullptr) << name;
        EXPECT_EQ(sqrtFn(16.0), 4.0);
        EXPECT_EQ(library->symbol("no_such_export_anywhere"), nullptr);
    }
}

TEST_F(LibraryLoaderTest, RefusesEverythingOutsideTheProgramFolder) {
    fs::create_directory_symlink(outside_.parent_path(), folder_ / "linked-dir");
    fs::create_symlink(outside_, folder_ / "libLinked.so");
    std::ofstream(folder_ / "libFake.so") << "not a library";
    fs::copy_file(outside_, root_ / "libEscape.so");

    struct RefusedCase {
        std::string name;
        const char* messagePart;
    };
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
    platform::DynamicLibrary moved = std::move(*first);
    EXPECT_EQ(first->symbol("sqrt"), nullptr);
    ASSERT_NE(moved.symbol("sqrt"), nullptr);

    auto second = platform::DynamicLibrary::open("plugins/../libCardMath.so");
    EXPECT_FALSE(second);
    auto third = platform::DynamicLibrary::open((folder_ / "plugins" / "libPlugin.so").string());
    ASSERT_TRUE(third);
    moved = std::move(*third);
    EXPECT_EQ(moved.path(), fs::canonical(folder_ / "plugins" / "libPlugin.so"));
    EXPECT_EQ(moved.function<SquareRoot>("sqrt")(9.0), 3.0);
}

}  // namespace
