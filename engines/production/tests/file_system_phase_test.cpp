// The file-system phase: the area layout of the PARTITION settings, the device-information
// block as the simulated controller reads it, the capacity rules, and the phase on a formatted
// simulated device: the volume at LUN0's start, the serial number taken once, failures with
// their codes.
#include "engines/production/file_system_phase.h"

#include <gtest/gtest.h>

#include <fstream>

#include "config/config_manager.h"
#include "config/corvane_config_bin.h"
#include "config/corvane_config_partition.h"
#include "config/corvane_config_vendor.h"
#include "fat_tools.h"
#include "production_test_support.h"
#include "sim/bytes.h"
#include "sim/c16_firmware.h"

namespace {

using production::TProductionFileSystem;
using production_test::C16Line;
using A = TFileSystemResult;

// A configuration with the given sections' text loaded over the line's CODE_BASE.
class LineConfig {
public:
    LineConfig(TConfigManager& config, const std::string& text) : config_(config) {
        // The unnamed stream is closed at the end of this statement, so the text is on disk before
        // the three loads read it. The sections share one file and each loader takes its settings
        // from there.
        std::ofstream(folder_ / "line.cfg", std::ios::binary) << text;
        const std::string file = (folder_ / "line.cfg").string();
        config.getVendor()->load(file);
        config.getPartition()->load(file);
        config.getBin()->load(file);
    }
    TConfigManager& config_;
    // Members are initialised before the constructor body runs, so the folder exists by the time
    // line.cfg is written into it.
    fat_test::TempFolder folder_{"production-fs"};
};

TEST(FileSystemLayoutTest, AreasOfThePartitionSettings) {
    struct Case {
        const char* name;
        const char* settings;
        std::uint32_t total;
        std::uint32_t sizes[A::kAreaCount];  // hidden, LUN0 public/private, LUN1 public/private, CD-ROM
    } cases[] = {
        {"all to LUN0 public", "LUN01_RATION=100\r\n", 100000, {0, 100000, 0, 0, 0, 0}},
        {"half each", "LUN01_RATION=50\r\n", 100000, {0, 50000, 0, 50000, 0, 0}},
        {"all to LUN1", "LUN01_RATION=0\r\n", 100000, {0, 0, 0, 100000, 0, 0}},
        {"hidden 13 is 8", "HIDDEN=13\r\nLUN01_RATION=100\r\n", 1008, {8, 1000, 0, 0, 0, 0}},
        {"private parts", "LUN01_RATION=60\r\nLUN0_PRIVATE_RATION=25\r\nLUN1_PRIVATE_RATION=50\r\n", 1000,
         {0, 450, 150, 200, 200, 0}},
        {"uneven split keeps every sector", "LUN01_RATION=33\r\n", 1001, {0, 330, 0, 671, 0, 0}},
    };
    // Worked numbers: HIDDEN=13 is rounded down to 8, leaving 1000 of 1008 sectors. A ratio of 60
    // gives LUN0 600 of 1000, of which 25 percent (150) is private and 450 public, and LUN1 splits
    // its 400 in half. 33 percent of 1001 is cut to 330, and LUN1 takes the remaining 671.
    for (const auto& c : cases) {
        TConfigManager config;
        LineConfig line(config, std::string("[PARTITION]\r\n") + c.settings);
        A result{};
        ASSERT_TRUE(production::layoutAreas(config, c.total, result)) << c.name;
        // Running sum of the sizes so far. The areas must join without a gap from sector 0, and an
        // empty area still gets the start where the next one begins.
        std::uint32_t next = 0;
        for (int i = 0; i < A::kAreaCount; ++i) {
            EXPECT_EQ(result.areas[i].size, c.sizes[i]) << c.name << " area " << i;
            EXPECT_EQ(result.areas[i].start, next) << c.name << " area " << i;
            next += result.areas[i].size;
        }
    }
    // Each text breaks one limit: a hidden area of 2000 in a drive of 1000 sectors, a LUN ratio
    // above 100, and a private ratio above 100.
    for (const char* refused : {"HIDDEN=2000\r\nLUN01_RATION=100\r\n", "LUN01_RATION=150\r\n",
                                "LUN01_RATION=100\r\nLUN0_PRIVATE_RATION=101\r\n"}) {
        TConfigManager config;
        LineConfig line(config, std::string("[PARTITION]\r\n") + refused);
        A result{};
        EXPECT_FALSE(production::layoutAreas(config, 1000, result)) << refused;
    }
}

TEST(FileSystemLayoutTest, InformationBlockFields) {
    TConfigManager config;
    LineConfig line(config,
                    "[VENDOR]\r\nUSB_VID=1A2B\r\nUSB_PID=3C4D\r\nUSB_MANUFACTURE=Maker Co Ltd\r\nUSB_PRODUCT=Drive\r\n"
                    "INQUIRY_VENDOR=MAKER\r\nINQUIRY_PRODUCT=FLASH DISK\r\nINQUIRY_REVISION=1.00\r\n"
                    "[PARTITION]\r\nLUN0_HINT=hint\r\n");
    A r{};
    r.totalSectors = 0x10000;
    // The first value is the area's start and the second its size; they come back at offsets 61
    // and 65.
    r.areas[A::kLun0Public] = {8, 0xF000, 1};
    r.areas[A::kLun1Public] = {0xF008, 0x0FF8, 0};
    r.rootStart = 0x123;
    r.dataStart = 0x143;
    // Longer than its field on purpose: 25 characters fill bytes 18 to 42, and the product name at
    // 43 must not be overwritten by the other five.
    const std::string serial(30, '7');
    const auto none = production::buildDeviceInfoBlock(config, r, serial, std::nullopt);
    EXPECT_EQ(none[0], 0x05);
    EXPECT_EQ(none[1], 0xFA);
    // The USB IDs are stored little-endian, while the sector numbers further down are big-endian.
    // Mixing up the two orders is the easy mistake when a field is added.
    EXPECT_EQ(sim::le16(&none[2]), 0x1A2B);
    EXPECT_EQ(sim::le16(&none[4]), 0x3C4D);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&none[6]), 8), "Maker Co");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&none[18]), 25), std::string(25, '7'));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&none[43]), 5), "Drive");
    EXPECT_EQ(none[48], 0) << "a short product name leaves zeros";
    EXPECT_EQ(sim::be32(&none[61]), 8u);
    EXPECT_EQ(sim::be32(&none[65]), 0xF000u);
    EXPECT_EQ(sim::be32(&none[74]), 0xF008u);
    EXPECT_EQ(sim::be32(&none[99]), 0x10000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&none[145]), 4), "hint");
    EXPECT_EQ(sim::be32(&none[272]), 0x123u);
    // Counted from the data start to the end of the whole device, not of LUN0's area: 0x10000 -
    // 0x143 = 0xFEBD.
    EXPECT_EQ(sim::be32(&none[280]), 0x10000u - 0x143u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&none[292]), 8), "FLASH DI");
    // Without a sort result the five bytes stay zero. With one, byte 338 becomes 1 and marks the
    // following count, mode and option as present.
    for (int i = 338; i <= 342; ++i) EXPECT_EQ(none[std::size_t(i)], 0) << i;

    const auto sorted = production::buildDeviceInfoBlock(config, r, serial, production::TSortResultValues{0x1234, 5, 6});
    EXPECT_EQ(sorted[338], 1);
    EXPECT_EQ(sim::le16(&sorted[339]), 0x1234);
    EXPECT_EQ(sorted[341], 5);
    EXPECT_EQ(sorted[342], 6);
}

TEST(FileSystemLayoutTest, BinRule) {
    struct Case {
        const char* name;
        const char* bins;
        std::uint32_t capacity;
        bool found;
        std::uint32_t result;
    } cases[] = {
        {"MiB, not fixed: whole MiB", "BIN01_CAPACITY=100\r\n", 100 * 2048 + 77, true, 100 * 2048},
        {"MiB, fixed: the bin's size", "BIN01_CAPACITY=64\r\nBIN01_FIXED=1\r\n", 100 * 2048 + 77, true, 64 * 2048},
        {"first bin that fits", "BIN01_CAPACITY=200\r\nBIN02_CAPACITY=90\r\nBIN02_FIXED=1\r\n", 100 * 2048, true,
         90 * 2048},
        {"sectors, fixed", "SORTING_BY_UNIT=1\r\nBIN01_CAPACITY=5000\r\nBIN01_FIXED=1\r\n", 6000, true, 5000},
        {"no bin fits", "BIN01_CAPACITY=200\r\nBIN02_CAPACITY=150\r\nBIN03_CAPACITY=120\r\nBIN04_CAPACITY=120\r\n"
                        "BIN05_CAPACITY=120\r\nBIN06_CAPACITY=120\r\nBIN07_CAPACITY=120\r\nBIN08_CAPACITY=120\r\n"
                        "BIN09_CAPACITY=120\r\nBIN10_CAPACITY=120\r\n",
         100 * 2048, false, 100 * 2048},
    };
    // One MiB is 2048 sectors. A capacity of 204877 with a bin of 100 that is not fixed drops the
    // odd 77 and gives 204800, while a fixed bin of 64 gives 131072 however much more the drive
    // has. A bin of 200 does not fit into 100 MiB, so the search goes on to the fixed 90. The last
    // case fills all ten bins, so none is left that could fit.
    for (const auto& c : cases) {
        TConfigManager config;
        LineConfig line(config, std::string("[BIN]\r\nOPTION=2\r\n") + c.bins);
        // The rule needs the configuration alone, so window, session and clock stay unset.
        TProductionFileSystem phase;
        phase.setConfig(&config);
        // applyBin changes its argument in place, hence the copy. When no bin fits, the value has
        // to come back unchanged along with false.
        std::uint32_t capacity = c.capacity;
        EXPECT_EQ(phase.applyBin(capacity), c.found) << c.name;
        EXPECT_EQ(capacity, c.result) << c.name;
    }
}

class FileSystemPhase : public ::testing::Test {
protected:
    void SetUp() override {
        line_.format();
        // The phase talks to the running user firmware, so the boot has to follow the format.
        line_.bootUserFirmware();
        // Held by pointer so that a test can load another text over the same configuration. With
        // USB_SN_CURRENT=41 and this format, the next serial number is SN000041.
        settings_ = std::make_unique<LineConfig>(
            line_.config(), "[VENDOR]\r\nUSB_SN_MODE=0\r\nUSB_SN_FORMAT=SN$6nd\r\nUSB_SN_CURRENT=41\r\n"
                            "[PARTITION]\r\nLUN01_RATION=100\r\nLUN0_LABEL=LINE\r\n");
        target_ = window_.target();
        phase_.setWindow(&target_);
        phase_.setDeviceSession(&line_.session());
        phase_.setConfig(&line_.config());
        phase_.setClock(&clock_);
        phase_.setFormatTime(1765700000);
        production::FileSystemParameterBlock block{};
        const auto parameters = line_.parameters();
        std::copy(parameters.begin(), parameters.end(), block.flashParameters);
        phase_.setParameters(block);
    }
    std::uint16_t lastStatus() const {
        return window_.posted.empty() ? 0 : std::uint16_t(window_.posted.back().wParam & 0xFFFF);
    }
    // Reads the live setting, which the phase advances through the same configuration object. That
    // makes it the record of whether a number was taken.
    std::int32_t counter() { return line_.config().getVendor()->getUsbSnCurrent(); }

    C16Line line_;
    std::unique_ptr<LineConfig> settings_;
    production_test::RecordingWindow window_;
    MessageTarget target_{};
    production_test::FakeClock clock_;
    TProductionFileSystem phase_;
};

TEST_F(FileSystemPhase, HiddenAreaKeepsTheVolumeAtLun0sStart) {
    // Set after SetUp has loaded the text, and already a multiple of 8, so the rounding of the
    // hidden size leaves it at 2048.
    line_.config().getPartition()->setHidden(2048);
    ASSERT_EQ(phase_.run(), 0) << "status " << lastStatus();
    const A& r = *phase_.result();
    EXPECT_EQ(r.areas[A::kHidden].size, 2048u);
    EXPECT_EQ(r.areas[A::kLun0Public].start, 2048u);
    EXPECT_EQ(counter(), 42);
    // What the host sees now is LUN0 public, and it starts with the volume's boot record.
    std::uint8_t mbr[512] = {};
    // Sector 0 for the host is sector 2048 of the device, because the hidden area is not visible
    // to it. A volume written at the device's own start would not be found here.
    ASSERT_TRUE(line_.controller().read10(0, mbr, sizeof mbr));
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);
    // The first partition entry of a boot record is at byte 446, and its start sector is a
    // little-endian value 8 bytes in. The FAT16 boot sector found there holds the label at 43 and
    // the type text at 54.
    const std::uint32_t start = sim::le32(mbr + 446 + 8);
    std::uint8_t boot[512] = {};
    ASSERT_TRUE(line_.controller().read10(start, boot, sizeof boot));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&boot[54]), 5), "FAT16");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&boot[43]), 4), "LINE");
    const auto audit = line_.device().withLock([](sim::SimDevice& d) { return sim::c16::audit(d); });
    EXPECT_TRUE(audit.clean) << (audit.findings.empty() ? "" : audit.findings.front());
}

TEST_F(FileSystemPhase, ALunTooSmallForItsTypeIsRefusedBeforeAnythingIsWritten) {
    // A tenth of the tiny drive: below the smallest FAT16 volume the rules lay out.
    settings_ = std::make_unique<LineConfig>(
        line_.config(), "[VENDOR]\r\nUSB_SN_MODE=0\r\nUSB_SN_FORMAT=SN$6nd\r\nUSB_SN_CURRENT=41\r\n"
                        "[PARTITION]\r\nLUN01_RATION=10\r\nLUN0_LABEL=LINE\r\n");
    // Taken after the setup, so that writes made by the format and the boot are left out of the
    // check.
    const std::size_t from = line_.logSize();
    EXPECT_EQ(phase_.run(), 1804);
    EXPECT_EQ(lastStatus(), 1804);
    const auto log = line_.device().log();
    // 1804 is also the code of a refused volume write, so the code alone does not show when the
    // phase gave up. The log does: it must hold neither a sector write (0x2A) nor an information
    // block write (0xD3).
    for (std::size_t i = from; i < log.size(); ++i)
        EXPECT_TRUE(log[i].opcode() != 0x2A && log[i].opcode() != 0xD3) << "sector or information block written";
    EXPECT_EQ(counter(), 41) << "no number taken";
}

TEST_F(FileSystemPhase, RefusedInformationBlockLeavesAGapNotASecondUse) {
    // The fault hits one write. The first run takes 41, moves the counter to 42 and fails; the
    // second takes 42 and succeeds. Number 41 stays unused, since two drives with one serial
    // number would be worse than a gap.
    production_test::addFault(line_.device(), 0xD3, 1, 1, sim::FaultAction::Check);
    EXPECT_EQ(phase_.run(), 1812);
    EXPECT_EQ(lastStatus(), 1812);
    EXPECT_EQ(counter(), 42) << "the number was taken before the write";
    window_.posted.clear();
    ASSERT_EQ(phase_.run(), 0) << "status " << lastStatus();
    EXPECT_EQ(counter(), 43);
    std::uint8_t info[512] = {};
    ASSERT_TRUE(line_.controller().readInfoBlock(1, info));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&info[18]), 8), "SN000042");
}

TEST_F(FileSystemPhase, EachFailureEndsWithItsCode) {
    struct Case {
        const char* name;
        int opcode;
        std::uint64_t nth;
        int result;
    } cases[] = {
        {"system block unreadable", 0xC4, 1, 1801},
        {"capacity unanswered", 0x25, 1, 1801},
        {"volume write refused", 0x2A, 1, 1804},
    };
    for (const auto& c : cases) {
        window_.posted.clear();
        // The device is shared by the cases, so the previous rule is removed before the next is
        // added, and nth counts for one rule at a time.
        line_.device().clearFaults();
        production_test::addFault(line_.device(), std::uint8_t(c.opcode), c.nth, 1, sim::FaultAction::Check);
        EXPECT_EQ(phase_.run(), c.result) << c.name;
        EXPECT_EQ(lastStatus(), c.result) << c.name;
        EXPECT_EQ(phase_.getState(), production::TProduction::kFailed) << c.name;
    }
}

}  // namespace
