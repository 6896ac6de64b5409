// Pressline on a simulated line of CV2321 drives (offscreen), with the real libBrisel.so in its
// program folder: sixteen drives are produced and each boots into what the firmware view
// expects; a drive with a fault at one stage of the flow ends failed with that stage's code.
#include <gtest/gtest.h>

#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engines/cv2321/engine_codes.h"
#include "frame/usb_slot.h"
#include "frame_test_support.h"
#include "mainwindow/main_window.h"
#include "mainwindow/production_main_page.h"
#include "platform/scsi_transport.h"
#include "platform/usb_topology.h"
#include "pressline/app_pressline.h"
#include "sim/c21_firmware_view.h"
#include "sim/fixture_generator.h"
#include "sim/sim_line_registry.h"
#include "sim/usb_line.h"
#include "sim/usb_topology_sim.h"

namespace fs = std::filesystem;
using frametest::Cards;
using frametest::TProgramFolder;

namespace {

// The program folder of the CV2321 flow (the real card library, the engine's and the slots'
// files of the tiny fixture part) and a line of drives of that part, one profile each.
class Cv2321Line : public ::testing::Test {
protected:
    // Fills the program folder before a test starts the application. A constructor cannot use
    // ASSERT macros, so a missing fixture description is reported by EXPECT and the steps that
    // need it are skipped by the test on it.
    Cv2321Line() {
        const fs::path root = folder_.path();
        fs::copy_file(fs::path(std::getenv("CORVANE_BIN_DIR")) / "libBrisel.so", root / "libBrisel.so");
        std::string error;
        auto description = sim::namedFixture("c21-tiny", &error);
        EXPECT_TRUE(description) << error;
        if (description) {
            part_ = description->profile;
            EXPECT_TRUE(sim::generateFixture(*description, root, {}, &error)) << error;
        }
        // Opened for appending, so settings already in test.cfg stay and the log path is added
        // after them.
        std::ofstream(root / "test.cfg", std::ios::app) << "[OTHERS]\r\nLOG_PATH=" << (root / "log").string() << "\r\n";
        options_.showSplash = false;
    }
    // Ends the application first, while the line and topology it works with still exist, and only
    // then takes those away.
    ~Cv2321Line() override {
        app_.ExitInstance();
        platform::setUsbTopologySource(nullptr);
        topology_.reset();
        // Saved while their folders are still there, and no name of this line outlives it.
        sim::flushAllDevices();
        sim::detachLine();
        // Removes just the names plugLine counted; plugged_ is still 0 if it gave up earlier, and
        // then nothing is removed here.
        for (std::size_t i = 0; i < plugged_; ++i) platform::sim_registry::remove(name(i));
        line_.reset();
    }

    // The drives "c01" ... on two hubs of eight ports, attached to this process.
    void plugLine(const std::vector<sim::Profile>& drives) {
        const fs::path folder = folder_.path() / "line";
        std::string error;
        ASSERT_TRUE(sim::UsbLine::create(folder, sim::LineLayout{2, 8}, &error)) << error;
        line_ = sim::UsbLine::open(folder, &error);
        ASSERT_TRUE(line_) << error;
        // Fills one hub before the next: index 7 (c08) gets hub 1, port 8, and index 8 (c09) gets
        // hub 2, port 1. The layout has room for 16 drives. A failed ASSERT leaves only this
        // helper, not the test that called it.
        for (std::size_t i = 0; i < drives.size(); ++i)
            ASSERT_TRUE(line_->addDevice(name(i), drives[i], int(i / 8 + 1), int(i % 8 + 1), &error)) << error;
        plugged_ = drives.size();
        ASSERT_TRUE(sim::attachLine(folder, &error)) << error;
        topology_ = std::make_shared<sim::SimUsbTopology>(line_);
        platform::setUsbTopologySource(topology_);
    }
    // Turns a zero-based index into a two-digit name: 8 gives "c09", 9 gives "c10".
    static std::string name(std::size_t i) { return "c" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1); }

    // Starts Pressline, lets it identify the `count` drives and produce them; answers each
    // drive's slot by its name.
    std::map<std::string, TUsbSlot*> produce(int count) {
        // Stays empty if no main window came up, so the callers' check of its size stops the test
        // before they look up a slot.
        std::map<std::string, TUsbSlot*> found;
        EXPECT_TRUE(app_.InitInstance(options_));
        if (app_.mainWindow() == nullptr) return found;
        // The cast is unchecked; it holds because TWinAppPressline's factory builds a
        // TProductionMainPage.
        auto& page = static_cast<TProductionMainPage&>(app_.mainWindow()->page());
        TDialogProduction& production = *page.production();
        auto identified = [&] {
            int n = 0;
            for (int s = 0; s < production.getSlotCount(); ++s) n += production.slot(s).getState() == TUsbSlot::kIdentified;
            return n;
        };
        // qWaitFor keeps processing events between polls, so the application goes on working in
        // this thread while the test waits up to 60 seconds.
        EXPECT_TRUE(QTest::qWaitFor([&] { return identified() == count; }, 60000)) << identified();
        page.startAll();
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                // A slot that is still identified counts as unfinished even when it is not busy:
                // it may not have begun yet, and without this test the wait could end right after
                // startAll.
                for (int s = 0; s < production.getSlotCount(); ++s) {
                    const int state = production.slot(s).getState();
                    if (production.slot(s).isBusy() || state == TUsbSlot::kIdentified) return false;
                }
                return true;
            },
            120000));
        // Keys the slots by drive, since a drive's slot number need not follow its index:
        // "sim:c03" is stored as "c03". Slots whose path lacks the prefix are left out.
        for (int s = 0; s < production.getSlotCount(); ++s) {
            const std::string path = production.slot(s).getDevicePath();
            if (path.rfind("sim:", 0) == 0) found[path.substr(4)] = &production.slot(s);
        }
        return found;
    }

    // Opens the drive from its folder on the line. On failure it records the error and returns
    // null, so callers must test the result.
    std::shared_ptr<sim::SimDevice> device(const std::string& name) {
        std::string error;
        auto d = sim::openDevice(line_->deviceFolder(name), &error);
        EXPECT_TRUE(d) << error;
        return d;
    }

    // Members are destroyed in reverse order, so the application goes first and the folder that
    // holds the line's files goes last.
    TProgramFolder folder_{Cards::None};
    sim::Profile part_;
    std::shared_ptr<sim::UsbLine> line_;
    std::size_t plugged_ = 0;
    std::shared_ptr<platform::UsbTopologySource> topology_;
    TWinAppPressline::Options options_;
    TWinAppPressline app_;
};

TEST_F(Cv2321Line, SixteenDrivesAreProducedAndEachBootsIntoWhatTheFirmwareExpects) {
    plugLine(std::vector<sim::Profile>(16, part_));
    const auto found = produce(16);
    ASSERT_EQ(found.size(), 16u);
    for (const auto& [drive, slot] : found) {
        SCOPED_TRACE(drive);
        EXPECT_EQ(slot->getState(), TUsbSlot::kFinished) << slot->panel().snapshot().text;
        EXPECT_TRUE(slot->lastRunPassed());
        auto d = device(drive);
        ASSERT_TRUE(d);
        // The power cycle comes before the audit, so what is judged is the drive after a fresh
        // start and not the state production left it running in.
        d->powerCycle();
        const auto view = d->withLock([](sim::SimDevice& dev) { return sim::c21::auditFormat(dev, 0); });
        EXPECT_TRUE(view.ok()) << view.report();
    }
}

TEST_F(Cv2321Line, ADriveWithAFaultAtOneStageEndsFailedWithThatStagesCode) {
    struct Fault {
        const char* what;
        void (*tune)(sim::Profile&);
        std::uint32_t code;
    };
    // Each entry changes one copy of the sound part and names the code its slot must end with. The
    // entry's position decides the drive: the first is c01, the eighth c08.
    const Fault faults[] = {
        {"five chip enables", [](sim::Profile& p) { p.ces = {0, 1, 2, 3, 4}; }, cv2321::kErrGeometry},
        {"erase request not carried", [](sim::Profile& p) { p.raw.set("FAULT", "C21_REQUEST", "0:3:0:fail"); },
         cv2321::kErrErase},
        {"list request not carried", [](sim::Profile& p) { p.raw.set("FAULT", "C21_REQUEST", "2:2:0:fail"); },
         cv2321::kErrBadBlockLists},
        {"run report naming a block outside its run", [](sim::Profile& p) { p.raw.set("FAULT", "C21_REQUEST", "2:1:1:stray"); },
         cv2321::kErrBadBlockLists},
        {"page program not carried", [](sim::Profile& p) { p.raw.set("FAULT", "C21_REQUEST", "3:5:0:fail"); },
         cv2321::kErrFormatWrite},
        {"a table page that does not keep its data", [](sim::Profile& p) { p.programFailPages.push_back({0, 0, 62, 0, 0}); },
         cv2321::kErrVerify},
        {"no good block for the configuration",
         [](sim::Profile& p) {
             // Marks blocks 0 to 63 bad under chip enable 0.
             for (int b = 0; b < 64; ++b) p.badBlocks.push_back({0, 0, b, 0});
         },
         cv2321::kErrNoConfigBlock},
        {"a chip enable without a good block in its first group",
         [](sim::Profile& p) {
             // Here the part has two chip enables and the bad blocks lie on the second, so chip
             // enable 0 gets none from this entry and the run ends with a different code from the
             // entry above.
             p.ces = {0, 1};
             for (int b = 0; b < 64; ++b) p.badBlocks.push_back({1, 0, b, 0});
         },
         cv2321::kErrNoSystemBlock},
    };
    std::vector<sim::Profile> drives;
    for (const Fault& f : faults) {
        // Starts from a fresh copy of the part, so no drive carries the fault of an earlier entry.
        drives.push_back(part_);
        f.tune(drives.back());
    }
    plugLine(drives);
    // All faulty drives run together on one line, so each code must also come out right beside the
    // other failures.
    const auto found = produce(int(drives.size()));
    ASSERT_EQ(found.size(), drives.size());
    for (std::size_t i = 0; i < drives.size(); ++i) {
        SCOPED_TRACE(faults[i].what);
        // The lookup by name ties the slot to its entry; at() throws on an absent name, which
        // fails the test instead of adding a null slot.
        const TUsbSlot& slot = *found.at(name(i));
        EXPECT_EQ(slot.getState(), TUsbSlot::kFailed);
        EXPECT_EQ(slot.getErrorCode(), faults[i].code);
        char shown[8];
        // The panel must show the code in upper-case hex, padded to at least four digits: 0x2A
        // would be looked for as "002A".
        std::snprintf(shown, sizeof shown, "%04X", faults[i].code);
        EXPECT_NE(slot.panel().snapshot().text.find(shown), std::string::npos) << slot.panel().snapshot().text;
    }
}

}  // namespace
