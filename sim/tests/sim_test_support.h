#pragma once
// Helpers of the simulator tests: a temporary folder and one-line command sends.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/scsi_transport.h"
#include "sim/sim_device.h"

namespace simtest {

// A fresh folder under the system's temporary folder (or under `parent`), removed with the object.
class TempDir {
public:
    TempDir();
    explicit TempDir(const std::filesystem::path& parent);
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct Reply {
    platform::ScsiResult result;
    std::vector<std::uint8_t> data;
    bool good() const { return result.accepted() && result.scsiStatus == platform::kScsiGood; }
    std::uint8_t senseKey() const { return result.sense[2] & 0x0F; }
    std::uint8_t asc() const { return result.sense[12]; }
    std::uint8_t ascq() const { return result.sense[13]; }
};

// Sends a data-in command with a buffer of `length` bytes pre-filled with `fill`.
Reply in(platform::ScsiTarget& target, std::vector<std::uint8_t> cdb, std::size_t length, std::uint8_t fill = 0xEE);
// Sends a data-out command.
Reply out(platform::ScsiTarget& target, std::vector<std::uint8_t> cdb, const std::vector<std::uint8_t>& data);
// Sends a command without data (direction none).
Reply none(platform::ScsiTarget& target, std::vector<std::uint8_t> cdb);

// A 10- or 16-byte CDB from its leading bytes (the rest zero).
std::vector<std::uint8_t> cdb(std::initializer_list<std::uint8_t> bytes, std::size_t length = 10);
std::vector<std::uint8_t> read10(std::uint32_t lba, std::uint16_t count);
std::vector<std::uint8_t> write10(std::uint32_t lba, std::uint16_t count);
std::vector<std::uint8_t> c0(std::uint32_t address, std::size_t length = 16);
std::vector<std::uint8_t> c1(std::uint32_t address, std::uint32_t value, std::uint8_t width = 4, std::size_t length = 16);

// The chip-ID read (CA, 512 bytes in) through an open transport; the reply goes to *reply.
platform::ScsiResult chipIdRead(platform::ScsiTransport& t, std::vector<std::uint8_t>* reply = nullptr);

std::uint32_t be32(const std::vector<std::uint8_t>& d, std::size_t at);
std::uint32_t le32(const std::vector<std::uint8_t>& d, std::size_t at);

// The folder of the programs (corvane-sim), from CORVANE_BIN_DIR.
std::filesystem::path binDir();

}  // namespace simtest

namespace simtest {
// Runs a program with arguments (no shell) and returns its exit status; stdout goes to *output,
// stderr to *errors.
int run(const std::filesystem::path& program, const std::vector<std::string>& args, std::string* output = nullptr,
        std::string* errors = nullptr);
}  // namespace simtest
