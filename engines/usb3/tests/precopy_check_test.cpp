// The quality check of pre-copied content: a produced device matches, a changed byte does not,
// the reference is never the device under check, and an empty volume is told from one that
// holds a file even when no label stands first in its root.
#include <gtest/gtest.h>

#include "fat/fat32_volume.h"
#include "usb3_fat_fixture.h"

namespace {

using namespace usb3::precopy;

constexpr std::uint32_t kRegion = 600000;
constexpr std::uint64_t kFirstFileSector = 2048 + 2 * 15360 + 8;  // cluster 3

class PreCopyCheck : public usb3_test::FatFixture {
protected:
    usb3_test::Drive& produced(const char* label = "CHECKED") {
        auto& drive = addDrive(kRegion);
        auto volume = volumeOn(drive);
        std::uint32_t left = 0;
        EXPECT_TRUE(volume->format(label, 2, 0, kRegion, &left, 0));
        EXPECT_TRUE(volume->DoPreCopy("C:\\Cor-File", 0, 0, label, kRegion));
        return drive;
    }
    int check(usb3_test::Drive& drive, const char* label = "CHECKED", std::uint32_t region = kRegion) {
        return volumeOn(drive)->CheckPreCopy("C:\\Cor-File", 0, 0, label, region);
    }
    void flipByte(usb3_test::Drive& drive, std::uint64_t sector, std::size_t at) {
        std::uint8_t s[512];
        ASSERT_TRUE(drive.store->readSectors(sector, 1, s));
        s[at] ^= 0x01;
        ASSERT_TRUE(drive.store->writeSectors(sector, 1, s));
    }
};

TEST_F(PreCopyCheck, ProducedDeviceMatchesAndAChangedByteDoesNot) {
    usb3_test::sampleTree(source());
    enablePreCopy();
    auto& drive = produced();
    EXPECT_EQ(check(drive), kMatched);
    // Any byte the image covers: a file's data, the FAT, FSInfo, a directory entry.
    for (std::uint64_t sector : {kFirstFileSector + 3, std::uint64_t(2048), std::uint64_t(1),
                                 std::uint64_t(2048 + 2 * 15360)}) {
        flipByte(drive, sector, 40);
        EXPECT_EQ(check(drive), kCompareFailed) << sector;
        flipByte(drive, sector, 40);
    }
    EXPECT_EQ(check(drive), kMatched);
}

TEST_F(PreCopyCheck, ReferenceIsNeverTheDeviceUnderCheck) {
    usb3_test::sampleTree(source());
    enablePreCopy();
    auto& drive = produced();
    flipByte(drive, kFirstFileSector, 7);
    // Another station: no image there yet. It is built from the layout and the folder, so the
    // changed device still fails.
    std::filesystem::remove(image());
    EXPECT_EQ(check(drive), kCompareFailed);
    EXPECT_TRUE(std::filesystem::exists(image()));
    // A sound device passes against the image built that way.
    auto& sound = produced();
    EXPECT_EQ(check(sound), kMatched);
}

TEST_F(PreCopyCheck, VolumeOfAnotherFormatterNeedsAnImage) {
    usb3_test::sampleTree(source());
    enablePreCopy();
    auto& drive = addDrive(kRegion);
    drive.store->sync();
    ASSERT_EQ(fat_test::runTool(fat_test::toolPath("mkfs.fat"), {"-F", "32", "-n", "OS", drive.file.string()}).exitCode,
              0);
    ASSERT_TRUE(volumeOn(drive)->DoPreCopy("C:\\Cor-File", 0, 0, "OS", 0));
    EXPECT_EQ(check(drive, "OS", 0), kMatched);
    // Without the image nothing may be built from the device itself.
    std::filesystem::remove(image());
    EXPECT_EQ(check(drive, "OS", 0), kImageNotBuilt);
    EXPECT_FALSE(std::filesystem::exists(image()));
}

TEST_F(PreCopyCheck, EmptyVolumeWithAndWithoutLabel) {
    for (const char* label : {"EMPTY", ""}) {
        SCOPED_TRACE(label);
        auto& drive = addDrive(kRegion);
        auto volume = volumeOn(drive);
        std::uint32_t left = 0;
        ASSERT_TRUE(volume->format(label, 2, 0, kRegion, &left, 0));
        EXPECT_EQ(check(drive, label), kEmpty);
    }
}

TEST_F(PreCopyCheck, VolumeHoldingAFileIsNotEmptyEvenWithoutALabel) {
    fat_test::writePatternFile(path("LEFT.TXT"), 10, 1);
    for (const char* label : {"WITHLABEL", ""}) {
        SCOPED_TRACE(label);
        auto& drive = addDrive(kRegion);
        auto volume = volumeOn(drive);
        std::uint32_t left = 0;
        ASSERT_TRUE(volume->format(label, 2, 0, kRegion, &left, 0));
        // An 8.3 name gets a single short entry: without a label it is the root's first entry.
        drive.store->sync();
        const auto copy = fat_test::runTool(fat_test::toolPath("mcopy"),
                                            {"-i", drive.file.string(), path("LEFT.TXT").string(), "::LEFT.TXT"});
        ASSERT_EQ(copy.exitCode, 0) << copy.output;
        std::uint8_t root[512];
        ASSERT_TRUE(drive.store->readSectors(2048 + 2 * 15360, 1, root));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&root[label[0] ? 32 : 0]), 11), "LEFT    TXT");
        EXPECT_EQ(check(drive, label), kNotEmpty);
    }
}

TEST_F(PreCopyCheck, ResultsOfTheSettingsAndTheDevice) {
    usb3_test::sampleTree(source());
    enablePreCopy();
    auto& drive = produced();
    // Image mode off: nothing compared, and the check says so rather than passing.
    partition().setLun0PrecopyImgEn(false);
    EXPECT_EQ(check(drive), kNotChecked);
    partition().setLun0PrecopyImgEn(true);
    // The source folder gone from this PC.
    std::filesystem::rename(source(), path("moved"));
    EXPECT_EQ(check(drive), kSourceMissing);
    std::filesystem::rename(path("moved"), source());
    // The boot sector unreadable.
    drive.target->target->failReadsAt(0);
    EXPECT_EQ(check(drive), kBootUnreadable);
    // The image cannot be created (no image folder) on a station that has none.
    auto& other = produced();
    std::filesystem::remove_all(image().parent_path());
    EXPECT_EQ(check(other), kImageNotCreated);
}

TEST_F(PreCopyCheck, VolumeThatIsNotFat32) {
    auto& drive = addDrive(kRegion);
    drive.store->sync();
    ASSERT_EQ(fat_test::runTool(fat_test::toolPath("mkfs.exfat"), {drive.file.string()}).exitCode, 0);
    // Pre-copy off: its emptiness cannot be read as FAT32; the check says it did not check.
    EXPECT_EQ(check(drive, "", 0), kNotChecked);
    usb3_test::sampleTree(source());
    enablePreCopy();
    EXPECT_EQ(check(drive, "", 0), kCompareFailed);
}

}  // namespace
