#include "sim/logical_store.h"

#include <algorithm>
#include <cstring>

#include "sim/binary_io.h"

namespace sim {
namespace {
constexpr char kMagic[8] = {'C', 'V', 'S', 'T', 'O', 'R', 'E', '1'};

bool allSame(const std::uint8_t* p, std::size_t n) {
    if (n == 0) return true;
    // Compare with a shifted copy of itself: equal iff every byte equals the first.
    return p[0] == p[n - 1] && std::memcmp(p, p + 1, n - 1) == 0;
}
}  // namespace

void LogicalStore::reset(std::uint64_t capacitySectors, std::uint8_t fill) {
    chunks_.clear();
    capacity_ = capacitySectors;
    fill_ = fill;
    dirty_ = true;
}

bool LogicalStore::read(std::uint64_t lba, std::uint64_t count, std::uint8_t* out) const {
    if (!inRange(lba, count)) return false;
    std::uint64_t pos = lba * kSectorSize;
    std::uint64_t left = count * kSectorSize;
    while (left > 0) {
        std::uint64_t chunk = pos / kChunkBytes;
        std::size_t offset = std::size_t(pos % kChunkBytes);
        std::size_t n = std::size_t(std::min<std::uint64_t>(left, kChunkBytes - offset));
        auto it = chunks_.find(chunk);
        if (it == chunks_.end()) std::memset(out, fill_, n);
        else if (!it->second.data) std::memset(out, it->second.value, n);
        else std::memcpy(out, it->second.data.get() + offset, n);
        out += n;
        pos += n;
        left -= n;
    }
    return true;
}

bool LogicalStore::write(std::uint64_t lba, std::uint64_t count, const std::uint8_t* data) {
    if (!inRange(lba, count)) return false;
    std::uint64_t pos = lba * kSectorSize;
    std::uint64_t left = count * kSectorSize;
    while (left > 0) {
        std::uint64_t chunk = pos / kChunkBytes;
        std::size_t offset = std::size_t(pos % kChunkBytes);
        std::size_t n = std::size_t(std::min<std::uint64_t>(left, kChunkBytes - offset));
        writeInChunk(chunk, offset, data, n);
        data += n;
        pos += n;
        left -= n;
    }
    if (count) dirty_ = true;
    return true;
}

void LogicalStore::writeInChunk(std::uint64_t chunk, std::size_t offset, const std::uint8_t* src, std::size_t n) {
    auto it = chunks_.find(chunk);
    bool uniformSrc = allSame(src, n);
    if (uniformSrc) {
        std::uint8_t v = src[0];
        std::uint8_t current = it == chunks_.end() ? fill_ : it->second.value;
        bool chunkUniform = it == chunks_.end() || !it->second.data;
        if (chunkUniform && (n == kChunkBytes || current == v)) {
            if (v == fill_) {
                if (it != chunks_.end()) chunks_.erase(it);
            } else {
                chunks_[chunk].value = v;
            }
            return;
        }
    }
    if (it == chunks_.end()) it = chunks_.emplace(chunk, Chunk{fill_, nullptr}).first;
    Chunk& c = it->second;
    if (!c.data) {
        c.data.reset(new std::uint8_t[kChunkBytes]);
        std::memset(c.data.get(), c.value, kChunkBytes);
    }
    std::memcpy(c.data.get() + offset, src, n);
    // Collapse again when the chunk has become uniform (a pattern written in pieces).
    if (uniformSrc && allSame(c.data.get(), kChunkBytes)) {
        c.value = c.data[0];
        c.data.reset();
        if (c.value == fill_) chunks_.erase(it);
    }
}

std::size_t LogicalStore::dataChunks() const {
    return std::size_t(std::count_if(chunks_.begin(), chunks_.end(), [](const auto& kv) { return kv.second.data != nullptr; }));
}

std::size_t LogicalStore::uniformChunks() const { return chunks_.size() - dataChunks(); }

std::vector<std::uint8_t> LogicalStore::serialize() const {
    BinaryWriter w(kMagic);
    w.u64(capacity_);
    w.u8(fill_);
    w.u64(chunks_.size());
    for (const auto& [index, c] : chunks_) {
        w.u64(index);
        if (c.data) {
            w.u8(1);
            w.bytes(c.data.get(), kChunkBytes);
        } else {
            w.u8(0);
            w.u8(c.value);
        }
    }
    return w.finish();
}

std::optional<LogicalStore> LogicalStore::deserialize(const std::string& data, std::string* error) {
    BinaryReader r(data, kMagic, "logical store image");
    LogicalStore s;
    s.capacity_ = r.u64();
    s.fill_ = r.u8();
    std::uint64_t n = r.u64();
    std::uint64_t chunkLimit = (s.capacity_ + kChunkSectors - 1) / kChunkSectors;
    if (r.ok() && n > chunkLimit) r.fail("more chunks than the capacity holds");
    for (std::uint64_t i = 0; r.ok() && i < n; ++i) {
        std::uint64_t index = r.u64();
        std::uint8_t kind = r.u8();
        if (!r.ok()) break;
        if (index >= chunkLimit) {
            r.fail("chunk beyond the capacity");
            break;
        }
        Chunk c;
        if (kind == 0) {
            c.value = r.u8();
        } else if (kind == 1) {
            c.data.reset(new std::uint8_t[kChunkBytes]);
            r.bytes(c.data.get(), kChunkBytes);
        } else {
            r.fail("unknown chunk kind");
            break;
        }
        s.chunks_[index] = std::move(c);
    }
    if (r.ok() && !r.atEnd()) r.fail("trailing bytes");
    if (!r.ok()) {
        if (error) *error = r.error();
        return std::nullopt;
    }
    return s;
}

}  // namespace sim
