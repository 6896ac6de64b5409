// The operating system's formatter for the first public partition: the command it runs, the
// partition it picks on a real disk, and a whole format of a simulated device through an image.
#include <gtest/gtest.h>

#include <fstream>

#include "fat/fat32_volume.h"
#include "engines/usb3/format_ex.h"
#include "usb3_fat_fixture.h"

namespace {

// Joins the arguments with single spaces, none before the first, so a whole command line compares
// as one string.
std::string joined(const usb3::TFormatCommand& c) {
    std::string s;
    for (const auto& a : c.args) s += (s.empty() ? "" : " ") + a;
    return s;
}

// The cluster size is passed in bytes: 0x8000 is 32 KiB, or 64 sectors, which is what -s 64 and -c
// 32K express.
TEST(FormatCommand, ArgumentsPerFileSystem) {
    struct Case {
        const char* fs;
        const char* label;
        std::uint64_t sectors;
        bool wholeDisk;
        const char* program;
        const char* args;
    };
    // At 16777216 sectors, 64 per cluster gives 262144 clusters, enough for FAT32. Labels come out
    // in upper case, and an empty one drops its option altogether. A whole disk adds -I for FAT32
    // but changes nothing for exFAT.
    const Case cases[] = {
        {"FAT32", "Data", 16777216, false, "mkfs.fat", "-F 32 -s 64 -n DATA"},
        {"fat32", "", 16777216, true, "mkfs.fat", "-F 32 -s 64 -I"},
        {"FAT32", "Data", 600000, false, "mkfs.fat", "-F 32 -s 8 -n DATA"},  // 64 would give too few clusters
        {"exFAT", "Media", 600000, false, "mkfs.exfat", "-c 32K -L MEDIA"},
        {"EXFAT", "", 600000, true, "mkfs.exfat", "-c 32K"},
    };
    for (const Case& c : cases) {
        usb3::TFormatCommand command;
        std::string why;
        ASSERT_TRUE(usb3::formatCommandFor(c.fs, c.label, 0x8000, c.sectors, c.wholeDisk, command, &why))
            << c.fs << ": " << why;
        // Only the file name is compared, because the folder of the tool depends on the machine;
        // the path must still be absolute.
        EXPECT_EQ(std::filesystem::path(command.program).filename(), c.program);
        EXPECT_TRUE(std::filesystem::path(command.program).is_absolute());
        EXPECT_EQ(joined(command), c.args) << c.fs;
    }
}

TEST(FormatCommand, RefusesWhatItCannotMake) {
    usb3::TFormatCommand command;
    std::string why;
    EXPECT_FALSE(usb3::formatCommandFor("NTFS", "", 0x8000, 600000, false, command, &why));
    EXPECT_NE(why.find("NTFS"), std::string::npos);
    EXPECT_FALSE(usb3::formatCommandFor("FAT32", "a/b", 0x8000, 600000, false, command, &why));
    // Even one sector per cluster gives at most 60000 clusters here, below the 65525 that FAT32
    // needs. The text checked next comes from this call.
    EXPECT_FALSE(usb3::formatCommandFor("FAT32", "", 0x8000, 60000, false, command, &why));
    EXPECT_NE(why.find("too small"), std::string::npos);
}

TEST(FormatCommand, ClusterSizeKeepsFat32) {
    EXPECT_EQ(usb3::fat32ClusterSectorsFor(67108864, 64), 64u);  // 32 GiB
    // 64, 32 and 16 sectors give 9375, 18750 and 37500 clusters, all too few; 8 gives 75000.
    EXPECT_EQ(usb3::fat32ClusterSectorsFor(600000, 64), 8u);
    EXPECT_EQ(usb3::fat32ClusterSectorsFor(70000, 64), 1u);
    // Zero means that no cluster size fits, since 65000 sectors cannot hold 65525 clusters.
    EXPECT_EQ(usb3::fat32ClusterSectorsFor(65000, 64), 0u);
}

TEST(FormatTarget, FirstPartitionOrTheWholeDisk) {
    fat_test::TempFolder sys;
    auto write = [&](const std::filesystem::path& p, const std::string& text) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << text << "\n";
    };
    write(sys / "block/sdc/size", "7864320");
    // The second partition is written first and has no size entry; the choice must still fall on
    // the one numbered 1.
    write(sys / "block/sdc/sdc2/partition", "2");
    write(sys / "block/sdc/sdc2/start", "4096000");
    write(sys / "block/sdc/sdc1/partition", "1");
    write(sys / "block/sdc/sdc1/start", "2048");
    write(sys / "block/sdc/sdc1/size", "4093952");
    write(sys / "block/sdd/size", "7864320");
    usb3::TFormatTarget t;
    std::string why;
    ASSERT_TRUE(usb3::chooseFormatTarget("sdc", t, &why, sys.path().string())) << why;
    EXPECT_EQ(t.node, "/dev/sdc1");
    EXPECT_EQ(t.volumeOffset, 2048u);
    // The partition's own size, not the 7864320 of the disk. It ends at 2048 + 4093952 = 4096000,
    // where sdc2 starts.
    EXPECT_EQ(t.sectors, 4093952u);
    EXPECT_FALSE(t.wholeDisk);
    // The target still holds the values of sdc1, so these checks also show that they are replaced.
    // A disk without partition folders is taken whole.
    ASSERT_TRUE(usb3::chooseFormatTarget("sdd", t, &why, sys.path().string())) << why;
    EXPECT_EQ(t.node, "/dev/sdd");
    EXPECT_EQ(t.sectors, 7864320u);
    EXPECT_TRUE(t.wholeDisk);
    EXPECT_FALSE(usb3::chooseFormatTarget("sde", t, &why, sys.path().string()));
    EXPECT_FALSE(usb3::chooseFormatTarget("../sdc", t, &why, sys.path().string()));
}

TEST(VolumeOffset, BootSectorOrPartitionEntry) {
    fat::MemorySectorDevice d(4096);
    std::uint8_t s[512] = {};
    s[0] = 0xEB;
    // 0x0200 little-endian is 512 bytes per sector, followed by 8 sectors per cluster.
    s[11] = 0x00, s[12] = 0x02, s[13] = 8;
    // The partition sector below ends in the same signature, so these two bytes cannot tell the
    // two kinds apart.
    s[510] = 0x55, s[511] = 0xAA;
    ASSERT_TRUE(d.writeSectors(100, 1, s));
    EXPECT_EQ(usb3::volumeOffsetOf(d, 100), 0u);
    std::uint8_t mbr[512] = {};
    // The first partition entry starts at byte 446; its type is at offset 4 and its little-endian
    // start sector at offset 8.
    mbr[446 + 4] = 0x0C;
    mbr[446 + 8] = 0x00, mbr[446 + 9] = 0x08;  // 2048
    mbr[510] = 0x55, mbr[511] = 0xAA;
    ASSERT_TRUE(d.writeSectors(200, 1, mbr));
    // The offset is relative to the sector asked about: 2048, not 200 + 2048.
    EXPECT_EQ(usb3::volumeOffsetOf(d, 200), 2048u);
    // An offset of 0 therefore does not prove that a volume exists.
    EXPECT_EQ(usb3::volumeOffsetOf(d, 300), 0u);  // nothing there
}

class FormatEx : public usb3_test::FatFixture {};

TEST_F(FormatEx, SimulatedDeviceIsFormattedThroughAnImage) {
    struct Case {
        const char* fs;
        std::uint64_t sectors;
    };
    // 4300000 sectors at 64 per cluster give about 67000 clusters, just enough for FAT32 to keep
    // the requested 32 KiB. exFAT has no such minimum, so a smaller drive will do.
    for (const Case& c : {Case{"FAT32", 4300000}, Case{"exFAT", 600000}}) {
        SCOPED_TRACE(c.fs);
        auto& drive = addDrive(c.sectors);
        // Old content the format must replace where it writes.
        std::vector<std::uint8_t> junk(64 * 512, 0x5A);
        ASSERT_TRUE(drive.store->writeSectors(0, 64, junk.data()));
        // A value the format must overwrite, so that the 0 expected below cannot be left over from
        // the start.
        std::uint32_t offset = 99;
        std::string why;
        ASSERT_TRUE(usb3::FormatVolume_ByFormatEx(drive.io, "Prod", c.fs, 0x8000, &offset, &why)) << why;
        EXPECT_EQ(offset, 0u);
        // The checkers open the backing file themselves, so the store is synced first.
        drive.store->sync();
        if (std::string(c.fs) == "FAT32") {
            std::uint8_t boot[512];
            ASSERT_TRUE(drive.store->readSectors(0, 1, boot));
            fat::Fat32Volume v;
            ASSERT_TRUE(fat::parseFat32BootSector(boot, v, &why)) << why;
            EXPECT_EQ(v.sectorsPerCluster, 64);
            EXPECT_EQ(fat_test::fsckVolume(drive.file).exitCode, 0);
        } else {
            // With -n the checker only reports and repairs nothing, so damage cannot be mended
            // before it is seen.
            const auto fsck = fat_test::runTool(fat_test::toolPath("fsck.exfat"), {"-n", drive.file.string()});
            EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
            EXPECT_NE(fsck.output.find("clean"), std::string::npos) << fsck.output;
        }
    }
}

}  // namespace
