// The FAT32 step's walk over the partition records and its quality-check twin: which region
// gets which volume, label, hidden sectors and pre-copy; the operating system's formatter for
// the first public partition; a failure that does not stop the walk.
#include <gtest/gtest.h>

#include <cstring>

#include "fat/dir_entry.h"
#include "fat/fat32_volume.h"
#include "engines/usb3/bad_block_sorting.h"
#include "engines/usb3/fat32_step.h"
#include "usb3_fat_fixture.h"

namespace {

using usb3::PartitionRecord;
using namespace usb3::precopy;

constexpr std::uint32_t kRegion = 600000;

struct FakeEngine : usb3::IFat32StepEngine {
    std::vector<PartitionRecord> records;
    TConfigManager* config = nullptr;
    TScsiIo* io = nullptr;
    int restarts = 0;
    int diskRegisterCalls = 0;

    std::vector<PartitionRecord> partitionRecords() override { return records; }
    TConfigManager* configuration() override { return config; }
    TScsiIo* device() override { return io; }
    std::uint32_t capacity() override { return 0; }
    int port() override { return 3; }
    bool restartController() override {
        ++restarts;
        return true;
    }
    void setDiskRegisters(bool, bool) override { ++diskRegisterCalls; }
};

PartitionRecord data(std::uint32_t start, std::uint32_t publicSize, std::uint32_t privateSize = 0,
                      std::uint8_t type = 0) {
    PartitionRecord r;
    r.type = type;
    r.start = start;
    r.publicSize = publicSize;
    r.privateSize = privateSize;
    return r;
}

class Fat32Step : public usb3_test::FatFixture {
protected:
    FakeEngine engineOn(usb3_test::Drive& drive, std::vector<PartitionRecord> records) {
        FakeEngine e;
        e.records = std::move(records);
        e.config = config.get();
        e.io = &drive.io;
        return e;
    }
    // The volume found at `lba`: its geometry and the label entry of its root (or "").
    struct Found {
        bool fat32 = false;
        fat::Fat32Volume volume;
        std::string oem, label;
    };
    Found volumeAt(usb3_test::Drive& drive, std::uint64_t lba) {
        Found f;
        std::uint8_t boot[512];
        if (!drive.store->readSectors(lba, 1, boot)) return f;
        f.oem.assign(reinterpret_cast<const char*>(&boot[3]), 8);
        f.fat32 = fat::parseFat32BootSector(boot, f.volume);
        if (!f.fat32) return f;
        std::uint8_t root[512];
        drive.store->readSectors(lba + f.volume.firstDataSector(), 1, root);
        if (fat::isVolumeLabelEntry(root)) f.label.assign(reinterpret_cast<const char*>(root), 11);
        return f;
    }
    void setLabels(const char* lun0, const char* lun1) {
        partition().setLun0Label(lun0);
        partition().setLun1Label(lun1);
    }
};

TEST_F(Fat32Step, CdromFirstThenOneDataPartition) {
    usb3_test::sampleTree(source());
    enablePreCopy();
    partition().setLun0PublicExfat(true);  // only for record 0, which is the CD-ROM here
    partition().setLun0PublicFs("exFAT");
    setLabels("DATA", "");
    auto& drive = addDrive(4096 + kRegion);
    auto engine = engineOn(drive, {data(0, 4096, 0, usb3::kPartitionCdrom), data(4096, kRegion)});
    ASSERT_TRUE(usb3::FormatFat32_WithPreCopy(engine));
    EXPECT_EQ(engine.restarts, 0);
    const auto v = volumeAt(drive, 4096);
    ASSERT_TRUE(v.fat32);
    EXPECT_EQ(v.oem, "MSDOS5.0");
    EXPECT_EQ(v.label, "DATA       ");
    EXPECT_EQ(volumeOn(drive)->CheckPreCopy("C:\\Cor-File", 4096, 0, "DATA", kRegion), kMatched);
    // Nothing was written over the CD-ROM area.
    std::uint8_t s[512];
    ASSERT_TRUE(drive.store->readSectors(0, 1, s));
    EXPECT_TRUE(std::all_of(s, s + 512, [](std::uint8_t b) { return b == 0; }));
}

TEST_F(Fat32Step, LabelsPrivateAreasAndSkippedRecords) {
    setLabels("FIRST", "SECOND");
    auto& drive = addDrive(4 * kRegion + 200000);
    auto engine = engineOn(drive, {data(0, kRegion, 0, 0x00),
                                   data(kRegion, 0, 0, 0x20),  // no public area: skipped, not counted
                                   data(kRegion, kRegion, 200000, 0x20), data(2 * kRegion + 200000, kRegion)});
    ASSERT_TRUE(usb3::FormatFat32_WithPreCopy(engine));
    struct Expect {
        std::uint64_t lba;
        const char* label;
    };
    for (const Expect& e : {Expect{0, "FIRST      "}, Expect{kRegion, "SECOND     "},
                            Expect{2 * kRegion, "SECOND     "},  // the private area: a volume of its own
                            Expect{2 * kRegion + 200000, "SECOND     "}}) {
        const auto v = volumeAt(drive, e.lba);
        ASSERT_TRUE(v.fat32) << e.lba;
        EXPECT_EQ(v.label, e.label) << e.lba;
    }
    EXPECT_EQ(volumeAt(drive, 2 * kRegion).volume.totalSectors, 200000u);
}

TEST_F(Fat32Step, MasterBootRecordsPutEveryVolumeBehind128Sectors) {
    usb3_test::sampleTree(source());
    enablePreCopy();
    config->getMpBin()->setEnableMbr(1);
    setLabels("MBR", "");
    auto& drive = addDrive(kRegion + 300000);
    auto engine = engineOn(drive, {data(0, kRegion, 300000)});
    ASSERT_TRUE(usb3::FormatFat32_WithPreCopy(engine));
    EXPECT_TRUE(volumeAt(drive, 128).fat32);
    EXPECT_TRUE(volumeAt(drive, kRegion + 128).fat32);
    EXPECT_FALSE(volumeAt(drive, 0).fat32);  // the master boot record
    EXPECT_EQ(volumeOn(drive)->CheckPreCopy("C:\\Cor-File", 0, 128, "MBR", kRegion), kMatched);
}

TEST_F(Fat32Step, PreCopyOnlyWhenFolderAndSwitchAreSet) {
    usb3_test::sampleTree(source());
    setLabels("", "");
    enablePreCopy("");
    auto& drive = addDrive(kRegion);
    auto engine = engineOn(drive, {data(0, kRegion)});
    ASSERT_TRUE(usb3::FormatFat32_WithPreCopy(engine));
    EXPECT_FALSE(std::filesystem::exists(image()));
    EXPECT_EQ(volumeOn(drive)->CheckPreCopy("", 0, 0, "", kRegion), kCompareFailed);
    // With the folder named the same volume (no label: files from the root's first entry) matches.
    partition().setLun0Precopy("C:\\Cor-File");
    ASSERT_TRUE(usb3::FormatFat32_WithPreCopy(engine));
    EXPECT_EQ(volumeOn(drive)->CheckPreCopy("", 0, 0, "", kRegion), kMatched);
}

TEST_F(Fat32Step, AFailureDoesNotStopTheWalk) {
    setLabels("A", "B");
    auto& drive = addDrive(50000 + kRegion);
    // The first region is too small for FAT32; the second is still formatted.
    auto engine = engineOn(drive, {data(0, 50000), data(50000, kRegion)});
    EXPECT_FALSE(usb3::FormatFat32_WithPreCopy(engine));
    EXPECT_FALSE(volumeAt(drive, 0).fat32);
    const auto v = volumeAt(drive, 50000);
    ASSERT_TRUE(v.fat32);
    EXPECT_EQ(v.label, "B          ");
    EXPECT_EQ(logLines("fewer than 65525 clusters"), 1);
}

TEST_F(Fat32Step, FirstPublicPartitionByTheSystemFormatter) {
    usb3_test::sampleTree(source());
    enablePreCopy();
    partition().setLun0PublicExfat(true);
    partition().setLun0PublicFs("FAT32");
    config->getMpBin()->setEnableMbr(1);  // not for the formatter's volume
    setLabels("System", "");
    auto& drive = addDrive(kRegion);
    auto engine = engineOn(drive, {data(0, kRegion)});
    ASSERT_TRUE(usb3::FormatFat32_WithPreCopy(engine));
    EXPECT_EQ(engine.restarts, 1);
    EXPECT_EQ(engine.diskRegisterCalls, 1);
    const auto v = volumeAt(drive, 0);
    ASSERT_TRUE(v.fat32);
    EXPECT_EQ(v.oem, "mkfs.fat");
    // 32 KiB clusters would leave fewer than 65525 of them on 293 MB: the formatter gets 4 KiB.
    EXPECT_EQ(v.volume.sectorsPerCluster, 8);
    const auto file = drive.volumeFile(0, kRegion, path("volume.img"));
    EXPECT_EQ(fat_test::fsckVolume(file).exitCode, 0);
    std::filesystem::create_directories(path("out"));
    ASSERT_EQ(fat_test::extractVolume(file, 0, path("out")).exitCode, 0);
    std::string why;
    EXPECT_TRUE(fat_test::sameTree(source(), path("out"), &why)) << why;
    const auto list = fat_test::listVolume(file);
    EXPECT_NE(list.output.find("SYSTEM"), std::string::npos) << list.output;

    // Its quality check finds the volume where the formatter put it and checks it against the image.
    int code = 0;
    EXPECT_TRUE(usb3::CheckFat32_AndPreCopy(engine, &code));
    EXPECT_EQ(code, kMatched);
}

TEST_F(Fat32Step, ExfatIsNeverPreCopiedAsFat32) {
    usb3_test::sampleTree(source());
    enablePreCopy();
    partition().setLun0PublicExfat(true);
    partition().setLun0PublicFs("exFAT");
    setLabels("Media", "");
    auto& drive = addDrive(kRegion);
    auto engine = engineOn(drive, {data(0, kRegion)});
    EXPECT_FALSE(usb3::FormatFat32_WithPreCopy(engine));
    EXPECT_EQ(logLines("not FAT32"), 1);
    drive.store->sync();
    const auto fsck = fat_test::runTool(fat_test::toolPath("fsck.exfat"), {"-n", drive.file.string()});
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    // Without pre-copy the exFAT volume is produced and its check does not claim to have looked.
    partition().setLun0PrecopyEn(false);
    EXPECT_TRUE(usb3::FormatFat32_WithPreCopy(engine));
    int code = 0;
    EXPECT_TRUE(usb3::CheckFat32_AndPreCopy(engine, &code));
    EXPECT_EQ(code, kNotChecked);
}

TEST_F(Fat32Step, SystemFormatterRefusesWhatItCannotMake) {
    partition().setLun0PublicExfat(true);
    partition().setLun0PublicFs("NTFS");
    auto& drive = addDrive(kRegion);
    auto engine = engineOn(drive, {data(0, kRegion)});
    EXPECT_FALSE(usb3::FormatFat32_WithPreCopy(engine));
    EXPECT_EQ(engine.diskRegisterCalls, 1);  // the disk is enabled again all the same
    EXPECT_EQ(logLines("NTFS"), 1);
}

TEST_F(Fat32Step, QualityCheckOfTheWalk) {
    usb3_test::sampleTree(source());
    enablePreCopy();
    setLabels("QC", "QC1");
    auto& drive = addDrive(2 * kRegion);
    auto engine = engineOn(drive, {data(0, kRegion), data(kRegion, kRegion)});
    ASSERT_TRUE(usb3::FormatFat32_WithPreCopy(engine));
    int code = 0;
    EXPECT_TRUE(usb3::CheckFat32_AndPreCopy(engine, &code));
    EXPECT_EQ(code, kMatched);

    // A changed byte in a copied file fails at once.
    std::uint8_t s[512];
    const std::uint64_t fileSector = 2048 + 2 * 15360 + 8;
    ASSERT_TRUE(drive.store->readSectors(fileSector, 1, s));
    s[9] ^= 0xFF;
    ASSERT_TRUE(drive.store->writeSectors(fileSector, 1, s));
    EXPECT_FALSE(usb3::CheckFat32_AndPreCopy(engine, &code));
    EXPECT_EQ(code, kCompareFailed);

    // Pre-copy off on a fresh device: empty, then the format check of every volume.
    partition().setLun0PrecopyEn(false);
    auto& fresh = addDrive(2 * kRegion);
    auto freshEngine = engineOn(fresh, {data(0, kRegion), data(kRegion, kRegion)});
    ASSERT_TRUE(usb3::FormatFat32_WithPreCopy(freshEngine));
    EXPECT_TRUE(usb3::CheckFat32_AndPreCopy(freshEngine, &code));
    EXPECT_EQ(code, kEmpty);
    // The second volume's label no longer as configured: the format check fails.
    setLabels("QC", "OTHER");
    EXPECT_FALSE(usb3::CheckFat32_AndPreCopy(freshEngine, &code));
    EXPECT_EQ(code, kEmpty);
}

TEST_F(Fat32Step, CardRunEngineWalksTheRecordsOfItsSettingsBlock) {
    partition().setCdrom(false);
    partition().setHidden(0);
    partition().setLun01Ration("60");
    partition().setLun0PrivateRation("0");
    partition().setLun1PrivateRation("0");
    partition().setLun0Type(0);
    partition().setLun1Type(1);
    setLabels("LUN0", "LUN1");
    auto& drive = addDrive(1500000);
    usb3::CBadBlockSorting engine;
    engine.setConfig(config.get());
    engine.setScsiIo(&drive.io);
    engine.setCapacity(1500000);
    ASSERT_TRUE(engine.buildInfoBlock());
    ASSERT_EQ(engine.partitionLayout().count, 2);
    const std::uint32_t second = engine.partitionLayout().records[1].start;
    ASSERT_TRUE(usb3::FormatFat32_WithPreCopy(engine, &drive.io));
    EXPECT_EQ(volumeAt(drive, 0).label, "LUN0       ");
    EXPECT_EQ(volumeAt(drive, second).label, "LUN1       ");
    int code = 0;
    EXPECT_TRUE(usb3::CheckFat32_AndPreCopy(engine, &drive.io, &code));
    EXPECT_EQ(code, kEmpty);
    EXPECT_TRUE(usb3::WriteCdromIfPresent(engine));  // no CD-ROM partition: nothing to write
}

}  // namespace
