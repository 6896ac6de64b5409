// Standard SCSI commands over the logical store, as TScsiIo sends them (12-byte CDBs).
#include <gtest/gtest.h>

#include "sim_test_support.h"

using namespace simtest;
using sim::Family;
using sim::Profile;

namespace {

// The capacity is in 512-byte sectors, so the default of 4096 makes 4095 the last valid LBA.
std::shared_ptr<sim::SimDevice> formatted(Family f = Family::U3, std::uint64_t capacity = 4096) {
    Profile p = Profile::forFamily(f);
    p.capacity = capacity;
    return sim::SimDevice::createInMemory(p);
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    // 31 * 512 is a multiple of 256, so without the i >> 9 term all sectors would hold the same
    // bytes and a read from the wrong sector would go unnoticed.
    for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t(seed + i * 31 + (i >> 9));
    return v;
}

TEST(SimStandardScsiTest, InquiryPresentsTheModelTexts) {
    auto dev = formatted(Family::C16);
    auto r = in(*dev, cdb({0x12, 0, 0, 0, 36}, 12), 36);
    ASSERT_TRUE(r.good());
    // Bit 7 of byte 1 marks the medium as removable.
    EXPECT_EQ(r.data[1], 0x80);
    EXPECT_EQ(r.data[2], 0x02);
    EXPECT_EQ(std::string(r.data.begin() + 8, r.data.begin() + 16), "CORVANE ");
    // The text fields have fixed widths and are filled up with spaces, which the comparisons
    // include.
    EXPECT_EQ(std::string(r.data.begin() + 16, r.data.begin() + 32), "SIM CV4416AA    ");
    EXPECT_EQ(std::string(r.data.begin() + 32, r.data.begin() + 36), "1.00");
}

TEST(SimStandardScsiTest, ReadCapacityAndMarkerShareTheirFirstEightBytes) {
    auto dev = formatted(Family::U3, 4096);
    auto cap = in(*dev, cdb({0x25}, 12), 8);
    ASSERT_TRUE(cap.good());
    EXPECT_EQ(be32(cap.data, 0), 4095u);
    EXPECT_EQ(be32(cap.data, 4), 512u);
    // The same opcode in a 10-byte CDB is answered with a whole sector: the eight capacity bytes,
    // then 504 zeros. The CDB length tells the two apart, so it must stay 12 above and 10 here.
    auto marker = in(*dev, cdb({0x25}, 10), 512, 0xEE);
    ASSERT_TRUE(marker.good());
    EXPECT_EQ(std::vector<std::uint8_t>(marker.data.begin(), marker.data.begin() + 8), cap.data);
    EXPECT_EQ(std::vector<std::uint8_t>(marker.data.begin() + 8, marker.data.end()), std::vector<std::uint8_t>(504, 0));
}

TEST(SimStandardScsiTest, WrittenSectorsReadBackAndUnwrittenReadZero) {
    auto dev = formatted();
    auto data = pattern(3 * 512, 7);
    ASSERT_TRUE(out(*dev, write10(100, 3), data).good());
    auto back = in(*dev, read10(100, 3), 3 * 512);
    ASSERT_TRUE(back.good());
    EXPECT_EQ(back.data, data);
    // READ(12) starts one sector early, at 99. The first 512 bytes are therefore unwritten and
    // zero, and the three written sectors follow at bytes 512 to 2047.
    auto twelve = in(*dev, cdb({0xA8, 0, 0, 0, 0, 99, 0, 0, 0, 5}, 12), 5 * 512);
    ASSERT_TRUE(twelve.good());
    EXPECT_EQ(std::vector<std::uint8_t>(twelve.data.begin(), twelve.data.begin() + 512), std::vector<std::uint8_t>(512, 0));
    EXPECT_EQ(std::vector<std::uint8_t>(twelve.data.begin() + 512, twelve.data.begin() + 2048), data);
}

TEST(SimStandardScsiTest, RangeErrorsNameTheFirstBadLbaAndTransferNothing) {
    auto dev = formatted(Family::U3, 1000);
    struct Case {
        std::uint32_t lba;
        std::uint16_t count;
        std::uint32_t firstBad;
    };
    // With 1000 sectors the last valid LBA is 999. A read of two sectors from there first goes
    // wrong at 1000, while one that starts outside names its own start.
    for (auto c : {Case{999, 2, 1000}, Case{1000, 1, 1000}, Case{5000, 1, 5000}}) {
        auto r = in(*dev, read10(c.lba, c.count), std::size_t(c.count) * 512, 0xEE);
        ASSERT_TRUE(r.result.checkCondition());
        EXPECT_EQ(r.senseKey(), 0x05);
        EXPECT_EQ(r.asc(), 0x21);
        // Bytes 3-6 of fixed-format sense data are the information field, which carries the
        // failing LBA.
        EXPECT_EQ(be32(std::vector<std::uint8_t>(r.result.sense.begin(), r.result.sense.end()), 3), c.firstBad);
        // Even the valid sector 999 of the first case is not delivered: the fill is intact
        // throughout.
        EXPECT_EQ(r.data, std::vector<std::uint8_t>(std::size_t(c.count) * 512, 0xEE));
    }
    EXPECT_TRUE(in(*dev, read10(999, 1), 512).good());
}

TEST(SimStandardScsiTest, ShortCountReadDeliversOnlyTheCountedSectors) {
    // read10 of 700 bytes puts count 1 into the CDB and passes 700 as the transfer length.
    auto dev = formatted();
    auto data = pattern(1024, 3);
    ASSERT_TRUE(out(*dev, write10(0, 2), data).good());
    auto r = in(*dev, read10(0, 1), 700, 0xEE);
    ASSERT_TRUE(r.good());
    // One sector is 512 bytes, so 700 - 512 = 188 bytes stay unused and keep their fill.
    EXPECT_EQ(r.result.residual, 188u);
    EXPECT_EQ(std::vector<std::uint8_t>(r.data.begin(), r.data.begin() + 512), std::vector<std::uint8_t>(data.begin(), data.begin() + 512));
    EXPECT_EQ(std::vector<std::uint8_t>(r.data.begin() + 512, r.data.end()), std::vector<std::uint8_t>(188, 0xEE));
    EXPECT_EQ(dev->countEvents(sim::event::kLengthMismatch), 1u);
}

TEST(SimStandardScsiTest, PendingSenseLivesUntilRequestSenseReadsIt) {
    auto dev = formatted(Family::U3, 100);
    auto noSense = in(*dev, cdb({0x03, 0, 0, 0, 18}, 12), 18);
    EXPECT_EQ(noSense.data[2] & 0x0F, 0);
    // This read past the end leaves the sense that the steps below look for.
    ASSERT_TRUE(in(*dev, read10(200, 1), 512).result.checkCondition());
    ASSERT_TRUE(in(*dev, cdb({0xCA}), 512).good()) << "a GOOD command leaves the pending sense";
    auto sense = in(*dev, cdb({0x03, 0, 0, 0, 18}, 12), 18);
    ASSERT_TRUE(sense.good());
    EXPECT_EQ(sense.data[0], 0x70);
    EXPECT_EQ(sense.data[2] & 0x0F, 0x05);
    EXPECT_EQ(sense.data[12], 0x21);
    EXPECT_EQ(be32(sense.data, 3), 200u);
    auto again = in(*dev, cdb({0x03, 0, 0, 0, 18}, 12), 18);
    EXPECT_EQ(again.data[2] & 0x0F, 0) << "read once, then cleared";
}

TEST(SimStandardScsiTest, WrongDirectionIsAnInvalidField) {
    auto dev = formatted();
    // A READ(10) is sent as data-out, so the opcode and the transfer direction contradict each
    // other.
    auto r = out(*dev, read10(0, 1), std::vector<std::uint8_t>(512, 1));
    EXPECT_TRUE(r.result.checkCondition());
    EXPECT_EQ(r.asc(), 0x24);
    EXPECT_EQ(dev->countEvents(sim::event::kWrongDirection), 1u);
}

TEST(SimStandardScsiTest, MediaCommandsFollowTheDiskEnableBitAndTheFormatState) {
    // U3: clearing bit 9 of the disk-control register (byte write at control + 1) disables the
    // disk; a write cannot enable it again (only a boot does).
    auto u3 = formatted(Family::U3, 100);
    EXPECT_TRUE(none(*u3, cdb({0x00}, 12)).good());
    // The one-byte write of 0 covers bits 8-15 of the register at 0xF6206C, and with them bit 9.
    ASSERT_TRUE(none(*u3, c1(0xF6206D, 0x00, 1)).good());
    for (auto c : {cdb({0x00}, 12), read10(0, 1), cdb({0x25}, 12)}) {
        // Each command gets the buffer length it expects, so that a length mismatch cannot be the
        // cause of the failure.
        auto r = in(*u3, c, c[0] == 0x25 ? 8 : (c[0] == 0x28 ? 512 : 0));
        EXPECT_TRUE(r.result.checkCondition());
        EXPECT_EQ(r.senseKey(), 0x02);
        EXPECT_EQ(r.asc(), 0x3A);
    }
    // 0x200 is bit 9 itself, written back to the full register.
    ASSERT_TRUE(none(*u3, c1(0xF6206C, 0x200)).good());
    EXPECT_TRUE(in(*u3, cdb({0x00}, 12), 0).result.checkCondition());
    u3->powerCycle();
    EXPECT_TRUE(in(*u3, cdb({0x00}, 12), 0).good()) << "a power-on boots the formatted store again";

    // C16 unformatted: READ CAPACITY answers last LBA 0, reads are not ready.
    Profile p = Profile::forFamily(Family::C16);
    // A blank device has no formatted store, yet READ CAPACITY still succeeds and only the read
    // reports that no medium is present.
    p.initialState = "blank";
    auto c16 = sim::SimDevice::createInMemory(p);
    auto cap = in(*c16, cdb({0x25}, 12), 8);
    ASSERT_TRUE(cap.good());
    EXPECT_EQ(be32(cap.data, 0), 0u);
    EXPECT_EQ(in(*c16, read10(0, 1), 512).asc(), 0x3A);
}

TEST(SimStandardScsiTest, FullCapacityPatternCostsNoMemory) {
    // 2 GiB of 0x5A written in 64 KiB commands keeps no chunk of data.
    auto dev = formatted(Family::U3, 4ull * 1024 * 1024);
    std::vector<std::uint8_t> block(65536, 0x5A);
    // Each command writes 128 sectors, exactly one chunk. The 4194304 sectors thus take 32768
    // writes and leave 32768 uniform chunks.
    for (std::uint32_t lba = 0; lba < 4u * 1024 * 1024; lba += 128) ASSERT_TRUE(out(*dev, write10(lba, 128), block).good());
    EXPECT_EQ(dev->store().dataChunks(), 0u);
    EXPECT_EQ(dev->store().uniformChunks(), 4u * 1024 * 1024 / 128);
    auto r = in(*dev, read10(12345, 2), 1024);
    EXPECT_EQ(r.data, std::vector<std::uint8_t>(1024, 0x5A));
    // One odd sector makes its chunk hold data; rewriting it collapses the chunk again.
    ASSERT_TRUE(out(*dev, write10(12345, 1), pattern(512, 1)).good());
    EXPECT_EQ(dev->store().dataChunks(), 1u);
    ASSERT_TRUE(out(*dev, write10(12345, 1), std::vector<std::uint8_t>(512, 0x5A)).good());
    EXPECT_EQ(dev->store().dataChunks(), 0u);
}

TEST(SimStandardScsiTest, WriteAndVerifyStoresAndChecks) {
    auto dev = formatted();
    auto data = pattern(1024, 9);
    // LBA 10 is in bytes 2-5 and the count of 2 in bytes 7-8, which matches the 1024 bytes sent.
    auto r = out(*dev, cdb({0x2E, 0, 0, 0, 0, 10, 0, 0, 2}, 12), data);
    EXPECT_TRUE(r.good());
    EXPECT_EQ(in(*dev, read10(10, 2), 1024).data, data);
    EXPECT_TRUE(in(*dev, cdb({0x2F, 0, 0, 0, 0, 10, 0, 0, 2}, 12), 0).good());
    // 0xFF in byte 4 makes the address 0xFF0A, or 65290, far past the 4096 sectors of the device.
    EXPECT_TRUE(in(*dev, cdb({0x2F, 0, 0, 0, 0xFF, 10, 0, 0, 2}, 12), 0).result.checkCondition());
}

}  // namespace
