// Identification of the flash and the erase passes, on a device that answers from a register
// map: CE detection, CE select by number, erase lists, failures, progress and stop.
#include <gtest/gtest.h>

#include "controller/scsi_io.h"
#include "engines/usb3/bad_block_sorting.h"
#include "sim/bytes.h"
#include "usb3_test_support.h"

namespace {

using namespace usb3;
using usb3test::Bytes;

using FlashEraseTest = usb3test::RegisterEngineTest;
using usb3test::kFlashId;

TEST_F(FlashEraseTest, IdentificationFindsTheCesThatAnswered) {
    struct Case {
        std::initializer_list<int> ces;
        bool ok;
        std::uint32_t code;
        std::uint32_t mask;
    } cases[] = {
        {{0}, true, 0, 0xFFFFFFFE},
        {{0, 2}, true, 0, 0xFFFFFFEE},
        {{1, 3, 5, 7}, true, 0, 0xFFFFBBBB},
        {{}, false, kErrNoChipEnable, 0},
        {{0, 1, 2, 3, 4}, false, kErrCeCount, 0},
    };
    for (const Case& c : cases) {
        setCes(c.ces);
        info.errorCode = 0;
        CBadBlockSorting e;
        e.setScsiIo(&io);
        e.setInfo(&info);
        e.setVariant(engine.variant());
        ASSERT_TRUE(e.BuildConfigPaths());
        EXPECT_EQ(e.IdentifyFlash("PARTX"), c.ok);
        EXPECT_EQ(info.errorCode, c.code);
        EXPECT_EQ(e.progressInfo()->ceCount, int(c.ces.size()));
        if (c.ok) {
            EXPECT_EQ(e.ceList(), std::vector<int>(c.ces));
            EXPECT_EQ(e.llfEntry().record.word(llf::kCeMask), c.mask);
        }
    }
}

TEST_F(FlashEraseTest, UnknownFlashResetsTheInterfaceOnce) {
    device->poke32(reg::kFlashStatus, 0);
    device->poke(reg::kFlashIdWindow, Bytes(12, 0x11));
    EXPECT_FALSE(engine.IdentifyFlash("PARTX"));
    EXPECT_TRUE(engine.flashUnknown());
    EXPECT_EQ(commands(0xC7).size(), 1u);  // the status asked for it first; no second reset
    EXPECT_EQ(info.errorCode, 0u);
}

TEST_F(FlashEraseTest, EraseGoodSelectsEachCeByItsNumber) {
    ASSERT_TRUE(engine.IdentifyFlash("PARTX"));
    device->records.clear();
    ASSERT_TRUE(engine.EraseFlash(&wrapper, record, 2, 158, 0));
    const auto selects = writesTo(reg::kSelect);
    ASSERT_GE(selects.size(), 3u);
    EXPECT_EQ(selects[0], 0xFFFFFFFEu);  // CE 0
    EXPECT_EQ(selects[1], 0xFFFFFFEFu);  // CE 2, not position 1
    EXPECT_EQ(selects.back(), 0u);
    // 256 blocks in runs of 16, per CE: the list of run r holds 16r .. 16r + 15.
    auto lists = commands(0xE7);
    std::vector<usb3test::RegisterDevice::Record> eraseLists;
    for (const auto& l : lists)
        if (l.cdb[1] == 1) eraseLists.push_back(l);
    ASSERT_EQ(eraseLists.size(), 32u);
    EXPECT_EQ(sim::le16(&eraseLists[3].dataOut[0]), 48);
    EXPECT_EQ(sim::le16(&eraseLists[3].dataOut[30]), 63);
    EXPECT_EQ(sim::le16(&eraseLists[3].dataOut[32]), 0);
    // The tasks carry the run's first block, its CE position and 11.
    auto tasks = commands(0xCD);
    std::size_t erases = 0;
    for (const auto& t : tasks) {
        if (t.dataOut[26] != 11) continue;
        EXPECT_EQ(t.dataOut[0], 0x5A);
        EXPECT_EQ(sim::le16(&t.dataOut[16]), (erases % 16) * 16);
        EXPECT_EQ(t.dataOut[40], erases / 16);
        EXPECT_EQ(t.dataOut[32], 16);
        EXPECT_TRUE(std::equal(kFlashId.begin(), kFlashId.end(), t.dataOut.begin() + 4));
        ++erases;
    }
    EXPECT_EQ(erases, 32u);
    EXPECT_EQ(wrapper.value, 2 + 158 * 31 / 32);
}

TEST_F(FlashEraseTest, EraseAllCollectsFailuresOnceThatTheEraseGoodPassThenSkips) {
    Bytes failures(512, 0xFF);
    sim::putLe16(&failures[0], 5);
    device->poke(reg::kEraseFailures, failures);
    ASSERT_TRUE(engine.IdentifyFlash("PARTX"));
    device->records.clear();
    std::vector<int> values;
    static std::vector<int>* sink;
    sink = &values;
    ASSERT_TRUE(engine.EraseFlash(&wrapper, [](TProgressWrapper*, int v, _WrapperProgressInfo*) { sink->push_back(v); },
                                  0, 99, 3));
    // Erase all over 0..66, then erase good over 66..99.
    ASSERT_EQ(values.size(), 64u);
    for (std::size_t i = 0; i < 32; ++i) EXPECT_LT(values[i], 66) << i;
    for (std::size_t i = 32; i < 64; ++i) EXPECT_GE(values[i], 66) << i;
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    // The device reports block 5 after every run of both passes: listed once.
    ASSERT_EQ(engine.badCount(0, 0), 1u);
    EXPECT_EQ(engine.badEntry(0, 0, 0), 5);
    std::vector<usb3test::RegisterDevice::Record> eraseLists;
    for (const auto& l : commands(0xE7))
        if (l.cdb[1] == 1) eraseLists.push_back(l);
    ASSERT_EQ(eraseLists.size(), 32u);
    EXPECT_EQ(sim::le16(&eraseLists[0].dataOut[10]), 0xFFFF);  // block 5 of CE 0 skipped
    EXPECT_EQ(sim::le16(&eraseLists[0].dataOut[12]), 6);
}

TEST_F(FlashEraseTest, EraseGoodListsABlockThatFailsOnce) {
    // Block 7 fails in every run the device reports: listed once, so the format leaves it out.
    Bytes failures(512, 0xFF);
    sim::putLe16(&failures[0], 7);
    device->poke(reg::kEraseFailures, failures);
    ASSERT_TRUE(engine.IdentifyFlash("PARTX"));
    ASSERT_TRUE(engine.EraseFlash(&wrapper, record, 0, 90, 0));
    ASSERT_EQ(engine.badCount(0, 0), 1u);
    EXPECT_EQ(engine.badEntry(0, 0, 0), 7);
    EXPECT_EQ(engine.badCount(0, 1), 0u);
}

TEST_F(FlashEraseTest, ModesRunTheirPasses) {
    struct Case {
        int mode;
        std::size_t eraseGood, eraseAll;
    } cases[] = {{0, 32, 0}, {1, 0, 32}, {2, 32, 0}, {3, 32, 32}, {4, 32, 32}, {7, 0, 0}};
    for (const Case& c : cases) {
        CBadBlockSorting e;
        e.setScsiIo(&io);
        e.setInfo(&info);
        e.setVariant(engine.variant());
        ASSERT_TRUE(e.BuildConfigPaths());
        ASSERT_TRUE(e.IdentifyFlash("PARTX"));
        device->records.clear();
        EXPECT_TRUE(e.EraseFlash(&wrapper, record, 0, 90, c.mode)) << c.mode;
        std::size_t good = 0, all = 0;
        for (const auto& t : commands(0xCD)) {
            good += t.dataOut[26] == 11;
            all += t.dataOut[26] == 12;
        }
        EXPECT_EQ(good, c.eraseGood) << c.mode;
        EXPECT_EQ(all, c.eraseAll) << c.mode;
    }
}

TEST_F(FlashEraseTest, StopEndsThePassWithUserStop) {
    ASSERT_TRUE(engine.IdentifyFlash("PARTX"));
    info.stopRequest = 1;
    device->records.clear();
    EXPECT_FALSE(engine.EraseFlash(&wrapper, record, 0, 90, 0));
    EXPECT_EQ(info.errorCode, kErrUserStop);
    EXPECT_EQ(info.stopRequest, 0);
    for (const auto& t : commands(0xCD)) EXPECT_NE(t.dataOut[26], 11);
}

TEST_F(FlashEraseTest, FailureListsAreBounded) {
    usb3test::LlfValues v;
    v.set(usb3test::kIndexWord20, "00002c00");  // 11264 blocks a CE
    v.set(usb3test::kIndexWord16, "0007000e");
    writeLlf(v);
    setCes({0});
    // Every block of every run fails to erase.
    device->afterCommand = [](usb3test::RegisterDevice& d, const usb3test::RegisterDevice::Record& r) {
        if (r.cdb[0] != 0xCD || r.dataOut.size() < 64 || r.dataOut[26] != 12) return;
        Bytes failures(512, 0xFF);
        for (int i = 0; i < r.dataOut[32]; ++i)
            sim::putLe16(&failures[std::size_t(2 * i)], std::uint16_t(sim::le16(&r.dataOut[16]) + i));
        d.poke(reg::kEraseFailures, failures);
    };
    ASSERT_TRUE(engine.IdentifyFlash("PARTX"));
    EXPECT_FALSE(engine.EraseFlash(&wrapper, record, 0, 90, 1));
    EXPECT_EQ(info.errorCode, kErrEraseListOverflow);
    EXPECT_EQ(engine.badCount(0, 0), std::uint32_t(CBadBlockSorting::kListEntries - 1));
}

}  // namespace

namespace {

// A "_CM" part keeps its tables in the form of its own: tag 1019 on page 0 of one of the last 30
// blocks, the entries on page 6 up to the first zero or erased entry; a byte 0xFF within a block
// number is part of it (block 255, 511).
class CmTableTest : public FlashEraseTest {
protected:
    void SetUp() override {
        FlashEraseTest::SetUp();
        folder.write("FlashList/2311/LLFFlashConfig.u3", usb3test::LlfValues().text(usb3test::kIdDigits, "PARTX_CM"));
        ASSERT_TRUE(engine.IdentifyFlash("PARTX_CM"));
        ASSERT_TRUE(engine.cmPart());
    }
    // The table of CE `ce`, plane 0, `fromEnd` blocks before the last one.
    void plantTable(int ce, std::uint32_t fromEnd, const std::vector<std::uint16_t>& entries, std::uint32_t tag = 1019) {
        const LlfRecord& r = engine.llfEntry().record;
        const std::uint32_t ppb = r.word(llf::kPagesPerBlock);
        const std::uint32_t top = r.word(llf::kGeometry1) >> 24, plane = engine.geometry().planeFlag;
        const std::uint32_t shift = top >= plane ? top - plane : 0;
        const std::uint32_t block = engine.blocksPerCe() - 1 - fromEnd;
        const std::uint32_t select = ~(1u << (2 * ce));
        device->sectors[{0, select, (block * ppb) << shift}] = {Bytes(512, 0), tag};
        Bytes page(512, 0xFF);  // erased bytes after the entries
        for (std::size_t i = 0; i < entries.size(); ++i) sim::putBe16(&page[2 * i], entries[i]);
        device->sectors[{0, select, (block * ppb + 6) << shift}] = {page, 0};
    }
};

TEST_F(CmTableTest, EntriesComeFromPageSixOfTheTaggedBlock) {
    plantTable(0, 3, {0x11, 0xFF, 0x1FF, 0x222});
    plantTable(2, 29, {0x33});
    plantTable(2, 0, {0x44}, 1021);  // another tag: not a table
    ASSERT_TRUE(engine.EraseFlash(&wrapper, record, 0, 90, 1));
    EXPECT_EQ(engine.badList(0, 0), (std::vector<std::uint16_t>{0x11, 0xFF, 0x1FF, 0x222}));
    EXPECT_EQ(engine.badList(1, 0), (std::vector<std::uint16_t>{0x33}));
}

TEST_F(CmTableTest, APartWithoutItsTablesIsNotErased) {
    plantTable(0, 3, {0x11});  // CE 2 has none
    EXPECT_FALSE(engine.EraseFlash(&wrapper, record, 0, 90, 1));
    EXPECT_EQ(info.errorCode, kErrEraseCmNoTables);
    EXPECT_TRUE(commands(0xCD).empty());
}

}  // namespace
