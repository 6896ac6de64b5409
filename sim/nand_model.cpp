#include "sim/nand_model.h"

#include <algorithm>
#include <cstring>

#include "sim/binary_io.h"

namespace sim {
namespace {
constexpr char kMagic[8] = {'C', 'V', 'N', 'A', 'N', 'D', '0', '1'};
}

NandModel::NandModel(const Profile& p)
    : planes_(p.planes),
      blocksPerPlane_(p.blocksPerPlane()),
      pagesPerBlock_(p.pagesPerBlock),
      sectorsPerPage_(p.sectorsPerPage),
      spareBytesPerPage_(std::size_t(p.sectorsPerPage) * std::size_t(p.spareBytesPerSector)) {
    if (p.family == Family::C16 || p.family == Family::C26) {
        // Chips of these families are counted by their populated even groups.
        for (int i = 0; i < p.ceCount(); ++i) ces_.push_back(i);
        if (ces_.empty()) ces_.push_back(0);
    } else {
        ces_ = p.ces;
    }
    for (const auto& b : p.badBlocks) {
        BlockAddress a{b.ce, b.plane, b.block};
        if (b.growAtErase == 0) factoryBad_.insert(a);
        else growAt_[a] = b.growAtErase;
    }
    weak_ = p.weakPages;
    for (const auto& f : p.programFailPages) programFail_.insert(key(f.ce, f.plane, f.block, f.page));
    for (const auto& t : p.transientPages) transient_[key(t.ce, t.plane, t.block, t.page)] = t.count;
}

bool NandModel::hasCe(int ce) const { return std::find(ces_.begin(), ces_.end(), ce) != ces_.end(); }

bool NandModel::valid(const BlockAddress& b) const {
    return hasCe(b.ce) && b.plane >= 0 && b.plane < planes_ && b.block >= 0 && b.block < blocksPerPlane_;
}

bool NandModel::valid(const NandAddress& a) const {
    return valid(BlockAddress{a.ce, a.plane, a.block}) && a.page >= 0 && a.page < pagesPerBlock_;
}

BlockClass NandModel::blockClass(const BlockAddress& b) const {
    if (factoryBad_.count(b)) return BlockClass::FactoryBad;
    auto it = blocks_.find(b);
    if (it != blocks_.end() && it->second.grownBad) return BlockClass::GrownBad;
    return BlockClass::Good;
}

std::vector<BlockAddress> NandModel::badBlocks() const {
    std::set<BlockAddress> all(factoryBad_.begin(), factoryBad_.end());
    for (const auto& [b, s] : blocks_)
        if (s.grownBad) all.insert(b);
    return {all.begin(), all.end()};
}

NandModel::EraseResult NandModel::erase(const BlockAddress& b) {
    EraseResult r;
    if (!valid(b)) return r;
    BlockState& s = blocks_[b];
    ++s.erases;
    ++totalErases_;
    dirty_ = true;
    if (blockClass(b) != BlockClass::Good) return r;  // content stays as it was
    if (auto g = growAt_.find(b); g != growAt_.end() && s.erases >= g->second) {
        s.grownBad = true;
        r.becameBad = true;
        return r;
    }
    for (int page = 0; page < pagesPerBlock_; ++page) pages_.erase(key(b.ce, b.plane, b.block, page));
    r.ok = true;
    return r;
}

NandModel::ProgramResult NandModel::program(const NandAddress& a, int firstSector, int count,
                                            const std::uint8_t* data, const std::uint8_t* spare) {
    ProgramResult r;
    if (!valid(a) || firstSector < 0 || count < 0 || firstSector + count > sectorsPerPage_) return r;
    r.valid = true;
    BlockAddress b{a.ce, a.plane, a.block};
    BlockState& s = blocks_[b];
    ++s.programs;
    ++totalPrograms_;
    dirty_ = true;
    if (blockClass(b) != BlockClass::Good || programFail_.count(key(a))) return r;
    Page& p = pages_[key(a)];
    if (p.data.empty()) {
        p.data.assign(std::size_t(sectorsPerPage_) * kSectorSize, 0xFF);
        p.spare.assign(spareBytesPerPage_, 0xFF);
    }
    for (int i = 0; i < count; ++i) {
        int sector = firstSector + i;
        std::uint8_t* dst = p.data.data() + std::size_t(sector) * kSectorSize;
        const std::uint8_t* src = data + std::size_t(i) * kSectorSize;
        if (p.programmedSectors & (std::uint64_t(1) << sector)) {
            r.overprogram = true;
            for (std::size_t k = 0; k < kSectorSize; ++k) dst[k] &= src[k];
        } else {
            std::memcpy(dst, src, kSectorSize);
            p.programmedSectors |= std::uint64_t(1) << sector;
        }
    }
    if (spare) {
        if (p.spareSet && std::memcmp(p.spare.data(), spare, spareBytesPerPage_) != 0) r.spareChanged = true;
        std::memcpy(p.spare.data(), spare, spareBytesPerPage_);
        p.spareSet = true;
    }
    r.stored = true;
    return r;
}

bool NandModel::read(const NandAddress& a, int firstSector, int count, std::uint8_t* out,
                     std::uint8_t* spareOut) const {
    if (!valid(a) || firstSector < 0 || count < 0 || firstSector + count > sectorsPerPage_) return false;
    std::size_t n = std::size_t(count) * kSectorSize;
    auto it = pages_.find(key(a));
    if (it == pages_.end()) std::memset(out, 0xFF, n);
    else std::memcpy(out, it->second.data.data() + std::size_t(firstSector) * kSectorSize, n);
    bool bad = blockClass(BlockAddress{a.ce, a.plane, a.block}) != BlockClass::Good;
    if (bad)
        for (std::size_t i = 0; i < n; ++i) out[i] ^= kBadBlockXor;
    if (spareOut) {
        if (bad) std::memset(spareOut, 0x00, spareBytesPerPage_);
        else if (it == pages_.end()) std::memset(spareOut, 0xFF, spareBytesPerPage_);
        else std::memcpy(spareOut, it->second.spare.data(), spareBytesPerPage_);
    }
    return true;
}

bool NandModel::isProgrammed(const NandAddress& a) const { return pages_.count(key(a)) != 0; }

unsigned NandModel::eccCount(const NandAddress& a, unsigned retryRow, unsigned eccLevel) const {
    if (auto it = injectedEcc_.find(key(a)); it != injectedEcc_.end()) return it->second;
    for (const auto& w : weak_) {
        if (w.ce == a.ce && w.plane == a.plane && w.block == a.block && a.page >= w.firstPage && a.page <= w.lastPage)
            return retryRow >= w.retryRow ? std::min(w.ecc, eccLevel) : w.ecc;
    }
    return 0;
}

void NandModel::setEccCount(const NandAddress& a, unsigned ecc) {
    injectedEcc_[key(a)] = ecc;
    dirty_ = true;
}

bool NandModel::consumeTransientFailure(const NandAddress& a) {
    auto it = transient_.find(key(a));
    if (it == transient_.end() || it->second == 0) return false;
    --it->second;
    return true;
}

void NandModel::markGrownBad(const BlockAddress& b) {
    if (!valid(b)) return;
    blocks_[b].grownBad = true;
    dirty_ = true;
}

std::uint32_t NandModel::eraseCount(const BlockAddress& b) const {
    auto it = blocks_.find(b);
    return it == blocks_.end() ? 0 : it->second.erases;
}

std::uint32_t NandModel::programCount(const BlockAddress& b) const {
    auto it = blocks_.find(b);
    return it == blocks_.end() ? 0 : it->second.programs;
}

std::vector<std::uint8_t> NandModel::serialize() const {
    BinaryWriter w(kMagic);
    w.u32(std::uint32_t(sectorsPerPage_));
    w.u64(spareBytesPerPage_);
    w.u64(totalErases_);
    w.u64(totalPrograms_);
    w.u64(blocks_.size());
    for (const auto& [b, s] : blocks_) {
        w.u32(std::uint32_t(b.ce));
        w.u32(std::uint32_t(b.plane));
        w.u32(std::uint32_t(b.block));
        w.u32(s.erases);
        w.u32(s.programs);
        w.u8(s.grownBad ? 1 : 0);
    }
    // Pages in key order so that the same state always gives the same image.
    std::vector<std::uint64_t> keys;
    keys.reserve(pages_.size());
    for (const auto& kv : pages_) keys.push_back(kv.first);
    std::sort(keys.begin(), keys.end());
    w.u64(keys.size());
    for (auto k : keys) {
        const Page& p = pages_.at(k);
        w.u64(k);
        w.u64(p.programmedSectors);
        w.u8(p.spareSet ? 1 : 0);
        w.bytes(p.data.data(), p.data.size());
        w.bytes(p.spare.data(), p.spare.size());
    }
    w.u64(injectedEcc_.size());
    for (const auto& [k, e] : injectedEcc_) {
        w.u64(k);
        w.u32(e);
    }
    return w.finish();
}

bool NandModel::deserialize(const std::string& data, std::string* error) {
    BinaryReader r(data, kMagic, "NAND image");
    std::uint32_t sectors = r.u32();
    std::uint64_t spare = r.u64();
    if (r.ok() && (sectors != std::uint32_t(sectorsPerPage_) || spare != spareBytesPerPage_))
        r.fail("page geometry differs from the profile");
    std::uint64_t erases = r.u64(), programs = r.u64();
    std::map<BlockAddress, BlockState> blocks;
    std::uint64_t nBlocks = r.u64();
    for (std::uint64_t i = 0; r.ok() && i < nBlocks; ++i) {
        BlockAddress b{int(r.u32()), int(r.u32()), int(r.u32())};
        BlockState s;
        s.erases = r.u32();
        s.programs = r.u32();
        s.grownBad = r.u8() != 0;
        if (r.ok() && !valid(b)) r.fail("block outside the geometry");
        blocks[b] = s;
    }
    std::unordered_map<std::uint64_t, Page> pages;
    std::uint64_t nPages = r.u64();
    for (std::uint64_t i = 0; r.ok() && i < nPages; ++i) {
        std::uint64_t k = r.u64();
        Page p;
        p.programmedSectors = r.u64();
        p.spareSet = r.u8() != 0;
        p.data.resize(std::size_t(sectorsPerPage_) * kSectorSize);
        p.spare.resize(spareBytesPerPage_);
        r.bytes(p.data.data(), p.data.size());
        r.bytes(p.spare.data(), p.spare.size());
        NandAddress a{int((k >> 40) / 2), int((k >> 40) % 2), int((k >> 16) & 0xFFFFFF), int(k & 0xFFFF)};
        if (r.ok() && !valid(a)) r.fail("page outside the geometry");
        pages[k] = std::move(p);
    }
    std::map<std::uint64_t, unsigned> ecc;
    std::uint64_t nEcc = r.u64();
    for (std::uint64_t i = 0; r.ok() && i < nEcc; ++i) {
        std::uint64_t k = r.u64();
        ecc[k] = r.u32();
    }
    if (r.ok() && !r.atEnd()) r.fail("trailing bytes");
    if (!r.ok()) {
        if (error) *error = r.error();
        return false;
    }
    totalErases_ = erases;
    totalPrograms_ = programs;
    blocks_ = std::move(blocks);
    pages_ = std::move(pages);
    injectedEcc_ = std::move(ecc);
    dirty_ = false;
    return true;
}

}  // namespace sim
