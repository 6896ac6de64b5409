// Runs of a slot against scripted card libraries: which starts are accepted (also two at once),
// a stop that comes before a started run is queued, and the records the library gets.
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <thread>

#include "base/run_settings.h"
#include "frame/run_counters.h"
#include "slot_runs_fixture.h"

using namespace frametest;

namespace {

// ---- Which starts are accepted -----------------------------------------------------------------

struct StartCase {
    const char* name;
    Cards cards;
    // Brings the slot to the situation of the case; the start under test comes after.
    std::function<void(TProgramFolder&, TRecordingHost&, TUsbSlot&)> before;
    TStartResult result;
    int state;            // after the start's run (if any) ended
    std::uint32_t error;  // the slot's error code then
    int openCardCalls;    // calls of OpenCardForUsb3 for the device, in all
    bool automatic = false;  // the start is automatic (a delayed start, automatic production)
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartTest, AcceptedOrRefused) {
    const StartCase& c = GetParam();
    TProgramFolder folder(c.cards);
    TRecordingHost host;
    const std::string path = folder.addDevice("d1");
    auto slot = makeSlot(folder, host);
    c.before(folder, host, *slot);
    const int ended = host.ended();
    TStartRequest request;
    request.automatic = c.automatic;
    const TStartResult result = slot->start(request);
    EXPECT_EQ(result, c.result);
    if (result == TStartResult::Started) {
        ASSERT_TRUE(host.waitEnded(ended + 1));
    }
    EXPECT_FALSE(slot->isBusy());
    EXPECT_EQ(slot->getState(), c.state);
    EXPECT_EQ(slot->getErrorCode(), c.error);
    EXPECT_EQ(folder.arvolt().calls(card_library::kOpenCardForUsb3, path), c.openCardCalls);
    EXPECT_EQ(TRunSettings::instance().busySlots(), 0);
}

void identify(TProgramFolder&, TRecordingHost&, TUsbSlot& slot) { ASSERT_TRUE(slot.setDevicePath("sim:d1")); }
void passOnce(TProgramFolder& f, TRecordingHost& h, TUsbSlot& slot) {
    identify(f, h, slot);
    ASSERT_TRUE(runToEnd(slot, h));
    ASSERT_EQ(slot.getState(), TUsbSlot::kFinished);
}

// A run that fails with 0x6002; the library passes the device from then on.
void failOnce(TProgramFolder& f, TRecordingHost& h, TUsbSlot& slot) {
    f.arvolt().script(card_library::kOpenCardForUsb3, "sim:d1", "2 err=6002 -5");
    identify(f, h, slot);
    ASSERT_TRUE(runToEnd(slot, h));
    f.arvolt().script(card_library::kOpenCardForUsb3, "sim:d1", "2 200");
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartTest,
    ::testing::Values(
        StartCase{"NoDevice", Cards::Full, [](auto&, auto&, TUsbSlot&) {}, TStartResult::NotReady, TUsbSlot::kNoDevice,
                  0, 0},
        StartCase{"Identified", Cards::Full, identify, TStartResult::Started, TUsbSlot::kFinished, 0, 1},
        StartCase{"AfterAPassedRun", Cards::Full, passOnce, TStartResult::AlreadyRan, TUsbSlot::kFinished, 0, 1},
        StartCase{"AfterAPassedRunWithReproduction", Cards::Full,
                  [](TProgramFolder& f, TRecordingHost& h, TUsbSlot& s) {
                      passOnce(f, h, s);
                      f.config().getMpBin()->setReproduction(1);
                  },
                  TStartResult::Started, TUsbSlot::kFinished, 0, 2},
        StartCase{"AfterAFailedRun", Cards::Full,
                  failOnce,
                  TStartResult::Started, TUsbSlot::kFinished, 0, 2},
        // An automatic start runs a device once per identification, a failed one too.
        StartCase{"AutomaticOnANewDevice", Cards::Full, identify, TStartResult::Started, TUsbSlot::kFinished, 0, 1, true},
        StartCase{"AutomaticAfterAFailedRun", Cards::Full,
                  failOnce,
                  TStartResult::AlreadyRan, TUsbSlot::kFailed, 0x6002, 1, true},
        StartCase{"AutomaticAfterAPassedRunWithReproduction", Cards::Full,
                  [](TProgramFolder& f, TRecordingHost& h, TUsbSlot& s) {
                      passOnce(f, h, s);
                      f.config().getMpBin()->setReproduction(1);
                  },
                  TStartResult::AlreadyRan, TUsbSlot::kFinished, 0, 1, true},
        StartCase{"AutomaticAfterANewIdentification", Cards::Full,
                  [](TProgramFolder& f, TRecordingHost& h, TUsbSlot& s) {
                      failOnce(f, h, s);
                      s.setDevicePath("");
                      identify(f, h, s);
                  },
                  TStartResult::Started, TUsbSlot::kFinished, 0, 2, true},
        // A library that reports a failure without a code: the run still carries one.
        StartCase{"FailedWithoutACode", Cards::Full,
                  [](TProgramFolder& f, TRecordingHost& h, TUsbSlot& s) {
                      f.arvolt().script(card_library::kOpenCardForUsb3, "sim:d1", "2 -5");
                      identify(f, h, s);
                  },
                  TStartResult::Started, TUsbSlot::kFailed, slot_error::kFailedWithoutCode, 1},
        StartCase{"AfterANewIdentification", Cards::Full,
                  [](TProgramFolder& f, TRecordingHost& h, TUsbSlot& s) {
                      passOnce(f, h, s);
                      s.setDevicePath("");
                      identify(f, h, s);
                  },
                  TStartResult::Started, TUsbSlot::kFinished, 0, 2},
        StartCase{"LibraryMissing", Cards::None, identify, TStartResult::Started, TUsbSlot::kFailed,
                  slot_error::kLibraryMissing, 0},
        StartCase{"ExportMissing", Cards::Partial, identify, TStartResult::Started, TUsbSlot::kFailed,
                  slot_error::kExportMissing, 0},
        StartCase{"NoMpOption", Cards::Full,
                  [](TProgramFolder& f, TRecordingHost& h, TUsbSlot& s) {
                      identify(f, h, s);
                      TRunSettings::instance().setMpOption(kNoMpOption);
                  },
                  TStartResult::Started, TUsbSlot::kFailed, slot_error::kNoMpOption, 0},
        StartCase{"QualityCheckCallsItsOwnExport", Cards::Full,
                  [](TProgramFolder& f, TRecordingHost& h, TUsbSlot& s) {
                      f.config().getQcCheckItem()->setEnableQc(1);
                      identify(f, h, s);
                  },
                  TStartResult::Started, TUsbSlot::kFinished, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunTest, TwoStartsAtOnceGiveOneRun) {
    auto slot = slotWith("d1", "2 gate=1 200");
    std::barrier meet(2);
    TStartResult results[2];
    auto starter = [&](int i) {
        meet.arrive_and_wait();
        results[i] = slot->start();
    };
    std::thread a(starter, 0), b(starter, 1);
    a.join();
    b.join();
    // One starts; the other finds the slot busy, or (had the run already reached its library)
    // a device that ran once.
    EXPECT_EQ(int(results[0] == TStartResult::Started) + int(results[1] == TStartResult::Started), 1);
    folder.arvolt().openGate(1);
    ASSERT_TRUE(host.waitEnded(1));
    EXPECT_EQ(folder.arvolt().calls(card_library::kOpenCardForUsb3, "sim:d1"), 1);
    EXPECT_EQ(host.started(), 1);
}

// Starts held and a stop (the end of the program's runs) that come after a start has claimed the
// slot but before its run is queued (a delayed start on the slot's worker) still stop that run:
// it never goes on unstopped.
TEST_F(RunTest, AStopBeforeAStartedRunIsQueuedStillStopsIt) {
    auto slot = slotWith("d1", "2 stop");
    slot->setFlowChooser([&](const TSlotRun& run) {
        // Between the claim and the queueing, on the starting thread.
        slot->holdStarts(true);
        slot->stop();
        return chooseProductionFlow(run);
    });
    ASSERT_EQ(slot->start(), TStartResult::Started);
    ASSERT_TRUE(host.waitEnded(1, std::chrono::seconds(5))) << "the run went on unstopped";
    EXPECT_EQ(slot->getState(), TUsbSlot::kFailed);
    EXPECT_EQ(slot->getErrorCode(), 0x6000u);
    EXPECT_EQ(slot->start(), TStartResult::Held);
}

// The library takes a stop only in some of its stages. A run it finishes all the same after an
// operator's stop takes its result; after a stop without result (the program closes) it takes
// none: it draws no serial number, shows the stop's code and counts as a failure in the
// production log, whatever its MP option.
TEST_F(RunTest, ARunItsLibraryFinishesAfterAStopTakesItsResultUnlessTheProgramCloses) {
    struct Case {
        bool closing;
        int option;
    };
    int round = 0;
    for (const Case c : {Case{false, 0}, Case{true, 0}, Case{true, 1}}) {
        SCOPED_TRACE(std::string(c.closing ? "closing" : "stop") + ", option " + std::to_string(c.option));
        TRunSettings::instance().setMpOption(c.option);
        ++round;  // each round its own signal and gate
        const std::string name = "s" + std::to_string(round);
        const std::string point = std::to_string(round);
        auto slot = slotWith(name, "2 ce=1 cap=15728640 160 signal=" + point + " gate=" + point + " capacity=15728640 200");
        const std::uint32_t passes = TRunCounters::instance().passCount();
        const std::size_t serials = folder.arvolt().serials().size();
        const auto counter = folder.config().getVendor()->getUsbSnCurrent();
        ASSERT_EQ(slot->start(), TStartResult::Started);
        ASSERT_TRUE(folder.arvolt().waitSignal(round));
        if (c.closing)
            slot->stopWithoutResult();
        else
            slot->stop();
        folder.arvolt().openGate(round);
        ASSERT_TRUE(slot->waitIdle(std::chrono::seconds(20)));
        const auto log = folder.productionLog();
        ASSERT_FALSE(log.empty());
        if (!c.closing) {
            EXPECT_TRUE(slot->lastRunPassed()) << slot->panel().text();
            EXPECT_EQ(TRunCounters::instance().passCount(), passes + 1);
            EXPECT_EQ(folder.arvolt().serials().size(), serials + 1) << "its number written";
            continue;
        }
        EXPECT_EQ(slot->getState(), TUsbSlot::kFailed);
        EXPECT_EQ(slot->getErrorCode(), slot_error::kUserStop);
        EXPECT_NE(slot->panel().text().find("Error Code: 6000"), std::string::npos) << slot->panel().text();
        EXPECT_FALSE(slot->lastRunPassed());
        EXPECT_EQ(TRunCounters::instance().passCount(), passes);
        EXPECT_EQ(folder.arvolt().serials().size(), serials) << "no number written";
        EXPECT_EQ(folder.config().getVendor()->getUsbSnCurrent(), counter) << "no number drawn";
        EXPECT_EQ(log.back(), "SN: , Count: " + std::to_string(TRunCounters::instance().total()) + ", fail -- usb:00");
    }
}

TEST_F(RunTest, SecondStartWhileBusyIsRefused) {
    auto slot = slotWith("d1", "2 gate=1 200");
    ASSERT_EQ(slot->start(), TStartResult::Started);
    EXPECT_EQ(slot->start(), TStartResult::Busy);
    folder.arvolt().openGate(1);
    ASSERT_TRUE(host.waitEnded(1));
}

// ---- The records the library gets --------------------------------------------------------------

TEST_F(RunTest, RecordCarriesTheSlotTheEnginePartNameAndTheDateCode) {
    struct Case {
        const char* part;
        const char* version;
        sim::Family family;
        const char* partSeen;
        int dateCode;
    } cases[] = {
        {"SIMU3-A1", "Pressline 2012-10-19", sim::Family::U3, "SIMU3-A1", 0x1019},
        {"SIMU3-Ax2", "V1.2", sim::Family::U3, "SIMU3-A", 0},  // fewer than four digits
        {"SIMx4U3-AB", "1234", sim::Family::U3, "SIMx4U3-", 0x1234},
        {"SIMC21-Ax4", "Pressline 2012-10-19", sim::Family::C21, "SIMC21-Ax4", 0},  // kept whole
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part);
        sim::Profile profile = sim::Profile::forFamily(c.family);
        profile.partName = c.part;
        host.version = c.version;
        const std::string name = "r" + std::to_string(n++);
        auto slot = slotWith(name, "2 200", profile, 5);
        ASSERT_TRUE(runToEnd(*slot, host));
        TFakeCards::Seen seen;
        ASSERT_TRUE((c.family == sim::Family::C21 ? folder.brisel() : folder.arvolt()).seen("sim:" + name, &seen));
        EXPECT_EQ(seen.partName, c.partSeen);
        EXPECT_EQ(seen.dateCode, c.dateCode);
        EXPECT_EQ(seen.slotIndex, 5);
        EXPECT_EQ(seen.expectedCeCount, 1);
        EXPECT_EQ(seen.usbVendorId, 0xC0FE);
        EXPECT_EQ(seen.versionText, c.version);
        EXPECT_EQ(seen.clearChipTable, c.family == sim::Family::C21 ? 0 : 1);
        if (c.family != sim::Family::C21) {
            EXPECT_EQ(seen.rangeHigh, 200);
        }
    }
}

}  // namespace
