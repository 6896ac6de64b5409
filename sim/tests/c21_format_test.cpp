// The C21 device side of the CV2321 format, driven by raw commands: page buffers, erase and
// program-once, the run reports, the chip-enable select, the bad-column scan, code start and
// the fault rules of LLF requests.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/c21_format.h"
#include "sim/sim_device.h"
#include "sim_test_support.h"

using simtest::cdb;

namespace {
// Two chips at CE 0 and CE 2, each with 64 blocks of 16 pages and one bad block: 17 on the first,
// 20 on the second. CE 1 is left empty so that a test can select a chip that isn't there.
sim::Profile c21() {
    sim::Profile p = sim::Profile::forFamily(sim::Family::C21);
    p.ces = {0, 2};
    p.blocksPerDie = 64;
    p.pagesPerBlock = 16;
    p.badBlocks = {{0, 0, 17, 0}, {2, 0, 20, 0}};
    p.initialState = "blank";
    return p;
}

struct Device {
    explicit Device(const sim::Profile& p = c21()) : d(sim::SimDevice::createInMemory(p)) {}
    // Builds a 64-byte request from (offset, value) pairs over a fixed start with the flash ID at
    // byte 4. Byte 46 picks the step: 0 erase, 2 run report, 3 program, 5 column scan. Byte 16 is
    // the block, 32 the number of blocks, 33 the page and 23 the sectors. Fields left out are 0,
    // and the pairs are written last, so they can replace the fixed bytes too.
    std::vector<std::uint8_t> request(std::initializer_list<std::pair<int, std::uint8_t>> fields) const {
        std::vector<std::uint8_t> r(64, 0);
        r[0] = 0x5A;
        r[2] = 1;
        auto id = sim::flashIdBytes(d->profile());
        std::copy(id.begin(), id.end(), r.begin() + 4);
        for (auto [at, v] : fields) r[std::size_t(at)] = v;
        return r;
    }
    simtest::Reply send(const std::vector<std::uint8_t>& r) { return simtest::out(*d, cdb({0xCD, 0, 0x00, 0xF6, 0, 0}, 16), r); }
    // A chip is selected by a 0 bit, with two bits to each CE: CE 2 clears bit 4 and leaves the
    // rest at 1.
    void select(int ce) { simtest::none(*d, simtest::c1(0xFC435C, ~(1u << (2 * ce)))); }
    // Sets the value that the next program stores in the page's spare bytes, so it has to be sent
    // before the request.
    void tag(std::uint32_t v) { simtest::none(*d, simtest::c1(0xFC4160, v)); }
    simtest::Reply fill(std::uint8_t byte, std::size_t sectors) {
        return simtest::out(*d, cdb({0xE7, std::uint8_t(sectors), 0}, 16), std::vector<std::uint8_t>(sectors * 512, byte));
    }
    std::vector<std::uint8_t> buffer(std::size_t sectors) { return simtest::in(*d, cdb({0xE6, std::uint8_t(sectors), 0}, 16), sectors * 512).data; }
    std::shared_ptr<sim::SimDevice> d;
};
}  // namespace

TEST(C21Format, ProgramOnceAndTheBufferReloadedFromThePage) {
    Device dev;
    dev.select(2);
    dev.send(dev.request({{46, 0}, {16, 5}, {32, 1}}));  // erase block 5 of CE 2
    dev.tag(1019);
    ASSERT_TRUE(dev.fill(0xF0, 8).good());
    ASSERT_TRUE(dev.send(dev.request({{46, 3}, {16, 5}, {33, 2}, {23, 8}})).good());
    EXPECT_EQ(dev.buffer(8), std::vector<std::uint8_t>(4096, 0xF0));
    std::vector<std::uint8_t> spare(dev.d->nand().spareBytesPerPage());
    std::vector<std::uint8_t> data(512);
    ASSERT_TRUE(dev.d->nand().read({2, 0, 5, 2}, 0, 1, data.data(), spare.data()));
    EXPECT_EQ(sim::le32(&spare[sim::c21::kSpareTag]), 1019u);
    EXPECT_EQ(dev.d->countEvents(sim::event::kOverprogram), 0u);

    // A second program of the page: NAND keeps the AND, the buffer shows it, an event says so.
    dev.fill(0x3C, 8);
    // The page is programmed again without an erase. Bits can only go from 1 to 0, so 0xF0 & 0x3C
    // leaves 0x30. Reading 0x30 and not the 0x3C just filled in shows that the buffer was loaded
    // back from the flash.
    dev.send(dev.request({{46, 3}, {16, 5}, {33, 2}, {23, 8}}));
    EXPECT_EQ(dev.d->countEvents(sim::event::kOverprogram), 1u);
    EXPECT_EQ(dev.buffer(8), std::vector<std::uint8_t>(4096, 0x30));
}

TEST(C21Format, ProgramOnABadBlockReadsBackCorrupted) {
    Device dev;
    dev.select(0);
    dev.fill(0x11, 8);
    dev.send(dev.request({{46, 3}, {16, 17}, {23, 8}}));
    EXPECT_EQ(dev.buffer(1)[0], 0xFF ^ 0x5A) << "the data is not kept: the erased page, corrupted";
}

// The report is a list of 16-bit block numbers, low byte first, ended by 0xFFFF. A run of 8 from
// block 60 goes past the 64 blocks of the chip, so 64 to 67 are listed.
TEST(C21Format, RunReportNamesTheBadBlocksOfTheRun) {
    struct Case {
        int ce, first, run;
        std::vector<std::uint16_t> bad;
    };
    // Both chips are asked for the same run, 16 to 31, and each must name only its own bad block.
    for (const Case& c : {Case{0, 16, 16, {17}}, Case{2, 16, 16, {20}}, Case{0, 0, 16, {}}, Case{0, 60, 8, {64, 65, 66, 67}}}) {
        Device dev;
        dev.select(c.ce);
        dev.send(dev.request({{46, 2}, {16, std::uint8_t(c.first)}, {32, std::uint8_t(c.run)}}));
        auto report = simtest::in(*dev.d, simtest::c0(0xF63000), 512).data;
        std::vector<std::uint16_t> got;
        for (std::size_t i = 0; sim::le16(&report[2 * i]) != 0xFFFF; ++i) got.push_back(sim::le16(&report[2 * i]));
        EXPECT_EQ(got, c.bad) << "CE " << c.ce << " from " << c.first << " (blocks past the flash are bad)";
    }
}

TEST(C21Format, FlashStepsNeedExactlyOnePresentChipEnable) {
    struct Case {
        std::uint32_t select;
        bool erased;
    };
    // In order: CE 0 alone, all lines selected at once, CE 0 together with CE 2, and CE 1, which
    // has no chip. Only the first may erase.
    for (const Case& c : {Case{~1u, true}, Case{0, false}, Case{~(1u | 16u), false}, Case{~4u, false}}) {
        Device dev;
        // A programmed page in block 5 makes the erase visible; on an empty block a refused erase
        // would look the same as a done one.
        dev.d->nand().program({0, 0, 5, 0}, 0, 1, std::vector<std::uint8_t>(512, 0).data(), nullptr);
        simtest::none(*dev.d, simtest::c1(0xFC435C, c.select));
        dev.send(dev.request({{46, 0}, {16, 5}, {32, 1}}));
        EXPECT_EQ(!dev.d->nand().isProgrammed({0, 0, 5, 0}), c.erased) << std::hex << c.select;
        EXPECT_EQ(dev.d->countEvents(sim::event::kNoChipEnable), c.erased ? 0u : 1u) << std::hex << c.select;
    }
}

TEST(C21Format, ScanReportsTheProfilesBadColumns) {
    sim::Profile p = c21();
    // An entry reads chip, plane, column. The scan below covers CE 2 and plane 0, so columns 5 and
    // 9 must not show up.
    p.raw.set("BAD", "COLUMNS", "2:0:3, 2:0:700, 0:0:5, 2:1:9");
    Device dev(p);
    dev.select(2);
    dev.send(dev.request({{46, 5}, {36, 0x00}, {37, 0x04}}));  // 1024 columns, plane 0
    auto status = dev.buffer(2);
    // The scan leaves one byte per column in the page buffer, 0x00 for a bad one and 0xFE for a
    // good one, so 1024 columns fill two sectors.
    for (std::size_t c = 0; c < 1024; ++c) EXPECT_EQ(status[c], (c == 3 || c == 700) ? 0x00 : 0xFE) << c;
}

TEST(C21Format, CodeStartsOnlyWithTheGeneratorsImages) {
    for (bool tagged : {true, false}) {
        Device dev;
        std::vector<std::uint8_t> common(0x7000, 0), bank2(0x7000, 0);
        std::memcpy(common.data(), tagged ? sim::c21::kCommonTag : "OTHER", 5);
        // The second image has its tag in both rounds, so the common image alone decides whether
        // the code is known.
        std::memcpy(bank2.data(), sim::c21::kBank2Tag, std::strlen(sim::c21::kBank2Tag));
        if (tagged) std::memcpy(common.data(), sim::c21::kCommonTag, std::strlen(sim::c21::kCommonTag));
        simtest::out(*dev.d, cdb({0xDE, 1}, 16), common);
        simtest::out(*dev.d, cdb({0xDE, 0}, 16), bank2);
        // Byte 48 asks for the code start, which is when the tags are looked at, so both images
        // must be loaded first.
        dev.send(dev.request({{48, 0xFF}}));
        EXPECT_EQ(dev.d->countEvents(sim::event::kUnknownCode), tagged ? 0u : 1u);
    }
}

TEST(C21Format, RequestFaultRules) {
    sim::Profile p = c21();
    // A rule gives the step, the first request it hits, how many it hits and the action. A count
    // of 0 has no end, so erases fail from the second on, while only the first program is ignored.
    p.raw.set("FAULT", "C21_REQUEST", "0:2:0:fail, 3:1:1:ignore");
    Device dev(p);
    dev.select(0);
    EXPECT_TRUE(dev.send(dev.request({{46, 0}, {16, 1}, {32, 1}})).result.accepted());
    EXPECT_FALSE(dev.send(dev.request({{46, 0}, {16, 2}, {32, 1}})).result.accepted()) << "from the second erase on";
    EXPECT_FALSE(dev.send(dev.request({{46, 0}, {16, 3}, {32, 1}})).result.accepted());
    dev.fill(0x00, 8);
    // An ignored request still reports success, so the flash itself has to be checked to notice
    // it.
    EXPECT_TRUE(dev.send(dev.request({{46, 3}, {16, 1}, {23, 8}})).result.accepted());
    EXPECT_FALSE(dev.d->nand().isProgrammed({0, 0, 1, 0})) << "the first program is ignored";
}

TEST(C21Format, PageBufferWritesStayInsideTheBuffer) {
    Device dev;
    EXPECT_TRUE(dev.fill(0x77, 12).good());  // a page of 8 sectors plus 1024 bytes holds 10 sectors
    EXPECT_EQ(dev.d->countEvents(sim::event::kBufferOverflow), 1u);
    // Of the 6144 bytes sent, the first 5120 are kept and the rest is dropped. The command still
    // succeeds, and the event is the only sign.
    EXPECT_EQ(dev.buffer(10), std::vector<std::uint8_t>(5120, 0x77));
}
