// The production page on a simulated line with scripted card libraries: its slot layouts, the
// scan of the line and the rescan on plug and unplug, start of all ready slots (Space, Ctrl+F4),
// the enabling of its controls, the Config list and bar code, Eject, and its end while slots
// run. With CORVANE_SHOTS_DIR set, the look test saves a picture of the page (run it under
// xvfb-run for the real look).
#include <QAbstractButton>
#include <QComboBox>
#include <QFontInfo>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <thread>

#include "base/hub_port_mapper.h"
#include "base/run_settings.h"
#include "base/usb_device_enumerator.h"
#include "frame/dialog_production.h"
#include "frame/precopy_image.h"
#include "frame/usb_slot_widget.h"
#include "frame_test_support.h"
#include "platform/path_resolver.h"
#include "ui/color_static.h"
#include "ui/text_progress.h"
#include "ui/user_prompts.h"
#include "ui_test_util.h"

using namespace frametest;

namespace {

// A page over a simulated line of `devices` devices; Eject unplugs from the line.
struct PageOnLine {
    explicit PageOnLine(int devices, const std::string& defaultIni = "", int hubs = 2,
                        const TProgramProfile* profile = nullptr)
        : folder(Cards::Full, defaultIni),
          line(folder, devices, hubs),
          enumerator(line.topology()),
          mapper(line.topology()) {
        enumerator.setLogSink([](std::int32_t, const std::string&) {});
        mapper.setLogSink([](std::int32_t, const std::string&) {});
        TDialogProduction::Services services;
        services.config = &folder.config();
        services.enumerator = &enumerator;
        services.mapper = &mapper;
        services.profile = profile;
        services.removeDevice = [this](const std::string& path) {
            const std::string name = path.substr(4);
            std::string error;
            return line.line()->unplug(name, &error);
        };
        page = std::make_unique<TDialogProduction>(services);
        page->scanDevices();
    }
    ~PageOnLine() { page.reset(); }

    bool allIdentified(int count) {
        return processEventsUntil([&] {
            for (int i = 0; i < count; ++i)
                if (page->slot(i).getState() != TUsbSlot::kIdentified) return false;
            return true;
        });
    }
    QWidget* control(int id) { return page->item(id); }
    // Empty config files `names` beside the folder's own, listed on the page; the files the page
    // loads from then on go to loadedConfigs.
    void listConfigs(std::initializer_list<const char*> names) {
        for (const char* name : names) std::ofstream(folder.path() / name) << "\r\n";
        page->fillConfigList();
        page->setConfigLoader([this](const std::string& file) {
            loadedConfigs.push_back(file);
            return true;
        });
    }

    TProgramFolder folder;
    TSimulatedLine line;
    TUsbDeviceEnumerator enumerator;
    THubPortMapper mapper;
    TRecordingHost host;
    std::unique_ptr<TDialogProduction> page;
    std::vector<std::string> loadedConfigs;
};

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
    ASSERT_TRUE(processEventsUntil([&] {
        return !p.page->slot(0).isBusy() && !p.page->slot(1).isBusy() && p.control(TDialogProduction::kStart)->isEnabled();
    }));
    EXPECT_EQ(p.page->slot(0).getState(), TUsbSlot::kFailed);
    EXPECT_EQ(p.page->slot(1).getState(), TUsbSlot::kFinished);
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

// ---- Enabling ----------------------------------------------------------------------------------

struct EnablingCase {
    const char* name;
    const char* defaultIni;
    bool busy;
    std::vector<int> enabled;
    std::vector<int> disabled;
};

void PrintTo(const EnablingCase& c, std::ostream* os) { *os << c.name; }

class EnablingTest : public ::testing::TestWithParam<EnablingCase> {};

TEST_P(EnablingTest, ControlsFollowTheSlots) {
    const EnablingCase& c = GetParam();
    PageOnLine p(1, c.defaultIni);
    ASSERT_TRUE(p.allIdentified(1));
    if (c.busy) {
        p.folder.arvolt().script(card_library::kOpenCardForUsb3, "sim:d01", "2 gate=1 200");
        p.page->startAllSlots();
        ASSERT_TRUE(processEventsUntil([&] { return p.page->isBusy(); }));
    } else {
        ASSERT_TRUE(processEventsUntil([&] { return p.control(TDialogProduction::kStart)->isEnabled(); }));
    }
    for (int id : c.enabled) EXPECT_TRUE(p.control(id)->isEnabled()) << id;
    for (int id : c.disabled) EXPECT_FALSE(p.control(id)->isEnabled()) << id;
    // The slot's window (not its panel's flag) is disabled while it runs.
    EXPECT_EQ(static_cast<QWidget*>(p.page->slotWidget(0))->isEnabled(), !c.busy);
    if (c.busy) {
        p.folder.arvolt().openGate(1);
        ASSERT_TRUE(processEventsUntil([&] { return !p.page->isBusy() && !p.page->slot(0).isBusy(); }));
    }
}

using P = TDialogProduction;
INSTANTIATE_TEST_SUITE_P(
    Table, EnablingTest,
    ::testing::Values(
        EnablingCase{"Idle", "", false, {P::kStart, P::kSetup, P::kScan, P::kStop, P::kEject, P::kPartNoList, P::kConfigList, P::kEnglish}, {P::kBarCode}},
        EnablingCase{"BusyLeavesStopAlone", "", true, {P::kStop},
                     {P::kStart, P::kSetup, P::kScan, P::kEject, P::kPartNoList, P::kConfigList, P::kBarCode, P::kEnglish}},
        EnablingCase{"BarCodeInPlaceOfTheList", "EnableBarCode=1\r\n", false, {P::kBarCode}, {P::kConfigList}},
        EnablingCase{"BarCodeRefusedWhileBusy", "EnableBarCode=1\r\n", true, {P::kStop}, {P::kBarCode, P::kConfigList}},
        EnablingCase{"FlashChoiceOff", "DisableFlashSelect=1\r\n", false, {P::kStart}, {P::kPartNoList}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Config list and bar code ------------------------------------------------------------------

struct BarCodeCase {
    const char* name;
    std::vector<std::string> codes;
    std::vector<std::string> loaded;
    int errors;
};

void PrintTo(const BarCodeCase& c, std::ostream* os) { *os << c.name; }

class BarCodeTest : public ::testing::TestWithParam<BarCodeCase> {};

TEST_P(BarCodeTest, LoadsTheFirstFileItBegins) {
    const BarCodeCase& c = GetParam();
    PageOnLine p(0, "EnableBarCode=1\r\n");
    p.listConfigs({"ABC1.cfg", "abc2.cfg"});
    ui::TScriptedPrompts prompts;
    for (const std::string& code : c.codes) p.page->onBarCode(code);
    EXPECT_EQ(p.loadedConfigs, c.loaded);
    EXPECT_EQ(int(prompts.questions().size()), c.errors);
    if (c.errors) {
        EXPECT_EQ(prompts.questions()[0].text, "ERROR: Can not load config");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BarCodeTest,
    ::testing::Values(BarCodeCase{"FirstMatchIgnoringCase", {"abc"}, {"ABC1.cfg"}, 0},
                      BarCodeCase{"SecondFile", {"ABC2"}, {"abc2.cfg"}, 0},
                      BarCodeCase{"SameCodeTwiceLoadsOnce", {"abc2", "abc2"}, {"abc2.cfg"}, 0},
                      BarCodeCase{"EmptyLoadsNothing", {""}, {}, 0},
                      BarCodeCase{"NoSuchFile", {"xyz"}, {}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProductionPage, ConfigAndBarCodeAreRefusedWhileASlotRuns) {
    PageOnLine p(1);
    ASSERT_TRUE(p.allIdentified(1));
    p.listConfigs({"other.cfg"});
    p.folder.arvolt().script(card_library::kOpenCardForUsb3, "sim:d01", "2 gate=1 200");
    ASSERT_EQ(p.page->slot(0).start(), TStartResult::Started);
    auto* list = static_cast<QComboBox*>(p.control(TDialogProduction::kConfigList));
    p.page->onConfigChosen(list->findText("other.cfg"));
    p.page->onBarCode("other");
    EXPECT_TRUE(p.loadedConfigs.empty());
    EXPECT_EQ(list->currentText(), "test.cfg");
    p.folder.arvolt().openGate(1);
    ASSERT_TRUE(p.page->slot(0).waitIdle(std::chrono::seconds(20)));
    p.page->onConfigChosen(list->findText("other.cfg"));
    EXPECT_EQ(p.loadedConfigs, std::vector<std::string>{"other.cfg"});
}

// ---- Part No list, language buttons, bar code and elapsed time ------------------------------------

// The operator's entry of the Part No list goes to the runs of every slot, and to a device
// plugged into an empty slot afterwards.
TEST(ProductionPage, PartNoChoiceIsWhatEveryRunGets) {
    PageOnLine p(3);
    ASSERT_TRUE(p.allIdentified(3));
    // A second part with the line's flash id: two matching entries per device.
    sim::Profile second = sim::Profile::forFamily(sim::Family::U3);
    second.partName = "SIMU3-B2";
    p.folder.addDevice("spare", second);
    p.line.unplug(2);
    p.page->deviceChanged();
    ASSERT_TRUE(processEventsUntil([&] { return p.page->slot(2).getState() == TUsbSlot::kNoDevice; }));
    p.page->rescanSlots();
    ASSERT_TRUE(processEventsUntil([&] {
        return p.page->slot(0).getMatchCount() == 2 && p.page->slot(1).getMatchCount() == 2 && p.allIdentified(2);
    }));
    auto* parts = static_cast<QComboBox*>(p.control(TDialogProduction::kPartNoList));
    ASSERT_TRUE(processEventsUntil([&] { return parts->count() == 2; }));
    EXPECT_EQ(parts->currentIndex(), 0);

    p.page->show();
    QApplication::setActiveWindow(p.page.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(p.page.get()));
    parts->setFocus();
    QTest::keyClick(parts, Qt::Key_Down);
    ASSERT_EQ(parts->currentIndex(), 1);
    const std::string chosen = parts->itemText(1).toStdString();
    EXPECT_NE(chosen, parts->itemText(0).toStdString());
    for (int i = 0; i < 2; ++i) EXPECT_NE(p.page->slot(i).panel().text().find(chosen), std::string::npos) << i;

    p.line.plug(2, 1, 3);
    p.page->deviceChanged();
    ASSERT_TRUE(p.allIdentified(3));
    EXPECT_EQ(parts->currentIndex(), 1);

    TRunSettings::instance().setMpOption(1);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(p.page->slot(i).start(), TStartResult::Started) << i;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.page->slot(i).waitIdle(std::chrono::seconds(20))) << i;
    TRunSettings::instance().setMpOption(kNoMpOption);
    for (int i = 0; i < 3; ++i) {
        TFakeCards::Seen seen;
        ASSERT_TRUE(p.folder.arvolt().seen(TSimulatedLine::path(i), &seen)) << i;
        EXPECT_EQ(seen.partName, chosen) << i;
    }
}

// The stored language code checks its button; an empty or unknown code is English.
TEST(ProductionPage, LanguageButtonFollowsTheStoredCode) {
    PageOnLine p(0);
    const struct {
        const char* code;
        int checked;
    } cases[] = {{"", TDialogProduction::kEnglish},           {"de", TDialogProduction::kEnglish},
                 {"CN", TDialogProduction::kSimplifiedChinese}, {"tw", TDialogProduction::kTraditionalChinese},
                 {"en", TDialogProduction::kEnglish}};
    for (const auto& c : cases) {
        p.folder.config().getOthers()->setLanguage(c.code);
        p.page->applyLanguage();
        for (int id : {TDialogProduction::kEnglish, TDialogProduction::kSimplifiedChinese, TDialogProduction::kTraditionalChinese})
            EXPECT_EQ(static_cast<QAbstractButton*>(p.control(id))->isChecked(), id == c.checked) << "'" << c.code << "' " << id;
    }
}

// A page that reads bar codes keeps the focus in the field and shows the last code read large.
TEST(ProductionPage, BarCodeFieldHoldsTheFocusAndTheLastCodeShowsLarge) {
    PageOnLine p(0, "EnableBarCode=1\r\n");
    p.listConfigs({"lot7.cfg"});
    p.page->show();
    QApplication::setActiveWindow(p.page.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(p.page.get()));
    auto* field = static_cast<QLineEdit*>(p.control(TDialogProduction::kBarCode));
    ASSERT_TRUE(processEventsUntil([&] { return QApplication::focusWidget() == field; }));

    // A scanner types the code and Enter, which moves the focus on.
    QTest::keyClicks(field, "LOT7");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(p.loadedConfigs, std::vector<std::string>{"lot7.cfg"});
    auto* label = static_cast<TColorStatic*>(p.control(TDialogProduction::kLastBarCode));
    EXPECT_TRUE(label->isVisible());
    EXPECT_EQ(label->text(), "LOT7");
    EXPECT_EQ(label->height(), 48);
    EXPECT_GE(QFontInfo(label->font()).pixelSize(), 40);
    EXPECT_TRUE(processEventsUntil([&] { return QApplication::focusWidget() == field; }));
}

TEST(ProductionPage, ElapsedTimeHasItsCaptionAndShowsNoughtBeforeAnyBatch) {
    PageOnLine p(0);
    p.page->show();
    EXPECT_EQ(static_cast<QLabel*>(p.control(TDialogProduction::kElapsed))->text(), "00:00");
    QWidget* caption = p.control(TDialogProduction::kElapsedLabel);
    EXPECT_TRUE(caption->isVisible());
    EXPECT_EQ(TCorvaneDialog::windowText(caption), "Elapsed Time");
    EXPECT_FALSE(caption->geometry().intersects(p.control(TDialogProduction::kElapsed)->geometry()));
    EXPECT_LE(caption->fontMetrics().horizontalAdvance(TCorvaneDialog::windowText(caption)), caption->width());
    EXPECT_LE(caption->geometry().right(), p.page->width());
}

// The elapsed time is the batch's, from its first run's start to its last run's end, however
// the runs started: here the slots' own starts under automatic production, then the page's
// automatic start over the two fast drives already done, while the slow one still runs. A start
// that runs nothing afterwards leaves the batch's time.
TEST(ProductionPage, ElapsedTimeIsTheBatchsWhicheverDrivesEndFirst) {
    PageOnLine p(0);
    p.folder.config().getProduction()->setAutoProduction(1);
    p.folder.config().getProduction()->setDelay(0);
    p.folder.arvolt().script(card_library::kOpenCardForUsb3, TSimulatedLine::path(0), "2 gate=1 200");
    for (int i = 0; i < 3; ++i) p.line.add(i, 1, i + 1);
    p.page->deviceChanged();
    ASSERT_TRUE(processEventsUntil([&] {
        return p.page->slot(0).isBusy() && p.page->slot(1).getState() == TUsbSlot::kFinished &&
               p.page->slot(2).getState() == TUsbSlot::kFinished;
    }, 10000));
    // The batch began before the slow run was seen running; it runs on past the page's own
    // automatic start (2.1 s after the line settled).
    const auto slowSeen = std::chrono::steady_clock::now();
    ASSERT_TRUE(processEventsUntil([&] { return std::chrono::steady_clock::now() - slowSeen > std::chrono::milliseconds(2500); }, 10000));
    EXPECT_TRUE(p.page->timingBatch());
    p.folder.arvolt().openGate(1);
    ASSERT_TRUE(processEventsUntil([&] { return !p.page->slot(0).isBusy() && !p.page->timingBatch(); }, 10000));
    EXPECT_EQ(p.page->slot(0).getState(), TUsbSlot::kFinished);
    auto* elapsed = static_cast<QLabel*>(p.control(TDialogProduction::kElapsed));
    const std::string batchTime = elapsed->text().toStdString();
    EXPECT_GE(batchTime, "00:02");
    EXPECT_LT(batchTime, "01:00");

    p.page->startAllSlots(kNoOverride, true);
    ASSERT_TRUE(processEventsUntil([&] { return !p.page->startsWaiting(); }));
    EXPECT_FALSE(p.page->timingBatch());
    EXPECT_EQ(elapsed->text().toStdString(), batchTime);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(p.folder.arvolt().calls(card_library::kOpenCardForUsb3, TSimulatedLine::path(i)), 1) << i;
}

// ---- Eject and the end of the page --------------------------------------------------------------

TEST(ProductionPage, EjectTakesOnlyTheSlotsOwnIdleDevicesOffTheLine) {
    PageOnLine p(3);
    ASSERT_TRUE(p.allIdentified(3));
    p.folder.arvolt().script(card_library::kOpenCardForUsb3, "sim:d02", "2 stop");
    ASSERT_EQ(p.page->slot(1).start(), TStartResult::Started);
    ASSERT_TRUE(waitForPanel(p.page->slot(1), [](const TSlotPanelState& s) { return s.pos == 2; }));
    p.page->ejectSlots();
    const sim::LineState state = p.line.line()->state();
    EXPECT_FALSE(state.device("d01")->plugged());
    EXPECT_TRUE(state.device("d02")->plugged());  // it ran: asked to stop, not ejected
    EXPECT_FALSE(state.device("d03")->plugged());
    EXPECT_EQ(p.page->slot(0).getState(), TUsbSlot::kNoDevice);
    ASSERT_TRUE(p.page->slot(1).waitIdle(std::chrono::seconds(20)));
    EXPECT_EQ(p.page->slot(1).getErrorCode(), 0x6000u);
}

// The handler's eject runs the helper program of the program folder and goes on while it runs:
// the helper here waits for the test, which answers only after ejectAll has returned.
TEST(ProductionPage, EjectHelperRunsWithoutHoldingThePage) {
    PageOnLine p(1);
    ASSERT_TRUE(p.allIdentified(1));
    const std::filesystem::path gate = p.folder.path() / "gate", done = p.folder.path() / "done";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    const std::filesystem::path helper = p.folder.path() / TDialogProduction::kEjectHelper;
    std::ofstream(helper) << "#!/bin/sh\nread answer < '" << gate.string() << "'\necho \"$answer\" > '" << done.string() << "'\n";
    std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
    p.page->ejectAll();
    EXPECT_FALSE(p.line.line()->state().device("d01")->plugged());
    // The helper has opened its end of the pipe once a writer can open without blocking.
    int fd = -1;
    ASSERT_TRUE(processEventsUntil([&] { return (fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
    ASSERT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
    ASSERT_TRUE(processEventsUntil([&] {
        std::ifstream in(done);
        std::string answer;
        return std::getline(in, answer) && answer == "go";
    }));
}

// A day of handler stops: each eject's helper has ended before the next eject, and the threads
// that waited for them are not kept.
TEST(ProductionPage, EndedEjectHelpersLeaveNoThreadBehind) {
    PageOnLine p(1);
    ASSERT_TRUE(p.allIdentified(1));
    const std::filesystem::path runs = p.folder.path() / "runs";
    const std::filesystem::path helper = p.folder.path() / TDialogProduction::kEjectHelper;
    std::ofstream(helper) << "#!/bin/sh\necho run >> '" << runs.string() << "'\n";
    std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
    // A thread never joined keeps its stack mapped; a joined one's stack is taken by the next.
    const auto mappings = [] {
        std::ifstream in("/proc/self/maps");
        return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
    };
    const auto ran = [&] {
        std::ifstream in(runs);
        return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
    };
    std::ptrdiff_t first = 0;
    for (int eject = 1; eject <= 30; ++eject) {
        p.page->ejectAll();
        ASSERT_TRUE(processEventsUntil([&] { return ran() == eject; })) << "eject " << eject;
        // The helper has written its line; its waiting thread ends right after it.
        if (eject == 1) first = mappings();
    }
    EXPECT_LE(mappings(), first + 10) << "the helpers' threads pile up with the ejects";
}

TEST(ProductionPage, PageEndsWhileItsSlotsRun) {
    PageOnLine p(4);
    ASSERT_TRUE(p.allIdentified(4));
    for (int i = 0; i < 4; ++i) p.folder.arvolt().script(card_library::kOpenCardForUsb3, TSimulatedLine::path(i), "2 stop");
    int ended = 0;
    p.page->setRunEndedListener([&](int) { ++ended; });
    for (int i = 0; i < 4; ++i) ASSERT_EQ(p.page->slot(i).start(), TStartResult::Started);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(waitForPanel(p.page->slot(i), [](const TSlotPanelState& s) { return s.pos == 2; }));
    p.page.reset();  // stops the runs and waits for every slot thread
    EXPECT_EQ(ended, 4);
    EXPECT_EQ(TRunSettings::instance().busySlots(), 0);
}

// ---- The look --------------------------------------------------------------------------------

TEST(ProductionPage, Look) {
    PageOnLine p(16);
    ASSERT_TRUE(p.allIdentified(16));
    TRunSettings::instance().setMpOption(5);
    const struct {
        int slot;
        const char* script;
    } runs[] = {{0, "2 ce=1 cap=15728640 capacity=15728640 200"}, {1, "2 160 err=6003 -5"}, {2, "2 ce=1 stage=Erasing 90 gate=3 200"},
                {9, "2 ce=1 capacity=15728640 200"}, {10, "2 ce=1 stage=Low_Level_Format 170 gate=3 200"}};
    for (const auto& r : runs) {
        p.folder.arvolt().script(card_library::kOpenCardForUsb3, TSimulatedLine::path(r.slot), r.script);
        p.page->slot(r.slot).start();
    }
    p.line.unplug(12);
    p.page->deviceChanged();
    ASSERT_TRUE(processEventsUntil([&] {
        return p.page->slot(0).getState() == TUsbSlot::kFinished && p.page->slot(1).getState() == TUsbSlot::kFailed &&
               p.page->slot(12).getState() == TUsbSlot::kNoDevice &&
               p.page->slotWidget(2)->bar()->getPos() == 90 && p.page->slotWidget(10)->bar()->getPos() == 170;
    }));
    p.page->show();
    processEventsUntil([] { return false; }, 300);
    if (const char* dir = std::getenv("CORVANE_SHOTS_DIR"))
        p.page->grab().save(QDir(dir).filePath(QStringLiteral("production_page.png")));
    EXPECT_EQ(p.page->slotWidget(0)->bar()->getBarColor(), 0x008000u);
    p.folder.arvolt().openGate(3);
    ASSERT_TRUE(processEventsUntil([&] { return !p.page->slot(2).isBusy() && !p.page->slot(10).isBusy(); }));
}

}  // namespace
