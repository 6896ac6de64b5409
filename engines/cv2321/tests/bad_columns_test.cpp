// Bad-column records of the scan: unit layout, runs, per-unit counts, the limits of the record,
// and the page-sector-map row that drops units the firmware must not use.
#include <gtest/gtest.h>

#include <vector>

#include "engines/cv2321/bad_columns.h"
#include "sim/bytes.h"

using cv2321::TConfigImage;

namespace {
TConfigImage eightLc(std::uint32_t extraCode, std::uint32_t parityCode) {
    TConfigImage im(cv2321::kEightLcImageSize);
    im.set32(60, extraCode << 18);
    im.set32(68, parityCode);
    return im;
}

std::vector<std::uint8_t> statusPage(std::size_t length, const std::vector<std::uint32_t>& bad) {
    std::vector<std::uint8_t> page(length, cv2321::kGoodColumn);
    for (std::uint32_t c : bad) page[c] = 0x00;
    return page;
}

std::uint16_t at16(const std::vector<std::uint8_t>& r, std::size_t at) { return sim::le16(&r[at]); }
}  // namespace

TEST(BadColumns, UnitLayoutFromTheTwoImageWords) {
    struct Case {
        std::uint32_t extra, parity, sectorShift;
        std::vector<std::uint32_t> starts;
    };
    const Case cases[] = {
        {0, 0, 3, {12, 12 + 1054, 12 + 2 * 1054, 12 + 3 * 1054}},
        {1, 6, 2, {16, 16 + 1148}},
        {2, 3, 2, {24, 24 + 1096}},
        {3, 0, 2, {}},  // a lead-in the table does not have
        {0, 7, 2, {}},  // a parity size the table does not have
    };
    for (const Case& c : cases)
        EXPECT_EQ(cv2321::unitLayout(eightLc(c.extra, c.parity), c.sectorShift), c.starts) << c.extra << "/" << c.parity;
}

TEST(BadColumns, RunsAndPerUnitCounts) {
    // Four units starting at 12, 1066, 2120, 3174 (lead-in 8 + 4, 1026 + 28 a unit).
    const auto layout = cv2321::unitLayout(eightLc(0, 0), 3);
    auto page = statusPage(4300, {100, 101, 102, 700, 2500});
    auto r = cv2321::buildBadColumnRecord(page.data(), page.size(), layout, 8);
    ASSERT_EQ(r.record.size(), 120u);
    EXPECT_EQ(r.columns, (std::vector<std::uint32_t>{100, 101, 102, 700, 2500}));
    // Runs 100-102, 700-700, 2500-2500; the rest of the 24 slots 0xFFFF.
    EXPECT_EQ(at16(r.record, 0), 100);
    EXPECT_EQ(at16(r.record, 48), 102);
    EXPECT_EQ(at16(r.record, 2), 700);
    EXPECT_EQ(at16(r.record, 50), 700);
    EXPECT_EQ(at16(r.record, 4), 2500);
    EXPECT_EQ(at16(r.record, 6), 0xFFFF);
    // Unit 0 starts before run 0: count 0, run 0. Run 700 passes no further unit start. Run
    // 2500 passes units 1 and 2: both get the 4 columns counted before it and run 2. Unit 3
    // lies beyond every run: the total 5 and the run count 3.
    EXPECT_EQ(at16(r.record, 96), 0);
    EXPECT_EQ(r.record[112], 0);
    EXPECT_EQ(at16(r.record, 98), 4);
    EXPECT_EQ(r.record[113], 2);
    EXPECT_EQ(at16(r.record, 100), 4);
    EXPECT_EQ(r.record[114], 2);
    EXPECT_EQ(at16(r.record, 102), 5);
    EXPECT_EQ(r.record[115], 3);
    EXPECT_EQ(r.record[116], 0xFF) << "slots of units the page does not have stay 0xFF";
    EXPECT_EQ(sim::le16(&r.list[0]), 100);
    EXPECT_EQ(sim::le16(&r.list[8]), 2500);
    EXPECT_EQ(sim::le16(&r.list[10]), 0xFFFF);
    EXPECT_TRUE(r.unrecordedUnits.empty());
}

TEST(BadColumns, IsolatedColumnsBeyondTheRecordMakeTheirUnitsUnusable) {
    // 30 isolated columns, 2 apart, in units 0 and 1 (columns 1000 .. 1058): the record holds
    // 24 runs; the six it cannot hold (from column 1048 on) lie in unit 0 (column / 1146).
    std::vector<std::uint32_t> bad;
    for (std::uint32_t i = 0; i < 30; ++i) bad.push_back(1000 + 2 * i);
    for (std::uint32_t i = 0; i < 20; ++i) bad.push_back(3500 + 2 * i);  // 50 columns: two beyond the list
    const auto layout = cv2321::unitLayout(eightLc(0, 0), 3);
    auto page = statusPage(4300, bad);
    auto r = cv2321::buildBadColumnRecord(page.data(), page.size(), layout, 8);
    EXPECT_EQ(at16(r.record, 2 * 23), 1046) << "the 24th run";
    EXPECT_EQ(sim::le16(&r.list[2 * 47]), 3534) << "the 48th listed column";
    EXPECT_EQ(r.unrecordedUnits, (std::vector<std::uint32_t>{0, 3}));

    auto row = cv2321::rowAfterScan(r.record, 4, r.unrecordedUnits);
    // Unit 0 holds 24 recorded run starts and ends as well; units 1 and 2 are clean.
    EXPECT_EQ(row[0], 2);
    EXPECT_EQ(row[1], 4);
    EXPECT_EQ(row[2], 0xFF);
}

TEST(BadColumns, RowKeepsUnitsWithFewerThanSixRecordedEntries) {
    const auto layout = cv2321::unitLayout(eightLc(0, 0), 3);
    // Unit 1 (columns 1146-2291): three isolated columns = 6 entries; unit 2: two = 4 entries.
    auto page = statusPage(4300, {1200, 1300, 1400, 2400, 2500});
    auto r = cv2321::buildBadColumnRecord(page.data(), page.size(), layout, 8);
    auto row = cv2321::rowAfterScan(r.record, 4, r.unrecordedUnits);
    const std::uint8_t expected[] = {0, 4, 6, 0xFF};
    EXPECT_TRUE(std::equal(expected, expected + 4, row.begin()));
}

TEST(BadColumns, RecordSizeAndPlaceByPageSize) {
    EXPECT_EQ(cv2321::badColumnRecordSize(16), 120u);
    EXPECT_EQ(cv2321::badColumnRecordSize(32), 144u);
    EXPECT_EQ(cv2321::badColumnRecordOffset(16, 1, 2), 480u + 240u);
    EXPECT_EQ(cv2321::badColumnRecordOffset(32, 1, 1), 288u + 144u);
}
