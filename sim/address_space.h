#pragma once
// A byte-addressed sparse map of registers and controller RAM with hooks on ranges.
// A 32-bit register at A occupies A..A+3, least significant byte first, so byte writes and
// wider reads overlap the way the controllers' register files do.
#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace sim {

class AddressSpace {
public:
    struct Hooks {
        // Before a write of [addr, addr + n): return false to drop it (read-only registers).
        std::function<bool(std::uint32_t addr, const std::uint8_t* bytes, std::size_t n)> beforeWrite;
        // After a write that was stored.
        std::function<void(std::uint32_t addr, std::size_t n)> afterWrite;
        // Before a read of [addr, addr + n): may update the bytes the read returns.
        std::function<void(std::uint32_t addr, std::size_t n)> beforeRead;
    };

    // Hooks run for every access overlapping [first, last]; several may overlap.
    void addHooks(std::uint32_t first, std::uint32_t last, Hooks hooks);
    void clearHooks() { hooks_.clear(); }

    // With hooks; *undefined is set when some byte read was never written nor reset.
    void read(std::uint32_t addr, std::uint8_t* out, std::size_t n, bool* undefined = nullptr);
    void write(std::uint32_t addr, const std::uint8_t* bytes, std::size_t n);
    std::uint32_t read32(std::uint32_t addr, bool* undefined = nullptr);
    void write32(std::uint32_t addr, std::uint32_t value);
    void write8(std::uint32_t addr, std::uint8_t value) { write(addr, &value, 1); }

    // Without hooks: what the model itself uses to set reset values and results.
    void poke(std::uint32_t addr, const std::uint8_t* bytes, std::size_t n);
    void poke32(std::uint32_t addr, std::uint32_t value);
    void fill(std::uint32_t addr, std::uint8_t value, std::size_t n);
    void peek(std::uint32_t addr, std::uint8_t* out, std::size_t n) const;
    std::uint32_t peek32(std::uint32_t addr) const;

    void clear() { pages_.clear(); }

private:
    static constexpr std::uint32_t kPageBits = 12;
    static constexpr std::uint32_t kPageSize = 1u << kPageBits;
    struct Page {
        std::array<std::uint8_t, kPageSize> bytes{};
        std::bitset<kPageSize> defined;
    };
    struct Range {
        std::uint32_t first, last;
        Hooks hooks;
    };
    Page& page(std::uint32_t index);

    std::unordered_map<std::uint32_t, std::unique_ptr<Page>> pages_;
    std::vector<Range> hooks_;
};

}  // namespace sim
