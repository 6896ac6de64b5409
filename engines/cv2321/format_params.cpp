/*
 * Fills the computed fields of the configuration image from the geometry and the chosen blocks,
 * with one routine for each image kind, and builds the information record from the result. Both
 * routines read back fields they have just written, so their statements cannot be reordered
 * freely. A returned text means the flash is refused, and the image may already be partly changed
 * by then. buildInfoBuffer takes the capacity from the image, so it has to run after the matching
 * routine succeeded.
 */
#include "engines/cv2321/format_params.h"

#include <cstring>

#include "platform/byte_order.h"

namespace cv2321 {
namespace {

// A shift by 32 or more is undefined in C++, so such exponents give 0.
std::uint32_t pow2(std::uint32_t x) { return x < 32 ? 1u << x : 0; }

// Block numbers are stored in 16 bits; deriveGeometry refuses a geometry whose numbers would go
// beyond that.
void setTableBlocks(TConfigImage& im, const std::array<std::int32_t, kTableBlockCount>& tableBlocks, std::int32_t configBlock) {
    for (int i = 0; i < kTableBlockCount; ++i) im.set16(280 + 2 * std::size_t(i), std::uint16_t(tableBlocks[std::size_t(i)]));
    im.set16(292, std::uint16_t(configBlock));
}

// (a + b - 1) / b with a remainder counted as one more: a / b + 1, plus 1 with a remainder.
std::uint32_t tablePages(std::uint64_t a, std::uint64_t b) { return std::uint32_t(a / b + 1 + (a % b ? 1 : 0)); }

}  // namespace

std::string computeFormatParams(const TFlashGeometry& g, const std::array<std::int32_t, kTableBlockCount>& tableBlocks,
                                std::int32_t configBlock, TConfigImage& im) {
    const std::uint32_t S = g.sectorShift, P = g.planeShift, K = g.ceShift, A = g.groupShiftA, B = g.groupShiftB;
    const std::uint32_t U = g.unitShift, N = g.blocksPerGroup, E = std::uint32_t(g.ceCount()), ppb = g.pagesPerBlock;

    im.set32(20, im.u32(20) | K << 16 | B << 10 | A << 8);
    const std::uint8_t high412 = im.u8(412) & 0xF0;
    if (A != 0 && (high412 == 0x10 || high412 == 0x20 || high412 == 0x30)) {
        im.set32(32, im.u32(32) | (high412 == 0x10 ? 8 : 4));
        im.set32(52, im.u32(52) & 0xEF);
        for (std::size_t at : {304, 320, 336, 352}) im.set32(at, im.u32(at) | (high412 == 0x10 ? 0xF10000 : 0x780000));
    }
    if (K != 0 || (im.u32(256) & 0x200)) {
        im.set32(52, im.u32(52) & 0xEF);
        im.set32(60, im.u32(60) | 1);
        im.set32(256, im.u32(256) | 0x200);
        im.set32(260, im.u32(260) & ~0x800u);
    }
    // Must follow both places that clear bit 4 of word 52, so that the bit ends up set for this
    // nibble.
    if (A != 0 && high412 == 0x10) im.set32(52, im.u32(52) | 0x10);

    im.set16(402, std::uint16_t(ppb - 1));
    im.set8(431, std::uint8_t((im.u32(24) >> 16) & 0xF));
    // With 8 in byte 431 and a low nibble of 3 this gives 8 - 2 = 6. The next line can lower it to
    // 8 - U, here 5 for U = 3, which holds field 444 at 32 << 3 = 256.
    std::uint8_t b413 = std::uint8_t(im.u8(431) - ((im.u8(412) & 0xF) - 1));
    if (U > 1 && 8 - U < b413 && (im.u32(260) & 0x1008000) == 0x8000) b413 = std::uint8_t(8 - U);
    im.set8(413, b413);

    im.set8(386, std::uint8_t(pow2(S)));
    im.set8(414, std::uint8_t(pow2(S) - 1));
    im.set8(415, std::uint8_t(S + P + K + A));
    // Sectors of one page across planes, chip enables and group A: S = 4, P = 1, K = 1, A = 0 give
    // 64. With 256 pages, field 420 becomes 16384.
    const std::uint32_t sectors = pow2(S) << (P + K + A);
    im.set16(384, std::uint16_t(sectors));
    im.set16(418, std::uint16_t(sectors - 1));
    im.set32(420, ppb * im.u16(384));
    im.set8(383, std::uint8_t(pow2(S + P)));
    im.set8(430, std::uint8_t(pow2(S + P) - 1));
    // E >> K counts the chip-enable sets left once K is part of the unit: four chip enables with K
    // = 1 leave 2.
    im.set16(416, std::uint16_t((N << B) * (E >> K)));

    const std::uint32_t T = im.u16(426), n = im.u8(395);
    if (n == 0) return "no sentry blocks";
    // Takes 4 percent off T, divides by n rounding up, then subtracts the reserved units. T =
    // 1000, n = 4 and bytes of 2 and 1 give 963 / 4 = 240, less 7 = 233. The signed type lets a
    // shortage show as negative instead of wrapping.
    const std::int64_t units = std::int64_t((T + n - 1 - T * 40 / 1000) / n) - (im.u8(382) + im.u8(381) + 4);
    if (units <= 0) return "no capacity left after the reserved units";
    im.set16(390, std::uint16_t(units));
    im.set16(428, std::uint16_t(im.u16(390) * n));
    // Computed in 64 bits so that a product too large for the 32-bit field is seen and refused.
    // 233 * 4 units of 16384 sectors give 15269888.
    const std::uint64_t capacity = std::uint64_t(im.u16(428)) * im.u32(420);
    if (capacity == 0 || capacity > 0xFFFFFFFFull) return "capacity " + std::to_string(capacity) + " out of range";
    im.set32(kCapacityAt, std::uint32_t(capacity));

    const std::uint32_t w20 = im.u32(20);
    const std::uint32_t shift432 = (w20 & 3) + ((w20 >> 8) & 3) + ((w20 >> 16) & 3);
    im.set8(432, std::uint8_t(shift432));
    im.set8(433, std::uint8_t(pow2(shift432)));
    im.set8(434, std::uint8_t(S));
    im.set8(435, std::uint8_t(pow2(shift432)));
    im.set8(436, std::uint8_t(pow2((w20 >> 8) & 3) - 1));
    std::uint32_t e = 0;
    while ((16u << e) < ppb) ++e;
    // The smallest e for which 16 << e reaches the pages per block: 256 pages give 4, 258 give 5.
    im.set8(437, std::uint8_t(e));
    im.set8(438, std::uint8_t(pow2(e) - 1));
    im.set8(439, std::uint8_t(pow2(S) << P));
    // An exact multiple still gets an extra page: with a divisor of 8192, 8192 blocks give 2 and
    // 8193 give 3.
    im.set16(392, std::uint16_t(tablePages(im.u16(416), std::uint64_t(pow2(S) << (K + A)) * 256)));
    im.set16(440, std::uint16_t(im.u16(406) - 1));
    im.set8(443, std::uint8_t(((w20 >> 8) & 3) + ((w20 >> 16) & 3)));
    im.set8(387, std::uint8_t(pow2(im.u8(413))));
    im.set16(444, std::uint16_t(std::uint32_t(im.u8(387)) << U));
    setTableBlocks(im, tableBlocks, configBlock);
    im.set8(446, std::uint8_t(S + P));
    im.set8(375, std::uint8_t(pow2(S + P + U)));
    return {};
}

std::string computeFormatParams8Lc(const TFlashGeometry& g, const std::array<std::int32_t, kTableBlockCount>& tableBlocks,
                                   std::int32_t configBlock, TConfigImage& im) {
    const std::uint32_t S = g.sectorShift, P = g.planeShift, K = g.ceShift, A = g.groupShiftA, B = g.groupShiftB;
    const std::uint32_t U = g.unitShift, N = g.blocksPerGroup, E = std::uint32_t(g.ceCount()), ppb = g.pagesPerBlock;

    im.set32(20, im.u32(20) | K << 16 | B << 10 | A << 8);
    setTableBlocks(im, tableBlocks, configBlock);
    im.set8(375, std::uint8_t(pow2(S + P + U)));

    const std::uint32_t Z = (im.u32(20) >> 24) & 7;
    // Half the sectors of a page, times planes and chip enables: Z = 4, P = 1, K = 1 give 32. Z =
    // 0 gives 0, and Z = 6 with P = 1, K = 2 gives 256; both are refused.
    const std::uint32_t b409 = ((pow2(Z) / 2) << P) << K;
    if (b409 == 0 || b409 > 0xFF) return "sector field " + std::to_string(Z) + " gives no valid unit size";
    im.set8(409, std::uint8_t(b409));
    im.set8(383, std::uint8_t(std::min<std::uint32_t>(2 * b409, 0x40)));
    im.set16(410, 0x40);
    im.set16(384, im.u8(383));
    im.set8(386, std::uint8_t(pow2(Z)));
    im.set8(387, std::uint8_t(ppb / 3));

    const std::uint32_t v388 = im.u16(388), n = im.u8(395);
    if (v388 == 0 || n == 0) return "no SLC units";
    // Rests on the zero check above, as v388 - 1 would wrap. For 200 units, layout kind 1 keeps
    // 199 * 97 / 100 = 193 and the other 179. A single unit gives 0, which the capacity check
    // refuses.
    im.set16(390, std::uint16_t(std::uint32_t((v388 - 1) * (g.layoutKind == 1 ? 97 : 90) / 100)));
    im.set16(392, std::uint16_t(tablePages(std::uint64_t(N << B) * (E >> K), std::uint64_t(pow2(S) << (K + A)) * 256)));
    im.set16(402, std::uint16_t(v388 * n + im.u16(404)));
    const std::uint64_t capacity = std::uint64_t(im.u16(390)) * n * im.u16(384) * ppb;
    if (capacity == 0 || capacity > 0xFFFFFFFFull) return "capacity " + std::to_string(capacity) + " out of range";
    im.set32(kCapacityAt, std::uint32_t(capacity));

    // With 258 pages, 64 sectors and a unit size of 32 this is 86 * 2 = 172. A unit size of 128
    // exceeds the 64 sectors, so the quotient is 0 and the flash is refused.
    const std::uint32_t v412 = std::uint32_t(im.u8(387)) * (im.u16(384) / b409);
    if (v412 == 0) return "no pages per unit";
    im.set16(412, std::uint16_t(v412));
    // Caps byte 382 at the count that reaches 2048, rounded up: 12 for v412 = 172. The product of
    // 2064 is then cut to 2048 in field 414.
    im.set8(382, std::uint8_t(std::min<std::uint32_t>(im.u8(382), (2048 + v412 - 1) / v412)));
    im.set16(414, std::uint16_t(std::min<std::uint32_t>(v412 * im.u8(382), 0x800)));
    return {};
}

std::array<std::uint8_t, kInfoBufferSize> buildInfoBuffer(const TFlashGeometry& g, const TConfigImage& normal,
                                                          const TConfigImage& eightLc) {
    std::array<std::uint8_t, kInfoBufferSize> buf{};
    std::uint8_t* r = &buf[kInfoRecordAt];
    // Pads with spaces and writes no terminator; the string must not be longer than its field, or
    // it runs into the next one.
    auto text = [r](std::size_t at, const char* s, std::size_t field) {
        std::memset(r + at, ' ', field);
        std::memcpy(r + at, s, std::strlen(s));
    };
    const std::uint8_t head[] = {0x55, 0xAA, 0x16, 0x15, 0x31};
    std::memcpy(r, head, sizeof head);
    std::memcpy(r + 5, "bCORVANE 1.", 11);
    std::memset(r + 16, '0', 23);
    std::memcpy(r + 39, "4421", 4);
    text(43, "USB Drive", 16);
    r[59] = 1;
    const TConfigImage& im = g.layoutKind == 0 ? normal : eightLc;
    // Stored with the high byte first, unlike the image: 12747264 becomes 00 C2 82 00.
    platform::putBe32(r + 65, im.u32(kCapacityAt));
    r[103] = 0xFF;
    const std::uint8_t leds[] = {75, 100, 40, 50, 50};
    std::memcpy(r + 122, leds, sizeof leds);
    // One set bit among those tested is enough to write 0 at 269; the two image kinds keep these
    // bits in different places.
    bool off = g.layoutKind == 0 ? (normal.u32(260) & 0xC0000000u) || (normal.u32(268) & 0x4000u)
                                 : (eightLc.u32(260) & 0x40000000u) != 0;
    r[269] = off ? 0 : 1;
    r[270] = 0;
    r[271] = 1;
    text(284, "CORVANE UFD", 24);
    const std::uint8_t fixed[] = {2, 16, 0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0};
    std::memcpy(r + 308, fixed, sizeof fixed);
    r[319] = 0x72;
    r[321] = 0x3E;
    text(326, "CORVANE Corporation", 30);
    text(356, "USB Drive", 30);
    return buf;
}

}  // namespace cv2321
