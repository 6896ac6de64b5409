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
// Slot bytes reach the file at once (pwrite); the header and the tables are mapped shared,
// so an entry or a group changed is in the file's pages at once, always after the slot bytes
// it describes. Counters are kept in memory and written at commit() (the owner's device
// commits after every command) into the older of their two copies. A process killed at any
// moment therefore leaves a file that opens and holds everything committed, and other
// processes read it as it is. flush() also syncs the file, for a machine that stops. Bytes
// the owner no longer needs (an erased block, a chunk that became uniform) are given back to
// the file system at the next commit, after the entries that say so, and only for slots
// whose entry still says they hold no bytes. A file opened read-only (a look from outside)
// is mapped private: its changes stay in this process and nothing is written.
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
    // Read-only: slot writes fail, table changes stay in memory, nothing is written.
    static std::unique_ptr<ChunkFile> open(const std::filesystem::path& path, const char* kind, std::string* error,
                                           bool readOnly = false);
    ~ChunkFile();
    ChunkFile(const ChunkFile&) = delete;
    ChunkFile& operator=(const ChunkFile&) = delete;

    const ChunkLayout& layout() const { return layout_; }
    const std::filesystem::path& path() const { return path_; }
    bool readOnly() const { return readOnly_; }

    // Table access: pointers into the mapped tables, valid while the file is open.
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

    // Writes the changed table pages and counters and gives back discarded slots: from then
    // on a kill of the process loses none of it. Nothing is written when nothing changed.
    bool commit(std::string* error = nullptr);
    // Takes the counters another process committed since this one last wrote or took them
    // (true when there were such); nothing while this one has changes of its own to commit.
    bool followCommits();
    // True when the file at its path is another one now (another process made it anew).
    bool replacedAtPath() const;
    // commit(), then syncs the file when anything was written since the last sync.
    bool flush(std::string* error = nullptr);
    bool dirty() const { return dirty_; }
    // The file's turn between the processes (and objects) that hold it open for writing: a change
    // that must see no other holder's meanwhile is made while it is held (flock on this object's
    // own descriptor; waits for the holder). Nothing for an anonymous or read-only file.
    void takeTurn();
    void endTurn();
    // Renames the file (a temporary one, complete and flushed) over its final name.
    bool renameTo(const std::filesystem::path& path, std::string* error);

    const std::string& lastError() const { return lastError_; }

private:
    ChunkFile(int fd, std::filesystem::path path, const ChunkLayout& layout, bool readOnly = false);
    static std::unique_ptr<ChunkFile> createOn(int fd, std::filesystem::path path, const ChunkLayout& layout,
                                               std::string* error);
    void computeOffsets();
    std::uint8_t* tableItem(std::uint64_t base, std::uint64_t index, std::uint32_t size, bool forWrite);
    void giveBack(std::uint64_t first, std::uint64_t count);
    bool mapTables(std::string* error);
    void writeCounters();
    bool fail(const std::string& what, std::string* error);

    int fd_ = -1;
    std::filesystem::path path_;
    ChunkLayout layout_;
    std::uint64_t entryOffset_ = 0, groupOffset_ = 0, dataOffset_ = 0, fileSize_ = 0;

    std::uint8_t* map_ = nullptr;  // header and tables: [0, dataOffset_)
    std::array<std::uint64_t, kCounters> counters_{};
    std::uint64_t counterSequence_ = 0;
    bool countersDirty_ = false;
    bool dirty_ = false;     // anything changed since the last commit
    bool unsynced_ = false;  // anything written since the last sync
    bool readOnly_ = false;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> discarded_;  // first slot, count
    std::function<bool(const std::uint8_t*)> holdsBytes_;
    std::string lastError_;
};

}  // namespace sim
