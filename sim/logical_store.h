#pragma once
// The host-visible sectors of a device: sparse 64 KiB chunks, a chunk whose bytes are all
// one value kept as that value alone, so a full-capacity pattern costs no memory.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class LogicalStore {
public:
    static constexpr std::size_t kSectorSize = 512;
    static constexpr std::size_t kChunkSectors = 128;
    static constexpr std::size_t kChunkBytes = kChunkSectors * kSectorSize;

    explicit LogicalStore(std::uint64_t capacitySectors = 0, std::uint8_t fill = 0x00)
        : capacity_(capacitySectors), fill_(fill) {}

    std::uint64_t capacity() const { return capacity_; }
    // Drops every chunk: the whole store reads as the fill byte.
    void reset(std::uint64_t capacitySectors, std::uint8_t fill = 0x00);

    // Both return false (and do nothing) when [lba, lba + count) leaves the store.
    bool read(std::uint64_t lba, std::uint64_t count, std::uint8_t* out) const;
    bool write(std::uint64_t lba, std::uint64_t count, const std::uint8_t* data);
    bool inRange(std::uint64_t lba, std::uint64_t count) const {
        return lba <= capacity_ && count <= capacity_ - lba;
    }

    std::size_t dataChunks() const;     // chunks holding distinct bytes (what costs memory)
    std::size_t uniformChunks() const;  // chunks collapsed to one value, other than the fill
    bool dirty() const { return dirty_; }
    void clearDirty() { dirty_ = false; }

    std::vector<std::uint8_t> serialize() const;
    static std::optional<LogicalStore> deserialize(const std::string& data, std::string* error);

private:
    struct Chunk {
        std::uint8_t value = 0;                    // when data is null: every byte
        std::unique_ptr<std::uint8_t[]> data;      // kChunkBytes when not uniform
    };
    void writeInChunk(std::uint64_t chunk, std::size_t offset, const std::uint8_t* src, std::size_t n);

    std::uint64_t capacity_;
    std::uint8_t fill_;
    std::map<std::uint64_t, Chunk> chunks_;
    bool dirty_ = false;
};

}  // namespace sim
