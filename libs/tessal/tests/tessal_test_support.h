#pragma once
// A CV4416 device on the simulator with everything the search reads: the generated flash list
// (in the drive root, where the session looks for this controller's lists), a search code image
// named by directory.ini, a configuration whose CODE_BASE names the folders, and a session
// identified from configured values with its controller opened on the device.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/config_manager.h"
#include "controller/device_session.h"
#include "controller/tests/session_fixtures.h"
#include "libs/tessal/tessal_cv4416.h"

namespace tessal_test {

// Virtual time: sleeps advance it and are counted.
class FakeClock : public tessal::TTessalClock {
public:
    std::uint64_t nowMs() override { return now; }
    void sleepMs(std::uint32_t ms) override {
        now += ms;
        ++sleeps;
    }
    std::uint64_t now = 1000;
    int sleeps = 0;
};

struct C16Options {
    int blocksPerDie = 256;
    std::vector<int> groups{0};
    std::uint64_t searchReadyPolls = 2;
    int bin201Bytes = 32;  // tokens written into [BIN2_01]
};

class C16Device {
public:
    explicit C16Device(const C16Options& options = {});
    ~C16Device();

    sim::SimDevice& device() { return part_->device(); }
    TDeviceSession& session() { return *session_; }
    TConfigManager& config() { return *config_; }
    const sim::Profile& profile() const { return part_->profile(); }
    int blocksPerChip() const { return profile().blocksPerPlane(); }
    int pagesPerBlock() const { return profile().pagesPerBlock; }
    int sectorsPerPage() const { return profile().sectorsPerPage; }
    std::string path() const { return part_->path(); }

    // A search object wired to this device with a fake clock.
    std::unique_ptr<TTessalCv4416> makeSearch(FakeClock& clock);

    // The block the search code reports: first page with the extra bytes 00 00 03 FA, and page 1
    // (BIN2_01 byte 31) holding the sort record with `signature` at bytes 496-498.
    struct SortRecord {
        std::uint16_t blocksPerCe = 256;
        std::uint8_t sortMode = 0x21;
        std::uint8_t sortOption = 0x42;
        std::vector<std::uint16_t> badPerCe{3, 0, 0, 0, 0, 0, 0, 0};
        const char* signature = "COR";
    };
    void plantSystemBlock(int block, const SortRecord& record);
    void plantSystemBlock(int block) { plantSystemBlock(block, SortRecord{}); }
    // Information block 1 as the file-system phase writes it (05 FA, sort result at 338-342).
    void writeInfoBlock(std::uint8_t kind, std::uint16_t count, std::uint8_t p1, std::uint8_t p2,
                        bool signature = true);
    // The host store with this many sectors (0: unformatted).
    void format(std::uint64_t sectors);

    std::size_t commandsWithOpcode(std::uint8_t opcode);

private:
    session_test::SafeTempFolder tmp_;
    std::unique_ptr<session_test::SimPart> part_;
    std::unique_ptr<TConfigManager> config_;
    std::unique_ptr<TDeviceSession> session_;
};

// Intel HEX text of `image` from address 0, 16 bytes a record.
std::string intelHex(const std::vector<std::uint8_t>& image);
// The search code image: its tag, then a counter pattern.
std::vector<std::uint8_t> searchImage();

}  // namespace tessal_test
