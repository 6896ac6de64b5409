// The erasing phase on a simulated CV4416A: the oscillator trim, the erase polling (busy, a
// transport failure, a stop, a device busy for ever), the drive held for the pipeline, the
// clean check after the erase, and a failure of each kind ending with its code.
#include "engines/production/erasing_phase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "controller/device_session.h"
#include "engines/production/volume_control.h"
#include "production_test_support.h"
#include "sim/c16_firmware.h"

namespace {

using production::TProductionErasing;
using production_test::addFault;
using production_test::C16Line;
using production_test::PhaseRig;

// Binds a phase to a rig and a line but does not run it, so a test can still change parameters,
// faults or the window before calling run().
struct ErasingRun {
    explicit ErasingRun(C16Line& line) {
        rig.bind(phase, line);
        // A small limit keeps the busy-for-ever case short: it gives up at the 21st poll.
        phase.setBusyPollLimit(20);
    }
    int run() { return result = phase.run(); }
    TProductionErasing phase;
    PhaseRig rig;
    int result = -1;
};

// Each erase poll reports progress 84, so counting those messages counts the polls. Repeats are
// expected here, and the comparison adds 1 or 0.
int countPolls(const PhaseRig& rig) {
    int n = 0;
    for (const auto& [status, progress] : rig.progress()) n += progress == 84;
    return n;
}

// The window is the target plus and minus 2 percent and the stored limits plus and minus 4
// percent, with fractions dropped. For factor 1 the target is 135: 132.3 and 137.7 become 132 and
// 137, 140.4 and 129.6 become 140 and 129.
TEST(OscArithmeticTest, WindowAndStoredLimitsOfTheFactor) {
    struct Case {
        std::uint8_t factor;
        std::uint32_t target, low, high, upper, lower;
    } cases[] = {
        // The single-precision factors make hi 8822 (not 8823), 8995 and 8303.
        {64, 8650, 8477, 8822, 8995, 8303},
        {1, 135, 132, 137, 140, 129},
        {255, 34467, 33777, 35156, 35845, 33088},
    };
    for (const auto& c : cases) {
        const auto t = TProductionErasing::oscTarget(c.factor);
        EXPECT_EQ(t.target, c.target) << int(c.factor);
        EXPECT_EQ(t.low, c.low) << int(c.factor);
        EXPECT_EQ(t.high, c.high) << int(c.factor);
        EXPECT_EQ(t.upper, c.upper) << int(c.factor);
        EXPECT_EQ(t.lower, c.lower) << int(c.factor);
    }
    EXPECT_EQ(TProductionErasing::oscTiming(8650), 68u);
    EXPECT_EQ(TProductionErasing::oscTiming(65535), 520u);
    // The fraction is dropped here too, so a tiny count gives 0 rather than 1.
    EXPECT_EQ(TProductionErasing::oscTiming(1), 0u);
}

TEST(ErasingPhaseTest, ErasesTheFlashTrimsTheOscillatorAndHoldsTheDrive) {
    C16Line line;
    // Gives the drive an old format, without which the check that the erase removed it would prove
    // nothing.
    line.format();
    ErasingRun e(line);
    ASSERT_EQ(e.run(), 0) << e.phase.getStatus();
    EXPECT_EQ(e.phase.getState(), production::TProduction::kDone);
    EXPECT_TRUE(e.rig.posted(production::kWmPhaseDone));
    // The profile's ideal setting (k 3, f 4, v 0x30) measures exactly the target.
    const auto& b = e.phase.result().parameters;
    EXPECT_EQ((b[0x99] >> 3) & 7, 3);
    EXPECT_EQ(b[0x9B], 4);
    EXPECT_EQ(b[0x75], 0x30);
    // The four big-endian words are those of factor 64 in the arithmetic test above: target 8650,
    // upper limit 8995, lower limit 8303 and timing 68.
    EXPECT_EQ(production::getBe16(&b[0xA0]), 8650);
    EXPECT_EQ(production::getBe16(&b[0xA2]), 8995);
    EXPECT_EQ(production::getBe16(&b[0xA4]), 8303);
    EXPECT_EQ(production::getBe16(&b[0xCA]), 68);
    EXPECT_EQ(b[0x180], 4);
    EXPECT_EQ(b[0x1FF], 1) << "CE count";
    EXPECT_EQ(b[0x1FD], 0) << "second-channel flag";
    EXPECT_FALSE(sim::c16::layout(line.device()).present) << "the erase took the old format away";
    // The drive stays held for the later phases until the owner lets it go.
    ASSERT_TRUE(e.phase.result().volume);
    EXPECT_TRUE(e.phase.result().volume->locked());
    std::string error;
    // A second handle on the same drive can be opened while the phase holds it, but its lock is
    // refused until closeVolume() lets go.
    auto other = production::systemVolumeControl().open(line.name(), &error);
    ASSERT_TRUE(other) << error;
    EXPECT_FALSE(other->lock(&error));
    e.phase.closeVolume();
    EXPECT_TRUE(other->lock(&error)) << error;
    other.reset();
    EXPECT_EQ(line.logLines("[Production Port: 1]erase status: finish"), 1);
    EXPECT_EQ(line.logLines("[Production Port: 1]load code bank: "), 1);
    // Progress of every step rises to 100 with status 0.
    long last = -1;
    for (const auto& [status, progress] : e.rig.progress()) {
        EXPECT_EQ(status, 0u);
        EXPECT_GE(progress, last);
        last = progress;
    }
    EXPECT_EQ(last, 100);
}

TEST(ErasingPhaseTest, ControllerMemoryRegistersComeFromTheSpace1PageAtItsAddress) {
    C16Line line;
    // With all bits set beforehand, the values written back show which bit the step clears: 0xFF
    // becomes 0xFE at 0x26 (bit 0) and 0xFD at 0x21 (bit 1). A value made up without looking at
    // the page would not keep the other bits.
    const std::uint8_t ones = 0xFF;
    line.device().space1().poke(0x21, &ones, 1);
    line.device().space1().poke(0x26, &ones, 1);
    ErasingRun e(line);
    ASSERT_EQ(e.run(), 0) << e.phase.getStatus();
    using R = C16Line::RegisterCommand;
    const auto commands = line.registerCommands();
    const auto at = std::find(commands.begin(), commands.end(), R{0xC1, 0x0108, 0, 0});
    // If the marker command is missing, find returns the end and the distance is 0. The ASSERT
    // then stops the test before at + 5 runs past the vector.
    ASSERT_GE(std::distance(at, commands.end()), 5) << "the step's first write";
    const std::vector<R> step(at + 1, at + 5);
    EXPECT_EQ(step, (std::vector<R>{{0xC0, 0x0000, 1, 0}, {0xC1, 0x26, 0xFE, 1}, {0xC0, 0x0000, 1, 0}, {0xC1, 0x21, 0xFD, 1}}));
    EXPECT_EQ(line.device().countEvents(sim::event::kUnknownAddress), 0u);
}

TEST(ErasingPhaseTest, ErasePolling) {
    struct Case {
        // The poll that finds the erase finished counts too, so three busy polls make 4 and none
        // makes 1. With the second poll not carried the count stops at 2. A transport failure and
        // a device that stays busy both end with 1219, while a stop gives 900.
        const char* name;
        const char* busyPolls;  // the device's ERASE_BUSY_POLLS
        int failPoll;           // the nth capacity-marker poll is not carried (0: none)
        int stopAtQuery;        // the window stops from this query (0: never)
        int result;
        int polls;
    } cases[] = {
        {"busy three polls", "3", 0, 0, 0, 4},
        {"busy none", "0", 0, 0, 0, 1},
        {"transport failure", "3", 2, 0, 1219, 2},
        {"busy for ever", "forever", 0, 0, 1219, 21},
        {"stop while busy", "forever", 0, 22, 900, 5},
    };
    for (const auto& c : cases) {
        C16Line line("c16-tiny", [&](sim::Profile& p) { p.raw.set("TIMING", "ERASE_BUSY_POLLS", c.busyPolls); });
        ErasingRun e(line);
        if (c.failPoll) addFault(line.device(), 0x25, std::uint64_t(c.failPoll));
        e.rig.window.stopAtQuery = c.stopAtQuery;
        EXPECT_EQ(e.run(), c.result) << c.name;
        EXPECT_EQ(countPolls(e.rig), c.polls) << c.name;
        if (c.result != 0) {
            EXPECT_EQ(e.phase.getState(), production::TProduction::kFailed) << c.name;
            // The code must be in the last message, so nothing may be posted after a failure.
            EXPECT_EQ(e.rig.progress().back().first, unsigned(c.result)) << c.name;
            EXPECT_FALSE(e.rig.posted(production::kWmPhaseDone)) << c.name;
        }
    }
}

TEST(ErasingPhaseTest, EachFailureEndsWithItsCode) {
    using Tweak = std::function<void(sim::Profile&)>;
    // The tweak changes the simulated profile before the device is built. The arrange step runs
    // after the phase is bound, so it can take the configuration or session away again or add a
    // fault to the finished device.
    struct Case {
        const char* name;
        Tweak tweak;
        std::function<void(C16Line&, ErasingRun&)> arrange;
        int result;
    } cases[] = {
        {"flash list beyond the matches", nullptr,
         [](C16Line&, ErasingRun& e) { e.phase.setParameters({5, 0, -1, 0, 0}); }, 1200},
        {"CODE_BASE entry outside the table", nullptr,
         [](C16Line&, ErasingRun& e) { e.phase.setParameters({0, 0, -1, 7, 0}); }, 1200},
        {"no configuration", nullptr, [](C16Line&, ErasingRun& e) { e.phase.setConfig(nullptr); }, 1200},
        {"no device session", nullptr, [](C16Line&, ErasingRun& e) { e.phase.setDeviceSession(nullptr); }, 1200},
        {"oscillator never in the window", [](sim::Profile& p) { p.raw.set("OSC", "COUNT", "100"); }, nullptr,
         1210},
        {"oscillator never ready", [](sim::Profile& p) { p.raw.set("TIMING", "OSC_READY_POLLS", "forever"); },
         nullptr, 1210},
        {"code download refused", nullptr, [](C16Line& l, ErasingRun&) { addFault(l.device(), 0xDE, 1); }, 1215},
        {"code mode 0 refused", nullptr, [](C16Line& l, ErasingRun&) { addFault(l.device(), 0xDF, 2); }, 1216},
        {"erase command refused", nullptr, [](C16Line& l, ErasingRun&) { addFault(l.device(), 0xC6, 1); }, 1218},
        {"a page of the clean check unreadable", nullptr,
         [](C16Line& l, ErasingRun&) { addFault(l.device(), 0xC4, 3); }, 1222},
    };
    for (const auto& c : cases) {
        C16Line line("c16-tiny", c.tweak);
        ErasingRun e(line);
        if (c.arrange) c.arrange(line, e);
        EXPECT_EQ(e.run(), c.result) << c.name;
        EXPECT_EQ(e.phase.getStatus(), c.result) << c.name;
        // Calling back() on an empty list is undefined, so a phase that posted nothing ends the
        // test here. This also covers the 1200 rows, which fail before any work on the drive.
        ASSERT_FALSE(e.rig.progress().empty()) << c.name;
        EXPECT_EQ(e.rig.progress().back().first, unsigned(c.result)) << c.name << ": the window learns the code";
        EXPECT_FALSE(e.rig.posted(production::kWmPhaseDone)) << c.name;
    }
}

TEST(ErasingPhaseTest, ADriveHeldByAnotherSlotIsNotTaken) {
    C16Line line;
    std::string error;
    // The handle stays in scope to the end of the test, so the lock lasts through the whole run.
    auto held = production::systemVolumeControl().open(line.name(), &error);
    ASSERT_TRUE(held && held->lock(&error)) << error;
    ErasingRun e(line);
    EXPECT_EQ(e.run(), 1208);
    EXPECT_EQ(line.device().countEvents(sim::event::kJobStarted), 0u) << "nothing erased";
}

TEST(ErasingPhaseTest, ASystemBlockThatSurvivesFailsTheCleanCheck) {
    C16Line line;
    line.format();
    // The erase image replaced by one that keeps the flash: the old system block stays.
    const std::string ini = line.codeBank() + "/directory.ini";
    std::ifstream in(ini, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // Closed before the same file is rewritten below.
    in.close();
    std::string content = text.str();
    // Changes the entry of every part that names this erase image. The new text does not contain
    // the searched one, so the loop ends, and both are 15 characters long.
    for (std::size_t at; (at = content.find("ERASE=ERASE.hex")) != std::string::npos;)
        content.replace(at, 15, "ERASE=SORT2.bin");
    // The temporary stream is flushed and closed at the end of this statement, so the phase reads
    // the finished file.
    std::ofstream(ini, std::ios::binary) << content;
    ErasingRun e(line);
    // The erase job itself reports success here, and it is the clean check afterwards that finds
    // the old signature.
    EXPECT_EQ(e.run(), 1222);
    EXPECT_EQ(line.logLines("system block signature left in block 8"), 1);
}

}  // namespace
