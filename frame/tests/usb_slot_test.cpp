// The slot's hand-over of a device path, its identification display, the controller name through
// the card library, its states and commands, and its device session against a run that blocks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/run_settings.h"
#include "controller/device_session.h"
#include "platform/library_trust.h"
#include "platform/program_folder.h"
#include "frame/tests/held_drive.h"
#include "frame_test_support.h"

using namespace frametest;

namespace {

int chipIdReads(sim::SimDevice& device) {
    int n = 0;
    for (const sim::LogEntry& e : device.log())
        if (e.cdb[0] == 0xCA) ++n;
    return n;
}

sim::Profile u3() { return sim::Profile::forFamily(sim::Family::U3); }

bool reached(TUsbSlot& slot, int position) {
    return waitForPanel(slot, [&](const TSlotPanelState& s) { return s.pos == position && s.barColor == 0x0080FF; });
}

class SlotTest : public ::testing::Test {
protected:
    // A slot with device "d1" whose open-card run plays `script`, started and past position 2.
    std::unique_ptr<TUsbSlot> startedRun(const std::string& script) {
        const std::string path = folder.addDevice("d1");
        folder.arvolt().script(card_library::kOpenCardForUsb3, path, script);
        auto slot = makeSlot(folder, host);
        EXPECT_TRUE(slot->setDevicePath(path));
        EXPECT_EQ(slot->start(), TStartResult::Started);
        EXPECT_TRUE(reached(*slot, 2));
        return slot;
    }

    TProgramFolder folder;
    TRecordingHost host;
};

// ---- Hand-over ---------------------------------------------------------------------------------

TEST_F(SlotTest, OneSlotsIdentificationDoesNotWaitForAnothers) {
    folder.addDevice("d1");
    auto gate = std::make_shared<THeldDrive>(folder.device("d1").connect());
    platform::sim_registry::add("held", gate);
    const std::string other = folder.addDevice("d2");
    auto first = makeSlot(folder, host, 0);
    auto second = makeSlot(folder, host, 1);

    first->handOverDevicePath("sim:held");
    ASSERT_TRUE(gate->waitEntered());
    second->handOverDevicePath(other);
    ASSERT_TRUE(second->waitForHandOvers(std::chrono::seconds(20)));
    EXPECT_EQ(second->getState(), TUsbSlot::kIdentified);
    EXPECT_EQ(first->getState(), TUsbSlot::kIdle) << "a drive is in the slot, not ready yet: not empty";

    gate->release();
    ASSERT_TRUE(first->waitForHandOvers(std::chrono::seconds(20)));
    EXPECT_EQ(first->getState(), TUsbSlot::kIdentified);
    first.reset();
    platform::sim_registry::remove("held");
}

// The latest scan's word holds, and nothing waits for a drive being identified (its commands held
// at a gate): the same drive handed over again (a scan after a change elsewhere) is identified
// once; the drive gone, or ejected, is taken at once, while the identification is still held, and
// what that identification found is never shown; another drive handed over in its place is the
// one identified and shown.
TEST_F(SlotTest, AHandOverWhileADriveIsIdentifiedIsTakenAtOnceAndTheLatestOneHolds) {
    // One identification's reads of the chip id.
    const std::string plain = folder.addDevice("plain");
    ASSERT_TRUE(makeSlot(folder, host, 1)->setDevicePath(plain));
    const int once = chipIdReads(folder.device("plain"));
    ASSERT_GT(once, 0);
    const std::string other = folder.addDevice("other");

    struct Case {
        const char* what;
        std::function<void(TUsbSlot&, const std::string& held)> then;
        bool identifying;  // right after it, the gate still closed
        int state;         // once the gate opened and every hand-over was carried out
        bool heldShown;    // the held drive is the slot's, identified
        int heldReads;     // its chip id reads beyond one identification's
    } const cases[] = {
        {"the same drive again", [](TUsbSlot& s, const std::string& held) { s.handOverDevicePath(held); }, true,
         TUsbSlot::kIdentified, true, 0},
        {"the drive gone", [](TUsbSlot& s, const std::string&) { s.handOverDevicePath(""); }, false, TUsbSlot::kNoDevice,
         false, 0},
        {"ejected", [](TUsbSlot& s, const std::string&) { EXPECT_TRUE(s.eject()); }, false, TUsbSlot::kNoDevice, false, 0},
        {"another drive in its place", [&](TUsbSlot& s, const std::string&) { s.handOverDevicePath(other); }, true,
         TUsbSlot::kIdentified, false, 0},
        // The read held at the gate, then a whole identification of its own.
        {"another drive, then the first one back",
         [&](TUsbSlot& s, const std::string& held) {
             s.handOverDevicePath(other);
             s.handOverDevicePath(held);
         },
         true, TUsbSlot::kIdentified, true, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "held" + std::to_string(++n);
        folder.addDevice(name);
        auto gate = std::make_shared<THeldDrive>(folder.device(name).connect());
        const std::string gated = "gated" + std::to_string(n);
        platform::sim_registry::add(gated, gate);
        auto slot = makeSlot(folder, host);
        slot->handOverDevicePath("sim:" + gated);
        ASSERT_TRUE(gate->waitEntered());

        c.then(*slot, "sim:" + gated);
        EXPECT_EQ(slot->isIdentifying(), c.identifying);
        if (!c.identifying) {
            EXPECT_EQ(slot->getState(), TUsbSlot::kNoDevice) << "taken while the identification is held";
            EXPECT_EQ(slot->getDevicePath(), "");
            EXPECT_EQ(slot->start(), TStartResult::NotReady);
        }

        gate->release();
        ASSERT_TRUE(slot->waitForHandOvers(std::chrono::seconds(20)));
        EXPECT_FALSE(slot->isIdentifying());
        EXPECT_EQ(slot->getState(), c.state);
        if (c.heldShown) { EXPECT_EQ(chipIdReads(folder.device(name)), once + c.heldReads); }
        if (c.state == TUsbSlot::kIdentified) {
            EXPECT_EQ(slot->getDevicePath(), c.heldShown ? "sim:" + gated : other);
            EXPECT_EQ(slot->panel().snapshot().buttonText, c.heldShown ? gated : "other");
        } else {
            EXPECT_EQ(slot->getDevicePath(), "");
            EXPECT_EQ(slot->panel().snapshot().text, "") << "nothing of the dropped identification is shown";
        }
        slot.reset();
        platform::sim_registry::remove(gated);
    }
}

// Another drive handed over on the slot's port: from the hand-over on, the slot shows and
// reports nothing of the drive before it (its result, code and pass are gone) and cannot start
// until the new drive's identification has ended, after a pass and after a failure alike.
TEST_F(SlotTest, ADriveSwappedInShowsNothingOfTheOneBeforeWhileItIsIdentified) {
    struct Case {
        const char* what;
        const char* script;
        int state;
    } const cases[] = {{"after a pass", "2 200", TUsbSlot::kFinished}, {"after a failure", "2 err=6002 -5", TUsbSlot::kFailed}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string old = "old" + std::to_string(++n), swapped = "new" + std::to_string(n);
        const std::string path = folder.addDevice(old);
        folder.arvolt().script(card_library::kOpenCardForUsb3, path, c.script);
        folder.addDevice(swapped);
        auto gate = std::make_shared<THeldDrive>(folder.device(swapped).connect());
        platform::sim_registry::add("held", gate);
        auto slot = makeSlot(folder, host);
        ASSERT_TRUE(slot->setDevicePath(path));
        // Counted before the start: a run that fails at once may end before the wait begins.
        const int ended = host.ended();
        ASSERT_EQ(slot->start(), TStartResult::Started);
        ASSERT_TRUE(host.waitEnded(ended + 1));
        ASSERT_EQ(slot->getState(), c.state);
        EXPECT_FALSE(slot->isIdentifying());

        slot->handOverDevicePath("sim:held");
        EXPECT_TRUE(slot->isIdentifying()) << "from the moment it is queued";
        ASSERT_TRUE(gate->waitEntered());
        EXPECT_TRUE(slot->isIdentifying());
        EXPECT_EQ(slot->getState(), TUsbSlot::kIdle);
        EXPECT_EQ(slot->getErrorCode(), 0u);
        EXPECT_FALSE(slot->lastRunPassed());
        EXPECT_EQ(slot->panel().snapshot().text, "") << "the old drive's result is no longer shown";
        EXPECT_EQ(slot->start(), TStartResult::NotReady);

        gate->release();
        ASSERT_TRUE(slot->waitForHandOvers(std::chrono::seconds(20)));
        EXPECT_FALSE(slot->isIdentifying());
        EXPECT_EQ(slot->getState(), TUsbSlot::kIdentified);
        slot.reset();
        platform::sim_registry::remove("held");
    }
}

TEST_F(SlotTest, NewDeviceIsIdentifiedAndShownWithItsControllerFlashAndDrive) {
    const std::string path = folder.addDevice("d1");
    auto slot = makeSlot(folder, host, 4);
    ASSERT_TRUE(slot->setDevicePath(path));
    EXPECT_EQ(slot->getState(), TUsbSlot::kIdentified);
    EXPECT_TRUE(slot->isIdentified());
    EXPECT_TRUE(slot->isReady());
    EXPECT_FALSE(slot->isBusy());
    EXPECT_EQ(slot->getDevicePath(), path);
    EXPECT_EQ(slot->getChipIdText(), "2311");
    const TSlotPanelState panel = slot->panel().snapshot();
    EXPECT_EQ(panel.text, "CV4411, Channel:1\nSIMU3-A1, CE:1");
    EXPECT_EQ(panel.textAlign, 0);
    EXPECT_TRUE(panel.bold);
    EXPECT_EQ(panel.fontHeight, 14);
    EXPECT_TRUE(panel.enabled);
    EXPECT_EQ(panel.barColor, 16711680u);  // COLORS HAS_PRODUCTED
    EXPECT_EQ(panel.pos, 0);
    EXPECT_EQ(panel.buttonText, "d1");  // the drive's name
    EXPECT_TRUE(panel.driveNameTimer);
    EXPECT_TRUE(slot->isDeviceShown());
    EXPECT_EQ(host.partNumbers(), std::vector<std::string>{"SIMU3-A1"});
    EXPECT_EQ(host.controllerText(), "2311");
    EXPECT_EQ(host.productText(), "CV4411");
}

struct HandOverCase {
    const char* name;
    std::function<std::string(TProgramFolder&)> device;  // the path handed over
    int state;
    int chipIdReads;  // opens of the device (-1: not a device of the folder)
    const char* logLine;
    bool enabled;
};

void PrintTo(const HandOverCase& c, std::ostream* os) { *os << c.name; }

class HandOverTest : public SlotTest, public ::testing::WithParamInterface<HandOverCase> {};

TEST_P(HandOverTest, EndsInItsState) {
    const HandOverCase& c = GetParam();
    const std::string path = c.device(folder);
    auto slot = makeSlot(folder, host, 2);
    EXPECT_FALSE(slot->setDevicePath(path));
    EXPECT_EQ(slot->getState(), c.state);
    EXPECT_FALSE(slot->isReady());
    EXPECT_EQ(slot->panel().isEnabled(), c.enabled);
    if (c.chipIdReads >= 0) {
        EXPECT_EQ(chipIdReads(folder.device(path.substr(4))), c.chipIdReads);
    }
    const auto log = folder.systemLog();
    if (c.logLine) {
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) {
            return l.find(c.logLine) != std::string::npos;
        })) << c.logLine;
    }
    // The same path again changes nothing and opens nothing.
    const int before = c.chipIdReads >= 0 ? chipIdReads(folder.device(path.substr(4))) : 0;
    EXPECT_FALSE(slot->setDevicePath(path));
    EXPECT_EQ(slot->getState(), c.state);
    if (c.chipIdReads >= 0) {
        EXPECT_EQ(chipIdReads(folder.device(path.substr(4))), before);
    }
}

sim::Profile otherFlash() {
    sim::Profile p = u3();
    p.flashId = {0x98, 0x3A, 0x94, 0x93, 0x76, 0x51, 0, 0, 0, 0, 0, 0};
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HandOverTest,
    ::testing::Values(
        HandOverCase{"OpenFails", [](TProgramFolder&) { return std::string("sim:nobody"); }, TUsbSlot::kUnknownDevice,
                     -1, "set path error -- usb:02", false},
        HandOverCase{"ControllerNotAccepted",
                     [](TProgramFolder& f) { return f.addDevice("foreign", sim::Profile::forFamily(sim::Family::Foreign)); },
                     TUsbSlot::kUnknownDevice, 1, "set path error -- usb:02", false},
        // Three retries after the first identification: four opens in all.
        HandOverCase{"UnknownFlashAfterRetries",
                     [](TProgramFolder& f) {
                         f.addDevice("listed", u3());  // writes the lists of the known part
                         return f.addDevice("unlisted", otherFlash(), false);
                     },
                     TUsbSlot::kUnknownFlash, 4, nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A drive this process is refused (here its vendor commands, as on a real line without
// CAP_SYS_RAWIO; a node it may not open alike) is unknown to the slot as the station's fault: the
// slot keeps why and shows it in short, the log line keeps its start and says it whole. A drive
// merely gone is unknown with no refusal, and the refusal goes with the drive.
TEST_F(SlotTest, ADriveRefusedToThisProcessIsUnknownWithWhy) {
    struct Refusing : platform::ScsiTarget {
        platform::ScsiResult execute(const platform::ScsiCommand&) override {
            platform::ScsiResult r;
            r.status = platform::TransportStatus::PermissionDenied;
            r.error = platform::permissionDeniedMessage("/dev/sg9");
            return r;
        }
    };
    platform::sim_registry::add("refusing", std::make_shared<Refusing>());
    auto slot = makeSlot(folder, host, 2);
    EXPECT_FALSE(slot->setDevicePath("sim:refusing"));
    EXPECT_EQ(slot->getState(), TUsbSlot::kUnknownDevice);
    EXPECT_EQ(slot->getAccessRefusal(), platform::permissionDeniedMessage("/dev/sg9"));
    EXPECT_EQ(slot->panel().snapshot().text,
              "Unknown Device\nvendor SCSI commands need root or the CAP_SYS_RAWIO capability");
    // The message goes on over lines where it names a path: read as one.
    std::string said;
    for (const std::string& l : folder.systemLog()) {
        const std::size_t text = l.find(", ", l.find(", ") + 2) + 2;
        const std::string message = l.substr(std::min(text, l.size()));
        said += message.rfind("... ", 0) == 0 ? message.substr(3) : "\n" + message;
        if (said.size() >= 4 && said.compare(said.size() - 4, 4, " ...") == 0) said.resize(said.size() - 4);
    }
    EXPECT_NE(said.find("\nset path error -- usb:02: permission denied on /dev/sg9: vendor SCSI"), std::string::npos) << said;
    EXPECT_TRUE(slot->setDevicePath(folder.addDevice("d1")));
    EXPECT_EQ(slot->getAccessRefusal(), "");
    EXPECT_FALSE(slot->setDevicePath("sim:nobody"));
    EXPECT_EQ(slot->getState(), TUsbSlot::kUnknownDevice);
    EXPECT_EQ(slot->getAccessRefusal(), "");
    platform::sim_registry::remove("refusing");
}

// A drive that leaves while it is identified is sent nothing more: its identification ends with
// the command in flight (where a drive that stays is read and tried again, its chip id four
// times).
TEST_F(SlotTest, AnIdentificationOfADriveThatLeftEndsWithTheCommandInFlight) {
    folder.addDevice("listed", u3());
    folder.addDevice("unlisted", otherFlash(), false);
    auto gate = std::make_shared<THeldDrive>(folder.device("unlisted").connect());
    platform::sim_registry::add("gated", gate);
    auto slot = makeSlot(folder, host);
    slot->handOverDevicePath("sim:gated");
    ASSERT_TRUE(gate->waitEntered());
    slot->handOverDevicePath("");
    gate->release();
    ASSERT_TRUE(slot->waitForHandOvers(std::chrono::seconds(20)));
    EXPECT_EQ(folder.device("unlisted").log().size(), 1u) << "the chip id read in flight, nothing after it";
    EXPECT_EQ(slot->getState(), TUsbSlot::kNoDevice);
    slot.reset();
    platform::sim_registry::remove("gated");
}

// An identification called off (the program ends) is sent nothing more either; its drive stays
// on the slot, not identified, with nothing of the identification shown.
TEST_F(SlotTest, AnIdentificationCalledOffEndsWithTheCommandInFlightAndLeavesItsDriveUnidentified) {
    folder.addDevice("plain");
    auto gate = std::make_shared<THeldDrive>(folder.device("plain").connect());
    platform::sim_registry::add("gated", gate);
    auto slot = makeSlot(folder, host);
    slot->handOverDevicePath("sim:gated");
    ASSERT_TRUE(gate->waitEntered());
    slot->callOffIdentification();
    EXPECT_FALSE(slot->isIdentifying());
    gate->release();
    ASSERT_TRUE(slot->waitForHandOvers(std::chrono::seconds(20)));
    EXPECT_EQ(folder.device("plain").log().size(), 1u) << "the command in flight, nothing after it";
    EXPECT_EQ(slot->getDevicePath(), "sim:gated");
    EXPECT_FALSE(slot->isIdentified());
    EXPECT_EQ(slot->getState(), TUsbSlot::kIdle);
    EXPECT_EQ(slot->panel().snapshot().text, "");
    slot.reset();
    platform::sim_registry::remove("gated");
}

// A hand-over the slot's thread has taken up but not begun (it waits while the slot draws for a
// run) is reached by a call-off all the same: as one called off while it waited, its drive is sent
// nothing and the slot keeps its drive and the run on it.
TEST_F(SlotTest, ACallOffReachesAHandOverTakenUpButNotBegun) {
    auto slot = startedRun("2 gate=1 200");
    const std::string next = folder.addDevice("d2");
    // The run's next drawing holds the slot's drawing lock until the test lets it go.
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = true, drawing = false, released = false;
    slot->panel().setListener([&] {
        std::unique_lock lock(mutex);
        if (!armed) return;
        armed = false;
        drawing = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
    });
    const auto release = [&] {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    };
    // Whatever happens below, the listener goes before what it uses.
    struct Unlisten {
        TUsbSlot& slot;
        std::function<void()> release;
        ~Unlisten() {
            release();
            slot.panel().setListener({});
        }
    } unlisten{*slot, release};
    folder.arvolt().openGate(1);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return drawing; }));
    }
    slot->handOverDevicePath(next);
    const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (slot->handOverWaiting() && std::chrono::steady_clock::now() < due)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(slot->handOverWaiting()) << "taken up by the slot's hand-over thread";
    slot->callOffIdentification();
    EXPECT_FALSE(slot->isIdentifying());
    release();
    ASSERT_TRUE(slot->waitForHandOvers(std::chrono::seconds(20)));
    EXPECT_TRUE(folder.device("d2").log().empty()) << "nothing sent to the drive called off";
    EXPECT_TRUE(host.waitEnded(1));
    EXPECT_EQ(slot->getDevicePath(), "sim:d1");
    EXPECT_TRUE(slot->lastRunPassed()) << slot->panel().text();
}

TEST_F(SlotTest, EmptyPathOnANewSlotShowsNoDevice) {
    auto slot = makeSlot(folder, host, 6);
    EXPECT_FALSE(slot->setDevicePath(""));
    EXPECT_EQ(slot->getState(), TUsbSlot::kNoDevice);
    EXPECT_FALSE(slot->isIdentified());
    const TSlotPanelState panel = slot->panel().snapshot();
    EXPECT_EQ(panel.buttonText, "07");
    EXPECT_EQ(panel.text, "");
    EXPECT_EQ(panel.barColor, 0u);
    EXPECT_TRUE(panel.enabled);
    EXPECT_FALSE(panel.driveNameTimer);
}

TEST_F(SlotTest, DeviceGoneClearsTheSlotAndANewOneIsIdentifiedAgain) {
    const std::string path = folder.addDevice("d1");
    auto slot = makeSlot(folder, host);
    ASSERT_TRUE(slot->setDevicePath(path));
    EXPECT_FALSE(slot->setDevicePath(""));
    EXPECT_EQ(slot->getState(), TUsbSlot::kNoDevice);
    EXPECT_FALSE(slot->isIdentified());
    EXPECT_EQ(slot->getDevicePath(), "");
    EXPECT_FALSE(slot->isDeviceShown());
    EXPECT_TRUE(slot->setDevicePath(path));
    EXPECT_EQ(slot->getState(), TUsbSlot::kIdentified);
}

TEST_F(SlotTest, EjectFreesTheDeviceAndStopsTheDriveTimer) {
    const std::string path = folder.addDevice("d1");
    auto slot = makeSlot(folder, host);
    ASSERT_TRUE(slot->setDevicePath(path));
    EXPECT_TRUE(slot->eject());
    EXPECT_EQ(slot->getState(), TUsbSlot::kNoDevice);
    EXPECT_FALSE(slot->isIdentified());
    EXPECT_FALSE(slot->panel().snapshot().driveNameTimer);
}

// ---- Flash-list entry ----------------------------------------------------------------------------

TEST_F(SlotTest, FlashEntryChoiceIsPerSlotAndBoundsChecked) {
    // Two parts share the device's flash id: two matching lists.
    sim::Profile second = u3();
    second.partName = "SIMU3-B2";
    folder.addDevice("b", second);
    const std::string pathA = folder.addDevice("a");
    auto slotA = makeSlot(folder, host, 0);
    auto slotB = makeSlot(folder, host, 1);
    ASSERT_TRUE(slotA->setDevicePath(pathA));
    ASSERT_TRUE(slotB->setDevicePath("sim:b"));
    ASSERT_EQ(slotA->getMatchCount(), 2);
    EXPECT_EQ(host.partNumbers().size(), 2u);
    const std::string shownFirst = slotA->panel().text();

    EXPECT_TRUE(slotA->selectFlashEntry(1));
    EXPECT_EQ(slotA->getSelectedFlashEntry(), 1);
    EXPECT_NE(slotA->panel().text(), shownFirst);
    EXPECT_EQ(slotB->getSelectedFlashEntry(), 0);  // the other slot keeps its own choice
    for (int outside : {2, -1, 1000}) {
        EXPECT_FALSE(slotA->selectFlashEntry(outside)) << outside;
        EXPECT_EQ(slotA->getSelectedFlashEntry(), 1);
    }
    // The part the run gets is the chosen one.
    TRunSettings::instance().setMpOption(1);
    ASSERT_TRUE(runToEnd(*slotA, host));
    TRunSettings::instance().setMpOption(kNoMpOption);
    EXPECT_NE(slotA->panel().text().find(host.partNumbers()[1]), std::string::npos);
}

// ---- Controller name ---------------------------------------------------------------------------

struct NameCase {
    const char* name;
    Cards cards;
    sim::Family family;
    const char* script;  // GetControllerId's script, or null for the default
    const char* shown;   // the name, or the reason when there is none
    bool ok;
    int libraryCalls;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class ControllerNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ControllerNameTest, NameOrTheReasonWhyNot) {
    const NameCase& c = GetParam();
    TProgramFolder folder(c.cards);
    TRecordingHost host;
    sim::Profile profile = sim::Profile::forFamily(c.family);
    const std::string path = folder.addDevice("dev", profile);
    if (c.script) folder.arvolt().script(card_library::kGetControllerId, path, c.script);
    auto slot = makeSlot(folder, host, 1);
    ASSERT_TRUE(slot->setDevicePath(path));
    const TControllerName name = slot->readControllerName();
    EXPECT_EQ(name.ok(), c.ok);
    EXPECT_EQ(c.ok ? name.name : name.failure, c.shown);
    const std::string firstLine = slot->panel().text().substr(0, slot->panel().text().find(','));
    EXPECT_EQ(firstLine, c.ok ? std::string(c.shown) : "No name: " + std::string(c.shown));
    EXPECT_EQ(host.productText(), c.ok ? c.shown : "");
    // One call at identification and one here.
    EXPECT_EQ(folder.arvolt().calls(card_library::kGetControllerId, path), c.libraryCalls);
    if (!c.ok) {
        const auto log = folder.systemLog();
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) {
            return l.find(c.shown) != std::string::npos && l.find("usb:01") != std::string::npos;
        }));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ControllerNameTest,
    ::testing::Values(NameCase{"NameFromTheLibrary", Cards::Full, sim::Family::U3, nullptr, "CV4411", true, 2},
                      NameCase{"OtherName", Cards::Full, sim::Family::U3, "name=CV4412 ret=1", "CV4412", true, 2},
                      NameCase{"NoAnswer", Cards::Full, sim::Family::U3, "ret=-1", "device did not answer", false, 2},
                      NameCase{"ZeroIsNoSuccess", Cards::Full, sim::Family::U3, "ret=0", "controller not confirmed",
                               false, 2},
                      NameCase{"EmptyName", Cards::Full, sim::Family::U3, "name= ret=1", "empty answer", false, 2},
                      NameCase{"ExportMissing", Cards::Partial, sim::Family::U3, nullptr, "GetControllerId missing",
                               false, 0},
                      NameCase{"LibraryMissing", Cards::None, sim::Family::U3, nullptr, "libArvolt.so missing", false, 0},
                      NameCase{"Cv2321NeedsNoLibrary", Cards::Full, sim::Family::C21, nullptr, "CV4421", true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A program with privileges of its own whose card library another user could change says why the
// drive has no name, not that the library is missing.
TEST(ControllerName, ALibraryRefusedToAPrivilegedProgramIsNamedWithWhy) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's files must be root's";
    TProgramFolder folder(Cards::Full);
    TRecordingHost host;
    const std::string path = folder.addDevice("dev", sim::Profile::forFamily(sim::Family::U3));
    auto slot = makeSlot(folder, host, 1);
    ASSERT_TRUE(slot->setDevicePath(path));
    const std::filesystem::path library = std::filesystem::canonical(platform::programFolder() / "libArvolt.so");
    ASSERT_EQ(::chmod(library.c_str(), 0775), 0);
    platform::setRunsPrivileged(true);
    const TControllerName name = slot->readControllerName();
    platform::setRunsPrivileged(std::nullopt);
    EXPECT_FALSE(name.ok());
    EXPECT_EQ(name.failure.rfind("refused to load " + library.string() + ": it is writable by its group (", 0), 0u)
        << name.failure;
}

// ---- A run that blocks in its library ---------------------------------------------------------

TEST_F(SlotTest, DeviceRemovedDuringABlockedRunLeavesNothingBehind) {
    auto slot = startedRun("2 stop");
    EXPECT_TRUE(slot->isBusy());

    // The device leaves: the slot shows it at once and lets the run's library end; the run still
    // holds the session until then.
    folder.removeDevice("d1");
    EXPECT_FALSE(slot->setDevicePath(""));
    EXPECT_EQ(slot->getState(), TUsbSlot::kNoDevice);
    ASSERT_TRUE(host.waitEnded(1));
    EXPECT_FALSE(slot->isBusy());
    EXPECT_EQ(slot->getState(), TUsbSlot::kNoDevice);
    const TSlotPanelState panel = slot->panel().snapshot();
    EXPECT_EQ(panel.text, "");
    EXPECT_EQ(panel.barColor, 0u);
    EXPECT_FALSE(slot->isIdentified());
}

TEST_F(SlotTest, SlotDestroyedDuringABlockedRunStopsAndJoinsIt) {
    auto slot = startedRun("2 stop");
    slot.reset();
    EXPECT_EQ(host.ended(), 1);
}

TEST_F(SlotTest, EjectAndStatusAreRefusedWhileBusyAndEjectStopsTheRun) {
    auto slot = startedRun("2 gate=1 stop");
    const std::string path = slot->getDevicePath();

    TSlotDetails details;
    EXPECT_FALSE(slot->collectDetails(details));
    EXPECT_EQ(slot->readOdbtCounts(), 0);
    EXPECT_EQ(folder.arvolt().calls(card_library::kGetCountOfOdbt, path), 0);
    EXPECT_FALSE(slot->refreshDriveName());

    EXPECT_FALSE(slot->eject());
    folder.arvolt().openGate(1);
    ASSERT_TRUE(host.waitEnded(1));
    EXPECT_EQ(slot->getState(), TUsbSlot::kFailed);
    EXPECT_EQ(slot->getErrorCode(), 0x6000u);
    EXPECT_NE(slot->panel().text().find("Error Code: 6000"), std::string::npos);
    EXPECT_TRUE(slot->isIdentified());  // the device stays until an eject when idle

    ASSERT_TRUE(slot->collectDetails(details));
    EXPECT_EQ(details.devicePath, path);
    EXPECT_EQ(details.partNumber, "SIMU3-A1");
    EXPECT_EQ(folder.arvolt().calls(card_library::kGetCountOfOdbt, path), 0);  // state -2 reads no counters
    EXPECT_TRUE(slot->eject());
}

TEST_F(SlotTest, StatusOfAnIdentifiedSlotReadsTheCountersThroughTheLibrary) {
    const std::string path = folder.addDevice("d1");
    auto slot = makeSlot(folder, host);
    ASSERT_TRUE(slot->setDevicePath(path));
    TSlotDetails details;
    ASSERT_TRUE(slot->collectDetails(details));
    EXPECT_EQ(details.chipId, sim::Profile::forFamily(sim::Family::U3).chipId);
    EXPECT_EQ(details.controllerName, "CV4411");
    EXPECT_EQ(details.ceCount, 1);
    EXPECT_FALSE(details.flashIdTable.empty());
    EXPECT_EQ(folder.arvolt().calls(card_library::kGetCountOfOdbt, path), 1);
    EXPECT_FALSE(details.infoItems.empty());
}

TEST_F(SlotTest, StopOnAnIdleSlotDoesNothing) {
    const std::string path = folder.addDevice("d1");
    auto slot = makeSlot(folder, host);
    ASSERT_TRUE(slot->setDevicePath(path));
    slot->stop();
    EXPECT_FALSE(slot->onQueryStop());
    EXPECT_EQ(slot->getState(), TUsbSlot::kIdentified);
}

}  // namespace
