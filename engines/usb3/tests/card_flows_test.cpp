// The open-card, quality-check and recovery flows on simulated drives: the stages, texts and
// values of each plan type and what they leave on the drive, failures that end the flow with a
// code before anything is written, a stop in the erase, the sorting or the read/write test,
// device faults in every stage, the item checks of the quality check in production, and a recovery that
// brings back a drive whose system blocks were lost, keeping its serial number.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "config/config_manager.h"
#include "config/corvane_config_mp_bin.h"
#include "config/corvane_config_partition.h"
#include "config/corvane_config_production.h"
#include "config/corvane_config_qc_check_item.h"
#include "config/corvane_config_vendor.h"
#include "engines/usb3/card_exports.h"
#include "engines/usb3/card_flow.h"
#include "engines/usb3/progress_plan.h"
#include "sim/bytes.h"
#include "sim/sim_device.h"
#include "sim/u3_firmware.h"
#include "usb3_test_support.h"

namespace {

using namespace usb3;

// The system-block check's code for an info block that differs from the expected one.
constexpr std::uint32_t kErrQcInfoBlock = 0x620A;

// Progress values of the current flow with the stage text the slot showed, recorded by the
// callback.
struct Report {
    // Stage text taken from the wrapper at the moment of the report, so a later change of stage
    // does not alter it.
    std::string text;
    int value;
};
// The flows take a plain function as callback, so what it records reaches the fixture through
// these file-scope pointers. They stay null outside a test, and the callback then skips them.
std::vector<int>* progressSink = nullptr;
std::vector<Report>* reportSink = nullptr;
// The stop the callback asks for: at the first report under stage text `text` that comes after
// a report of `after` (-1: at once).
struct StopRule {
    std::string text;
    // With a value such as 203, reports under the same text that come earlier do not trigger the
    // stop.
    int after = -1;
};
// Borrowed from the test's case table, which has to outlive the flow that runs under it.
const StopRule* stopRule = nullptr;
// The slot whose stopRequest is raised; it must be the slot passed to the flow, or the stop goes
// unseen there.
mpInfoStruct* stopRecord = nullptr;
// Set once the `after` value has been seen. It then stays set until a test or TearDown clears it.
bool stopArmed = false;
// Makes the stop a single event per run. Tests also read it to prove that the awaited stage was
// reached.
bool stopAsked = false;
// Number of values recorded when the stop was asked, the triggering one included, so it is also
// the index of the first value after it.
std::size_t reportsAtStop = 0;

// Called with every value reported, when set.
std::function<void(int)> onReport;

// Stores the value in the wrapper, runs the hook, records the report and only then looks at the
// stop rule. The order matters: the hook can change the slot before the flow continues, and the
// triggering report is already counted when the stop is raised.
void recordProgress(TProgressWrapper* wrapper, int value, _WrapperProgressInfo*) {
    if (wrapper) wrapper->value = value;
    if (onReport) onReport(value);
    if (progressSink) progressSink->push_back(value);
    if (reportSink && wrapper) reportSink->push_back({wrapper->getStageText(), value});
    if (!stopRule || !stopRecord || !wrapper || stopAsked) return;
    // Tested before the arming below, so the report that arms the rule cannot also fire it. With
    // {"Low Level Format", 203} the report of 203 arms, and the next one under that text raises
    // the stop.
    if (stopArmed && wrapper->getStageText() == stopRule->text) {
        stopRecord->stopRequest = 1;
        stopAsked = true;
        reportsAtStop = progressSink ? progressSink->size() : 0;
    }
    // Sticky: later values that differ from `after` do not disarm the rule. With -1 the first
    // report of the run arms it.
    stopArmed = stopArmed || stopRule->after < 0 || value == stopRule->after;
}

// Shared ground of the flow tests: one prepared program folder, one slot with the station's
// settings, and the recorded values and reports of the latest run. The slot outlives the single
// run, so its error code, stop request and settings carry over from case to case unless a test
// resets them.
class CardFlowTest : public ::testing::Test {
protected:
    // The initial state is set before the profile is copied into the geometry, so the generated
    // files and the drives built later start from the same description.
    void SetUp() override {
        profile.initialState = "blank";
        sim::GeometryDescription g;
        g.profile = profile;
        g.zoneSize = 64;
        std::string error;
        // A failure here is fatal, and the test body then does not run on a folder without its
        // files.
        ASSERT_TRUE(folder.writeGeneratedFiles(g, &error)) << error;
        lineSettings(slot);
        progressSink = &values;
        reportSink = &reports;
    }
    // One public FAT32 partition and the USB identity the item checks compare with.
    void lineSettings(usb3test::Slot& s) const {
        // Works on the slot it is given, not only the fixture's, so a test can set up a producer
        // and a checking station side by side and then change one of them.
        TConfigManager& c = *s.config;
        c.getPartition()->setLun01Ration("100");
        c.getPartition()->setLun0PrivateRation("0");
        c.getPartition()->setLun1PrivateRation("0");
        c.getPartition()->setLun0Label("FLOW");
        c.getMpBin()->setEnableMbr(1);
        // A small read/write test: 1 percent of each quarter.
        c.getProduction()->setReadWriteTestPartition(4);
        c.getProduction()->setReadWriteTestTestSize(1.0);
        c.getVendor()->setUsbVid("C0FE");
        c.getVendor()->setUsbPid("1234");
        c.getVendor()->setInquiryVendor("Corvane");
        // Taken from the fixture's profile. A test that builds a drive with other CEs has to
        // overwrite the count afterwards, or the flow is refused with kErrCeCount.
        s.info.expectedCeCount = int(profile.ces.size());
        std::snprintf(s.info.partName, sizeof s.info.partName, "%s", profile.partName.c_str());
    }
    // The sinks point into this fixture and the stop rule into a test's local table, both about to
    // vanish or already gone. The progress plan is shared as well, so it is reset to keep the next
    // test from inheriting it.
    void TearDown() override {
        progressSink = nullptr;
        reportSink = nullptr;
        stopRecord = nullptr;
        stopRule = nullptr;
        stopArmed = false;
        stopAsked = false;
        onReport = nullptr;
        resetProgressPlan();
    }
    // The exports take a mutable char pointer. The text is kept in a member so that the pointer
    // outlives this call; the next call of path() replaces it.
    char* path(usb3test::Drive& drive) {
        pathText = drive.path();
        return pathText.data();
    }
    // The open-card flow with the library's own stages; the last value it reported.
    int openCard(usb3test::Drive& drive, std::uint32_t planType) { return openCard(drive, planType, slot); }
    // Sets the plan first, since a flow without one is refused. It clears the recorded values but
    // not the slot's error code, so callers that reuse a slot reset that themselves. The result is
    // 200 for success, -5 for failure and 0 if nothing was reported; a refused plan is only an
    // EXPECT because a fatal assertion cannot be used in a function that returns a value.
    int openCard(usb3test::Drive& drive, std::uint32_t planType, usb3test::Slot& by) {
        EXPECT_TRUE(setProgressPlan(planType, 0, 200));
        values.clear();
        reports.clear();
        wrapper.value = 0;
        OpenCardForUsb3(1, 0, path(drive), &wrapper, recordProgress, &by.info, nullptr);
        return values.empty() ? 0 : values.back();
    }
    // Uses the fixture's slot and clears its code first, so a code seen afterwards comes from this
    // check. It neither sets a plan nor clears `reports`, which still hold the stages of the run
    // before.
    int qualityCheck(usb3test::Drive& drive, bool inProduction) {
        values.clear();
        slot.info.errorCode = 0;
        if (inProduction) QcCardForUsb3_QcInMp(1, 0, path(drive), &wrapper, recordProgress, &slot.info);
        else QcCardForUsb3(1, 0, path(drive), &wrapper, recordProgress, &slot.info);
        return values.empty() ? 0 : values.back();
    }
    // The power cycle makes the answer depend on what the drive finds when it starts again, not on
    // the state the flow left it running in. The audit is consulted only when the media came up.
    // Calling this restarts the drive, so tests do it after their other checks or where a restart
    // does no harm.
    static bool boots(usb3test::Drive& drive) {
        drive.device->powerCycle();
        return drive.device->mediaReady() && sim::u3::audit(*drive.device).clean;
    }
    // Counts the logged commands with opcode 0xCD, the one the fault tests use for erase tasks.
    // Zero is the proof that a refused flow left the flash alone.
    std::size_t erases(usb3test::Drive& drive) { return drive.commands(0xCD).size(); }

    usb3test::ProgramFolder folder;
    sim::Profile profile = usb3test::tinyProfile();
    usb3test::Slot slot;
    TProgressWrapper wrapper;
    std::vector<int> values;
    std::vector<Report> reports;
    std::string pathText;
};

// The stage texts in the order the slot saw them (repeats folded), and whether `marks` are
// reported in that order (other values may come between them).
std::vector<std::string> stageTexts(const std::vector<Report>& reports) {
    // Only neighbours are folded: a stage entered again later appears again, as "Erasing" does on
    // both sides of "Sorting" in plan 5.
    std::vector<std::string> texts;
    for (const Report& r : reports)
        if (texts.empty() || texts.back() != r.text) texts.push_back(r.text);
    return texts;
}
// A greedy walk that advances one mark per matching report, which is enough to decide whether the
// marks form a subsequence. One report cannot serve two marks: {2, 200, 200} needs two separate
// reports of 200. Without marks the answer is true.
bool reportedInOrder(const std::vector<Report>& reports, const std::vector<int>& marks) {
    std::size_t next = 0;
    for (const Report& r : reports)
        if (next < marks.size() && r.value == marks[next]) ++next;
    return next == marks.size();
}
// Both ends are included, so (5, 215) gives 211 values; a first value above the last gives an
// empty list.
std::vector<int> countFromTo(int first, int last) {
    std::vector<int> out;
    for (int k = first; k <= last; ++k) out.push_back(k);
    return out;
}

TEST_F(CardFlowTest, EachPlanTypeRunsItsStagesWithTheirTextsAndValues) {
    struct Case {
        std::uint32_t type;
        bool readWriteTest;
        std::vector<std::string> texts;
        std::vector<int> marks;  // stage ends, in order
        bool formatted;          // the drive boots with a clean audit
    };
    // The count of the FAT32 stage runs past 200, the value that ends a successful run, so a
    // single 200 in the middle of the recording does not mean the flow is finished.
    const std::vector<int> fatCount = countFromTo(5, 215);
    // Reported values are stage marks, not a rising percentage: 105 follows 203, and the count
    // starts again at 5 after 210. That is why the test checks their order and not their size.
    std::vector<int> withTest = {2, 160, 203, 105, 205, 210};
    withTest.insert(withTest.end(), fatCount.begin(), fatCount.end());
    withTest.push_back(200);
    const Case cases[] = {
        {0, false, {"", "Erasing", "Low Level Format"}, {2, 160, 180, 200, 200}, true},
        {3, false, {"", "Erasing", "Low Level Format"}, {2, 160, 180, 200, 200}, true},
        {1, false, {"", "Erasing"}, {2, 200, 200}, false},  // erased only
        {2, false, {"", "Erasing"}, {2, 200, 200}, false},
        // Sorted, defect tables written, no volume; neither the test nor FAT32 runs.
        {5, true, {"", "Erasing", "Sorting", "Erasing", "Write DBLK"}, {2, 197, 197, 182, 200, 200}, false},
        {90, true, {"", "Erasing", "Low Level Format"}, withTest, true},
    };
    for (const Case& c : cases) {
        // A new drive for each plan, so that a volume left by one plan cannot make the next,
        // erase-only plan look bootable.
        usb3test::Drive drive(profile);
        slot.info.errorCode = 0;
        // Written for both answers, because the slot is shared and a case with the test enabled
        // would otherwise leave it on for the next.
        slot.config->getProduction()->setEnableReadWriteTest(c.readWriteTest ? 1 : 0);
        EXPECT_EQ(openCard(drive, c.type), 200) << c.type << std::hex << " code " << slot.info.errorCode.load();
        EXPECT_EQ(slot.info.errorCode.load(), 0u) << c.type;
        EXPECT_EQ(stageTexts(reports), c.texts) << c.type;
        EXPECT_TRUE(reportedInOrder(reports, c.marks)) << c.type << ": " << ::testing::PrintToString(values);
        EXPECT_EQ(boots(drive), c.formatted) << c.type;
    }
}

TEST_F(CardFlowTest, RefusedStartsWriteNothingAndLeaveACode) {
    struct Case {
        const char* what;
        std::uint32_t code;
    } cases[] = {
        {"CE count differs", kErrCeCount},
        {"flash part unknown", kErrFlashUnknown},
        {"no configuration", kErrNoConfiguration},
        {"no progress plan", kErrPlanRefused},
    };
    for (const Case& c : cases) {
        usb3test::Drive drive(profile);
        // A separate slot per case keeps the spoiled setting, such as the null configuration, out
        // of the next case.
        usb3test::Slot other;
        lineSettings(other);
        if (std::string(c.what) == "no configuration") other.info.config = nullptr;
        if (std::string(c.what) == "CE count differs") other.info.expectedCeCount = 2;
        if (std::string(c.what) == "flash part unknown")
            std::snprintf(other.info.partName, sizeof other.info.partName, "NO-SUCH-PART");
        // The plan set by the previous case is still in force, so this case has to remove it. The
        // else belongs to this condition alone: every other case gets a valid plan and is refused
        // for its own reason.
        if (std::string(c.what) == "no progress plan") resetProgressPlan();
        else ASSERT_TRUE(setProgressPlan(0, 0, 200));
        values.clear();
        // Called directly, because openCard() would set a plan and so defeat the case that needs
        // none.
        OpenCardForUsb3(1, 0, path(drive), &wrapper, recordProgress, &other.info, nullptr);
        // Without this an empty recording would satisfy the comparison below, with 0 failures out
        // of 0 values.
        ASSERT_FALSE(values.empty()) << c.what;
        // Only the failure: no stage value first.
        EXPECT_EQ(std::count(values.begin(), values.end(), -5), std::ptrdiff_t(values.size()))
            << c.what << ": " << ::testing::PrintToString(values);
        EXPECT_EQ(other.info.errorCode.load(), c.code) << c.what;
        EXPECT_EQ(erases(drive), 0u) << c.what;
    }
}

TEST_F(CardFlowTest, StopInAStageEndsTheRunThereWithItsCode) {
    struct Case {
        const char* what;
        std::uint32_t type;
        StopRule rule;
        // A stop during the erase or the sorting gives kErrUserStop, while one inside the
        // read/write test is reported as a failure of that test.
        std::uint32_t code;
        std::vector<std::string> texts;  // the flow goes no further
    } cases[] = {
        {"erase", 0, {"Erasing"}, kErrUserStop, {"", "Erasing"}},
        // The erase's own code, not the stage's: the first erase of the "Sorting" plan.
        {"first erase", 5, {"Erasing"}, kErrUserStop, {"", "Erasing"}},
        {"sorting", 5, {"Sorting"}, kErrUserStop, {"", "Erasing", "Sorting"}},
        {"read/write test", 90, {"Low Level Format", 203}, kErrReadWriteTest, {"", "Erasing", "Low Level Format"}},
    };
    for (const Case& c : cases) {
        usb3test::Drive drive(profile);
        slot.info.errorCode = 0;
        // The request raised in the previous case is still in the shared slot and would stop this
        // run before its stage.
        slot.info.stopRequest = 0;
        slot.config->getProduction()->setEnableReadWriteTest(c.type == 90 ? 1 : 0);
        stopRecord = &slot.info;
        // Points at the element in the table, as c is a reference, so the rule stays valid for the
        // whole run.
        stopRule = &c.rule;
        stopArmed = false;
        stopAsked = false;
        reportsAtStop = 0;
        EXPECT_EQ(openCard(drive, c.type), -5) << c.what;
        // Guards against a false pass: a run that failed earlier for another reason would also end
        // with -5.
        ASSERT_TRUE(stopAsked) << c.what << ": the stage was never reached";
        EXPECT_EQ(slot.info.errorCode.load(), c.code) << c.what << std::hex << " " << slot.info.errorCode.load();
        EXPECT_EQ(stageTexts(reports), c.texts) << c.what;
        // The stage sees the request at its next step: one more value at the most, then -5.
        std::size_t after = 0;
        // Counts what was reported after the triggering value and is not the failure itself. If
        // the stop came at the seventh value, reportsAtStop is 7 and the loop starts at index 7,
        // the eighth.
        for (std::size_t i = reportsAtStop; i < values.size(); ++i) after += values[i] != -5;
        EXPECT_LE(after, 1u) << c.what << ": " << ::testing::PrintToString(values);
        // In the full run of plan 90 the mark 210 comes right before the FAT32 count, so its
        // absence shows that the stage was not entered.
        EXPECT_EQ(std::count(values.begin(), values.end(), 210), 0) << c.what << ": no FAT32 after a stop";
        std::uint8_t mbr[512] = {};
        // Passes when sector 0 cannot be read as well as when it lacks the 55 AA signature; both
        // mean that no partition table was left.
        EXPECT_FALSE(drive.device->store().read(0, 1, mbr) && mbr[510] == 0x55 && mbr[511] == 0xAA) << c.what;
    }
}

// Runs 32 flows, eight stages with four kinds of fault each. The test asks for a clean end with -5
// and a code, and only the read/write test has to name its own.
TEST_F(CardFlowTest, EveryDeviceFaultInEveryStageEndsFailedWithACode) {
    struct Stage {
        const char* what;
        int opcode, subCode;
        // Which matching command is the first to fail. A number above 1 lets the stage begin, so
        // that the fault hits it in progress.
        std::uint64_t nth;
        std::uint32_t type = 0;  // the plan that runs the stage
        std::uint32_t code = 0;  // 0: any code
    } stages[] = {
        {"register writes", 0xC1, -1, 40},
        {"erase tasks", 0xCD, -1, 2},
        {"system-block pages", 0xC3, -1, 1},
        {"FAT32 sectors", 0xD8, 0x08, 1},
        {"sorting page programs", 0xDA, 0x04, 3, 5},
        {"sorting page status", 0xDA, 0x05, 3, 5},
        {"read/write test writes", 0xD8, 0x08, 1, 90, kErrReadWriteTest},
        {"read/write test reads", 0xD8, 0x07, 2, 90, kErrReadWriteTest},
    };
    const sim::FaultAction actions[] = {sim::FaultAction::Fail, sim::FaultAction::Check, sim::FaultAction::Timeout,
                                        sim::FaultAction::Unplug};
    for (const Stage& st : stages)
        for (sim::FaultAction action : actions) {
            // Faults stay with the device and an unplugged one does not return, so each
            // combination gets its own drive.
            usb3test::Drive drive(profile);
            sim::FaultRule rule;
            rule.opcode = st.opcode;
            rule.subCode = st.subCode;
            rule.nth = st.nth;
            rule.count = 0;  // from the nth attempt on: no retry gets past it
            rule.action = action;
            drive.device->addFault(rule);
            slot.info.errorCode = 0;
            // Decides which stage meets the fault. FAT32 and the read/write test both write with
            // 0xD8/0x08, and both rules fail the first such command; with plan 90 and the test
            // enabled that command belongs to the test, with plan 0 to FAT32.
            slot.config->getProduction()->setEnableReadWriteTest(st.type == 90 ? 1 : 0);
            const std::string label = std::string(st.what) + " action " + std::to_string(int(action));
            EXPECT_EQ(openCard(drive, st.type), -5) << label;
            if (st.code != 0) EXPECT_EQ(slot.info.errorCode.load(), st.code) << label;
            else EXPECT_NE(slot.info.errorCode.load(), 0u) << label;
        }
}

TEST_F(CardFlowTest, AFailedEraseOrReidentificationEndsWithTheCodeOfItsStage) {
    // The codes of the stages themselves, expected when the failing step has left none of its own.
    constexpr std::uint32_t kErase = 0x6002, kFlashCheck = 0x6003;
    struct Case {
        const char* what;
        bool recovery;
        std::uint32_t type;
        bool eraseFails;      // every erase command fails
        // Zero means no renaming. At 160 the erase is over and the format has yet to identify the
        // flash, so only that identification sees the other name.
        int renameAfter;      // the slot names another flash part once this value is reported
        std::uint32_t code;
        const char* lastStage;  // open card only (the recovery sets no stage texts)
    } cases[] = {
        // A failed command leaves no code of the engine's: the stage's names the run.
        {"first erase", false, 5, true, 0, kErase, "Erasing"},
        {"second erase", false, 0, true, 0, kErase, "Erasing"},
        // The format still runs; the failed identification names the run.
        {"identification before the format", false, 0, false, 160, kFlashCheck, "Low Level Format"},
        {"first erase of a recovery", true, 5, true, 0, kErase, ""},
        {"second erase of a recovery", true, 0, true, 0, kErase, ""},
    };
    for (const Case& c : cases) {
        usb3test::Drive drive(profile);
        // The hook of the previous case must not be active while a recovery case produces its
        // drive: the one for 160 would rename the part during that open card and fail it.
        onReport = nullptr;
        if (c.recovery) {
            // A recovery starts from a finished drive. The fault is added only afterwards, so it
            // hits the recovery's erase and not the production.
            ASSERT_EQ(openCard(drive, 0), 200) << c.what;
        }
        if (c.eraseFails) {
            sim::FaultRule rule;
            rule.opcode = 0xCD;
            rule.count = 0;
            drive.device->addFault(rule);
        }
        // Changes the slot from inside the callback, in the middle of the running flow. "OTHER"
        // and its terminator take 6 of the 8 bytes allowed.
        onReport = [&](int value) {
            if (c.renameAfter != 0 && value == c.renameAfter) std::snprintf(slot.info.partName, 8, "OTHER");
        };
        slot.info.errorCode = 0;
        if (c.recovery) {
            // The recovery is called directly, so its plan is set here; the type selects which
            // erase of the flow meets the fault.
            ASSERT_TRUE(setProgressPlan(c.type, 0, 200));
            values.clear();
            RecoveryCardForUsb3(1, 0, path(drive), &wrapper, recordProgress, &slot.info);
            ASSERT_FALSE(values.empty()) << c.what;
            EXPECT_EQ(values.back(), -5) << c.what;
        } else {
            EXPECT_EQ(openCard(drive, c.type), -5) << c.what;
            EXPECT_EQ(stageTexts(reports).back(), c.lastStage) << c.what;
        }
        EXPECT_EQ(slot.info.errorCode.load(), c.code) << c.what;
        // Puts the part name back after the renaming case; the next case would otherwise be
        // refused as an unknown flash part.
        lineSettings(slot);
    }
}

TEST_F(CardFlowTest, QualityCheckPassesAProducedDriveAndItsItemChecksNameTheField) {
    usb3test::Drive drive(profile);
    // One produced drive serves all the cases below; only the settings of the checking slot vary.
    ASSERT_EQ(openCard(drive, 0), 200) << std::hex << slot.info.errorCode.load();
    EXPECT_EQ(qualityCheck(drive, false), 200) << std::hex << slot.info.errorCode.load();
    struct Case {
        const char* what;
        // Captureless lambdas convert to these plain pointers. `enable` turns the item on and
        // `change` alters the value it is compared with, so each case differs from the passing
        // check in one field.
        void (*enable)(TConfigManager&);
        void (*change)(TConfigManager&);
        std::uint32_t code;  // 0: passes
    } cases[] = {
        {"VID in lower case", [](TConfigManager& m) { m.getQcCheckItem()->setCheckVid(1); },
         [](TConfigManager& m) { m.getVendor()->setUsbVid("c0fe"); }, 0},
        {"other VID", [](TConfigManager& m) { m.getQcCheckItem()->setCheckVid(1); },
         [](TConfigManager& m) { m.getVendor()->setUsbVid("C0FF"); }, kErrQcVid},
        {"other PID", [](TConfigManager& m) { m.getQcCheckItem()->setCheckPid(1); },
         [](TConfigManager& m) { m.getVendor()->setUsbPid("1235"); }, kErrQcPid},
        {"other vendor", [](TConfigManager& m) { m.getQcCheckItem()->setCheckVendorName(1); },
         [](TConfigManager& m) { m.getVendor()->setInquiryVendor("Other"); }, kErrQcVendorName},
    };
    for (const Case& k : cases) {
        usb3test::Slot fresh;
        lineSettings(fresh);
        // On in every case, so the passing one also needs the FAT check to succeed.
        fresh.config->getQcCheckItem()->setCheckFatInfo(1);
        k.enable(*fresh.config);
        k.change(*fresh.config);
        // An earlier code is replaced by the failed item's own.
        fresh.info.errorCode = 0x1234;
        values.clear();
        // Called directly because qualityCheck() works on the fixture's slot and would clear the
        // earlier code that this test plants.
        QcCardForUsb3_QcInMp(1, 0, path(drive), &wrapper, recordProgress, &fresh.info);
        ASSERT_FALSE(values.empty()) << k.what;
        if (k.code == 0) {
            // The drive was made with C0FE and the station now holds c0fe: the comparison of ids
            // must ignore letter case.
            EXPECT_EQ(values.back(), 200) << k.what << std::hex << " " << fresh.info.errorCode.load();
        } else {
            EXPECT_EQ(values.back(), -5) << k.what;
            EXPECT_EQ(fresh.info.errorCode.load(), k.code) << k.what;
        }
    }
}

// A drive produced with other USB ids than the checking station's: its system blocks differ
// from what the station expects, and when the check items ask for the ids the check names the
// id that differs instead.
TEST_F(CardFlowTest, QualityCheckOfOtherUsbIdsFailsWithTheItemCodeWhenTheItemIsChecked) {
    struct Case {
        const char* what;
        const char *vid, *pid;  // as produced; the station has C0FE and 1234
        // An enabled item changes only which code is reported, not whether the drive fails. With
        // PID 1235 and only the VID checked, the VID matches and the difference is still found in
        // the info block.
        bool checkVid, checkPid;
        std::uint32_t code;  // 0: passes
    } cases[] = {
        {"other VID, checked", "C0FF", "1234", true, false, kErrQcVid},
        {"other VID, not checked", "C0FF", "1234", false, false, kErrQcInfoBlock},
        {"other PID, checked", "C0FE", "1235", false, true, kErrQcPid},
        {"other PID, only the VID checked", "C0FE", "1235", true, false, kErrQcInfoBlock},
        {"same ids, both checked", "C0FE", "1234", true, true, 0},
    };
    for (const Case& c : cases) {
        usb3test::Drive drive(profile);
        // Two slots model two stations; with one slot the drive would be checked against the very
        // ids it was produced with.
        usb3test::Slot producer;
        lineSettings(producer);
        producer.config->getVendor()->setUsbVid(c.vid);
        producer.config->getVendor()->setUsbPid(c.pid);
        ASSERT_EQ(openCard(drive, 0, producer), 200) << c.what << std::hex << " " << producer.info.errorCode.load();

        usb3test::Slot checker;
        lineSettings(checker);
        checker.config->getQcCheckItem()->setCheckVid(c.checkVid);
        checker.config->getQcCheckItem()->setCheckPid(c.checkPid);
        values.clear();
        QcCardForUsb3(1, 0, path(drive), &wrapper, recordProgress, &checker.info);
        if (c.code == 0) {
            // The whole sequence is compared, including the step back from 100 to 60. A failing
            // check ends right after 50, so none of the later stages may have reported.
            EXPECT_EQ(values, (std::vector<int>{10, 50, 100, 60, 140, 200}))
                << c.what << std::hex << " " << checker.info.errorCode.load();
        } else {
            EXPECT_EQ(values, (std::vector<int>{10, 50, -5})) << c.what;
            EXPECT_EQ(checker.info.errorCode.load(), c.code) << c.what << std::hex << " " << checker.info.errorCode.load();
        }
    }
}

// A drive with another chip count than the station expects: the check still looks at the
// controller's state, then ends before the system blocks with the chip-count code, which no
// later step replaces.
TEST_F(CardFlowTest, QualityCheckOfAnotherChipCountEndsBeforeTheSystemBlocksWithItsCode) {
    struct Case {
        const char* what;
        std::vector<int> ces;
        int expected;
    } cases[] = {
        {"a chip fewer than expected", {0}, 2},
        {"a chip more than expected", {0, 1}, 1},
    };
    for (const Case& c : cases) {
        // A copy, so the fixture's profile, from which lineSettings() takes its count, stays
        // unchanged for the next case.
        sim::Profile built = profile;
        built.ces = c.ces;
        usb3test::Drive drive(built);
        usb3test::Slot producer;
        lineSettings(producer);
        // Overrides the count from the fixture's profile so that production agrees with the drive
        // as built; only the checker is given a wrong count.
        producer.info.expectedCeCount = int(c.ces.size());
        ASSERT_EQ(openCard(drive, 0, producer), 200) << c.what << std::hex << " " << producer.info.errorCode.load();

        usb3test::Slot checker;
        lineSettings(checker);
        checker.info.expectedCeCount = c.expected;
        values.clear();
        QcCardForUsb3(1, 0, path(drive), &wrapper, recordProgress, &checker.info);
        // Unlike an open card refused for the same reason, which reports nothing but -5, the check
        // has passed 10 and 50 before it ends.
        EXPECT_EQ(values, (std::vector<int>{10, 50, -5})) << c.what;
        EXPECT_EQ(checker.info.errorCode.load(), kErrCeCount) << c.what << std::hex << " " << checker.info.errorCode.load();
    }
}

TEST_F(CardFlowTest, RecoveryBringsBackADriveWithItsSerialNumber) {
    usb3test::Drive drive(profile);
    ASSERT_EQ(openCard(drive, 0), 200) << std::hex << slot.info.errorCode.load();
    slot.setSerial("CV2026000777");
    // Gives the drive a serial number written after production, which a recovery can keep only by
    // reading it from the drive.
    ASSERT_EQ(UpdateSn2Ublk(1, 0, path(drive), &slot.info), 1);
    ASSERT_TRUE(boots(drive));
    // Copied by value, since the recovery writes this page again and a reference would compare the
    // new page with itself.
    const std::vector<std::uint8_t> page1 = *drive.device->persistent().blob("UBLOCK_PAGE1");

    // The drive loses both copies of its info block: no disk any more.
    const auto* record = drive.device->state().blobs.count("LLF_ACTIVE") ? &drive.device->state().blobs.at("LLF_ACTIVE")
                                                                         : nullptr;
    ASSERT_NE(record, nullptr);
    // The active record holds the block numbers of the two copies as 16-bit little-endian values
    // at 388 and 390. Erasing both matters, as one intact copy could still bring the drive up.
    for (std::size_t at : {388u, 390u}) drive.device->nand().erase({0, 0, int(sim::le16(&(*record)[at]))});
    // Confirms that the damage took effect; without it a recovery that did nothing would pass.
    ASSERT_FALSE(boots(drive));

    ASSERT_TRUE(setProgressPlan(0, 0, 200));
    values.clear();
    slot.info.errorCode = 0;
    RecoveryCardForUsb3(1, 0, path(drive), &wrapper, recordProgress, &slot.info);
    EXPECT_EQ(slot.info.errorCode.load(), 0u) << std::hex << slot.info.errorCode.load();
    ASSERT_TRUE(boots(drive));
    const auto& after = *drive.device->persistent().blob("UBLOCK_PAGE1");
    // The serial number is compared as 25 raw bytes from offset 18, bytes 18 to 42, so padding and
    // embedded zeros count too.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.data() + 18), 25),
              std::string(reinterpret_cast<const char*>(page1.data() + 18), 25));
    EXPECT_EQ(std::vector<std::uint8_t>(after.begin(), after.begin() + 18),
              std::vector<std::uint8_t>(page1.begin(), page1.begin() + 18))
        << "the USB identity stays";
    // A drive that starts is not enough: its system blocks must again match what the station
    // expects.
    EXPECT_EQ(qualityCheck(drive, false), 200) << std::hex << slot.info.errorCode.load();
}

TEST_F(CardFlowTest, RecoveryThatCannotIdentifyTheFlashTouchesNothingAndReportsOnlyTheFailure) {
    struct Case {
        const char* what;
        void (*change)(mpInfoStruct& info);
        std::uint32_t code;
    } cases[] = {
        {"flash part unknown", [](mpInfoStruct& i) { std::snprintf(i.partName, sizeof i.partName, "NO-SUCH-PART"); },
         kErrFlashUnknown},
        {"CE count differs", [](mpInfoStruct& i) { i.expectedCeCount = 2; }, kErrCeCount},
    };
    for (const Case& c : cases) {
        usb3test::Drive drive(profile);
        ASSERT_EQ(openCard(drive, 0), 200) << c.what;
        // Taken before the recovery as the reference for the byte-by-byte comparison at the end of
        // the case.
        const std::vector<std::uint8_t> page1 = *drive.device->persistent().blob("UBLOCK_PAGE1");
        // Drops the erases made while producing the drive, so the count below covers the recovery
        // alone.
        drive.device->clearLog();
        usb3test::Slot other;
        lineSettings(other);
        c.change(other.info);
        // A valid plan leaves the slot's changed setting as the only reason for the refusal.
        ASSERT_TRUE(setProgressPlan(0, 0, 200));
        values.clear();
        RecoveryCardForUsb3(1, 0, path(drive), &wrapper, recordProgress, &other.info);
        // Exactly one value is expected here, stricter than the open-card refusals, where the
        // failure may repeat.
        EXPECT_EQ(values, std::vector<int>{-5}) << c.what;
        EXPECT_EQ(other.info.errorCode.load(), c.code) << c.what;
        EXPECT_EQ(erases(drive), 0u) << c.what;
        EXPECT_EQ(*drive.device->persistent().blob("UBLOCK_PAGE1"), page1) << c.what;
        EXPECT_TRUE(boots(drive)) << c.what << ": the drive stays as it was";
    }
}

TEST_F(CardFlowTest, RecoveryOfADamagedPageOneGivesOneVolumeWithinTheFlash) {
    struct Case {
        const char* what;
        // Edits a copy of the page in memory: byte 0 belongs to the signature, byte 59 is the
        // partition count, and the first partition entry starts at 60 with its size as a
        // big-endian 32-bit value 5 bytes in.
        void (*damage)(std::vector<std::uint8_t>& page);
    } cases[] = {
        {"no settings signature", [](std::vector<std::uint8_t>& p) { p[0] = 0; }},
        {"four partitions", [](std::vector<std::uint8_t>& p) { p[59] = 4; }},
        {"a partition larger than the flash", [](std::vector<std::uint8_t>& p) { sim::putBe32(&p[60 + 5], 0xFFFFFFF0u); }},
    };
    for (const Case& c : cases) {
        usb3test::Drive drive(profile);
        ASSERT_EQ(openCard(drive, 0), 200) << c.what;
        ASSERT_TRUE(boots(drive)) << c.what;
        std::vector<std::uint8_t> page = *drive.device->persistent().blob("UBLOCK_PAGE1");
        c.damage(page);
        // Stored straight into the simulated flash, past the engine, so the damage reaches the
        // recovery unchecked.
        drive.device->persistent().setBlob("UBLOCK_PAGE1", page);

        ASSERT_TRUE(setProgressPlan(0, 0, 200));
        slot.info.errorCode = 0;
        RecoveryCardForUsb3(1, 0, path(drive), &wrapper, recordProgress, &slot.info);
        EXPECT_EQ(slot.info.errorCode.load(), 0u) << c.what << std::hex << " " << slot.info.errorCode.load();
        ASSERT_TRUE(boots(drive)) << c.what;
        const auto& after = *drive.device->persistent().blob("UBLOCK_PAGE1");
        // The count is rewritten even where it was damaged: the page that claimed 4 partitions
        // comes back with 1.
        EXPECT_EQ(after[59], 1) << c.what;
        // Only an upper bound, compared with the capacity the drive itself reports. The damaged
        // size 0xFFFFFFF0 would exceed it, so this fails if the recovery carries the old entry
        // over.
        EXPECT_LE(sim::be32(&after[60 + 5]), drive.device->store().capacity()) << c.what;
        EXPECT_EQ(qualityCheck(drive, false), 200) << c.what << std::hex << " " << slot.info.errorCode.load();
    }
}

}  // namespace
