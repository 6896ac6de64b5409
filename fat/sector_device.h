#pragma once
// Where FAT volumes are written and read: anything that stores 512-byte sectors by address.
// The engines put their device commands behind it (vendor sector commands, READ(10)/WRITE(10));
// the pre-copy image is a file behind it; tests use memory or sparse files.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fat {

inline constexpr std::uint32_t kSectorSize = 512;

class SectorDevice {
public:
    virtual ~SectorDevice() = default;
    // `count` sectors from `lba` into / out of `buffer` (count x 512 bytes). False when any
    // of them could not be transferred; a failed read leaves the buffer's content undefined.
    virtual bool readSectors(std::uint64_t lba, std::uint32_t count, void* buffer) = 0;
    virtual bool writeSectors(std::uint64_t lba, std::uint32_t count, const void* buffer) = 0;
    // Sectors the device holds; 0 when it cannot tell.
    virtual std::uint64_t sectorCount() const { return 0; }
};

// True when [lba, lba + count) lies on a device of `sectors` sectors (any range when 0).
bool rangeFits(std::uint64_t lba, std::uint64_t count, std::uint64_t sectors);

// Sectors in memory, kept sparse in 64 KiB chunks: unwritten sectors read as zero, and a
// chunk that becomes all zero is dropped, so a volume of any size costs only what it holds.
// Thread-safe.
class MemorySectorDevice : public SectorDevice {
public:
    static constexpr std::uint32_t kChunkSectors = 128;

    // `sectors` = 0: no end.
    explicit MemorySectorDevice(std::uint64_t sectors = 0) : sectors_(sectors) {}

    bool readSectors(std::uint64_t lba, std::uint32_t count, void* buffer) override;
    bool writeSectors(std::uint64_t lba, std::uint32_t count, const void* buffer) override;
    std::uint64_t sectorCount() const override { return sectors_; }

    // Chunks that hold a non-zero byte (for tests of what a writer touched).
    std::size_t chunksHeld() const;
    // Sectors written so far, counted per command (for tests of the write set).
    std::uint64_t sectorsWritten() const;

private:
    using Chunk = std::vector<std::uint8_t>;
    mutable std::mutex mutex_;
    std::uint64_t sectors_;
    std::map<std::uint64_t, Chunk> chunks_;
    std::uint64_t written_ = 0;
};

// Sectors in a file of this machine (an image, a block device node), read and written with
// pread/pwrite. A file created here is sparse: it takes room only where it was written. The
// device may be larger than its file: sectors past the file's end read as zero until written.
class FileSectorDevice : public SectorDevice {
public:
    // Opens an existing file for reading and writing; `sectors` = 0 takes the file's size.
    static std::unique_ptr<FileSectorDevice> open(const std::filesystem::path& path, std::string* error,
                                                  std::uint64_t sectors = 0);
    // Opens it for reading only (writes fail).
    static std::unique_ptr<FileSectorDevice> openReadOnly(const std::filesystem::path& path, std::string* error);
    // Creates (or truncates) a sparse file of `sectors` sectors.
    static std::unique_ptr<FileSectorDevice> create(const std::filesystem::path& path, std::uint64_t sectors,
                                                    std::string* error);
    // Takes over an open descriptor.
    FileSectorDevice(int fd, std::uint64_t sectors, std::filesystem::path path);
    ~FileSectorDevice() override;
    FileSectorDevice(const FileSectorDevice&) = delete;
    FileSectorDevice& operator=(const FileSectorDevice&) = delete;

    bool readSectors(std::uint64_t lba, std::uint32_t count, void* buffer) override;
    bool writeSectors(std::uint64_t lba, std::uint32_t count, const void* buffer) override;
    std::uint64_t sectorCount() const override { return sectors_; }

    // fsync; false when the data did not reach the disk.
    bool sync();
    int descriptor() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }

private:
    int fd_;
    std::uint64_t sectors_;
    std::filesystem::path path_;
};

// A window onto another device: sector 0 of the view is sector `offset` of the device, and
// the view holds `sectors` sectors (0: up to the device's end, or no end).
class OffsetSectorDevice : public SectorDevice {
public:
    OffsetSectorDevice(SectorDevice& device, std::uint64_t offset, std::uint64_t sectors = 0);
    bool readSectors(std::uint64_t lba, std::uint32_t count, void* buffer) override;
    bool writeSectors(std::uint64_t lba, std::uint32_t count, const void* buffer) override;
    std::uint64_t sectorCount() const override { return sectors_; }

private:
    SectorDevice& device_;
    std::uint64_t offset_;
    std::uint64_t sectors_;
};

// Copies `count` sectors from one device to another in transfers of `chunk` sectors.
bool copySectors(SectorDevice& from, std::uint64_t fromLba, SectorDevice& to, std::uint64_t toLba,
                 std::uint64_t count, std::uint32_t chunk = 2048);

}  // namespace fat
