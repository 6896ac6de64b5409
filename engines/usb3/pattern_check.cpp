#include "engines/usb3/pattern_check.h"

#include <bit>
#include <cstddef>
#include <cstring>

namespace usb3 {

namespace {

constexpr std::size_t kSectorBytes = 512;

// 32-bit lanes in a register of the given width.
template <std::size_t Bytes>
struct Lanes;
template <>
struct Lanes<16> {
    typedef std::uint32_t type __attribute__((vector_size(16)));
};
template <>
struct Lanes<32> {
    typedef std::uint32_t type __attribute__((vector_size(32)));
};
template <>
struct Lanes<64> {
    typedef std::uint32_t type __attribute__((vector_size(64)));
};

// One form for every register width: each width gets a function of its own below, so the
// accumulators stay in registers of that width (a vector wider than the registers the
// compiler may use goes through the stack on every step). Four accumulators keep four loads
// in flight; the data is read front to back, the order the processor fetches ahead in.
template <std::size_t Bytes>
[[gnu::always_inline]] inline bool holdsWith(const std::uint8_t* data, std::uint32_t sectors, std::uint32_t word,
                                             std::uint32_t step) {
    using V = typename Lanes<Bytes>::type;
    constexpr std::size_t kPerSector = kSectorBytes / Bytes;
    static_assert(kPerSector % 4 == 0);
    V a{}, b{}, c{}, d{};
    for (std::uint32_t s = 0; s < sectors; ++s) {
        std::uint32_t w = word + s * step;
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
        const V expected = V{} + w;
        const std::uint8_t* p = data + std::size_t(s) * kSectorBytes;
        for (std::size_t i = 0; i < kPerSector; i += 4, p += 4 * Bytes) {
            V v0, v1, v2, v3;
            std::memcpy(&v0, p, Bytes);
            std::memcpy(&v1, p + Bytes, Bytes);
            std::memcpy(&v2, p + 2 * Bytes, Bytes);
            std::memcpy(&v3, p + 3 * Bytes, Bytes);
            a |= v0 ^ expected;
            b |= v1 ^ expected;
            c |= v2 ^ expected;
            d |= v3 ^ expected;
        }
    }
    const V differ = (a | b) | (c | d);
    std::uint32_t any = 0;
    for (std::size_t i = 0; i < Bytes / sizeof(std::uint32_t); ++i) any |= differ[i];
    return any == 0;
}

bool holds16(const std::uint8_t* data, std::uint32_t sectors, std::uint32_t word, std::uint32_t step) {
    return holdsWith<16>(data, sectors, word, step);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define USB3_PATTERN_CHECK_WIDE 1
[[gnu::target("avx2")]] bool holds32(const std::uint8_t* data, std::uint32_t sectors, std::uint32_t word,
                                     std::uint32_t step) {
    return holdsWith<32>(data, sectors, word, step);
}

[[gnu::target("avx512f")]] bool holds64(const std::uint8_t* data, std::uint32_t sectors, std::uint32_t word,
                                        std::uint32_t step) {
    return holdsWith<64>(data, sectors, word, step);
}
#endif

}  // namespace

std::vector<NamedPatternCheck> patternChecksHere() {
    std::vector<NamedPatternCheck> checks;
#ifdef USB3_PATTERN_CHECK_WIDE
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) checks.push_back({"512-bit", holds64});
    if (__builtin_cpu_supports("avx2")) checks.push_back({"256-bit", holds32});
#endif
    checks.push_back({"128-bit", holds16});
    return checks;
}

bool sectorsHoldPattern(const std::uint8_t* data, std::uint32_t sectors, std::uint32_t word, std::uint32_t step) {
    static const PatternCheck widest = patternChecksHere().front().check;
    return widest(data, sectors, word, step);
}

}  // namespace usb3
