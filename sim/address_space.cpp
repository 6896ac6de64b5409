/*
 * Stores simulated registers and memory in 4 KiB pages that are created on first write. The read
 * and write paths run the hooks overlapping the access and then go through peek and poke, which
 * move the bytes without hooks. Hooks can therefore use peek and poke to inspect or change
 * registers without triggering themselves. Each page also records which bytes were ever stored, so
 * a read can report undefined data.
 */
#include "sim/address_space.h"

#include "sim/bytes.h"

namespace sim {

void AddressSpace::addHooks(std::uint32_t first, std::uint32_t last, Hooks hooks) {
    // Hooks run in the order they were added, which matters where ranges overlap.
    hooks_.push_back({first, last, std::move(hooks)});
}

AddressSpace::Page& AddressSpace::page(std::uint32_t index) {
    auto& p = pages_[index];
    // A new page is all zero with no byte marked as defined.
    if (!p) p = std::make_unique<Page>();
    return *p;
}

void AddressSpace::poke(std::uint32_t addr, const std::uint8_t* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t a = addr + std::uint32_t(i);
        // The page is looked up per byte, so a range may cross pages: 0x3FFF is offset 0xFFF of
        // page 3 and the next byte is offset 0 of page 4.
        Page& p = page(a >> kPageBits);
        p.bytes[a & (kPageSize - 1)] = bytes[i];
        p.defined.set(a & (kPageSize - 1));
    }
}

void AddressSpace::poke32(std::uint32_t addr, std::uint32_t value) {
    std::uint8_t b[4];
    putLe32(b, value);
    poke(addr, b, 4);
}

void AddressSpace::fill(std::uint32_t addr, std::uint8_t value, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) poke(addr + std::uint32_t(i), &value, 1);
}

void AddressSpace::peek(std::uint32_t addr, std::uint8_t* out, std::size_t n) const {
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t a = addr + std::uint32_t(i);
        auto it = pages_.find(a >> kPageBits);
        // A page never written reads as zero and is not created.
        out[i] = it == pages_.end() ? 0 : it->second->bytes[a & (kPageSize - 1)];
    }
}

std::uint32_t AddressSpace::peek32(std::uint32_t addr) const {
    std::uint8_t b[4];
    peek(addr, b, 4);
    return le32(b);
}

void AddressSpace::read(std::uint32_t addr, std::uint8_t* out, std::size_t n, bool* undefined) {
    if (n == 0) return;
    std::uint32_t last = addr + std::uint32_t(n - 1);
    for (const auto& r : hooks_)
        if (r.hooks.beforeRead && r.first <= last && r.last >= addr) r.hooks.beforeRead(addr, n);
    peek(addr, out, n);
    // Tested after the beforeRead hooks, so a byte they poke counts as defined. The flag is only
    // ever set, never cleared; the caller initialises it.
    if (undefined) {
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t a = addr + std::uint32_t(i);
            auto it = pages_.find(a >> kPageBits);
            if (it == pages_.end() || !it->second->defined.test(a & (kPageSize - 1))) {
                *undefined = true;
                break;
            }
        }
    }
}

void AddressSpace::write(std::uint32_t addr, const std::uint8_t* bytes, std::size_t n) {
    if (n == 0) return;
    std::uint32_t last = addr + std::uint32_t(n - 1);
    // The first hook that refuses drops the whole write: nothing is stored, later hooks are not
    // asked and no afterWrite runs.
    for (const auto& r : hooks_)
        if (r.hooks.beforeWrite && r.first <= last && r.last >= addr && !r.hooks.beforeWrite(addr, bytes, n)) return;
    poke(addr, bytes, n);
    // Copy the list: a hook may add hooks (or clear them at a power cycle) while running.
    auto ranges = hooks_;
    for (const auto& r : ranges)
        if (r.hooks.afterWrite && r.first <= last && r.last >= addr) r.hooks.afterWrite(addr, n);
}

std::uint32_t AddressSpace::read32(std::uint32_t addr, bool* undefined) {
    std::uint8_t b[4];
    read(addr, b, 4, undefined);
    return le32(b);
}

void AddressSpace::write32(std::uint32_t addr, std::uint32_t value) {
    std::uint8_t b[4];
    putLe32(b, value);
    write(addr, b, 4);
}

}  // namespace sim
