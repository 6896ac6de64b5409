// A simulated USB 3.0 line end to end: sixteen slots with the production flow and the real card
// library produce the drives, then sixteen slots with the quality-check flow (as Checkline's page
// drives them) check them at a station set for one kind of drive that checks the VID. Good
// drives pass; each drive changed after production, one built with a chip more and one produced
// with another VID fail with their codes. Skipped while the card library of this build has no
// quality-check export.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>

#include "base/run_settings.h"
#include "base/system_logger.h"
#include "checkline/qc_flow.h"
#include "config/config_manager.h"
#include "config/corvane_config_production.h"
#include "config/corvane_config_qc_check_item.h"
#include "config/corvane_config_vendor.h"
#include "frame/tests/counting_host.h"
#include "frame/tests/line_program_folder.h"
#include "frame/slot_host.h"
#include "frame/usb_slot.h"
#include "platform/path_resolver.h"
#include "platform/program_folder.h"
#include "platform/scsi_transport.h"
#include "platform/tests/temp_folder.h"
#include "sim/bytes.h"
#include "sim/fixture_generator.h"
#include "sim/sim_device.h"

namespace fs = std::filesystem;

namespace {

constexpr int kDrives = 16;

// The program folder of the line, and what the checks change in it.
class LineFolder : public frame_test::LineProgramFolder {
public:
    explicit LineFolder(const sim::GeometryDescription& g) : LineProgramFolder(g, "checkline-line") {}
    // A second flash-list entry of the line's part, for drives built with `chips` chips.
    void addChipCount(const sim::Profile& p, int chips) {
        for (const auto& e : fs::recursive_directory_iterator(path() / "FLASH_LIST_00")) {
            if (e.path().filename() != p.partName + ".txt") continue;
            std::ifstream in(e.path(), std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const std::string count = "PCE=" + std::to_string(p.ceCount());
            const auto at = text.find(count);
            ASSERT_NE(at, std::string::npos) << text;
            text.replace(at, count.size(), "PCE=" + std::to_string(chips));
            std::ofstream(e.path().parent_path() / (p.partName + "-" + std::to_string(chips) + "CE.txt"), std::ios::binary)
                << text;
            return;
        }
        FAIL() << "no flash list of " << p.partName;
    }
    bool hasQualityCheck() const {
        void* library = ::dlopen((path() / card_library::kArvolt).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library) return false;
        const bool found = ::dlsym(library, card_library::kQcCardForUsb3) != nullptr;
        ::dlclose(library);
        return found;
    }

};

sim::GeometryDescription tinyLine() {
    std::string error;
    auto g = sim::loadGeometryDescription(fs::path(std::getenv("CORVANE_SOURCE_DIR")) / "data/sim/usb3-tiny.ini", &error);
    EXPECT_TRUE(g) << error;
    g->profile.initialState = "blank";
    return *g;
}

// The first sector of the drive's first partition.
std::uint32_t firstPartition(sim::SimDevice& d) {
    std::uint8_t mbr[512] = {};
    EXPECT_TRUE(d.store().read(0, 1, mbr));
    return sim::le32(mbr + 446 + 8);
}

// Changes one byte of a sector of the first partition, `offset` sectors in (the first FAT when
// `inFat`).
void changeByte(sim::SimDevice& d, std::uint32_t offset, bool inFat, std::size_t at) {
    const std::uint32_t first = firstPartition(d);
    std::uint8_t boot[512] = {};
    ASSERT_TRUE(d.store().read(first, 1, boot));
    const std::uint32_t lba = first + offset + (inFat ? sim::le16(boot + 14) : 0);
    std::uint8_t sector[512] = {};
    ASSERT_TRUE(d.store().read(lba, 1, sector));
    sector[at] ^= 0x5A;
    ASSERT_TRUE(d.store().write(lba, 1, sector));
}

// What happens to a drive between production and its check, and the code its check ends with.
struct Tamper {
    int drive;
    const char* what;
    void (*change)(sim::SimDevice&);
    std::uint32_t code;
};
// Built with a chip more than the station checks for.
constexpr int kTwoChipDrive = 5;
// Produced again for another order, with another VID.
constexpr int kOtherVidDrive = 13;

const Tamper kTampers[] = {
    // The root directory's cluster chain: the empty volume looks as if it held files.
    {1, "FAT entry of the root directory", [](sim::SimDevice& d) { changeByte(d, 0, true, 9); }, 0x6301},
    // The boot sector's signature: the volume is no FAT32 volume any more.
    {9, "boot sector signature", [](sim::SimDevice& d) { changeByte(d, 0, false, 510); }, 0x6100},
};

// A drive built with a second chip of the same flash.
sim::Profile twoChips(sim::Profile p) {
    p.ces = {0, 1};
    return p;
}

// A station that checks one kind of drive: part and chip count are set, not read from each drive.
// It checks the VID too.
void detectFlashAs(TConfigManager& config, const sim::Profile& p) {
    config.getQcCheckItem()->setCheckVid(1);
    TCorvaneConfigProduction* production = config.getProduction();
    production->setFlashDetect(1);
    production->setQuantity(p.ceCount());
    production->setDefaultFlash(p.partName);
    production->setDefaultFirmwareVersion(std::int32_t(p.chipId));
    production->setDefaultHardwareVersion(p.revision);
}

struct Line {
    Line(LineFolder& folder, int count, TRunFlowChooser chooser) {
        for (int i = 0; i < count; ++i) {
            slots.push_back(std::make_unique<TUsbSlot>(folder.config.get()));
            slots.back()->setHost(&host);
            slots.back()->setSlotIndex(i);
            if (chooser) slots.back()->setFlowChooser(chooser);
        }
    }
    // Identifies and starts every slot's device, and waits for every run's end.
    void run(const std::vector<std::string>& paths) {
        for (std::size_t i = 0; i < slots.size(); ++i) ASSERT_TRUE(slots[i]->setDevicePath(paths[i])) << i;
        for (auto& s : slots) ASSERT_EQ(s->start(), TStartResult::Started);
        ASSERT_TRUE(host.waitEnded(int(slots.size())));
    }
    CountingHost host;
    std::vector<std::unique_ptr<TUsbSlot>> slots;
};

TEST(QcLine, SixteenProducedDrivesPassAndEachChangedOneFailsWithItsCode) {
    const sim::GeometryDescription g = tinyLine();
    LineFolder folder(g);
    if (!folder.hasQualityCheck()) GTEST_SKIP() << "no card library with the quality-check export in this build";
    folder.addChipCount(g.profile, 2);
    std::vector<std::shared_ptr<sim::SimDevice>> devices;
    std::vector<std::string> paths;
    for (int i = 0; i < kDrives; ++i) {
        devices.push_back(sim::SimDevice::createInMemory(i == kTwoChipDrive ? twoChips(g.profile) : g.profile));
        platform::sim_registry::add("qcline" + std::to_string(i), devices.back()->connect());
        paths.push_back("sim:qcline" + std::to_string(i));
    }
    {
        Line production(folder, kDrives, nullptr);
        production.run(paths);
        for (int i = 0; i < kDrives; ++i)
            ASSERT_EQ(production.slots[i]->getState(), TUsbSlot::kFinished) << i << production.slots[i]->getInfoText();
    }
    {
        folder.config->getVendor()->setUsbVid("C0FF");
        Line otherOrder(folder, 1, nullptr);
        otherOrder.run({paths[kOtherVidDrive]});
        ASSERT_EQ(otherOrder.slots[0]->getState(), TUsbSlot::kFinished) << otherOrder.slots[0]->getInfoText();
        folder.config->getVendor()->setUsbVid("C0FE");
    }
    for (auto& d : devices) d->powerCycle();
    std::map<int, const Tamper*> tampered;
    const Tamper chips{kTwoChipDrive, "a chip more than the station checks for", nullptr, 0x6001};
    const Tamper vid{kOtherVidDrive, "produced with another VID", nullptr, 0x6308};
    tampered[kTwoChipDrive] = &chips;
    tampered[kOtherVidDrive] = &vid;
    for (const Tamper& t : kTampers) {
        t.change(*devices[std::size_t(t.drive)]);
        tampered[t.drive] = &t;
    }

    detectFlashAs(*folder.config, g.profile);

    Line check(folder, kDrives, checkline::chooseQualityCheckFlow);
    check.run(paths);
    for (int i = 0; i < kDrives; ++i) {
        SCOPED_TRACE(i);
        TUsbSlot& s = *check.slots[i];
        const std::string text = s.panel().snapshot().text;
        if (auto t = tampered.find(i); t != tampered.end()) {
            SCOPED_TRACE(t->second->what);
            char shown[32];
            std::snprintf(shown, sizeof shown, "Error Code: %04X", s.getErrorCode());
            EXPECT_EQ(s.getState(), TUsbSlot::kFailed) << text;
            EXPECT_EQ(s.getErrorCode(), t->second->code) << text;
            EXPECT_NE(text.find(shown), std::string::npos) << text;
        } else {
            EXPECT_EQ(s.getState(), TUsbSlot::kFinished) << text;
            EXPECT_EQ(s.getErrorCode(), 0u);
            EXPECT_NE(text.find("Operation is OK"), std::string::npos) << text;
        }
    }
    if (::testing::Test::HasFailure()) {
        for (const auto& e : fs::directory_iterator(folder.path() / "log"))
            if (e.is_regular_file()) {
                std::ifstream in(e.path());
                std::cerr << in.rdbuf();
            }
    }
    for (int i = 0; i < kDrives; ++i) platform::sim_registry::remove("qcline" + std::to_string(i));
}

}  // namespace
