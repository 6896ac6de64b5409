// The folder settings lookup: whether "directory.ini" is in a controller's code-bank folder,
// with the fall-back to the current directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "config/directory_settings.h"
#include "platform/tests/temp_folder.h"

namespace {

using platform::test_support::TempFolder;

// Creates missing parent folders first, since opening a stream for writing does not. The lines end
// in CRLF, and the tests expect the value back as "erase.hex" without the carriage return.
void touch(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "[PART]\r\nERASE=erase.hex\r\n";
}

// Runs the test body with the current directory set to `folder`, restoring it afterwards.
class CurrentDirectory {
public:
    // The initializer runs before the body, so the old directory is recorded before it is changed.
    explicit CurrentDirectory(const std::filesystem::path& folder) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~CurrentDirectory() { std::filesystem::current_path(saved_); }

private:
    std::filesystem::path saved_;
};

TEST(DirectorySettingsTest, FolderGetsATrailingBackslashAndTheFileIsLookedUpInIt) {
    TempFolder tmp;
    touch(tmp.path() / "CodeBank/2311/directory.ini");
    TDirectoryLookup lookup;
    lookup.setFolder((tmp.path() / "CodeBank/2311").string());
    // The folder is stored with a trailing backslash although the rest of the path may use forward
    // slashes, so the lookup has to cope with both in one path.
    EXPECT_EQ(lookup.getFolder(), (tmp.path() / "CodeBank/2311").string() + "\\");
    EXPECT_TRUE(lookup.lookup());
    // The pointer is taken once and used again after the second, failing lookup, which must leave
    // the same object bound to the first file.
    TDirectoryIni* ini = lookup.getDirectoryIni();
    EXPECT_EQ(ini->getFolder(), lookup.getFolder());
    EXPECT_EQ(ini->getAccessor().readString("PART", "ERASE", ""), "erase.hex");

    // Another controller's folder without the file.
    std::filesystem::create_directories(tmp.path() / "CodeBank/2321");
    lookup.setFolder((tmp.path() / "CodeBank/2321").string());
    EXPECT_FALSE(lookup.lookup());
    // The accessor stays bound to the file found before.
    EXPECT_EQ(ini->getAccessor().readString("PART", "ERASE", ""), "erase.hex");
}

TEST(DirectorySettingsTest, FolderAndFileNamesAreFoundCaseInsensitively) {
    TempFolder tmp;
    touch(tmp.path() / "codebank/2311/Directory.INI");
    TDirectoryLookup lookup;
    // Letter case differs from the disk in both the folder and the file name, and the separators
    // are backslashes.
    lookup.setFolder(tmp.path().string() + "\\CODEBANK\\2311");
    EXPECT_TRUE(lookup.lookup());
}

TEST(DirectorySettingsTest, MissingOrEmptyFolderFallsBackToTheCurrentDirectory) {
    TempFolder tmp;
    // Declared after tmp and so destroyed before it: the process leaves the temporary folder
    // before tmp goes away.
    CurrentDirectory cwd(tmp.path());
    // In each round the first lookup finds nothing, and the second succeeds only because the file
    // now lies in the current directory. Removing it lets the next round start empty.
    for (const std::string& folder : {(tmp.path() / "missing").string(), std::string()}) {
        TDirectoryLookup lookup;
        lookup.setFolder(folder);
        EXPECT_FALSE(lookup.lookup()) << folder;
        touch(tmp.path() / "directory.ini");
        EXPECT_TRUE(lookup.lookup()) << folder;
        std::filesystem::remove(tmp.path() / "directory.ini");
    }
}

TEST(DirectorySettingsTest, NameDoesNotDecideTheAnswer) {
    TempFolder tmp;
    touch(tmp.path() / "2311/directory.ini");
    for (const char* name : {"SIMU3-A1", "5AA531323334", ""}) {
        TDirectoryLookup lookup;
        lookup.setName(name);
        lookup.setFolder((tmp.path() / "2311").string());
        EXPECT_TRUE(lookup.lookup()) << name;
        // The lookup object returns the name as given, while TDirectoryIni turns it into upper
        // case, as the next test shows.
        EXPECT_EQ(lookup.getName(), name);
    }
}

TEST(DirectorySettingsTest, FolderFileOfTheIniObject) {
    TempFolder tmp;
    TDirectoryIni ini;
    EXPECT_EQ(ini.getFolder(), "");
    EXPECT_EQ(ini.getFileName(), "directory.ini");
    ini.setName("simu3-a1");
    EXPECT_EQ(ini.getName(), "SIMU3-A1");
    ini.setFolder("");  // equal to the stored text: nothing changes
    EXPECT_EQ(ini.getFolder(), "");
    ini.setFolder("C:\\a");
    EXPECT_EQ(ini.getFolder(), "C:\\a\\");
    // A backslash already at the end is not doubled.
    ini.setFolder("C:\\b\\");
    EXPECT_EQ(ini.getFolder(), "C:\\b\\");

    touch(tmp.path() / "other.ini");
    ini.setFolder(tmp.path().string());
    // An empty name stands for the default, directory.ini, which does not exist yet; only
    // other.ini does.
    EXPECT_FALSE(ini.open(""));
    EXPECT_TRUE(ini.open("other.ini"));
    // A folder named like the file is no file.
    std::filesystem::create_directories(tmp.path() / "directory.ini");
    EXPECT_FALSE(ini.open(""));
}

}  // namespace
