// Register file, controller RAM and information blocks.
#include <gtest/gtest.h>

#include "sim_test_support.h"

using namespace simtest;
using sim::Family;
using sim::Profile;

namespace {

std::shared_ptr<sim::SimDevice> device(Family f, const std::string& variant = "v2a") {
    Profile p = Profile::forFamily(f);
    p.variant = variant;
    return sim::SimDevice::createInMemory(p);
}

TEST(SimRegistersTest, ByteWritesLandInsideTheLittleEndianWord) {
    auto dev = device(Family::U3);
    ASSERT_TRUE(none(*dev, c1(0xFC6018, 0x11223344)).good());
    ASSERT_TRUE(none(*dev, c1(0xFC6019, 0xAB, 1)).good());  // 16-byte C1 01: value in byte 9
    auto r = in(*dev, c0(0xFC6018), 4);
    EXPECT_EQ(le32(r.data, 0), 0x1122AB44u);
    // The 10-byte form uses the same 32-bit layout on U3.
    auto ten = in(*dev, c0(0xFC6018, 10), 2);
    EXPECT_EQ(ten.data, (std::vector<std::uint8_t>{0x44, 0xAB}));
}

TEST(SimRegistersTest, ResetValuesFollowTheVariant) {
    struct Case {
        const char* variant;
        std::uint32_t r70200, r200, diskControl;
    };
    for (auto c : {Case{"v2a", 0x6417, 0, 0xF6206C}, Case{"v2b", 0, 0x6417, 0xF6206C}, Case{"v1", 0, 0x9414, 0xF62048},
                   Case{"both", 0x6417, 0x9414, 0xF6206C}, Case{"none", 0, 0, 0}}) {
        auto dev = device(Family::U3, c.variant);
        EXPECT_EQ(le32(in(*dev, c0(0x70200), 4).data, 0), c.r70200) << c.variant;
        EXPECT_EQ(le32(in(*dev, c0(0x200), 4).data, 0), c.r200) << c.variant;
        if (c.diskControl) {
            EXPECT_EQ(le32(in(*dev, c0(c.diskControl), 4).data, 0) & 0x200, 0x200u) << c.variant;
        }
    }
    auto dev = device(Family::U3);
    auto ces = in(*dev, c0(0xF62224), 32);
    EXPECT_EQ(ces.data[0], 0x00);
    EXPECT_EQ(ces.data[1], 0xFF);
    EXPECT_EQ(ces.data[2], 0xFF);
    EXPECT_EQ(le32(in(*dev, c0(0xFC4098), 4).data, 0), 0x40u);
    EXPECT_EQ(le32(in(*dev, c0(0xFCB014), 4).data, 0) & 0x100, 0x100u);
}

TEST(SimRegistersTest, SideEffectsAndChecks) {
    auto dev = device(Family::U3);
    // Read-only registers keep their value and say so.
    ASSERT_TRUE(none(*dev, c1(0xFCB014, 0)).good());
    EXPECT_EQ(le32(in(*dev, c0(0xFCB014), 4).data, 0), 0x100u);
    EXPECT_EQ(dev->countEvents(sim::event::kReadOnlyRegister), 1u);
    // A width other than 1 or 4 is refused.
    auto bad = none(*dev, c1(0xFC6018, 1, 2));
    EXPECT_TRUE(bad.result.checkCondition());
    EXPECT_EQ(bad.asc(), 0x24);
    // Never-written addresses read 0 with an event (a flow writing to a wrong base shows up).
    EXPECT_EQ(le32(in(*dev, c0(0x12345678), 4).data, 0), 0u);
    EXPECT_EQ(dev->countEvents(sim::event::kUnknownAddress), 1u);
    // 0x40 at the pad base + 0, + 0x10, + 0x20 counts as pad writes.
    for (std::uint32_t off : {0u, 0x10u, 0x20u}) ASSERT_TRUE(none(*dev, c1(0xF623D8 + off, 0x40)).good());
    EXPECT_EQ(dev->state().padWrites, 3u);
    // A stuck 0xFC4098 keeps its reset value after a write of 0.
    Profile p = Profile::forFamily(Family::U3);
    p.raw.set("FAULT", "STUCK_4098", "1");
    auto stuck = sim::SimDevice::createInMemory(p);
    ASSERT_TRUE(none(*stuck, c1(0xFC4098, 0)).good());
    EXPECT_EQ(le32(in(*stuck, c0(0xFC4098), 4).data, 0), 0x40u);
}

TEST(SimRegistersTest, C16SixteenBitLayoutAndThe32BitRegister) {
    auto dev = device(Family::C16);
    // 10-byte C1: BE16@2 address, byte 4 value, byte 5 space.
    ASSERT_TRUE(none(*dev, cdb({0xC1, 0, 0x38, 0x04, 0xFF, 0})).good());
    auto r = in(*dev, cdb({0xC0, 0, 0x38, 0x04, 0}), 512);
    EXPECT_EQ(r.data[0], 0xFF);
    // Space 1: the whole page whatever the address; register r is byte r.
    ASSERT_TRUE(none(*dev, cdb({0xC1, 0, 0x00, 0x21, 0x5A, 1})).good());
    auto page = in(*dev, cdb({0xC0, 0, 0x00, 0x00, 1}), 512);
    EXPECT_EQ(page.data[0x21], 0x5A);
    // The page is read at its address, 0x0000, and the save and ONFI registers at their own;
    // a read at any other address is the host's mistake.
    for (std::uint8_t address : {0x00, 0x26, 0x28, 0x2A, 0x21, 0x01}) {
        const std::size_t before = dev->countEvents(sim::event::kUnknownAddress);
        auto reply = in(*dev, cdb({0xC0, 0, 0x00, address, 1}), 512);
        EXPECT_EQ(reply.data[0x21], 0x5A) << int(address);
        const bool known = address == 0x00 || address == 0x26 || address == 0x28 || address == 0x2A;
        EXPECT_EQ(dev->countEvents(sim::event::kUnknownAddress) - before, known ? 0u : 1u) << int(address);
    }
    // Spaces 2 and above alias space 0: the session reads "0xFC4098" as 0x4098 in space 4.
    auto mode = in(*dev, cdb({0xC0, 0, 0x40, 0x98, 4}), 4);
    EXPECT_EQ(mode.data[0], 0x40);
    // 16-byte forms reach the 32-bit space (0xFCB004).
    ASSERT_TRUE(none(*dev, c1(0xFCB004, 0x100010)).good());
    EXPECT_EQ(le32(in(*dev, c0(0xFCB004), 4).data, 0), 0x100010u);
}

TEST(SimInfoBlocksTest, PagesAndBlocksPerFamily) {
    std::vector<std::uint8_t> block(512);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = std::uint8_t(i);
    block[0] = 0x55;
    block[1] = 0xAA;

    auto u3 = device(Family::U3);
    EXPECT_EQ(in(*u3, cdb({0xD4, 0, 0, 0, 0, 1}), 512).data, std::vector<std::uint8_t>(512, 0xFF));
    auto page16 = in(*u3, cdb({0xD4, 0, 0, 0, 0, 16}), 512);
    EXPECT_EQ(page16.data[0] | page16.data[1], 0) << "no run-time defects on a factory page";
    ASSERT_TRUE(out(*u3, cdb({0xD3, 0, 0, 0, 0, 1}), block).good());
    EXPECT_EQ(in(*u3, cdb({0xD4, 0, 0, 0, 0, 1}), 512).data, block);
    EXPECT_EQ(u3->countEvents(sim::event::kPage1WithoutEnable), 1u);

    // With the write enable (control + 8 bit 31, control + 12 bit 13) there is no event.
    auto enabled = device(Family::U3);
    ASSERT_TRUE(none(*enabled, c1(0xF6206C + 8, 0x80000000)).good());
    ASSERT_TRUE(none(*enabled, c1(0xF6206C + 12, 0x2000)).good());
    ASSERT_TRUE(out(*enabled, cdb({0xD3, 0, 0, 0, 0, 1}), block).good());
    EXPECT_EQ(enabled->countEvents(sim::event::kPage1WithoutEnable), 0u);

    auto c16 = device(Family::C16);
    EXPECT_EQ(in(*c16, cdb({0xD4, 0, 0, 0, 0, 1}), 512).data, std::vector<std::uint8_t>(512, 0xFF));
    ASSERT_TRUE(out(*c16, cdb({0xD3, 0, 0, 0, 0, 31}), block).good());
    EXPECT_EQ(in(*c16, cdb({0xD4, 0, 0, 0, 0, 31}), 512).data, block);
    EXPECT_TRUE(in(*c16, cdb({0xD4, 0, 0, 0, 0, 32}), 512).result.checkCondition());
    c16->powerCycle();
    EXPECT_EQ(in(*c16, cdb({0xD4, 0, 0, 0, 0, 31}), 512).data, block) << "blocks persist over a power cycle";
}

}  // namespace
