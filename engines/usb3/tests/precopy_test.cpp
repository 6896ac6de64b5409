// The pre-copy through the shared image: the device ends holding exactly the source tree (read
// back with mtools), FSInfo counts it, the image is reused for the same layout and source and
// rebuilt when either changes, it is built once for slots and stations that share it, and
// every refusal says why and fails the step.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>


#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "base/precopy_image_lock.h"
#include "fat/fat32_volume.h"
#include "platform/named_lock.h"
#include "platform/proc_lock_line.h"
#include "platform/process_start.h"
#include "platform/tests/as_other_user.h"
#include "platform/tests/lock_holding_process.h"
#include "platform/tests/swapped_entry.h"
#include "sim/bytes.h"
#include "usb3_fat_fixture.h"

namespace {

using usb3_test::Drive;

constexpr std::uint32_t kRegion = 600000;  // about 293 MB: 8 sectors a cluster

class PreCopy : public usb3_test::FatFixture {
protected:
    // Formats `drive` at `start` and pre-copies the default folder onto it.
    bool produce(Drive& drive, std::uint32_t start = 0, std::uint32_t hidden = 0, const char* label = "PRECOPY",
                 std::uint32_t region = kRegion) {
        auto volume = volumeOn(drive);
        std::uint32_t left = 0;
        return volume->format(label, 2, start, region, &left, hidden) &&
               volume->DoPreCopy("C:\\Cor-File", start, hidden, label, region);
    }
    // fsck.fat and an mcopy of the volume, compared with the source.
    void expectHoldsSource(Drive& drive, std::uint32_t volumeLba, std::uint32_t volumeSectors) {
        expectVolumeHoldsSource(drive.volumeFile(volumeLba, volumeSectors, path("volume.img")));
    }
    void expectVolumeHoldsSource(const std::filesystem::path& file) {
        const auto fsck = fat_test::fsckVolume(file);
        EXPECT_TRUE(fat_test::fsckFoundNothing(fsck, true)) << fsck.output;
        std::error_code ec;
        std::filesystem::remove_all(path("out"), ec);
        std::filesystem::create_directories(path("out"));
        const auto copy = fat_test::extractVolume(file, 0, path("out"));
        EXPECT_EQ(copy.exitCode, 0) << copy.output;
        std::string why;
        EXPECT_TRUE(fat_test::sameTree(source(), path("out"), &why)) << why;
    }
    std::uint64_t imageInode() const {
        struct stat st {};
        return ::stat(image().c_str(), &st) == 0 ? st.st_ino : 0;
    }
};

TEST_F(PreCopy, DeviceHoldsExactlyTheSourceTree) {
    usb3_test::sampleTree(source());
    enablePreCopy();
    for (std::uint32_t hidden : {0u, 128u}) {
        SCOPED_TRACE(hidden);
        std::error_code ec;
        std::filesystem::remove(image(), ec);
        auto& drive = addDrive(2048 + kRegion);
        ASSERT_TRUE(produce(drive, 2048, hidden));
        expectHoldsSource(drive, 2048 + hidden, kRegion - hidden);
    }
}

TEST_F(PreCopy, FsInfoCountsTheCopiedClusters) {
    std::filesystem::create_directories(source());
    fat_test::writePatternFile(source() / "one.bin", 4096 * 3 + 1, 1);  // 4 clusters
    enablePreCopy();
    auto& drive = addDrive(kRegion);
    ASSERT_TRUE(produce(drive));
    auto volume = volumeOn(drive);
    std::uint8_t info[512];
    for (std::uint32_t at : {1u, 7u}) {
        ASSERT_TRUE(drive.store->readSectors(at, 1, info));
        std::uint8_t boot[512];
        ASSERT_TRUE(drive.store->readSectors(0, 1, boot));
        fat::Fat32Volume v;
        ASSERT_TRUE(fat::parseFat32BootSector(boot, v));
        EXPECT_EQ(sim::le32(&info[488]), v.clusterCount - 5) << at;  // root and the file's four
        EXPECT_EQ(sim::le32(&info[492]), 7u) << at;
    }
}

TEST_F(PreCopy, ImageIsReusedForTheSameLayoutAndRebuiltForAnother) {
    usb3_test::sampleTree(source());
    enablePreCopy();
    auto& first = addDrive(kRegion);
    ASSERT_TRUE(produce(first));
    const std::uint64_t built = imageInode();
    ASSERT_NE(built, 0u);
    EXPECT_EQ(logLines("pre-copy image built"), 1);

    auto& same = addDrive(kRegion);
    ASSERT_TRUE(produce(same));
    EXPECT_EQ(imageInode(), built);
    EXPECT_EQ(logLines("pre-copy image built"), 1);

    // Another geometry: never the first device's file system.
    auto& larger = addDrive(kRegion * 2);
    ASSERT_TRUE(produce(larger, 0, 0, "PRECOPY", kRegion * 2));
    EXPECT_NE(imageInode(), built);
    EXPECT_EQ(logLines("pre-copy image built"), 2);
    expectHoldsSource(larger, 0, kRegion * 2);
    // Another label is another layout as well.
    auto& relabelled = addDrive(kRegion * 2);
    ASSERT_TRUE(produce(relabelled, 0, 0, "OTHER", kRegion * 2));
    EXPECT_EQ(logLines("pre-copy image built"), 3);
    expectHoldsSource(relabelled, 0, kRegion * 2);
}

TEST_F(PreCopy, ImageIsRebuiltWhenTheSourceChanges) {
    usb3_test::sampleTree(source());
    enablePreCopy();
    auto& first = addDrive(kRegion);
    ASSERT_TRUE(produce(first));
    // Same size, new content.
    fat_test::writePatternFile(source() / "README.TXT", 100, 99);
    auto& second = addDrive(kRegion);
    ASSERT_TRUE(produce(second));
    EXPECT_EQ(logLines("pre-copy image built"), 2);
    expectHoldsSource(second, 0, kRegion);
    // A new file.
    fat_test::writePatternFile(source() / "added.txt", 10, 7);
    auto& third = addDrive(kRegion);
    ASSERT_TRUE(produce(third));
    EXPECT_EQ(logLines("pre-copy image built"), 3);
    expectHoldsSource(third, 0, kRegion);
}

TEST_F(PreCopy, ImageWithoutItsKeyIsNotTrusted) {
    usb3_test::sampleTree(source());
    enablePreCopy();
    // An image left by a build cut short, or by an older version: no key beside it.
    fat_test::writePatternFile(image(), 1 << 20, 3);
    auto& drive = addDrive(kRegion);
    ASSERT_TRUE(produce(drive));
    expectHoldsSource(drive, 0, kRegion);
    EXPECT_FALSE(std::filesystem::exists(image().string() + ".part"));
}

TEST_F(PreCopy, TwoSlotsAtOnceBuildTheImageOnce) {
    usb3_test::sampleTree(source());
    enablePreCopy();
    auto& a = addDrive(kRegion);
    auto& b = addDrive(kRegion);
    bool okA = false, okB = false;
    std::thread ta([&] { okA = produce(a); });
    std::thread tb([&] { okB = produce(b); });
    ta.join();
    tb.join();
    EXPECT_TRUE(okA);
    EXPECT_TRUE(okB);
    EXPECT_EQ(logLines("pre-copy image built"), 1);
    expectHoldsSource(a, 0, kRegion);
    expectHoldsSource(b, 0, kRegion);
}

// Whether a process waits for the lock on `file`: a "->" line of /proc/locks on its inode, under
// the device the system lists it by (on btrfs not the one stat() gives).
bool someoneWaitsFor(const std::filesystem::path& file) {
    const auto listed = platform::detail::listedObject(file);
    if (!listed) return false;
    char id[64];
    std::snprintf(id, sizeof id, " %02x:%02x:%lu ", listed->major, listed->minor, listed->inode);
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
        if (line.find("->") != std::string::npos && line.find(id) != std::string::npos) return true;
    return false;
}

// Another station sharing the drive root, under a runtime folder of its own, waits for the
// image lock this one holds rather than building the image beside it; once let go, the image
// is built once for both, whichever takes the lock first.
TEST_F(PreCopy, TwoStationsSharingTheImageFolderBuildItOnce) {
    usb3_test::sampleTree(source());
    enablePreCopy();
    auto& mine = addDrive(kRegion);
    const std::filesystem::path runtime = path("station-b"), log = path("log-b"), theirs = path("station-b.img");
    std::filesystem::create_directories(log);
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);

    const auto lock = precopyImageLock();
    lock->lock();
    std::atomic<bool> ended{false};
    platform::ProcessResult other;
    std::thread station([&] {
        const auto helper = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "usb3_precopy_station_helper";
        other = platform::startProcess(helper,
                                       {runtime.string(), (dir->path() / "drives").string(), log.string(),
                                        theirs.string(), std::to_string(kRegion)},
                                       platform::ProcessOptions::waitAtMost(std::chrono::minutes(2)));
        ended = true;
    });
    // Bounded: the other station reaches the lock after formatting its drive.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    bool waited = false;
    while (!ended && !(waited = someoneWaitsFor(lock->filePath())) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(waited) << "the other station did not wait for the image lock";
    EXPECT_FALSE(std::filesystem::exists(image())) << "an image was built while the lock was held";
    lock->unlock();

    EXPECT_TRUE(produce(mine));
    station.join();
    ASSERT_TRUE(other.finished) << other.error;
    EXPECT_EQ(other.exitCode, 0);
    EXPECT_EQ(logLines("pre-copy image built") + logLines("pre-copy image built", log), 1);
    expectHoldsSource(mine, 0, kRegion);
    ASSERT_TRUE(fat_test::extractSectors(theirs, 0, kRegion, path("theirs-volume.img")));
    expectVolumeHoldsSource(path("theirs-volume.img"));
}

TEST_F(PreCopy, SettingsThatCopyNothing) {
    usb3_test::sampleTree(source());
    auto& drive = addDrive(kRegion);
    auto volume = volumeOn(drive);
    std::uint32_t left = 0;
    ASSERT_TRUE(volume->format("NOFILES", 2, 0, kRegion, &left, 0));
    // Pre-copy off: nothing to do.
    EXPECT_TRUE(volume->DoPreCopy("C:\\Cor-File", 0, 0, "NOFILES", kRegion));
    // Pre-copy on without image mode: the step passes and nothing is copied.
    partition().setLun0PrecopyEn(true);
    EXPECT_TRUE(volume->DoPreCopy("C:\\Cor-File", 0, 0, "NOFILES", kRegion));
    EXPECT_FALSE(std::filesystem::exists(image()));
    usb3::FATInfo info;
    std::uint8_t boot[512];
    ASSERT_TRUE(drive.store->readSectors(0, 1, boot));
    ASSERT_TRUE(volume->parseBootSector(info, boot, 0));
    EXPECT_TRUE(volume->checkFatEmpty(info));
}

TEST_F(PreCopy, RefusalsFailTheStep) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        void (*prepare)(const fs::path& source, const fs::path& imageFolder);
        const char* logged;
    };
    const Case cases[] = {
        {"source folder missing", [](const fs::path&, const fs::path&) {}, "does not exist"},
        {"image folder missing",
         [](const fs::path& source, const fs::path& imageFolder) {
             usb3_test::sampleTree(source);
             fs::remove_all(imageFolder);
         },
         "Create Image File"},
        {"file of 4 GiB",
         [](const fs::path& source, const fs::path&) {
             fs::create_directories(source);
             const int fd = ::open((source / "huge.iso").c_str(), O_CREAT | O_WRONLY, 0644);
             EXPECT_EQ(::ftruncate(fd, off_t(4ull << 30)), 0);
             ::close(fd);
         },
         "4 GiB"},
        {"tree larger than the volume",
         [](const fs::path& source, const fs::path&) {
             fs::create_directories(source);
             const int fd = ::open((source / "big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
             EXPECT_EQ(::ftruncate(fd, off_t(400ull << 20)), 0);
             ::close(fd);
         },
         "volume is full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(source(), ec);
        fs::create_directories(image().parent_path());
        fs::remove(image(), ec);
        enablePreCopy();
        auto& drive = addDrive(kRegion);
        c.prepare(source(), image().parent_path());
        const int before = logLines(c.logged);
        auto volume = volumeOn(drive);
        std::uint32_t left = 0;
        ASSERT_TRUE(volume->format("FAIL", 2, 0, kRegion, &left, 0));
        EXPECT_FALSE(volume->DoPreCopy("C:\\Cor-File", 0, 0, "FAIL", kRegion));
        EXPECT_GT(logLines(c.logged), before);
    }
}

// A drive root that a group shares: what another member puts in the source folder or beside the
// image (a link to a file of root's, a FIFO, an entry swapped for a link while images are built)
// brings nothing of that file onto a drive or into the image, changes nothing outside, and waits
// on nothing.
TEST_F(PreCopy, AnotherMembersLinksAndFifosLeadTheImageNowhere) {
    namespace fs = std::filesystem;
    using platform::test_support::EntrySwapper;
    using platform::test_support::faceOf;
    using platform::test_support::runBounded;
    if (::geteuid() != 0) GTEST_SKIP() << "acts as another member of the drive root's group";
    const platform::test_support::OtherUser member{60171, 60170, 002};
    fat_test::TempFolder station("usb3-group", platform::test_support::folderOtherUsersReach());
    ASSERT_EQ(::chmod(station.path().c_str(), 0755), 0);
    const fs::path drives = station / "drives", c = drives / "c", images = c / "Cor-Image", files = c / "Cor-File";
    for (const fs::path& folder : {drives, c, images, files}) {
        fs::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), 0, member.gid), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 02770), 0);
    }
    platform::setDriveRoot(drives);
    usb3_test::sampleTree(files);
    enablePreCopy();
    const std::string secretText = "root's own, for no drive";
    const fs::path secret = station / "secret";
    std::ofstream(secret) << secretText;
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const auto secretFace = faceOf(secret);
    const auto imageHoldsSecret = [&] {
        std::ifstream in(images / "Image.bin", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return bytes.find(secretText) != std::string::npos;
    };
    // In a child, bounded: one that waited on a FIFO would never end.
    const auto produceBounded = [&](Drive& drive) { return runBounded([&] { return produce(drive) ? 0 : 1; }); };

    // Beside the image: a link at its temporary name, a FIFO at its key's.
    ASSERT_EQ(platform::test_support::runAs(member, [&] {
                  return ::symlink(secret.c_str(), (images / "Image.bin.part").c_str()) == 0 &&
                                 ::mkfifo((images / "Image.key").c_str(), 0666) == 0
                             ? 0
                             : 1;
              }),
              0);
    EXPECT_EQ(produceBounded(addDrive(kRegion)), 0);
    EXPECT_EQ(faceOf(secret), secretFace);
    EXPECT_EQ(fs::symlink_status(images / "Image.bin").type(), fs::file_type::regular);
    EXPECT_FALSE(imageHoldsSecret());

    // The source's README swapped for a link to the file again and again while images are built
    // (each swap changes the tree, so each round builds anew): a round that meets the link
    // refuses it, none copies through it.
    {
        const EntrySwapper swapper(member, files / "README.TXT", secret);
        ASSERT_TRUE(swapper.started());
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE(round);
            EXPECT_NE(produceBounded(addDrive(kRegion)), -1);
            EXPECT_FALSE(imageHoldsSecret());
        }
    }
    EXPECT_EQ(faceOf(secret), secretFace);
    for (const char* name : {"README.TXT", ".swap-README.TXT"}) fs::remove(files / name);

    // In the source itself: a link of the member's is refused, named; a FIFO is refused unopened.
    const struct {
        const char* what;
        std::function<int()> put;
        const char* logged;
    } cases[] = {
        {"a link", [&] { return ::symlink(secret.c_str(), (files / "notes.txt").c_str()) == 0 ? 0 : 1; },
         "notes.txt is a symbolic link of user uid 60171"},
        {"a FIFO", [&] { return ::mkfifo((files / "notes.txt").c_str(), 0666) == 0 ? 0 : 1; },
         "notes.txt\" is neither a file nor a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(files / "notes.txt");
        ASSERT_EQ(platform::test_support::runAs(member, c.put), 0);
        const int before = logLines(c.logged);
        EXPECT_EQ(produceBounded(addDrive(kRegion)), 1);
        EXPECT_EQ(logLines(c.logged), before + 1);
        EXPECT_FALSE(imageHoldsSecret());
    }
    EXPECT_EQ(faceOf(secret), secretFace);
}

// A drive root others may search and read (a build's program folder shared by a group, 2775):
// a user outside the group may lock the folders and the files it reads there, which holds up no
// pre-copy, and cannot open the image lock, which only those who may write the image folder take.
TEST_F(PreCopy, AnOutsidersLocksInTheDriveRootHoldUpNoPreCopy) {
    namespace fs = std::filesystem;
    if (::geteuid() != 0) GTEST_SKIP() << "acts as a user outside the drive root's group";
    constexpr gid_t kGroup = 60170;
    const platform::test_support::OtherUser outsider{60173, 60173, 022};
    fat_test::TempFolder station("usb3-open", platform::test_support::folderOtherUsersReach());
    ASSERT_EQ(::chmod(station.path().c_str(), 0755), 0);
    const fs::path drives = station / "drives", c = drives / "c", images = c / "Cor-Image", files = c / "Cor-File";
    for (const fs::path& folder : {drives, c, images, files}) {
        fs::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), 0, kGroup), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 02775), 0);
    }
    platform::setDriveRoot(drives);
    usb3_test::sampleTree(files);
    enablePreCopy();
    const fs::path lockFile = precopyImageLock()->filePath();
    ASSERT_EQ(lockFile, c / ".Cor-Image.CreateImgMutex.lock");
    ASSERT_TRUE(produce(addDrive(kRegion)));
    EXPECT_EQ(fs::status(lockFile).permissions(), fs::perms(0660));

    // Only system calls in the child: the paths are made here; the image lock's last.
    std::vector<std::string> paths = {c.string(), images.string(), files.string(), (files / "README.TXT").string()};
    for (const auto& e : fs::directory_iterator(images)) paths.push_back(e.path().string());
    paths.push_back(lockFile.string());
    platform::test_support::HoldingProcess locker(outsider, [&paths] {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const int fd = ::open(paths[i].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (i + 1 == paths.size()) return fd < 0;
            if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
        }
        return false;
    });
    ASSERT_TRUE(locker.holds()) << "the outsider could not lock what it may read, or could open the image lock";
    // Emptied first, so the image is built again under the outsider's locks.
    for (const auto& e : fs::directory_iterator(images)) fs::remove_all(e.path());
    EXPECT_EQ(platform::test_support::runBounded([&] { return produce(addDrive(kRegion)) ? 0 : 1; },
                                                 std::chrono::seconds(60)),
              0);
}

TEST_F(PreCopy, DeviceThatRefusesOrChangesDataFailsTheStep) {
    usb3_test::sampleTree(source());
    enablePreCopy();
    // The first file cluster after the root (cluster 3 at 8 sectors a cluster).
    const std::uint64_t fileSector = 2048 + 2 * 15360 + 8;
    for (const char* logged : {"WriteImgToUFD", "CheckPreCopyImg"}) {
        SCOPED_TRACE(logged);
        auto& drive = addDrive(kRegion);
        auto volume = volumeOn(drive);
        std::uint32_t left = 0;
        ASSERT_TRUE(volume->format("FAIL", 2, 0, kRegion, &left, 0));
        if (std::string(logged) == "WriteImgToUFD")
            drive.target->target->failWritesAt(fileSector);
        else
            drive.target->target->failReadsAt(fileSector);
        EXPECT_FALSE(volume->DoPreCopy("C:\\Cor-File", 0, 0, "FAIL", kRegion));
        EXPECT_EQ(logLines(logged), 1);
    }
}

TEST_F(PreCopy, NeverCopiesOntoAVolumeThatIsNotFat32) {
    usb3_test::sampleTree(source());
    enablePreCopy();
    auto& drive = addDrive(kRegion);
    // An exFAT volume made by the operating system's formatter.
    drive.store->sync();
    const auto mkfs = fat_test::runTool(fat_test::toolPath("mkfs.exfat"), {drive.file.string()});
    ASSERT_EQ(mkfs.exitCode, 0) << mkfs.output;
    auto volume = volumeOn(drive);
    EXPECT_FALSE(volume->DoPreCopy("C:\\Cor-File", 0, 0, "EXFAT", 0));
    EXPECT_EQ(logLines("not FAT32"), 1);
    EXPECT_FALSE(std::filesystem::exists(image()));
    const auto fsck = fat_test::runTool(fat_test::toolPath("fsck.exfat"), {"-n", drive.file.string()});
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
}

TEST_F(PreCopy, VolumeOfAnotherFormatterIsCopiedFromTheDevice) {
    usb3_test::sampleTree(source());
    enablePreCopy();
    auto& drive = addDrive(kRegion);
    drive.store->sync();
    const auto mkfs = fat_test::runTool(fat_test::toolPath("mkfs.fat"),
                                        {"-F", "32", "-s", "8", "-n", "OSFORMAT", drive.file.string()});
    ASSERT_EQ(mkfs.exitCode, 0) << mkfs.output;
    auto volume = volumeOn(drive);
    ASSERT_TRUE(volume->DoPreCopy("C:\\Cor-File", 0, 0, "OSFORMAT", 0));
    expectHoldsSource(drive, 0, kRegion);
}

TEST_F(PreCopy, DeviceThatLostItsFormatIsNotCopiedOnto) {
    usb3_test::sampleTree(source());
    enablePreCopy();
    auto& drive = addDrive(kRegion);
    auto volume = volumeOn(drive);
    std::uint32_t left = 0;
    ASSERT_TRUE(volume->format("DATA", 2, 0, kRegion, &left, 0));
    // The region the caller names is not the one that was formatted.
    EXPECT_FALSE(volume->DoPreCopy("C:\\Cor-File", 0, 0, "DATA", kRegion - 8));
    EXPECT_EQ(logLines("does not hold the volume"), 1);
}

}  // namespace
