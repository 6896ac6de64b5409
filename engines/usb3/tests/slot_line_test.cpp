// Sixteen slots of the program frame on a simulated USB 3.0 line, each running the real
// libArvolt.so from the program folder with the engine files the generator made for the line's
// profile: every drive ends produced with its capacity and serial number, then boots in the
// simulator with a clean audit, its volume passes fsck.fat and the library's quality check.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/run_settings.h"
#include "base/system_logger.h"
#include "base/version_info.h"
#include "config/config_manager.h"
#include "config/corvane_config_others.h"
#include "config/corvane_config_production.h"
#include "config/corvane_config_vendor.h"
#include "engines/usb3/engine_codes.h"
#include "fat_tools.h"
#include "frame/tests/counting_host.h"
#include "frame/tests/day_logs.h"
#include "frame/tests/held_drive.h"
#include "frame/tests/line_program_folder.h"
#include "frame/slot_host.h"
#include "frame/usb_slot.h"
#include "platform/path_resolver.h"
#include "platform/program_folder.h"
#include "platform/scsi_transport.h"
#include "sim/bytes.h"
#include "sim/faults.h"
#include "sim/fixture_generator.h"
#include "sim/sim_device.h"
#include "sim/u3_firmware.h"
#include "usb3_test_support.h"

namespace fs = std::filesystem;

namespace {
constexpr int kSlots = 16;

// The program folder of the line, with the prefix of its temporary folder.
struct LineFolder : frame_test::LineProgramFolder {
    explicit LineFolder(const sim::GeometryDescription& g) : LineProgramFolder(g, "usb3-line") {}
};

// The line's drives, reachable as "sim:u3line<i>" while the object lives.
class SimulatedDrives {
public:
    explicit SimulatedDrives(const sim::Profile& profile, int count = kSlots) {
        for (int i = 0; i < count; ++i) {
            devices_.push_back(sim::SimDevice::createInMemory(profile));
            platform::sim_registry::add(name(i), devices_.back()->connect());
        }
    }
    ~SimulatedDrives() {
        for (std::size_t i = 0; i < devices_.size(); ++i) platform::sim_registry::remove(name(int(i)));
    }
    static std::string name(int i) { return "u3line" + std::to_string(i); }
    const std::shared_ptr<sim::SimDevice>& at(int i) const { return devices_.at(std::size_t(i)); }

private:
    std::vector<std::shared_ptr<sim::SimDevice>> devices_;
};

sim::GeometryDescription shippedProfile(const char* name) {
    std::string error;
    auto g = sim::loadGeometryDescription(fs::path(std::getenv("CORVANE_SOURCE_DIR")) / "data/sim" /
                                              (std::string("usb3-") + name + ".ini"),
                                          &error);
    EXPECT_TRUE(g) << error;
    g->profile.initialState = "blank";
    return *g;
}

}  // namespace

TEST(Usb3SlotLine, SixteenSlotsProduceDrivesThatBootPassFsckAndTheQualityCheck) {
    const sim::GeometryDescription g = shippedProfile("e2e");
    LineFolder folder(g);
    SimulatedDrives devices(g.profile);
    // The library stays mapped to the end, as a program keeps it: what it holds from its
    // statics stays reachable (and shown by name) for the leak check at exit.
    ASSERT_NE(::dlopen((folder.path() / card_library::kArvolt).c_str(), RTLD_NOW | RTLD_NODELETE), nullptr) << ::dlerror();
    CountingHost host;
    std::vector<std::unique_ptr<TUsbSlot>> slots;
    for (int i = 0; i < kSlots; ++i) {
        slots.push_back(std::make_unique<TUsbSlot>(folder.config.get()));
        slots.back()->setHost(&host);
        slots.back()->setSlotIndex(i);
        ASSERT_TRUE(slots.back()->setDevicePath("sim:" + SimulatedDrives::name(i))) << i;
    }
    for (auto& s : slots) ASSERT_EQ(s->start(), TStartResult::Started);
    ASSERT_TRUE(host.waitEnded(kSlots));

    void* library = ::dlopen((folder.path() / card_library::kArvolt).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    auto check = reinterpret_cast<QcCardForUsb3Fn>(::dlsym(library, card_library::kQcCardForUsb3));
    ASSERT_NE(check, nullptr);
    std::vector<std::string> serials;
    for (int i = 0; i < kSlots; ++i) {
        TUsbSlot& s = *slots[std::size_t(i)];
        const std::string text = s.panel().snapshot().text;
        EXPECT_EQ(s.getState(), TUsbSlot::kFinished) << i << ": " << text << (i == 0 ? folder.systemLog() : "");
        EXPECT_TRUE(s.lastRunPassed()) << i;
        sim::SimDevice& d = *devices.at(i);
        d.powerCycle();
        EXPECT_TRUE(d.mediaReady()) << i;
        const auto audit = d.withLock([](sim::SimDevice& dev) { return sim::u3::audit(dev); });
        EXPECT_TRUE(audit.clean) << i << ": " << (audit.findings.empty() ? "" : audit.findings.front());
        const auto* page1 = d.persistent().blob("UBLOCK_PAGE1");
        ASSERT_NE(page1, nullptr) << i;
        const char* serial = reinterpret_cast<const char*>(page1->data() + 18);
        serials.emplace_back(serial, strnlen(serial, 25));
        EXPECT_FALSE(serials.back().empty()) << i;

        const auto fsck = fat_test::fsckVolume(usb3test::firstVolumeImage(d, folder.path() / ("volume" + std::to_string(i) + ".img")));
        EXPECT_TRUE(fat_test::fsckFoundNothing(fsck, true)) << i << ": " << fsck.output;

        mpInfoStruct record;
        record.slotIndex = i;
        record.config = folder.config.get();
        record.expectedCeCount = int(g.profile.ces.size());
        std::snprintf(record.partName, sizeof record.partName, "%s", g.profile.partName.c_str());
        TProgressWrapper wrapper;
        std::string path = "sim:" + SimulatedDrives::name(i);
        check(1, 0, path.data(), &wrapper, wrapperProgressCallback, &record);
        EXPECT_EQ(wrapper.value, 200) << i << " code " << std::hex << record.errorCode.load();
        EXPECT_EQ(record.errorCode.load(), 0u) << i;
    }
    ::dlclose(library);
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(std::unique(serials.begin(), serials.end()), serials.end())
        << "every drive has its own serial number: " << ::testing::PrintToString(serials);
}

// One slot on a drive of its own, with the line's MP option and read/write-test choice.
struct OneSlot {
    OneSlot(const sim::GeometryDescription& g, int mpOption, bool readWriteTest)
        : folder(g), devices(g.profile, 1), slot(folder.config.get()) {
        EXPECT_NE(::dlopen((folder.path() / card_library::kArvolt).c_str(), RTLD_NOW | RTLD_NODELETE), nullptr)
            << ::dlerror();
        TRunSettings::instance().setMpOption(mpOption);
        TRunSettings::instance().setReadWriteTest(readWriteTest);
        folder.config->getProduction()->setEnableReadWriteTest(readWriteTest ? 1 : 0);
        folder.config->getProduction()->setReadWriteTestPartition(4);
        folder.config->getProduction()->setReadWriteTestTestSize(1.0);
        slot.setHost(&host);
        slot.setSlotIndex(0);
        identified = slot.setDevicePath("sim:" + SimulatedDrives::name(0));
    }
    // Starts the run and waits, bounded, for its end.
    bool run() { return slot.start() == TStartResult::Started && host.waitEnded(1); }
    sim::SimDevice& drive() { return *devices.at(0); }

    LineFolder folder;
    SimulatedDrives devices;
    CountingHost host;
    TUsbSlot slot;
    bool identified = false;
};

// The library's lines go to the program's system log, wherever the program keeps it: the library
// links its own copy of the logger, which writes to the folder the program set (start-up gives it
// OTHERS LOG_PATH), never a second log beside the program. A program whose start-up sets no folder
// (Mendline) keeps its log beside it, and the library's lines stay there with it, whatever
// LOG_PATH the configuration names.
TEST(Usb3SlotLine, TheLibrarysLinesGoToTheProgramsSystemLog) {
    const struct {
        const char* what;
        bool startUpSetsFolder;
    } cases[] = {
        {"start-up gives the system log OTHERS LOG_PATH", true},
        {"start-up sets no folder", false},
    };
    const sim::GeometryDescription g = shippedProfile("tiny");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LineFolder folder(g);
        SimulatedDrives devices(g.profile, 1);
        ASSERT_NE(::dlopen((folder.path() / card_library::kArvolt).c_str(), RTLD_NOW | RTLD_NODELETE), nullptr)
            << ::dlerror();
        const fs::path logPath = folder.path() / "line-logs", besideProgram = folder.path() / "log";
        fs::create_directories(logPath);
        folder.config->getOthers()->setLogPath(logPath.string());
        TSystemLogger::instance().setFolder(c.startUpSetsFolder ? folder.config->getOthers()->getLogPath() : "");
        CountingHost host;
        TUsbSlot slot(folder.config.get());
        slot.setHost(&host);
        slot.setSlotIndex(0);
        ASSERT_TRUE(slot.setDevicePath("sim:" + SimulatedDrives::name(0)));
        ASSERT_EQ(slot.start(), TStartResult::Started);
        ASSERT_TRUE(host.waitEnded(1));
        EXPECT_TRUE(slot.lastRunPassed()) << slot.panel().snapshot().text;

        const std::string inLog = frame_test::dayLogs(c.startUpSetsFolder ? logPath : besideProgram);
        const std::string elsewhere = frame_test::dayLogs(c.startUpSetsFolder ? besideProgram : logPath);
        for (const char* libraryLine : {"Get Controller ID -- usb:00", "Open card stars! -- usb:00", "SN updates -- usb:00"})
            EXPECT_NE(inLog.find(libraryLine), std::string::npos) << libraryLine << "\n" << inLog;
        EXPECT_EQ(elsewhere, "") << "a second system log";
    }
}

// One slot through the library with each MP option the line offers and with the read/write test:
// the slot ends with the run passed, and the drive shows what the option does to it.
TEST(Usb3SlotLine, ASlotRunsTheSortingAndTheReadWriteTestThroughTheLibrary) {
    struct Case {
        const char* what;
        int mpOption;
        bool readWriteTest;
        bool volume;  // a drive that boots with a serial number and a volume
    } cases[] = {
        {"Erase + MP", 4, false, true},
        {"Erase + MP with the read/write test", 4, true, true},
        {"Sorting", 5, false, false},
    };
    const sim::GeometryDescription g = shippedProfile("tiny");
    for (const Case& c : cases) {
        OneSlot line(g, c.mpOption, c.readWriteTest);
        ASSERT_TRUE(line.identified) << c.what;
        ASSERT_TRUE(line.run()) << c.what;
        EXPECT_EQ(line.slot.getState(), TUsbSlot::kFinished) << c.what << ": " << line.slot.panel().snapshot().text;
        EXPECT_TRUE(line.slot.lastRunPassed()) << c.what << std::hex << " code " << line.slot.getErrorCode();

        sim::SimDevice& d = line.drive();
        d.powerCycle();
        // The test's second part begins a quarter into the drive, in the data area the volume
        // leaves alone: its pattern stays there.
        std::uint8_t sector[512] = {};
        const bool tested = d.mediaReady() && d.store().read(d.store().capacity() / 4 + 1, 1, sector) &&
                            std::all_of(std::begin(sector), std::end(sector), [](std::uint8_t b) { return b == 0x5A; });
        EXPECT_EQ(tested, c.readWriteTest) << c.what;
        const auto* page1 = d.persistent().blob("UBLOCK_PAGE1");
        const bool serial = page1 && page1->size() > 18 && (*page1)[18] != 0;
        EXPECT_EQ(serial, c.volume) << c.what;
        std::uint8_t mbr[512] = {};
        EXPECT_EQ(d.mediaReady() && d.store().read(0, 1, mbr) && mbr[510] == 0x55 && mbr[511] == 0xAA, c.volume)
            << c.what;
    }
}

// The version Pressline's page hands its runs (the program file's description): the drive keeps
// its first ten characters as the production program's version, which the quality check's
// version item compares.
TEST(Usb3SlotLine, AProducedDriveHoldsPresslinesVersion) {
    char description[260] = CORVANE_SUITE_VERSION_TEXT;
#ifdef CORVANE_TEST_PRESSLINE_FILE
    // Where the programs are built, the text comes from Pressline's own file.
    TVersionInfo pressline;
    std::fill(std::begin(description), std::end(description), '\0');
    ASSERT_TRUE(pressline.load((fs::path(std::getenv("CORVANE_BIN_DIR")) / "pressline").string()));
    ASSERT_TRUE(pressline.getField(1, description));
    ASSERT_EQ(std::string(description), CORVANE_SUITE_VERSION_TEXT);
#endif

    OneSlot line(shippedProfile("tiny"), 4, false);
    ASSERT_TRUE(line.identified);
    line.host.version = description;
    ASSERT_TRUE(line.run());
    ASSERT_TRUE(line.slot.lastRunPassed()) << line.slot.panel().snapshot().text;
    const auto* page1 = line.drive().persistent().blob("UBLOCK_PAGE1");
    ASSERT_NE(page1, nullptr);
    ASSERT_GE(page1->size(), 435u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(page1->data() + 425), 10), std::string(description, 10));
}

// A device fault in any stage of the run, each kind of fault at least once: the slot ends
// failed with a code, within the wait's bound.
TEST(Usb3SlotLine, ADeviceFaultInAnyStageEndsTheSlotFailedWithACode) {
    struct Case {
        const char* what;
        int mpOption;
        bool readWriteTest;
        int opcode, subCode;
        std::uint64_t nth;
        sim::FaultAction action;
    } cases[] = {
        {"erase tasks", 4, false, 0xCD, -1, 2, sim::FaultAction::Fail},
        {"sorting page status", 5, false, 0xDA, 0x05, 3, sim::FaultAction::Check},
        {"system-block pages", 4, false, 0xC3, -1, 1, sim::FaultAction::Timeout},
        {"read/write test reads", 4, true, 0xD8, 0x07, 2, sim::FaultAction::Unplug},
        {"FAT32 sectors", 4, false, 0xD8, 0x08, 1, sim::FaultAction::Check},
    };
    const sim::GeometryDescription g = shippedProfile("tiny");
    for (const Case& c : cases) {
        OneSlot line(g, c.mpOption, c.readWriteTest);
        ASSERT_TRUE(line.identified) << c.what;
        sim::FaultRule rule;
        rule.opcode = c.opcode;
        rule.subCode = c.subCode;
        rule.nth = c.nth;
        rule.count = 0;
        rule.action = c.action;
        line.drive().addFault(rule);
        ASSERT_TRUE(line.run()) << c.what << ": the slot never ended";
        EXPECT_EQ(line.slot.getState(), TUsbSlot::kFailed) << c.what << ": " << line.slot.panel().snapshot().text;
        EXPECT_FALSE(line.slot.lastRunPassed()) << c.what;
        EXPECT_NE(line.slot.getErrorCode(), 0u) << c.what;
    }
}

namespace {

// The drive as the slot reaches it, asking the slot to stop when the first command of a stage
// comes: the stop arrives inside that stage, from the run's own thread, as a press of Stop would.
class StopAtCommand : public platform::ScsiTarget {
public:
    StopAtCommand(std::shared_ptr<platform::ScsiTarget> drive, int opcode, int subCode, TUsbSlot& slot)
        : drive_(std::move(drive)), opcode_(opcode), subCode_(subCode), slot_(slot) {}
    platform::ScsiResult execute(const platform::ScsiCommand& command) override {
        const bool match = command.cdb[0] == opcode_ && (subCode_ < 0 || (command.cdbLength > 1 && command.cdb[1] == subCode_));
        if (match && !stopped_.exchange(true)) slot_.stop();
        return drive_->execute(command);
    }
    bool stopped() const { return stopped_.load(); }

private:
    std::shared_ptr<platform::ScsiTarget> drive_;
    const int opcode_, subCode_;
    TUsbSlot& slot_;
    std::atomic<bool> stopped_{false};
};

}  // namespace

// Stop pressed on a slot while its run is in a stage: the slot ends failed with the stage's stop
// code, never passed, and the drive gets no volume and uses no serial number.
TEST(Usb3SlotLine, AStopInAStageEndsTheSlotFailedWithItsCode) {
    struct Case {
        const char* what;
        int mpOption;
        bool readWriteTest;
        int opcode, subCode;  // the stage's first command of its kind
        std::uint32_t code;
    } cases[] = {
        {"erase", 4, false, 0xCD, -1, usb3::kErrUserStop},
        {"sorting", 5, false, 0xDA, 0x04, usb3::kErrUserStop},
        {"read/write test", 4, true, 0xD8, 0x08, usb3::kErrReadWriteTest},
    };
    const sim::GeometryDescription g = shippedProfile("tiny");
    for (const Case& c : cases) {
        OneSlot line(g, c.mpOption, c.readWriteTest);
        ASSERT_TRUE(line.identified) << c.what;
        auto stopper = std::make_shared<StopAtCommand>(line.drive().connect(), c.opcode, c.subCode, line.slot);
        platform::sim_registry::add(SimulatedDrives::name(0), stopper);
        ASSERT_TRUE(line.run()) << c.what << ": the slot never ended";
        ASSERT_TRUE(stopper->stopped()) << c.what << ": the stage was never reached";
        EXPECT_EQ(line.slot.getState(), TUsbSlot::kFailed) << c.what << ": " << line.slot.panel().snapshot().text;
        EXPECT_FALSE(line.slot.lastRunPassed()) << c.what;
        EXPECT_EQ(line.slot.getErrorCode(), c.code) << c.what << std::hex << " code " << line.slot.getErrorCode();

        EXPECT_EQ(line.folder.config->getVendor()->getUsbSnCurrent(), 1) << c.what << ": a serial number was used";
        std::uint8_t mbr[512] = {};
        EXPECT_FALSE(line.drive().store().read(0, 1, mbr) && mbr[510] == 0x55 && mbr[511] == 0xAA) << c.what;
    }
}

namespace {

bool readsRegister(const sim::LogEntry& entry, std::uint32_t address) {
    const auto& c = entry.cdb;
    return c[0] == 0xC0 && ((std::uint32_t(c[2]) << 24) | (std::uint32_t(c[3]) << 16) | (std::uint32_t(c[4]) << 8) | c[5]) == address;
}

}  // namespace

// A call-off reaches the library's own commands: an identification called off while the library
// reads the controller's registers for its name ends with the read in flight, the library sends
// nothing after it, and the drive stays on the slot, not identified.
TEST(Usb3SlotLine, ACallOffEndsTheLibrarysIdentificationAtItsNextCommand) {
    const sim::GeometryDescription g = shippedProfile("tiny");
    OneSlot reference(g, 4, false);
    ASSERT_TRUE(reference.identified);
    const std::vector<sim::LogEntry> whole = reference.drive().log();
    // The library's reads end an identification: the two variant registers, then the name's.
    ASSERT_GE(whole.size(), 3u);
    const std::size_t first = whole.size() - 3;
    ASSERT_TRUE(readsRegister(whole[first], usb3::reg::kVariantA));
    ASSERT_TRUE(readsRegister(whole[first + 1], usb3::reg::kVariantB));
    ASSERT_TRUE(readsRegister(whole[first + 2], usb3::reg::kControllerName));

    auto drive = sim::SimDevice::createInMemory(g.profile);
    auto held = std::make_shared<THeldDrive>(drive->connect(), first + 1);
    platform::sim_registry::add("u3held", held);
    {
        CountingHost host;
        TUsbSlot slot(reference.folder.config.get());
        slot.setHost(&host);
        slot.handOverDevicePath("sim:u3held");
        ASSERT_TRUE(held->waitEntered());
        slot.callOffIdentification();
        held->release();
        ASSERT_TRUE(slot.waitForHandOvers(std::chrono::seconds(30)));
        EXPECT_EQ(drive->log().size(), first + 2) << "the read in flight, nothing after it";
        EXPECT_EQ(slot.getDevicePath(), "sim:u3held");
        EXPECT_FALSE(slot.isIdentified());
    }
    platform::sim_registry::remove("u3held");
}
