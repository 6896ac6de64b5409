/*
 * Builds the parts of a master boot record: packed CHS addresses, 16-byte partition entries and a
 * sector with boot code, message and signature. noSystemMbr starts from an empty sector, so
 * putPartitionEntry has to follow it.
 */
#include "fat/partition_table.h"

#include <algorithm>
#include <cstring>

#include "fat/boot_sector.h"
#include "platform/byte_order.h"

namespace fat {

namespace {

constexpr std::uint8_t kMbrCode[] = {
    0xFA, 0x33, 0xC0, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0x8B, 0xF4, 0x50, 0x07, 0x50, 0x1F, 0xFB, 0xFC, 0xBF, 0x00,
    0x06, 0xB9, 0x00, 0x01, 0xF2, 0xA5, 0xEA, 0x1D, 0x06, 0x00, 0x00, 0xBE, 0xB8, 0x06, 0xAC, 0x3C, 0x00, 0x74,
    0x0E, 0x56, 0xBB, 0x07, 0x00, 0xB4, 0x0E, 0xCD, 0x10, 0x5E, 0xEA, 0x20, 0x06, 0x00, 0x00, 0xCD, 0x18};
static_assert(sizeof kMbrCode == 53);

constexpr char kMbrText[] = "Pen Drive Without Operating System.Remove Pen Drive And Reboot. ";
static_assert(sizeof kMbrText - 1 == 64);
constexpr std::size_t kMbrTextAt = 184;

}  // namespace

Chs chsOf(std::uint64_t value, std::uint32_t heads, std::uint32_t sectorsPerTrack) {
    // Zero if either factor is zero, so this one test covers both divisors below. With 255 heads
    // and 63 sectors, value 2048 gives cylinder 0, head 32, sector 33; sectors count from 1.
    const std::uint64_t perCylinder = std::uint64_t(heads) * sectorsPerTrack;
    if (perCylinder == 0) return {};
    Chs chs;
    chs.cylinder = std::uint32_t(value / perCylinder);
    chs.head = std::uint32_t((value % perCylinder) / sectorsPerTrack);
    chs.sector = std::uint32_t(value % sectorsPerTrack) + 1;
    return chs;
}

std::array<std::uint8_t, 3> packChs(const Chs& chs) {
    // The cylinder has ten bits, its upper two sharing a byte with the sector: 1023/254/63 packs
    // as FE FF FF.
    return {std::uint8_t(chs.head), std::uint8_t((chs.sector & 0x3F) | (((chs.cylinder >> 8) & 0x03) << 6)),
            std::uint8_t(chs.cylinder & 0xFF)};
}

std::array<std::uint8_t, 16> PartitionEntry::encode() const {
    std::array<std::uint8_t, 16> e{};
    e[0] = status;
    std::copy(startChs.begin(), startChs.end(), e.begin() + 1);
    e[4] = type;
    std::copy(endChs.begin(), endChs.end(), e.begin() + 5);
    platform::putLe32(&e[8], startLba);
    platform::putLe32(&e[12], sectorCount);
    return e;
}

void putPartitionEntry(Sector& mbr, int index, const PartitionEntry& entry) {
    // Other indexes are ignored silently. Entry 3 covers 494..509 and ends just before the
    // signature.
    if (index < 0 || index > 3) return;
    const auto bytes = entry.encode();
    std::copy(bytes.begin(), bytes.end(), mbr.begin() + 446 + 16 * index);
}

std::span<const std::uint8_t> noSystemMbrCode() { return kMbrCode; }

Sector noSystemMbr() {
    Sector s{};
    std::copy(std::begin(kMbrCode), std::end(kMbrCode), s.begin());
    // Copied without its terminator; the zeroed sector supplies the 0 after it. The text ends at
    // byte 247, well before the partition entries at 446.
    std::memcpy(&s[kMbrTextAt], kMbrText, sizeof kMbrText - 1);
    putBootSignature(s);
    return s;
}

}  // namespace fat
