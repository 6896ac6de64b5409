// The production page on a simulated line with scripted card libraries: its slot layouts, the
// scan of the line and the rescan on plug and unplug, start of all ready slots (Space, Ctrl+F4),
// the program's profile, the pre-copy image of a batch, and what other threads and the scan tell it.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/run_settings.h"
#include "frame/dialog_production.h"
#include "frame/precopy_image.h"
#include "frame/usb_slot_widget.h"
#include "platform/path_resolver.h"
#include "production_page_fixture.h"

using namespace frametest;

namespace {

// ---- Layout ------------------------------------------------------------------------------------

struct LayoutCase {
    const char* name;
    const char* defaultIni;
    int slotCount;
    QRect first, last;
    std::vector<int> groupsShown;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class LayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTest, SlotsOnTheirRectangles) {
    const LayoutCase& c = GetParam();
    PageOnLine p(0, c.defaultIni);
    EXPECT_EQ(p.page->getSlotCount(), c.slotCount);
    EXPECT_EQ(p.page->slotWidget(c.slotCount), nullptr);
    EXPECT_EQ(p.page->slotWidget(0)->geometry(), c.first);
    EXPECT_EQ(p.page->slotWidget(c.slotCount - 1)->geometry(), c.last);
    EXPECT_EQ(p.page->slotWidget(c.slotCount - 1)->getButtonText(), c.slotCount == 8 ? "08" : "16");
    p.page->show();
    std::vector<int> shown;
    for (int id = TDialogProduction::kSlotGroup1; id <= TDialogProduction::kSlotGroup4; ++id)
        if (p.control(id)->isVisible()) shown.push_back(id);
    EXPECT_EQ(shown, c.groupsShown);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LayoutTest,
    ::testing::Values(LayoutCase{"Sixteen", "", 16, {24, 122, 328, 48}, {388, 518, 328, 48}, {1361, 1362, 1363, 1364}},
                      LayoutCase{"Eight", "UsbSlotx8=1\r\n", 8, {24, 122, 700, 48}, {24, 518, 700, 48}, {1361, 1363}},
                      LayoutCase{"SixteenTall", "UsbSlotRotate=1\r\n", 16, {24, 120, 82, 215}, {639, 355, 82, 215},
                                 {1361, 1362, 1363, 1364}},
                      LayoutCase{"EightTall", "UsbSlotRotate=1\r\nUsbSlotx8=1\r\n", 8, {24, 120, 82, 480},
                                 {639, 120, 82, 480}, {1361}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A simulated line --------------------------------------------------------------------------

TEST(ProductionPage, ShowsSixteenDevicesAndRescansOnPlugAndUnplug) {
    PageOnLine p(16);
    ASSERT_TRUE(p.allIdentified(16));
    EXPECT_EQ(static_cast<QLineEdit*>(p.control(TDialogProduction::kDeviceCount))->text(), "16");
    EXPECT_EQ(p.page->slot(15).getDevicePath(), "sim:d16");
    auto* parts = static_cast<QComboBox*>(p.control(TDialogProduction::kPartNoList));
    ASSERT_TRUE(processEventsUntil([&] { return parts->count() == 1; }));
    EXPECT_EQ(parts->currentText(), "SIMU3-A1");

    p.line.unplug(4);
    p.page->deviceChanged();
    ASSERT_TRUE(processEventsUntil([&] { return p.page->slot(4).getState() == TUsbSlot::kNoDevice; }));
    EXPECT_EQ(p.page->slot(3).getState(), TUsbSlot::kIdentified);
    p.line.plug(4, 1, 5);
    p.page->deviceChanged();
    ASSERT_TRUE(processEventsUntil([&] { return p.page->slot(4).getState() == TUsbSlot::kIdentified; }));
}

TEST(ProductionPage, SpaceStartsEveryReadySlot) {
    PageOnLine p(16);
    ASSERT_TRUE(p.allIdentified(16));
    p.page->show();
    QApplication::setActiveWindow(p.page.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(p.page.get()));
    QTest::keyClick(p.page.get(), Qt::Key_Space);
    ASSERT_TRUE(processEventsUntil([&] {
        for (int i = 0; i < 16; ++i)
            if (p.page->slot(i).getState() != TUsbSlot::kFinished) return false;
        return true;
    }, 30000));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(p.folder.arvolt().calls(card_library::kOpenCardForUsb3, TSimulatedLine::path(i)), 1);
    // Once every run ended the controls come back.
    ASSERT_TRUE(processEventsUntil([&] { return p.control(TDialogProduction::kStart)->isEnabled(); }));
}

// Automatic production (each slot's delayed start, and the page's start once the line has
// settled) runs a drive once per plugging: a drive whose run failed before the page's start is
// not run again by it. Start (a person) runs it again.
TEST(ProductionPage, AutomaticProductionRunsEachDriveOncePerPlugging) {
    PageOnLine p(0);
    p.folder.config().getProduction()->setAutoProduction(1);
    p.folder.config().getProduction()->setDelay(0);
    p.folder.arvolt().script(card_library::kOpenCardForUsb3, TSimulatedLine::path(0), "2 err=6002 -5");
    p.line.add(0, 1, 1);
    p.line.add(1, 1, 2);
    p.page->deviceChanged();
    auto* elapsed = static_cast<QLabel*>(p.control(TDialogProduction::kElapsed));
    elapsed->clear();
    // The first run begins a timed batch (it writes the time); the page's starts go one every 100 ms.
    ASSERT_TRUE(processEventsUntil([&] { return !elapsed->text().isEmpty(); }, 10000));
    // Slot 0 fails at once, so its end can come before slot 1's start: wait for both runs' ends.
    ASSERT_TRUE(processEventsUntil([&] {
        return p.page->slot(0).getState() == TUsbSlot::kFailed && p.page->slot(1).getState() == TUsbSlot::kFinished &&
               !p.page->slot(0).isBusy() && !p.page->slot(1).isBusy() && p.control(TDialogProduction::kStart)->isEnabled();
    }));
    for (int i : {0, 1}) EXPECT_EQ(p.folder.arvolt().calls(card_library::kOpenCardForUsb3, TSimulatedLine::path(i)), 1) << i;

    p.page->startAllSlots();
    ASSERT_TRUE(processEventsUntil([&] { return p.folder.arvolt().calls(card_library::kOpenCardForUsb3, TSimulatedLine::path(0)) == 2; }));
    EXPECT_EQ(p.folder.arvolt().calls(card_library::kOpenCardForUsb3, TSimulatedLine::path(1)), 1);
}

// The hot keys' override goes to every run of the batch in place of the MP option's plan, and
// ends with the batch.
struct OverrideCase {
    const char* name;
    Qt::Key key;
    int override;
};

void PrintTo(const OverrideCase& c, std::ostream* os) { *os << c.name; }

class OverrideTest : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(OverrideTest, HotKeyRunsTheBatchUnderItsOverrideWhichEndsWithIt) {
    const OverrideCase& c = GetParam();
    PageOnLine p(2);
    ASSERT_TRUE(p.allIdentified(2));
    TRunSettings::instance().setMpOption(0);
    // The runs wait, so the override can be seen while the batch runs.
    for (int i = 0; i < 2; ++i) p.folder.arvolt().script(card_library::kOpenCardForUsb3, TSimulatedLine::path(i), "2 gate=1 200");
    p.page->show();
    QApplication::setActiveWindow(p.page.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(p.page.get()));
    QTest::keyClick(p.page.get(), c.key, Qt::ControlModifier);
    ASSERT_TRUE(processEventsUntil([&] {
        return p.page->slot(0).panel().snapshot().pos == 2 && p.page->slot(1).panel().snapshot().pos == 2;
    }));
    EXPECT_EQ(runTypeOverride().load(), c.override);
    p.folder.arvolt().openGate(1);
    ASSERT_TRUE(p.page->slot(0).waitIdle(std::chrono::seconds(20)));
    ASSERT_TRUE(p.page->slot(1).waitIdle(std::chrono::seconds(20)));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(p.page->slot(i).getState(), TUsbSlot::kFinished);
    for (int i = 0; i < 2; ++i) {
        TFakeCards::Seen seen;
        ASSERT_TRUE(p.folder.arvolt().seen(TSimulatedLine::path(i), &seen));
        EXPECT_EQ(seen.planType, c.override);
    }
    EXPECT_TRUE(p.folder.arvolt().serials().empty());
    EXPECT_EQ(runTypeOverride().load(), kNoOverride);
}

INSTANTIATE_TEST_SUITE_P(Table, OverrideTest,
                         ::testing::Values(OverrideCase{"CtrlF4EraseGood", Qt::Key_F4, kOverrideEraseGood},
                                           OverrideCase{"CtrlF6EraseAll", Qt::Key_F6, kOverrideEraseAll}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Another program's profile ---------------------------------------------------------------

// A program with Space as its only hot key, the "QC" mark always shown, the elapsed time written at
// the end only, and a run flow of its own (here: none for any device).
TEST(ProductionPage, TheProgramsProfileSetsHotKeysMarkAndRunFlow) {
    TProgramProfile profile = TProgramProfile::pressline();
    profile.page.hotKeys = {{"Space", kNoOverride}};
    profile.page.qcMarkAlways = true;
    profile.page.tickTimer = 61133;
    profile.page.elapsedForm = TElapsedForm::AtEndMinutesOnly;
    std::atomic<int> asked{0};
    profile.flowChooser = [&asked](const TSlotRun&) -> std::unique_ptr<IRunFlow> {
        ++asked;
        return nullptr;
    };
    PageOnLine p(2, "", 2, &profile);
    ASSERT_TRUE(p.allIdentified(2));
    p.page->show();
    EXPECT_TRUE(p.control(TDialogProduction::kQcMark)->isVisible());
    QApplication::setActiveWindow(p.page.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(p.page.get()));

    QTest::keyClick(p.page.get(), Qt::Key_F4, Qt::ControlModifier);
    EXPECT_EQ(runTypeOverride().load(), kNoOverride);
    EXPECT_FALSE(p.page->slot(0).isBusy());
    EXPECT_EQ(asked, 0);

    QTest::keyClick(p.page.get(), Qt::Key_Space);
    ASSERT_TRUE(processEventsUntil([&] {
        return p.page->slot(0).getState() == TUsbSlot::kFailed && p.page->slot(1).getState() == TUsbSlot::kFailed;
    }));
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(p.page->slot(0).getErrorCode(), slot_error::kNoFlow);
    EXPECT_EQ(p.folder.arvolt().calls(card_library::kOpenCardForUsb3, TSimulatedLine::path(0)), 0);
    ASSERT_TRUE(processEventsUntil([&] { return p.control(TDialogProduction::kStart)->isEnabled(); }));
}

// A start empties the pre-copy image folder only in a program whose runs build an image: the
// batch of Start and a single slot's start (handler, delayed start) alike.
TEST(ProductionPage, StartsEmptyTheImageFolderOnlyWhenTheProgramMakesImages) {
    for (const bool clears : {true, false}) {
        for (const bool batch : {true, false}) {
            SCOPED_TRACE(std::string(clears ? "clears" : "keeps") + (batch ? ", batch" : ", one slot"));
            TProgramProfile profile = TProgramProfile::pressline();
            profile.page.clearsImageFolder = clears;
            PageOnLine p(1, "", 2, &profile);
            ASSERT_TRUE(p.allIdentified(1));
            p.folder.config().getPartition()->setLun0PrecopyEn(true);
            const std::filesystem::path image = platform::findPath(TPrecopyImageFolder::kFolder);
            std::filesystem::create_directories(image);
            std::ofstream(image / "old.img") << "old";
            if (batch)
                p.page->startAllSlots();
            else
                ASSERT_TRUE(p.page->startSlot(0));
            ASSERT_TRUE(p.page->slot(0).waitIdle(std::chrono::seconds(20)));
            EXPECT_EQ(std::filesystem::exists(image / "old.img"), !clears);
        }
    }
}

// The image a batch built stays after the batch: a start that runs no drive (the line's automatic
// start over drives already produced, or Start without reproduction) leaves it; the next batch
// that runs a drive empties the folder before that drive's run.
TEST(ProductionPage, TheImageStaysAfterItsBatchUntilTheNextBatchRunsADrive) {
    PageOnLine p(2);
    ASSERT_TRUE(p.allIdentified(2));
    p.folder.config().getPartition()->setLun0PrecopyEn(true);
    const std::filesystem::path image = platform::findPath(TPrecopyImageFolder::kFolder);
    std::filesystem::create_directories(image);
    std::ofstream(image / "old.img") << "old";
    auto batchEnded = [&] {
        return processEventsUntil([&] {
            for (int i = 0; i < 2; ++i)
                if (p.page->slot(i).isBusy() || p.page->slot(i).getState() != TUsbSlot::kFinished) return false;
            return !p.page->startsWaiting() && !p.page->timingBatch();
        });
    };
    p.page->startAllSlots();
    ASSERT_TRUE(batchEnded());
    EXPECT_FALSE(std::filesystem::exists(image / "old.img"));
    std::ofstream(image / "Image.bin") << "the batch's image";

    for (const bool automatic : {true, false}) {
        SCOPED_TRACE(automatic ? "automatic start" : "Start");
        p.page->startAllSlots(kNoOverride, automatic);
        ASSERT_TRUE(batchEnded());
        EXPECT_TRUE(std::filesystem::exists(image / "Image.bin"));
    }
    for (int i = 0; i < 2; ++i) EXPECT_EQ(p.folder.arvolt().calls(card_library::kOpenCardForUsb3, TSimulatedLine::path(i)), 1);

    p.folder.config().getMpBin()->setReproduction(1);
    p.page->startAllSlots();
    ASSERT_TRUE(processEventsUntil([&] { return p.folder.arvolt().calls(card_library::kOpenCardForUsb3, TSimulatedLine::path(0)) == 2; }));
    EXPECT_FALSE(std::filesystem::exists(image / "Image.bin"));
    ASSERT_TRUE(batchEnded());
}

// Under automatic production a drive whose run is still to come when the batch's runs have ended
// (here: identified while the first drive ran, its delayed start due after that run's end) is one
// of the batch: its run keeps the batch's image, and the batch's time runs on to its end.
TEST(ProductionPage, ADriveStillToRunWhenTheOthersEndedIsOfTheirBatch) {
    PageOnLine p(0);
    p.folder.config().getProduction()->setAutoProduction(1);
    p.folder.config().getProduction()->setDelay(1);
    p.folder.config().getPartition()->setLun0PrecopyEn(true);
    const std::filesystem::path image = platform::findPath(TPrecopyImageFolder::kFolder);
    std::filesystem::create_directories(image);
    std::ofstream(image / "old.img") << "old";
    p.folder.arvolt().script(card_library::kOpenCardForUsb3, TSimulatedLine::path(0), "2 gate=1 200");
    p.line.add(0, 1, 1);
    p.page->deviceChanged();
    // Its library has taken the run (position 2) and waits.
    ASSERT_TRUE(processEventsUntil([&] { return p.page->slot(0).panel().snapshot().pos == 2; }, 10000));
    EXPECT_FALSE(std::filesystem::exists(image / "old.img"));
    std::ofstream(image / "Image.bin") << "the batch's image";

    p.line.add(1, 1, 2);
    p.page->deviceChanged();
    ASSERT_TRUE(processEventsUntil([&] { return p.page->slot(1).getState() == TUsbSlot::kIdentified; }, 10000));
    p.folder.arvolt().openGate(1);
    ASSERT_TRUE(processEventsUntil([&] {
        return p.page->slot(1).getState() == TUsbSlot::kFinished && !p.page->slot(1).isBusy() && !p.page->timingBatch();
    }, 10000));
    EXPECT_EQ(p.page->slot(0).getState(), TUsbSlot::kFinished);
    EXPECT_TRUE(std::filesystem::exists(image / "Image.bin"));
    // The batch's time takes in the second drive's delayed start.
    EXPECT_GE(static_cast<QLabel*>(p.control(TDialogProduction::kElapsed))->text().toStdString(), "00:01");
}

// A second Start over drives already produced (no reproduction) starts nothing, and takes no
// turns of the stagger: the page is free again at once instead of after a turn per slot.
TEST(ProductionPage, AStartThatStartsNoSlotLeavesNothingWaiting) {
    PageOnLine p(4);
    ASSERT_TRUE(p.allIdentified(4));
    p.page->startAllSlots();
    ASSERT_TRUE(processEventsUntil([&] {
        for (int i = 0; i < 4; ++i)
            if (p.page->slot(i).isBusy() || p.page->slot(i).getState() == TUsbSlot::kIdentified) return false;
        return !p.page->startsWaiting();
    }));
    p.page->startAllSlots();
    EXPECT_FALSE(p.page->startsWaiting());
    ASSERT_TRUE(processEventsUntil([&] { return p.control(TDialogProduction::kStart)->isEnabled(); }));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p.folder.arvolt().calls(card_library::kOpenCardForUsb3, TSimulatedLine::path(i)), 1) << i;
}

// ---- What other threads and the scan tell the page -----------------------------------------------

TEST(ProductionPage, SlotThreadsReachTheSettingPanelThroughTheGuiThread) {
    PageOnLine p(0);
    auto* parts = static_cast<QComboBox*>(p.control(TDialogProduction::kPartNoList));
    std::thread worker([&] {
        p.page->showPartNumbers({"PART-A", "PART-B"});
        p.page->setControllerText("CV6000");
        p.page->setProductText("PART-A");
    });
    worker.join();
    ASSERT_TRUE(processEventsUntil([&] { return parts->count() == 2; }));
    EXPECT_EQ(parts->currentText(), "PART-A");
    EXPECT_TRUE(processEventsUntil([&] {
        return TCorvaneDialog::windowText(p.control(TDialogProduction::kControllerLabel)).contains("CV6000");
    }));
    // A scan that finds nothing empties what the slots showed.
    p.page->scanDevices();
    EXPECT_EQ(parts->count(), 0);
    EXPECT_FALSE(TCorvaneDialog::windowText(p.control(TDialogProduction::kControllerLabel)).contains("CV6000"));
}

TEST(ProductionPage, ScanProblemsShowOneNoticeThatDoesNotBlock) {
    PageOnLine p(17, "", 3);
    QMessageBox* notice = p.page->currentNotice();
    ASSERT_NE(notice, nullptr);
    EXPECT_FALSE(notice->isModal());
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->windowTitle(), "Please plug-out some UFD");
    EXPECT_EQ(static_cast<QLineEdit*>(p.control(TDialogProduction::kDeviceCount))->text(), "17");
    // Later scans reuse the notice shown instead of stacking boxes.
    p.page->scanDevices();
    p.page->scanDevices();
    EXPECT_EQ(p.page->currentNotice(), notice);
    EXPECT_EQ(p.page->findChildren<QMessageBox*>().size(), 1);
    // Once the line fits again the slots get their devices.
    p.line.unplug(16);
    p.page->deviceChanged();
    ASSERT_TRUE(p.allIdentified(16));
}

}  // namespace
