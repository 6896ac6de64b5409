// The open-card objects: what a run does when the caller left out the device or the
// configuration or a phase threw, what an object living on to the next device forgets, stop,
// port tags, and the choice of the sort-result values the pipeline hands the file-system phase.
#include "engines/production/open_card.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>

#include "config/config_manager.h"
#include "config/corvane_config_production.h"
#include "production_test_support.h"

namespace {

using production::TCv4416APhases;
using production::TOpenCardCv2311;
using production::TOpenCardCv4416A;
using production::TOpenCardCv4426A;
using production_test::Message;
using production_test::RecordingWindow;

// Every tick a little later, so a run has an elapsed time.
class WalkingClock : public production::TPhaseClock {
public:
    // Two readings differ by at least 7, so even a run that fails straight away has an elapsed
    // time above 0.
    std::uint32_t tick() override { return now += 7; }
    // Moves the time forward without waiting, so the phases' pauses cost the test nothing.
    void sleepMs(std::uint32_t ms) override { now += ms; }
    std::uint32_t now = 1000;
};

// Writes the messages as one line that can be compared whole, order included. A progress message
// splits wParam into its halves: (20 << 16) | 1200 becomes "20/1200", while start and done show
// the phase number.
std::string kinds(const std::vector<Message>& posted) {
    std::string s;
    for (const auto& m : posted) {
        if (!s.empty()) s += ' ';
        if (m.number == production::kWmPhaseStart) s += "start:" + std::to_string(m.wParam);
        else if (m.number == production::kWmPhaseDone) s += "done:" + std::to_string(m.wParam);
        else if (m.number == production::kWmPhaseProgress)
            s += std::to_string(m.wParam >> 16) + "/" + std::to_string(m.wParam & 0xFFFF);
        else s += "?";
    }
    return s;
}

TEST(OpenCardContextTest, RunWithoutDeviceOrConfigurationFailsWithThePhaseCode) {
    production_test::C16Line line;
    TDeviceSession unopened;  // identified nothing: no controller object
    TConfigManager config;
    struct Case {
        const char* name;
        TDeviceSession* session;
        TConfigManager* config;
    } cases[] = {
        {"nothing set", nullptr, nullptr},
        {"no configuration", &line.session(), nullptr},
        {"no device context", nullptr, &config},
        {"session without a controller", &unopened, &config},
    };
    for (const auto& c : cases) {
        RecordingWindow window;
        const MessageTarget target = window.target();
        WalkingClock clock;

        // A new card per case, with the setters skipped for what is missing, so the card is in the
        // state of a caller who forgot them.
        TOpenCardCv4416A card;
        card.setClock(&clock);
        card.setWindow(&target);
        if (c.session) card.setDeviceContext(c.session);
        if (c.config) card.setConfig(c.config);
        EXPECT_FALSE(card.runProduction()) << c.name;
        EXPECT_FALSE(card.runSorting()) << c.name;
        // Both runs post to one window, so the text holds the failed production followed by the
        // failed sorting. Nothing stands between them, which shows that the pipeline ends with its
        // first failing phase.
        EXPECT_EQ(kinds(window.posted), "start:20 20/1200 start:10 10/1000") << c.name;
        EXPECT_EQ(card.phases().phase(TCv4416APhases::kErasing).getState(), production::TProduction::kFailed)
            << c.name;

        RecordingWindow window26;
        const MessageTarget target26 = window26.target();
        TOpenCardCv4426A card26;
        card26.setClock(&clock);
        card26.setWindow(&target26);
        if (c.session) card26.setDeviceContext(c.session);
        if (c.config) card26.setConfig(c.config);
        EXPECT_FALSE(card26.runProduction()) << c.name;
        // This card begins with phase 30 and fails with 1420, where the low-level format of the
        // other card uses 1400 under the same phase number.
        EXPECT_EQ(kinds(window26.posted), "start:30 30/1420") << c.name;
    }
}

TEST(OpenCardLifeTest, NextDeviceStartsFromNothing) {
    production_test::C16Line line;
    TConfigManager config;
    WalkingClock clock;
    TOpenCardCv4416A card;
    card.setClock(&clock);
    card.setConfig(&config);
    card.setDeviceContext(&line.session());
    // The run fails on the empty configuration, yet it leaves an elapsed time for the reset below
    // to clear.
    EXPECT_FALSE(card.runProduction());
    EXPECT_GT(card.getProductionElapsed(), 0u);

    // What the first device left behind.
    TSortingResult given{};
    given.valid = 1;
    given.sectorsPerPage = 4;
    given.pagesPerBlock = 64;
    given.badBlocks = 12;
    card.setSortResultRecord(&given);
    // Points into the card itself, so these writes change the card's own result. Valid flag and
    // page counts are filled in so that the later usable() check has something to lose.
    TSortingResult* own = card.getSortingResult();
    own->valid = 1;
    own->sectorsPerPage = 4;
    own->pagesPerBlock = 64;
    own->badBlocks = 30;
    card.getFileSystemResult()->totalSectors = 123456;

    // The same session is passed again on purpose: the call itself resets the card, not a change
    // of pointer. The record given by the caller is dropped, while the card's own results stay in
    // place and are zeroed.
    card.setDeviceContext(&line.session());
    EXPECT_EQ(card.getSortResultRecord(), nullptr);
    EXPECT_FALSE(card.getSortingResult()->usable());
    EXPECT_EQ(card.getSortingResult()->badBlocks, 0);
    EXPECT_EQ(card.getFileSystemResult()->totalSectors, 0u);
    EXPECT_EQ(card.getProductionElapsed(), 0u);
    EXPECT_EQ(card.getSortingElapsed(), 0u);
}

bool allZero(const std::uint8_t* bytes) {
    return std::all_of(bytes, bytes + production::kFlashParameterSize, [](std::uint8_t b) { return b == 0; });
}

TEST(OpenCardLifeTest, AnEraseOfAnotherDeviceLeavesNoParameterBlock) {
    production_test::C16Line line;
    WalkingClock clock;
    TOpenCardCv4416A card;
    card.setClock(&clock);
    card.setConfig(&line.config());
    card.setDeviceContext(&line.session());
    // Calls the erase phase directly, without the pipeline, so what it leaves behind can be looked
    // at before another phase uses it.
    ASSERT_EQ(card.phases().runErasing({}), 0);
    EXPECT_FALSE(allZero(card.phases().flashParameters()));
    EXPECT_NE(card.phases().volume(), nullptr);

    // The next device: neither the block nor the drive of the last one is left.
    card.setDeviceContext(&line.session());
    EXPECT_TRUE(allZero(card.phases().flashParameters()));
    EXPECT_EQ(card.phases().volume(), nullptr);

    // The same device again, its erase failing before the erase command: no block either.
    ASSERT_EQ(card.phases().runErasing({}), 0);
    // The second erase has filled the block again, and this one fails before its command. Unless
    // the block is cleared before the attempt, later phases would work with parameters from an
    // earlier erase.
    TConfigManager empty;
    card.setConfig(&empty);
    EXPECT_NE(card.phases().runErasing({}), 0);
    EXPECT_TRUE(allZero(card.phases().flashParameters()));
    // An erase leaves its volume open when it returns, and no further setDeviceContext follows
    // here to drop it.
    card.phases().closeVolume();
}

// A clock that throws once armed, as an allocation that fails inside a phase would.
class ThrowingClock : public production::TPhaseClock {
public:
    std::uint32_t tick() override { return now; }
    void sleepMs(std::uint32_t ms) override {
        // The exception starts in a wait, deep inside the phase, and not in a tick(), so the start
        // message has already gone out when it is thrown.
        if (armed) throw std::bad_alloc();
        now += ms;
    }
    std::uint32_t now = 1000;
    bool armed = false;
};

TEST(OpenCardLifeTest, AnExceptionInAPhaseStillEndsTheRunWithItsCode) {
    struct Case {
        const char* name;
        const char* fixture;
        unsigned phase;  // the clock throws from this phase's first wait on
        const char* ending;
    } cases[] = {
        {"sorting", "c16-tiny", 10, "10/1000"},
        {"erasing", "c16-tiny", 20, "20/1200"},
        {"low-level format, after a finished erase", "c16-tiny", 30, "30/1400"},
        {"CV4426A", "c26-fresh", 30, "30/1420"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        production_test::C16Line line(c.fixture);
        RecordingWindow window;
        ThrowingClock clock;
        // The start message of the chosen phase arms the clock, and earlier phases run as usual.
        // For phase 30 on the CV4416A the erase completes first, then the first wait of the format
        // throws and the run ends with 30/1400.
        window.onPost = [&](const Message& m) {
            if (m.number == production::kWmPhaseStart && m.wParam == c.phase) clock.armed = true;
        };
        const MessageTarget target = window.target();
        TOpenCardCv4416A cv16;
        TOpenCardCv4426A cv26;
        cv16.setClock(&clock);
        cv26.setClock(&clock);
        // The cast gives both branches the base type, since the two card classes do not convert to
        // each other.
        TOpenCard& card = std::string(c.fixture) == "c26-fresh" ? static_cast<TOpenCard&>(cv26) : cv16;
        card.setDeviceContext(&line.session());
        card.setWindow(&target);
        card.setConfig(&line.config());
        card.setSortParameter4(1);
        // Phase 10 is reached through runSorting, the others through runProduction. The exception
        // must not leave either call; it has to come back as false.
        EXPECT_FALSE(c.phase == 10 ? card.runSorting() : card.runProduction());
        ASSERT_FALSE(window.posted.empty());
        const Message& last = window.posted.back();
        EXPECT_EQ(last.number, production::kWmPhaseProgress);
        EXPECT_EQ(std::to_string(last.wParam >> 16) + "/" + std::to_string(last.wParam & 0xFFFF), c.ending);
    }
}

TEST(OpenCardLifeTest, StopMarksEveryPhase) {
    TOpenCardCv4416A card;
    // No device, window or run is needed: a stop marks phases that have not started as well.
    card.stop();
    for (int i = 0; i < TCv4416APhases::kCount; ++i)
        EXPECT_EQ(card.phases().phase(i).getState(), production::TProduction::kStopRequested) << i;
    TOpenCardCv4426A card26;
    card26.stop();
    EXPECT_EQ(card26.phase().getState(), production::TProduction::kStopRequested);
}

TEST(OpenCardLifeTest, AStopBetweenPhasesEndsThePipelineBeforeTheNextStarts) {
    // The stop comes as a phase posts its WM_PHASE_DONE, after its last stop query.
    const struct {
        unsigned doneOf;
        const char* ending;
    } cases[] = {{20, "30/900"}, {30, "40/900"}, {40, "50/900"}, {50, "60/900"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doneOf);
        production_test::C16Line line;
        // Burn-in with one loop gives the pipeline a phase after 50. Without it the last case
        // would have no next phase to report 60/900.
        line.config().getProduction()->setBurnIn(1);
        line.config().getProduction()->setLoops(1);
        RecordingWindow window;
        WalkingClock clock;
        TOpenCardCv4416A card;
        std::size_t commandsAtStop = 0;
        // The hook runs inside the post, between the end of one phase and the start of the next.
        // The log size is taken at that moment, so a single later command would show up.
        window.onPost = [&](const Message& m) {
            if (m.number != production::kWmPhaseDone || m.wParam != c.doneOf) return;
            card.stop();
            commandsAtStop = line.logSize();
        };
        const MessageTarget target = window.target();
        card.setClock(&clock);
        card.setDeviceContext(&line.session());
        card.setWindow(&target);
        card.setConfig(&line.config());
        EXPECT_FALSE(card.runProduction());
        const std::string seen = kinds(window.posted);
        // Takes the last word. If there is no space, rfind returns npos, and adding 1 wraps to 0,
        // which selects the whole text.
        EXPECT_EQ(seen.substr(seen.rfind(' ') + 1), c.ending) << seen;
        EXPECT_EQ(seen.find("start:" + std::to_string(c.doneOf + 10)), std::string::npos) << seen;
        EXPECT_EQ(line.logSize(), commandsAtStop) << "no command after the stop";
        // Phase numbers go in tens from 10 while the index starts at 0, so doneOf / 10 is already
        // the following phase: 20 / 10 = 2 is the one numbered 30. It carries the stopped status
        // but has no elapsed time, as it did not begin.
        const auto& next = card.phases().phase(int(c.doneOf / 10));
        EXPECT_EQ(next.getStatus(), production::kStatusStopped);
        EXPECT_EQ(next.elapsed(), 0u);

        // The next run is a new one: the stop is not carried into it.
        window.onPost = nullptr;
        window.posted.clear();
        EXPECT_TRUE(card.runProduction()) << kinds(window.posted);
    }
}

TEST(OpenCardLifeTest, PortTagOfEachClass) {
    TOpenCardCv4416A card16;
    TOpenCardCv4426A card26;
    TOpenCardCv2311 card11;
    // The port index counts from 0 and the tag from 1, so 5 is logged as port 6.
    card16.setPortIndex(5);
    card26.setPortIndex(5);
    card11.setPortIndex(5);
    for (int i = 0; i < TCv4416APhases::kCount; ++i)
        EXPECT_EQ(card16.phases().phase(i).getDebugInfo().tag(), "Production Port: 6");
    // A CV4426A slot logs its own port; the CV2311 placeholder always the first.
    EXPECT_EQ(card26.phase().getDebugInfo().tag(), "Production Port: 6");
    EXPECT_EQ(card11.phase().getDebugInfo().tag(), "Production Port: 1");
}

TEST(OpenCardLifeTest, Cv2311WithoutTheUsb3LibraryRunsNothing) {
    RecordingWindow window;
    const MessageTarget target = window.target();
    TOpenCardCv2311 card;
    card.setWindow(&target);
    ASSERT_FALSE(card.holdsUsb3Library());  // no card library beside the test program
    EXPECT_FALSE(card.runProduction());
    EXPECT_TRUE(window.posted.empty());
    // Without the library there are no result records, so callers have to expect null from both
    // getters.
    EXPECT_EQ(card.getSortingResult(), nullptr);
    EXPECT_EQ(card.getFileSystemResult(), nullptr);
}

TEST(SortResultChoiceTest, SourcesInOrderAndOnlyWhenTheyHoldAResult) {
    TSortingResult sorted{};
    sorted.valid = 1;
    sorted.sectorsPerPage = 4;
    sorted.pagesPerBlock = 64;
    sorted.badBlocks = 0x10023;  // the count keeps the low 16 bits
    sorted.sortedMode = 1;
    sorted.sortOption = 2;
    TSortingResult given{};
    given.valid = 1;
    given.sectorsPerPage = 8;
    given.pagesPerBlock = 128;
    given.badBlocks = 7;
    given.sortedMode = 3;
    given.sortOption = 4;
    // Marked valid but with no sectors per page, which is enough for the record to count as
    // holding no result.
    TSortingResult pageless = sorted;
    pageless.sectorsPerPage = 0;
    TSortingResult empty{};
    TDebugSortResult off{};
    TDebugSortResult debug{};
    // Despite its name, true switches the debug values on as a source.
    debug.iIgnoreSort = true;
    // These values are cut to their target widths: 0x20009 keeps its low 16 bits and gives 9,
    // while 0x105 and 0x206 keep one byte and give 5 and 6.
    debug.u32BadBlock = 0x20009;
    debug.u32SortedMode = 0x105;
    debug.u32SortOption = 0x206;

    using V = production::TSortResultValues;
    struct Case {
        const char* name;
        std::uint8_t flag;
        const TSortingResult* own;
        TDebugSortResult debug;
        const TSortingResult* given;
        std::optional<V> expected;
    } cases[] = {
        {"flag 0", 0, &sorted, debug, &given, std::nullopt},
        {"flag 2", 2, &sorted, debug, &given, std::nullopt},
        {"own result first", 1, &sorted, debug, &given, V{0x23, 1, 2}},
        {"own result without pages: debug values", 1, &pageless, debug, &given, V{9, 5, 6}},
        {"no own result, debug off: given record", 1, &empty, off, &given, V{7, 3, 4}},
        {"given record without a result: none", 1, &empty, off, &empty, std::nullopt},
        {"no record at all: none", 1, &empty, off, nullptr, std::nullopt},
    };
    // With flag 1 the order is own result, debug values, given record. The own result wins even
    // while debug is on. Flags 0 and 2 give no values although three sources are filled, and a
    // null given record is accepted.
    for (const auto& c : cases)
        EXPECT_EQ(production::chooseSortResult(c.flag, *c.own, c.debug, c.given), c.expected) << c.name;
}

}  // namespace
