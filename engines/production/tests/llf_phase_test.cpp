// The low-level-format phase after the erasing phase on a simulated CV4416A: the result word,
// the status polls with their progress, the system block found in the PBlock's tables, and a
// failure of each kind (an unreadable table included) ending with its code.
#include "engines/production/llf_phase.h"

#include <gtest/gtest.h>

#include "engines/production/erasing_phase.h"
#include "production_test_support.h"
#include "sim/c16_firmware.h"

namespace {

using production::TProductionLlfing;
using production_test::addFault;
using production_test::C16Line;
using production_test::PhaseRig;

// Erases the line's device as the pipeline does, then runs the low-level format on it.
struct LlfRun {
    explicit LlfRun(C16Line& line) {
        erasingRig.bind(erasing, line);
        erasing.setBusyPollLimit(20);
        rig.bind(phase, line);
        phase.setBusyPollLimit(20);
    }
    ~LlfRun() { erasing.closeVolume(); }
    bool erase() {
        if (erasing.run() != 0) return false;
        production::LlfParameterBlock block;
        block.parameters = erasing.result().parameters;
        phase.setParameters(block);
        return true;
    }
    int run() { return result = phase.run(); }
    production::TProductionErasing erasing;
    PhaseRig erasingRig;
    TProductionLlfing phase;
    PhaseRig rig;
    int result = -1;
};

std::vector<long> pollProgress(const PhaseRig& rig) {
    std::vector<long> out;
    for (const auto& [status, progress] : rig.progress())
        if (progress > 16 && progress < 52) out.push_back(progress);
    return out;
}

TEST(LlfPhaseTest, FormatsAndFindsTheSystemBlockInItsTables) {
    C16Line line;
    LlfRun l(line);
    ASSERT_TRUE(l.erase());
    ASSERT_EQ(l.run(), 0) << l.phase.getStatus();
    EXPECT_TRUE(l.rig.posted(production::kWmPhaseDone));
    const sim::c16::Layout layout = sim::c16::layout(line.device());
    ASSERT_TRUE(layout.present);
    const std::uint32_t blockSectors = layout.superPage * layout.pagesPerBlock;
    EXPECT_EQ(l.phase.result().systemBlockAddress, layout.systemBlock * blockSectors);
    EXPECT_EQ(l.phase.result().pBlockAddress, layout.pBlock * blockSectors);
    EXPECT_EQ(l.phase.getCeCount(), 1);
    EXPECT_EQ(l.phase.getSecondChannel(), 0);
    EXPECT_TRUE(sim::c16::audit(line.device()).clean);
    EXPECT_EQ(line.logLines("[Production Port: 1]verify RBT: ok"), 1);
}

TEST(LlfPhaseTest, ResultWord) {
    struct Case {
        const char* word;  // the device's failure word; null: the format succeeds
        int result;
        const char* log;
    } cases[] = {
        {nullptr, 0, "llf result: ok"},
        {"0x6566", 1403, "llf result: fail[6566]"},
        {"0x0567", 1403, "llf result: fail[567]"},
    };
    for (const auto& c : cases) {
        C16Line line("c16-tiny", [&](sim::Profile& p) {
            if (!c.word) return;
            p.raw.set("LLF", "FAIL", "1");
            p.raw.set("LLF", "RESULT_WORD_FAIL", c.word);
        });
        LlfRun l(line);
        ASSERT_TRUE(l.erase());
        EXPECT_EQ(l.run(), c.result) << c.log;
        EXPECT_EQ(line.logLines(c.log), 1) << c.log;
    }
}

TEST(LlfPhaseTest, StatusPolls) {
    struct Case {
        const char* name;
        const char* busyPolls;
        int failPoll;
        int stopAtQuery;
        int result;
        std::vector<long> progress;
    } cases[] = {
        {"finished at once", "0", 0, 0, 0, {32}},
        {"busy three polls", "3", 0, 0, 0, {32, 36, 40, 44}},
        {"progress stays below the result step", "7", 0, 0, 0, {32, 36, 40, 44, 48, 48, 48, 48}},
        {"transport failure", "3", 2, 0, 1402, {32, 36}},
        // 20 busy polls, then the give-up message at the same progress.
        {"busy for ever", "forever", 0, 0, 1402, {32, 36, 40, 44, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48}},
        {"stop while busy", "forever", 0, 4, 900, {32, 36}},
    };
    for (const auto& c : cases) {
        C16Line line("c16-tiny", [&](sim::Profile& p) { p.raw.set("TIMING", "LLF_BUSY_POLLS", c.busyPolls); });
        LlfRun l(line);
        ASSERT_TRUE(l.erase());
        if (c.failPoll) addFault(line.device(), 0x25, std::uint64_t(c.failPoll));
        l.rig.window.stopAtQuery = c.stopAtQuery;
        EXPECT_EQ(l.run(), c.result) << c.name;
        std::vector<long> polls = pollProgress(l.rig);
        if (c.stopAtQuery) polls.pop_back();  // the stop's own message repeats the last progress
        EXPECT_EQ(polls, c.progress) << c.name;
        if (c.result != 0) {
            EXPECT_FALSE(l.rig.posted(production::kWmPhaseDone)) << c.name;
        }
    }
}

TEST(LlfPhaseTest, EveryRunCountsItsOwnPolls) {
    C16Line line;
    LlfRun l(line);
    ASSERT_TRUE(l.erase());
    ASSERT_EQ(l.run(), 0);
    l.rig.window.posted.clear();
    ASSERT_TRUE(l.erase());
    ASSERT_EQ(l.run(), 0);
    EXPECT_EQ(pollProgress(l.rig).front(), 32);
}

TEST(LlfPhaseTest, EachFailureEndsWithItsCode) {
    // With a job that is never busy the stop queries come after: 1 initial llf, 2 llf command,
    // 3 status, 4 result, 5 SBlock, 6 PBlock, 7 DBT; a fault set at query n hits the next step.
    struct Case {
        const char* name;
        int query;  // 0: before the run
        std::uint8_t opcode;
        std::uint64_t attempts;
        int result;
    } cases[] = {
        {"format command refused", 0, 0xC2, 10, 1401},
        {"result word unreadable", 3, 0xD0, 10, 1403},
        {"register pages unreadable", 4, 0xC0, 10, 1404},
        {"system block page unreadable twice", 4, 0xC4, 20, 1404},
        {"PBlock page unreadable", 5, 0xC4, 10, 1405},
        {"DBT page unreadable", 6, 0xC4, 10, 1406},
        // A zeroed buffer would pass the RBT check: an unreadable table fails it.
        {"RBT page unreadable", 7, 0xC4, 10, 1407},
    };
    for (const auto& c : cases) {
        C16Line line("c16-tiny", [](sim::Profile& p) { p.raw.set("TIMING", "LLF_BUSY_POLLS", "0"); });
        LlfRun l(line);
        ASSERT_TRUE(l.erase());
        auto inject = [&] { addFault(line.device(), c.opcode, 1, c.attempts); };
        if (c.query == 0) inject();
        l.rig.window.onQuery = [&](int n) {
            if (n == c.query) inject();
        };
        EXPECT_EQ(l.run(), c.result) << c.name;
        EXPECT_EQ(l.phase.getStatus(), c.result) << c.name;
        EXPECT_EQ(l.rig.progress().back().first, unsigned(c.result)) << c.name;
        EXPECT_FALSE(l.rig.posted(production::kWmPhaseDone)) << c.name;
    }
}

TEST(LlfPhaseTest, SystemBlockAddressOfTheRegisterPages) {
    std::uint8_t p[512] = {}, q[512] = {};
    p[2] = 0x00, p[3] = 0x08;  // block 8
    q[98] = 8;                 // page step
    q[159] = 0x00, q[160] = 64;
    std::uint32_t address = 0;
    ASSERT_TRUE(TProductionLlfing::systemBlockAddress(p, q, 0, 0, address));
    EXPECT_EQ(address, 8u * 64 * 8);
    // Offset terms: channel x byte 8 (doubled by parameter bit 4) + byte 81 x byte 6, mod 256.
    p[8] = 3, p[6] = 200, q[81] = 2;
    ASSERT_TRUE(TProductionLlfing::systemBlockAddress(p, q, 1, 0x10, address));
    EXPECT_EQ(address, 8u * 64 * 8 + (6 + 400) % 256);
    // A product beyond 32 bits is refused, never wrapped.
    p[2] = 0xFF, p[3] = 0xFF, q[98] = 0xFF, q[159] = 0xFF, q[160] = 0xFF;
    EXPECT_FALSE(TProductionLlfing::systemBlockAddress(p, q, 0, 0, address));
}

}  // namespace
