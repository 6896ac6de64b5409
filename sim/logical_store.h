#pragma once
// The host-visible sectors of a device, in 64 KiB chunks of a ChunkFile (store.img in the
// device folder, or an anonymous one). A chunk never written reads as the fill byte and one
// whose bytes are all one value is kept as that value alone, so neither costs disk nor
// memory: the store stays sparse, and a full-capacity pattern costs nothing.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/chunk_file.h"

namespace sim {

class LogicalStore {
public:
    static constexpr std::size_t kSectorSize = 512;
    static constexpr std::size_t kChunkSectors = 128;
    static constexpr std::size_t kChunkBytes = kChunkSectors * kSectorSize;
    static constexpr const char* kKind = "STORE";

    // An anonymous store (nothing persisted) of capacitySectors.
    explicit LogicalStore(std::uint64_t capacitySectors = 0, std::uint8_t fill = 0x00);
    LogicalStore(LogicalStore&&) noexcept;
    LogicalStore& operator=(LogicalStore&&) noexcept;
    ~LogicalStore();

    // A new empty store in a file (replacing any there), or the one a file holds (a file of
    // the earlier whole-image format is converted first).
    bool create(const std::filesystem::path& path, std::uint64_t capacitySectors, std::string* error);
    // Read-only: changes stay in memory, and a reset() makes an anonymous store (see ChunkFile).
    bool open(const std::filesystem::path& path, std::string* error, bool readOnly = false);

    std::uint64_t capacity() const { return capacity_; }
    // Drops every chunk: the whole store reads as the fill byte (a new file of the new size).
    bool reset(std::uint64_t capacitySectors, std::uint8_t fill = 0x00);

    // Both return false (and do nothing) when [lba, lba + count) leaves the store, or on an
    // I/O error of the file (then lastError() says which).
    bool read(std::uint64_t lba, std::uint64_t count, std::uint8_t* out) const;
    bool write(std::uint64_t lba, std::uint64_t count, const std::uint8_t* data);
    bool inRange(std::uint64_t lba, std::uint64_t count) const {
        return lba <= capacity_ && count <= capacity_ - lba;
    }
    // A drive that claims more than it holds: with n nonzero and below the capacity, sector s
    // is kept at s mod n, so addresses from n on fold onto the first n sectors (0: off). A
    // property of the device, kept across reset().
    void setFold(std::uint64_t sectors) { fold_ = sectors; }
    std::uint64_t fold() const { return fold_; }
    const std::string& lastError() const { return lastError_; }

    // Writes sectors [first, first + count) to a new image file (replacing one there), sparse:
    // runs of zeros stay holes. For outside checkers (fsck.fat, mtools).
    bool exportImage(const std::filesystem::path& path, std::uint64_t first, std::uint64_t count, std::string* error) const;

    std::size_t dataChunks() const;     // chunks holding distinct bytes (what costs disk)
    std::size_t uniformChunks() const;  // chunks collapsed to one value, other than the fill
    bool dirty() const { return file_ && file_->dirty(); }
    bool commit(std::string* error = nullptr) { return !file_ || file_->commit(error); }
    bool followCommits() { return file_ && file_->followCommits(); }
    bool replacedAtPath() const { return file_ && file_->replacedAtPath(); }
    // How often reset() made the store anew (a new file for a kept store).
    std::uint64_t resets() const { return resets_; }
    bool flush(std::string* error = nullptr);

private:
    enum Kind : std::uint8_t { kFill = 0, kData = 1, kUniform = 2 };
    bool makeFile(const std::filesystem::path& path, std::uint64_t capacitySectors, std::uint8_t fill, std::string* error);
    void adoptFile(std::unique_ptr<ChunkFile> file);
    bool writeInChunk(std::uint64_t chunk, std::size_t offset, const std::uint8_t* src, std::size_t n);
    bool readAt(std::uint64_t lba, std::uint64_t count, std::uint8_t* out) const;
    bool writeAt(std::uint64_t lba, std::uint64_t count, const std::uint8_t* data);
    bool folds() const { return fold_ != 0 && fold_ < capacity_; }
    template <class F>
    bool foldRuns(std::uint64_t lba, std::uint64_t count, F f) const;
    void setChunk(std::uint64_t chunk, Kind kind, std::uint8_t value);
    bool ioFailed() const;
    static bool convertLegacyFile(const std::filesystem::path& path, std::string* error);

    std::unique_ptr<ChunkFile> file_;
    std::uint64_t capacity_ = 0;
    std::uint8_t fill_ = 0;
    std::uint64_t fold_ = 0;
    mutable std::string lastError_;
    std::uint64_t resets_ = 0;
};

}  // namespace sim
