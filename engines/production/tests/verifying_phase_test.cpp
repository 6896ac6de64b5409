// The verifying phase: the tested range of each configuration, progress within 0..100, and runs
// on a formatted simulated CV4416A in which every sector of the range is written once per round,
// compared, and left zero, with a failure of each kind ending with its code.
#include "engines/production/verifying_phase.h"

#include <gtest/gtest.h>

#include "config/corvane_config_production.h"
#include "controller/device_session.h"
#include "production_test_support.h"

namespace {

using production::TProductionVerifying;
using production_test::addFault;
using production_test::C16Line;
using production_test::PhaseRig;

// Catalog 0 takes loops as the number of rounds and ends 240 below the last LBA: 7864319 - 240 =
// 7864079. Catalog 1 takes loops as a percentage and runs one round: 10 percent of 1000000 is
// 100000, less 240 is 99760. When the share lies below the start it is added to it: 300000 +
// 250000 - 240 = 549760. Zero loops is accepted as a round count but not as a percentage.
TEST(VerifyRangeTest, RoundsAndEndOfEachConfiguration) {
    struct Case {
        std::int32_t catalog, loops;
        std::uint32_t lastLba, startLba;
        bool ok;
        std::uint32_t rounds, endLba;
    } cases[] = {
        {0, 2, 7864319, 8194, true, 2, 7864079},
        {1, 10, 1000000, 8194, true, 1, 99760},
        // A share below the first LBA is taken from there.
        {1, 25, 1000000, 300000, true, 1, 549760},
        // 0.01 as a single-precision factor lies just below 0.01.
        {1, 1, 1000000, 8194, true, 1, 9759},
        {1, 100, 1000000, 8194, true, 1, 999760},
        {0, 0, 1000000, 8194, true, 0, 999760},
        {0, 1, 239, 0, false, 0, 0},
        {0, -1, 1000000, 8194, false, 0, 0},
        {1, 0, 1000000, 8194, false, 0, 0},
        {1, 101, 1000000, 8194, false, 0, 0},
        {1, -5, 1000000, 8194, false, 0, 0},
    };
    for (const auto& c : cases) {
        TProductionVerifying::Range r;
        EXPECT_EQ(TProductionVerifying::computeRange(c.lastLba, c.startLba, c.catalog, c.loops, r), c.ok)
            << c.catalog << "/" << c.loops;
        // A refused configuration promises nothing about the range, so its fields are not
        // compared.
        if (!c.ok) continue;
        EXPECT_EQ(r.rounds, c.rounds) << c.catalog << "/" << c.loops;
        EXPECT_EQ(r.endLba, c.endLba) << c.catalog << "/" << c.loops;
    }
}

// The first argument is where the half begins, and a pass adds up to 50 to it: 500 of 1000 gives
// 25, or 75 in the second half. Going past the total stops at the end of the half, and a total of
// zero adds nothing instead of dividing by it.
TEST(VerifyRangeTest, ProgressStaysWithinItsHalf) {
    EXPECT_EQ(TProductionVerifying::passProgress(0, 0, 1000), 0);
    EXPECT_EQ(TProductionVerifying::passProgress(0, 500, 1000), 25);
    EXPECT_EQ(TProductionVerifying::passProgress(50, 500, 1000), 75);
    EXPECT_EQ(TProductionVerifying::passProgress(50, 1000, 1000), 100);
    EXPECT_EQ(TProductionVerifying::passProgress(50, 5000, 1000), 100);
    EXPECT_EQ(TProductionVerifying::passProgress(0, 0, 0), 0);
}

class VerifyingRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(production_test::eraseFormatAndBoot(line));
        rig.bind(phase, line);
        TScsiIo& io = line.controller();
        std::uint32_t blockLength = 0;
        // Read after the format and boot, since the range below is laid out from the end of that
        // drive.
        ASSERT_TRUE(io.readCapacity(&lastLba, &blockLength));
        // A small range at the end of the drive: 1999 sectors.
        phase.setStartLba(lastLba - 2000);
        production().setBurnInCatalog(0);
        production().setLoops(2);
    }
    TCorvaneConfigProduction& production() { return *line.config().getProduction(); }
    std::size_t commandsOf(std::uint8_t opcode) {
        std::size_t n = 0;
        // Counts refused commands as well, and everything since the log was last cleared, so tests
        // clear it just before the run.
        for (const auto& e : line.device().log()) n += e.opcode() == opcode;
        return n;
    }

    // Declared before the phase and the rig so that it is destroyed after them; the phase is bound
    // to its session and configuration.
    C16Line line;
    TProductionVerifying phase;
    PhaseRig rig;
    std::uint32_t lastLba = 0;
};

TEST_F(VerifyingRunTest, WritesEachSectorOncePerRoundAndLeavesZeros) {
    TScsiIo& io = line.controller();
    std::vector<std::uint8_t> marker(512, 0xA5), sector(512);
    // Marks the sector on each side of the range, lastLba - 2000 to lastLba - 2, so a window that
    // starts early or runs long overwrites a marker.
    ASSERT_TRUE(io.write10(lastLba - 2001, marker.data(), 512));
    ASSERT_TRUE(io.write10(lastLba - 1, marker.data(), 512));
    line.device().clearLog();
    ASSERT_EQ(phase.run(), 0) << phase.getStatus();
    EXPECT_EQ(phase.getRounds(), 2u);
    EXPECT_EQ(phase.getEndLba(), lastLba - 240);
    // 1999 sectors in windows of 240: 9 windows, two rounds of compare, two of zeros.
    EXPECT_EQ(commandsOf(0x2A), 4u * 9);
    // Eight windows of 240 cover 1920 sectors and the ninth takes the last 79. Only the compare
    // passes read back, which is why the zeros are checked by the test's own read below.
    EXPECT_EQ(commandsOf(0x28), 2u * 9);
    std::vector<std::uint8_t> range(1999 * 512);
    ASSERT_TRUE(io.read10(lastLba - 2000, range.data(), std::uint32_t(range.size())));
    EXPECT_TRUE(std::all_of(range.begin(), range.end(), [](std::uint8_t b) { return b == 0; }));
    for (std::uint32_t outside : {lastLba - 2001, lastLba - 1}) {
        ASSERT_TRUE(io.read10(outside, sector.data(), 512));
        EXPECT_EQ(sector, marker) << outside;
    }
    // Starts below zero so that a first progress of 0 passes. The value may repeat but must not
    // fall, not even when a new round begins.
    long last = -1;
    for (const auto& [status, progress] : rig.progress()) {
        EXPECT_EQ(status, 0u);
        EXPECT_GE(progress, last);
        EXPECT_LE(progress, 100);
        last = progress;
    }
    EXPECT_EQ(last, 100);
    EXPECT_TRUE(rig.posted(production::kWmPhaseDone));
}

TEST_F(VerifyingRunTest, AMismatchInTheFirstRoundFailsThoughTheSecondPasses) {
    // The first read back is refused by the drive: the round ends, the next one runs whole.
    addFault(line.device(), 0x28, 1, 1, sim::FaultAction::Check);
    line.device().clearLog();
    EXPECT_EQ(phase.run(), 2001);
    // One refused read ends the first round, then the second round makes its nine. The clean
    // second round must not replace the 2001 of the first.
    EXPECT_EQ(commandsOf(0x28), 1u + 9);
    EXPECT_FALSE(rig.posted(production::kWmPhaseDone));
    EXPECT_EQ(rig.progress().back().first, 2001u);
}

TEST_F(VerifyingRunTest, EachFailureEndsWithItsCode) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int result;
    } cases[] = {
        {"READ CAPACITY fails", [&] { addFault(line.device(), 0x25, 1); }, 2000},
        {"LOOPS below zero", [&] { production().setLoops(-1); }, 2000},
        {"a percentage above 100", [&] { production().setBurnInCatalog(1), production().setLoops(101); }, 2000},
        {"no device session", [&] { phase.setDeviceSession(nullptr); }, 2000},
        {"a zero write refused", [&] {
             // Armed at the second stop query, once the compare pass is over. Set before the run,
             // the fault would hit the first pattern write and the zero pass would not be what
             // fails.
             rig.window.onQuery = [&](int n) {
                 if (n == 2) addFault(line.device(), 0x2A, 1, 1, sim::FaultAction::Check);
             };
         },
         2002},
        {"stopped before the compare", [&] { rig.window.stopAtQuery = 1; }, 900},
    };
    for (const auto& c : cases) {
        // The cases share one device, phase and configuration, so faults, hooks, recorded
        // messages, query count and settings are all put back before the next one is arranged. A
        // leftover fault or stop query would end a later case with the wrong code.
        line.device().clearFaults();
        rig = PhaseRig{};
        rig.bind(phase, line);
        production().setBurnInCatalog(0);
        production().setLoops(1);
        c.arrange();
        EXPECT_EQ(phase.run(), c.result) << c.name;
        EXPECT_EQ(phase.getStatus(), c.result) << c.name;
        EXPECT_FALSE(rig.posted(production::kWmPhaseDone)) << c.name;
        phase.setDeviceSession(&line.session());
    }
}

}  // namespace
