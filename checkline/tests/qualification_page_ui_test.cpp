// Checkline's page: the shared page composed with Checkline's profile, on a simulated line with
// the scripted card library. Its layout, the enabling of its controls around a check, and the
// bridge program's report of a handler batch: once, on the GUI thread, with the page timer
// still running afterwards.
#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "checkline/checkline_profile.h"
#include "checkline/qc_flow.h"
#include "frame/dialog_production.h"
#include "frame/usb_slot_widget.h"
#include "frame_test_support.h"
#include "gui_handler_window.h"
#include "handler/host/handler_link.h"
#include "production_page_fixture.h"
#include "ui_test_util.h"

using namespace frametest;
using namespace std::chrono_literals;

namespace {

constexpr unsigned kPageTimer = 61133;

// Checkline's page over a simulated line of `devices` devices.
struct CheckPage : PageOnLine {
    explicit CheckPage(int devices, const std::string& defaultIni = "")
        : PageOnLine(devices, defaultIni, 2, &checkline::programProfile()) {}
    bool controlsEnabled() const { return page->item(TDialogProduction::kStart)->isEnabled(); }
    std::string slotText(int i) { return page->slot(i).panel().snapshot().text; }
    void script(int i, const std::string& script) {
        folder.arvolt().script(card_library::kQcCardForUsb3, TSimulatedLine::path(i), script);
    }
};

// ---- Layout ------------------------------------------------------------------------------------

TEST(QualificationPage, SlotGroupsHaveTheirOwnIdsInEveryLayout) {
    const struct {
        const char* defaultIni;
        int slotCount;
        std::vector<int> shown;
    } cases[] = {
        {"", 16, {1340, 1341, 1342, 1343}},
        {"UsbSlotx8=1\r\n", 8, {1340, 1342}},
        {"UsbSlotRotate=1\r\nUsbSlotx8=1\r\n", 8, {1340}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.defaultIni);
        CheckPage p(0, c.defaultIni);
        p.page->show();
        EXPECT_EQ(p.page->getSlotCount(), c.slotCount);
        std::vector<int> shown;
        for (int id = 1340; id <= 1364; ++id)
            if (QWidget* w = p.page->item(id); w && w->isVisible()) shown.push_back(id);
        EXPECT_EQ(shown, c.shown);
        EXPECT_TRUE(p.page->isTimerActive(kPageTimer));
        EXPECT_FALSE(p.page->isTimerActive(61132));
    }
}

TEST(QualificationPage, QcMarkShowsWhateverTheQcSwitchSays) {
    CheckPage p(0);
    p.page->show();
    for (const int enableQc : {0, 1}) {
        p.folder.config().getQcCheckItem()->setEnableQc(enableQc);
        p.page->applyLanguage();
        auto* mark = p.page->item(TDialogProduction::kQcMark);
        EXPECT_TRUE(mark->isVisible()) << enableQc;
        EXPECT_EQ(TCorvaneDialog::windowText(mark), "QC") << enableQc;
    }
    // Room for the whole mark, not a hidden sliver.
    QWidget* mark = p.page->item(TDialogProduction::kQcMark);
    EXPECT_GE(mark->height(), mark->fontMetrics().height());
    EXPECT_GE(mark->width(), mark->fontMetrics().horizontalAdvance(QStringLiteral("QC")));
}

// Detail Info lists what the device tells in full and leaves the ODBT counters out: the card
// library is not asked for them.
TEST(QualificationPage, DetailInfoListsTheDeviceWithoutTheOdbtCounters) {
    CheckPage p(1);
    ASSERT_TRUE(p.allIdentified(1));
    TSlotDetails details;
    ASSERT_TRUE(p.page->slot(0).collectDetails(details));
    EXPECT_EQ(p.folder.arvolt().calls(card_library::kGetCountOfOdbt, TSimulatedLine::path(0)), 0);
    std::vector<std::string> labels;
    for (const auto& item : details.infoItems) labels.push_back(item.first);
    EXPECT_NE(std::find(labels.begin(), labels.end(), "VID:"), labels.end()) << ::testing::PrintToString(labels);
    for (const std::string& label : labels) EXPECT_EQ(label.rfind("ODBT", 0), std::string::npos) << label;
}

// ---- Checks and the enabling of the page --------------------------------------------------------

TEST(QualificationPage, SpaceChecksTheLineWithControlsOffUntilTheLastCheckEnds) {
    CheckPage p(3);
    ASSERT_TRUE(p.allIdentified(3));
    p.script(0, "10 gate=1 50 100 60 140 200");
    p.script(1, "10 gate=1 err=6301 -5");
    p.script(2, "10 gate=1 200");
    p.page->show();
    QApplication::setActiveWindow(p.page.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(p.page.get()));
    // Checkline has no run-type override keys.
    QTest::keyClick(p.page.get(), Qt::Key_F4, Qt::ControlModifier);
    EXPECT_FALSE(p.page->slot(0).isBusy());

    QTest::keyClick(p.page.get(), Qt::Key_Space);
    ASSERT_TRUE(processEventsUntil([&] {
        for (int i = 0; i < 3; ++i)
            if (p.page->slot(i).panel().snapshot().pos != 10) return false;
        return true;
    }));
    EXPECT_FALSE(p.controlsEnabled());
    EXPECT_FALSE(p.page->item(TDialogProduction::kScan)->isEnabled());
    EXPECT_FALSE(static_cast<QWidget*>(p.page->slotWidget(0))->isEnabled());

    p.folder.arvolt().openGate(1);
    ASSERT_TRUE(processEventsUntil([&] { return p.controlsEnabled(); }, 20000));
    EXPECT_EQ(p.page->slot(0).getState(), TUsbSlot::kFinished);
    EXPECT_NE(p.slotText(0).find("Operation is OK"), std::string::npos) << p.slotText(0);
    EXPECT_EQ(p.page->slot(1).getState(), TUsbSlot::kFailed);
    EXPECT_NE(p.slotText(1).find("Error Code: 6301"), std::string::npos) << p.slotText(1);
    EXPECT_EQ(p.page->slot(2).getState(), TUsbSlot::kFinished);
    EXPECT_TRUE(static_cast<QWidget*>(p.page->slotWidget(0))->isEnabled());
    // The time of the batch, in minutes and seconds.
    EXPECT_EQ(static_cast<QLabel*>(p.page->item(TDialogProduction::kElapsed))->text().size(), 5);

    // A passed drive is not checked again while it stays plugged in; a failed one is.
    p.script(1, "10 200");
    p.page->startAllSlots();
    ASSERT_TRUE(processEventsUntil([&] { return p.page->slot(1).getState() == TUsbSlot::kFinished; }, 20000));
    EXPECT_EQ(p.folder.arvolt().calls(card_library::kQcCardForUsb3, TSimulatedLine::path(0)), 1);
    EXPECT_EQ(p.folder.arvolt().calls(card_library::kQcCardForUsb3, TSimulatedLine::path(1)), 2);
}

// ---- The handler's report ----------------------------------------------------------------------

class QualificationReport : public ::testing::Test {
protected:
    void start(int devices, const std::string& defaultIni = "") {
        p = std::make_unique<CheckPage>(devices, defaultIni);
        THandlerLink::Options options;
        options.settleTime = 20ms;
        options.pluginList = (p->folder.path() / "none.xml").string();
        window.catalogValue = 4;  // the bridge program
        link = std::make_unique<THandlerLink>(*p->page, window, options);
        p->page->setRunStartedListener([this](int slot) { link->runStarted(slot); });
        p->page->setRunEndedListener([this](int slot, const THandlerSlotOutcome& outcome) { link->runEnded(slot, outcome); });
        p->page->setHandlerRunsOpen([this] { return link->openBatches() > 0; });
        link->startUp();
        ASSERT_TRUE(p->allIdentified(devices));
    }
    void TearDown() override {
        if (p) {
            p->page->setRunStartedListener({});
            p->page->setRunEndedListener({});
            p->page->setHandlerRunsOpen({});
        }
        link.reset();
        p.reset();
    }
    std::string statusChars(const TBridgeRecord& record) {
        return std::string(reinterpret_cast<const char*>(record.slotBytes()), TBridgeRecord::kSlotCount);
    }

    TGuiHandlerWindow window;
    std::unique_ptr<CheckPage> p;
    std::unique_ptr<THandlerLink> link;
};

// Pass '2', fail '4' (also a check that could not run), no device in the mask '3', not asked '0'
// or '1' by the slot's state; the record goes once, when the last check has ended.
TEST_F(QualificationReport, OneStatusRecordOnTheGuiThreadOnceTheLastCheckEnds) {
    start(4);
    p->script(0, "10 gate=1 200");
    p->script(1, "10 gate=1 err=6301 -5");
    p->script(2, "");  // the library answers without a word: no check ran
    std::array<std::uint8_t, kHandlerMaxSlots> mask{};
    for (int i : {0, 1, 2, 5}) mask[std::size_t(i)] = 1;
    link->startBridgeBatch(mask);
    ASSERT_TRUE(processEventsUntil([&] { return p->page->slot(2).getState() == TUsbSlot::kFailed; }, 20000));
    EXPECT_TRUE(window.records.empty());
    EXPECT_FALSE(p->controlsEnabled());

    p->folder.arvolt().openGate(1);
    ASSERT_TRUE(processEventsUntil([&] { return !window.records.empty(); }, 20000));
    ASSERT_TRUE(processEventsUntil([&] { return p->controlsEnabled(); }));
    ASSERT_EQ(window.records.size(), 1u);
    EXPECT_TRUE(window.recordsOnGuiThread);
    EXPECT_EQ(window.records[0].command(), kBridgeSlotStatus);
    EXPECT_EQ(statusChars(window.records[0]).substr(0, 6), "2441" "03");
    EXPECT_NE(p->page->slot(2).getErrorCode(), 0u);
    // The page timer runs on after the batch, so the page keeps following its slots.
    EXPECT_TRUE(p->page->isTimerActive(kPageTimer));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(static_cast<QWidget*>(p->page->slotWidget(i))->isEnabled()) << i;
}

// On an eight-slot page the record still carries all sixteen positions, those beyond the page
// as '3'.
TEST_F(QualificationReport, AnEightSlotPageReportsThePositionsBeyondItAsEmpty) {
    start(2, "UsbSlotx8=1\r\n");
    ASSERT_EQ(p->page->getSlotCount(), 8);
    p->script(1, "10 err=6001 -5");
    std::array<std::uint8_t, kHandlerMaxSlots> mask{};
    mask[0] = mask[1] = mask[2] = 1;
    link->startBridgeBatch(mask);
    ASSERT_TRUE(processEventsUntil([&] { return !window.records.empty(); }, 20000));
    ASSERT_EQ(window.records.size(), 1u);
    EXPECT_EQ(statusChars(window.records[0]), "243" "00000" "33333333");
}

// A batch that ends with the handler switched off is a pre-test round, which Checkline counts
// per slot position: the failed check fails, every other position passes.
TEST_F(QualificationReport, APreTestRoundCountsEverySlotPosition) {
    start(2, "UsbSlotx8=1\r\n");
    p->script(0, "10 gate=1 200");
    p->script(1, "10 gate=1 err=6001 -5");
    std::array<std::uint8_t, kHandlerMaxSlots> mask{};
    mask[0] = mask[1] = 1;
    link->startBridgeBatch(mask);
    ASSERT_TRUE(processEventsUntil([&] { return p->page->slot(0).isBusy() && p->page->slot(1).isBusy(); }, 20000));
    window.catalogValue = 0;
    p->folder.arvolt().openGate(1);
    ASSERT_TRUE(processEventsUntil([&] { return !window.preTestRounds.empty(); }, 20000));
    EXPECT_EQ(window.preTestRounds, (std::vector<bool>{true, false, true, true, true, true, true, true}));
    EXPECT_TRUE(window.records.empty());
}

}  // namespace
