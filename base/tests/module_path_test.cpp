/*
 * Checks how TModulePath splits the program's path into drive, directory, file name and extension,
 * and that its shared instance keeps the folder it was created with.
 */
#include "base/module_path.h"

#include <gtest/gtest.h>

#include "platform/program_folder.h"

namespace {

TEST(ModulePath, SplitsTheProgramPathWithAnEmptyDrive) {
    platform::setProgramFolder("/opt/corvane/bin/");
    const TModulePath path;
    // The folder is put back at once: path took its parts when it was constructed, and the setting
    // is shared with the other test.
    platform::setProgramFolder({});
    const std::string exe = platform::programFile().filename().string();
    EXPECT_EQ(path.getDrive(), "");
    EXPECT_EQ(path.getDirectory(), "/opt/corvane/bin/");
    EXPECT_EQ(path.getFileName() + path.getExtension(), exe);
    EXPECT_EQ(path.getFullPath(), "/opt/corvane/bin/" + exe);
    EXPECT_EQ(path.getDrive() + path.getDirectory() + "log", "/opt/corvane/bin/log");
}

TEST(ModulePath, InstanceIsTakenOnceFromTheRealProgram) {
    const TModulePath& first = TModulePath::instance();
    EXPECT_EQ(&first, &TModulePath::instance());
    EXPECT_EQ(first.getDirectory(), platform::programFolder().string() + "/");
    EXPECT_EQ(first.getFullPath(), platform::programFile().string());
    // A later change of the program folder does not move it.
    platform::setProgramFolder("/elsewhere");
    EXPECT_EQ(TModulePath::instance().getDirectory(), first.getDirectory());
    platform::setProgramFolder({});
}

}  // namespace
