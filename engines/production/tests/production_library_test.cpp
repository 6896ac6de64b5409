// libProduction.so as the slots' open-card factory reaches it: loaded by file name from the
// program folder, its six entry points bound by name, objects created and released only by the
// close function of their own class, and a CV4416A object driven on an identified session of a
// simulated device, every failure ending with its code in the window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/config_manager.h"
#include "config/corvane_config_partition.h"
#include "config/corvane_config_vendor.h"
#include "engines/production/phase_records.h"
#include "engines/production/sorting_phase.h"
#include "fat_tools.h"
#include "contracts/card_contracts.h"
#include "platform/library_loader.h"
#include "platform/program_folder.h"
#include "production_test_support.h"
#include "sim/bytes.h"
#include "sim/c16_firmware.h"

namespace {

namespace fs = std::filesystem;
using production_test::RecordingWindow;

class ProductionLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("production-library-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
        fs::copy_file(fs::path(std::getenv("CORVANE_BIN_DIR")) / card_library::kProduction,
                      folder_ / card_library::kProduction, fs::copy_options::overwrite_existing);
        platform::setProgramFolder(folder_);
        std::string error;
        library_ = platform::DynamicLibrary::open(card_library::kProduction, &error);
        ASSERT_TRUE(library_) << error;
        for (int i = 0; i < 3; ++i) {
            open_[i] = library_->function<OpenCardCreateFn>(kNames[i][0]);
            close_[i] = library_->function<OpenCardReleaseFn>(kNames[i][1]);
            ASSERT_TRUE(open_[i] && close_[i]) << kNames[i][0];
        }
    }
    void TearDown() override {
        library_.reset();
        platform::setProgramFolder({});
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    enum Kind { k2311 = 0, k4416A, k4426A };
    static constexpr const char* kNames[3][2] = {
        {card_library::kOpenCardCv2311, card_library::kCloseCardCv2311},
        {card_library::kOpenCardCv4416A, card_library::kCloseCardCv4416A},
        {card_library::kOpenCardCv4426A, card_library::kCloseCardCv4426A},
    };
    fs::path folder_;
    std::optional<platform::DynamicLibrary> library_;
    OpenCardCreateFn open_[3] = {};
    OpenCardReleaseFn close_[3] = {};
};

TEST_F(ProductionLibrary, CloseFunctionsReleaseOnlyTheirOwnClass) {
    for (int kind = 0; kind < 3; ++kind) {
        TOpenCard* card = open_[kind]();
        ASSERT_NE(card, nullptr) << kNames[kind][0];
        for (int other = 0; other < 3; ++other)
            if (other != kind) close_[other](card);  // another class: left alone
        // Still alive: under the sanitizers a released object would be caught here.
        card->setPortIndex(3);
        EXPECT_EQ(card->getSortingElapsed(), 0u);
        close_[kind](card);
        close_[kind](nullptr);
    }
}

TEST_F(ProductionLibrary, Cv4416AOnAnIdentifiedSessionEndsEveryFailureWithItsCode) {
    production_test::C16Line line;
    TConfigManager config;
    RecordingWindow window;
    const MessageTarget target = window.target();

    TOpenCard* card = open_[k4416A]();
    ASSERT_NE(card, nullptr);
    card->setWindow(&target);
    card->setPortIndex(2);
    // The device is there but the configuration is not: refused before any command.
    card->setDeviceContext(&line.session());
    const std::size_t commands = line.logSize();
    EXPECT_FALSE(card->runProduction());
    EXPECT_EQ(line.logSize(), commands);
    ASSERT_EQ(window.posted.size(), 2u);
    EXPECT_EQ(window.posted[1].number, unsigned(0x483));
    EXPECT_EQ(window.posted[1].wParam, (std::uintptr_t(20) << 16) | 1200);

    card->setConfig(&config);
    window.posted.clear();
    EXPECT_FALSE(card->runSorting());
    ASSERT_FALSE(window.posted.empty());
    const auto& last = window.posted.back();
    EXPECT_EQ(last.number, unsigned(0x483));
    EXPECT_EQ(last.wParam >> 16, 10u);
    EXPECT_NE(last.wParam & 0xFFFF, 0u) << "a failed sorting run reports a code";
    close_[k4416A](card);
}

// Copies what the device presents to the host into an image file.
bool readPresented(TCorvane& c, const fs::path& image, std::uint32_t& sectors) {
    std::uint32_t last = 0, length = 0;
    if (!c.readCapacity(&last, &length) || !c.lastCommandGood() || last == 0) return false;
    sectors = last + 1;
    std::ofstream out(image, std::ios::binary);
    std::vector<char> chunk(128 * 512);
    for (std::uint32_t lba = 0; lba < sectors; lba += 128) {
        const std::uint32_t n = std::min<std::uint32_t>(128, sectors - lba);
        if (!c.read10(lba, chunk.data(), n * 512) || !c.lastCommandGood()) return false;
        out.write(chunk.data(), std::streamsize(n) * 512);
    }
    return bool(out);
}

TEST_F(ProductionLibrary, Cv4416APipelineProducesADriveTheCheckerAndFsckPass) {
    production_test::C16Line line;
    TConfigManager& config = line.config();
    const fs::path cfg = folder_ / "line.cfg";
    std::ofstream(cfg, std::ios::binary) << "[VENDOR]\r\nUSB_VID=C0FE\r\nUSB_PID=4401\r\nUSB_SN_MODE=0\r\n"
                                             "USB_SN_FORMAT=SN$6nd\r\nUSB_SN_CURRENT=7\r\nUSB_PRODUCT=Line Drive\r\n"
                                             "[PARTITION]\r\nLUN01_RATION=100\r\nLUN0_PRIVATE_RATION=0\r\n"
                                             "LUN0_LABEL=PRODUCED\r\n";
    ASSERT_TRUE(config.getVendor()->load(cfg.string()));
    ASSERT_TRUE(config.getPartition()->load(cfg.string()));
    RecordingWindow window;
    const MessageTarget target = window.target();

    TOpenCard* card = open_[k4416A]();
    ASSERT_NE(card, nullptr);
    card->setDeviceContext(&line.session());
    card->setWindow(&target);
    card->setPortIndex(0);
    card->setConfig(&config);
    card->setSortParameter4(1);
    card->setUseSortResult(1);
    ASSERT_TRUE(card->runSorting());
    const TSortingResult sorted = *card->getSortingResult();
    const bool produced = card->runProduction();
    std::string trail;
    for (const auto& m : window.posted)
        if (m.number == production::kWmPhaseProgress && (m.wParam & 0xFFFF) != 0)
            trail += std::to_string(m.wParam >> 16) + "/" + std::to_string(m.wParam & 0xFFFF) + " ";
    ASSERT_TRUE(produced) << "failed: " << trail;
    unsigned done = 0;
    for (const auto& m : window.posted) done += m.number == production::kWmPhaseDone;
    EXPECT_EQ(done, 5u) << "sorting, erasing, low-level format, FDM and file system";

    const TFileSystemResult fileSystem = *card->getFileSystemResult();
    EXPECT_GT(fileSystem.totalSectors, 0u);
    EXPECT_GT(card->getProductionElapsed(), 0u);
    close_[k4416A](card);

    // The device as the next station meets it: restarted, audited, its volume checked.
    line.device().powerCycle();
    const auto audit = line.device().withLock([](sim::SimDevice& d) { return sim::c16::audit(d); });
    EXPECT_TRUE(audit.clean) << (audit.findings.empty() ? "" : audit.findings.front());
    std::uint8_t info[512] = {};
    ASSERT_TRUE(line.controller().readInfoBlock(1, info));
    EXPECT_EQ(info[0], 0x05);
    EXPECT_EQ(info[1], 0xFA);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info + 18), 3), "SN0");
    EXPECT_EQ(info[338], 1) << "this device's sorting result";
    EXPECT_EQ(sim::le16(info + 339), std::uint16_t(sorted.badBlocks));
    EXPECT_EQ(config.getVendor()->getUsbSnCurrent(), 8) << "the number is taken";

    fat_test::TempFolder dir("production-drive");
    std::uint32_t sectors = 0;
    ASSERT_TRUE(readPresented(line.controller(), dir / "lun0.img", sectors));
    EXPECT_EQ(sectors, fileSystem.areas[TFileSystemResult::kLun0Public].size);
    std::ifstream in(dir / "lun0.img", std::ios::binary);
    std::uint8_t mbr[512] = {};
    in.read(reinterpret_cast<char*>(mbr), sizeof mbr);
    const std::uint32_t start = sim::le32(mbr + 446 + 8);
    ASSERT_GT(start, 0u);
    ASSERT_TRUE(fat_test::extractSectors(dir / "lun0.img", start, sectors - start, dir / "volume.img"));
    const auto fsck = fat_test::fsckVolume(dir / "volume.img");
    EXPECT_TRUE(fat_test::fsckFoundNothing(fsck, false)) << fsck.output;
    const auto list = fat_test::listVolume(dir / "lun0.img", start);
    EXPECT_NE(list.output.find("PRODUCED"), std::string::npos) << list.output;
}

}  // namespace
