// The production page's controls on a simulated line: their enabling, the Config list and bar
// code, the Part No list, language and elapsed time, Eject, and its end while slots run. With
// CORVANE_SHOTS_DIR set, the look test saves a picture of the page (run it under xvfb-run for
// the real look).
#include <QAbstractButton>
#include <QComboBox>
#include <QFontInfo>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/run_settings.h"
#include "frame/dialog_production.h"
#include "frame/usb_slot_widget.h"
#include "production_page_fixture.h"
#include "ui/color_static.h"
#include "ui/text_progress.h"
#include "ui/user_prompts.h"

using namespace frametest;

namespace {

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
    const auto threads = [] {
        const std::filesystem::directory_iterator tasks("/proc/self/task");
        return std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks));
    };
    std::ptrdiff_t first = 0;
    for (int eject = 1; eject <= 30; ++eject) {
        const auto before = threads();
        p.page->ejectAll();
        // Its helper has written its line and its waiting thread has ended, however slow a busy
        // machine makes that: the next eject finds it ended (a thread still at work keeps its
        // stack, and one started beside it takes a new one).
        ASSERT_TRUE(processEventsUntil([&] { return ran() == eject && threads() <= before; })) << "eject " << eject;
        if (eject == 1) first = mappings();
    }
    EXPECT_LE(mappings(), first + 10) << "the helpers' threads pile up with the ejects";
}

TEST(ProductionPage, PageEndsWhileItsSlotsRun) {
    PageOnLine p(4);
    ASSERT_TRUE(p.allIdentified(4));
    for (int i = 0; i < 4; ++i) p.folder.arvolt().script(card_library::kOpenCardForUsb3, TSimulatedLine::path(i), "2 stop");
    int ended = 0;
    p.page->setRunEndedListener([&](int, const THandlerSlotOutcome&) { ++ended; });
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
