// libProduction.so as the slots' open-card factory reaches it: loaded by file name from the
// program folder, its six entry points bound by name, objects created and released only by the
// close function of their own class; a CV4416A object producing a simulated drive through every
// phase and a CV4426A object producing its device, each checked as the next station would; two
// slots producing at once with numbers of their own; a fault or a stop in any phase ending the
// run with that phase's code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "config/config_manager.h"
#include "config/corvane_config_partition.h"
#include "config/corvane_config_production.h"
#include "config/corvane_config_vendor.h"
#include "engines/production/phase_records.h"
#include "engines/production/sorting_phase.h"
#include "fat_tools.h"
#include "contracts/card_contracts.h"
#include "controller/code_image.h"
#include "controller/cv4426a.h"
#include "engines/production/code_bank.h"
#include "platform/path_resolver.h"
#include "platform/library_loader.h"
#include "platform/program_folder.h"
#include "production_test_support.h"
#include "sim/bytes.h"
#include "sim/c16_firmware.h"

namespace {

namespace fs = std::filesystem;
using production_test::C16Line;
using production_test::RecordingWindow;

class ProductionLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("production-library-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
        fs::copy_file(fs::path(std::getenv("CORVANE_BIN_DIR")) / card_library::kProduction,
                      folder_ / card_library::kProduction, fs::copy_options::overwrite_existing);
        platform::setProgramFolder(folder_);
        std::string error;
        library_ = platform::DynamicLibrary::open(card_library::kProduction, &error);
        ASSERT_TRUE(library_) << error;
        for (int i = 0; i < 3; ++i) {
            open_[i] = library_->function<OpenCardCreateFn>(kNames[i][0]);
            close_[i] = library_->function<OpenCardReleaseFn>(kNames[i][1]);
            ASSERT_TRUE(open_[i] && close_[i]) << kNames[i][0];
        }
    }
    void TearDown() override {
        library_.reset();
        platform::setProgramFolder({});
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    enum Kind { k2311 = 0, k4416A, k4426A };
    static constexpr const char* kNames[3][2] = {
        {card_library::kOpenCardCv2311, card_library::kCloseCardCv2311},
        {card_library::kOpenCardCv4416A, card_library::kCloseCardCv4416A},
        {card_library::kOpenCardCv4426A, card_library::kCloseCardCv4426A},
    };
    fs::path folder_;
    std::optional<platform::DynamicLibrary> library_;
    OpenCardCreateFn open_[3] = {};
    OpenCardReleaseFn close_[3] = {};
};

TEST_F(ProductionLibrary, CloseFunctionsReleaseOnlyTheirOwnClass) {
    for (int kind = 0; kind < 3; ++kind) {
        TOpenCard* card = open_[kind]();
        ASSERT_NE(card, nullptr) << kNames[kind][0];
        for (int other = 0; other < 3; ++other)
            if (other != kind) close_[other](card);  // another class: left alone
        // Still alive: under the sanitizers a released object would be caught here.
        card->setPortIndex(3);
        EXPECT_EQ(card->getSortingElapsed(), 0u);
        close_[kind](card);
        close_[kind](nullptr);
    }
}

TEST_F(ProductionLibrary, Cv4416AOnAnIdentifiedSessionEndsEveryFailureWithItsCode) {
    production_test::C16Line line;
    TConfigManager config;
    RecordingWindow window;
    const MessageTarget target = window.target();

    TOpenCard* card = open_[k4416A]();
    ASSERT_NE(card, nullptr);
    card->setWindow(&target);
    card->setPortIndex(2);
    // The device is there but the configuration is not: refused before any command.
    card->setDeviceContext(&line.session());
    const std::size_t commands = line.logSize();
    EXPECT_FALSE(card->runProduction());
    EXPECT_EQ(line.logSize(), commands);
    ASSERT_EQ(window.posted.size(), 2u);
    EXPECT_EQ(window.posted[1].number, unsigned(0x483));
    EXPECT_EQ(window.posted[1].wParam, (std::uintptr_t(20) << 16) | 1200);

    card->setConfig(&config);
    window.posted.clear();
    EXPECT_FALSE(card->runSorting());
    ASSERT_FALSE(window.posted.empty());
    const auto& last = window.posted.back();
    EXPECT_EQ(last.number, unsigned(0x483));
    EXPECT_EQ(last.wParam >> 16, 10u);
    EXPECT_NE(last.wParam & 0xFFFF, 0u) << "a failed sorting run reports a code";
    close_[k4416A](card);
}

// Copies what the device presents to the host into an image file.
bool readPresented(TCorvane& c, const fs::path& image, std::uint32_t& sectors) {
    std::uint32_t last = 0, length = 0;
    if (!c.readCapacity(&last, &length) || !c.lastCommandGood() || last == 0) return false;
    sectors = last + 1;
    std::ofstream out(image, std::ios::binary);
    std::vector<char> chunk(128 * 512);
    for (std::uint32_t lba = 0; lba < sectors; lba += 128) {
        const std::uint32_t n = std::min<std::uint32_t>(128, sectors - lba);
        if (!c.read10(lba, chunk.data(), n * 512) || !c.lastCommandGood()) return false;
        out.write(chunk.data(), std::streamsize(n) * 512);
    }
    return bool(out);
}

// The line's settings for a produced drive: serial numbers, one LUN with a label, a burn-in of
// one round over the drive.
void configureLine(C16Line& line, const fs::path& folder) {
    TConfigManager& config = line.config();
    const fs::path cfg = folder / "line.cfg";
    std::ofstream(cfg, std::ios::binary) << "[VENDOR]\r\nUSB_VID=C0FE\r\nUSB_PID=4401\r\nUSB_SN_MODE=0\r\n"
                                             "USB_SN_FORMAT=SN$6nd\r\nUSB_SN_CURRENT=7\r\nUSB_PRODUCT=Line Drive\r\n"
                                             "[PARTITION]\r\nLUN01_RATION=100\r\nLUN0_PRIVATE_RATION=0\r\n"
                                             "LUN0_LABEL=PRODUCED\r\n";
    ASSERT_TRUE(config.getVendor()->load(cfg.string()));
    ASSERT_TRUE(config.getPartition()->load(cfg.string()));
    config.getProduction()->setBurnIn(1);
    config.getProduction()->setBurnInCatalog(0);
    config.getProduction()->setLoops(1);
}

// Binds an object to the line as a slot does.
void bind(TOpenCard& card, C16Line& line, const MessageTarget& target, int port) {
    card.setDeviceContext(&line.session());
    card.setWindow(&target);
    card.setPortIndex(port);
    card.setConfig(&line.config());
}

// How a run ended as its window saw it: "done" after WM_PHASE_DONE, else "<phase id>/<status>"
// of the last progress message.
std::string ending(const std::vector<production_test::Message>& posted) {
    if (posted.empty()) return "nothing";
    const auto& m = posted.back();
    if (m.number == production::kWmPhaseDone) return "done";
    if (m.number != production::kWmPhaseProgress) return "message " + std::to_string(m.number);
    return std::to_string(m.wParam >> 16) + "/" + std::to_string(m.wParam & 0xFFFF);
}

std::vector<unsigned> phasesPosting(const std::vector<production_test::Message>& posted, unsigned message) {
    std::vector<unsigned> ids;
    for (const auto& m : posted)
        if (m.number == message) ids.push_back(unsigned(m.wParam & 0xFFFF));
    return ids;
}

TEST_F(ProductionLibrary, Cv4416APipelineProducesADriveTheCheckerAndFsckPass) {
    production_test::C16Line line;
    configureLine(line, folder_);
    TConfigManager& config = line.config();
    RecordingWindow window;
    // Where the device log stands when the burn-in starts.
    std::size_t verifyFrom = 0;
    window.onPost = [&](const production_test::Message& m) {
        if (m.number == production::kWmPhaseStart && m.wParam == 60) verifyFrom = line.logSize();
    };
    const MessageTarget target = window.target();

    TOpenCard* card = open_[k4416A]();
    ASSERT_NE(card, nullptr);
    bind(*card, line, target, 0);
    card->setSortParameter4(1);
    card->setUseSortResult(1);
    ASSERT_TRUE(card->runSorting());
    const TSortingResult sorted = *card->getSortingResult();
    const bool produced = card->runProduction();
    std::string trail;
    for (const auto& m : window.posted)
        if (m.number == production::kWmPhaseProgress && (m.wParam & 0xFFFF) != 0)
            trail += std::to_string(m.wParam >> 16) + "/" + std::to_string(m.wParam & 0xFFFF) + " ";
    ASSERT_TRUE(produced) << "failed: " << trail;
    EXPECT_EQ(phasesPosting(window.posted, production::kWmPhaseDone), (std::vector<unsigned>{10, 20, 30, 40, 50, 60}))
        << "sorting, erasing, low-level format, FDM, file system and burn-in";
    EXPECT_EQ(ending(window.posted), "done");

    const TFileSystemResult fileSystem = *card->getFileSystemResult();
    EXPECT_GT(fileSystem.totalSectors, 0u);
    EXPECT_GT(card->getProductionElapsed(), 0u);
    close_[k4416A](card);

    // The burn-in went over the drive behind the root directory's first sectors, and only there:
    // written with its pattern and again with zeros.
    ASSERT_GT(verifyFrom, 0u);
    std::uint32_t lastLba = 0, blockLength = 0;
    ASSERT_TRUE(line.controller().readCapacity(&lastLba, &blockLength));
    const auto log = line.device().log();
    std::uint64_t written = 0;
    std::uint32_t lowest = ~0u;
    for (std::size_t i = verifyFrom; i < log.size(); ++i) {
        if (log[i].opcode() != 0x2A) continue;
        written += sim::be16(&log[i].cdb[7]);
        lowest = std::min(lowest, sim::be32(&log[i].cdb[2]));
    }
    EXPECT_EQ(lowest, fileSystem.rootStart + 2);
    EXPECT_GE(written, 2ull * (lastLba - 1 - lowest));

    // The device as the next station meets it: restarted, audited, its volume checked.
    line.device().powerCycle();
    const auto audit = line.device().withLock([](sim::SimDevice& d) { return sim::c16::audit(d); });
    EXPECT_TRUE(audit.clean) << (audit.findings.empty() ? "" : audit.findings.front());
    std::uint8_t info[512] = {};
    ASSERT_TRUE(line.controller().readInfoBlock(1, info));
    EXPECT_EQ(info[0], 0x05);
    EXPECT_EQ(info[1], 0xFA);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info + 18), 3), "SN0");
    EXPECT_EQ(info[338], 1) << "this device's sorting result";
    EXPECT_EQ(sim::le16(info + 339), std::uint16_t(sorted.badBlocks));
    EXPECT_EQ(config.getVendor()->getUsbSnCurrent(), 8) << "the number is taken";

    fat_test::TempFolder dir("production-drive");
    std::uint32_t sectors = 0;
    ASSERT_TRUE(readPresented(line.controller(), dir / "lun0.img", sectors));
    EXPECT_EQ(sectors, fileSystem.areas[TFileSystemResult::kLun0Public].size);
    std::ifstream in(dir / "lun0.img", std::ios::binary);
    std::uint8_t mbr[512] = {};
    in.read(reinterpret_cast<char*>(mbr), sizeof mbr);
    const std::uint32_t start = sim::le32(mbr + 446 + 8);
    ASSERT_GT(start, 0u);
    ASSERT_TRUE(fat_test::extractSectors(dir / "lun0.img", start, sectors - start, dir / "volume.img"));
    const auto fsck = fat_test::fsckVolume(dir / "volume.img");
    EXPECT_TRUE(fat_test::fsckFoundNothing(fsck, false)) << fsck.output;
    const auto list = fat_test::listVolume(dir / "lun0.img", start);
    EXPECT_NE(list.output.find("PRODUCED"), std::string::npos) << list.output;
}

TEST_F(ProductionLibrary, TwoSlotsProducingAtOnceNeverShareASerialNumber) {
    // Two slots, each with its own configuration object bound to the line's one settings file,
    // as two programs on the line's computer would be.
    C16Line first, second;
    configureLine(first, folder_);
    configureLine(second, folder_);
    struct Slot {
        C16Line* line;
        RecordingWindow window;
        bool produced = false;
    } slots[2] = {{&first, {}}, {&second, {}}};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            Slot& slot = slots[i];
            const MessageTarget target = slot.window.target();
            TOpenCard* card = open_[k4416A]();
            if (!card) return;
            bind(*card, *slot.line, target, i);
            slot.produced = card->runProduction();
            close_[k4416A](card);
        });
    }
    for (auto& t : threads) t.join();

    std::set<std::string> numbers;
    for (Slot& slot : slots) {
        ASSERT_TRUE(slot.produced) << ending(slot.window.posted);
        std::uint8_t info[512] = {};
        ASSERT_TRUE(slot.line->controller().readInfoBlock(1, info));
        numbers.insert(std::string(reinterpret_cast<const char*>(info + 18), 8));
    }
    EXPECT_EQ(numbers, (std::set<std::string>{"SN000007", "SN000008"}));
    TCorvaneConfigVendor saved;
    ASSERT_TRUE(saved.load((folder_ / "line.cfg").string()));
    EXPECT_EQ(saved.getUsbSnCurrent(), 9) << "both numbers taken in the file";
}

TEST_F(ProductionLibrary, AFaultInAnyPhaseEndsTheRunWithThatPhasesCode) {
    struct Case {
        const char* name;
        unsigned phase;  // the fault is armed as this phase starts
        std::uint8_t opcode;  // 0: the operator stops the slot instead
        std::uint64_t count;
        sim::FaultAction action;
        unsigned code;
    } cases[] = {
        {"sorting: code download refused", 10, 0xDE, 10, sim::FaultAction::Fail, 1006},
        {"erasing: code download refused", 20, 0xDE, 10, sim::FaultAction::Fail, 1215},
        {"low-level format: format command refused", 30, 0xC2, 10, sim::FaultAction::Fail, 1401},
        {"FDM: first page write refused", 40, 0xC3, 1, sim::FaultAction::Check, 1604},
        {"file system: volume write refused", 50, 0x2A, 1, sim::FaultAction::Check, 1804},
        {"file system: information block refused", 50, 0xD3, 1, sim::FaultAction::Check, 1812},
        {"burn-in: pattern write refused", 60, 0x2A, 1, sim::FaultAction::Check, 2001},
        {"burn-in: pattern read back unreadable", 60, 0x28, 1, sim::FaultAction::Check, 2001},
        {"stopped as the FDM phase starts", 40, 0, 0, sim::FaultAction::Fail, production::kStatusStopped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        production_test::C16Line line;
        configureLine(line, folder_);
        RecordingWindow window;
        TOpenCard* card = open_[k4416A]();
        ASSERT_NE(card, nullptr);
        window.onPost = [&](const production_test::Message& m) {
            if (m.number != production::kWmPhaseStart || m.wParam != c.phase) return;
            if (c.opcode == 0) card->stop();
            else production_test::addFault(line.device(), c.opcode, 1, c.count, c.action);
        };
        const MessageTarget target = window.target();
        bind(*card, line, target, 1);
        card->setSortParameter4(1);
        auto run = [&] { return c.phase == 10 ? card->runSorting() : card->runProduction(); };

        EXPECT_FALSE(run());
        EXPECT_EQ(ending(window.posted), std::to_string(c.phase) + "/" + std::to_string(c.code));
        const auto started = phasesPosting(window.posted, production::kWmPhaseStart);
        ASSERT_FALSE(started.empty());
        EXPECT_EQ(started.back(), c.phase) << "no later phase starts";
        EXPECT_GE(line.logLines("[Production Port: 2]"), 1);
        EXPECT_EQ(line.logLines("[Production Port: 1]"), 0);

        // The device behaves again: the same object takes it from the start (the drive was
        // given back).
        window.onPost = nullptr;
        window.posted.clear();
        line.device().clearFaults();
        EXPECT_TRUE(run()) << ending(window.posted);
        EXPECT_EQ(ending(window.posted), "done");
        close_[k4416A](card);
    }
}

TEST_F(ProductionLibrary, Cv4426APhaseProducesADriveThroughTheExports) {
    production_test::C16Line line("c26-fresh");
    configureLine(line, folder_);
    RecordingWindow window;
    const MessageTarget target = window.target();
    TOpenCard* card = open_[k4426A]();
    ASSERT_NE(card, nullptr);
    bind(*card, line, target, 2);
    EXPECT_TRUE(card->runProduction()) << ending(window.posted);
    EXPECT_EQ(ending(window.posted), "done");
    EXPECT_EQ(phasesPosting(window.posted, production::kWmPhaseStart), std::vector<unsigned>{30});
    EXPECT_EQ(line.logLines("[Production Port: 3]user define density: ok"), 9) << "every step on its slot's port";
    EXPECT_EQ(line.logLines("[Production Port: 1]"), 0);

    // The device as the next station meets it: restarted, produced, its banks holding the
    // model's erase and FDM codes (the host lays no format on this controller's flash).
    line.device().powerCycle();
    auto* c = dynamic_cast<TCv4426A*>(line.session().getController());
    ASSERT_NE(c, nullptr);
    std::uint8_t flag = 0;
    ASSERT_TRUE(c->readProducedFlag(&flag));
    EXPECT_EQ(flag, TCv4426A::kProducedFlag);
    const std::string folder = production::modelBankFolder(line.session());
    for (const auto& [bank, file] : {std::pair<std::uint8_t, const char*>{8, "ERASE.hex"}, {12, "FDM.bin"}}) {
        const auto image = loadCodeImage(platform::findPath(folder + file));
        ASSERT_TRUE(image) << file;
        std::vector<std::uint8_t> stored(image->bytes.size());
        ASSERT_TRUE(c->readCodeBank(bank, stored.data(), std::uint32_t(stored.size()))) << file;
        EXPECT_TRUE(stored == image->bytes) << "bank " << int(bank) << " holds " << file;
    }

    // Produced: the next run changes nothing and says so with WM_PHASE_DONE alone.
    window.posted.clear();
    const std::size_t commands = line.logSize();
    EXPECT_FALSE(card->runProduction());
    EXPECT_EQ(ending(window.posted), "done");
    EXPECT_TRUE(phasesPosting(window.posted, production::kWmPhaseStart).empty());
    const auto log = line.device().log();
    for (std::size_t i = commands; i < log.size(); ++i)
        EXPECT_TRUE(log[i].opcode() != 0xDC && log[i].opcode() != 0xDE) << "nothing written again";

    // A refused bank write on another device ends the run with its code, logged on its port.
    production_test::C16Line refusing("c26-fresh");
    configureLine(refusing, folder_);
    production_test::addFault(refusing.device(), 0xDC, 1, 1, sim::FaultAction::Check);
    window.posted.clear();
    bind(*card, refusing, target, 5);
    EXPECT_FALSE(card->runProduction());
    EXPECT_EQ(ending(window.posted), "30/1424");
    EXPECT_EQ(refusing.logLines("[Production Port: 6]user define density: fail"), 1);
    close_[k4426A](card);
}

}  // namespace
