// Sixteen slots of the program frame on a simulated CV2321 line, each running the real
// libBrisel.so from the program folder: every device passes with its capacity and boots into
// what the firmware view expects; a device whose erase fails ends its slot failed with the code.
// The line's controllers answer only the signature the program folder's settings name.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/run_settings.h"
#include "base/system_logger.h"
#include "c21_bench.h"
#include "config/config_manager.h"
#include "engines/cv2321/engine_codes.h"
#include "frame/tests/counting_host.h"
#include "frame/tests/day_logs.h"
#include "frame/slot_host.h"
#include "frame/usb_slot.h"
#include "platform/program_folder.h"
#include "sim/c21_firmware_view.h"

namespace fs = std::filesystem;
using cv2321test::C21Bench;

namespace {

constexpr const char* kSignature = "LINE-07";

// The bench's folder made a program folder: settings naming the generated flash lists, the real
// card library, log folders, and the current folder the configuration loads from.
class ProgramFolder {
public:
    explicit ProgramFolder(const fs::path& root) : previous_(fs::current_path()) {
        fs::copy_file(fs::path(std::getenv("CORVANE_BIN_DIR")) / card_library::kBrisel, root / card_library::kBrisel);
        fs::create_directories(root / "log" / "production");
        fs::create_directories(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("CORVANE_RUNTIME_DIR", (root / "run").c_str(), 1);
        std::ofstream(root / "default.ini") << "[CONFIG_FILE]\r\nCurrentFile=test.cfg\r\n[CONTROLLER]\r\nID_SIGNATURE="
                                            << kSignature << "\r\n";
        std::ofstream(root / "test.cfg") << "[CODE_BASE]\r\nFLASH_LIST_00=" << (root / "FLASH_LIST_00").string()
                                         << "\r\nCODE_BANK_00=" << (root / "CODE_BANK_00").string()
                                         << "\r\n[VENDOR]\r\nUSB_VID=C0FE\r\n[BIN_MP]\r\nREPRODUCTION=0\r\n";
        platform::setProgramFolder(root);
        fs::current_path(root);
        TSystemLogger::instance().setFolder((root / "log").string());
        TProductionLogger::instance().setFolder((root / "log" / "production").string());
        config = std::make_unique<TConfigManager>();
        TRunSettings::instance().setMpOption(4);  // "Erase + MP"
    }
    ~ProgramFolder() {
        TRunSettings::instance().setMpOption(kNoMpOption);
        config.reset();
        fs::current_path(previous_);
        platform::setProgramFolder({});
    }
    std::unique_ptr<TConfigManager> config;

private:
    fs::path previous_;
};

}  // namespace

TEST(SlotLine, SixteenSlotsProduceTheirCv2321DevicesThroughTheLibrary) {
    C21Bench bench("c21-tiny", [](sim::GeometryDescription& d) {
        d.profile.signature = kSignature;
        d.profile.strictSignature = true;
    });
    sim::Profile failing = bench.description().profile;
    failing.raw.set("FAULT", "C21_REQUEST", "0:2:0:fail");
    for (int i = 0; i < 15; ++i) bench.addDevice();
    bench.addDevice(failing);
    ProgramFolder folder(bench.programFolder());
    CountingHost host{std::chrono::seconds(60)};
    std::vector<std::unique_ptr<TUsbSlot>> slots;
    for (int i = 0; i < 16; ++i) {
        slots.push_back(std::make_unique<TUsbSlot>(folder.config.get()));
        slots.back()->setHost(&host);
        slots.back()->setSlotIndex(i);
        ASSERT_TRUE(slots.back()->setDevicePath(bench.path(std::size_t(i)))) << i;
        EXPECT_EQ(slots.back()->getControllerNameText(), "CV4421") << i;
    }
    for (auto& s : slots) ASSERT_EQ(s->start(), TStartResult::Started);
    ASSERT_TRUE(host.waitEnded(16));
    for (int i = 0; i < 15; ++i) {
        TUsbSlot& s = *slots[std::size_t(i)];
        EXPECT_EQ(s.getState(), TUsbSlot::kFinished) << i;
        EXPECT_TRUE(s.lastRunPassed()) << i;
        EXPECT_NE(s.panel().snapshot().text.find("Capacity: "), std::string::npos) << s.panel().snapshot().text;
        sim::SimDevice& d = bench.device(std::size_t(i));
        d.powerCycle();
        auto view = d.withLock([](sim::SimDevice& dev) { return sim::c21::auditFormat(dev, 0); });
        EXPECT_TRUE(view.ok()) << "slot " << i << ":\n" << view.report();
    }
    TUsbSlot& failed = *slots[15];
    EXPECT_EQ(failed.getState(), TUsbSlot::kFailed);
    EXPECT_EQ(failed.getErrorCode(), cv2321::kErrErase);
    EXPECT_NE(failed.panel().snapshot().text.find("4405"), std::string::npos) << failed.panel().snapshot().text;
}

// The library's lines go to the program's system log, wherever the program keeps it (its start-up
// gives it OTHERS LOG_PATH): the library's own logger writes to the folder the program set, never
// to a second log beside the program.
TEST(SlotLine, TheLibrarysLinesGoToTheProgramsSystemLog) {
    C21Bench bench("c21-tiny", [](sim::GeometryDescription& d) {
        d.profile.signature = kSignature;
        d.profile.strictSignature = true;
    });
    bench.addDevice();
    ProgramFolder folder(bench.programFolder());
    const fs::path logPath = bench.programFolder() / "line-logs", besideProgram = bench.programFolder() / "log";
    fs::create_directories(logPath);
    TSystemLogger::instance().setFolder(logPath.string());
    CountingHost host{std::chrono::seconds(60)};
    TUsbSlot slot(folder.config.get());
    slot.setHost(&host);
    slot.setSlotIndex(0);
    ASSERT_TRUE(slot.setDevicePath(bench.path(0)));
    ASSERT_EQ(slot.start(), TStartResult::Started);
    ASSERT_TRUE(host.waitEnded(1));
    EXPECT_TRUE(slot.lastRunPassed()) << slot.panel().snapshot().text;
    const std::string inLog = frame_test::dayLogs(logPath);
    EXPECT_NE(inLog.find("CE, layout kind"), std::string::npos) << inLog;
    EXPECT_EQ(frame_test::dayLogs(besideProgram), "") << "a second system log";
    TSystemLogger::instance().setFolder("");
}
