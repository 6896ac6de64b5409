#pragma once
// The layout of an entry of the LLF flash-configuration file of family 0x6000: its 147 values
// in file order, each run stored `width` bytes apart from `offset` in the 1024-byte record.
// The fixture generator writes the files from it; the engine keeps its own copy.
#include <cstddef>

namespace sim::u3 {

enum class LlfValueKind { Hex, Decimal, Text };

struct LlfRun {
    int count;
    LlfValueKind kind;
    std::size_t offset;
    std::size_t width;
};

inline constexpr LlfRun kLlfLayout[] = {
    {47, LlfValueKind::Hex, 0, 4},     {1, LlfValueKind::Text, 188, 4},    {6, LlfValueKind::Hex, 192, 4},
    {41, LlfValueKind::Decimal, 216, 4}, {8, LlfValueKind::Hex, 380, 2},   {4, LlfValueKind::Decimal, 396, 4},
    {17, LlfValueKind::Hex, 412, 4},   {10, LlfValueKind::Hex, 480, 1},    {1, LlfValueKind::Hex, 490, 4},
    {1, LlfValueKind::Hex, 494, 1},    {6, LlfValueKind::Hex, 496, 1},     {2, LlfValueKind::Hex, 502, 2},
    {2, LlfValueKind::Hex, 506, 1},    {1, LlfValueKind::Hex, 508, 4},
};

}  // namespace sim::u3
