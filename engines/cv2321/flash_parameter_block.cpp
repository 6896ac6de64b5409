/*
 * Assembles the parameter block from zeros, a computed seed table and at most one retry table
 * chosen by part-number prefix. setTable writes the fixed fields around the header and body, and
 * the branch fills those two areas itself where it has data for them.
 */
#include "engines/cv2321/flash_parameter_block.h"

#include <cstring>
#include <initializer_list>

#include "platform/byte_order.h"

namespace cv2321 {
namespace {

constexpr std::size_t kKind = 0, kHeader = 4, kBodyLength = 252, kParam1 = 254, kParam2 = 255, kBody = 256;

bool startsWithAny(std::string_view part, std::initializer_list<const char*> keys) {
    // No key is a prefix of another, so the order of the branches does not matter now; a shorter
    // key could change that.
    for (const char* k : keys)
        if (part.starts_with(k)) return true;
    return false;
}

// In all five calls the body length is kind times p2, such as 16 * 40 = 640. A body starts at 256
// and must end before the seed table at 1024.
void setTable(TParameterBlock& b, std::uint32_t kind, std::uint8_t p1, std::uint8_t p2, std::uint16_t bodyLength) {
    platform::putLe32(&b[kKind], kind);
    platform::putLe16(&b[kBodyLength], bodyLength);
    b[kParam1] = p1;
    b[kParam2] = p2;
}

// The retry data of the two tables whose values belong to the flash maker: a fixed pattern
// that the firmware model takes as it is.
void fillPattern(std::uint8_t* at, std::size_t n, std::uint8_t seed) {
    // Values wrap at 8 bits; seed 0x10 gives 0x10, 0x17, 0x1E.
    for (std::size_t i = 0; i < n; ++i) at[i] = std::uint8_t(seed + i * 7);
}

}  // namespace

// Keeps the low 16 bits of the product: entry 2 is 0x13C6E, stored as 0x3C6E.
std::uint16_t seedEntry(std::size_t i) { return std::uint16_t(i * 0x9E37u); }

TParameterBlock buildFlashParameterBlock(std::string_view part) {
    TParameterBlock b{};
    for (std::size_t i = 0; i < kSeedEntries; ++i) platform::putLe16(&b[kSeedTableOffset + 2 * i], seedEntry(i));

    if (startsWithAny(part, {"K9ACGD8U0M", "K9BDGD8U0M", "K9ABGD8U0B"})) {
        b.fill(0xFF);
        setTable(b, 16, 12, 40, 640);
        fillPattern(&b[kHeader], 32, 0x10);
        fillPattern(&b[kBody], 640, 0x30);
    } else if (startsWithAny(part, {"K9ACGD8U0A"})) {
        b.fill(0xFF);
        setTable(b, 8, 8, 25, 200);
        fillPattern(&b[kHeader], 16, 0x20);
        fillPattern(&b[kBody], 200, 0x50);
    } else if (startsWithAny(part, {"JS29F64G08AATE1", "JS29F16B08CATE1", "MT29F64G08EBAAB", "MT29F256G08EJAAA",
                                    "MT29F64G08EBAAA"})) {
        setTable(b, 1, 0x89, 7, 7);
    } else if (startsWithAny(part, {"H27UBG8T2BTR"})) {
        setTable(b, 8, 4, 6, 48);
        const std::uint8_t header[] = {0xA7, 0xAD, 0xAE, 0xAF};
        std::memcpy(&b[kHeader], header, sizeof header);
        const std::uint8_t body[48] = {0, 6, 10, 6,  0, 0, 0, 0, 0, 3, 7,  8,  1, 2, 2, 2, 0, 6, 13, 15, 1, 2, 2, 2,
                                       0, 9, 20, 23, 1, 2, 2, 2, 0, 0, 26, 30, 1, 1, 2, 2, 0, 0, 32, 37, 1, 1, 2, 2};
        std::memcpy(&b[kBody], body, sizeof body);
    } else if (startsWithAny(part, {"JS29F64G08AAMF1", "MT29F64G08CBABA", "MT29F64G08CBABB"})) {
        setTable(b, 1, 0x89, 3, 3);
    }
    return b;
}

}  // namespace cv2321
