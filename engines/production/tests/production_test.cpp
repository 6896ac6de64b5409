// The phase base: the messages a run posts to the slot window, stops from the window and from
// the phase's own state word, failing steps, the log lines, and the CV2311 placeholder.
#include "engines/production/production.h"

#include <gtest/gtest.h>

#include "production_test_support.h"

namespace {

using production::kWmPhaseDone;
using production::kWmPhaseProgress;
using production::kWmPhaseStart;
using production_test::FakeClock;
using production_test::RecordingWindow;

// A phase of three steps; `outcome[i]` 0 succeeds, else fails with that code (0xFFFF: fails
// without a code of its own). `stopInStep` calls stop() while that step runs.
class ThreeSteps : public production::TProduction {
public:
    // 20 is the phase id. It travels as the wParam of the start message and in the high half of
    // every progress wParam.
    ThreeSteps() : TProduction(20) {}
    std::uint16_t outcome[3] = {0, 0, 0};
    int stopInStep = -1;
    // The order matters: begin() comes before the first step, next() between steps is where a stop
    // is noticed, and finish() closes a run whose steps all passed. A failed step leaves through
    // fail() and never reaches next() or finish().
    int run() override {
        begin();
        for (int i = 0; i < 3; ++i) {
            // The stop is requested before the step reports, yet the step still posts its own
            // 0@30. Only the following next() ends the run, with 900 at the same progress.
            if (i == stopInStep) stop();
            // 0xFFFF becomes code 0 with a failed outcome, so the code passed to fail() has to
            // stand in: the second step (i = 1) ends as 1201. A step with its own code keeps it,
            // so 1208 in the third step is not replaced by 1202.
            const std::uint16_t code = outcome[i] == 0xFFFF ? 0 : outcome[i];
            if (!step(outcome[i] == 0, code, "step " + std::to_string(i + 1), std::uint16_t(30 * (i + 1))))
                return fail(std::uint16_t(1200 + i));
            // No next() follows the third step because finish() makes that last query itself. A
            // full run therefore asks the window three times: after step 1, after step 2 and in
            // finish().
            if (i < 2 && !next()) return production::kStatusStopped;
        }
        return finish();
    }
};

// Flattens the messages into one string, progress as status@progress, so a single comparison
// checks content, order and count. The phase id in the high half is dropped here.
std::string kinds(const std::vector<production_test::Message>& posted) {
    std::string s;
    for (const auto& m : posted) {
        if (!s.empty()) s += ' ';
        if (m.number == kWmPhaseStart) s += "start";
        else if (m.number == kWmPhaseDone) s += "done";
        else if (m.number == kWmPhaseProgress) s += std::to_string(m.wParam & 0xFFFF) + "@" + std::to_string(m.lParam);
        else s += "?";
    }
    return s;
}

TEST(PhaseRunTest, MessagesAndResultOfEachEnding) {
    struct Case {
        const char* name;
        std::uint16_t outcome[3];
        // Counts from 1, and 0 never stops. A stop at query 3 comes after 0@90, so even a run
        // whose steps all passed ends with 900 instead of done.
        int stopAtQuery;
        int stopInStep;
        int result;
        // 5 after a completed run, 4 after a failure as well as after a stop; only the result
        // tells those two apart.
        std::int32_t state;
        const char* messages;
    } cases[] = {
        {"all steps pass", {0, 0, 0}, 0, -1, 0, 5, "start 0@30 0@60 0@90 done"},
        {"window stops before the second step", {0, 0, 0}, 1, -1, 900, 4, "start 0@30 900@30"},
        {"window stops at the final query", {0, 0, 0}, 3, -1, 900, 4, "start 0@30 0@60 0@90 900@90"},
        {"third step fails with its code", {0, 0, 1208}, 0, -1, 1208, 4, "start 0@30 0@60 1208@90"},
        {"a step without a code still reports one", {0, 0xFFFF, 0}, 0, -1, 1201, 4, "start 0@30 0@60 1201@60"},
        {"stop() during the first step", {0, 0, 0}, 0, 0, 900, 4, "start 0@30 900@30"},
    };
    for (const auto& c : cases) {
        ThreeSteps phase;
        std::copy(std::begin(c.outcome), std::end(c.outcome), phase.outcome);
        phase.stopInStep = c.stopInStep;
        RecordingWindow window;
        window.stopAtQuery = c.stopAtQuery;
        const MessageTarget target = window.target();
        phase.setWindow(&target);
        FakeClock clock;
        phase.setClock(&clock);
        EXPECT_EQ(phase.run(), c.result) << c.name;
        EXPECT_EQ(phase.getState(), c.state) << c.name;
        EXPECT_EQ(kinds(window.posted), c.messages) << c.name;
        // The fake clock starts at 5000, so this holds only if it is set before run().
        EXPECT_EQ(phase.getStartTick(), 5000u) << c.name;
        EXPECT_GE(phase.getEndTick(), phase.getStartTick()) << c.name;
    }
}

TEST(PhaseRunTest, ProgressMessagePacksPhaseStatusAndProgress) {
    ThreeSteps phase;
    phase.outcome[0] = 1208;
    RecordingWindow window;
    const MessageTarget target = window.target();
    phase.setWindow(&target);
    FakeClock clock;
    phase.setClock(&clock);
    ASSERT_EQ(phase.run(), 1208);
    ASSERT_EQ(window.posted.size(), 2u);
    EXPECT_EQ(window.posted[0].wParam, 20u);
    EXPECT_EQ(window.posted[0].lParam, 100);
    // The phase id sits above bit 16 and the status below it, so a status must fit in 16 bits.
    EXPECT_EQ(window.posted[1].wParam, (20u << 16) | 1208u);
    EXPECT_EQ(window.posted[1].lParam, 30);
}

TEST(PhaseRunTest, WithoutAWindowThePhaseRunsToItsEnd) {
    ThreeSteps phase;
    FakeClock clock;
    phase.setClock(&clock);
    EXPECT_EQ(phase.run(), 0);
    EXPECT_EQ(phase.getState(), production::TProduction::kDone);
    // The setters keep 16 bits; pause and resume only write the state word.
    phase.setStatus(0x12345);
    EXPECT_EQ(phase.getStatus(), 0x2345);
    // The phase has already ended as kDone, and pause() overwrites that state all the same.
    EXPECT_EQ(phase.pause(), 2);
    EXPECT_EQ(phase.getState(), 2);
}

TEST(PhaseRunTest, StepsLogWithThePortTag) {
    session_test::CapturedLog log;
    ThreeSteps phase;
    phase.outcome[1] = 1201;
    // The index counts from 0 and the log tag from 1, so index 2 is logged as port 3.
    phase.setPortIndex(2);
    FakeClock clock;
    phase.setClock(&clock);
    phase.run();
    const std::string text = log.text();
    EXPECT_NE(text.find("1, 00:00:00, [Production Port: 3]step 1: ok"), std::string::npos) << text;
    EXPECT_NE(text.find("3, 00:00:00, [Production Port: 3]step 2: fail"), std::string::npos) << text;
}

TEST(PlaceholderPhaseTest, SpendsItsRoundsOrStops) {
    for (int stopAt : {0, 5}) {
        production::TProductionCv2311 phase;
        RecordingWindow window;
        window.stopAtQuery = stopAt;
        const MessageTarget target = window.target();
        phase.setWindow(&target);
        FakeClock clock;
        phase.setClock(&clock);
        const int result = phase.run();
        if (stopAt == 0) {
            EXPECT_EQ(result, 0);
            // 101 progress messages and the closing done. Each round takes 100 ticks, so the clock
            // ends at 5000 + 10100 = 15100.
            ASSERT_EQ(window.posted.size(), 102u);
            EXPECT_EQ(window.posted.back().number, kWmPhaseDone);
            EXPECT_EQ(window.posted.front().number, kWmPhaseProgress) << "no start message";
            EXPECT_EQ(clock.now, 5000u + 101 * 100);
        } else {
            EXPECT_EQ(result, 900);
            // Four rounds report progress, then the fifth query stops the run and its 900 takes
            // the place of the fifth report.
            ASSERT_EQ(window.posted.size(), 5u);
            EXPECT_EQ(window.posted.back().wParam, (30u << 16) | 900u);
        }
    }
}

}  // namespace
