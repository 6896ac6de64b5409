// A drive that claims more sectors than it holds ([FAULT] FAKE_CAPACITY): addresses from the
// real size on fold onto the first sectors, for every command that reaches the store, and the
// device keeps folding after a power cycle and a reopen.
#include <gtest/gtest.h>

#include "sim_test_support.h"

using namespace simtest;

namespace {

std::vector<std::uint8_t> sectorsOf(std::uint8_t seed, std::size_t n) {
    std::vector<std::uint8_t> v(n * 512);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::uint8_t(seed + i / 512);
    return v;
}

TEST(SimFakeCapacity, TheStoreFoldsAddressesOntoItsRealSize) {
    struct Case {
        std::uint64_t fold;
        std::uint64_t writeAt, count;
        std::uint64_t readAt;  // where the first written sector shows up
    };
    const Case cases[] = {
        {1000, 1005, 3, 5},      // one fold up
        {1000, 2999, 1, 999},    // two folds up, the last real sector
        {1000, 998, 4, 998},     // a write across the real end continues at sector 0
        {0, 1005, 3, 1005},      // off
        {5000, 1005, 3, 1005},   // a real size not below the capacity: off
    };
    for (const Case& c : cases) {
        sim::LogicalStore store(4000);
        store.setFold(c.fold);
        const auto data = sectorsOf(0x10, c.count);
        ASSERT_TRUE(store.write(c.writeAt, c.count, data.data()));
        std::vector<std::uint8_t> back(512);
        ASSERT_TRUE(store.read(c.readAt, 1, back.data()));
        EXPECT_EQ(back, std::vector<std::uint8_t>(data.begin(), data.begin() + 512)) << "fold " << c.fold;
        // Read through the address written, the data is there as on a sound drive.
        std::vector<std::uint8_t> same(data.size());
        ASSERT_TRUE(store.read(c.writeAt, c.count, same.data()));
        EXPECT_EQ(same, data);
    }
    sim::LogicalStore store(4000);
    store.setFold(1000);
    const auto data = sectorsOf(0x40, 4);
    ASSERT_TRUE(store.write(998, 4, data.data()));
    std::vector<std::uint8_t> two(2 * 512);
    ASSERT_TRUE(store.read(0, 2, two.data()));
    EXPECT_EQ(two, std::vector<std::uint8_t>(data.begin() + 1024, data.end()));
    EXPECT_TRUE(store.reset(4000));
    EXPECT_EQ(store.fold(), 1000u);
    EXPECT_FALSE(store.write(4000, 1, data.data()));  // the claimed capacity still bounds it
}

TEST(SimFakeCapacity, TheDeviceFoldsItsSectorCommandsAndKeepsFolding) {
    TempDir tmp;
    sim::Profile p = sim::Profile::forFamily(sim::Family::U3);
    p.capacity = 8192;
    p.raw.setUInt("FAULT", "FAKE_CAPACITY", 2048);
    std::string error;
    auto dev = sim::SimDevice::create(tmp.path() / "dev", p, &error);
    ASSERT_TRUE(dev) << error;
    const auto data = sectorsOf(0x21, 2);
    // D8 08 at 6144 + 10 lands on 10, where D8 07 and READ(10) find it.
    ASSERT_TRUE(out(*dev, cdb({0xD8, 0x08, 0, 0, 0x18, 0x0A, 0, 0, 2}, 16), data).good());
    EXPECT_EQ(in(*dev, cdb({0xD8, 0x07, 0, 0, 0, 10, 0, 0, 2}, 16), 1024).data, data);
    EXPECT_EQ(in(*dev, read10(2058, 2), 1024).data, data);
    dev->powerCycle();
    EXPECT_EQ(in(*dev, read10(4106, 2), 1024).data, data);
    dev.reset();
    dev = sim::SimDevice::open(tmp.path() / "dev", &error);
    ASSERT_TRUE(dev) << error;
    EXPECT_EQ(in(*dev, read10(10, 2), 1024).data, data);
    ASSERT_TRUE(out(*dev, write10(2048 + 10, 1), sectorsOf(0x77, 1)).good());
    EXPECT_EQ(in(*dev, read10(10, 1), 512).data, sectorsOf(0x77, 1));
}

}  // namespace
