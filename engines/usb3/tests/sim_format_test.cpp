// The engine against the simulated device: identification, erase, low-level format and the
// restart that boots the device from what the format wrote, with the boot audit.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "controller/scsi_io.h"
#include "engines/usb3/bad_block_sorting.h"
#include "engines/usb3/card_exports.h"
#include "sim/fixture_generator.h"
#include "sim/u3_firmware.h"
#include "usb3_test_support.h"

namespace {

using namespace usb3;

// Runs the real engine against a simulated drive and judges the outcome from the device's side:
// its registers, its event counts, the store it serves and the simulator's audit of the flash. The
// path is the same in the tests that use a drive: put engine files in the program folder, create
// the drive, call format(), then boot it by a controller restart, a power cycle or the simulator's
// own boot call. The SCSI handle, info record and engine belong to the fixture, so a test that
// formats again closes the handle first, and the loops over profiles also rebuild the engine.
class SimFormatTest : public ::testing::Test {
protected:
    void SetUp() override {
        profile.initialState = "blank";
        // Later tests expect findings that name block 40 and write defect tables built around it,
        // so a change of this block has to be carried into them.
        profile.badBlocks.push_back({0, 0, 40, 0});  // factory-bad
    }
    // Identifies and erases a fresh drive with `mode`, then formats it.
    bool format(usb3test::Drive& drive, int eraseMode) {
        // The setup steps use EXPECT, so after a failed one the rest still runs; the return value
        // reports the low-level format alone. The drive is not booted here: the caller restarts
        // the controller or cycles the power when it needs the disk up.
        EXPECT_TRUE(io.openByPath(drive.path()));
        engine.setScsiIo(&io);
        engine.setInfo(&info);
        EXPECT_TRUE(engine.BuildConfigPaths());
        // Detection goes through the engine, so the SCSI handle and info record must be attached
        // before it. The code version it finds selects the code bank further down.
        engine.setVariant(detectControllerVariant(engine));
        EXPECT_TRUE(engine.variant().known);
        EXPECT_TRUE(engine.IdentifyFlash(profile.partName.c_str()));
        engine.SelectCodeBank(engine.variant().codeVersion, true);
        TProgressWrapper wrapper;
        EXPECT_TRUE(engine.EraseFlash(&wrapper, nullptr, 0, 100, eraseMode));
        return engine.RunLowLevelFormat();
    }
    // The engine's files as the generator makes them for `profile`.
    void useGeneratedFiles() {
        // The profile is copied at this point, so a test that adds bad blocks does so before it
        // calls this helper.
        sim::GeometryDescription g;
        g.profile = profile;
        std::string error;
        // A fatal assertion leaves just the function it stands in, which must return void; the
        // calling test then carries on with the failure recorded.
        ASSERT_TRUE(folder.writeGeneratedFiles(g, &error)) << error;
    }
    usb3test::ProgramFolder folder;
    sim::Profile profile = usb3test::tinyProfile();
    TScsiIo io;
    mpInfoStruct info;
    // Holds the addresses of `io` and `info` once format() has run. Being declared after them, it
    // is destroyed before them.
    CBadBlockSorting engine;
};

TEST_F(SimFormatTest, AFormattedDeviceBootsWithTheDiskEnabledAndACleanAudit) {
    folder.writeEngineFiles(profile);
    usb3test::Drive drive(profile);
    ASSERT_TRUE(format(drive, 1)) << std::hex << info.errorCode;
    EXPECT_EQ(drive.device->countEvents(sim::event::kOverprogram), 0u);
    const std::uint32_t control = drive.device->diskControlAddress();
    // Formatting alone must leave bit 0x200 clear; the same bit is set once the restart has booted
    // the device from the flash. Checking both sides shows that the boot set it.
    EXPECT_FALSE(drive.device->regs().peek32(control) & 0x200);
    ASSERT_TRUE(engine.restartController());
    EXPECT_TRUE(drive.device->regs().peek32(control) & 0x200);
    EXPECT_TRUE(drive.device->mediaReady());
    EXPECT_EQ(drive.device->store().capacity(), engine.capacity());
    const auto audit = sim::u3::audit(*drive.device);
    // front() on an empty vector is undefined, so the message checks for findings first.
    EXPECT_TRUE(audit.clean) << (audit.findings.empty() ? "" : audit.findings.front());
    // The device shows the settings block as U-block page 1.
    std::uint8_t page[512] = {};
    ASSERT_TRUE(engine.readInfoPage(1, page));
    EXPECT_EQ(page[0], 0x55);
    EXPECT_EQ(page[1], 0xAA);
    EXPECT_EQ(sim::be32(page + 65), engine.capacity());

    // The quality check reads back what the format wrote.
    CBadBlockSorting qc;
    // A second engine shares the handle and info record but identifies the flash itself. Nothing
    // is erased or formatted through it, so it has to work with what the first engine left on the
    // drive.
    qc.setScsiIo(&io);
    qc.setInfo(&info);
    ASSERT_TRUE(qc.BuildConfigPaths());
    qc.setVariant(engine.variant());
    ASSERT_TRUE(qc.IdentifyFlash(profile.partName.c_str()));
    qc.SelectCodeBank(0, false);
    EXPECT_TRUE(qc.RunQcCheck()) << "error " << std::hex << info.errorCode.load();
}

TEST_F(SimFormatTest, AuditCatchesABadBlockTheFormatLost) {
    folder.writeEngineFiles(profile);
    usb3test::Drive drive(profile);
    ASSERT_TRUE(format(drive, 1));
    ASSERT_TRUE(engine.restartController());
    // The stored defect table lost (its block among the last ten erased): block 40 is listed nowhere.
    sim::NandModel& nand = drive.device->nand();
    // With 256 blocks per plane this erases blocks 246 to 255. It comes after the restart, so the
    // audit sees a drive that has already booted and then lost its table.
    for (int block = nand.blocksPerPlane() - 10; block < nand.blocksPerPlane(); ++block) nand.erase({0, 0, block});
    const auto audit = sim::u3::audit(*drive.device);
    EXPECT_FALSE(audit.clean);
    // The space after the number keeps "block 400" or "block 401" from matching. The whole list is
    // searched because the erase can cause other findings too.
    EXPECT_TRUE(std::any_of(audit.findings.begin(), audit.findings.end(),
                            [](const std::string& f) { return f.find("block 40 ") != std::string::npos; }));
}

// Writes `entries` as the stored defect table of CE 0, plane 0 over the one the format left.
void replaceDefectTable(sim::NandModel& nand, const std::vector<std::uint16_t>& entries) {
    // Zero counts as success; a negative result means that no table was found to replace.
    ASSERT_GE(usb3test::replaceDefectTable(nand, 0, 0, entries), 0) << "no stored defect table";
}

TEST_F(SimFormatTest, AuditHoldsTheStoredTablesToEveryBadBlockAndToTheMap) {
    folder.writeEngineFiles(profile);
    // Each `change` damages a drive in one way, and `finding` is compared as a whole string, so it
    // must match the audit's wording exactly. The written tables vary the list 17, 40, 200: a
    // second 40, a 30 after the 40, no 40, or an extra 60.
    struct Case {
        const char* what;
        std::function<void(sim::NandModel&)> change;
        const char* finding;
    } cases[] = {
        {"a block grown bad after the format", [](sim::NandModel& n) { n.markGrownBad({0, 0, 100}); },
         "grown-bad block CE 0 plane 0 block 100 is in no defect table"},
        {"a block listed twice", [](sim::NandModel& n) { replaceDefectTable(n, {17, 40, 40, 200}); },
         "defect table of CE 0 plane 0 lists block 40 twice"},
        {"blocks out of order", [](sim::NandModel& n) { replaceDefectTable(n, {17, 40, 30, 200}); },
         "defect table of CE 0 plane 0 lists block 30 after block 40"},
        {"a table without the block the map marks bad", [](sim::NandModel& n) { replaceDefectTable(n, {17, 200}); },
         "the map's status table marks entry 40 bad, no defect table lists it"},
        {"a table listing a block the map gives out", [](sim::NandModel& n) { replaceDefectTable(n, {17, 40, 60, 200}); },
         "defect table of CE 0 plane 0 lists block 60, the map's status table gives it out"},
    };
    for (const Case& c : cases) {
        // Each case gets its own drive, so damage does not carry over. The engine object is
        // reused, and the handle is closed below so that the next format() can open the next
        // drive.
        usb3test::Drive drive(profile);
        ASSERT_TRUE(format(drive, 1)) << c.what;
        ASSERT_TRUE(engine.restartController()) << c.what;
        io.close();
        // The audit must be clean before the change; otherwise a finding afterwards would not
        // prove that the change caused it.
        const auto before = sim::u3::audit(*drive.device);
        ASSERT_TRUE(before.clean) << c.what << ": " << (before.findings.empty() ? "" : before.findings.front());
        c.change(drive.device->nand());
        const auto audit = sim::u3::audit(*drive.device);
        EXPECT_FALSE(audit.clean) << c.what;
        // One change can bring several findings, so the expected one may stand anywhere in the
        // list.
        EXPECT_NE(std::find(audit.findings.begin(), audit.findings.end(), c.finding), audit.findings.end())
            << c.what << ": " << (audit.findings.empty() ? "" : audit.findings.front());
    }
}

TEST_F(SimFormatTest, BootRulesOnHandBuiltFlashStates) {
    folder.writeEngineFiles(profile);
    usb3test::Drive blank(profile);
    EXPECT_FALSE(sim::u3::boot(*blank.device, false).sbLockFound);

    usb3test::Drive drive(profile);
    ASSERT_TRUE(format(drive, 1));
    EXPECT_TRUE(sim::u3::boot(*drive.device, false).sound);
    // Both info copies erased: no settings, no disk.
    for (std::uint16_t block : {engine.systemBlocks().info[0], engine.systemBlocks().info[1]})
        drive.device->nand().erase({0, 0, block});
    const auto result = sim::u3::boot(*drive.device, false);
    // The two flags are separate: the boot still finds the system-block record, but the result is
    // not sound without the info blocks. The reason is matched by the word "info" alone, which
    // leaves its other wording free.
    EXPECT_TRUE(result.sbLockFound);
    EXPECT_FALSE(result.sound);
    EXPECT_NE(result.why.find("info"), std::string::npos);
}

// Block 0 bad: the record goes to a later place, its head page after the chain pages of the
// files, which carry the same tag. The boot finds the head; a boot that then finds no system
// block leaves no store to serve.
TEST_F(SimFormatTest, TheBootTakesTheRecordFromItsHeadPageAndAFailedBootServesNoStore) {
    // Must come before the files are generated and the drive is created, as both are made from
    // this profile.
    profile.badBlocks.push_back({0, 0, 0, 0});
    useGeneratedFiles();
    usb3test::Drive drive(profile);
    ASSERT_TRUE(format(drive, 1)) << std::hex << info.errorCode;
    const auto& placed = engine.systemBlocks();
    // These two checks prove that the scenario took place. With the record in block 0, or its head
    // page ahead of the chain pages, the rest could pass without testing the search for the head.
    ASSERT_NE(placed.sblkBlock[0], 0);
    ASSERT_GT(placed.sblkHead[0], placed.sblkFirstFree[0]) << "the chain's pages come before the head";
    ASSERT_TRUE(engine.restartController());
    EXPECT_TRUE(drive.device->mediaReady()) << sim::u3::boot(*drive.device, false).why;
    EXPECT_EQ(drive.device->store().capacity(), engine.capacity());
    // The 0x5C pattern marks the store of the first boot, so that it can be recognised if it is
    // still served after the failed one.
    std::vector<std::uint8_t> sector(512, 0x5C);
    ASSERT_TRUE(drive.device->store().write(100, 1, sector.data()));

    drive.device->nand().erase({0, 0, placed.sblkBlock[0]});
    // The restart itself is expected to succeed although the boot then finds no system block. Its
    // return value therefore does not say that the disk came up; the checks below do.
    ASSERT_TRUE(engine.restartController());
    EXPECT_FALSE(drive.device->regs().peek32(drive.device->diskControlAddress()) & 0x200);
    EXPECT_FALSE(drive.device->mediaReady());
    EXPECT_EQ(drive.device->store().capacity(), 0u);
    std::uint8_t read[512] = {};
    // The buffer starts as zeros and the result of the read is not checked: a read that delivers
    // nothing passes, and old data fails.
    engine.readMemory(read, 100, 1);
    EXPECT_NE(read[0], 0x5C) << "the old store is still served";
}

// A power-on after an erase boots from what the flash holds: no store once the system blocks
// are gone, the new one once a format wrote them again (without a restart in between).
TEST_F(SimFormatTest, APowerOnAfterAnEraseBootsFromTheFlash) {
    useGeneratedFiles();
    usb3test::Drive drive(profile);
    ASSERT_TRUE(format(drive, 1)) << std::hex << info.errorCode;
    ASSERT_TRUE(engine.restartController());
    ASSERT_TRUE(drive.device->mediaReady());
    // The power cycle with intact flash is the baseline: it shows that a later loss of the medium
    // comes from the erase.
    drive.device->powerCycle();
    EXPECT_TRUE(drive.device->mediaReady()) << "a produced drive comes up at power-on";

    TProgressWrapper wrapper;
    ASSERT_TRUE(engine.IdentifyFlash(profile.partName.c_str()));
    ASSERT_TRUE(engine.EraseFlash(&wrapper, nullptr, 0, 100, 1));
    drive.device->powerCycle();
    EXPECT_FALSE(drive.device->mediaReady()) << "an erased drive serves its old store";
    EXPECT_EQ(drive.device->store().capacity(), 0u);

    io.close();
    ASSERT_TRUE(format(drive, 1)) << std::hex << info.errorCode;
    // No controller restart comes before this, so the new store can come only from what the second
    // format wrote to the flash.
    drive.device->powerCycle();
    EXPECT_TRUE(drive.device->mediaReady()) << sim::u3::boot(*drive.device, false).why;
    EXPECT_EQ(drive.device->store().capacity(), engine.capacity());
}

}  // namespace

namespace {

// The generator's files for a geometry, copied into the program folder as a line would have them.
void installGenerated(const sim::GeometryDescription& g, const std::filesystem::path& programFolder) {
    const auto out = programFolder / "generated";
    std::string error;
    ASSERT_TRUE(sim::generateFixture(g, out, {}, &error)) << error;
    // Existing files are overwritten because the loops install one geometry after another into the
    // same folder; without that option the copy would throw at the first file already there.
    std::filesystem::copy(out / "Arvolt", programFolder, std::filesystem::copy_options::recursive |
                                                             std::filesystem::copy_options::overwrite_existing);
}

// `ces` lists the CE numbers themselves, not a count, so it can have gaps: {0, 2} is two CEs with
// number 1 left out.
struct GeometryCase {
    const char* name;
    std::vector<int> ces;
    int planes;
    int blocksPerDie;
};

TEST_F(SimFormatTest, GeneratedFilesFormatEachGeometryIntoABootingDevice) {
    const GeometryCase cases[] = {
        {"tiny", {0}, 1, 256},
        {"two CEs", {0, 1}, 1, 256},
        {"noncontiguous CEs", {0, 2}, 1, 256},
        {"two planes", {0}, 2, 256},
    };
    for (const GeometryCase& c : cases) {
        sim::GeometryDescription g;
        g.profile = profile;
        g.profile.ces = c.ces;
        g.profile.planes = c.planes;
        g.profile.blocksPerDie = c.blocksPerDie;
        g.zoneSize = 64;
        // The files must be in place before format(), which has the engine build its configuration
        // paths and identify the flash.
        installGenerated(g, folder.path());
        usb3test::Drive drive(g.profile);
        // The info record outlives each case, so an old error code would otherwise show up in the
        // next one.
        info.errorCode = 0;
        // Rebuilds the fixture's engine in place, so that no state from the previous geometry
        // remains. Nothing may return or throw between the two lines, because the fixture destroys
        // this member at the end and needs a live object there. format() attaches the handle and
        // info record again.
        engine.~CBadBlockSorting();
        new (&engine) CBadBlockSorting();
        io.close();
        ASSERT_TRUE(format(drive, 1)) << c.name << " error " << std::hex << info.errorCode.load();
        // Compares the numbers, not just how many there are: for {0, 2} a result of {0, 1} fails.
        EXPECT_EQ(engine.ceList(), c.ces) << c.name;
        EXPECT_EQ(drive.device->countEvents("erase list entry differs from its block"), 0u) << c.name;
        ASSERT_TRUE(engine.restartController()) << c.name;
        EXPECT_TRUE(drive.device->mediaReady()) << c.name;
        const auto audit = sim::u3::audit(*drive.device);
        EXPECT_TRUE(audit.clean) << c.name << ": " << (audit.findings.empty() ? "" : audit.findings.front());
    }
}

}  // namespace

namespace {

std::filesystem::path shippedProfile(const std::string& name) {
    // CORVANE_SOURCE_DIR must be set, since a path cannot be built from the null pointer getenv
    // returns otherwise. The name "tiny" gives data/sim/usb3-tiny.ini below that folder.
    return std::filesystem::path(std::getenv("CORVANE_SOURCE_DIR")) / "data/sim" / ("usb3-" + name + ".ini");
}

TEST_F(SimFormatTest, ShippedProfilesGenerateFilesTheEngineReadsBack) {
    for (const char* name : {"tiny", "e2e", "noncontig", "retry", "many-bad", "cm"}) {
        std::string error;
        auto g = sim::loadGeometryDescription(shippedProfile(name), &error);
        ASSERT_TRUE(g) << name << ": " << error;
        installGenerated(*g, folder.path());
        std::ifstream in(folder.path() / "FlashList/2311/LLFFlashConfig.u3");
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration. A file that cannot be opened gives an empty text, so it shows up
        // as a failed lookup below.
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LlfEntry entry;
        ASSERT_EQ(parseLlfFlashConfig(text, usb3test::idDigits(g->profile), g->profile.partName, {}, entry, &error),
                  LlfFind::Found)
            << name << ": " << error;
        EXPECT_EQ(entry.record.word(llf::kPagesPerBlock), std::uint32_t(g->profile.pagesPerBlock)) << name;
        EXPECT_EQ(entry.record.word(llf::kBlocksPerList), std::uint32_t(g->profile.blocksPerDie)) << name;
        // Bit 5 holds the plane count less one: one plane gives 0, while two planes set 0x20,
        // which shifts down to 1.
        EXPECT_EQ((entry.record.word(llf::kPlaneFlags) >> 5) & 1, std::uint32_t(g->profile.planes - 1)) << name;
        EXPECT_EQ(entry.record.bytes[489], g->profile.sectorsPerPage) << name;
    }
}

TEST_F(SimFormatTest, ShippedSmallProfilesFormatAndBoot) {
    for (const char* name : {"tiny", "noncontig", "retry", "many-bad", "cm"}) {
        std::string error;
        auto g = sim::loadGeometryDescription(shippedProfile(name), &error);
        ASSERT_TRUE(g) << name << ": " << error;
        g->profile.initialState = "blank";
        installGenerated(*g, folder.path());
        // format() takes the part name from the fixture's profile, so that has to follow the one
        // the drive is built from.
        profile = g->profile;
        usb3test::Drive drive(g->profile);
        info.errorCode = 0;
        engine.~CBadBlockSorting();
        new (&engine) CBadBlockSorting();
        io.close();
        ASSERT_TRUE(format(drive, 1)) << name << " error " << std::hex << info.errorCode.load();
        ASSERT_TRUE(engine.restartController()) << name;
        EXPECT_TRUE(drive.device->mediaReady()) << name;
        EXPECT_EQ(drive.device->countEvents("retry word mismatch"), 0u) << name;
        const auto audit = sim::u3::audit(*drive.device);
        EXPECT_TRUE(audit.clean) << name << ": " << (audit.findings.empty() ? "" : audit.findings.front());
    }
}

TEST_F(SimFormatTest, ManyBadKeepsEveryBadBlockThroughAnEraseGood) {
    std::string error;
    auto g = sim::loadGeometryDescription(shippedProfile("many-bad"), &error);
    ASSERT_TRUE(g) << error;
    g->profile.initialState = "blank";
    installGenerated(*g, folder.path());
    profile = g->profile;
    usb3test::Drive drive(g->profile);
    ASSERT_TRUE(format(drive, 1)) << std::hex << info.errorCode.load();
    io.close();

    // A later run reads the stored table (more pages than one read brings) and erases the good blocks.
    CBadBlockSorting again;
    ASSERT_TRUE(io.openByPath(drive.path()));
    again.setScsiIo(&io);
    again.setInfo(&info);
    ASSERT_TRUE(again.BuildConfigPaths());
    again.setVariant(detectControllerVariant(again));
    ASSERT_TRUE(again.IdentifyFlash(profile.partName.c_str()));
    again.SelectCodeBank(again.variant().codeVersion, true);
    TProgressWrapper wrapper;
    ASSERT_TRUE(again.EraseFlash(&wrapper, nullptr, 0, 100, 2));
    // The grown block is new to the stored table of CE 0, plane 0: that table is written again.
    EXPECT_FALSE(again.tablesRead());
    EXPECT_FALSE(again.tableFound(0, 0));
    const std::vector<std::uint16_t> listed = again.badList(0, 0);
    std::size_t factory = 0;
    // Only the block number is compared with the list of CE 0, plane 0, so this holds as long as
    // the profile keeps its bad blocks on that plane.
    for (const auto& b : profile.badBlocks) {
        // The grown block fails its second erase, in this erase-good pass: listed as well.
        EXPECT_NE(std::find(listed.begin(), listed.end(), std::uint16_t(b.block)), listed.end()) << b.block;
        // The comparison adds 1 for a block that is bad from the start and 0 for one that goes bad
        // at a later erase.
        factory += b.growAtErase == 0;
    }
    // Guards the premise of the test: a profile cut to 4096 or fewer factory-bad blocks fails here
    // instead of quietly testing a shorter table.
    EXPECT_GT(factory, 4096u);
    // Nothing the erase touched was a listed block.
    EXPECT_EQ(drive.device->countEvents("erase list entry differs from its block"), 0u);
    ASSERT_TRUE(again.RunLowLevelFormat()) << std::hex << info.errorCode.load();
    // The drive is the same throughout, so this count covers both formats and the erase between
    // them.
    EXPECT_EQ(drive.device->countEvents(sim::event::kOverprogram), 0u);
    ASSERT_TRUE(again.restartController());
    const auto audit = sim::u3::audit(*drive.device);
    EXPECT_TRUE(audit.clean) << (audit.findings.empty() ? "" : audit.findings.front());
}

}  // namespace
