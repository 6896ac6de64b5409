#pragma once
// The family 0x6000 firmware's own parts shared by its files (the tasks, the boot, the audit):
// the active LLF record and its fields, page tags and the store flags. Only those files use them.
#include <cstdint>
#include <vector>

#include "sim/bytes.h"
#include "sim/nand_model.h"

namespace sim {

class SimDevice;

namespace u3::detail {

inline std::uint32_t word(const std::vector<std::uint8_t>& r, std::size_t at) { return at + 4 <= r.size() ? le32(&r[at]) : 0; }
inline std::uint16_t half(const std::vector<std::uint8_t>& r, std::size_t at) { return at + 2 <= r.size() ? le16(&r[at]) : 0; }

// The LLF record the last task 3 made active; none before it.
const std::vector<std::uint8_t>* activeRecord(SimDevice& d);

// The tag word of a page's spare area; 0xFFFFFFFF when unwritten or unreadable.
std::uint32_t spareTag(SimDevice& d, const NandAddress& at);
std::uint64_t goodBlocks(SimDevice& d);

inline constexpr const char* kStoreStale = "STORE_STALE";
// The logical store was made by a boot (not by the profile).
inline constexpr const char* kStoreBooted = "STORE_BOOTED";

}  // namespace u3::detail
}  // namespace sim
