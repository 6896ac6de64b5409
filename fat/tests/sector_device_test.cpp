// Sector devices and sector plans: what is written is read back, bounds hold, zero space
// stays free, and a plan is written and compared sector for sector.
#include <gtest/gtest.h>

#include <numeric>

#include "fat/sector_device.h"
#include "fat/sector_plan.h"
#include "fat_tools.h"

namespace {

// i * 7 repeats every 256 bytes, so the sector number i >> 9 is added to make neighbouring sectors
// differ. With seed 3, sector 0 starts with 3 and sector 1 with 4.
std::vector<std::uint8_t> pattern(std::uint32_t sectors, std::uint8_t seed) {
    std::vector<std::uint8_t> v(std::size_t(sectors) * 512);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::uint8_t(seed + i * 7 + (i >> 9));
    return v;
}

// The same contract for each kind of device.
void roundTrip(fat::SectorDevice& d) {
    // The device must hold at least 1300 sectors, and sector 999 must not have been written
    // before, as it is read below as the empty neighbour.
    const auto data = pattern(300, 3);
    ASSERT_TRUE(d.writeSectors(1000, 300, data.data()));
    std::vector<std::uint8_t> back(data.size());
    ASSERT_TRUE(d.readSectors(1000, 300, back.data()));
    EXPECT_EQ(back, data);
    // Unwritten sectors read as zero; a read across written and unwritten ones joins both.
    std::vector<std::uint8_t> edge(2 * 512, 0xEE);
    // The buffer starts as 0xEE, so the zeros checked next must come from the device.
    ASSERT_TRUE(d.readSectors(999, 2, edge.data()));
    EXPECT_TRUE(std::all_of(edge.begin(), edge.begin() + 512, [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(edge.begin() + 512, edge.end(), data.begin()));
    // Nothing past the end.
    const std::uint64_t n = d.sectorCount();
    ASSERT_GT(n, 0u);
    EXPECT_TRUE(d.readSectors(n - 1, 1, back.data()));
    EXPECT_FALSE(d.readSectors(n - 1, 2, back.data()));
    EXPECT_FALSE(d.writeSectors(n, 1, data.data()));
    // The start plus 2 wraps around to 1 in 64 bits, so a bounds check that just compares the sum
    // with the size would let this through.
    EXPECT_FALSE(d.readSectors(~0ull, 2, back.data()));
}

TEST(SectorDevices, MemoryRoundTripAndBounds) {
    fat::MemorySectorDevice d(4096);
    roundTrip(d);
}

TEST(SectorDevices, FileRoundTripAndBounds) {
    // Declared first and so destroyed last: the devices below are gone before the folder is
    // removed.
    fat_test::TempFolder dir;
    auto d = fat::FileSectorDevice::create(dir / "disk.img", 4096, nullptr);
    ASSERT_TRUE(d);
    roundTrip(*d);
    EXPECT_TRUE(d->sync());
    std::string error;
    auto again = fat::FileSectorDevice::open(dir / "disk.img", &error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->sectorCount(), 4096u);
    std::vector<std::uint8_t> s(512, 1);
    auto readOnly = fat::FileSectorDevice::openReadOnly(dir / "disk.img", &error);
    EXPECT_FALSE(readOnly->writeSectors(0, 1, s.data()));
    EXPECT_FALSE(fat::FileSectorDevice::open(dir / "missing.img", &error));
    // A device larger than its file: the rest reads as zero and grows the file when written.
    fat_test::writePatternFile(dir / "short.img", 512, 1);
    // The file holds one sector but the device is opened with 100, so sector 1 lies past the
    // file's end and still inside the device.
    auto larger = fat::FileSectorDevice::open(dir / "short.img", &error, 100);
    ASSERT_TRUE(larger) << error;
    std::vector<std::uint8_t> two(1024, 0xEE);
    ASSERT_TRUE(larger->readSectors(0, 2, two.data()));
    EXPECT_TRUE(std::all_of(two.begin() + 512, two.end(), [](std::uint8_t b) { return b == 0; }));
    // Writing the last sector stretches the file to the full 51200 bytes.
    ASSERT_TRUE(larger->writeSectors(99, 1, s.data()));
    EXPECT_EQ(std::filesystem::file_size(dir / "short.img"), 100u * 512u);
    EXPECT_FALSE(larger->readSectors(100, 1, two.data()));
    // The text is still the one from the failed open above, so the later successful open must
    // leave error alone.
    EXPECT_NE(error.find("missing.img"), std::string::npos);
}

TEST(SectorDevices, MemoryKeepsOnlyWhatHoldsData) {
    fat::MemorySectorDevice d;  // no end: a 2 TiB volume costs what it holds
    const auto data = pattern(1, 9);
    ASSERT_TRUE(d.writeSectors(0xFFFFFF00ull, 1, data.data()));
    EXPECT_EQ(d.chunksHeld(), 1u);
    const std::vector<std::uint8_t> zeros(128 * 512, 0);
    // Sectors are held in chunks of 128. Zeros over the whole chunk that contains the data sector
    // must release it, not store 128 empty sectors.
    ASSERT_TRUE(d.writeSectors(0xFFFFFF00ull / 128 * 128, 128, zeros.data()));
    EXPECT_EQ(d.chunksHeld(), 0u);
    for (std::uint64_t lba = 0; lba < 1000000; lba += 128) ASSERT_TRUE(d.writeSectors(lba, 128, zeros.data()));
    EXPECT_EQ(d.chunksHeld(), 0u);
    // Zero sectors count as written even though nothing is kept. The loop makes 7813 writes of 128
    // sectors, the last starting at 999936, which gives 1000064.
    EXPECT_EQ(d.sectorsWritten(), 128u + 1000064u + 1u);
}

TEST(SectorDevices, OffsetViewAndCopy) {
    fat::MemorySectorDevice base(1000);
    fat::OffsetSectorDevice view(base, 100, 50);
    const auto data = pattern(2, 5);
    // The view covers base sectors 100 to 149, so its sectors 48 and 49 are base sectors 148 and
    // 149. Starting at 49, two sectors would cross its end.
    ASSERT_TRUE(view.writeSectors(48, 2, data.data()));
    EXPECT_FALSE(view.writeSectors(49, 2, data.data()));
    std::vector<std::uint8_t> back(1024);
    ASSERT_TRUE(base.readSectors(148, 2, back.data()));
    EXPECT_EQ(back, data);
    // Without a length the view runs to the end of the base: 1000 - 900 = 100.
    fat::OffsetSectorDevice rest(base, 900);
    EXPECT_EQ(rest.sectorCount(), 100u);

    fat::MemorySectorDevice copy(1000);
    ASSERT_TRUE(fat::copySectors(base, 100, copy, 0, 50, 7));
    ASSERT_TRUE(copy.readSectors(48, 2, back.data()));
    EXPECT_EQ(back, data);
    // Sectors 990 to 1009 would be needed from a base that ends at 999.
    EXPECT_FALSE(fat::copySectors(base, 990, copy, 0, 20));
}

// ---- Plans

fat::SectorPlan samplePlan() {
    // Three of the 300 sectors are placed, and not in ascending order, so that placing order and
    // sector order can be told apart. The rest count as zeros.
    fat::SectorPlan plan(300);
    fat::Sector a{}, b{};
    a.fill(0xA1);
    b.fill(0xB2);
    plan.put(0, a);
    plan.put(250, b);
    plan.put(7, a);
    return plan;
}

TEST(SectorPlans, SpanWritesZerosTooAndComparesEveryByte) {
    fat::MemorySectorDevice d(1000);
    // Non-zero data goes under the span first; the comparison can then succeed only if writeSpan
    // really writes the zero sectors. Together with the plan's own 300 this makes 600 sectors
    // written.
    const auto junk = pattern(300, 1);
    ASSERT_TRUE(d.writeSectors(10, 300, junk.data()));
    const fat::SectorPlan plan = samplePlan();
    ASSERT_TRUE(plan.writeSpan(d, 10, 128));
    EXPECT_TRUE(plan.compareSpan(d, 10, 128));
    EXPECT_EQ(d.sectorsWritten(), 600u);

    // One byte changed in a zero sector deep in the span is found, with its place.
    std::uint8_t one[512] = {};
    one[300] = 1;
    // The device address is the base 10 plus plan sector 200; the mismatch is reported by plan
    // sector, without the base.
    ASSERT_TRUE(d.writeSectors(10 + 200, 1, one));
    fat::SectorPlan::Mismatch where;
    EXPECT_FALSE(plan.compareSpan(d, 10, 128, &where));
    EXPECT_EQ(where.sector, 200u);
    EXPECT_FALSE(where.readFailed);
    EXPECT_TRUE(plan.compareSector(d, 10, 250));
    EXPECT_FALSE(plan.compareSector(d, 10, 200));
}

TEST(SectorPlans, ListedWritesOnlyPlacedSectorsInPlacingOrder) {
    // Notes the start of each write and then passes it on, so the data is stored and compareListed
    // can read it back.
    struct Recorder : fat::MemorySectorDevice {
        std::vector<std::uint64_t> lbas;
        bool writeSectors(std::uint64_t lba, std::uint32_t count, const void* buffer) override {
            lbas.push_back(lba);
            return fat::MemorySectorDevice::writeSectors(lba, count, buffer);
        }
    } d;
    const fat::SectorPlan plan = samplePlan();
    ASSERT_TRUE(plan.writeListed(d, 1000));
    // The plan's sectors 0, 250 and 7, each moved by the base 1000, in the order they were put.
    EXPECT_EQ(d.lbas, (std::vector<std::uint64_t>{1000, 1250, 1007}));
    EXPECT_TRUE(plan.compareListed(d, 1000));
}

TEST(SectorPlans, FailedReadIsReportedAsSuch) {
    fat::MemorySectorDevice d(100);
    const fat::SectorPlan plan = samplePlan();  // 300 sectors: past this device's end
    fat::SectorPlan::Mismatch where;
    EXPECT_FALSE(plan.compareSpan(d, 0, 128, &where));
    // readFailed tells a sector that could not be read from one that was read and differs.
    EXPECT_TRUE(where.readFailed);
    EXPECT_FALSE(plan.writeSpan(d, 0));
}

TEST(SectorPlans, PlanReadsAsADevice) {
    const fat::SectorPlan plan = samplePlan();
    fat::PlanSectorDevice view(plan);
    std::vector<std::uint8_t> s(3 * 512);
    // Reads sectors 6 to 8, of which only 7 was placed, so just the middle 512 bytes hold 0xA1.
    ASSERT_TRUE(view.readSectors(6, 3, s.data()));
    EXPECT_EQ(s[0], 0);
    EXPECT_EQ(s[512], 0xA1);
    EXPECT_EQ(s[1024], 0);
    // 299 is the plan's last sector, so a read of two crosses its end; writes are refused even
    // inside the range.
    EXPECT_FALSE(view.readSectors(299, 2, s.data()));
    EXPECT_FALSE(view.writeSectors(0, 1, s.data()));
}

}  // namespace
