/*
 * Checks how paths stored in Windows form become paths of this system. resolvePath works on the
 * text alone: it puts a drive letter's folder under the drive root and turns backslashes into
 * slashes. findPath also looks at the disk and corrects each level to a name that differs just in
 * case. The drive root and program folder are settings of the whole process, so the fixture points
 * the drive root into a temporary folder before each test and clears both afterwards.
 */
#include "platform/path_resolver.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/program_folder.h"
#include "temp_folder.h"

namespace fs = std::filesystem;

namespace {

struct ResolveCase {
    const char* stored;
    const char* expected;  // "@" at the start stands for the drive root
};

class PathResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::setDriveRoot(root_ / "drives");
    }
    // The settings outlive the fixture object; left in place, they would lead a later test into a
    // temporary folder already gone.
    void TearDown() override {
        platform::setDriveRoot({});
        platform::setProgramFolder({});
    }
    fs::path expand(const std::string& expected) const {
        // Joined as strings on purpose: "@/c/x" leaves "/c/x", and the path operator / would take
        // that absolute part as a replacement for the whole root.
        if (!expected.empty() && expected[0] == '@')
            return fs::path((root_ / "drives").string() + expected.substr(1));
        return fs::path(expected);
    }
    static void touch(const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "x";
    }
    // Must stay above root_, which is set from it: members are initialised in the order they are
    // declared.
    platform::test_support::TempFolder temp_{"corvane-paths"};
    const fs::path root_ = temp_.path();
};

TEST_F(PathResolverTest, MapsStoredPathsWithoutTouchingTheDisk) {
    // None of these files is created, so the results rest on spelling alone. The drive letter
    // becomes a lower-case folder while the names after it keep their case; a rooted path without
    // a drive goes to c, and one starting with '/' gets no drive root.
    const std::vector<ResolveCase> cases = {
        {R"(C:\corvane_port_map.cfg)", "@/c/corvane_port_map.cfg"},
        {R"(c:/a/b.ini)", "@/c/a/b.ini"},
        {R"(D:\Data\FlashList\2311\x.txt)", "@/d/Data/FlashList/2311/x.txt"},
        {R"(E:/mixed\seps/here)", "@/e/mixed/seps/here"},
        {R"(C:\dir\\double\)", "@/c/dir/double"},
        {R"(C:)", "@/c"},
        {R"(C:\)", "@/c"},
        {R"(z:rel)", "@/z/rel"},
        {R"(\rooted\file.txt)", "@/c/rooted/file.txt"},
        {R"(log\production)", "log/production"},
        {R"(Default/default.cfg)", "Default/default.cfg"},
        {R"(..\up\x.ini)", "../up/x.ini"},
        {R"(C:\a\..\..\b)", "@/c/a/../../b"},  // kept: the caller decides
        {"/var/lib/corvane/x.ini", "/var/lib/corvane/x.ini"},
        {R"(/srv/log\2024-01-02.log)", "/srv/log/2024-01-02.log"},  // appended by the program
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::resolvePath(c.stored), expand(c.expected)) << "stored: " << c.stored;
}

TEST_F(PathResolverTest, DriveRootDefaultsToEnvironmentThenProgramFolder) {
    // Clears the root given in SetUp, which would otherwise hide both fallbacks.
    platform::setDriveRoot({});
    platform::setProgramFolder(root_ / "bin");
    ::unsetenv("CORVANE_DRIVE_ROOT");
    EXPECT_EQ(platform::driveRoot(), root_ / "bin" / "drives");
    EXPECT_EQ(platform::resolvePath(R"(C:\x)"), root_ / "bin" / "drives" / "c" / "x");
    ::setenv("CORVANE_DRIVE_ROOT", (root_ / "env").c_str(), 1);
    // The variable beats the program folder, and is seen although driveRoot was already called
    // without it.
    EXPECT_EQ(platform::driveRoot(), root_ / "env");
    platform::setDriveRoot(root_ / "set");
    // An explicit root wins while the variable is still set.
    EXPECT_EQ(platform::driveRoot(), root_ / "set");
    ::unsetenv("CORVANE_DRIVE_ROOT");
}

TEST_F(PathResolverTest, FindsFilesWhateverTheCaseOfTheStoredName) {
    const fs::path drive = root_ / "drives" / "c";
    touch(drive / "Corvane" / "FlashList" / "2311" / "Hynix.txt");
    touch(drive / "Corvane" / "default.ini");
    touch(drive / "pcinfo.ini");

    struct FindCase {
        const char* stored;
        fs::path expected;
    };
    // Lookup goes level by level: for C:\CORVANE\new.cfg the folder is found as Corvane, then
    // new.cfg matches nothing and keeps its stored spelling.
    const std::vector<FindCase> cases = {
        // exact spelling
        {R"(C:\Corvane\default.ini)", drive / "Corvane" / "default.ini"},
        // every level in another case
        {R"(c:\CORVANE\flashlist\2311\HYNIX.TXT)",
         drive / "Corvane" / "FlashList" / "2311" / "Hynix.txt"},
        {R"(C:/corvane/DEFAULT.INI)", drive / "Corvane" / "default.ini"},
        {R"(C:\PCINFO.INI)", drive / "pcinfo.ini"},
        // missing file in a folder found by case: created next to its real siblings
        {R"(C:\CORVANE\new.cfg)", drive / "Corvane" / "new.cfg"},
        // nothing matches: the resolved path unchanged
        {R"(C:\Nowhere\At\All.ini)", drive / "Nowhere" / "At" / "All.ini"},
        // ".." is taken literally, then lookup goes on
        {R"(C:\Corvane\..\PCINFO.ini)", drive / "Corvane" / ".." / "pcinfo.ini"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::findPath(c.stored), c.expected) << "stored: " << c.stored;
}

TEST_F(PathResolverTest, SeveralCaseMatchesPickTheFirstInByteOrder) {
    const fs::path drive = root_ / "drives" / "c";
    touch(drive / "data" / "b.ini");
    touch(drive / "Data" / "a.ini");
    touch(drive / "DATA" / "c.ini");
    // "DATA" < "Data" < "data" in byte order; an exact spelling always wins.
    EXPECT_EQ(platform::findPath(R"(C:\dAtA\c.ini)"), drive / "DATA" / "c.ini");
    // The folder is settled before the file is looked for: DATA comes first of the three and is
    // kept, though a.ini lies in Data, so the result is a missing file in its stored spelling.
    EXPECT_EQ(platform::findPath(R"(C:\dAtA\A.INI)"), drive / "DATA" / "A.INI");
    EXPECT_EQ(platform::findPath(R"(C:\data\B.INI)"), drive / "data" / "b.ini");
}

TEST_F(PathResolverTest, FindsRelativePathsFromTheCurrentFolder) {
    touch(root_ / "work" / "Log" / "Production" / "day.log");
    const fs::path before = fs::current_path();
    fs::current_path(root_ / "work");
    const fs::path found = platform::findPath(R"(log\production\DAY.LOG)");
    const fs::path missing = platform::findPath(R"(log\production\new.log)");
    // The current folder belongs to the whole process, so it is put back before the checks.
    fs::current_path(before);
    // The result stays relative, with its case corrected and no current folder put in front.
    EXPECT_EQ(found, fs::path("Log/Production/day.log"));
    EXPECT_EQ(missing, fs::path("Log/Production/new.log"));
}

}  // namespace
