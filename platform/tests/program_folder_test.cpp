/*
 * Checks that the program's folder comes from the running executable's own path, and that
 * setProgramFolder replaces that answer, without a trailing slash, until an empty path brings the
 * real one back.
 */
#include "platform/program_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

class ProgramFolderTest : public ::testing::Test {
protected:
    // The override outlasts a test, so it is cleared here even when a check failed midway.
    void TearDown() override { platform::setProgramFolder({}); }
};

TEST_F(ProgramFolderTest, IsTheFolderOfTheRunningExecutable) {
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(platform::programFile(), exe);
    EXPECT_EQ(platform::programFolder(), exe.parent_path());
    EXPECT_TRUE(platform::programFolder().has_filename()) << "no trailing slash";
}

TEST_F(ProgramFolderTest, OverrideAnswersUntilClearedWithoutTrailingSlash) {
    const fs::path real = platform::programFolder();
    platform::setProgramFolder("/tmp/somewhere/else/");
    EXPECT_EQ(platform::programFolder(), fs::path("/tmp/somewhere/else"));
    platform::setProgramFolder("/opt/corvane");
    EXPECT_EQ(platform::programFolder(), fs::path("/opt/corvane"));
    platform::setProgramFolder({});
    EXPECT_EQ(platform::programFolder(), real);
}

}  // namespace
