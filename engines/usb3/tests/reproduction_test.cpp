// A drive produced again, over each erase mode, with factory-bad blocks, a block grown bad
// between the productions and one that grows bad in the second production's erase: the stored
// defect tables hold every bad block once, in ascending order, and the ODBT counters, the
// quality check and the simulator's audit agree with them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <vector>

#include "config/config_manager.h"
#include "config/corvane_config_partition.h"
#include "config/corvane_config_mp_bin.h"
#include "engines/usb3/card_exports.h"
#include "engines/usb3/card_flow.h"
#include "engines/usb3/fat32_step.h"
#include "engines/usb3/progress_plan.h"
#include "sim/sim_device.h"
#include "sim/u3_firmware.h"
#include "fat_tools.h"
#include "platform/scsi_transport.h"
#include "usb3_test_support.h"

namespace {

using namespace usb3;
using Tables = std::map<std::pair<int, int>, std::vector<std::uint16_t>>;  // (CE, plane) -> blocks

void keepValue(TProgressWrapper* wrapper, int value, _WrapperProgressInfo*) {
    if (wrapper) wrapper->value = value;
}

class ReproductionTest : public ::testing::Test {
protected:
    void SetUp() override {
        profile.ces = {0, 1};
        profile.planes = 2;
        profile.blocksPerDie = 128;
        profile.initialState = "blank";
        profile.badBlocks = {{0, 0, 17, 0}, {0, 1, 30, 0}, {1, 0, 50, 0}, {1, 1, 90, 0}, {1, 1, 9, 0},
                             // Two erases in the first production, the third in the second.
                             {0, 1, 70, 3}};
        useProfile();
        TConfigManager& c = *slot.config;
        c.getPartition()->setLun01Ration("100");
        c.getPartition()->setLun0PrivateRation("0");
        c.getPartition()->setLun1PrivateRation("0");
        c.getMpBin()->setEnableMbr(1);
    }
    void TearDown() override { resetProgressPlan(); }

    // The engine's files for the drives of `profile`.
    void useProfile() {
        sim::GeometryDescription g;
        g.profile = profile;
        g.zoneSize = 64;
        std::string error;
        ASSERT_TRUE(folder.writeGeneratedFiles(g, &error)) << error;
        std::snprintf(slot.info.partName, sizeof slot.info.partName, "%s", profile.partName.c_str());
        slot.info.expectedCeCount = int(profile.ces.size());
    }

    // A production through the export with plan `type`; the last value it reported.
    int produce(usb3test::Drive& drive, std::uint32_t type) {
        EXPECT_TRUE(setProgressPlan(type, 0, 200));
        std::string path = drive.path();
        wrapper.value = 0;
        OpenCardForUsb3(1, 0, path.data(), &wrapper, keepValue, &slot.info, nullptr);
        return wrapper.value;
    }
    // The steps of a production that formats (as plan "Erase Good + MP"), its erase in `mode`.
    bool produceWithMode(usb3test::Drive& drive, int mode) {
        CardRun run(1, 0, drive.path().c_str(), &slot.info, "", true);
        CBadBlockSorting& e = run.engine();
        if (!run.identify() || !run.bindVariant()) return false;
        run.bindSlot(&wrapper);
        ProgressPlan formats;
        formats.llfWidth = 20;
        if (!e.IdentifyFlash(slot.info.partName) || prepareProducedDevice(e, formats) != 0 ||
            !SetDiskRegisters(true, true, e))
            return false;
        if (!e.IdentifyFlash(slot.info.partName) || !e.EraseFlash(&wrapper, keepValue, 2, 158, mode)) return false;
        if (!e.IdentifyFlash(slot.info.partName) || !e.RunLowLevelFormat() || !e.restartController()) return false;
        return SetDiskRegisters(true, false, e) && WriteCdromIfPresent(e) && FormatFat32_WithPreCopy(e, run.device());
    }
    // The tables stored on the drive, as the engine reads them (with `cmForm`, as it reads those
    // of a "_CM" part).
    Tables storedTables(usb3test::Drive& drive, bool cmForm = false) {
        CardRun run(1, 0, drive.path().c_str(), &slot.info, "", false);
        CBadBlockSorting& e = run.engine();
        Tables out;
        EXPECT_TRUE(run.identify() && run.bindVariant() && e.IdentifyFlash(slot.info.partName));
        EXPECT_TRUE(cmForm ? e.ReadFlashBadBlockTablesAlt() : e.ReadFlashBadBlockTables());
        for (int ce : {0, 1})
            for (int plane : {0, 1}) out[{ce, plane}] = e.badList(ce, plane);
        e.restartController();
        return out;
    }
    // Every check of a produced drive against the bad blocks it should list.
    void expectSound(usb3test::Drive& drive, const Tables& bad, const std::string& label) {
        EXPECT_EQ(storedTables(drive), bad) << label;
        std::uint8_t low[8], high[8];
        std::memset(low, 0xAA, 8);
        std::memset(high, 0xAA, 8);
        std::string path = drive.path();
        EXPECT_EQ(getCountOfODBT(1, 0, path.data(), &slot.info, low, high), 1) << label;
        for (int ce : {0, 1}) {
            EXPECT_EQ(sim::le16(low + 2 * ce), bad.at({ce, 0}).size()) << label << " CE " << ce;
            EXPECT_EQ(sim::le16(high + 2 * ce), bad.at({ce, 1}).size()) << label << " CE " << ce;
        }
        wrapper.value = 0;
        slot.info.errorCode = 0;
        QcCardForUsb3(1, 0, path.data(), &wrapper, keepValue, &slot.info);
        EXPECT_EQ(wrapper.value, 200) << label << ": quality check, code " << std::hex << slot.info.errorCode.load();
        const auto audit = sim::u3::audit(*drive.device);
        EXPECT_TRUE(audit.clean) << label << ": " << (audit.findings.empty() ? "" : audit.findings.front());
    }

    // The bad blocks the drive's flash holds, each CE and plane.
    Tables badBlocksOf(usb3test::Drive& drive) {
        Tables out = {{{0, 0}, {}}, {{0, 1}, {}}, {{1, 0}, {}}, {{1, 1}, {}}};
        for (const sim::BlockAddress& b : drive.device->nand().badBlocks())
            out[{b.ce, b.plane}].push_back(std::uint16_t(b.block));
        return out;
    }
    // A drive as its buyer meets it: it boots after a power cycle and its volume passes fsck.fat.
    void expectBootsWithAVolume(usb3test::Drive& drive, const std::string& label) {
        drive.device->powerCycle();
        EXPECT_TRUE(drive.device->mediaReady()) << label << ": " << sim::u3::boot(*drive.device, false).why;
        fat_test::TempFolder temp("usb3-reproduction");
        const auto fsck = fat_test::fsckVolume(usb3test::firstVolumeImage(*drive.device, temp / "volume.img"));
        EXPECT_TRUE(fat_test::fsckFoundNothing(fsck, true)) << label << ": " << fsck.output;
    }

    usb3test::ProgramFolder folder;
    sim::Profile profile = usb3test::tinyProfile();
    usb3test::Slot slot;
    TProgressWrapper wrapper;
};

TEST_F(ReproductionTest, TablesHoldEveryBadBlockOnceAfterAnotherProduction) {
    const Tables first = {{{0, 0}, {17}}, {{0, 1}, {30}}, {{1, 0}, {50}}, {{1, 1}, {9, 90}}};
    // Block 20 of CE 1 plane 0 grows bad between the productions (below the blocks its table
    // lists), block 70 of CE 0 plane 1 in the second one's erase.
    const Tables second = {{{0, 0}, {17}}, {{0, 1}, {30, 70}}, {{1, 0}, {20, 50}}, {{1, 1}, {9, 90}}};
    struct Case {
        const char* name;
        std::uint32_t firstPlan;
        int mode;                 // the second production's erase mode; -1: through the export
        std::uint32_t secondPlan; // with mode -1
    } cases[] = {
        {"erase mode 0", 0, 0, 0},      {"erase mode 1", 0, 1, 0},           {"erase mode 2", 0, 2, 0},
        {"erase mode 3", 0, 3, 0},      {"Erase Good + MP again", 0, -1, 0}, {"Erase All + MP twice", 3, -1, 3},
    };
    for (const Case& c : cases) {
        usb3test::Drive drive(profile);
        ASSERT_EQ(produce(drive, c.firstPlan), 200) << c.name << std::hex << " code " << slot.info.errorCode.load();
        expectSound(drive, first, std::string(c.name) + ", first production");
        drive.device->nand().markGrownBad({1, 0, 20});
        if (c.mode >= 0) {
            ASSERT_TRUE(produceWithMode(drive, c.mode)) << c.name << std::hex << " code " << slot.info.errorCode.load();
        } else {
            ASSERT_EQ(produce(drive, c.secondPlan), 200) << c.name << std::hex << " code " << slot.info.errorCode.load();
        }
        EXPECT_EQ(drive.device->countEvents(sim::event::kOverprogram), 0u) << c.name;
        expectSound(drive, second, std::string(c.name) + ", second production");
    }
}

// Every reader looks for a CE and plane's defect table among its last ten blocks. When all ten
// are bad (grown bad after a production, or bad on a fresh drive, of a "_CM" part too), no
// production (one that formats, or the sorting plan's) or recovery passes the drive: it fails
// with the defect-table code, and again when tried once more. A "_CM" part whose stored tables
// already list all ten bad is refused before anything is erased, so it keeps the only record of
// its bad blocks; one whose table blocks grew bad has no tables left to read (the code of its
// erase). With nine of them bad the table takes the tenth and the drive is sound.
TEST_F(ReproductionTest, ADriveWhoseLastTenBlocksOfAPlaneAreBadIsNeverPassed) {
    std::string error;
    const auto cm = sim::loadGeometryDescription(
        std::filesystem::path(std::getenv("CORVANE_SOURCE_DIR")) / "data/sim/usb3-cm.ini", &error);
    ASSERT_TRUE(cm) << error;
    const sim::Profile usual = profile;
    enum Run { kProduce, kSort, kRecover };  // the runs after the blocks went bad
    struct Case {
        const char* name;
        int ce, plane, bad;  // the last `bad` blocks of this CE and plane (0: half of them)
        bool fresh;          // bad before the first production (factory-bad), else grown after it
        Run run;
        bool cmPart;
        std::uint32_t codes[2];  // of the two tries; 0: the drive passes
        bool untouched = false;  // the tries erase nothing
    } cases[] = {
        {"last ten of CE 0 plane 0 grown bad", 0, 0, 10, false, kProduce, false, {kErrDefectTables, kErrDefectTables}},
        {"last ten of CE 1 plane 1 grown bad", 1, 1, 10, false, kProduce, false, {kErrDefectTables, kErrDefectTables}},
        {"top half of CE 0 plane 1 grown bad", 0, 1, 0, false, kProduce, false, {kErrDefectTables, kErrDefectTables}},
        {"last ten of CE 1 plane 0 grown bad, recovered", 1, 0, 10, false, kRecover, false, {kErrDefectTables, kErrDefectTables}},
        {"last ten of CE 0 plane 0 factory-bad", 0, 0, 10, true, kProduce, false, {kErrDefectTables, kErrDefectTables}},
        {"last ten of CE 0 plane 1 factory-bad, sorting plan", 0, 1, 10, true, kSort, false, {kErrDefectTables, kErrDefectTables}},
        {"last nine of CE 0 plane 0 grown bad", 0, 0, 9, false, kProduce, false, {0, 0}},
        {"last nine of CE 1 plane 1 factory-bad", 1, 1, 9, true, kProduce, false, {0, 0}},
        {"_CM part, last ten of CE 1 plane 0 factory-bad", 1, 0, 10, true, kProduce, true, {kErrDefectTables, kErrDefectTables}, true},
        {"_CM part, last ten of CE 0 plane 1 grown bad", 0, 1, 10, false, kProduce, true, {kErrEraseCmNoTables, kErrEraseCmNoTables}},
        {"_CM part, last nine of CE 0 plane 1 factory-bad", 0, 1, 9, true, kProduce, true, {0, 0}},
    };
    for (const Case& k : cases) {
        if (k.cmPart != (profile.partName == cm->profile.partName)) {
            profile = k.cmPart ? cm->profile : usual;
            profile.initialState = "blank";
            useProfile();
        }
        sim::Profile p = profile;
        const int c = p.blocksPerDie;
        std::vector<sim::BlockAddress> bad;
        for (int b = k.bad ? c - k.bad : c / 2; b < c; ++b) bad.push_back({k.ce, k.plane, b});
        if (k.fresh)
            for (const sim::BlockAddress& b : bad) p.badBlocks.push_back({b.ce, b.plane, b.block, 0});
        usb3test::Drive drive(p);
        ASSERT_EQ(drive.device->nand().blocksPerPlane(), c) << k.name;
        if (!k.fresh) {
            ASSERT_EQ(produce(drive, 0), 200) << k.name << std::hex << " code " << slot.info.errorCode.load();
            for (const sim::BlockAddress& b : bad) drive.device->nand().markGrownBad(b);
        }
        const std::uint64_t erases = drive.device->nand().totalErases();
        for (int attempt = 1; attempt <= 2; ++attempt) {
            const std::string label = std::string(k.name) + ", attempt " + std::to_string(attempt);
            slot.info.errorCode = 0;
            int last = 0;
            if (k.run == kRecover) {
                ASSERT_TRUE(setProgressPlan(0, 0, 200));
                std::string path = drive.path();
                wrapper.value = 0;
                RecoveryCardForUsb3(1, 0, path.data(), &wrapper, keepValue, &slot.info);
                last = wrapper.value;
            } else {
                last = produce(drive, k.run == kSort ? 5 : 0);
            }
            const std::uint32_t code = k.codes[attempt - 1];
            if (code == 0) {
                EXPECT_EQ(last, 200) << label << std::hex << " code " << slot.info.errorCode.load();
                expectSound(drive, badBlocksOf(drive), label);
            } else {
                EXPECT_EQ(last, -5) << label;
                EXPECT_EQ(slot.info.errorCode.load(), code) << label << std::hex << " code " << slot.info.errorCode.load();
            }
        }
        if (k.untouched) { EXPECT_EQ(drive.device->nand().totalErases(), erases) << k.name << ": erased before it was refused"; }
    }
}

// A stored table that holds its blocks out of order or one twice, with no block grown bad on its
// CE and plane, is kept as it stands; one whose CE and plane gained a bad block is written
// again, each block once and ascending.
TEST_F(ReproductionTest, AStoredTableIsWrittenAgainOnlyWhenItsListGainedABlock) {
    usb3test::Drive drive(profile);
    ASSERT_EQ(produce(drive, 0), 200) << std::hex << " code " << slot.info.errorCode.load();
    sim::NandModel& nand = drive.device->nand();
    const int twice = usb3test::replaceDefectTable(nand, 0, 0, {17, 17});
    const int outOfOrder = usb3test::replaceDefectTable(nand, 1, 1, {90, 9});
    ASSERT_GE(twice, 0);
    ASSERT_GE(outOfOrder, 0);
    ASSERT_GE(usb3test::replaceDefectTable(nand, 1, 0, {50, 50}), 0);
    nand.markGrownBad({1, 0, 20});
    const std::uint32_t erases[] = {nand.eraseCount({0, 0, twice}), nand.eraseCount({1, 1, outOfOrder})};
    ASSERT_EQ(produce(drive, 0), 200) << std::hex << " code " << slot.info.errorCode.load();
    EXPECT_EQ(nand.eraseCount({0, 0, twice}), erases[0]) << "a table without a new block was erased";
    EXPECT_EQ(nand.eraseCount({1, 1, outOfOrder}), erases[1]) << "a table without a new block was erased";
    const Tables tables = storedTables(drive);
    EXPECT_EQ(tables.at({0, 0}), (std::vector<std::uint16_t>{17, 17}));
    EXPECT_EQ(tables.at({1, 1}), (std::vector<std::uint16_t>{90, 9}));
    EXPECT_EQ(tables.at({1, 0}), (std::vector<std::uint16_t>{20, 50}));
}

// The block that held the system block's record grows bad (alone, with the block after it, with
// the same block of the other CE), or is bad before the first production: the drive is produced
// around it and boots with a volume and every bad block in its tables.
TEST_F(ReproductionTest, ADriveIsProducedAroundAGrownBadSystemBlockAndBoots) {
    // Blocks and pages enough that the record's later places lie on the flash.
    profile.blocksPerDie = 256;
    profile.pagesPerBlock = 256;
    useProfile();
    struct Case {
        const char* name;
        std::vector<sim::BlockAddress> grown;
        bool beforeFirstProduction;
    } cases[] = {
        {"block 0 of CE 0 plane 0", {{0, 0, 0}}, false},
        {"blocks 0 and 1 of CE 0 plane 0", {{0, 0, 0}, {0, 0, 1}}, false},
        {"block 0 of CE 0 and of CE 1", {{0, 0, 0}, {1, 0, 0}}, false},
        {"block 0 bad before the first production", {{0, 0, 0}}, true},
    };
    for (const Case& c : cases) {
        usb3test::Drive drive(profile);
        auto grow = [&] {
            for (const sim::BlockAddress& b : c.grown) drive.device->nand().markGrownBad(b);
        };
        if (c.beforeFirstProduction) grow();
        ASSERT_EQ(produce(drive, 0), 200) << c.name << std::hex << " code " << slot.info.errorCode.load();
        if (!c.beforeFirstProduction) {
            expectBootsWithAVolume(drive, std::string(c.name) + ", first production");
            grow();
            ASSERT_EQ(produce(drive, 0), 200) << c.name << std::hex << " code " << slot.info.errorCode.load();
        }
        expectBootsWithAVolume(drive, c.name);
        expectSound(drive, badBlocksOf(drive), c.name);
    }
}

namespace {

// The drive as the engine reaches it; at the restart after the format the block that took the
// system block's record grows bad, so the firmware finds no sound system blocks.
class SystemBlockLostAtRestart : public platform::ScsiTarget {
public:
    explicit SystemBlockLostAtRestart(std::shared_ptr<sim::SimDevice> drive) : drive_(std::move(drive)) {}
    platform::ScsiResult execute(const platform::ScsiCommand& command) override {
        const std::uint8_t* c = command.cdb;
        formatted_ = formatted_ || c[0] == 0xC3;
        if (formatted_ && c[0] == 0xC1 && c[1] == 0x01 && sim::be32(c + 2) == 0xF60003 && !lost_.exchange(true)) {
            drive_->withLock([](sim::SimDevice& d) {
                const std::vector<std::uint8_t>& record = d.state().blobs["LLF_ACTIVE"];
                if (record.size() >= 1024) d.nand().markGrownBad({d.nand().ces().front(), 0, sim::le16(&record[392])});
            });
        }
        return drive_->execute(command);
    }
    bool lost() const { return lost_.load(); }

private:
    std::shared_ptr<sim::SimDevice> drive_;
    bool formatted_ = false;
    std::atomic<bool> lost_{false};
};

}  // namespace

// A format whose system blocks do not bring the medium up ends the run failed with the code of
// the restart after the format, before any volume is written: in a production and in a
// recovery.
TEST_F(ReproductionTest, AFormatThatLeavesNoBootableMediumFailsWithItsStagesCode) {
    for (const bool recovery : {false, true}) {
        const char* what = recovery ? "recovery" : "production";
        usb3test::Drive drive(profile);
        if (recovery) { ASSERT_EQ(produce(drive, 0), 200) << std::hex << " code " << slot.info.errorCode.load(); }
        auto lossy = std::make_shared<SystemBlockLostAtRestart>(drive.device);
        platform::sim_registry::add(drive.name, lossy);
        ASSERT_TRUE(setProgressPlan(0, 0, 200));
        std::string path = drive.path();
        wrapper.value = 0;
        if (recovery) RecoveryCardForUsb3(1, 0, path.data(), &wrapper, keepValue, &slot.info);
        else OpenCardForUsb3(1, 0, path.data(), &wrapper, keepValue, &slot.info, nullptr);
        EXPECT_EQ(wrapper.value, -5) << what;
        ASSERT_TRUE(lossy->lost()) << what << ": no restart after the format";
        EXPECT_EQ(slot.info.errorCode.load(), std::uint32_t(kErrRestart)) << what << std::hex << " code "
                                                                          << slot.info.errorCode.load();
        EXPECT_FALSE(drive.device->mediaReady()) << what;
    }
}

namespace {

// The drive as the engine reaches it; once the format writes its first system-form page (after
// the defect tables and the system block), block `lost` grows bad.
class BlockLostAfterTheTables : public platform::ScsiTarget {
public:
    BlockLostAfterTheTables(std::shared_ptr<sim::SimDevice> drive, sim::BlockAddress lost)
        : drive_(std::move(drive)), lost_(lost) {}
    platform::ScsiResult execute(const platform::ScsiCommand& command) override {
        const std::uint8_t* c = command.cdb;
        if (c[0] == 0xC3 && c[6] == 0x81 && !done_.exchange(true))
            drive_->withLock([this](sim::SimDevice& d) { d.nand().markGrownBad(lost_); });
        return drive_->execute(command);
    }
    bool done() const { return done_.load(); }

private:
    std::shared_ptr<sim::SimDevice> drive_;
    sim::BlockAddress lost_;
    std::atomic<bool> done_{false};
};

}  // namespace

// After the format the run reads each table back as the readers do. A table whose block goes
// bad once it was written, or a table kept from the last production on another block than the
// one the format takes for it, fails the run with the defect-table code: the readers would find
// no table, or one on a block the format gives out.
TEST_F(ReproductionTest, TheFormatFindsEachTableWhereTheReadersLookOrFails) {
    const int top = 127;
    for (const bool moved : {false, true}) {
        const char* what = moved ? "table kept on another block" : "table block bad after the write";
        usb3test::Drive drive(profile);
        sim::NandModel& nand = drive.device->nand();
        std::string path = drive.path();
        if (moved) {
            ASSERT_EQ(produce(drive, 0), 200) << what << std::hex << " code " << slot.info.errorCode.load();
            // CE 0 plane 0's table goes down to a free block among the last ten.
            int to = top - 1;
            while (to > top - 9 && nand.isProgrammed({0, 0, to, 0})) --to;
            ASSERT_FALSE(nand.isProgrammed({0, 0, to, 0})) << what;
            std::vector<std::uint8_t> page(4 * 512), spare(nand.spareBytesPerPage());
            ASSERT_TRUE(nand.read({0, 0, top, 0}, 0, 4, page.data(), spare.data()));
            ASSERT_EQ(sim::le32(spare.data()) & 0x7FFF, sim::u3::kTagDefect) << what;
            nand.erase({0, 0, top});
            ASSERT_TRUE(nand.program({0, 0, to, 0}, 0, 4, page.data(), spare.data()).stored) << what;
        } else {
            platform::sim_registry::add(drive.name, std::make_shared<BlockLostAfterTheTables>(
                                                        drive.device, sim::BlockAddress{0, 0, top}));
        }
        slot.info.errorCode = 0;
        EXPECT_EQ(produce(drive, 0), -5) << what;
        EXPECT_EQ(slot.info.errorCode.load(), std::uint32_t(kErrDefectTables))
            << what << std::hex << " code " << slot.info.errorCode.load();
    }
}

// A "_CM" part keeps the tables it came with through every production, and a block that grows
// bad on it, between productions or in a production's erase, reaches its stored tables in both
// forms, not only the list and the map.
TEST_F(ReproductionTest, ACmPartKeepsItsTablesAndGainsEveryBlockThatGrowsBad) {
    std::string error;
    const auto g = sim::loadGeometryDescription(
        std::filesystem::path(std::getenv("CORVANE_SOURCE_DIR")) / "data/sim/usb3-cm.ini", &error);
    ASSERT_TRUE(g) << error;
    profile = g->profile;
    profile.initialState = "blank";
    useProfile();
    usb3test::Drive drive(profile);
    // Its third erase fails block 44 of CE 1 plane 1 in the third production.
    for (int production = 1; production <= 3; ++production) {
        const std::string label = "production " + std::to_string(production);
        ASSERT_EQ(produce(drive, 0), 200) << label << std::hex << " code " << slot.info.errorCode.load();
        expectBootsWithAVolume(drive, label);
        const Tables bad = badBlocksOf(drive);
        expectSound(drive, bad, label);
        EXPECT_EQ(storedTables(drive, true), bad) << label;
        if (production == 1) drive.device->nand().markGrownBad({0, 0, 100});
    }
    EXPECT_EQ(badBlocksOf(drive).at({1, 1}), (std::vector<std::uint16_t>{9, 44, 90}));
}

}  // namespace
