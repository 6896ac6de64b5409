// The slot widget: it shows what the slot's panel holds, changed by the slot's threads and copied
// on the GUI thread; its menu and button start and stop the slot; Detail Info is refused while the
// slot runs; the drive-name timer runs while a device is shown. With CORVANE_SHOTS_DIR set the
// test of the states also saves a picture of each (run it under xvfb-run for the real look).
#include <QAction>
#include <QDir>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/run_settings.h"
#include "frame/usb_slot_widget.h"
#include "frame_test_support.h"
#include "ui/dialog_pcb_info.h"
#include "ui/text_progress.h"
#include "ui/user_prompts.h"
#include "ui_test_util.h"

using namespace frametest;

namespace {

class SlotWidgetTest : public ::testing::Test {
protected:
    // TRunSettings is one instance for the whole process, so an option set by a test would carry
    // over into the next one. Putting both settings back here keeps the tests independent of their
    // order.
    void TearDown() override {
        TRunSettings::instance().setMpOption(kNoMpOption);
        TRunSettings::instance().setReadWriteTest(false);
    }
    // The fixture's members outlive the locals of a test body, so the slots made from folder and
    // host are gone before either of them is destroyed.
    TProgramFolder folder;
    TRecordingHost host;
};

// The event loop has to turn here, as the widget copies the panel only on the GUI thread. The
// whole text must match, and the caller's string is taken once, before the wait, so the panel must
// already have settled.
bool shows(TUsbSlotWidget& widget, const std::string& text) {
    return processEventsUntil([&] { return widget.bar()->text().toStdString() == text; });
}

TEST_F(SlotWidgetTest, ShowsTheRunOfAnotherThreadOnTheGuiThread) {
    TRunSettings::instance().setMpOption(1);  // "Erase Good": no serial number
    const std::string path = folder.addDevice("d1");
    // The last number of the script, 200, is the position the bar is expected to hold once the run
    // has ended.
    folder.arvolt().script(card_library::kOpenCardForUsb3, path, "2 stage=Erasing 100 200");
    auto slot = makeSlot(folder, host);
    TUsbSlotWidget widget(*slot, false);
    ASSERT_TRUE(slot->setDevicePath(path));
    ASSERT_TRUE(shows(widget, slot->panel().text()));
    EXPECT_EQ(widget.getButtonText(), "d1");
    EXPECT_TRUE(widget.isDriveTimerActive());

    ASSERT_TRUE(runToEnd(*slot, host));
    const std::string final = slot->panel().text();
    EXPECT_NE(final.find("Operation is OK"), std::string::npos);
    ASSERT_TRUE(shows(widget, final));
    EXPECT_EQ(widget.bar()->getPos(), 200);
    EXPECT_EQ(widget.bar()->getBarColor(), 0x008000u);

    // An empty path takes the device away and makes setDevicePath return false. The widget follows
    // later, through events: first the timer stops, then the button is back from "d1" to "01".
    ASSERT_FALSE(slot->setDevicePath(""));
    ASSERT_TRUE(processEventsUntil([&] { return !widget.isDriveTimerActive(); }));
    EXPECT_EQ(widget.getButtonText(), "01");
}

// A line wider than the bar (a failure with its code and where the files are) gets a smaller font
// until it fits: centred, it would lose both its ends, the code's last digit among them. Text
// that fits keeps its font.
TEST_F(SlotWidgetTest, LinesWiderThanTheBarGetASmallerFont) {
    auto slot = makeSlot(folder, host);
    TUsbSlotWidget widget(*slot, false);
    // The size comes before any text, because the font is fitted to the width of the bar.
    widget.placeIn(QRect(20, 92, 340, 48));  // the recovery page's one slot
    const QString codeLine = QStringLiteral("UFD recovery fails! Error Code: 6008 ");
    // Writes the panel through update(), then waits for the widget to copy it. Each call asks for
    // height 14 again, so the second text starts from the full size and any smaller height comes
    // from the fitting alone.
    auto show = [&](const QString& text) {
        slot->panel().update([&](TSlotPanelState& p) {
            p.text = text.toStdString();
            p.bold = true;
            p.fontHeight = 14;
            p.textAlign = 1;
        });
        return shows(widget, text.toStdString());
    };
    // Rebuilds the font for measuring: the bar's family, its fitted height in pixels, and bold,
    // since the panel asks for bold and a plain face could measure narrower than what is drawn.
    auto fontNow = [&] {
        QFont font = widget.bar()->font();
        font.setBold(true);
        font.setPixelSize(widget.bar()->fontHeight());
        return font;
    };
    ASSERT_TRUE(show(QStringLiteral(" \nOperation is OK")));
    EXPECT_EQ(widget.bar()->fontHeight(), 14);
    ASSERT_TRUE(show(codeLine + QStringLiteral("\nThe recovery failed. The files are kept in /var/corvane/backup/d01/"
                                               "2026-12-15T00-11-22 and go back when the drive has been recovered")));
    // QFont refuses a pixel size of zero or less and would keep its former size, so the
    // measurement below means something only with a positive height.
    ASSERT_GT(widget.bar()->fontHeight(), 0);
    EXPECT_LT(widget.bar()->fontHeight(), 14);
    // The code line must fit with 6 pixels to spare in the bar's width, or its last digit could be
    // cut.
    EXPECT_LE(QFontMetrics(fontNow()).horizontalAdvance(codeLine), widget.bar()->width() - 6);
}

TEST_F(SlotWidgetTest, MenuStartsStopsAndGraysDebug) {
    const std::string path = folder.addDevice("d1");
    // The run has to last until Stop is triggered below. If it ended by itself, the busy check and
    // the refusal of Detail Info would depend on timing.
    folder.arvolt().script(card_library::kOpenCardForUsb3, path, "2 stop");
    auto slot = makeSlot(folder, host);
    TUsbSlotWidget widget(*slot, false);
    ASSERT_TRUE(slot->setDevicePath(path));
    // Built without a parent, the menu belongs to the unique_ptr alone.
    std::unique_ptr<QMenu> menu(widget.buildMenu(nullptr));
    // Each action carries its command id, in decimal, as its object name. findChild gives null for
    // an id that is absent, hence the null checks before any action is used.
    auto action = [&](int id) { return menu->findChild<QAction*>(QString::number(id)); };
    ASSERT_NE(action(TUsbSlotWidget::kCommandStart), nullptr);
    ASSERT_NE(action(TUsbSlotWidget::kCommandStatus), nullptr);
    ASSERT_NE(action(TUsbSlotWidget::kCommandStop), nullptr);
    ASSERT_NE(action(TUsbSlotWidget::kCommandDebug), nullptr);
    EXPECT_FALSE(action(TUsbSlotWidget::kCommandDebug)->isEnabled());

    action(TUsbSlotWidget::kCommandStart)->trigger();
    EXPECT_TRUE(slot->isBusy());
    {
        // Status while the slot runs: a note, no dialog, nothing asked of the device.
        ui::TScriptedPrompts prompts;
        action(TUsbSlotWidget::kCommandStatus)->trigger();
        ASSERT_EQ(prompts.questions().size(), 1u);
        EXPECT_EQ(prompts.questions()[0].caption, "Detail Info");
    }
    action(TUsbSlotWidget::kCommandStop)->trigger();
    // The error code is read only after the host has seen the run end; 0x6000 is what a stopped
    // run leaves.
    ASSERT_TRUE(host.waitEnded(1));
    EXPECT_EQ(slot->getErrorCode(), 0x6000u);
}

TEST_F(SlotWidgetTest, NumberButtonStartsTheSlot) {
    const std::string path = folder.addDevice("d1");
    auto slot = makeSlot(folder, host);
    TUsbSlotWidget widget(*slot, true);
    ASSERT_TRUE(slot->setDevicePath(path));
    widget.button()->click();
    ASSERT_TRUE(host.waitEnded(1));
    // Exactly one call is expected, so a click that started the slot twice would fail here as
    // well.
    EXPECT_EQ(folder.arvolt().calls(card_library::kOpenCardForUsb3, path), 1);
}

TEST_F(SlotWidgetTest, DetailDialogIsFilledFromTheSlot) {
    const std::string path = folder.addDevice("d1");
    auto slot = makeSlot(folder, host);
    ASSERT_TRUE(slot->setDevicePath(path));
    TSlotDetails details;
    ASSERT_TRUE(slot->collectDetails(details));
    // No slot widget is needed, as both functions are static. The dialog is one shared object,
    // which the address comparison at the end confirms, so it can still hold the values of an
    // earlier filling.
    TDialogPcbInfo& dialog = TUsbSlotWidget::detailDialog();
    TUsbSlotWidget::fillDetailDialog(dialog, details);
    EXPECT_EQ(dialog.controllerIdText(), "23110782");
    EXPECT_EQ(dialog.ceCountText(), "1");
    EXPECT_EQ(&dialog, &TUsbSlotWidget::detailDialog());
}

// ---- Every state, and its picture ----------------------------------------------------------------

struct Shot {
    const char* name;
    // Brings the slot into the state. It is called on the GUI thread when the widget already
    // exists, so the widget has to follow the change.
    std::function<void(TProgramFolder&, TRecordingHost&, TUsbSlot&)> make;
    std::uint32_t color;  // bar colour the state shows
};

// Runs a slot to its end with its own device, script and option. The device comes first because
// the script is keyed by the path addDevice returns. A failed ASSERT leaves only this function;
// the caller goes on.
void runWith(TProgramFolder& f, TRecordingHost& h, TUsbSlot& slot, const std::string& name, const std::string& script,
             int mpOption) {
    const std::string path = f.addDevice(name);
    f.arvolt().script(card_library::kOpenCardForUsb3, path, script);
    // The option is shared by all slots and stays set after the run, until the next runWith or
    // TearDown changes it.
    TRunSettings::instance().setMpOption(mpOption);
    ASSERT_TRUE(slot.setDevicePath(path));
    ASSERT_TRUE(runToEnd(slot, h));
}

// Works in two passes: the first builds a slot and a widget for each entry and drives the slot
// into its state, the second lets events run and compares text and colour. The checks at the end
// use fixed indexes, so the order of the table matters: 1 is unknown_device, 4 low_level_format, 5
// running, 7 failed, 8 serial_failed.
TEST_F(SlotWidgetTest, EveryStateHasItsLook) {
    const std::vector<Shot> shots = {
        {"no_device", [](TProgramFolder&, TRecordingHost&, TUsbSlot& s) { s.setDevicePath(""); }, 0},
        {"unknown_device", [](TProgramFolder&, TRecordingHost&, TUsbSlot& s) { s.setDevicePath("sim:nobody"); }, 255},
        {"unknown_flash",
         [](TProgramFolder& f, TRecordingHost&, TUsbSlot& s) {
             sim::Profile p = sim::Profile::forFamily(sim::Family::U3);
             p.flashId = {0x98, 0x3A, 0x94, 0x93, 0x76, 0x51, 0, 0, 0, 0, 0, 0};
             f.addDevice("listed");  // the lists of the known part only
             s.setDevicePath(f.addDevice("unlisted", p, false));
         },
         65535},
        {"identified", [](TProgramFolder& f, TRecordingHost&, TUsbSlot& s) { s.setDevicePath(f.addDevice("idle")); },
         16711680},
        {"low_level_format",
         [](TProgramFolder& f, TRecordingHost&, TUsbSlot& s) {
             s.setDevicePath(f.addDevice("phase"));
             // No run is started for this state; the two messages alone produce it. The progress
             // message repeats the 30 of the start message in its upper half: 30 << 16 is 1966080.
             sendMessageTo(s.window(), WM_PHASE_START, 30, 100);
             sendMessageTo(s.window(), WM_PHASE_PROGRESS, 30u << 16, 45);
         },
         12632256},
        {"running",
         [](TProgramFolder& f, TRecordingHost&, TUsbSlot& s) {
             const std::string path = f.addDevice("running");
             // Gate 7 holds the run at 120, so the state stands still while it is compared and
             // drawn; 200 is reached only after the gate is opened at the end of the test.
             f.arvolt().script(card_library::kOpenCardForUsb3, path, "2 ce=1 stage=Low_Level_Format 120 gate=7 200");
             s.setDevicePath(path);
             s.start();
             waitForPanel(s, [](const TSlotPanelState& p) { return p.pos == 120; });
         },
         0x0080FF},
        {"passed",
         [](TProgramFolder& f, TRecordingHost& h, TUsbSlot& s) {
             runWith(f, h, s, "passed", "2 ce=1 cap=15728640 160 capacity=15728640 180 200", 5);
         },
         0x008000},
        {"failed",
         [](TProgramFolder& f, TRecordingHost& h, TUsbSlot& s) { runWith(f, h, s, "failed", "2 160 err=6003 -5", 1); },
         0x0000FF},
        {"serial_failed",
         [](TProgramFolder& f, TRecordingHost& h, TUsbSlot& s) {
             // The card's own script runs through to 200; the failure comes from the serial number
             // call. The path is written out because the device is added only inside runWith, and
             // it must equal the one addDevice returns for "snfail".
             f.arvolt().script(card_library::kUpdateSn2Ublk, "sim:snfail", "err=6101 ret=0");
             runWith(f, h, s, "snfail", "2 200", 0);
         },
         0x0000FF},
    };
    // Null when the variable is not set; the checks then run without saving pictures.
    const char* shotsDir = std::getenv("CORVANE_SHOTS_DIR");
    // The slots outlive the widgets that show them.
    std::vector<std::unique_ptr<TUsbSlot>> slotList;
    // Declared after slotList, so it is destroyed first and deletes its child widgets while their
    // slots still exist.
    QWidget column;
    auto* layout = new QVBoxLayout(&column);
    std::vector<TUsbSlotWidget*> widgets;
    for (std::size_t i = 0; i < shots.size(); ++i) {
        slotList.push_back(makeSlot(folder, host, int(i)));
        widgets.push_back(new TUsbSlotWidget(*slotList.back(), false, &column));
        layout->addWidget(widgets.back());
        shots[i].make(folder, host, *slotList.back());
    }
    column.show();
    for (std::size_t i = 0; i < shots.size(); ++i) {
        TUsbSlotWidget& w = *widgets[i];
        // Both texts are read anew at every turn, so a panel that changes during the wait is still
        // matched. The colour is compared only once the text has arrived.
        ASSERT_TRUE(processEventsUntil([&] { return w.bar()->text().toStdString() == slotList[i]->panel().text(); }))
            << shots[i].name;
        EXPECT_EQ(w.bar()->getBarColor(), shots[i].color) << shots[i].name;
        if (shotsDir) w.grab().save(QDir(shotsDir).filePath(QStringLiteral("slot_%1.png").arg(shots[i].name)));
    }
    if (shotsDir) column.grab().save(QDir(shotsDir).filePath(QStringLiteral("slot_states.png")));
    EXPECT_EQ(widgets[1]->bar()->text().toStdString(), "Unknown Device");
    EXPECT_FALSE(widgets[1]->bar()->isEnabled());
    EXPECT_EQ(widgets[4]->bar()->text().toStdString(), "Low Level Format\n44% complete");
    EXPECT_NE(widgets[7]->bar()->text().toStdString().find("Error Code: 6003"), std::string::npos);
    EXPECT_NE(widgets[8]->bar()->text().toStdString().find("Update SN fail"), std::string::npos);
    // Opened only after the comparisons, since the run would otherwise move on from 120. The wait
    // then lets slot 5 finish before the slots and the folder are destroyed.
    folder.arvolt().openGate(7);
    ASSERT_TRUE(slotList[5]->waitIdle(std::chrono::seconds(20)));
}

}  // namespace
