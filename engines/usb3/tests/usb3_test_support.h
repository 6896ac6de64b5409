#pragma once
// Fixtures of the USB 3.0 engine tests: a program folder of its own with the engine's data
// files, a simulated drive or a scripted device behind a "sim:" path, and an LLF entry writer.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <tuple>
#include <memory>
#include <string>
#include <vector>

#include "config/config_manager.h"
#include "controller/scsi_io.h"
#include "engines/usb3/bad_block_sorting.h"
#include "sim/bytes.h"
#include "contracts/card_contracts.h"
#include "platform/scsi_test_device.h"
#include "sim/fixture_generator.h"
#include "sim/sim_device.h"

namespace usb3test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The 147 values of an LLF entry as text tokens, in file order, with a label before each.
struct LlfValues {
    std::vector<std::string> tokens;
    LlfValues();                      // a sound one-CE, one-plane entry
    void set(std::size_t index, std::string token) { tokens.at(index) = std::move(token); }
    std::string text(const std::string& idDigits, const std::string& partName) const;
};
// Value indexes of the words the engine reads.
constexpr std::size_t kIndexWord12 = 3, kIndexWord16 = 4, kIndexWord20 = 5, kIndexWord44 = 11;
constexpr std::size_t kIndexText = 47;                  // bytes 188-191
constexpr std::size_t kIndexDecimal = 54;               // first of the 41 decimal words (byte 216)
constexpr std::size_t kIndexZoneSize = kIndexDecimal + (304 - 216) / 4;
constexpr std::size_t kIndexHalf = kIndexDecimal + 41;  // first of the eight 16-bit words (byte 380)

// A temporary program folder, made the program folder for the test's length.
class ProgramFolder {
public:
    ProgramFolder();
    ~ProgramFolder();
    const fs::path& path() const { return root_; }
    void write(const fs::path& relative, const std::string& text) const;
    void writeBytes(const fs::path& relative, const Bytes& bytes) const;
    Bytes read(const fs::path& relative) const;
    // The files an export needs for controller "2311": the LLF entry of the profile's flash,
    // the diagnostic code of both versions and the code banks of folder "Normal".
    void writeEngineFiles(const sim::Profile& profile, const LlfValues& values = LlfValues()) const;
    // The code bank of folder "Normal" for version "V1" or "V2", and the sentry page.
    void writeCodeBank(const std::string& version) const;
    // The engine's files as the generator makes them for `description` (the sorting's
    // FlashBinConfig.cfg too), copied into the folder; false with `error` set when not written.
    bool writeGeneratedFiles(const sim::GeometryDescription& description, std::string* error) const;

private:
    fs::path root_;
};

// 24 lower-case digits of the profile's 12-byte flash ID.
std::string idDigits(const sim::Profile& profile);
// A tiny U3 profile: one CE, one plane, 256 blocks, a formatted store.
sim::Profile tinyProfile();

// A simulated drive reachable as "sim:<name>" while the object lives.
struct Drive {
    explicit Drive(const sim::Profile& profile);
    ~Drive();
    std::string path() const { return "sim:" + name; }
    std::vector<sim::LogEntry> commands(std::uint8_t opcode) const;
    std::string name;
    std::shared_ptr<sim::SimDevice> device;
};

// A scripted device reachable as "sim:<name>" while the object lives.
struct Scripted {
    Scripted();
    ~Scripted();
    std::string path() const { return "sim:" + name; }
    std::string name;
    std::shared_ptr<platform::ScsiTestDevice> device = std::make_shared<platform::ScsiTestDevice>();
};

// A device that answers the engine's register reads and writes from a byte map and records
// every command with the data it sent; everything else is answered GOOD with no data.
class RegisterDevice : public platform::ScsiTarget {
public:
    struct Record {
        Bytes cdb;
        Bytes dataOut;
    };
    RegisterDevice();
    ~RegisterDevice() override;
    std::string path() const { return "sim:" + name; }
    platform::ScsiResult execute(const platform::ScsiCommand& command) override;
    void poke(std::uint32_t address, const Bytes& bytes);
    void poke32(std::uint32_t address, std::uint32_t value);
    std::uint32_t peek32(std::uint32_t address);
    std::vector<Record> records;
    std::map<std::uint32_t, std::uint8_t> bytes;
    std::string name;
    // Flash pages by (option, select for the table form, sector address): C3 stores the data
    // and the page-tag register, C4 returns them and loads the tag (erased: 0xFF, 0xFFFFFFFF).
    struct Sector {
        Bytes data;
        std::uint32_t tag = 0;
    };
    std::map<std::tuple<std::uint8_t, std::uint32_t, std::uint32_t>, Sector> sectors;
    // Called after each command is answered (a device that changes what it shows per task).
    std::function<void(RegisterDevice&, const Record&)> afterCommand;
};
// `device` (made with std::make_shared) registered under its name.
std::shared_ptr<RegisterDevice> makeRegisterDevice();

inline const Bytes kFlashId = {0x98, 0xDE, 0x94, 0x93, 0x76, 0x50, 0, 0, 0, 0, 0, 0};
inline const std::string kIdDigits = "98de94937650000000000000";

// An engine bound to a RegisterDevice that shows one flash (PARTX) on CEs 0 and 2, with the
// LLF entry and the diagnostic code in the program folder.
class RegisterEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        device->poke32(usb3::reg::kFlashStatus, 0x40);
        device->poke(usb3::reg::kFlashIdWindow, kFlashId);
        setCes({0, 2});
        device->poke(usb3::reg::kEraseFailures, Bytes(512, 0xFF));
        writeLlf(LlfValues());
        folder.writeBytes("CodeBank/2311/V2/normal/bank1.bin.exp", Bytes(100, 1));
        ASSERT_TRUE(io.openByPath(device->path()));
        engine.setScsiIo(&io);
        engine.setInfo(&info);
        engine.setVariant(usb3::ControllerVariant{true, true, 0xF623D8, 0xF6206C, 0xF62224, 0});
        ASSERT_TRUE(engine.BuildConfigPaths());
    }
    void TearDown() override { platform::sim_registry::remove(device->name); }
    void setCes(std::initializer_list<int> ces) {
        Bytes status(32, 0xFF);
        for (int ce : ces) status[std::size_t(2 * ce)] = 0;
        device->poke(0xF62224, status);
    }
    void writeLlf(const LlfValues& v) {
        folder.write("FlashList/2311/LLFFlashConfig.u3", v.text(kIdDigits, "PARTX"));
    }
    // Values written to a register, in order.
    std::vector<std::uint32_t> writesTo(std::uint32_t address) const {
        std::vector<std::uint32_t> out;
        for (const auto& r : device->records)
            if (r.cdb[0] == 0xC1 && r.cdb[1] == 0x04 && sim::be32(&r.cdb[2]) == address) out.push_back(sim::be32(&r.cdb[6]));
        return out;
    }
    std::vector<RegisterDevice::Record> commands(std::uint8_t opcode) const {
        std::vector<RegisterDevice::Record> out;
        for (const auto& r : device->records)
            if (r.cdb[0] == opcode) out.push_back(r);
        return out;
    }

    ProgramFolder folder;
    std::shared_ptr<RegisterDevice> device = makeRegisterDevice();
    TScsiIo io;
    mpInfoStruct info;
    usb3::CBadBlockSorting engine;
    TProgressWrapper wrapper;
    std::vector<int> progress;
    static void record(TProgressWrapper* w, int value, _WrapperProgressInfo*) { w->value = value; }
};

// A slot record with a manager loaded from the program folder.
struct Slot {
    Slot();
    std::unique_ptr<TConfigManager> config;
    mpInfoStruct info;
    char serial[64] = {};
    void setSerial(const std::string& text);
};

// The first partition of a drive's logical store as an image file of its own: its first 64 MiB
// (boot sectors, both FATs and the root directory of an empty volume) and holes up to its size.
fs::path firstVolumeImage(sim::SimDevice& drive, const fs::path& to);

// Writes `entries` as they stand (any order, repeats kept) as the stored defect table of one CE
// and plane over the one a format left; the table's block, or -1 when there is none.
int replaceDefectTable(sim::NandModel& nand, int ce, int plane, const std::vector<std::uint16_t>& entries);

// A CDB of 16 bytes starting with `head`.
Bytes cdb16(std::initializer_list<std::uint8_t> head);

}  // namespace usb3test
