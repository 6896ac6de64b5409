#pragma once
// A device for the FAT32 tests of the USB 3.0 engine: a sparse image file served as a SCSI
// device (vendor sector commands and READ/WRITE(10)), opened through TScsiIo, with the
// engine's configuration, a drive root for "C:\Cor-File" and "C:\Cor-Image", and a log folder.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "base/system_logger.h"
#include "config/config_manager.h"
#include "config/corvane_config_mp_bin.h"
#include "config/corvane_config_partition.h"
#include "controller/scsi_io.h"
#include "engines/usb3/pre_copy.h"
#include "fat_tools.h"
#include "platform/path_resolver.h"

namespace usb3_test {

inline std::string testName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// One simulated drive backed by a sparse file.
struct Drive {
    std::filesystem::path file;
    std::shared_ptr<fat::FileSectorDevice> store;
    std::unique_ptr<fat_test::RegisteredTarget> target;
    TScsiIo io;

    Drive(const std::filesystem::path& path, std::uint64_t sectors, const std::string& name) : file(path) {
        std::string error;
        store = fat::FileSectorDevice::create(path, sectors, &error);
        EXPECT_TRUE(store) << error;
        target = std::make_unique<fat_test::RegisteredTarget>(name, store, sectors);
        EXPECT_TRUE(io.openByPath(target->path()));
    }
    ~Drive() { io.close(); }
    // The volume at `lba` copied into a file of its own for fsck.fat.
    std::filesystem::path volumeFile(std::uint64_t lba, std::uint64_t sectors, const std::filesystem::path& to) {
        store->sync();
        EXPECT_TRUE(fat_test::extractSectors(file, lba, sectors, to));
        return to;
    }
};

class FatFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::make_unique<fat_test::TempFolder>("usb3-fat");
        platform::setDriveRoot(dir->path() / "drives");
        std::filesystem::create_directories(dir->path() / "drives/c/Cor-Image");
        std::filesystem::create_directories(dir->path() / "log");
        TSystemLogger::instance().setFolder((dir->path() / "log").string());
        config = std::make_unique<TConfigManager>();
        partition().setLun0PrecopyEn(false);
        partition().setLun0PrecopyImgEn(false);
        partition().setLun0PublicExfat(false);
        config->getMpBin()->setEnableMbr(0);
        config->getMpBin()->setCluster32K(0);
    }
    void TearDown() override {
        drives.clear();
        TSystemLogger::instance().setFolder("");
        platform::setDriveRoot({});
        dir.reset();
    }

    TCorvaneConfigPartition& partition() { return *config->getPartition(); }
    Drive& addDrive(std::uint64_t sectors) {
        const std::string name = "usb3fat-" + testName() + "-" + std::to_string(drives.size());
        drives.push_back(std::make_unique<Drive>(dir->path() / (std::to_string(drives.size()) + ".img"), sectors, name));
        return *drives.back();
    }
    std::unique_ptr<usb3::TPreCopyVolume> volumeOn(Drive& d) {
        auto v = std::make_unique<usb3::TPreCopyVolume>();
        v->setConfig(config.get());
        v->sectorAccess().setScsiIo(&d.io);
        return v;
    }
    std::filesystem::path source() const { return dir->path() / "drives/c/Cor-File"; }
    std::filesystem::path image() const { return dir->path() / "drives/c/Cor-Image/Image.bin"; }
    std::filesystem::path path(const std::string& name) const { return dir->path() / name; }
    // Lines of today's system log (of this process, or kept in `folder`) that contain `text`.
    int logLines(const std::string& text) const { return logLines(text, dir->path() / "log"); }
    static int logLines(const std::string& text, const std::filesystem::path& folder) {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            std::ifstream in(e.path());
            for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
        }
        return n;
    }
    void enablePreCopy(const std::string& folder = "C:\\Cor-File") {
        partition().setLun0PrecopyEn(true);
        partition().setLun0PrecopyImgEn(true);
        partition().setLun0Precopy(folder);
    }

    std::unique_ptr<fat_test::TempFolder> dir;
    std::unique_ptr<TConfigManager> config;
    std::vector<std::unique_ptr<Drive>> drives;
};

// A small tree with what the copy must get right: long and deep names, empty and odd-size files.
inline void sampleTree(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    fs::create_directories(root / "Deep/level 2/level 3/level 4");
    fat_test::writePatternFile(root / "Deep/level 2/level 3/level 4/bottom file.bin", 9000, 1);
    fat_test::writePatternFile(root / "README.TXT", 100, 2);
    fat_test::writePatternFile(root / "empty.txt", 0, 3);
    fs::create_directories(root / "Empty Folder");
    fat_test::writePatternFile(root / "A long name that needs several long-name entries.data", 4096, 4);
    fat_test::writePatternFile(root / "odd size.bin", 12345, 5);
    fat_test::writePatternFile(root / "big.bin", 300000, 6);
}

}  // namespace usb3_test
