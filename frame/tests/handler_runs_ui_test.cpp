// Handler-started runs on the production page: a stand-in handler transport starts slots of a
// simulated line by mask through the handler link, the page shows the batch, and the handler
// gets exactly one answer per batch, built on the GUI thread once the last run has ended.
#include <QApplication>
#include <QLabel>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/hub_port_mapper.h"
#include "base/usb_device_enumerator.h"
#include "frame/dialog_production.h"
#include "frame/precopy_image.h"
#include "frame/program_profile.h"
#include "frame/usb_slot_widget.h"
#include "frame_test_support.h"
#include "gui_handler_window.h"
#include "handler/host/handler_link.h"
#include "handler/host/tests/host_test_support.h"
#include "handler/host/tests/link_test_support.h"
#include "platform/path_resolver.h"
#include "ui_test_util.h"

using namespace frametest;
using namespace std::chrono_literals;

namespace {

// The page, noting on which thread each batch is reported.
class TObservedPage : public TDialogProduction {
public:
    using TDialogProduction::TDialogProduction;
    void handlerBatchReported() override {
        ++reports;
        reportsOnGuiThread = reportsOnGuiThread && TGuiHandlerWindow::onGuiThread();
        TDialogProduction::handlerBatchReported();
    }
    int reports = 0;
    bool reportsOnGuiThread = true;
};

// A page over a simulated line of `devices` devices, linked to a handler link whose plug-in list
// holds the stand-in transport (copied into the program folder, where the host looks for it).
class HandlerRunsTest : public ::testing::Test {
protected:
    void start(int devices, const std::string& defaultIni = "") {
        folder = std::make_unique<TProgramFolder>(Cards::Full, defaultIni);
        line = std::make_unique<TSimulatedLine>(*folder, devices);
        enumerator = std::make_unique<TUsbDeviceEnumerator>(line->topology());
        mapper = std::make_unique<THubPortMapper>(line->topology());
        enumerator->setLogSink([](std::int32_t, const std::string&) {});
        mapper->setLogSink([](std::int32_t, const std::string&) {});

        const std::filesystem::path root = folder->path();
        std::filesystem::copy_file(std::filesystem::path(HANDLER_TEST_PLUGIN_DIR) / kPlugin, root / kPlugin);
        write(root / "dictionary.ini", handler_test::kTestDictionary);
        write(root / "handler.ini", "[DATA_SOURCE]\r\nAUTO_HANDLER_DICTIONARY=" + (root / "dictionary.ini").string() + "\r\n");
        write(root / "AutoHandler.xml", std::string("<AutoHandler><Plugin src=\"") + kPlugin + "\" id=\"1\"/></AutoHandler>");
        m_calls = (root / "plugin-calls.log").string();
        ::setenv("CORVANE_TEST_PLUGIN_LOG", m_calls.c_str(), 1);

        TDialogProduction::Services services;
        services.config = &folder->config();
        services.enumerator = enumerator.get();
        services.mapper = mapper.get();
        page = std::make_unique<TObservedPage>(services);
        page->scanDevices();

        THandlerLink::Options options;
        options.settleTime = 20ms;
        options.pluginList = (root / "AutoHandler.xml").string();
        options.defaultIni = (root / "handler.ini").string();
        link = std::make_unique<THandlerLink>(*page, window, options);
        // What the main window links between the two.
        page->setRunStartedListener([this](int slot) { link->runStarted(slot); });
        page->setRunEndedListener([this](int slot, const THandlerSlotOutcome& outcome) { link->runEnded(slot, outcome); });
        page->setHandlerRunsOpen([this] { return link->openBatches() > 0; });
        link->startUp();
        link->setDeviceCount(devices);
        ASSERT_TRUE(processEventsUntil([&] {
            for (int i = 0; i < devices; ++i)
                if (page->slot(i).getState() != TUsbSlot::kIdentified) return false;
            return true;
        }));
    }
    void TearDown() override {
        if (page) {
            page->setRunStartedListener({});
            page->setRunEndedListener({});
            page->setHandlerRunsOpen({});
        }
        link.reset();
        page.reset();
        ::unsetenv("CORVANE_TEST_PLUGIN_LOG");
    }

    // The handler sends `text`; returns once the GUI thread has handled it.
    void receive(const std::string& text) {
        ASSERT_TRUE(handler_test::injectInto((folder->path() / kPlugin).string(), text, /*wait=*/true));
        QApplication::processEvents();
    }
    // What the transport sent to the handler, in order.
    std::vector<std::string> sent() const {
        std::vector<std::string> texts;
        std::ifstream in(m_calls);
        const std::string head = "TTestHandlerA send ";
        for (std::string line; std::getline(in, line);)
            if (line.rfind(head, 0) == 0) texts.push_back(line.substr(head.size()));
        return texts;
    }
    bool waitSent(std::size_t count) {
        return processEventsUntil([&] { return sent().size() >= count; }, 20000);
    }
    bool controlsEnabled() { return page->item(TDialogProduction::kStart)->isEnabled(); }

    static void write(const std::filesystem::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    static constexpr const char* kPlugin = "libTestHandlerA.so";
    TGuiHandlerWindow window;
    std::unique_ptr<TProgramFolder> folder;
    std::unique_ptr<TSimulatedLine> line;
    std::unique_ptr<TUsbDeviceEnumerator> enumerator;
    std::unique_ptr<THubPortMapper> mapper;
    std::unique_ptr<TObservedPage> page;
    std::unique_ptr<THandlerLink> link;

private:
    std::string m_calls;
};

TEST_F(HandlerRunsTest, StartByMaskIsAnsweredOnceWhenTheLastRunEnds) {
    start(3);
    ASSERT_EQ(sent(), std::vector<std::string>{"[HELLO]"});
    // Slot 1 passes at once; slots 2 and 3 wait for the gate, then 2 fails and 3 passes, at the
    // same moment; slot 4 is asked for without a device.
    folder->arvolt().script(card_library::kOpenCardForUsb3, TSimulatedLine::path(1), "2 gate=1 err=6001 -5");
    folder->arvolt().script(card_library::kOpenCardForUsb3, TSimulatedLine::path(2), "2 gate=1 200");
    auto* elapsed = static_cast<QLabel*>(page->item(TDialogProduction::kElapsed));
    elapsed->clear();
    receive("[ST 1111]");
    // The slots start one after the other; the last one waits at the gate.
    ASSERT_TRUE(processEventsUntil(
        [&] { return page->slot(0).getState() == TUsbSlot::kFinished && page->slot(2).isBusy(); }, 20000));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(page->slot(i).isHandlerStarted()) << i;
    // The page's tick greys a busy slot's window on its next turn.
    EXPECT_TRUE(processEventsUntil([&] { return !static_cast<QWidget*>(page->slotWidget(1))->isEnabled(); }));

    // While the batch is open: no answer, the controls stay off, and a status query is answered
    // at once.
    EXPECT_FALSE(controlsEnabled());
    EXPECT_EQ(sent().size(), 1u);
    receive("[?1234]");
    EXPECT_EQ(sent().back(), "[RSP 0031 0031 N]");

    folder->arvolt().openGate(1);
    ASSERT_TRUE(waitSent(3));
    EXPECT_EQ(sent().back(), "[OK P 6001 P N]");
    EXPECT_EQ(page->reports, 1);
    EXPECT_TRUE(page->reportsOnGuiThread);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(page->slot(i).isHandlerStarted()) << i;
    EXPECT_EQ(link->openBatches(), 0u);
    EXPECT_NE(elapsed->text(), "") << "the batch shows its time";
    // The page's next ticks give the controls back; nothing more reaches the handler.
    ASSERT_TRUE(processEventsUntil([&] { return controlsEnabled(); }));
    EXPECT_EQ(sent().size(), 3u);
    EXPECT_EQ(page->reports, 1);
}

TEST_F(HandlerRunsTest, ABatchThatStartsNothingIsAnsweredAtOnce) {
    start(1);
    // Slot 1 runs once per device: a second start launches nothing and is answered from the
    // slot's state; a mask of empty slots likewise.
    receive("[ST 1]");
    ASSERT_TRUE(waitSent(2));
    EXPECT_EQ(sent().back(), "[OK P]");
    receive("[ST 1]");
    ASSERT_TRUE(waitSent(3));
    EXPECT_EQ(sent().back(), "[OK P]");
    receive("[ST 111]");
    ASSERT_TRUE(waitSent(4));
    EXPECT_EQ(sent().back(), "[OK P N N]");
    EXPECT_EQ(page->reports, 3);
    EXPECT_EQ(folder->arvolt().calls(card_library::kOpenCardForUsb3, TSimulatedLine::path(0)), 1);
}

TEST_F(HandlerRunsTest, TheBridgeProgramGetsOneRecord64WithTheSlotsOfAnEightSlotPage) {
    window.catalogValue = 4;
    start(2, "UsbSlotx8=1\r\n");
    ASSERT_EQ(page->getSlotCount(), 8);
    folder->arvolt().script(card_library::kOpenCardForUsb3, TSimulatedLine::path(1), "2 err=6002 -5");
    std::array<std::uint8_t, kHandlerMaxSlots> mask{};
    mask[0] = mask[1] = mask[2] = 1;
    link->startBridgeBatch(mask);
    ASSERT_TRUE(processEventsUntil([&] { return !window.records.empty(); }, 20000));
    ASSERT_TRUE(processEventsUntil([&] { return controlsEnabled(); }));
    ASSERT_EQ(window.records.size(), 1u);
    EXPECT_TRUE(window.recordsOnGuiThread);
    const TBridgeRecord& record = window.records.front();
    EXPECT_EQ(record.command(), kBridgeSlotStatus);
    const std::string statuses(reinterpret_cast<const char*>(record.slotBytes()), 16);
    EXPECT_EQ(statuses, std::string("243") + "00000" + std::string(8, '\0'));
}

// Slot 1's drive moves to port 3 and a drive that fails takes its place on port 1. A run started
// before the page has heard of it finds the slot still showing the drive that left: it sees
// another drive on the port, touches nothing and leaves the slot idle, with no production line.
// A handler's start that comes before the change is scanned (its event not even here yet) waits
// for the scan, then runs the drive now on the port.
TEST_F(HandlerRunsTest, AStartNeverRunsADriveThatHasLeftTheSlotsPort) {
    window.catalogValue = 4;
    start(2);
    folder->arvolt().script(card_library::kOpenCardForUsb3, TSimulatedLine::path(2), "2 err=6002 -5");
    line->unplug(0);
    line->plug(0, 1, 3);
    line->add(2, 1, 1);

    ASSERT_EQ(page->slot(0).start(), TStartResult::Started);
    ASSERT_TRUE(processEventsUntil([&] { return !page->slot(0).isBusy(); }, 20000));
    EXPECT_EQ(folder->arvolt().calls(card_library::kOpenCardForUsb3, TSimulatedLine::path(0)), 0);
    EXPECT_TRUE(folder->productionLog().empty());
    EXPECT_EQ(page->slot(0).getState(), TUsbSlot::kIdle) << "nothing of the drive that left";

    std::array<std::uint8_t, kHandlerMaxSlots> mask{};
    mask[0] = 1;
    link->startBridgeBatch(mask);
    EXPECT_FALSE(processEventsUntil([&] { return !window.records.empty() || page->slot(0).isBusy(); }, 300))
        << "nothing starts before the scan";
    page->scanDevices();
    ASSERT_TRUE(processEventsUntil([&] { return !window.records.empty(); }, 20000));
    EXPECT_EQ(window.records[0].slotBytes()[0], '4') << "the run of the drive now on port 1";
    EXPECT_EQ(folder->arvolt().calls(card_library::kOpenCardForUsb3, TSimulatedLine::path(2)), 1);
    EXPECT_EQ(folder->arvolt().calls(card_library::kOpenCardForUsb3, TSimulatedLine::path(0)), 0);
    ASSERT_TRUE(page->slot(2).waitForHandOvers(20s));
    EXPECT_EQ(page->slot(2).getDevicePath(), TSimulatedLine::path(0)) << "the drive that moved is in slot 3";
}

// A run whose drive leaves before the run ends leaves nothing on its slot: by then the slot shows
// its port empty, or the drive handed over in its place (or the same drive put back, a new drive
// to the slot), not ready yet. The start is answered as not started (0004 through the plug-ins,
// '3' to the bridge program), never as no drive or as still running: the handler would leave, or
// wait on, a slot whose start came to nothing.
class DriveLeavingMidRunTest : public HandlerRunsTest {
protected:
    // Four slots run, each held in its card library; slot 1's drive is pulled, slot 2's swapped
    // for another, slot 3's pulled and put back, and the slots take over what their ports hold;
    // then the runs end, slot 4's with a pass.
    void runAndSwap(const std::function<void()>& startAll) {
        start(4);
        for (int n = 0; n < 4; ++n)
            folder->arvolt().script(card_library::kOpenCardForUsb3, TSimulatedLine::path(n),
                                    "2 signal=" + std::to_string(n + 1) + " gate=1 200");
        startAll();
        // The batch's slots start a spacing apart, on this (the GUI) thread's timers.
        ASSERT_TRUE(processEventsUntil([&] {
            for (int n = 1; n <= 4; ++n)
                if (!folder->arvolt().waitSignal(n, 0ms)) return false;
            return true;
        }, 20000));
        for (int n = 0; n < 3; ++n) line->unplug(n);
        line->add(4, 1, 2);
        line->plug(2, 1, 3);
        for (int n = 0; n < 3; ++n) page->deviceRemoved(TSimulatedLine::path(n));
        page->scanDevices();
        ASSERT_TRUE(processEventsUntil([&] {
            return page->slot(1).getDevicePath() == TSimulatedLine::path(4) &&
                   page->slot(2).getDevicePath() == TSimulatedLine::path(2);
        }, 20000));
        folder->arvolt().openGate(1);
    }
    static std::array<std::uint8_t, kHandlerMaxSlots> firstFour() {
        std::array<std::uint8_t, kHandlerMaxSlots> mask{};
        mask[0] = mask[1] = mask[2] = mask[3] = 1;
        return mask;
    }
};

TEST_F(DriveLeavingMidRunTest, ThroughThePlugIns) {
    ASSERT_NO_FATAL_FAILURE(runAndSwap([&] { receive("[ST 1111]"); }));
    ASSERT_TRUE(waitSent(2));
    EXPECT_EQ(sent().back(), "[OK 0004 0004 0004 P]");
}

TEST_F(DriveLeavingMidRunTest, ThroughTheBridgeProgram) {
    window.catalogValue = 4;
    ASSERT_NO_FATAL_FAILURE(runAndSwap([&] { link->startBridgeBatch(firstFour()); }));
    ASSERT_TRUE(processEventsUntil([&] { return !window.records.empty(); }, 20000));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(window.records.front().slotBytes()), 4), "3332");
}

// A handler's batch whose one slot starts only after its other runs have ended (its port changed,
// so it waits for the scan) is still one batch: the page's ticks in between neither end its time
// nor let that late run empty the pre-copy image its first run began.
TEST_F(HandlerRunsTest, ASlotStartingAfterTheBatchsOtherRunsEndedIsOfTheBatch) {
    start(2);
    folder->config().getPartition()->setLun0PrecopyEn(true);
    const std::filesystem::path image = platform::findPath(TPrecopyImageFolder::kFolder);
    std::filesystem::create_directories(image);
    write(image / "old.img", "old");
    line->unplug(1);
    line->plug(1, 1, 2);
    receive("[ST 11]");
    ASSERT_TRUE(processEventsUntil(
        [&] { return page->slot(0).getState() == TUsbSlot::kFinished && !page->slot(0).isBusy(); }, 20000));
    EXPECT_FALSE(std::filesystem::exists(image / "old.img")) << "the batch's first run empties the folder";
    write(image / "batch.img", "the batch's image");
    page->OnTimer(TProgramProfile::pressline().page.tickTimer);
    EXPECT_TRUE(page->timingBatch()) << "slot 2 of the open batch is still to run";

    page->scanDevices();
    ASSERT_TRUE(waitSent(2));
    EXPECT_EQ(sent().back(), "[OK P P]");
    EXPECT_TRUE(std::filesystem::exists(image / "batch.img"));
    page->OnTimer(TProgramProfile::pressline().page.tickTimer);
    EXPECT_FALSE(page->timingBatch()) << "the first tick after its answer ends the batch's time";
}

// The page tells which slots a change not scanned yet concerns, port by port: a drive that left
// slot 2's port, and a drive put into slot 4's empty port, concern those slots alone, so a start
// of slot 1 is answered with its run at once, before any scan; slot 4's start waits for the scan
// and runs the drive it brings.
TEST_F(HandlerRunsTest, AChangeNotScannedHoldsUpTheStartsOfItsOwnSlotOnly) {
    start(3);
    line->unplug(1);
    line->add(3, 1, 4);
    const bool expected[] = {false, true, false, true, false};
    for (int n = 0; n < 5; ++n) EXPECT_EQ(page->slotChangedSinceScan(n), expected[n]) << "slot " << n + 1;
    receive("[ST 1]");
    ASSERT_TRUE(waitSent(2));
    EXPECT_EQ(sent().back(), "[OK P]");
    EXPECT_TRUE(page->slotChangedSinceScan(1)) << "answered before the scan";

    receive(std::string("[ST \0\0\0" "1]", 9));
    EXPECT_FALSE(processEventsUntil([&] { return sent().size() > 2; }, 300)) << "slot 4 waits for the scan";
    page->scanDevices();
    ASSERT_TRUE(waitSent(3));
    EXPECT_EQ(sent().back(), "[OK P N 0031 P]") << "slot 4's run; the others as they show";
}

// A drive taken out and put back on its port at once (or another drive given the same path) is
// a new drive to its slot once the removal was heard: nothing of the run before it is answered,
// and a start runs it, though its slot had run that path already.
TEST_F(HandlerRunsTest, ADrivePutBackOnItsPortIsANewDriveToItsSlot) {
    start(1);
    receive("[ST 1]");
    ASSERT_TRUE(waitSent(2));
    EXPECT_EQ(sent().back(), "[OK P]");
    folder->arvolt().script(card_library::kOpenCardForUsb3, TSimulatedLine::path(0), "2 err=6002 -5");
    line->unplug(0);
    line->plug(0, 1, 1);
    page->deviceRemoved(TSimulatedLine::path(0));
    page->scanDevices();
    receive("[ST 1]");
    ASSERT_TRUE(waitSent(3));
    EXPECT_EQ(sent().back(), "[OK 6002]");
    EXPECT_EQ(folder->arvolt().calls(card_library::kOpenCardForUsb3, TSimulatedLine::path(0)), 2);
}

}  // namespace
