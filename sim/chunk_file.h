#pragma once
// Bulk device state on disk: one sparse file of fixed-size slots, each written in place.
//
//   header       4 KiB: the layout (kind, slot size and count, entry and group sizes, the
//                owner's fixed parameters) under a CRC, and two alternating copies of the
//                owner's counters, each with a sequence number and a CRC
//   entry table  entryBytes per slot: what the owner keeps about a slot (all zero: never written)
//   group table  groupBytes per group of slots (a NAND block's erase count, grown-bad flag ...)
//   slots        slotBytes each; a slot never written is a hole and costs no disk
//
// Slot bytes reach the file at once (pwrite). Entries, groups and counters are cached per
// 4 KiB page and written by flush() (or when the cache grows past its bound), always after
// the slot bytes they describe, so a crash loses at most what changed since the last flush
// and the file always opens. Bytes the owner no longer needs (an erased block, a chunk that
// became uniform) are given back to the file system at the next flush, after the entries
// that say so are on disk, and only for slots whose entry still says they hold no bytes.
// Opening reads the header alone: time and memory follow what is touched, not what is held.
// Without a path the file is anonymous (memfd): the same model for devices that persist nothing.
//
// Owners: NandModel (a slot = one page with its spare bytes, a group = one block) and
// LogicalStore (a slot = 64 KiB of host sectors). A family with other bulk state (pages
// programmed from a pattern, per-block tables) keeps it in the entries and groups of these
// owners or in a ChunkFile of its own.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim {

struct ChunkLayout {
    std::array<char, 8> kind{};      // names the owner; a file of another kind is refused
    std::uint32_t slotBytes = 0;
    std::uint64_t slotCount = 0;
    std::uint32_t entryBytes = 0;    // a power of two up to 256, so no entry straddles a table page
    std::uint64_t groupCount = 0;
    std::uint32_t groupBytes = 0;    // as entryBytes (0 when there are no groups)
    std::array<std::uint64_t, 8> params{};  // the owner's fixed values (geometry, capacity ...)

    static std::array<char, 8> kindOf(const char* name);
};

class ChunkFile {
public:
    static constexpr std::size_t kCounters = 16;
    static constexpr std::size_t kTablePage = 4096;

    // A new file at path (an existing one is replaced only when the new one is complete).
    static std::unique_ptr<ChunkFile> create(const std::filesystem::path& path, const ChunkLayout& layout,
                                             std::string* error);
    static std::unique_ptr<ChunkFile> createAnonymous(const ChunkLayout& layout, std::string* error);
    // Refuses a file of another kind, a damaged header or a file shorter than its layout.
    static std::unique_ptr<ChunkFile> open(const std::filesystem::path& path, const char* kind, std::string* error);
    ~ChunkFile();
    ChunkFile(const ChunkFile&) = delete;
    ChunkFile& operator=(const ChunkFile&) = delete;

    const ChunkLayout& layout() const { return layout_; }
    const std::filesystem::path& path() const { return path_; }

    // Table access: pointers stay valid until the next trim() or flush(). A page that cannot
    // be read reads as zeros and sets lastError().
    const std::uint8_t* entry(std::uint64_t slot) { return tableItem(entryOffset_, slot, layout_.entryBytes, false); }
    std::uint8_t* entryForWrite(std::uint64_t slot) { return tableItem(entryOffset_, slot, layout_.entryBytes, true); }
    const std::uint8_t* group(std::uint64_t g) { return tableItem(groupOffset_, g, layout_.groupBytes, false); }
    std::uint8_t* groupForWrite(std::uint64_t g) { return tableItem(groupOffset_, g, layout_.groupBytes, true); }

    std::uint64_t counter(std::size_t i) const { return counters_[i]; }
    void setCounter(std::size_t i, std::uint64_t value);
    void addCounter(std::size_t i, std::int64_t delta) { setCounter(i, counters_[i] + std::uint64_t(delta)); }

    // Bytes [offset, offset + n) of a slot; false (with lastError()) on an I/O error.
    bool read(std::uint64_t slot, std::size_t offset, void* out, std::size_t n);
    bool write(std::uint64_t slot, std::size_t offset, const void* data, std::size_t n);
    // Makes a slot read as zeros now (for a slot about to be written in part).
    bool zero(std::uint64_t slot);
    // Slots whose bytes are no longer needed; given back at the next flush when their entry
    // then says so (holdsBytes false).
    void discard(std::uint64_t firstSlot, std::uint64_t count);
    void setHoldsBytes(std::function<bool(const std::uint8_t* entry)> holdsBytes) { holdsBytes_ = std::move(holdsBytes); }

    // Writes the changed table pages and counters, syncs the file, gives back discarded slots.
    // Nothing is written when nothing changed.
    bool flush(std::string* error = nullptr);
    bool dirty() const { return dirty_; }
    // Writes back and drops the cached table pages when there are more than the bound.
    void trim();
    // Renames the file (a temporary one, complete and flushed) over its final name.
    bool renameTo(const std::filesystem::path& path, std::string* error);

    const std::string& lastError() const { return lastError_; }
    std::size_t cachedTablePages() const { return pages_.size(); }

private:
    ChunkFile(int fd, std::filesystem::path path, const ChunkLayout& layout);
    static std::unique_ptr<ChunkFile> createOn(int fd, std::filesystem::path path, const ChunkLayout& layout,
                                               std::string* error);
    void computeOffsets();
    std::uint8_t* tableItem(std::uint64_t base, std::uint64_t index, std::uint32_t size, bool forWrite);
    void giveBack(std::uint64_t first, std::uint64_t count);
    bool writeBackPages(std::string* error);
    bool writeCounters(std::string* error);
    bool fail(const std::string& what, std::string* error);

    int fd_ = -1;
    std::filesystem::path path_;
    ChunkLayout layout_;
    std::uint64_t entryOffset_ = 0, groupOffset_ = 0, dataOffset_ = 0, fileSize_ = 0;

    struct Page {
        std::unique_ptr<std::uint8_t[]> bytes;
        bool dirty = false;
    };
    std::unordered_map<std::uint64_t, Page> pages_;  // by file offset of the page
    std::array<std::uint64_t, kCounters> counters_{};
    std::uint64_t counterSequence_ = 0;
    bool countersDirty_ = false;
    bool dirty_ = false;  // anything written since the last flush
    std::vector<std::pair<std::uint64_t, std::uint64_t>> discarded_;  // first slot, count
    std::function<bool(const std::uint8_t*)> holdsBytes_;
    std::string lastError_;
};

}  // namespace sim
