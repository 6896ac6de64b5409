// One drive end to end on a simulated USB 3.0 line with the real libArvolt.so: produced by the
// production flow, given the user's files, then recovered by the recovery program's slot with
// the card library's own recovery, Stop pressed meanwhile. Every file comes back byte for byte
// and the end text shows the drive's capacity and USB identity. A drive recovered as the line
// produced it then passes the line's quality check. Skipped while this build has no card library.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "checkline/qc_flow.h"
#include "config/config_manager.h"
#include "config/corvane_config_partition.h"
#include "fat_tools.h"
#include "frame/tests/counting_host.h"
#include "frame/tests/line_program_folder.h"
#include "frame/usb_slot.h"
#include "mendline/file_digest.h"
#include "mendline/recovery_flow.h"
#include "mendline/sim_mount_service.h"
#include "mendline_test_support.h"
#include "platform/scsi_transport.h"
#include "sim/fixture_generator.h"
#include "sim/sim_device.h"

namespace {

namespace fs = std::filesystem;

// The drive's files as path -> SHA-256 (folders as "/"), read through a fresh mount service.
std::map<std::string, std::string> filesOn(const std::shared_ptr<sim::SimDevice>& device, const fs::path& scratch) {
    std::map<std::string, std::string> files;
    mendline::SimMountService mounts(device);
    std::string why;
    auto volumes = mounts.mountAll(&why);
    EXPECT_EQ(volumes.size(), 1u) << why;
    if (volumes.empty()) return files;
    std::vector<mendline::VolumeEntry> entries;
    EXPECT_TRUE(volumes[0]->list(entries, &why)) << why;
    for (const auto& e : entries) {
        if (e.folder) {
            files[e.path] = "/";
            continue;
        }
        EXPECT_TRUE(volumes[0]->readFile(e.path, scratch, nullptr, &why)) << why;
        files[e.path] = mendline::fileSha256(scratch, &why).value_or("unreadable");
    }
    return files;
}

// Runs only where this build has the card library.
class ArvoltLine : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(fs::path(std::getenv("CORVANE_BIN_DIR")) / card_library::kArvolt))
            GTEST_SKIP() << "no card library in this build";
        setenv("LC_ALL", "C.UTF-8", 1);
    }
    // The drives of the geometry `file` (under data/sim), blank as they come to the line.
    static std::optional<sim::GeometryDescription> blankDrives(const std::string& file) {
        std::string error;
        auto g = sim::loadGeometryDescription(fs::path(std::getenv("CORVANE_SOURCE_DIR")) / "data/sim" / file, &error);
        EXPECT_TRUE(g) << error;
        if (g) g->profile.initialState = "blank";
        return g;
    }
};

TEST_F(ArvoltLine, ProducedDriveIsRecoveredWithEveryFileBack) {
    auto g = blankDrives("usb3-e2e.ini");
    ASSERT_TRUE(g);
    std::string error;
    frame_test::LineProgramFolder folder(*g, "mendline-arvolt");
    // Mapped to the end, as a program keeps it.
    ASSERT_NE(::dlopen((folder.path() / card_library::kArvolt).c_str(), RTLD_NOW | RTLD_NODELETE), nullptr)
        << ::dlerror();
    auto device = sim::SimDevice::createInMemory(g->profile);
    platform::sim_registry::add("mendarvolt", device->connect());
    const std::string path = "sim:mendarvolt";
    struct Unregister {
        ~Unregister() { platform::sim_registry::remove("mendarvolt"); }
    } unregister;

    CountingHost host;
    {
        TUsbSlot producer(folder.config.get());
        producer.setHost(&host);
        ASSERT_TRUE(producer.setDevicePath(path));
        ASSERT_EQ(producer.start(), TStartResult::Started);
        ASSERT_TRUE(host.waitEnded(1));
        ASSERT_TRUE(producer.lastRunPassed()) << producer.panel().text() << folder.systemLog();
    }
    device->powerCycle();

    // The user's files.
    const fs::path source = folder.path() / "source";
    mendline_test::writeSampleTree(source);
    {
        mendline::SimMountService mounts(device);
        auto volumes = mounts.mountAll(&error);
        ASSERT_EQ(volumes.size(), 1u) << error;
        for (const auto& e : fs::recursive_directory_iterator(source)) {
            const std::string rel = fs::relative(e.path(), source).string();
            const bool ok = e.is_directory() ? volumes[0]->makeFolder(rel, 0x10, &error)
                                             : volumes[0]->writeFile(rel, e.path(), 1700000000, 0x20, &error);
            ASSERT_TRUE(ok) << rel << ": " << error;
        }
        ASSERT_TRUE(volumes[0]->sync(&error)) << error;
    }
    const auto before = filesOn(device, folder.path() / "reading");
    ASSERT_EQ(before.size(), 10u);

    auto settings = std::make_shared<mendline::TRecoverySettings>();
    settings->backupRoot = folder.path() / "backups";
    settings->mountPause = [] {};
    TUsbSlot slot(folder.config.get());
    slot.setHost(&host);
    slot.setFlowChooser(mendline::recoveryFlowChooser(settings));
    slot.setIdentifiedText(mendline::identifiedSlotText);
    ASSERT_TRUE(slot.setDevicePath(path));
    EXPECT_NE(slot.panel().text().find("VID: c0fe"), std::string::npos) << slot.panel().text();
    // A mark the volume does not use (between the partition table and the volume): the
    // engine's erase takes it with everything else.
    std::vector<std::uint8_t> mark(512, 0xA5), seen(512);
    device->withLock([&](sim::SimDevice& d) { return d.store().write(1, 1, mark.data()); });
    ASSERT_EQ(slot.start(), TStartResult::Started);
    // Stop, pressed once the engine's recovery runs, is not taken: an engine stopped midway would
    // leave the drive half recovered.
    bool stopped = false;
    std::thread stopper([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!stopped && std::chrono::steady_clock::now() < end) {
            if (slot.panel().text().find("Recovery of the UFD") != std::string::npos) {
                slot.stop();
                stopped = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_TRUE(host.waitEnded(2));
    stopper.join();
    EXPECT_TRUE(stopped) << "no Stop fell into the engine's recovery";
    const std::string shown = slot.panel().text();
    ASSERT_TRUE(slot.lastRunPassed()) << shown << folder.systemLog();
    device->withLock([&](sim::SimDevice& d) { return d.store().read(1, 1, seen.data()); });
    EXPECT_NE(seen, mark) << "the drive was not erased";
    EXPECT_NE(shown.find("UFD recovery is OK \nCapacity: "), std::string::npos) << shown;
    EXPECT_NE(shown.find("VID: c0fe"), std::string::npos) << shown;
    EXPECT_NE(shown.find("restored 6 of 6 files"), std::string::npos) << shown;
    EXPECT_EQ(filesOn(device, folder.path() / "reading"), before);
    // The engine's format keeps the label in the root directory only, and so does the recovered
    // drive; nothing else for fsck.fat to find.
    std::string fsck;
    EXPECT_TRUE(mendline_test::volumePassesFsck(*device, &fsck)) << fsck;
}

// A drive that holds what the line put there (nothing, or the pre-copy's files) is recovered; the
// recovery leaves it as the card library's recovery formatted it, with the files written back and
// nothing of the recovery program's own (the serial numbers it marks the volume with meanwhile,
// the label written anew): the line's quality check passes it, by the format's comparison on a
// plain line and by the pre-copy image's on a pre-copy line.
TEST_F(ArvoltLine, RecoveredDrivePassesTheLinesQualityCheck) {
    const auto g = blankDrives("usb3-tiny.ini");
    ASSERT_TRUE(g);
    const struct {
        const char* name;
        bool precopy;
        const char* restored;
    } cases[] = {{"plain line", false, "restored 0 of 0 files"}, {"pre-copy line", true, "restored 3 of 3 files"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        frame_test::LineProgramFolder folder(*g, "mendline-qc");
        void* library = ::dlopen((folder.path() / card_library::kArvolt).c_str(), RTLD_NOW | RTLD_NODELETE);
        ASSERT_NE(library, nullptr) << ::dlerror();
        if (!::dlsym(library, card_library::kQcCardForUsb3)) GTEST_SKIP() << "no quality-check export in this build";
        if (c.precopy) {
            const fs::path source = folder.path() / "drives" / "c" / "Cor-File";
            fs::create_directories(source / "manual");
            std::ofstream(source / "readme.txt") << "Corvane sample drive\r\n";
            std::ofstream(source / "manual" / "start.txt") << "Plug the drive into a USB port.\r\n";
            std::ofstream(source / "manual" / "pictures.bin") << std::string(40000, 'p');
            TCorvaneConfigPartition* partition = folder.config->getPartition();
            partition->setLun0PrecopyEn(true);
            partition->setLun0Precopy("C:\\Cor-File");
            partition->setLun0PrecopyImgEn(true);
        }
        auto device = sim::SimDevice::createInMemory(g->profile);
        platform::sim_registry::add("mendqc", device->connect());
        const std::string path = "sim:mendqc";
        struct Unregister {
            ~Unregister() { platform::sim_registry::remove("mendqc"); }
        } unregister;
        // One run of a slot with `chooser`'s flow (none: production); the drive is then plugged anew.
        CountingHost host;
        struct Ended {
            bool passed;
            std::uint32_t code;
            std::string shown;
        };
        auto runOn = [&](TRunFlowChooser chooser, int ended) {
            TUsbSlot slot(folder.config.get());
            slot.setHost(&host);
            if (chooser) slot.setFlowChooser(chooser);
            EXPECT_TRUE(slot.setDevicePath(path));
            EXPECT_EQ(slot.start(), TStartResult::Started);
            EXPECT_TRUE(host.waitEnded(ended));
            const Ended end{slot.lastRunPassed(), slot.getErrorCode(), slot.panel().snapshot().text};
            device->powerCycle();
            return end;
        };
        const Ended produced = runOn(nullptr, 1);
        ASSERT_TRUE(produced.passed) << produced.shown << folder.systemLog();

        auto settings = std::make_shared<mendline::TRecoverySettings>();
        settings->backupRoot = folder.path() / "backups";
        settings->mountPause = [] {};
        const Ended recovered = runOn(mendline::recoveryFlowChooser(settings), 2);
        ASSERT_TRUE(recovered.passed) << recovered.shown << folder.systemLog();
        EXPECT_NE(recovered.shown.find(c.restored), std::string::npos) << recovered.shown;

        const Ended checked = runOn(checkline::chooseQualityCheckFlow, 3);
        EXPECT_TRUE(checked.passed) << checked.shown << folder.systemLog();
        EXPECT_EQ(checked.code, 0u) << checked.shown;
        EXPECT_NE(checked.shown.find("Operation is OK"), std::string::npos) << checked.shown;
    }
}

}  // namespace
