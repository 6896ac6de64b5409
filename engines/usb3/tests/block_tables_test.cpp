// The tables of a low-level format on small geometries, computed by hand: ODBT files, defect
// images, pairing, reserved blocks, the status table and the remap table.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "engines/usb3/odbt_files.h"
#include "platform/tests/swapped_entry.h"
#include "platform/tests/temp_folder.h"
#include "usb3_test_support.h"

namespace {

using namespace usb3;
using usb3test::Bytes;
using BlockTablesTest = usb3test::RegisterEngineTest;
using List = std::vector<std::uint16_t>;

TEST(OdbtFiles, NameFormatAndFileRules) {
    EXPECT_EQ(odbtFileName("H27UCG8T2ATR", 1, 0, 0), "H27UCG8T2ATR_CE1_L_01.ODBT");
    EXPECT_EQ(odbtFileName("P", 3, 1, 15), "P_CE3_H_16.ODBT");
    usb3test::ProgramFolder folder;
    const auto path = folder.path() / "x.ODBT";
    ASSERT_TRUE(writeOdbtFile(path, {0x340, 0x12, 0x12}));
    EXPECT_EQ(std::filesystem::file_size(path), kOdbtFileSize);
    List entries;
    ASSERT_EQ(readOdbtFile(path, 1024, entries), OdbtRead::Ok);
    EXPECT_EQ(entries, (List{0x12, 0x340}));

    struct Case {
        const char* what;
        Bytes bytes;
        std::uint32_t blocksPerCe;
        OdbtRead result;
        std::size_t count;
    } cases[] = {
        {"count 0", Bytes(kOdbtFileSize, 0), 256, OdbtRead::Ok, 0},
        {"duplicates kept once", {0x00, 0x03, 0x00, 0x12, 0x00, 0x12, 0x03, 0x40}, 1024, OdbtRead::Ok, 2},
        {"count 10927", [] { Bytes b(kOdbtFileSize, 0); sim::putBe16(b.data(), 10927); return b; }(), 65535, OdbtRead::Ok, 1},
        {"count 10928", [] { Bytes b(kOdbtFileSize, 0); sim::putBe16(b.data(), 10928); return b; }(), 65535,
         OdbtRead::CountTooLarge, 0},
        {"shorter than its count", {0x00, 0x05, 0x00, 0x01}, 256, OdbtRead::TooShort, 0},
        {"entry beyond the CE", {0x00, 0x01, 0x01, 0x00}, 256, OdbtRead::BlockOutOfRange, 0},
        {"one byte", {0x00}, 256, OdbtRead::TooShort, 0},
    };
    for (const Case& c : cases) {
        folder.writeBytes("case.ODBT", c.bytes);
        EXPECT_EQ(readOdbtFile(folder.path() / "case.ODBT", c.blocksPerCe, entries), c.result) << c.what;
        if (c.result == OdbtRead::Ok) {
            EXPECT_EQ(entries.size(), c.count) << c.what;
        }
    }
    EXPECT_EQ(readOdbtFile(folder.path() / "missing.ODBT", 256, entries), OdbtRead::Missing);
}

// An Odbt folder that a group shares: another member's link at the file's name or where a
// writer's temp once went leads the write to no file outside, and a FIFO at the name is read as
// no file, without waiting.
TEST(OdbtFiles, AnotherMembersLinkOrFifoLeadsNowhere) {
    namespace fs = std::filesystem;
    using platform::test_support::faceOf;
    if (::geteuid() != 0) GTEST_SKIP() << "acts as another member of the folder's group";
    const platform::test_support::OtherUser member{60175, 60174, 002};
    platform::test_support::TempFolder temp("odbt-group");
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    const fs::path shared = temp.path() / "Odbt", outside = temp.path() / "root-only";
    fs::create_directory(shared);
    ASSERT_EQ(::chown(shared.c_str(), 0, member.gid), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 02770), 0);
    std::ofstream(outside) << "root's";
    const auto kept = faceOf(outside);
    const auto put = [&](const std::function<int()>& step) { return platform::test_support::runAs(member, step); };
    const struct {
        const char* what;
        const char* name;  // what the member puts there
        bool fifo;
    } cases[] = {
        {"a link at the file's name", "P_CE0_L_01.ODBT", false},
        {"a link at a writer's temp of old", "P_CE0_L_01.ODBT.tmp", false},
        {"a FIFO at the file's name", "P_CE0_L_01.ODBT", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& e : fs::directory_iterator(shared)) fs::remove(e.path());
        const fs::path at = shared / c.name, file = shared / "P_CE0_L_01.ODBT";
        ASSERT_EQ(put([&] { return (c.fifo ? ::mkfifo(at.c_str(), 0666) : ::symlink(outside.c_str(), at.c_str())) == 0 ? 0 : 1; }), 0);
        List entries{1};
        if (c.fifo)
            EXPECT_EQ(platform::test_support::runBounded([&] {
                          return readOdbtFile(file, 256, entries) == OdbtRead::Missing && entries.empty() ? 0 : 1;
                      }),
                      0);
        ASSERT_TRUE(writeOdbtFile(file, {5, 2}));
        EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);
        ASSERT_EQ(readOdbtFile(file, 256, entries), OdbtRead::Ok);
        EXPECT_EQ(entries, (List{2, 5}));
        EXPECT_EQ(faceOf(outside), kept);
    }
}

TEST_F(BlockTablesTest, OdbtFilesLoadIntoTheListsOfThePresentCes) {
    ASSERT_TRUE(engine.IdentifyFlash("PARTX"));
    engine.setUsbIndex(0);
    ASSERT_TRUE(writeOdbtFile(folder.path() / "Odbt/2311/PARTX_CE0_L_01.odbt", {7, 3}));
    ASSERT_TRUE(writeOdbtFile(folder.path() / "Odbt/2311/PARTX_CE1_L_01.odbt", {9}));
    ASSERT_TRUE(writeOdbtFile(folder.path() / "Odbt/2311/PARTX_CE1_H_01.odbt", {200}));  // one plane: not read
    EXPECT_TRUE(engine.checkOdbtFiles());
    ASSERT_TRUE(engine.LoadFlashODBT());
    EXPECT_EQ(engine.badList(0, 0), (List{3, 7}));
    EXPECT_EQ(engine.badList(1, 0), (List{9}));
    EXPECT_EQ(engine.badList(1, 1), List{});
    EXPECT_EQ(engine.badList(2, 0), List{});
    // Another port has no files.
    engine.setUsbIndex(5);
    EXPECT_FALSE(engine.checkOdbtFiles());
    EXPECT_FALSE(engine.LoadFlashODBT());
    engine.setUsbIndex(17);
    EXPECT_FALSE(engine.checkOdbtFiles());
}

TEST_F(BlockTablesTest, DefectImagesHoldExactlyTheCountedEntries) {
    engine.setBadList(0, 0, {0x0102, 0x0304});
    engine.setBadList(1, 1, {});
    engine.buildDefectImages();
    const auto& image = engine.defectImage(0, 0);
    ASSERT_EQ(image.size(), kOdbtFileSize);
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 8), (Bytes{0x00, 0x02, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00}));
    const auto& empty = engine.defectImage(1, 1);
    EXPECT_TRUE(std::all_of(empty.begin(), empty.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(BlockTablesTest, PairingAddsTheOtherBlockOfEachPair) {
    engine.setBadList(0, 0, {5, 8});
    engine.setBadList(0, 1, {4, 5});
    engine.setBadList(7, 0, {65535});
    engine.pairBadBlocks();
    EXPECT_EQ(engine.badList(0, 0), (List{4, 5, 8, 9}));
    EXPECT_EQ(engine.badList(0, 1), (List{4, 5}));
    EXPECT_EQ(engine.badList(7, 0), (List{65534, 65535}));
}

TEST_F(BlockTablesTest, TablesOfOneCeByHand) {
    setCes({0});
    ASSERT_TRUE(engine.IdentifyFlash("PARTX"));
    auto& r = engine.llfRecord();
    r.bytes[489] = 8;
    // Bad blocks 3, 254 and 255 on the only CE.
    engine.setBadList(0, 0, {3, 254, 255});
    ASSERT_TRUE(engine.BuildFormatTables());
    // The defect-table block is the highest good block, counted with the bad ones.
    EXPECT_EQ(engine.defectTableBlock(0, 0), 253u);
    // The system block goes to block 0, page 0, with the file pages from page 6.
    EXPECT_EQ(engine.systemBlocks().sblkBlock[0], 0);
    EXPECT_EQ(engine.systemBlocks().sblkHead[0], 0);
    EXPECT_EQ(engine.systemBlocks().sblkFirstFree[0], 6);
    EXPECT_EQ(engine.badList(0, 0), (List{0, 3, 253, 254, 255}));
    // The six reserved blocks are the highest free status entries.
    const auto& s = engine.systemBlocks();
    EXPECT_EQ((List{s.map[0], s.map[1], s.code[0], s.code[1], s.info[0], s.info[1]}), (List{252, 251, 250, 249, 248, 247}));
    for (int i = 247; i <= 252; ++i) EXPECT_EQ(engine.status(i), CBadBlockSorting::kStatusReserved) << i;
    EXPECT_EQ(engine.status(3), CBadBlockSorting::kStatusBad);
    EXPECT_EQ(engine.status(253), CBadBlockSorting::kStatusBad);
    // Remap: the bad blocks 0 and 3 take the highest good blocks 246 and 245.
    EXPECT_EQ(engine.remapEntry(0, 0, 0, 0), 246);
    EXPECT_EQ(engine.remapEntry(0, 0, 0, 3), 245);
    EXPECT_EQ(engine.remapEntry(0, 0, 0, 1), 1);
    EXPECT_EQ(engine.remapEntry(0, 0, 0, 246), 0xFFFF);
    EXPECT_EQ(engine.status(246), CBadBlockSorting::kStatusReserved);
    // Entries 244 and below still map; usable blocks end there.
    EXPECT_EQ(engine.usableBlocks(), 245u);
    // No remap entry points at a bad block or a system block; a block given as a replacement
    // is marked taken in the status table.
    const List system = {s.map[0], s.map[1], s.code[0], s.code[1], s.info[0], s.info[1], 253, 0};
    for (int i = 0; i < 256; ++i) {
        const std::uint16_t v = engine.remapEntry(0, 0, 0, i);
        if (v == 0xFFFF) continue;
        EXPECT_NE(engine.status(v), CBadBlockSorting::kStatusBad) << i << " -> " << v;
        EXPECT_EQ(std::count(system.begin(), system.end(), v), 0) << i << " -> " << v;
        EXPECT_EQ(engine.status(v), v == i ? CBadBlockSorting::kStatusFree : CBadBlockSorting::kStatusReserved) << i;
    }
    ASSERT_TRUE(engine.completeLlfConfig());
    EXPECT_GT(engine.capacity(), 0u);
    EXPECT_EQ(info.capacity, engine.capacity());
    EXPECT_EQ(r.half(380), 252);
    EXPECT_EQ(r.half(390), 247);
}

// A defect table stands only where every reader searches for it, among the last ten blocks of
// its CE and plane: on the highest good one there; with none good there the tables are not
// built and the run gets the defect-table code.
TEST_F(BlockTablesTest, TheDefectTableStandsAmongTheLastTenBlocksOrTheFormatFails) {
    setCes({0});
    ASSERT_TRUE(engine.IdentifyFlash("PARTX"));
    ASSERT_EQ(engine.blocksPerCe(), 256u);
    auto from = [](std::uint16_t first, List more = {}) {
        for (std::uint16_t b = first; b < 256; ++b) more.push_back(b);
        return more;
    };
    struct Case {
        const char* what;
        List bad;
        std::uint32_t table;  // 0: none
    } cases[] = {
        {"the last block good", {3}, 255},
        {"the last nine bad", from(247, {3}), 246},
        {"all but the tenth from the top bad", from(247, {3, 245}), 246},
        {"the last ten bad", from(246), 0},
        {"the last ten bad, lower blocks good", from(246, {3}), 0},
        {"the top half bad", from(128), 0},
    };
    for (const Case& c : cases) {
        info.errorCode = 0;
        engine.setBadList(0, 0, c.bad);
        EXPECT_EQ(engine.ReserveTableBlocks(), c.table != 0) << c.what;
        if (c.table != 0) {
            EXPECT_EQ(engine.defectTableBlock(0, 0), c.table) << c.what;
            EXPECT_EQ(info.errorCode.load(), 0u) << c.what;
        } else {
            EXPECT_EQ(info.errorCode.load(), std::uint32_t(kErrDefectTables)) << c.what;
        }
    }
}

TEST_F(BlockTablesTest, TooFewFreeBlocksFailTheFormat) {
    setCes({0});
    ASSERT_TRUE(engine.IdentifyFlash("PARTX"));
    engine.llfRecord().bytes[489] = 8;
    List bad;
    for (std::uint16_t b = 1; b < 250; ++b) bad.push_back(b);
    engine.setBadList(0, 0, bad);
    EXPECT_FALSE(engine.BuildFormatTables());
}

}  // namespace
