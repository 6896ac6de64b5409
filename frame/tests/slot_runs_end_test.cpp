// The end of a slot's run: the decision with the serial number, the progress shown, the
// production-log line and the counts, the run-type override, and the pre-copy image folder per batch.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include "base/run_settings.h"
#include "frame/precopy_image.h"
#include "frame/run_counters.h"
#include "platform/mac_address.h"
#include "platform/folder_handle.h"
#include "platform/path_resolver.h"
#include "platform/tests/swapped_entry.h"
#include "platform/tests/temp_folder.h"
#include "slot_runs_fixture.h"

using namespace frametest;

namespace {

// ---- The end of a run ----------------------------------------------------------------------------

struct EndCase {
    const char* name;
    sim::Family family;
    // With no override and no read/write test, the plan sent is this number, except that 4 goes
    // out as 0. Options 0, 3 and 4 expect a serial number, 1 and 5 none.
    int mpOption;
    // 0 leaves the choice to mpOption; any other number in the table is sent as the plan instead,
    // brings no serial number and turns the read/write test off.
    int runTypeOverride;
    bool readWriteTest;
    const char* flow;    // the flow's script
    const char* serial;  // UpdateSn2Ublk's script, or null for the default (written)
    int state;
    const char* text;  // what the final text holds
    // The script's err= digits read as hexadecimal: err=6101 is expected as 0x6101 and shown as
    // "Error Code: 6101". 0 for a run that passes.
    std::uint32_t error;
    bool serialWritten;
    int planType;  // -1: not sent
};

// Found by GoogleTest through the argument's namespace; a failing case is then printed by its name
// rather than as the raw bytes of the struct.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

// RunTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class EndDecisionTest : public RunTest, public ::testing::WithParamInterface<EndCase> {};

// Runs one row from start to end and checks each place where the decision shows: state, panel,
// error code, counters, serials written, plan sent and production log.
TEST_P(EndDecisionTest, DecidesAndShows) {
    const EndCase& c = GetParam();
    // Both settings belong to the whole process and RunTest's TearDown does not restore them, so
    // every row sets both rather than rely on what the row before left.
    TRunSettings::instance().setMpOption(c.mpOption);
    TRunSettings::instance().setReadWriteTest(c.readWriteTest);
    const std::string path = "sim:d1";
    if (c.serial) folder.arvolt().script(card_library::kUpdateSn2Ublk, path, c.serial);
    auto slot = slotWith("d1", c.flow, sim::Profile::forFamily(c.family));
    // The counters go on counting across the tests of one process, so only the differences from
    // here are compared.
    const std::uint32_t passes = TRunCounters::instance().passCount();
    const std::uint32_t fails = TRunCounters::instance().failCount();
    TStartRequest request;
    // The override travels in the start request here; the process-wide runTypeOverride() has its
    // own test further down.
    request.runTypeOverride = c.runTypeOverride;
    ASSERT_EQ(slot->start(request), TStartResult::Started);
    ASSERT_TRUE(host.waitEnded(1));
    EXPECT_EQ(slot->getState(), c.state);
    EXPECT_NE(slot->panel().text().find(c.text), std::string::npos) << slot->panel().text();
    // Checked both ways: a row whose text does not name the capacity also demands that the panel
    // leaves it out, as for EraseGoodOnly, whose flow reports a capacity all the same.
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
    // A row with its own serial script has drawn a number even when the write fails: SerialRefused
    // writes none, yet its log line starts with "SN: SN000001,". FlowFails ends before a number is
    // drawn and leaves the field empty.
    const bool drawn = c.serialWritten || c.serial;
    const std::string snPart = drawn ? "SN: SN000001," : "SN: ,";
    EXPECT_EQ(log.back().substr(0, snPart.size()), snPart);
    const std::string end = passed ? ", Pass" : ", fail -- usb:00";
    // The min keeps the start position from wrapping below zero when the line is shorter than the
    // expected ending; such a line then fails the comparison instead of throwing.
    EXPECT_EQ(log.back().substr(log.back().size() - std::min(log.back().size(), end.size())), end) << log.back();
}

// The panel shows half the scripted capacity, as KBytes of 512-byte sectors: 15728640 / 2 =
// 7864320.
constexpr const char* kPass = "2 ce=1 cap=15728640 160 capacity=15728640 180 200";
// With the read/write test on, reaching 200 is not enough: the row scripted "2 203 210 200", which
// lacks 215, must fail with kNoResult.
constexpr const char* kReadWrite = "2 160 203 rw=1:4096 204 209 210 211 capacity=15728640 215 200";
constexpr int F = TUsbSlot::kFinished;
constexpr int X = TUsbSlot::kFailed;

// The rows vary one condition at a time around the plain pass. A failed run shows in three forms:
// the flow's own error, a flow that stops without a result, and a good flow whose serial number is
// then not written. The lambda at the end makes each row's name part of the test's name, so names
// must be unique and made of letters, digits or underscores.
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
    // The adapters are now read from the test's folder, so the result does not depend on the
    // network of the machine that runs it.
    platform::setNetworkClassFolder(folder.path() / "net");
    auto slot = slotWith("d1", "2 200");
    ASSERT_TRUE(runToEnd(*slot, host));
    // The setting is process-wide and points into this test's folder, so it is put back before the
    // checks, whatever they find.
    platform::setNetworkClassFolder({});
    EXPECT_EQ(slot->getState(), TUsbSlot::kFailed);
    EXPECT_EQ(slot->getErrorCode(), 0x7000u);
    EXPECT_NE(slot->panel().text().find("Get MAC address fail"), std::string::npos);
    // The run fails before anything is sent to the drive: no serial number reaches the card
    // library.
    EXPECT_TRUE(folder.arvolt().serials().empty());
}

// ---- Progress ----------------------------------------------------------------------------------

std::vector<std::string> textsDuring(TUsbSlot& slot, TRecordingHost& host, const std::function<void()>& run) {
    // Guards texts, since the listener can be called from the thread of the run while this one
    // waits.
    std::mutex mutex;
    std::vector<std::string> texts;
    slot.panel().setListener([&] {
        const std::string text = slot.panel().text();
        std::lock_guard lock(mutex);
        // Only a text that differs from the one before is kept, so repeated notices of one state
        // leave a single entry.
        if (texts.empty() || texts.back() != text) texts.push_back(text);
    });
    // Counted before run() is called, so the wait is for the end of this run even if the host has
    // seen others or the run is over at once.
    const int ended = host.ended();
    run();
    EXPECT_TRUE(host.waitEnded(ended + 1));
    // The listener holds references to the mutex and the list, both local, so it has to go before
    // they do.
    slot.panel().setListener({});
    return texts;
}

// Stage texts are soon replaced by the next one, so the tests search everything that was shown
// instead of the panel's last text.
bool contains(const std::vector<std::string>& texts, const std::string& part) {
    for (const std::string& t : texts)
        if (t.find(part) != std::string::npos) return true;
    return false;
}

TEST_F(RunTest, ReadWriteTestShowsItsStagesAndRange) {
    TRunSettings::instance().setReadWriteTest(true);
    // rw=8:4096 is the range that must come back on the panel as StartLBA=8, EndLBA=4096.
    auto slot = slotWith("d1", "2 ms=1 160 203 rw=8:4096 204 205 210 211 ms=1 215 200");
    const auto texts = textsDuring(*slot, host, [&] { slot->start(); });
    EXPECT_TRUE(contains(texts, " \nErase + LowLevelFormat  \n "));
    EXPECT_TRUE(contains(texts, "Read Write testing...  \nStartLBA=8, EndLBA=4096"));
    EXPECT_TRUE(contains(texts, " \nFormat FAT32  \n "));
    EXPECT_EQ(slot->getState(), TUsbSlot::kFinished);
}

TEST_F(RunTest, StagesAndStepsShowInTheDeviceLine) {
    // steps=3/100 adds "(3/100)" to the device line and steps=0/0 takes it away again: the second
    // text expected below has its line break straight after "CE: 1".
    auto slot = slotWith("d1", "2 stage=Sorting steps=3/100 50 steps=0/0 stage=Erasing 60 200");
    const auto texts = textsDuring(*slot, host, [&] { slot->start(); });
    EXPECT_TRUE(contains(texts, "CV4411 - Sorting \nSIMU3-A1, CE: 1  (3/100)\n"));
    EXPECT_TRUE(contains(texts, "CV4411 - Erasing \nSIMU3-A1, CE: 1\n"));
}

// ---- Counts and the production log ------------------------------------------------------------

TEST_F(RunTest, SixteenRunsEndingTogetherGetSixteenCounts) {
    std::vector<std::unique_ptr<TUsbSlot>> slots;
    // Each slot has its own device and index, and all sixteen flows wait at the same gate, so
    // opening it once lets the runs end close together.
    for (int i = 0; i < 16; ++i) slots.push_back(slotWith("d" + std::to_string(i), "2 gate=1 200", u3(), i));
    const std::uint32_t before = TRunCounters::instance().total();
    for (auto& s : slots) ASSERT_EQ(s->start(), TStartResult::Started);
    folder.arvolt().openGate(1);
    ASSERT_TRUE(host.waitEnded(16));
    std::set<std::uint32_t> counts;
    for (const std::string& line : folder.productionLog()) {
        const auto at = line.find("Count: ");
        ASSERT_NE(at, std::string::npos) << line;
        // 7 is the length of "Count: "; stoul stops at the first character that is not a digit, so
        // the rest of the line does no harm.
        counts.insert(std::uint32_t(std::stoul(line.substr(at + 7))));
    }
    // A count given twice would leave the set smaller than 16. Sixteen different numbers with
    // before + 1 lowest and before + 16 highest leave no gap either: from 40 they are 41 to 56.
    ASSERT_EQ(counts.size(), 16u);
    EXPECT_EQ(*counts.begin(), before + 1);
    EXPECT_EQ(*counts.rbegin(), before + 16);
}

TEST_F(RunTest, ProductionLineCarriesItsOwnRunsSerialNumber) {
    TRunSettings::instance().setMpOption(0);
    auto slot = slotWith("d1", "2 200");
    ASSERT_TRUE(runToEnd(*slot, host));
    // The second run fails in its flow, before a number is drawn. Its line must have an empty SN
    // field and not the SN000001 that the same slot wrote in the run before.
    folder.arvolt().script(card_library::kOpenCardForUsb3, "sim:d1", "2 err=6002 -5");
    // Clearing the path first makes the slot let go of the device, so the same path is then handed
    // over as a new one.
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
    // The drive may only go once the flow is under way; position 2 shows that it is, and the gate
    // keeps it there.
    ASSERT_TRUE(waitForPanel(*slot, [](const TSlotPanelState& s) { return s.pos == 2; }));
    slot->setDevicePath("");
    // The slot has no device by now, but its flow still waits at the gate; it must get past it to
    // stop and let the run end.
    folder.arvolt().openGate(1);
    ASSERT_TRUE(host.waitEnded(1));
    EXPECT_EQ(slot->getState(), TUsbSlot::kNoDevice);
    const auto log = folder.productionLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].substr(0, 5), "SN: ,");
    // The port in the line is the slot's index, 5 here, still known although the device is gone.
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
        // Each case has its own folder and host, so both begin with serial number 1 and empty
        // logs.
        TProgramFolder own;
        TRecordingHost ownHost;
        TRunSettings::instance().setMpOption(0);
        const std::string path = own.addDevice("d1");
        own.arvolt().script(card_library::kOpenCardForUsb3, path, "2 200");
        // signal=7 tells the test that the write is out and gate=7 holds back the answer. The
        // answer is the same in both cases, so only the presence of the device can make the log
        // differ.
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
        // The wording of the other case must be missing too, so a log that said both would fail.
        EXPECT_EQ(log.find(c.lost ? "stays unused" : "unknown"), std::string::npos) << log;
        // The current number has moved from 1 to 2 in both cases: even the refused number is used
        // up.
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
    // Set before the start, which takes it over; the run must then send plan 1 although mpOption 0
    // alone would send 0.
    runTypeOverride() = kOverrideEraseGood;
    auto slot = slotWith("d1", "2 gate=1 200");
    ASSERT_EQ(slot->start(), TStartResult::Started);
    runTypeOverride() = kNoOverride;  // changed while the run is on: the run keeps its own
    folder.arvolt().openGate(1);
    ASSERT_TRUE(host.waitEnded(1));
    TFakeCards::Seen seen;
    ASSERT_TRUE(folder.arvolt().seen("sim:d1", &seen));
    EXPECT_EQ(seen.planType, 1);
    // Without the override, option 0 would have written a serial number; the run keeps to its
    // override here as well.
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

    // The gate in both scripts keeps the slots busy until it is opened, so the second start is
    // sure to meet a running first slot.
    ASSERT_EQ(first->start(), TStartResult::Started);  // nothing runs: emptied
    EXPECT_FALSE(fs::exists(image / "old.img"));
    std::ofstream(image / "built.img") << "image of the batch";
    ASSERT_EQ(second->start(), TStartResult::Started);  // the first uses the image: kept
    EXPECT_TRUE(fs::exists(image / "built.img"));
    // Called directly it refuses as well: false, with the contents left as they are, while slots
    // are busy.
    EXPECT_FALSE(TPrecopyImageFolder::clearForBatch());
    EXPECT_TRUE(fs::exists(image / "built.img"));

    folder.arvolt().openGate(1);
    ASSERT_TRUE(host.waitEnded(2));
    // Once the host has been told of both ends no slot may count as busy any more, or the next
    // batch would find the folder still in use.
    EXPECT_EQ(TRunSettings::instance().busySlots(), 0);
    EXPECT_TRUE(TPrecopyImageFolder::clearForBatch());
    EXPECT_FALSE(fs::exists(image / "built.img"));
    // Only the contents go; the folder itself stays.
    EXPECT_TRUE(fs::is_directory(image));
}

// The image folder and the drive root it is in are the group's: the folder itself put there by
// another member as a link to a folder outside is not emptied, and a folder in it that a member
// swaps for such a link, again and again while it is emptied, goes as a link; nothing outside is
// touched.
TEST(PrecopyImageFolderShared, EmptyingItFollowsNoLinkOfAnotherMember) {
    using platform::test_support::faceOf;
    if (::geteuid() != 0) GTEST_SKIP() << "acts as another member of the drive root's group";
    const platform::test_support::OtherUser member{60173, 60172, 002};
    platform::test_support::TempFolder temp("frame-images");
    // Lets the other user pass through the temporary folder to reach what lies in it.
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    const fs::path c = temp.path() / "c", images = c / "Cor-Image", outside = temp.path() / "root-only";
    fs::create_directories(images / "old" / "sub");
    for (const fs::path& folder : {c, images}) {
        ASSERT_EQ(::chown(folder.c_str(), 0, member.gid), 0);
        // Group write without the sticky bit lets the member rename and replace entries it does
        // not own, which the swaps need; the set-group-ID bit hands the group on to new entries.
        ASSERT_EQ(::chmod(folder.c_str(), 02770), 0);
    }
    fs::create_directories(outside / "sub");
    std::ofstream(outside / "sub" / "kept") << "root's";
    // Taken before anything is emptied and compared after both parts of the test, to show that the
    // file outside stayed as it was.
    const auto kept = faceOf(outside / "sub" / "kept");

    fs::rename(images, c / "moved");
    ASSERT_EQ(::symlink(outside.c_str(), images.c_str()), 0);
    // lchown changes the owner of the link itself; chown would follow it and change the folder
    // outside.
    ASSERT_EQ(::lchown(images.c_str(), member.uid, member.gid), 0);
    // When the folder itself is a link the call must report failure, not empty the link's target.
    EXPECT_FALSE(TPrecopyImageFolder::emptyFolder(images));
    EXPECT_EQ(faceOf(outside / "sub" / "kept"), kept);
    // Removes the link and not what it leads to, so that the real folder can take its name back.
    fs::remove(images);
    fs::rename(c / "moved", images);

    {
        // Lives only in this block, so the last emptying below runs after its lifetime has ended.
        const platform::test_support::EntrySwapper swapper(member, images / "old", outside);
        ASSERT_TRUE(swapper.started());
        // Whether a swap falls between two steps of the emptying is a matter of timing, hence the
        // many rounds.
        for (int round = 0; round < 200; ++round) {
            // The result is left unchecked: while entries are being swapped, what matters is that
            // nothing outside is touched.
            TPrecopyImageFolder::emptyFolder(images);
            // Made again for the next round (through descriptors: the member swaps on), the
            // member's link beside it too.
            const auto folder = platform::FolderHandle::open(images);
            // Each step may fail when the member has just put its link at that name; the ifs then
            // skip the rest and the round goes on with what is there.
            if (const auto old = folder.makeChild("old", 0770))
                if (const auto sub = old.makeChild("sub", 0770)) sub.openFile("kept", O_WRONLY | O_CREAT, 0660);
            const fs::path link = images / ".swap-old";
            // A failed symlink, as when the name is already taken, is passed over; only a link
            // made here is given to the member.
            if (::symlink(outside.c_str(), link.c_str()) == 0) ASSERT_EQ(::lchown(link.c_str(), member.uid, member.gid), 0);
        }
    }
    EXPECT_EQ(faceOf(outside / "sub" / "kept"), kept);
    EXPECT_TRUE(fs::is_directory(outside / "sub"));
    // With the swapping over, the call has to succeed and clear whatever the last round left,
    // links included.
    EXPECT_TRUE(TPrecopyImageFolder::emptyFolder(images));
    EXPECT_TRUE(fs::is_empty(images));
}

TEST_F(RunTest, WriteProtectedPrecopyGetsTheFolderSizeIn64Bits) {
    folder.config().getPartition()->setLun0PrecopyEn(true);
    folder.config().getPartition()->setLun0WriteProtect(1);
    const fs::path source = folder.path() / "precopy";
    fs::create_directories(source / "sub");
    std::ofstream(source / "a.bin") << std::string(1000, 'a');
    std::ofstream(source / "sub" / "b.bin") << std::string(24, 'b');
    // The size takes in the sub folder: 1000 + 24 = 1024 bytes, which is 2 sectors of 512, and
    // with the 2 added the expected count is 4.
    folder.config().getPartition()->setLun0Precopy(source.string());
    auto slot = slotWith("d1", "2 200");
    ASSERT_TRUE(runToEnd(*slot, host));
    EXPECT_EQ(folder.config().getPartition()->getPrecopySectorCount(), 1024u / 512 + 2);
}

}  // namespace
