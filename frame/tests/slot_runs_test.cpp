// Runs of a slot against scripted card libraries: which starts are accepted (also two at once),
// the records the library gets, the progress shown, the end decision with the serial number, the
// production-log line and the counts, the pre-copy image folder per batch, and a serial-number
// write that hangs.
#include <gtest/gtest.h>

#include <barrier>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "base/run_settings.h"
#include "controller/controller_identity.h"
#include "frame/precopy_image.h"
#include "frame/run_counters.h"
#include "frame_test_support.h"
#include "platform/lock_holder.h"
#include "platform/mac_address.h"
#include "platform/named_lock.h"
#include "platform/path_resolver.h"
#include "platform/tests/lock_holding_process.h"

using namespace frametest;

namespace {

sim::Profile u3() { return sim::Profile::forFamily(sim::Family::U3); }

class RunTest : public ::testing::Test {
protected:
    void TearDown() override { runTypeOverride() = kNoOverride; }

    std::unique_ptr<TUsbSlot> slotWith(const std::string& name, const std::string& script,
                                       sim::Profile profile = u3(), int index = 0) {
        const std::string path = folder.addDevice(name, profile);
        const char* entry = profile.family == sim::Family::C21 ? card_library::kOpenCardForCv2321
                                                                : card_library::kOpenCardForUsb3;
        (profile.family == sim::Family::C21 ? folder.brisel() : folder.arvolt()).script(entry, path, script);
        auto slot = makeSlot(folder, host, index);
        EXPECT_TRUE(slot->setDevicePath(path));
        return slot;
    }

    TProgramFolder folder;
    TRecordingHost host;
};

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

// ---- The end of a run ----------------------------------------------------------------------------

struct EndCase {
    const char* name;
    sim::Family family;
    int mpOption;
    int runTypeOverride;
    bool readWriteTest;
    const char* flow;    // the flow's script
    const char* serial;  // UpdateSn2Ublk's script, or null for the default (written)
    int state;
    const char* text;  // what the final text holds
    std::uint32_t error;
    bool serialWritten;
    int planType;  // -1: not sent
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class EndDecisionTest : public RunTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndDecisionTest, DecidesAndShows) {
    const EndCase& c = GetParam();
    TRunSettings::instance().setMpOption(c.mpOption);
    TRunSettings::instance().setReadWriteTest(c.readWriteTest);
    const std::string path = "sim:d1";
    if (c.serial) folder.arvolt().script(card_library::kUpdateSn2Ublk, path, c.serial);
    auto slot = slotWith("d1", c.flow, sim::Profile::forFamily(c.family));
    const std::uint32_t passes = TRunCounters::instance().passCount();
    const std::uint32_t fails = TRunCounters::instance().failCount();
    TStartRequest request;
    request.runTypeOverride = c.runTypeOverride;
    ASSERT_EQ(slot->start(request), TStartResult::Started);
    ASSERT_TRUE(host.waitEnded(1));
    EXPECT_EQ(slot->getState(), c.state);
    EXPECT_NE(slot->panel().text().find(c.text), std::string::npos) << slot->panel().text();
    const bool capacity = std::string(c.text).find("Capacity") != std::string::npos;
    EXPECT_EQ(slot->panel().text().find("Capacity") != std::string::npos, capacity) << slot->panel().text();
    EXPECT_EQ(slot->getErrorCode(), c.error);
    const bool passed = c.state == TUsbSlot::kFinished;
    EXPECT_EQ(TRunCounters::instance().passCount() - passes, passed ? 1u : 0u);
    EXPECT_EQ(TRunCounters::instance().failCount() - fails, passed ? 0u : 1u);
    EXPECT_EQ(folder.arvolt().serials().size(), c.serialWritten ? 1u : 0u);
    if (c.planType >= 0) {
        TFakeCards::Seen seen;
        ASSERT_TRUE(folder.arvolt().seen(path, &seen));
        EXPECT_EQ(seen.planType, c.planType);
    }
    // A failed drive's line names its port, and the number drawn for it.
    const auto log = folder.productionLog();
    ASSERT_FALSE(log.empty());
    const bool drawn = c.serialWritten || c.serial;
    const std::string snPart = drawn ? "SN: SN000001," : "SN: ,";
    EXPECT_EQ(log.back().substr(0, snPart.size()), snPart);
    const std::string end = passed ? ", Pass" : ", fail -- usb:00";
    EXPECT_EQ(log.back().substr(log.back().size() - std::min(log.back().size(), end.size())), end) << log.back();
}

constexpr const char* kPass = "2 ce=1 cap=15728640 160 capacity=15728640 180 200";
constexpr const char* kReadWrite = "2 160 203 rw=1:4096 204 209 210 211 capacity=15728640 215 200";
constexpr int F = TUsbSlot::kFinished;
constexpr int X = TUsbSlot::kFailed;

INSTANTIATE_TEST_SUITE_P(
    Table, EndDecisionTest,
    ::testing::Values(
        EndCase{"EraseGoodAndMp", sim::Family::U3, 0, 0, false, kPass, nullptr, F, "Capacity: 7864320KBytes\nOperation is OK", 0, true, 0},
        EndCase{"EraseAllAndMp", sim::Family::U3, 3, 0, false, kPass, nullptr, F, "Capacity: 7864320KBytes", 0, true, 3},
        EndCase{"EraseAndMpSendsPlanZero", sim::Family::U3, 4, 0, false, kPass, nullptr, F,
                "Capacity: 7864320KBytes\nOperation is OK", 0, true, 0},
        EndCase{"SortingShowsCapacityWithoutSerial", sim::Family::U3, 5, 0, false, kPass, nullptr, F,
                "Capacity: 7864320KBytes", 0, false, 5},
        EndCase{"EraseGoodOnly", sim::Family::U3, 1, 0, false, kPass, nullptr, F, "CE: 1\n\nOperation is OK", 0, false, 1},
        EndCase{"OverrideGoesInPlaceOfThePlan", sim::Family::U3, 0, 2, false, kPass, nullptr, F, "\nOperation is OK", 0,
                false, 2},
        EndCase{"SerialRefused", sim::Family::U3, 0, 0, false, kPass, "err=6101 ret=0", X,
                "Update SN fail\nError Code: 6101", 0x6101, false, 0},
        EndCase{"SerialWithoutAnswer", sim::Family::U3, 0, 0, false, kPass, "ret=-1", X, "Update SN fail\nError Code: 7106",
                slot_error::kSerialNotWritten, false, 0},
        EndCase{"FlowFails", sim::Family::U3, 0, 0, false, "2 160 err=6003 -5", nullptr, X, "\nError Code: 6003",
                0x6003, false, 0},
        EndCase{"FlowEndsWithoutResult", sim::Family::U3, 1, 0, false, "2 160", nullptr, X,
                "Card flow ended without a result\nError Code: 7103", slot_error::kNoResult, false, 1},
        // The read/write test ends at 215, a position the engine holds only for a moment.
        EndCase{"ReadWriteTestWritesTheSerial", sim::Family::U3, 0, 0, true, kReadWrite, nullptr, F,
                "Capacity: 7864320KBytes\nOperation is OK", 0, true, 90},
        EndCase{"ReadWriteTestSortingIsOkOnly", sim::Family::U3, 5, 0, true, kReadWrite, nullptr, F, "Operation is OK", 0,
                false, 90},
        EndCase{"ReadWriteTestFails", sim::Family::U3, 0, 0, true, "2 203 err=6300 -5", nullptr, X,
                "Operation fails! Error Code: 6300", 0x6300, false, 90},
        EndCase{"ReadWriteTestWithoutItsEnd", sim::Family::U3, 0, 0, true, "2 203 210 200", nullptr, X, "Error Code: 7103",
                slot_error::kNoResult, false, 90},
        EndCase{"OverrideRunsWithoutTheTest", sim::Family::U3, 0, 1, true, kPass, nullptr, F, "Operation is OK", 0, false, 1},
        EndCase{"Cv2321NeverGetsASerial", sim::Family::C21, 0, 0, false, "10 50 100 150 180 capacity=15728640 200",
                nullptr, F, "Capacity: 7864320KBytes", 0, false, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunTest, UnreadableMacFailsTheSerialWithItsOwnText) {
    folder.config().getVendor()->setUsbSnFormat("M$6nd$4ix");
    TRunSettings::instance().setMpOption(0);
    fs::create_directories(folder.path() / "net" / "lo");  // the loopback adapter alone
    std::ofstream(folder.path() / "net" / "lo" / "address") << "00:00:00:00:00:00\n";
    std::ofstream(folder.path() / "net" / "lo" / "flags") << "0x9\n";
    platform::setNetworkClassFolder(folder.path() / "net");
    auto slot = slotWith("d1", "2 200");
    ASSERT_TRUE(runToEnd(*slot, host));
    platform::setNetworkClassFolder({});
    EXPECT_EQ(slot->getState(), TUsbSlot::kFailed);
    EXPECT_EQ(slot->getErrorCode(), 0x7000u);
    EXPECT_NE(slot->panel().text().find("Get MAC address fail"), std::string::npos);
    EXPECT_TRUE(folder.arvolt().serials().empty());
}

// ---- Progress ----------------------------------------------------------------------------------

std::vector<std::string> textsDuring(TUsbSlot& slot, TRecordingHost& host, const std::function<void()>& run) {
    std::mutex mutex;
    std::vector<std::string> texts;
    slot.panel().setListener([&] {
        const std::string text = slot.panel().text();
        std::lock_guard lock(mutex);
        if (texts.empty() || texts.back() != text) texts.push_back(text);
    });
    const int ended = host.ended();
    run();
    EXPECT_TRUE(host.waitEnded(ended + 1));
    slot.panel().setListener({});
    return texts;
}

bool contains(const std::vector<std::string>& texts, const std::string& part) {
    for (const std::string& t : texts)
        if (t.find(part) != std::string::npos) return true;
    return false;
}

TEST_F(RunTest, ReadWriteTestShowsItsStagesAndRange) {
    TRunSettings::instance().setReadWriteTest(true);
    auto slot = slotWith("d1", "2 ms=1 160 203 rw=8:4096 204 205 210 211 ms=1 215 200");
    const auto texts = textsDuring(*slot, host, [&] { slot->start(); });
    EXPECT_TRUE(contains(texts, " \nErase + LowLevelFormat  \n "));
    EXPECT_TRUE(contains(texts, "Read Write testing...  \nStartLBA=8, EndLBA=4096"));
    EXPECT_TRUE(contains(texts, " \nFormat FAT32  \n "));
    EXPECT_EQ(slot->getState(), TUsbSlot::kFinished);
}

TEST_F(RunTest, StagesAndStepsShowInTheDeviceLine) {
    auto slot = slotWith("d1", "2 stage=Sorting steps=3/100 50 steps=0/0 stage=Erasing 60 200");
    const auto texts = textsDuring(*slot, host, [&] { slot->start(); });
    EXPECT_TRUE(contains(texts, "CV4411 - Sorting \nSIMU3-A1, CE: 1  (3/100)\n"));
    EXPECT_TRUE(contains(texts, "CV4411 - Erasing \nSIMU3-A1, CE: 1\n"));
}

// ---- Counts and the production log ------------------------------------------------------------

TEST_F(RunTest, SixteenRunsEndingTogetherGetSixteenCounts) {
    std::vector<std::unique_ptr<TUsbSlot>> slots;
    for (int i = 0; i < 16; ++i) slots.push_back(slotWith("d" + std::to_string(i), "2 gate=1 200", u3(), i));
    const std::uint32_t before = TRunCounters::instance().total();
    for (auto& s : slots) ASSERT_EQ(s->start(), TStartResult::Started);
    folder.arvolt().openGate(1);
    ASSERT_TRUE(host.waitEnded(16));
    std::set<std::uint32_t> counts;
    for (const std::string& line : folder.productionLog()) {
        const auto at = line.find("Count: ");
        ASSERT_NE(at, std::string::npos) << line;
        counts.insert(std::uint32_t(std::stoul(line.substr(at + 7))));
    }
    ASSERT_EQ(counts.size(), 16u);
    EXPECT_EQ(*counts.begin(), before + 1);
    EXPECT_EQ(*counts.rbegin(), before + 16);
}

TEST_F(RunTest, ProductionLineCarriesItsOwnRunsSerialNumber) {
    TRunSettings::instance().setMpOption(0);
    auto slot = slotWith("d1", "2 200");
    ASSERT_TRUE(runToEnd(*slot, host));
    folder.arvolt().script(card_library::kOpenCardForUsb3, "sim:d1", "2 err=6002 -5");
    slot->setDevicePath("");
    ASSERT_TRUE(slot->setDevicePath("sim:d1"));
    ASSERT_TRUE(runToEnd(*slot, host));
    const auto log = folder.productionLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].substr(0, 13), "SN: SN000001,");
    EXPECT_EQ(log[0].substr(log[0].size() - 4), "Pass");
    EXPECT_EQ(log[1].substr(0, 5), "SN: ,");
    EXPECT_EQ(log[1].substr(log[1].size() - 14), "fail -- usb:00");
}

// A run whose drive was pulled out still leaves its line in the production log.
TEST_F(RunTest, UnpluggedSlotsRunLeavesAResultLine) {
    TRunSettings::instance().setMpOption(0);
    auto slot = slotWith("d1", "2 gate=1 stop", u3(), 5);
    ASSERT_EQ(slot->start(), TStartResult::Started);
    ASSERT_TRUE(waitForPanel(*slot, [](const TSlotPanelState& s) { return s.pos == 2; }));
    slot->setDevicePath("");
    folder.arvolt().openGate(1);
    ASSERT_TRUE(host.waitEnded(1));
    EXPECT_EQ(slot->getState(), TUsbSlot::kNoDevice);
    const auto log = folder.productionLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].substr(0, 5), "SN: ,");
    EXPECT_EQ(log[0].substr(log[0].size() - 14), "fail -- usb:05");
}

// A drive lost once its serial number was sent may hold it: the log says the outcome is unknown
// (a drive that still answers refused it: the number stays unused). Either way the number is
// never offered again, and the run fails with the library's code.
TEST_F(RunTest, SerialWriteOutcomeIsLoggedAsKnownOrUnknown) {
    const struct {
        const char* name;
        bool lost;
        const char* logged;
    } cases[] = {
        {"lost", true, "Serial number SN000001 (USB_SN_CURRENT 1) sent without an answer -- usb:03; whether the drive "
                       "holds it is unknown; it is not given again"},
        {"refused", false, "Serial number SN000001 (USB_SN_CURRENT 1) not written -- usb:03; it stays unused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TProgramFolder own;
        TRecordingHost ownHost;
        TRunSettings::instance().setMpOption(0);
        const std::string path = own.addDevice("d1");
        own.arvolt().script(card_library::kOpenCardForUsb3, path, "2 200");
        own.arvolt().script(card_library::kUpdateSn2Ublk, path, "signal=7 gate=7 err=6101 ret=0");
        auto slot = makeSlot(own, ownHost, 3);
        ASSERT_TRUE(slot->setDevicePath(path));
        ASSERT_EQ(slot->start(), TStartResult::Started);
        ASSERT_TRUE(own.arvolt().waitSignal(7));
        if (c.lost) own.removeDevice("d1");  // while the write is out
        own.arvolt().openGate(7);
        ASSERT_TRUE(ownHost.waitEnded(1));
        EXPECT_EQ(slot->getState(), TUsbSlot::kFailed);
        EXPECT_EQ(slot->getErrorCode(), 0x6101u);
        EXPECT_NE(slot->panel().text().find("Update SN fail\nError Code: 6101"), std::string::npos) << slot->panel().text();
        std::string log;
        for (const std::string& line : own.systemLog()) log += line + "\n";
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(log.find(c.lost ? "stays unused" : "unknown"), std::string::npos) << log;
        EXPECT_EQ(own.config().getVendor()->getUsbSnCurrent(), 2);
        const auto production = own.productionLog();
        ASSERT_EQ(production.size(), 1u);
        EXPECT_EQ(production[0].substr(0, 14), "SN: SN000001, ");
        EXPECT_EQ(production[0].substr(production[0].size() - 14), "fail -- usb:03");
    }
}

// ---- Run-type override -----------------------------------------------------------------------------

TEST_F(RunTest, OverrideIsTakenAtTheStartAndClearedAtTheEnd) {
    TRunSettings::instance().setMpOption(0);
    runTypeOverride() = kOverrideEraseGood;
    auto slot = slotWith("d1", "2 gate=1 200");
    ASSERT_EQ(slot->start(), TStartResult::Started);
    runTypeOverride() = kNoOverride;  // changed while the run is on: the run keeps its own
    folder.arvolt().openGate(1);
    ASSERT_TRUE(host.waitEnded(1));
    TFakeCards::Seen seen;
    ASSERT_TRUE(folder.arvolt().seen("sim:d1", &seen));
    EXPECT_EQ(seen.planType, 1);
    EXPECT_TRUE(folder.arvolt().serials().empty());
    EXPECT_EQ(runTypeOverride().load(), kNoOverride);
}

// ---- Pre-copy image folder ---------------------------------------------------------------------

TEST_F(RunTest, ImageFolderIsEmptiedBeforeABatchAndNeverUnderARunningSlot) {
    folder.config().getPartition()->setLun0PrecopyEn(true);
    const fs::path image = platform::findPath(TPrecopyImageFolder::kFolder);
    fs::create_directories(image);
    std::ofstream(image / "old.img") << "old";
    auto first = slotWith("a", "2 gate=1 200", u3(), 0);
    auto second = slotWith("b", "2 gate=1 200", u3(), 1);

    ASSERT_EQ(first->start(), TStartResult::Started);  // nothing runs: emptied
    EXPECT_FALSE(fs::exists(image / "old.img"));
    std::ofstream(image / "built.img") << "image of the batch";
    ASSERT_EQ(second->start(), TStartResult::Started);  // the first uses the image: kept
    EXPECT_TRUE(fs::exists(image / "built.img"));
    EXPECT_FALSE(TPrecopyImageFolder::clearForBatch());
    EXPECT_TRUE(fs::exists(image / "built.img"));

    folder.arvolt().openGate(1);
    ASSERT_TRUE(host.waitEnded(2));
    EXPECT_EQ(TRunSettings::instance().busySlots(), 0);
    EXPECT_TRUE(TPrecopyImageFolder::clearForBatch());
    EXPECT_FALSE(fs::exists(image / "built.img"));
    EXPECT_TRUE(fs::is_directory(image));
}

TEST_F(RunTest, WriteProtectedPrecopyGetsTheFolderSizeIn64Bits) {
    folder.config().getPartition()->setLun0PrecopyEn(true);
    folder.config().getPartition()->setLun0WriteProtect(1);
    const fs::path source = folder.path() / "precopy";
    fs::create_directories(source / "sub");
    std::ofstream(source / "a.bin") << std::string(1000, 'a');
    std::ofstream(source / "sub" / "b.bin") << std::string(24, 'b');
    folder.config().getPartition()->setLun0Precopy(source.string());
    auto slot = slotWith("d1", "2 200");
    ASSERT_TRUE(runToEnd(*slot, host));
    EXPECT_EQ(folder.config().getPartition()->getPrecopySectorCount(), 1024u / 512 + 2);
}

// A serial number is spent once drawn: a device whose controller takes none draws none.
TEST_F(RunTest, ControllerWithoutSerialsDrawsNoNumber) {
    auto slot = slotWith("d1", "2 200");
    const auto before = folder.config().getVendor()->getUsbSnCurrent();
    for (const std::int32_t controller : {kControllerIdCv4421, std::int32_t(0x1234), std::int32_t(0)}) {
        TSlotRun run;
        run.slotIndex = 0;
        run.devicePath = "sim:d1";
        run.controllerId = controller;
        run.config = &folder.config();
        EXPECT_FALSE(slot->updateSN(run)) << controller;
        EXPECT_STREQ(run.serialNumber, "") << controller;
    }
    EXPECT_EQ(folder.config().getVendor()->getUsbSnCurrent(), before);
    EXPECT_TRUE(folder.arvolt().serials().empty());
    // The next device that takes numbers gets the first one.
    TRunSettings::instance().setMpOption(0);
    ASSERT_TRUE(runToEnd(*slot, host));
    EXPECT_EQ(folder.arvolt().serials(), std::vector<std::string>{"SN000001"});
}

// ---- Serial number that hangs -----------------------------------------------------------------

TEST_F(RunTest, HungSerialWriteGivesTheLockBackAndItsNumberIsNeverOfferedAgain) {
    TRunSettings::instance().setMpOption(0);
    folder.arvolt().script(card_library::kUpdateSn2Ublk, "sim:slow", "signal=9 gate=5 ret=1");
    auto slow = slotWith("slow", "2 200", u3(), 0);
    auto quick = slotWith("quick", "2 200", u3(), 1);
    // Only the hung write has a short bound: the quick write keeps the default, so a slow
    // machine cannot time it out.
    slow->setSerialWriteBound(std::chrono::milliseconds(50));
    ASSERT_EQ(slow->start(), TStartResult::Started);
    ASSERT_TRUE(folder.arvolt().waitSignal(9));  // the slow device is being written
    // The slow slot holds the lock for its bound only; the quick slot gets its number meanwhile.
    ASSERT_TRUE(runToEnd(*quick, host));
    EXPECT_EQ(quick->getState(), TUsbSlot::kFinished);
    EXPECT_TRUE(slow->isBusy());  // its device is still being written
    folder.arvolt().openGate(5);
    ASSERT_TRUE(host.waitEnded(2));
    EXPECT_EQ(slow->getState(), TUsbSlot::kFailed);
    EXPECT_EQ(slow->getErrorCode(), slot_error::kSerialWriteTimedOut);
    const auto serials = folder.arvolt().serials();
    ASSERT_EQ(serials.size(), 2u);
    EXPECT_NE(serials[0], serials[1]);
    EXPECT_EQ(folder.config().getVendor()->getUsbSnCurrent(), 3);
}

// A slot holds the serial lock while it waits its turn for the counter's lock (another station's
// settings save holds it longer than a serial write may take, within the counter lock's own
// bound) and then writes its drive in time: nothing is stopped or hung, and a slot waiting behind
// it passes.
TEST_F(RunTest, ASlotBehindAHolderThatWaitedForTheCounterAndThenWroteInTimePasses) {
    TRunSettings::instance().setMpOption(0);
    constexpr auto kBound = std::chrono::milliseconds(1000);
    const auto slotLock = folder.config().getVendor()->counterLock(TUsbSlot::kSerialLockName);
    const auto counterLock = folder.config().getVendor()->counterLock(TCorvaneConfigVendor::kSerialNoLockName);
    ASSERT_TRUE(counterLock->try_lock());  // the save's holding
    auto first = slotWith("first", "2 200", u3(), 0);
    folder.arvolt().script(card_library::kUpdateSn2Ublk, "sim:first", "ms=100 ret=1");
    first->setSerialWriteBound(kBound);
    ASSERT_EQ(first->start(), TStartResult::Started);
    // Whether a descriptor of this process has `file` open: the holder's, and a waiter's while it polls.
    const auto openHere = [](const fs::path& file) {
        int open = 0;
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
            std::error_code linkError;
            if (fs::read_symlink(fd.path(), linkError) == file) ++open;
        }
        return open;
    };
    const auto waitFor = [](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return done();
    };
    ASSERT_TRUE(waitFor([&] { return platform::lockFileHolder(slotLock->filePath()) == ::getpid(); }));
    auto second = slotWith("second", "2 200", u3(), 1);
    second->setSerialWriteBound(kBound);
    ASSERT_EQ(second->start(), TStartResult::Started);
    ASSERT_TRUE(waitFor([&] { return openHere(slotLock->filePath()) >= 2; }));  // the second slot waits
    // The save goes on past the serial write's bound.
    std::this_thread::sleep_for(kBound + std::chrono::milliseconds(200));
    counterLock->unlock();
    ASSERT_TRUE(host.waitEnded(2));
    EXPECT_EQ(first->getState(), TUsbSlot::kFinished);
    EXPECT_EQ(second->getState(), TUsbSlot::kFinished);
    EXPECT_EQ(second->getErrorCode(), 0u);
    const auto serials = folder.arvolt().serials();
    ASSERT_EQ(serials.size(), 2u);
    EXPECT_NE(serials[0], serials[1]);
}

// ---- Serial-number lock never given back ------------------------------------------------------

// Another program holds one of the serial-number locks (the slots' lock, or the counter's that a
// slot waits for while it holds its own) and never lets go (halted while it held it, or hung): a
// run waits for it no longer than its bound, then fails with the lock's code, no number drawn, the
// log naming the lock file and its holder; a close while a run waits ends that run at once.
TEST_F(RunTest, SerialLockNeverGivenBackFailsTheRunAtItsBoundAndAStopEndsTheWait) {
    TRunSettings::instance().setMpOption(0);
    TCorvaneConfigVendor& vendor = *folder.config().getVendor();
    int index = 0;
    for (const char* name : {TUsbSlot::kSerialLockName, TCorvaneConfigVendor::kSerialNoLockName}) {
        SCOPED_TRACE(name);
        const std::string tag = std::to_string(index);
        const auto lock = vendor.counterLock(name);
        ASSERT_TRUE(lock->try_lock());  // its file made
        lock->unlock();
        platform::test_support::LockHoldingProcess holder(lock->filePath());
        ASSERT_TRUE(holder.holds());
        const auto counter = vendor.getUsbSnCurrent();

        // A holder may wait its turn for the counter's lock and then write: both bounds make its own.
        vendor.setCounterLockBound(std::chrono::milliseconds(200));
        auto bounded = slotWith("bounded" + tag, "2 200", u3(), index++);
        bounded->setSerialWriteBound(std::chrono::milliseconds(300));
        ASSERT_TRUE(runToEnd(*bounded, host));
        EXPECT_EQ(bounded->getState(), TUsbSlot::kFailed);
        EXPECT_EQ(bounded->getErrorCode(), slot_error::kSerialLockFailed);
        std::string log;
        for (const std::string& line : folder.systemLog()) log += line + "\n";
        const auto named = log.find(lock->filePath().string());
        ASSERT_NE(named, std::string::npos) << log;
        EXPECT_NE(log.find("is held by", named), std::string::npos) << log;
        EXPECT_NE(log.find("process " + std::to_string(holder.pid()), named), std::string::npos) << log;

        // Bounds far beyond the test's waits: only the stop can end this one in time.
        vendor.setCounterLockBound(std::chrono::minutes(10));
        const int signal = index;
        auto waiting = slotWith("waiting" + tag, "2 200 signal=" + std::to_string(signal), u3(), index++);
        waiting->setSerialWriteBound(std::chrono::minutes(10));
        ASSERT_EQ(waiting->start(), TStartResult::Started);
        ASSERT_TRUE(folder.arvolt().waitSignal(signal));  // its library is done; the serial number is next
        if (std::string(name) == TCorvaneConfigVendor::kSerialNoLockName) {
            // The run holds the slots' lock once it waits for the counter's.
            const auto slotLock = vendor.counterLock(TUsbSlot::kSerialLockName);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (platform::lockFileHolder(slotLock->filePath()) != ::getpid() &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ASSERT_EQ(platform::lockFileHolder(slotLock->filePath()), ::getpid());
        }
        waiting->stopWithoutResult();
        ASSERT_TRUE(waiting->waitIdle(std::chrono::seconds(60)));
        EXPECT_EQ(waiting->getState(), TUsbSlot::kFailed);
        EXPECT_EQ(waiting->getErrorCode(), slot_error::kUserStop);

        EXPECT_TRUE(folder.arvolt().serials().empty());
        EXPECT_EQ(vendor.getUsbSnCurrent(), counter);
    }
}

}  // namespace
