// Scratch copies of a drive's files: each run's in a private folder that only the run's own
// end or the next start removes, the latter only once the run no longer lives.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fat_tools.h"
#include "mendline/scratch_folder.h"
#include "mendline/sim_mount_service.h"
#include "mendline_test_support.h"

namespace {

namespace fs = std::filesystem;
using mendline::SimMountService;

constexpr const char* kPrefix = SimMountService::kScratchPrefix;

std::vector<fs::path> scratchFolders(const fs::path& parent) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(parent))
        if (e.path().filename().string().rfind(kPrefix, 0) == 0) out.push_back(e.path());
    return out;
}

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// A run killed with its folder full, and a live one: the next start's clean-up removes only
// the dead run's folder; what only looks like one (another name, a link) is left alone.
TEST(ScratchFolder, OnlyTheFolderOfARunThatEndedIsRemoved) {
    fat_test::TempFolder temp("mendline-scratch");
    mendline::ScratchFolder live(temp.path(), kPrefix, nullptr);
    ASSERT_FALSE(live.path().empty());
    EXPECT_EQ(modeOf(live.path()), 0700u);
    std::ofstream(live.path() / "mount1-volume1.img") << "live run's image";

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        mendline::ScratchFolder dying(temp.path(), kPrefix, nullptr);
        std::ofstream(dying.path() / "mount1-volume1.img") << "dead run's image";
        ::raise(SIGKILL);  // no clean-up of its own
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(scratchFolders(temp.path()).size(), 2u);
    fs::create_directory(temp / "unrelated-volumes-1");
    fs::create_directory_symlink(live.path(), temp / (std::string(kPrefix) + "link"));

    const auto removed = mendline::removeDeadScratch(temp.path(), kPrefix);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_NE(removed[0], live.path());
    EXPECT_FALSE(fs::exists(removed[0]));
    EXPECT_TRUE(fs::exists(live.path() / "mount1-volume1.img"));
    EXPECT_TRUE(fs::exists(temp / "unrelated-volumes-1"));
    EXPECT_TRUE(fs::is_symlink(temp / (std::string(kPrefix) + "link")));
}

// A simulated drive's volume images sit in the service's own private folder, which goes with it.
TEST(ScratchFolder, SimulatedDriveImagesLiveInTheServicesOwnFolder) {
    setenv("LC_ALL", "C.UTF-8", 1);
    fat_test::TempFolder temp("mendline-scratch");
    mendline_test::writeSampleTree(temp / "source");
    mendline_test::SimDrive drive("mend-scratch-images", "SN0042", temp / "source");
    fs::create_directory(temp / "scratch");
    {
        SimMountService mounts(drive.device, temp / "scratch");
        ASSERT_EQ(mounts.mountAll(nullptr).size(), 1u);
        const auto folders = scratchFolders(temp / "scratch");
        ASSERT_EQ(folders.size(), 1u);
        EXPECT_EQ(modeOf(folders[0]), 0700u);
        EXPECT_FALSE(fs::is_empty(folders[0]));
        EXPECT_TRUE(SimMountService::removeDeadImages(temp / "scratch").empty());  // its run lives
    }
    EXPECT_TRUE(scratchFolders(temp / "scratch").empty());
}

}  // namespace
