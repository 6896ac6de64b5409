// The sorting phase on a simulated CV4416A: both code banks run, the status polls until the
// code has run out, the result read from the controller; the controller's error bytes and the
// result arithmetic as tables; and what must never happen: an erase under an unsupported mode,
// a result of an earlier device, a guessed chip count.
#include "engines/production/sorting_phase.h"

#include <gtest/gtest.h>

#include "controller/device_session.h"
#include "production_test_support.h"

namespace {

using production::TProductionSorting;
using production::TSortingResult;
using production_test::addFault;
using production_test::C16Line;
using production_test::PhaseRig;

struct SortingRun {
    explicit SortingRun(C16Line& line, std::int32_t mode = 1) {
        rig.bind(phase, line);
        phase.setBusyPollLimit(20);
        production::TSortParameters p;
        p.sortParameter4 = mode;
        phase.setParameters(p);
    }
    int run() { return phase.run(); }
    TProductionSorting phase;
    PhaseRig rig;
};

std::size_t commandsOf(C16Line& line, std::uint8_t opcode) {
    std::size_t n = 0;
    for (const auto& e : line.device().log()) n += e.opcode() == opcode;
    return n;
}

TEST(SortingStatusTest, ErrorBytesGiveTheStatus) {
    const struct {
        std::uint8_t b8, b9;
        std::uint16_t status;
    } cases[] = {{0x10, 0x00, 1012}, {0x20, 0x33, 1013}, {0x30, 0x01, 1014}, {0x40, 0x41, 1016},
                 {0x40, 0x42, 1017}, {0x40, 0x00, 1015}, {0x50, 0xFF, 1018}, {0x60, 0x07, 1019},
                 {0x00, 0x07, 7},    {0x70, 0x01, 0x7001}};
    for (const auto& c : cases)
        EXPECT_EQ(TProductionSorting::sortingErrorStatus(c.b8, c.b9), c.status) << std::hex << int(c.b8) << int(c.b9);
}

TEST(SortingResultTest, CountsAndSharesOfTheResultBlock) {
    struct Case {
        const char* name;
        std::uint16_t blocksPerCe;
        int ce;
        std::uint16_t bad[4];  // first count of each group
        std::uint8_t sortedMode;
        int flashType;
        std::int32_t sortMode;
        bool blocks;
        float good, good2, good3, good4;
    } cases[] = {
        {"plain", 2048, 2, {96, 0, 0, 0}, 0, 2, 1, true, 97.65625f, 0, 0, 0},
        {"half in mode 1", 2048, 2, {96, 0, 0, 0}, 1, 2, 1, true, 48.828125f, 0, 0, 0},
        {"a third in mode 1 of type 3", 4096, 1, {0, 0, 0, 0}, 1, 3, 1, true, float(100.0 / 3), 0, 0, 0},
        {"mode 2 extras", 4096, 1, {0, 1024, 2048, 0}, 0, 2, 2, true, 100, 37.5f, 50, 0},
        {"mode 2 extras of type 3", 4096, 1, {0, 1024, 2048, 0}, 0, 3, 2, true, 100, 25, float(100.0 / 3), 100},
        {"more bad than blocks leaves none", 100, 1, {200, 0, 0, 0}, 0, 2, 1, true, 0, 0, 0, 0},
        {"no blocks", 0, 1, {0, 0, 0, 0}, 0, 2, 1, false, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        std::uint8_t block[512] = {};
        block[26] = std::uint8_t(c.blocksPerCe >> 8), block[27] = std::uint8_t(c.blocksPerCe);
        for (int g = 0; g < 4; ++g) {
            block[0x100 + 16 * g] = std::uint8_t(c.bad[g] >> 8);
            block[0x101 + 16 * g] = std::uint8_t(c.bad[g]);
        }
        block[0x103] = 0;  // the counts of the other chips add up
        block[74] = c.sortedMode;
        block[94] = 0x5A;
        TSortingResult r{};
        EXPECT_EQ(TProductionSorting::fillResult(r, block, c.ce, c.flashType, c.sortMode), c.blocks) << c.name;
        EXPECT_EQ(r.totalBlocks, c.ce * c.blocksPerCe) << c.name;
        EXPECT_EQ(r.badBlocks, c.bad[0]) << c.name;
        EXPECT_EQ(r.sortOption, 0x5A) << c.name;
        EXPECT_FLOAT_EQ(r.goodPercent, c.good) << c.name;
        EXPECT_FLOAT_EQ(r.goodPercent2, c.good2) << c.name;
        EXPECT_FLOAT_EQ(r.goodPercent3, c.good3) << c.name;
        EXPECT_FLOAT_EQ(r.goodPercent4, c.good4) << c.name;
    }
    // Eight counts per group are summed.
    std::uint8_t block[512] = {};
    block[27] = 100;
    for (int i = 0; i < 8; ++i) block[0x101 + 2 * i] = 1;
    TSortingResult r{};
    TProductionSorting::fillResult(r, block, 1, 2, 1);
    EXPECT_EQ(r.badBlocks, 8);
}

TEST(SortingPhaseTest, SortsTheDeviceAndReadsItsResult) {
    C16Line line;
    SortingRun s(line, 2);
    ASSERT_EQ(s.run(), 0) << s.phase.getStatus();
    EXPECT_TRUE(s.rig.posted(production::kWmPhaseDone));
    const TSortingResult& r = s.phase.result();
    EXPECT_TRUE(r.usable());
    EXPECT_EQ(r.sectorsPerPage, line.profile().sectorsPerPage);
    EXPECT_EQ(r.pagesPerBlock, line.profile().pagesPerBlock);
    EXPECT_EQ(r.totalBlocks, 128);
    EXPECT_EQ(r.badBlocks, 2) << "the two factory-bad blocks";
    EXPECT_EQ(r.sortedMode, 2);
    EXPECT_FLOAT_EQ(r.goodPercent, 126.0f / 128 * 100);
    EXPECT_EQ(commandsOf(line, 0xC2), 2u) << "one format per code bank";
    // The polls carry the code's progress, then the code runs out.
    EXPECT_EQ(line.logLines("CodeBank has run out."), 1);
    EXPECT_EQ(s.rig.progress().back(), (std::pair<unsigned, long>{0, 100}));
}

TEST(SortingPhaseTest, AnUnsupportedModeErasesNothing) {
    for (std::int32_t mode : {0, 4, 0x14, -1}) {
        C16Line line;
        SortingRun s(line, mode);
        EXPECT_EQ(s.run(), 1004) << mode;
        EXPECT_EQ(s.phase.getStatus(), 1004) << mode;
        EXPECT_EQ(commandsOf(line, 0xC6), 0u) << mode;
        EXPECT_EQ(commandsOf(line, 0xDE), 0u) << mode;
    }
}

TEST(SortingPhaseTest, AnUnknownChipCountIsRefusedBeforeTheErase) {
    C16Line line;
    line.session().setCeCount(-1);
    addFault(line.device(), 0xC8, 1, 0);  // the flash-ID table unreadable: nothing to count from
    SortingRun s(line);
    EXPECT_EQ(s.run(), 1000);
    EXPECT_EQ(commandsOf(line, 0xC6), 0u);
}

TEST(SortingPhaseTest, ANewRunNeverHandsOutTheLastDevicesResult) {
    C16Line line;
    SortingRun s(line);
    ASSERT_EQ(s.run(), 0);
    ASSERT_TRUE(s.phase.result().usable());
    // The next device is pulled during the run.
    s.rig.window.queries = 0;
    s.rig.window.onQuery = [&](int n) {
        if (n == 3) line.device().unplug();
    };
    EXPECT_NE(s.run(), 0);
    EXPECT_FALSE(s.phase.result().usable());
    EXPECT_EQ(s.phase.result().totalBlocks, 0);
}

TEST(SortingPhaseTest, EachFailureEndsWithItsCode) {
    struct Case {
        const char* name;
        std::function<void(sim::Profile&)> tweak;
        std::uint8_t opcode;  // refused from its nth attempt (0: none)
        std::uint64_t nth;
        int result;
        std::uint16_t status;
        int query = 0;  // the stop query at which the fault is set (0: before the run)
    } cases[] = {
        // The failure without a status of its own still reaches the window with the run's code.
        {"flash list beyond the matches", nullptr, 0, 0, 1000, 1000},
        {"code-swap write refused", nullptr, 0xC1, 1, 1003, 34},
        {"code mode 1 refused", nullptr, 0xDF, 1, 1005, 1005},
        {"code download refused", nullptr, 0xDE, 1, 1006, 1006},
        {"code mode 0 refused", nullptr, 0xDF, 2, 1007, 1007},
        {"option block refused", nullptr, 0xC6, 1, 1008, 1008},
        {"format refused", nullptr, 0xC2, 1, 1010, 1010},
        {"controller reports 40 42", [](sim::Profile& p) { p.raw.set("FAULT", "SORT_STATUS", "0x4042"); }, 0, 0, 1011,
         1017},
        {"controller reports 00 07", [](sim::Profile& p) { p.raw.set("FAULT", "SORT_STATUS", "0x0007"); }, 0, 0, 1011, 7},
        {"sorting never ends", [](sim::Profile& p) { p.raw.set("TIMING", "SORT_POLLS", "forever"); }, 0, 0, 1011, 1011},
        // 13 queries before steps, one before the first poll, one after each of the five
        // running polls: the result read follows the poll that finds the code run out.
        {"result unreadable", nullptr, 0xC0, 1, 1, 34, 19},
    };
    for (const auto& c : cases) {
        C16Line line("c16-tiny", c.tweak);
        SortingRun s(line);
        if (c.result == 1000) {
            production::TSortParameters p;
            p.entryIndex = 3;
            p.sortParameter4 = 1;
            s.phase.setParameters(p);
        }
        if (c.opcode && c.query == 0) addFault(line.device(), c.opcode, c.nth);
        s.rig.window.onQuery = [&](int n) {
            if (c.opcode && n == c.query) addFault(line.device(), c.opcode, c.nth);
        };
        EXPECT_EQ(s.run(), c.result) << c.name;
        EXPECT_EQ(s.phase.getStatus(), c.status) << c.name;
        EXPECT_FALSE(s.rig.posted(production::kWmPhaseDone)) << c.name;
        EXPECT_FALSE(s.phase.result().usable()) << c.name;
    }
}

TEST(SortingPhaseTest, StopWhilePolling) {
    C16Line line("c16-tiny", [](sim::Profile& p) { p.raw.set("TIMING", "SORT_POLLS", "forever"); });
    SortingRun s(line);
    // 14 steps ask before 13 of them and before the first poll; the third poll's query stops.
    s.rig.window.stopAtQuery = 16;
    EXPECT_EQ(s.run(), 900);
    EXPECT_EQ(s.phase.getStatus(), 900);
    EXPECT_EQ(s.phase.getState(), production::TProduction::kFailed);
    EXPECT_FALSE(s.rig.posted(production::kWmPhaseDone));
}

}  // namespace
