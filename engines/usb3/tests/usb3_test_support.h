#pragma once
// Fixtures of the USB 3.0 engine tests: a program folder of its own with the engine's data
// files, a simulated drive or a scripted device behind a "sim:" path, and an LLF entry writer.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config_manager.h"
#include "contracts/card_contracts.h"
#include "platform/scsi_test_device.h"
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
    // Until the model runs the restart itself: the trigger completes at once.
    void completeRestarts();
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
};
// `device` (made with std::make_shared) registered under its name.
std::shared_ptr<RegisterDevice> makeRegisterDevice();

// A slot record with a manager loaded from the program folder.
struct Slot {
    Slot();
    std::unique_ptr<TConfigManager> config;
    mpInfoStruct info;
    char serial[64] = {};
    void setSerial(const std::string& text);
};

// A CDB of 16 bytes starting with `head`.
Bytes cdb16(std::initializer_list<std::uint8_t> head);

}  // namespace usb3test
