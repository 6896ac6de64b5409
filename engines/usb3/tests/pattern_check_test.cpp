// The read/write test's check of a chunk read back, in every register width this processor
// runs: the pattern as the test writes it passes, and one changed byte fails the chunk wherever
// it sits (first, last and middle byte, either side of every sector boundary, either side of
// every register's edge within a sector), for both patterns and a short chunk.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "engines/usb3/pattern_check.h"
#include "engines/usb3/rw_test.h"

namespace {

using usb3::NamedPatternCheck;
using usb3::TRWtest;

constexpr std::uint32_t kSector = 512;

struct Chunk {
    const char* name;
    int pattern;
    std::uint32_t firstLba;
    std::uint32_t sectors;
    std::size_t misalign;  // bytes the chunk starts past a 64-byte boundary
};

std::uint32_t wordOf(const Chunk& c) {
    return 0x5A5A5A5Au + (c.pattern == TRWtest::kPatternAddress ? c.firstLba : 0);
}
std::uint32_t stepOf(const Chunk& c) { return c.pattern == TRWtest::kPatternAddress ? 1 : 0; }

// Byte offsets worth changing: the ends and the middle, both sides of every sector boundary,
// and both sides of every 16-byte edge within the first and the last sector (the narrowest
// register's edges, so every wider one's too).
std::vector<std::size_t> positionsIn(std::uint32_t sectors) {
    const std::size_t bytes = std::size_t(sectors) * kSector;
    std::vector<std::size_t> at = {0, bytes / 2, bytes - 1};
    for (std::uint32_t s = 1; s < sectors; ++s) {
        at.push_back(std::size_t(s) * kSector - 1);
        at.push_back(std::size_t(s) * kSector);
    }
    for (std::size_t edge = 16; edge < kSector; edge += 16) {
        at.push_back(edge - 1);
        at.push_back(edge);
        at.push_back(bytes - kSector + edge - 1);
        at.push_back(bytes - kSector + edge);
    }
    return at;
}

struct Case {
    NamedPatternCheck check;
    Chunk chunk;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.check.name << " " << c.chunk.name; }

class PatternCheck : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        const Chunk& c = GetParam().chunk;
        // Room for a byte on either side of the chunk.
        storage.assign(std::size_t(c.sectors) * kSector + 192, 0);
        std::uint8_t* const room = storage.data() + 64;
        std::uint8_t* aligned = room + (64 - reinterpret_cast<std::uintptr_t>(room) % 64) % 64;
        data = aligned + c.misalign;
        TRWtest::fillPattern(c.firstLba, c.sectors, data, c.pattern);
    }
    bool holds() const {
        const Case& p = GetParam();
        return p.check.check(data, p.chunk.sectors, wordOf(p.chunk), stepOf(p.chunk));
    }
    std::vector<std::uint8_t> storage;
    std::uint8_t* data = nullptr;
};

TEST_P(PatternCheck, TheWrittenPatternPasses) { EXPECT_TRUE(holds()); }

TEST_P(PatternCheck, OneChangedByteFailsWhereverItIs) {
    const Chunk& c = GetParam().chunk;
    // Each change a different kind: the lowest bit, the highest, every bit.
    const std::uint8_t flips[] = {0x01, 0x80, 0xFF};
    std::size_t n = 0;
    for (std::size_t at : positionsIn(c.sectors)) {
        const std::uint8_t flip = flips[n++ % 3];
        data[at] ^= flip;
        EXPECT_FALSE(holds()) << "byte " << at << " changed by 0x" << std::hex << int(flip) << " passed";
        data[at] ^= flip;
    }
    EXPECT_TRUE(holds());
}

TEST_P(PatternCheck, BytesBeyondTheChunkAreNotItsOwn) {
    const Chunk& c = GetParam().chunk;
    data[std::size_t(c.sectors) * kSector] ^= 0xFF;
    data[-1] ^= 0xFF;
    EXPECT_TRUE(holds());
}

std::vector<Case> cases() {
    const Chunk chunks[] = {
        {"Fixed", TRWtest::kPattern5A, 0, 128, 0},
        {"Address", TRWtest::kPatternAddress, 300, 128, 0},
        // A sector's words must be its own: the address pattern near the top of the range.
        {"AddressHighLba", TRWtest::kPatternAddress, 0xFFFFFF80u, 128, 0},
        {"ShortChunk", TRWtest::kPattern5A, 896, 41, 0},
        {"OneSector", TRWtest::kPatternAddress, 7, 1, 0},
        {"NotOnACacheLine", TRWtest::kPattern5A, 0, 128, 4},
    };
    std::vector<Case> all;
    for (const NamedPatternCheck& check : usb3::patternChecksHere())
        for (const Chunk& chunk : chunks) all.push_back({check, chunk});
    return all;
}

INSTANTIATE_TEST_SUITE_P(EveryWidth, PatternCheck, ::testing::ValuesIn(cases()), [](const auto& info) {
    std::string name = std::string(info.param.check.name) + "_" + info.param.chunk.name;
    for (char& ch : name)
        if (ch == '-') ch = '_';
    return name;
});

}  // namespace
