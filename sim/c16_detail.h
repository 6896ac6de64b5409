#pragma once
// The C16 firmware's own parts shared by its files: the job and mode values it keeps in the
// device state, the host blocks over the NAND, and the jobs; only the firmware's files use them.
#include <cstdint>
#include <utility>
#include <vector>

#include "sim/ini_file.h"
#include "sim/nand_model.h"
#include "sim/sim_device.h"

namespace sim::c16::detail {

constexpr std::uint64_t kUser = 0, kDownload = 1, kCode = 2;
enum Tag : std::uint64_t { kUnknownCode = 0, kEraseCode, kSort1Code, kSort2Code, kSearchCode };
enum Job : std::uint64_t { kNoJob = 0, kEraseJob, kLlfJob, kSortJob, kSearchJob };
constexpr std::uint64_t kForever = UINT64_MAX;
constexpr std::uint16_t kResultOk = 0x6567;
constexpr std::uint8_t kSystemExtras[4] = {0x00, 0x00, 0x03, 0xFA};
constexpr std::uint16_t kExtraGate = 0x3F04;

const char* jobName(std::uint64_t job);

inline std::uint64_t& value(SimDevice& d, const char* name) { return d.state().values[name]; }

// A poll count of the profile; "forever" never ends.
inline std::uint64_t polls(const SimDevice& d, const char* key, std::uint64_t def) {
    if (equalsNoCase(trim(d.profile().raw.get("TIMING", key)), "forever")) return kForever;
    return d.profile().raw.getUInt("TIMING", key, def);
}

inline std::uint64_t knob(const SimDevice& d, const char* section, const char* key, std::uint64_t def) {
    return d.profile().raw.getUInt(section, key, def);
}

// Second-channel flag the device shows in C8: an odd group is populated.
int secondChannel(const SimDevice& d);

// The page step and pages per block of a flash parameter block; the NAND's page when none.
struct Step {
    std::uint64_t sectors = 0;  // S
    std::uint64_t pages = 0;    // pages per block
    std::uint64_t blockSectors() const { return sectors * pages; }
};

Step stepOf(SimDevice& d, const std::vector<std::uint8_t>* b);
// NAND block of a flat block number (the flat order of flatAddress).
BlockAddress nandBlock(SimDevice& d, std::uint64_t m);
std::uint64_t nandBlockCount(SimDevice& d);
// The NAND blocks a host block of `step` covers: [first, last].
std::pair<std::uint64_t, std::uint64_t> nandBlocksOf(SimDevice& d, const Step& step, std::uint64_t hostBlock);
bool hostBlockBad(SimDevice& d, const Step& step, std::uint64_t hostBlock);
std::uint64_t hostBlockCount(SimDevice& d, const Step& step);
inline std::vector<std::uint8_t> sector(const std::uint8_t fill = 0x00) { return std::vector<std::uint8_t>(512, fill); }

void startJob(SimDevice& d, std::uint64_t job);
// Ends the running job with what it leaves behind.
void finishJob(SimDevice& d);
std::uint64_t busyPolls(SimDevice& d, std::uint64_t job);
// One poll of the running job: true while it is still busy after this poll.
bool advance(SimDevice& d);
// Boots the user firmware from the FDM blocks the last LLF left.
void boot(SimDevice& d);

}  // namespace sim::c16::detail
