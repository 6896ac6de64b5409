// Checks of slots that run the quality-check flow against the scripted card library: how each
// end is shown and kept, what the engine is given, which starts are refused, and that a check
// that could not run never ends as a pass.
#include <gtest/gtest.h>

#include "base/run_settings.h"
#include "checkline/checkline_profile.h"
#include "checkline/qc_flow.h"
#include "frame_test_support.h"

using namespace frametest;

namespace {

constexpr const char* kQc = card_library::kQcCardForUsb3;
constexpr int kPassed = TUsbSlot::kFinished;
constexpr int kFailed = TUsbSlot::kFailed;

class QcSlots {
public:
    explicit QcSlots(Cards cards = Cards::Full) : folder(cards) {
        TRunSettings::instance().setMpOption(4);
        TRunSettings::instance().setReadWriteTest(false);
    }
    ~QcSlots() {
        TRunSettings::instance().setMpOption(kNoMpOption);
        TRunSettings::instance().setReadWriteTest(false);
    }

    std::unique_ptr<TUsbSlot> slot(const std::string& name, const std::string& script,
                                   sim::Profile profile = sim::Profile::forFamily(sim::Family::U3), int index = 0) {
        const std::string path = folder.addDevice(name, profile);
        folder.arvolt().script(kQc, path, script);
        auto s = makeSlot(folder, host, index);
        // As Checkline's page sets its slots up.
        const TPageProfile& page = checkline::programProfile().page;
        s->setFlowChooser(checkline::programProfile().flowChooser);
        s->setNamesCv4421(page.namesCv4421);
        s->setReadsOdbtCounters(page.readsOdbtCounters);
        EXPECT_TRUE(s->setDevicePath(path));
        return s;
    }

    TProgramFolder folder;
    TRecordingHost host;
};

// ---- The end of a check -------------------------------------------------------------------------

struct EndCase {
    const char* name;
    Cards cards;
    const char* script;
    int mpOption;
    int state;
    std::uint32_t error;
    const char* text;  // what the final text holds
    int checks;        // calls of QcCardForUsb3
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class QcEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(QcEndTest, ShowsPassOrFailWithTheCode) {
    const EndCase& c = GetParam();
    QcSlots line(c.cards);
    TRunSettings::instance().setMpOption(c.mpOption);
    auto slot = line.slot("d1", c.script);
    ASSERT_EQ(slot->start(), TStartResult::Started);
    ASSERT_TRUE(line.host.waitEnded(1));
    EXPECT_EQ(slot->getState(), c.state);
    EXPECT_EQ(slot->getErrorCode(), c.error);
    EXPECT_EQ(slot->lastRunPassed(), c.state == kPassed);
    EXPECT_NE(slot->panel().text().find(c.text), std::string::npos) << slot->panel().text();
    EXPECT_EQ(line.folder.arvolt().calls(kQc, "sim:d1"), c.checks);
    EXPECT_FALSE(slot->isBusy());
    // A quality check is no production run: no production-log line.
    EXPECT_TRUE(line.folder.productionLog().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, QcEndTest,
    ::testing::Values(
        EndCase{"Passed", Cards::Full, "10 50 100 60 140 200", 4, kPassed, 0, "Operation is OK", 1},
        EndCase{"FailedWithTheEngineCode", Cards::Full, "10 50 err=6001 -5", 4, kFailed, 0x6001,
                "Error Code: 6001", 1},
        EndCase{"FatCheckFailed", Cards::Full, "10 50 100 60 err=6304 -5", 4, kFailed, 0x6304, "Error Code: 6304", 1},
        EndCase{"IdentifyFailedWithoutReport", Cards::Full, "ret=-1", 4, kFailed, slot_error::kNoResult,
                "Error Code: 7103", 1},
        EndCase{"TopOfRangeWithAnErrorLeft", Cards::Full, "10 50 err=6200 200", 4, kFailed, 0x6200,
                "Error Code: 6200", 1},
        EndCase{"FailureWithoutCode", Cards::Full, "10 -5", 4, kFailed, slot_error::kFailedWithoutCode,
                "Error Code: 7180", 1},
        EndCase{"LibraryMissing", Cards::None, "", 4, kFailed, slot_error::kLibraryMissing, "Error Code: 7100", 0},
        EndCase{"ExportMissing", Cards::Partial, "", 4, kFailed, slot_error::kExportMissing, "Error Code: 7101", 0},
        EndCase{"NoMpOption", Cards::Full, "10 200", kNoMpOption, kFailed, slot_error::kNoMpOption,
                "Error Code: 7107", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A check stopped as the program closes that its library passes anyway takes no result: it
// shows the stop.
TEST(QcStop, ACheckStoppedAsTheProgramClosesIsNotPassed) {
    QcSlots line;
    auto slot = line.slot("d1", "10 50 signal=1 gate=1 100 200");
    ASSERT_EQ(slot->start(), TStartResult::Started);
    ASSERT_TRUE(line.folder.arvolt().waitSignal(1));
    slot->stopWithoutResult();
    line.folder.arvolt().openGate(1);
    ASSERT_TRUE(line.host.waitEnded(1));
    EXPECT_EQ(slot->getState(), kFailed);
    EXPECT_EQ(slot->getErrorCode(), slot_error::kUserStop);
    EXPECT_FALSE(slot->lastRunPassed());
    EXPECT_NE(slot->panel().text().find("Error Code: 6000"), std::string::npos) << slot->panel().text();
}

// A CV2321 device gets a worker too, which loads the library but checks nothing: it fails with
// a code instead of waiting for its removal, and the engine never sees it. Its slot shows no
// controller name.
TEST(QcController, Cv2321DeviceIsNeverCheckedNorPassed) {
    QcSlots line;
    auto slot = line.slot("c1", "10 200", sim::Profile::forFamily(sim::Family::C21));
    EXPECT_EQ(slot->getControllerNameText(), "");
    ASSERT_EQ(slot->start(), TStartResult::Started);
    ASSERT_TRUE(line.host.waitEnded(1));
    EXPECT_EQ(slot->getState(), kFailed);
    EXPECT_EQ(slot->getErrorCode(), slot_error::kNoFlow);
    EXPECT_EQ(line.folder.arvolt().calls(kQc, "sim:c1"), 0);
    EXPECT_EQ(line.folder.brisel().calls(card_library::kOpenCardForCv2321, "sim:c1"), 0);
    int plan = -1, low = -1, high = -1;
    line.folder.arvolt().plan(&plan, &low, &high);
    EXPECT_EQ(plan, 0);  // the library was loaded and given the plan
}

// ---- What the engine is given ---------------------------------------------------------------------

TEST(QcRecord, EngineGetsThePartNameCeCountVendorIdAndPlan) {
    struct Case {
        const char* part;
        int mpOption;
        bool readWriteTest;
        const char* partSeen;
        int plan;
    } cases[] = {
        {"SIMU3-A1", 4, false, "SIMU3-A1", 0},
        {"SIMU3-Ax2", 2, false, "SIMU3-A", 2},
        {"SIMx4U3-AB", 0, true, "SIMx4U3-", 90},
    };
    QcSlots line;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part);
        TRunSettings::instance().setMpOption(c.mpOption);
        TRunSettings::instance().setReadWriteTest(c.readWriteTest);
        sim::Profile profile = sim::Profile::forFamily(sim::Family::U3);
        profile.partName = c.part;
        const std::string name = "r" + std::to_string(n++);
        auto slot = line.slot(name, "10 200", profile, 3);
        ASSERT_TRUE(runToEnd(*slot, line.host));
        TFakeCards::Seen seen;
        ASSERT_TRUE(line.folder.arvolt().seen("sim:" + name, &seen));
        EXPECT_EQ(seen.partName, c.partSeen);
        EXPECT_EQ(seen.planType, c.plan);
        EXPECT_EQ(seen.slotIndex, 3);
        EXPECT_EQ(seen.expectedCeCount, 1);
        EXPECT_EQ(seen.wrapperCe, 1);
        EXPECT_EQ(seen.usbVendorId, 0xC0FE);
        EXPECT_EQ(seen.clearChipTable, 0);
        // Checkline hands the engine neither its version text nor a date code.
        EXPECT_EQ(seen.versionText, "");
        EXPECT_EQ(seen.dateCode, 0);
        int plan = -1, low = -1, high = -1;
        line.folder.arvolt().plan(&plan, &low, &high);
        EXPECT_EQ(low, 0);
        EXPECT_EQ(high, 200);
    }
}

// The info text follows the CE count the engine reports, not the expected one.
TEST(QcProgress, InfoTextShowsTheReportedCeCount) {
    QcSlots line;
    auto slot = line.slot("d1", "ce=4 10 50 err=6001 -5");
    ASSERT_TRUE(runToEnd(*slot, line.host));
    EXPECT_NE(slot->panel().text().find("CE: 4 "), std::string::npos) << slot->panel().text();
    EXPECT_EQ(slot->getCeCount(), 4);
}

// ---- Checking a device again ---------------------------------------------------------------------

TEST(QcRestart, PassedDeviceRunsOnceFailedOneAgain) {
    struct Case {
        const char* name;
        const char* script;
        int reproduction;
        TStartResult second;
    } cases[] = {
        {"passed", "10 200", 0, TStartResult::AlreadyRan},
        {"passedWithReproduction", "10 200", 1, TStartResult::Started},
        {"failed", "10 err=6001 -5", 0, TStartResult::Started},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QcSlots line;
        line.folder.config().getMpBin()->setReproduction(c.reproduction);
        auto slot = line.slot("d1", c.script);
        ASSERT_TRUE(runToEnd(*slot, line.host));
        EXPECT_EQ(slot->start(), c.second);
        if (c.second == TStartResult::Started) {
            ASSERT_TRUE(line.host.waitEnded(2));
        }
        // A new identification of the device clears what the passed run left.
        slot->setDevicePath("");
        ASSERT_TRUE(slot->setDevicePath("sim:d1"));
        EXPECT_EQ(slot->start(), TStartResult::Started);
        ASSERT_TRUE(line.host.waitEnded(c.second == TStartResult::Started ? 3 : 2));
    }
}

}  // namespace
