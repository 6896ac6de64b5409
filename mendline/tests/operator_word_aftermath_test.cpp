// What a Yes leaves for the next drive and the next person: a Yes repeated keeps no second copy
// of the files kept already.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <utility>

#include <sys/stat.h>

#include "mendline/file_digest.h"
#include "operator_word_fixture.h"

namespace {

using namespace recovery_test;

// What the files and folders under `root` take on the disk, each once however many names it has.
std::uintmax_t diskUse(const fs::path& root) {
    std::set<std::pair<dev_t, ino_t>> seen;
    std::uintmax_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) == 0 && seen.insert({st.st_dev, st.st_ino}).second)
            bytes += std::uintmax_t(st.st_blocks) * 512;
    }
    return bytes;
}

std::uintmax_t bytesOfFiles(const fs::path& tree) {
    std::uintmax_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(tree))
        if (e.is_regular_file()) bytes += e.file_size();
    return bytes;
}

// A twin answered Yes again and again while the back-up waits holds the waiting files and its own
// each time; each later Yes links what it holds to the copies kept already. Three Yes runs grow the
// back-up root by less than a quarter of the drive's files after the first; each time the twin ends
// with every file, and every copy kept reads back as its manifest says.
TEST_F(OperatorWord, RepeatedYesKeepsNoSecondCopyOfTheFilesKeptAlready) {
    fat_test::writePatternFile(temp / "source" / "docs" / "scan of the year.tif", 3 << 20, 11);
    mendline_test::fillDrive(*drive->device, "SN0042", temp / "source");
    waitingAfterAnEraseCutShort();
    writeTwinTree(temp / "twin");
    SimDrive twin("mend-repeated-twin", "SN0042", temp / "twin");

    std::vector<std::uintmax_t> use;
    for (int yes = 0; yes < 3; ++yes) {
        SCOPED_TRACE(yes);
        OnPort on(*this, twin, "sim-hub-1:6");
        operatorSays(true);
        const auto r = mendline::runRecovery(parts);
        EXPECT_EQ(r.outcome, Outcome::Done) << r.message;
        ASSERT_EQ(asked.size(), 1u);
        expectHolds(twin, temp / "check-twin", {temp / "source", temp / "twin"});
        use.push_back(diskUse(root->path()));
    }
    const std::uintmax_t driveFiles = bytesOfFiles(temp / "source");
    EXPECT_LT(use[2] - use[0], driveFiles / 4) << "the back-up root grew from " << use[0] << " to " << use[2]
                                                << " bytes; the drive's files are " << driveFiles;
    for (const auto& folder : root->runFolders()) {
        const mendline::RunFolder f(folder);
        const auto manifest = f.manifest(nullptr);
        ASSERT_TRUE(manifest) << folder;
        for (const auto* m : manifest->files())
            EXPECT_EQ(mendline::fileSha256(f.copyOf(*m), nullptr), m->sha256) << folder << " " << m->path;
    }
    expectNoFileLost();

    // A kept copy that no longer reads as saved is not linked: the twin's file is copied from it.
    // (The Yes runs' copies of it are one file under their names.)
    for (const auto& folder : root->runFolders())
        if (fs::exists(folder / "files" / "v0" / "minutes.txt")) {
            std::fstream copy(folder / "files" / "v0" / "minutes.txt", std::ios::in | std::ios::out | std::ios::binary);
            copy.write("THE", 3);
            break;
        }
    OnPort on(*this, twin, "sim-hub-1:6");
    operatorSays(true);
    const auto r = mendline::runRecovery(parts);
    EXPECT_EQ(r.outcome, Outcome::Done) << r.message;
    expectHolds(twin, temp / "check-twin", {temp / "source", temp / "twin"});
    const mendline::RunFolder last(r.backupFolder);
    const auto manifest = last.manifest(nullptr);
    ASSERT_TRUE(manifest);
    bool found = false;
    for (const auto* m : manifest->files()) {
        if (m->path != "minutes.txt") continue;
        found = true;
        EXPECT_EQ(mendline::fileSha256(last.copyOf(*m), nullptr), m->sha256);
        EXPECT_EQ(fs::hard_link_count(last.copyOf(*m)), 1u);
    }
    EXPECT_TRUE(found);
}

}  // namespace
