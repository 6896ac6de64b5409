#pragma once
// FNV-1a of 64 bits: a hash that is the same in every process and version, for names and places
// derived from other names (a long lock name's file name, a lock's place on its folder, the bytes
// of a holding's tag and stamp).
#include <cstdint>
#include <string_view>

namespace platform {

constexpr std::uint64_t fnv1a(std::string_view bytes) {
    std::uint64_t h = 14695981039346656037ull;
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace platform
