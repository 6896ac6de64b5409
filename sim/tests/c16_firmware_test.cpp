// Family 0x2300: the controller's code modes and jobs as the host's phases drive them, what a
// low-level format and a sort leave on the flash, the boot from the FDM blocks, the oscillator,
// the LUN view, and the checker that tests query after a format.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "sim/bytes.h"
#include "sim/c16_firmware.h"
#include "sim/cmd_vendor.h"
#include "sim/faults.h"
#include "sim/fixture_generator.h"
#include "sim_test_support.h"

using namespace simtest;
using Bytes = std::vector<std::uint8_t>;
using sim::putBe32;

namespace {

// Builds the profile a test starts from: the named fixture is turned into its INI form, the raw
// overrides are set there, and the result is parsed again, so an override takes the same path as a
// setting in a profile. A key is split at its first dot: "TIMING.SORT_POLLS" becomes section
// "TIMING", key "SORT_POLLS".
sim::Profile fixture(const std::string& name, const std::vector<std::pair<std::string, std::string>>& raw = {}) {
    std::string error;
    auto g = sim::namedFixture(name, &error);
    EXPECT_TRUE(g) << error;
    sim::IniFile ini = g->profile.toIni();
    for (const auto& [key, value] : raw) {
        auto dot = key.find('.');
        ini.set(key.substr(0, dot), key.substr(dot + 1), value);
    }
    auto p = sim::Profile::fromIni(ini, &error);
    EXPECT_TRUE(p) << error;
    // This is set after the parse, so an override can't change it. A test that wants a ready
    // device changes the returned profile, as the LUN view test does.
    p->initialState = "blank";
    return *p;
}

// Makes a code image that the device knows by the tag at its start. The first 16 bytes are cleared
// before the tag is copied in, so a tag shorter than 16 bytes is followed by zeros and not by the
// 0x3C filler. The size must be at least 16.
Bytes image(const char* tag, std::size_t size = 4096) {
    Bytes b(size, 0x3C);
    std::fill(b.begin(), b.begin() + 16, 0);
    std::memcpy(b.data(), tag, std::strlen(tag));
    return b;
}

// The flash parameter block of the fixture parts: 8 sectors a page, 64 pages a block, one chip.
Bytes parameters(std::uint16_t pagesPerBlock = 64, std::uint8_t ces = 1) {
    Bytes b(512, 0);
    b[2] = 3;
    // The page count is stored high byte first: 128 pages give 0x00, 0x80.
    b[0x7A] = std::uint8_t(pagesPerBlock >> 8);
    b[0x7B] = std::uint8_t(pagesPerBlock);
    // These three bytes are the trailer the device checks. A block without it is still accepted,
    // but logs kParameterTrailer, and a last byte that differs from the real chip count logs
    // kChipLayoutDiffers.
    b[0x1FC] = 0xA5;
    b[0x1FD] = 0;
    b[0x1FE] = 0x5A;
    b[0x1FF] = ces;
    return b;
}

// The host's side of the commands, one CDB each.
struct Host {
    std::shared_ptr<sim::SimDevice> dev;
    explicit Host(const sim::Profile& p) : dev(sim::SimDevice::createInMemory(p)) {}

    // The mode goes in CDB byte 5. Entering mode 1 while a job runs ends or aborts that job,
    // depending on LLF.ABORT_ON_DF1.
    bool codeMode(std::uint8_t m) { return none(*dev, cdb({0xDF, 0, 0, 0, 0, m})).good(); }
    // The image can only go in between mode 1 and mode 0, and the && chain stops at the first step
    // that fails. Because of the mode 1 step, loading new code also finishes off a job that is
    // still running.
    bool load(const Bytes& code) { return codeMode(1) && out(*dev, cdb({0xDE}), code).good() && codeMode(0); }
    bool option(const Bytes& block) { return out(*dev, cdb({0xC6}), block).good(); }
    bool llf(const Bytes& block) { return out(*dev, cdb({0xC2}), block).good(); }
    // Tells a busy device by four 0x55 bytes at the start of a 512-byte answer to 0x25. Each
    // carried call is one poll and moves the job forward, so an extra call changes the counts a
    // test expects. A command that fails reads as not busy.
    bool busy() {
        auto r = in(*dev, cdb({0x25}), 512);
        return r.good() && r.data[0] == 0x55 && r.data[1] == 0x55 && r.data[2] == 0x55 && r.data[3] == 0x55;
    }
    // Returns the number of busy answers, not of commands: a job of 3 polls takes four commands
    // and returns 3. A result equal to the limit means the job had not ended.
    int pollUntilDone(int limit = 100) {
        int n = 0;
        while (busy() && n < limit) ++n;
        return n;
    }
    Reply status() { return in(*dev, cdb({0xF3}), 128); }
    // F3 polls until the code has run out (bounded); the number of carried polls.
    int statusUntilRunOut(int limit = 100) {
        // The limit is tested before the command here, so at most that many polls go out. A caller
        // takes a result below the limit as proof that the job ended.
        int n = 0;
        while (n < limit && status().result.accepted()) ++n;
        return n;
    }
    // Reads the result of the last low-level format, high byte first: 0x65, 0x67 gives 0x6567. It
    // is 0 before the first one.
    std::uint16_t llfWord() {
        auto r = in(*dev, cdb({0xD0}), 512);
        return std::uint16_t(r.data[0] << 8 | r.data[1]);
    }
    // Reads one sector by its absolute sector number, so with 8 sectors a page the next page is 8
    // further on. The read also loads the page's extra bytes into the registers from 0x39E8, where
    // they stay readable until another page is read.
    Bytes page(std::uint32_t sector) {
        return in(*dev, cdb({0xC4, 0, std::uint8_t(sector >> 24), std::uint8_t(sector >> 16), std::uint8_t(sector >> 8),
                             std::uint8_t(sector), 0, 0, 1}),
                  512)
            .data;
    }
    // Returns a 512-byte window that begins at the address, so index 2 of registers(0x39E8) is
    // register 0x39EA.
    Bytes registers(std::uint16_t address) {
        return in(*dev, cdb({0xC0, 0, std::uint8_t(address >> 8), std::uint8_t(address), 0}), 512).data;
    }
    // The reply is dropped, so a refused write shows only in what the test checks later.
    void writeRegister(std::uint16_t address, std::uint8_t value) {
        none(*dev, cdb({0xC1, 0, std::uint8_t(address >> 8), std::uint8_t(address), value, 0}));
    }
    // Uses the same opcode as busy(), but with a 12-byte CDB and an 8-byte transfer, which asks
    // for the capacity. The value is the last address, one less than the sector count, and 0
    // stands for an unformatted device.
    std::uint32_t lastLba() { return be32(in(*dev, cdb({0x25}, 12), 8).data, 0); }
    // erase + low-level format under the erase code, as the erasing and LLF phases run them
    void format() {
        // A failed ASSERT leaves only this helper and the calling test goes on. A format that ends
        // with a failure word trips none of them, since the commands themselves succeed; callers
        // look at llfWord() or the layout for the outcome.
        ASSERT_TRUE(load(image("SIM:ERASE")));
        ASSERT_TRUE(option(parameters()));
        // The erase has to be polled to its end before C2 is sent. Both jobs run under the same
        // image, so it is loaded once.
        pollUntilDone();
        ASSERT_TRUE(llf(parameters()));
        pollUntilDone();
    }
};

// CRC-16/XMODEM, as the host stamps the FDM header.
std::uint16_t crc16(const std::uint8_t* p, std::size_t n) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Each byte enters at the top of the register and is shifted out high bit first. The
        // single byte 0x01 gives 0x0100, seven shifts make it 0x8000, and the eighth shift drops
        // that bit and leaves 0x1021.
        crc ^= std::uint16_t(p[i] << 8);
        for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? std::uint16_t((crc << 1) ^ 0x1021) : std::uint16_t(crc << 1);
    }
    return crc;
}

Bytes stampedFdm(bool goodChecksum = true) {
    Bytes fdm = image("SIM:FDM", 4096);
    // The header area is cleared before the checksum is taken, so the checksum covers its own two
    // bytes as zeros. Stamping first would change the sum.
    std::fill(fdm.begin() + 304, fdm.begin() + 512, 0);
    std::uint16_t crc = crc16(fdm.data(), 2048);
    // One flipped bit spoils the stored checksum only; the contents stay those of a valid image.
    if (!goodChecksum) crc ^= 1;
    // The checksum is stored low byte first, unlike the block numbers and sector addresses in
    // these tests.
    fdm[352] = std::uint8_t(crc);
    fdm[353] = std::uint8_t(crc >> 8);
    return fdm;
}

// The FDM phase's write of the image's first 4 KiB into block `block` (option 1, extras set).
void writeFdm(Host& h, std::uint32_t block, const Bytes& fdm) {
    // The first sector of the block, for parts of 8 sectors a page and 64 pages a block: block 11
    // starts at 5632, or 0x1600. The transfer length of 8 sectors matches the 4096 bytes of the
    // image.
    const std::uint32_t a = block * 8 * 64;
    ASSERT_TRUE(out(*h.dev, cdb({0xC3, 0, std::uint8_t(a >> 24), std::uint8_t(a >> 16), std::uint8_t(a >> 8), std::uint8_t(a), 1, 0, 8}),
                    fdm)
                    .good());
}

// Runs each job with its poll count set by the profile and checks that exactly that many polls
// find it busy. The poll after the last one must find it over, and asking again must neither
// restart it nor log a second end.
TEST(SimC16JobTest, EachJobIsBusyForItsPollsUnderItsCode) {
    struct Case {
        const char* job;
        const char* tag;
        bool viaOption;         // C6 starts it, else C2 (after an option block under the sort and search codes)
        bool pollWithStatus;    // F3, else the capacity marker
        const char* knob;
        int polls;
    };
    const Case cases[] = {
        {"erase", "SIM:ERASE", true, false, "TIMING.ERASE_BUSY_POLLS", 3},
        {"llf", "SIM:ERASE", false, false, "TIMING.LLF_BUSY_POLLS", 5},
        {"sort", "SIM:SORT1", false, true, "TIMING.SORT_POLLS", 4},
        {"sort by marker", "SIM:SORT2", false, false, "TIMING.SORT_POLLS", 2},
        {"search", "SIM:SEARCH", false, true, "TIMING.SEARCH_READY_POLLS", 2},
    };
    for (const auto& c : cases) {
        Host h(fixture("c16-tiny", {{c.knob, std::to_string(c.polls)}}));
        ASSERT_TRUE(h.load(image(c.tag))) << c.job;
        // Under the erase code C6 itself starts the erase, so the low-level format case must not
        // send an option block first. Under the other codes C6 only stores the block and C2 starts
        // the job.
        const bool optionFirst = std::strcmp(c.tag, "SIM:ERASE") != 0;
        ASSERT_TRUE(c.viaOption ? h.option(parameters()) : ((!optionFirst || h.option(parameters())) && h.llf(parameters())))
            << c.job;
        int busy = 0;
        if (c.pollWithStatus) {
            for (; busy < 50; ++busy) {
                auto r = h.status();
                if (!r.result.accepted()) break;
                // The progress after poll n of P is n * 100 / P, rounded down: a job of 4 polls
                // reports 25, 50, 75 and 100. The last accepted poll therefore already says 100.
                EXPECT_EQ(r.data[1], std::uint8_t(std::min(100, (busy + 1) * 100 / c.polls))) << c.job << " progress";
            }
            EXPECT_FALSE(h.status().result.accepted()) << c.job << ": the code has run out for good";
        } else {
            busy = h.pollUntilDone();
            EXPECT_FALSE(h.busy()) << c.job;
        }
        EXPECT_EQ(busy, c.polls) << c.job;
        EXPECT_EQ(h.dev->countEvents(sim::event::kJobStarted), 1u) << c.job;
        EXPECT_EQ(h.dev->countEvents(sim::event::kJobEnded), 1u) << c.job;
    }
}

// Sends C6 or C2 where no job belongs to it and checks that nothing runs, by the event log, by the
// busy marker and by the refused status.
TEST(SimC16JobTest, CommandsOutsideTheirCodeStartNothing) {
    struct Case {
        const char* name;
        std::function<void(Host&)> send;
        const char* event;
    };
    const Case cases[] = {
        {"C6 in the user firmware", [](Host& h) { h.option(parameters()); }, sim::event::kNoCodeRunning},
        {"C2 under an unknown image",
         [](Host& h) {
             // An image filled with 0x11 has no tag, so it loads and runs, but C2 finds no job for
             // it.
             h.load(Bytes(4096, 0x11));
             h.llf(parameters());
         },
         sim::event::kNoJobForCode},
        {"C6 under the sort code keeps the option block",
         [](Host& h) {
             h.load(image("SIM:SORT1"));
             h.option(parameters());
         },
         nullptr},
    };
    for (const auto& c : cases) {
        Host h(fixture("c16-tiny"));
        c.send(h);
        EXPECT_EQ(h.dev->countEvents(sim::event::kJobStarted), 0u) << c.name;
        EXPECT_FALSE(h.busy()) << c.name;
        EXPECT_FALSE(h.status().result.accepted()) << c.name << ": no job, no status";
        // A null event marks the case that is ordinary use: storing an option block under the sort
        // code is no mistake, so no event is expected.
        if (c.event) {
            EXPECT_GE(h.dev->countEvents(c.event), 1u) << c.name;
        }
    }
}

TEST(SimC16JobTest, TheEraseJobErasesGoodBlocksAndForgetsTheProducedDevice) {
    Host h(fixture("c16-tiny"));
    h.format();
    // A user page and an information block are planted after the format, so that the second erase
    // has something to remove besides the system structures.
    Bytes data(4096, 0x21);
    ASSERT_TRUE(h.dev->nand().program({0, 0, 50, 3}, 0, 8, data.data(), nullptr).stored);
    Bytes info(512, 0);
    info[0] = 0x05;
    info[1] = 0xFA;
    ASSERT_TRUE(out(*h.dev, cdb({0xD3, 0, 0, 0, 0, 1}), info).good());

    // Only the erase half of format() is repeated. What is gone below was removed by the erase job
    // and not by a new low-level format.
    ASSERT_TRUE(h.load(image("SIM:ERASE")));
    ASSERT_TRUE(h.option(parameters()));
    h.pollUntilDone();
    EXPECT_FALSE(h.dev->nand().isProgrammed({0, 0, 50, 3}));
    EXPECT_FALSE(h.dev->nand().isProgrammed({0, 0, 8, 0})) << "the system block goes too";
    // A factory-bad block keeps its mark through the erase, which is why a later format can still
    // skip it.
    EXPECT_EQ(h.dev->nand().blockClass({0, 0, 9}), sim::BlockClass::FactoryBad);
    EXPECT_FALSE(sim::c16::layout(*h.dev).present);
    EXPECT_EQ(in(*h.dev, cdb({0xD4, 0, 0, 0, 0, 1}), 512).data, Bytes(512, 0xFF)) << "information blocks cleared";
    EXPECT_FALSE(h.dev->storeFormatted());
}

TEST(SimC16JobTest, TheLowLevelFormatLeavesTheSystemStructures) {
    Host h(fixture("c16-tiny"));
    h.format();
    EXPECT_EQ(h.llfWord(), 0x6567);
    const auto l = sim::c16::layout(*h.dev);
    ASSERT_TRUE(l.present);
    // Block 9 is bad: B = 8, then P, F1, F2 skip it.
    EXPECT_EQ(l.systemBlock, 8u);
    EXPECT_EQ(l.pBlock, 10u);
    EXPECT_EQ(l.fdm1, 11u);
    EXPECT_EQ(l.fdm2, 12u);
    // 128 blocks less 2 bad ones, 4 system blocks and 2 more leave 120. The same number is found
    // in bytes 24 and 25 of the system block, and it is the U in the capacity of 8 * 64 * 120
    // sectors.
    EXPECT_EQ(l.usableBlocks, 128u - 2 - 4 - 2);

    // Sectors in a block. Adding 8 moves on one page, so the two tables below are read from pages
    // 1 and 2 of block 10.
    const std::uint32_t N = 8 * 64;
    auto sb = h.page(8 * N);
    EXPECT_EQ(be32(h.registers(0x1200), 0) & 0xFFFF, 8u) << "page 0x1200 bytes 2-3";
    EXPECT_EQ(std::string(sb.begin() + 227, sb.begin() + 234), "CORVANE");
    EXPECT_EQ(sb[24] << 8 | sb[25], 120);
    EXPECT_EQ(h.registers(0x39E8)[2], 0x03) << "the page's extra bytes were loaded";
    auto dbt = h.page(10 * N + 8), rbt = h.page(10 * N + 16);
    // The DBT has two bytes for each block. The first is 0x7F for a block that is bad or taken by
    // the system structures, and 0xFF for a free one.
    for (int k : {8, 9, 10, 11, 12, 100}) EXPECT_EQ(dbt[2 * k], 0x7F) << "DBT " << k;
    for (int k : {7, 13, 99}) EXPECT_EQ(dbt[2 * k], 0xFF) << "DBT " << k;
    // The RBT has four bytes for each block, high byte first: a good block holds its own number,
    // the bad block 9 holds all ones.
    EXPECT_EQ(be32(rbt, 4 * 9), 0xFFFFFFFFu);
    EXPECT_EQ(be32(rbt, 4 * 13), 13u);
    auto page0 = h.registers(0x0000);
    EXPECT_EQ(page0[82] << 8 | page0[83], 8);
    EXPECT_EQ(page0[98], 8);
    EXPECT_EQ(page0[159] << 8 | page0[160], 64);
    auto fdm = h.registers(0x121A);
    EXPECT_EQ(fdm[0] << 8 | fdm[1], 11);
    EXPECT_EQ(fdm[2] << 8 | fdm[3], 12);
    EXPECT_EQ(h.registers(0x1216)[1], 10);
    EXPECT_TRUE(sim::c16::audit(*h.dev).clean);
}

TEST(SimC16JobTest, LowLevelFormatFailuresLeaveTheFailureWordAndNoLayout) {
    std::string allBad;
    // Lists blocks 8 to 127. Blocks 0 to 7 are left out and the format still fails, so they are no
    // candidates for the system block.
    for (int b = 8; b < 128; ++b) allBad += (allBad.empty() ? "" : ", ") + std::to_string(b);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> raw;
        std::uint16_t word;
    };
    const Case cases[] = {
        {"profile failure", {{"LLF.FAIL", "1"}}, 0x6566},
        {"another failure word", {{"LLF.FAIL", "1"}, {"LLF.RESULT_WORD_FAIL", "0x1234"}}, 0x1234},
        {"no good block below 128", {{"BAD.FACTORY", allBad}}, 0x6566},
    };
    for (const auto& c : cases) {
        Host h(fixture("c16-tiny", c.raw));
        // The commands are accepted in each of these cases; the failure shows only in the result
        // word and in the absent layout.
        h.format();
        EXPECT_EQ(h.llfWord(), c.word) << c.name;
        EXPECT_FALSE(sim::c16::layout(*h.dev).present) << c.name;
    }
    Host before(fixture("c16-tiny"));
    EXPECT_EQ(before.llfWord(), 0) << "no LLF yet";
}

TEST(SimC16JobTest, TheSortJobLeavesItsResultAndRecordBlock) {
    Host h(fixture("c16-2ce"));
    Bytes option(512, 0);
    // The 0x21 is a mark to look for: it must turn up in byte 94 of both the result and the record
    // block's copy.
    option[0] = 0x21;
    option[6] = 2;
    option[13] = 1;
    ASSERT_TRUE(h.load(image("SIM:SORT1")));
    ASSERT_TRUE(h.option(option));
    ASSERT_TRUE(h.llf(parameters(128, 2)));
    ASSERT_LT(h.statusUntilRunOut(), 100);
    auto result = h.registers(0x1750);
    EXPECT_EQ(result[26] << 8 | result[27], 1024);
    EXPECT_EQ(result[74], 2);
    EXPECT_EQ(result[94], 0x21);
    // CE 0: factory 17, grown 40 (its erase fails), weak 60 (0x40 over ECC level 24); CE 1: 1030.
    EXPECT_EQ(result[0x100] << 8 | result[0x101], 3);
    EXPECT_EQ(result[0x102] << 8 | result[0x103], 1);
    // The weak block erased without an error, yet the sort marks it bad, so later steps avoid it
    // like one that failed.
    EXPECT_EQ(h.dev->nand().blockClass({0, 0, 60}), sim::BlockClass::GrownBad);
    // The record block: the highest good block of the first chip, addressed page by page.
    const std::uint32_t r = 1023 * 8 * 128;
    auto copy = h.page(r + 8);
    EXPECT_EQ(std::string(copy.begin() + 496, copy.begin() + 499), "COR");
    EXPECT_EQ(copy[94], 0x21);
    // Page 0 is read only for its extra bytes. The read of page 1 above has loaded its own, so
    // this one must come right before the register reads.
    h.page(r);
    EXPECT_EQ(h.registers(0x39E8)[2], 0x03);
    EXPECT_EQ(h.registers(0x39E8)[3], 0xFA);
}

TEST(SimC16JobTest, SortStatusCodesAndADeviceBusyForEver) {
    Host h(fixture("c16-tiny", {{"FAULT.SORT_STATUS", "0x4042"}, {"TIMING.SORT_POLLS", "forever"}}));
    ASSERT_TRUE(h.load(image("SIM:SORT2")));
    // No option block is sent here: C2 alone starts the sort.
    ASSERT_TRUE(h.llf(parameters()));
    for (int i = 0; i < 200; ++i) {
        auto r = h.status();
        ASSERT_TRUE(r.result.accepted()) << "poll " << i;
        ASSERT_EQ(r.data[8] << 8 | r.data[9], 0x4042);
        // A job that never ends must not claim 100 percent, or a host would take it for finished.
        ASSERT_LT(r.data[1], 100);
    }
    Host erase(fixture("c16-tiny", {{"TIMING.ERASE_BUSY_POLLS", "forever"}}));
    ASSERT_TRUE(erase.load(image("SIM:ERASE")));
    ASSERT_TRUE(erase.option(parameters()));
    EXPECT_EQ(erase.pollUntilDone(500), 500);
}

// A transport failure in the middle of the polls costs the job nothing (the attempt did not
// run); an unplug ends it: the replugged device powers on without it.
TEST(SimC16JobTest, FaultRulesHitTheJobPolls) {
    Host failing(fixture("c16-tiny"));
    ASSERT_TRUE(failing.load(image("SIM:ERASE")));
    ASSERT_TRUE(failing.option(parameters()));
    // The rule fails the second 0x25 only. The answers are then busy, lost, busy, busy, done,
    // which makes one lost and three busy.
    failing.dev->addFault(*sim::parseFaultRule("op=0x25 nth=2 count=1 action=fail", nullptr));
    int busy = 0, lost = 0;
    for (int i = 0; i < 10; ++i) {
        // The loop looks at the reply itself because busy() treats a failed command as the end of
        // the job and would stop at the lost poll.
        auto r = in(*failing.dev, cdb({0x25}), 512);
        if (!r.result.accepted()) ++lost;
        else if (r.data[0] == 0x55) ++busy;
        else break;
    }
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(busy, 3) << "the lost poll did not advance the job";

    Host pulled(fixture("c16-tiny"));
    // The device is formatted first so that a layout exists to survive. It is still there after
    // the unplug because the erase takes effect only when its polls have run out.
    pulled.format();
    ASSERT_TRUE(pulled.load(image("SIM:ERASE")));
    ASSERT_TRUE(pulled.option(parameters()));
    pulled.dev->addFault(*sim::parseFaultRule("op=0x25 nth=1 action=unplug", nullptr));
    EXPECT_EQ(in(*pulled.dev, cdb({0x25}), 512).result.status, platform::TransportStatus::Gone);
    pulled.dev->plug();
    EXPECT_FALSE(pulled.busy()) << "a power-on forgets the job";
    EXPECT_TRUE(sim::c16::layout(*pulled.dev).present) << "the erase never ran";
}

TEST(SimC16JobTest, LeavingTheCodeEndsARunningJobOrAbortsIt) {
    for (bool abort : {false, true}) {
        Host h(fixture("c16-tiny", {{"LLF.ABORT_ON_DF1", abort ? "1" : "0"}}));
        h.format();
        ASSERT_TRUE(h.load(image("SIM:ERASE")));
        ASSERT_TRUE(h.option(parameters()));
        // The job must be under way here, or leaving the code would have nothing to end or abort.
        ASSERT_TRUE(h.busy());
        ASSERT_TRUE(h.codeMode(1));
        // An aborted erase leaves the layout in place, a completed one removes it, so "present"
        // has to equal "abort".
        EXPECT_EQ(sim::c16::layout(*h.dev).present, abort) << "the erase ran to its end unless aborted";
        EXPECT_EQ(h.dev->countEvents(sim::event::kJobAborted), abort ? 1u : 0u);
        EXPECT_FALSE(h.busy());
    }
}

TEST(SimC16JobTest, TheUserFirmwareBootsFromAValidFdmBlock) {
    Host h(fixture("c16-tiny"));
    h.format();
    ASSERT_TRUE(none(*h.dev, cdb({0xCF})).good());
    EXPECT_EQ(h.lastLba(), 0u) << "no FDM yet: unformatted";
    EXPECT_EQ(h.dev->countEvents(sim::event::kNoValidFdm), 1u);

    struct Case {
        const char* name;
        bool first, firstGood, second;
        bool boots;
        // Counts the bad copies passed over on the way to a good one. When no copy is valid the
        // count stays 0, since that boot is reported by kNoValidFdm instead.
        std::size_t invalidCopies;
    };
    const Case cases[] = {
        {"both copies", true, true, true, true, 0},
        {"the second copy only", false, true, true, true, 1},
        {"a bad checksum and no other copy", true, false, false, false, 0},
    };
    for (const auto& c : cases) {
        Host d(fixture("c16-tiny"));
        d.format();
        d.writeRegister(0x39E8, 0x00);
        d.writeRegister(0x39EA, 0x03);
        // Blocks 11 and 12 are where the low-level format of this fixture puts the two copies.
        // Another bad block list would move them.
        if (c.first) writeFdm(d, 11, stampedFdm(c.firstGood));
        if (c.second) writeFdm(d, 12, stampedFdm());
        ASSERT_TRUE(none(*d.dev, cdb({0xCF})).good());
        // 8 sectors * 64 pages * 120 usable blocks are 61440 sectors, so the last address is
        // 61439.
        EXPECT_EQ(d.lastLba(), c.boots ? 8u * 64 * 120 - 1 : 0u) << c.name;
        EXPECT_EQ(d.dev->countEvents(sim::event::kFdmCopyInvalid), c.invalidCopies) << c.name;
    }

    // A produced device keeps its files across power cycles; a new LLF gives a new, zero store.
    Host p(fixture("c16-tiny"));
    p.format();
    writeFdm(p, 11, stampedFdm());
    writeFdm(p, 12, stampedFdm());
    ASSERT_TRUE(none(*p.dev, cdb({0xCF})).good());
    ASSERT_TRUE(out(*p.dev, write10(100, 1), Bytes(512, 0x77)).good());
    p.dev->powerCycle();
    EXPECT_EQ(in(*p.dev, read10(100, 1), 512).data, Bytes(512, 0x77));
    ASSERT_TRUE(p.load(image("SIM:ERASE")));
    ASSERT_TRUE(p.llf(parameters()));
    p.pollUntilDone();
    // One valid copy is enough to boot, so only block 11 is written again. The sector then reads
    // as zeros: neither the old 0x77 nor erased flash shows through.
    writeFdm(p, 11, stampedFdm());
    p.dev->powerCycle();
    EXPECT_EQ(in(*p.dev, read10(100, 1), 512).data, Bytes(512, 0x00));
}

// The expected counts are the nominal count times the sum of the deviations, rounded to the
// nearest whole number. One coarse step up gives 8650 * 1.03 = 8909.5, so 8910; four fine steps
// down give 8650 * 0.984 = 8511.6, so 8512.
TEST(SimC16RegisterTest, TheOscillatorCountsByItsTrimSetting) {
    struct Case {
        int k, f, v;
        std::uint16_t count;
    };
    // NOMINAL 8650 at k* 3, f* 4, v* 0x30; 3 % a coarse step, 0.4 % a fine step, 1 % per 16 of v.
    const Case cases[] = {
        {3, 4, 0x30, 8650}, {4, 4, 0x30, 8910}, {2, 4, 0x30, 8391}, {3, 0, 0x30, 8512}, {3, 7, 0x30, 8754}, {3, 4, 0x40, 8737},
    };
    Host h(fixture("c16-tiny"));
    for (const auto& c : cases) {
        // The coarse setting sits from bit 3 upwards and the other bits are kept at 0x41: a k of 3
        // gives 0x59.
        h.writeRegister(0x3D5A, std::uint8_t(c.k << 3 | 0x41));
        h.writeRegister(0x3D5C, std::uint8_t(c.f));
        h.writeRegister(0x3D2E, std::uint8_t(c.v));
        h.writeRegister(0x3E0A, 7);
        EXPECT_EQ(h.registers(0x3E0B)[0], 1) << "ready at once by default";
        auto count = h.registers(0x3E0C);
        EXPECT_EQ(count[0] << 8 | count[1], c.count) << c.k << " " << c.f << " " << c.v;
        // The counter is stopped before the next settings are written, so each round starts a
        // fresh count.
        h.writeRegister(0x3E0A, 0);
    }
    // A readyAt of -1 means that none of the ten reads below finds the counter ready.
    for (auto [polls, readyAt] : {std::pair<const char*, int>{"3", 3}, {"forever", -1}}) {
        Host slow(fixture("c16-tiny", {{"TIMING.OSC_READY_POLLS", polls}}));
        slow.writeRegister(0x3E0A, 7);
        int ready = -1;
        for (int i = 1; i <= 10 && ready < 0; ++i)
            if (slow.registers(0x3E0B)[0] == 1) ready = i;
        EXPECT_EQ(ready, readyAt) << polls;
    }
}

TEST(SimC16RegisterTest, RegistersLeftInRawAccessAndCodeSwapWritesDuringAJobAreReported) {
    Host h(fixture("c16-tiny"));
    // The register is left at 0x07 on purpose; starting a job in this state has to be reported
    // once.
    h.writeRegister(0x3923, 0x07);
    ASSERT_TRUE(h.load(image("SIM:ERASE")));
    ASSERT_TRUE(h.option(parameters()));
    EXPECT_EQ(h.dev->countEvents(sim::event::kRawAccessNotRestored), 1u);
    h.writeRegister(0x3804, 0xFF);
    EXPECT_EQ(h.dev->countEvents(sim::event::kCodeSwapDuringJob), 1u);
    // The job has to be over before the second write, which then must not raise the count.
    h.pollUntilDone();
    h.writeRegister(0x3805, 0xFF);
    EXPECT_EQ(h.dev->countEvents(sim::event::kCodeSwapDuringJob), 1u) << "no job runs any more";

    Bytes noTrailer = parameters();
    noTrailer[0x1FC] = 0;
    // The fixture has one chip, so a count of 4 contradicts it. Both faults in the block are only
    // logged, and the command still succeeds.
    noTrailer[0x1FF] = 4;
    ASSERT_TRUE(h.llf(noTrailer));
    EXPECT_EQ(h.dev->countEvents(sim::event::kParameterTrailer), 1u);
    EXPECT_EQ(h.dev->countEvents(sim::event::kChipLayoutDiffers), 1u);
}

TEST(SimC16LunViewTest, InformationBlockOneChoosesTheAreaTheHostSees) {
    sim::Profile p = fixture("c16-tiny");
    p.initialState = "formatted";
    p.capacity = 10000;
    Host h(p);
    // The sectors are written while addresses still cover the whole store. Each is filled with its
    // address / 100 + 1, so 0, 100 and 2000 hold 1, 2 and 21, and a later read shows which store
    // sector it reached.
    for (std::uint32_t lba : {0u, 100u, 2000u}) ASSERT_TRUE(out(*h.dev, write10(lba, 1), Bytes(512, std::uint8_t(lba / 100 + 1))).good());
    EXPECT_EQ(h.lastLba(), 9999u) << "the whole store before block 1";
    Bytes info(512, 0);
    info[0] = 0x05;
    info[1] = 0xFA;
    // Two areas are entered as start and length, high byte first: LUN0 from sector 100 with 1000
    // sectors, LUN1 from 2000 with 500. The last addresses are thus 999 and 499.
    putBe32(&info[61], 100);
    putBe32(&info[65], 1000);
    putBe32(&info[74], 2000);
    putBe32(&info[78], 500);
    ASSERT_TRUE(out(*h.dev, cdb({0xD3, 0, 0, 0, 0, 1}), info).good());
    EXPECT_EQ(h.lastLba(), 999u);
    EXPECT_EQ(in(*h.dev, read10(0, 1), 512).data, Bytes(512, 2)) << "LBA 0 is store sector 100";
    // Two sectors from address 999 run one past the end, so the read is refused with sense code
    // 0x21, address out of range, although the store goes on behind the area.
    EXPECT_EQ(in(*h.dev, read10(999, 2), 1024).asc(), 0x21) << "past LUN0 public";
    ASSERT_TRUE(out(*h.dev, cdb({0xD8, 0x04}), {}).good());
    EXPECT_EQ(h.lastLba(), 499u);
    EXPECT_EQ(in(*h.dev, read10(0, 1), 512).data, Bytes(512, 21)) << "LBA 0 of LUN1 is store sector 2000";
    h.dev->powerCycle();
    EXPECT_EQ(h.lastLba(), 999u) << "the view is volatile";
}

// Each case spoils one thing after a good format and looks for the matching finding. The finding
// is only a part of the message, so the rest of the wording may change.
TEST(SimC16AuditTest, TheCheckerCatchesWhatAFormatGotWrong) {
    struct Case {
        const char* name;
        std::function<void(Host&)> plant;
        const char* finding;
    };
    const Case cases[] = {
        {"a block that went bad after the format is free in the tables",
         [](Host& h) { h.dev->nand().markGrownBad({0, 0, 20}); }, "bad block 20 is free in the DBT"},
        {"the PBlock on a bad block", [](Host& h) { h.dev->nand().markGrownBad({0, 0, 10}); }, "the PBlock 10 lies on a bad block"},
        {"a LUN table past the capacity",
         [](Host& h) {
             Bytes info(512, 0);
             info[0] = 0x05;
             info[1] = 0xFA;
             // The start stays 0 and the length is 61441, one sector more than the capacity, which
             // is the smallest overrun.
             putBe32(&info[65], 8 * 64 * 120 + 1);
             out(*h.dev, cdb({0xD3, 0, 0, 0, 0, 1}), info);
         },
         "LUN0 ends at"},
    };
    for (const auto& c : cases) {
        Host h(fixture("c16-tiny"));
        h.format();
        // The audit must pass before the damage is done, or the finding could come from the format
        // itself.
        ASSERT_TRUE(sim::c16::audit(*h.dev).clean) << c.name;
        c.plant(h);
        auto a = sim::c16::audit(*h.dev);
        EXPECT_FALSE(a.clean) << c.name;
        bool found = false;
        for (const auto& f : a.findings) found |= f.find(c.finding) != std::string::npos;
        EXPECT_TRUE(found) << c.name << ": " << (a.findings.empty() ? "" : a.findings[0]);
    }
    Host other(fixture("c16-tiny", {{"LLF.MAKER_SIGNATURE", "ANOTHER"}}));
    other.format();
    const auto sb = other.page(8 * 8 * 64);
    EXPECT_EQ(std::string(sb.begin() + 227, sb.begin() + 234), "ANOTHER") << "the maker signature is a setting";
    Host blank(fixture("c16-tiny"));
    EXPECT_FALSE(sim::c16::audit(*blank.dev).clean) << "no format at all";
}

// A hand-written run of the production's commands: download, erase, sort, low-level format,
// FDM, restart. The device the checker passes answers READ CAPACITY with S x ppb x U.
TEST(SimC16JobTest, AHandWrittenProductionLeavesADeviceTheCheckerPasses) {
    Host h(fixture("c16-tiny"));
    ASSERT_TRUE(h.load(image("SIM:SORT1")));
    ASSERT_TRUE(h.option(Bytes(512, 0)));
    ASSERT_TRUE(h.llf(parameters()));
    ASSERT_LT(h.statusUntilRunOut(), 100);
    // The format loads the erase image itself, replacing the sort code. It must come before the
    // FDM writes, because its erase would wipe them.
    h.format();
    writeFdm(h, 11, stampedFdm());
    writeFdm(h, 12, stampedFdm());
    h.dev->powerCycle();
    EXPECT_EQ(h.lastLba(), 8u * 64 * 120 - 1);
    auto a = sim::c16::audit(*h.dev);
    EXPECT_TRUE(a.clean) << (a.findings.empty() ? "" : a.findings[0]);
    // No page may be programmed twice without an erase between, so this also checks the order of
    // the steps above.
    EXPECT_EQ(h.dev->countEvents(sim::event::kOverprogram), 0u);
}

}  // namespace
