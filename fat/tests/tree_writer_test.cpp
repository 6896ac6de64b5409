// The tree writer on volumes made by mkfs.fat: what it writes passes fsck.fat, mtools reads
// back the same tree byte for byte, clusters are taken in the documented order, FSInfo is
// right, and what FAT cannot hold is refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "fat/dir_entry.h"
#include "fat/fat32_volume.h"
#include "fat/tree_writer.h"
#include "fat_tools.h"
#include "sim/bytes.h"

namespace {

using fat_test::TempFolder;

// A FAT32 volume of `mib` MiB made by mkfs.fat, opened as a sector device.
struct Volume {
    // Sits inside the TempFolder handed to the constructor, so that folder has to outlive the
    // Volume.
    std::filesystem::path image;
    std::unique_ptr<fat::FileSectorDevice> device;
    fat::Fat32Volume geometry;

    // Formats, opens and parses in one go. Failures are recorded with EXPECT because gtest's
    // ASSERT macros return from the function, which a constructor does not allow.
    Volume(const TempFolder& dir, unsigned mib, unsigned sectorsPerCluster, const char* label = "TESTVOL") {
        image = dir / "volume.img";
        std::vector<std::string> args{"-F", "32", "-s", std::to_string(sectorsPerCluster), "-i", "1234ABCD", "-C"};
        // A null label leaves out -n altogether, which gives a root directory without a label
        // entry.
        if (label) args.insert(args.begin(), {"-n", label});
        args.push_back(image.string());
        // With -C mkfs.fat creates the image itself and takes its size in blocks of 1 KiB: 40 MiB
        // is passed as 40960.
        args.push_back(std::to_string(mib * 1024));
        const auto run = fat_test::runTool(fat_test::toolPath("mkfs.fat"), args);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        std::string error;
        device = fat::FileSectorDevice::open(image, &error);
        EXPECT_TRUE(device) << error;
        std::uint8_t boot[512];
        EXPECT_TRUE(device->readSectors(0, 1, boot));
        EXPECT_TRUE(fat::parseFat32BootSector(boot, geometry, &error)) << error;
    }
    // Reads the entry from the first FAT copy. A sector holds 512 / 4 = 128 entries, so cluster
    // 130 is entry 2 of the second sector, at byte 8. The value comes back raw, with the top four
    // bits that FAT32 reserves.
    std::uint32_t fatEntry(std::uint32_t cluster) const {
        std::uint8_t s[512];
        device->readSectors(geometry.fatStart(0) + cluster / 128, 1, s);
        return sim::le32(&s[(cluster % 128) * 4]);
    }
    // Returns a copy of the whole cluster as it is on the volume, numbered as FAT does, with the
    // first data cluster being 2.
    std::vector<std::uint8_t> cluster(std::uint32_t c) const {
        std::vector<std::uint8_t> b(geometry.clusterBytes());
        device->readSectors(geometry.clusterSector(c), geometry.sectorsPerCluster, b.data());
        return b;
    }
};

// The short entry that follows the long-name entries of `longName` in a directory cluster.
const std::uint8_t* findShortEntry(const std::vector<std::uint8_t>& dir, const std::string& shortName) {
    // Steps through the 32-byte slots and compares the 11 raw name bytes, blanks included and
    // without a dot: "A       TXT" for a.txt. Long-name slots are passed over because their bytes
    // are name pieces. The result points into `dir`, so the vector must stay alive while it is
    // used.
    for (std::size_t at = 0; at + 32 <= dir.size(); at += 32)
        if (dir[at + 11] != fat::kAttrLongName && std::string(reinterpret_cast<const char*>(&dir[at]), 11) == shortName)
            return &dir[at];
    return nullptr;
}

// The tools open the image by its path, so callers sync the device first.
void expectClean(const std::filesystem::path& image) {
    const auto fsck = fat_test::fsckVolume(image);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    // fsck.fat -n reports what it would change without failing on every one of them.
    EXPECT_EQ(fsck.output.find("Free cluster summary"), std::string::npos) << fsck.output;
    EXPECT_EQ(fsck.output.find("differences"), std::string::npos) << fsck.output;
}

// Makes 73 files: 13 single ones with a special size, name or depth, and 60 in one folder. The
// number is checked against filesCopied(), so a file added here changes that test too.
void mixedTree(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    // Eleven nested folders, each of which needs "." and ".." entries with the right clusters.
    fs::create_directories(root / "deep/a/b/c/d/e/f/g/h/i/j");
    fat_test::writePatternFile(root / "deep/a/b/c/d/e/f/g/h/i/j/bottom.bin", 5000, 1);
    fat_test::writePatternFile(root / "README.TXT", 1, 2);
    fat_test::writePatternFile(root / "empty.dat", 0, 3);
    fs::create_directories(root / "empty folder");
    // Sizes around the sector and cluster limits. With 512-byte clusters 512 bytes fill one
    // cluster and 513 take two; 4096 take eight and 4097 nine.
    for (std::uint64_t size : {511ull, 512ull, 513ull, 4095ull, 4096ull, 4097ull, 300001ull})
        fat_test::writePatternFile(root / ("size " + std::to_string(size) + ".bin"), size, unsigned(size));
    fat_test::writePatternFile(root / "A very long file name that takes several long-name entries.document", 777, 4);
    // Characters of two and three UTF-8 bytes, so the length in bytes differs from the length in
    // UTF-16 units.
    fat_test::writePatternFile(root / "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC.txt", 12, 5);
    // Two dots do not fit the 8.3 form, so this name needs an alias.
    fat_test::writePatternFile(root / "archive.tar.gz", 100, 6);
    fs::create_directories(root / "many");
    // The names share their first 14 characters, so their aliases compete for the same stem. Each
    // takes two long-name entries and a short one; with the dot entries that is 182 slots or 5824
    // bytes, so the folder grows to 12 clusters of 512 bytes. The sizes run from 0 to 59 bytes.
    for (int i = 0; i < 60; ++i)
        fat_test::writePatternFile(root / "many" / ("Report number " + std::to_string(i) + ".txt"), std::uint64_t(i), 7);
}

TEST(TreeWriter, TreeReadsBackByteForByteAndPassesFsck) {
    TempFolder dir;
    mixedTree(dir / "src");
    Volume v(dir, 40, 1);
    ASSERT_TRUE(v.device);
    fat::Fat32TreeWriter writer(*v.device, v.geometry);
    std::string why;
    ASSERT_TRUE(writer.copyFolder(dir / "src", &why)) << why;
    EXPECT_EQ(writer.filesCopied(), 73u);
    v.device->sync();

    expectClean(v.image);
    std::filesystem::create_directories(dir / "out");
    // Sector 0 is passed as the start because the image is a bare volume with no partition table.
    const auto run = fat_test::extractVolume(v.image, 0, dir / "out");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(fat_test::sameTree(dir / "src", dir / "out", &why)) << why;
}

TEST(TreeWriter, FsInfoCountsWhatWasTaken) {
    TempFolder dir;
    std::filesystem::create_directories(dir / "src/sub");
    fat_test::writePatternFile(dir / "src/a.bin", 3 * 4096 + 1, 1);  // 4 clusters of 4 KiB
    Volume v(dir, 300, 8);
    fat::Fat32TreeWriter writer(*v.device, v.geometry);
    std::string why;
    ASSERT_TRUE(writer.copyFolder(dir / "src", &why)) << why;
    // Root 2, a.bin 3-6, sub 7.
    EXPECT_EQ(writer.nextFreeCluster(), 8u);
    std::uint8_t info[512];
    // FSInfo is in sector 1 and its copy in sector 7, right behind the backup boot sector in
    // sector 6. Both have to agree.
    for (std::uint32_t at : {1u, 7u}) {
        ASSERT_TRUE(v.device->readSectors(at, 1, info));
        // The free count is at byte 488 and the next free cluster at 492. Six clusters are gone:
        // one for the root, four for a.bin and one for sub.
        EXPECT_EQ(sim::le32(&info[488]), v.geometry.clusterCount - 6) << at;
        EXPECT_EQ(sim::le32(&info[492]), 8u) << at;
    }
    v.device->sync();
    expectClean(v.image);
}

// Spells out the whole cluster layout by number, so a change in the order of allocation shows up
// here even if the volume would still pass fsck.fat.
TEST(TreeWriter, ClustersInDepthFirstNameOrderAndGrownDirectoryFirst) {
    TempFolder dir;
    namespace fs = std::filesystem;
    fs::create_directories(dir / "src/b folder");
    fat_test::writePatternFile(dir / "src/a.txt", 512, 1);  // exactly one cluster
    fat_test::writePatternFile(dir / "src/b folder/inner.bin", 1, 2);
    fat_test::writePatternFile(dir / "src/c.txt", 0, 3);
    // Enough entries behind to overflow the root's single 512-byte cluster: the label takes
    // the first slot, each file below two (long name + short entry), so the eighth does not fit.
    for (int i = 0; i < 5; ++i) fat_test::writePatternFile(dir / "src" / ("d" + std::to_string(i) + ".txt"), 1, 4);
    fat_test::writePatternFile(dir / "src/e.txt", 1, 5);
    Volume v(dir, 40, 1);
    fat::Fat32TreeWriter writer(*v.device, v.geometry);
    std::string why;
    ASSERT_TRUE(writer.copyFolder(dir / "src", &why)) << why;

    const auto root = v.cluster(2);
    // The first cluster is split in a short entry: the high half is at byte 20, the low half at
    // byte 26.
    auto first = [&](const std::uint8_t* e) { return std::uint32_t(sim::le16(e + 20)) << 16 | sim::le16(e + 26); };
    ASSERT_TRUE(findShortEntry(root, "A       TXT"));
    EXPECT_EQ(first(findShortEntry(root, "A       TXT")), 3u);
    // The blank is dropped and the stem cut to six characters to make room for "~1".
    EXPECT_EQ(first(findShortEntry(root, "BFOLDE~1   ")), 4u);  // its own cluster on its entry
    const auto folder = v.cluster(4);
    EXPECT_EQ(first(findShortEntry(folder, ".          ")), 4u);
    // FAT records a parent that is the root as 0, not as its real cluster 2.
    EXPECT_EQ(first(findShortEntry(folder, "..         ")), 0u);  // parent is the root
    EXPECT_EQ(first(findShortEntry(folder, "INNER   BIN")), 5u);
    EXPECT_EQ(first(findShortEntry(root, "C       TXT")), 0u);  // empty file: no cluster
    // Clusters 6 to 9. With the label the root now uses 1 + 7 * 2 = 15 of its 16 slots, and the
    // next file needs two.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(first(findShortEntry(root, "D" + std::to_string(i) + "      TXT")), 6u + i);
    // The fifth d file does not fit: the root takes cluster 10, the file 11.
    EXPECT_EQ(v.fatEntry(2), 10u);
    // Only the low 28 bits of an entry count in FAT32, so the reserved ones are masked off before
    // comparing.
    EXPECT_EQ(v.fatEntry(10) & 0x0FFFFFFF, 0x0FFFFFFFu);
    const auto rootMore = v.cluster(10);
    EXPECT_EQ(first(findShortEntry(rootMore, "D4      TXT")), 11u);
    EXPECT_EQ(first(findShortEntry(rootMore, "E       TXT")), 12u);
    EXPECT_EQ(v.fatEntry(3), fat::kChainEnd);
    v.device->sync();
    expectClean(v.image);
}

// Together with the label the two names need 32 + 2 * 672 = 1376 bytes, so the root ends up with
// three clusters and both sets cross a cluster boundary.
TEST(TreeWriter, EntrySetLargerThanAClusterSpansSeveral) {
    TempFolder dir;
    std::filesystem::create_directories(dir / "src");
    // 255 characters: 20 long-name entries and the short one, 672 bytes: more than a 512-byte cluster.
    fat_test::writePatternFile(dir / "src" / std::string(255, 'n'), 10, 1);
    fat_test::writePatternFile(dir / "src" / (std::string(254, 'm') + "x"), 10, 2);
    Volume v(dir, 40, 1);
    fat::Fat32TreeWriter writer(*v.device, v.geometry);
    std::string why;
    ASSERT_TRUE(writer.copyFolder(dir / "src", &why)) << why;
    v.device->sync();
    expectClean(v.image);
    std::filesystem::create_directories(dir / "out");
    ASSERT_EQ(fat_test::extractVolume(v.image, 0, dir / "out").exitCode, 0);
    EXPECT_TRUE(fat_test::sameTree(dir / "src", dir / "out", &why)) << why;
}

TEST(TreeWriter, RootWithoutLabelStartsAtTheFirstEntry) {
    TempFolder dir;
    std::filesystem::create_directories(dir / "src");
    fat_test::writePatternFile(dir / "src/ONLY.TXT", 3, 1);
    Volume v(dir, 40, 1, nullptr);
    fat::Fat32TreeWriter writer(*v.device, v.geometry);
    std::string why;
    ASSERT_TRUE(writer.copyFolder(dir / "src", &why)) << why;
    const auto root = v.cluster(2);
    EXPECT_EQ(root[11], fat::kAttrLongName);  // the long name of ONLY.TXT in the first slot
    // Eight characters fit in one long-name entry, so the short entry is in the second slot, at
    // byte 32.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&root[32]), 11), "ONLY    TXT");
}

TEST(TreeWriter, RefusesWhatFatCannotHold) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*make)(const std::filesystem::path& src);
        const char* reason;
    };
    const Case cases[] = {
        {"names differing in case",
         [](const std::filesystem::path& s) {
             fat_test::writePatternFile(s / "Name.txt", 1, 1);
             // Needs a temporary folder on a file system that tells letter case apart; otherwise
             // both calls would name the same file.
             fat_test::writePatternFile(s / "NAME.TXT", 1, 1);
         },
         "letter case"},
        {"colon in a name", [](const std::filesystem::path& s) { fat_test::writePatternFile(s / "a:b", 1, 1); }, "':'"},
        {"trailing dot", [](const std::filesystem::path& s) { fat_test::writePatternFile(s / "name.", 1, 1); },
         "ending in a blank or a dot"},
        {"not UTF-8", [](const std::filesystem::path& s) { fat_test::writePatternFile(s / "bad\xFFname", 1, 1); },
         "UTF-8"},
        {"file of 4 GiB",
         [](const std::filesystem::path& s) {
             // ftruncate sets the size without writing data, so the file takes next to no disk
             // space. 4 GiB is 4294967296 bytes, one more than the 32-bit size field can express.
             const int fd = ::open((s / "huge.bin").c_str(), O_CREAT | O_WRONLY, 0644);
             EXPECT_EQ(::ftruncate(fd, off_t(4ull << 30)), 0);
             ::close(fd);
         },
         "4 GiB"},
        {"named pipe", [](const std::filesystem::path& s) { ::mkfifo((s / "pipe").c_str(), 0644); },
         "neither a file nor a folder"},
        {"folder linked into itself",
         [](const std::filesystem::path& s) {
             std::filesystem::create_directories(s / "loop");
             // The walk goes from loop to again, which opens loop once more. The writer notices
             // because that folder's device and inode are already on its path.
             std::filesystem::create_directory_symlink(s / "loop", s / "loop/again");
         },
         "contains itself"},
        {"tree larger than the volume",
         [](const std::filesystem::path& s) {
             // 45 MiB cannot fit on the 40 MiB volume. The refusal comes when clusters are taken,
             // before any data of the file is read.
             const int fd = ::open((s / "big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
             EXPECT_EQ(::ftruncate(fd, off_t(45ull << 20)), 0);
             ::close(fd);
         },
         "volume is full"},
    };
    // Each case gets its own source and volume, so the refusal can stem only from what `make` put
    // there. EXPECT lets the remaining cases run after one has failed.
    for (const Case& c : cases) {
        TempFolder dir;
        std::filesystem::create_directories(dir / "src");
        c.make(dir / "src");
        Volume v(dir, 40, 1);
        fat::Fat32TreeWriter writer(*v.device, v.geometry);
        std::string why;
        EXPECT_FALSE(writer.copyFolder(dir / "src", &why)) << c.name;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    }
}

TEST(TreeWriter, RefusesAVolumeThatIsNotEmpty) {
    TempFolder dir;
    std::filesystem::create_directories(dir / "src");
    fat_test::writePatternFile(dir / "src/x.txt", 1, 1);
    Volume v(dir, 40, 1);
    {
        // The first writer goes out of scope before the second starts, so the refusal has to come
        // from what is on the volume. x.txt occupies cluster 3, which the second writer finds in
        // use in the FAT.
        fat::Fat32TreeWriter writer(*v.device, v.geometry);
        std::string why;
        ASSERT_TRUE(writer.copyFolder(dir / "src", &why)) << why;
    }
    fat::Fat32TreeWriter again(*v.device, v.geometry);
    std::string why;
    EXPECT_FALSE(again.copyFolder(dir / "src", &why));
    EXPECT_NE(why.find("not empty"), std::string::npos) << why;
}

}  // namespace
