/*
 * Implements sector storage in memory, in a file and as a shifted window onto another device, plus
 * a copy loop between two devices. The three devices pass a request through rangeFits before
 * touching any data, and a size of 0 means there is no known end. The memory device guards its
 * chunk map with a mutex, while the file device uses positioned I/O and so depends on no shared
 * file position.
 */
#include "fat/sector_device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fat {

namespace {

// 128 x 512 = 65536 bytes, the size of every chunk in the map.
constexpr std::size_t kChunkBytes = std::size_t(MemorySectorDevice::kChunkSectors) * kSectorSize;

bool allZero(const std::uint8_t* p, std::size_t n) {
    // Word-wise: the writers hand over megabytes of zeros.
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // Copied into a local word because the caller's buffer need not be aligned for a 64-bit
        // load.
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w != 0) return false;
    }
    // Takes the last 0 to 7 bytes; whole sectors are a multiple of 8 and leave none.
    for (; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// Reads errno, so it has to run before any other call that may change it. That is why the error
// paths build the text first and close the descriptor afterwards.
std::string errnoText(const char* what, const std::filesystem::path& path) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

}  // namespace

bool rangeFits(std::uint64_t lba, std::uint64_t count, std::uint64_t sectors) {
    // With no known end, the one thing left to refuse is a range whose end wraps past 64 bits.
    if (sectors == 0) return lba + count >= lba;
    // Written as a subtraction so that lba + count cannot overflow. On 100 sectors, 90 + 10 fits
    // and 90 + 11 does not; an empty range at 100 still fits.
    return lba <= sectors && count <= sectors - lba;
}

// ---- MemorySectorDevice

bool MemorySectorDevice::readSectors(std::uint64_t lba, std::uint32_t count, void* buffer) {
    std::lock_guard lock(mutex_);
    if (!rangeFits(lba, count, sectors_)) return false;
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (count > 0) {
        const std::uint64_t chunk = lba / kChunkSectors;
        const std::uint32_t within = std::uint32_t(lba % kChunkSectors);
        // Stops at the chunk's border. 200 sectors from 100 are handled as 28 in chunk 0, 128 in
        // chunk 1 and 44 in chunk 2.
        const std::uint32_t n = std::min<std::uint32_t>(count, kChunkSectors - within);
        const std::size_t bytes = std::size_t(n) * kSectorSize;
        const auto it = chunks_.find(chunk);
        if (it == chunks_.end())
            std::memset(out, 0, bytes);
        else
            std::memcpy(out, it->second.data() + std::size_t(within) * kSectorSize, bytes);
        out += bytes;
        lba += n;
        count -= n;
    }
    return true;
}

bool MemorySectorDevice::writeSectors(std::uint64_t lba, std::uint32_t count, const void* buffer) {
    std::lock_guard lock(mutex_);
    if (!rangeFits(lba, count, sectors_)) return false;
    // Counts zeros and rewrites too, whether or not a chunk ends up stored; a refused range adds
    // nothing.
    written_ += count;
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    while (count > 0) {
        const std::uint64_t chunk = lba / kChunkSectors;
        const std::uint32_t within = std::uint32_t(lba % kChunkSectors);
        const std::uint32_t n = std::min<std::uint32_t>(count, kChunkSectors - within);
        const std::size_t bytes = std::size_t(n) * kSectorSize;
        auto it = chunks_.find(chunk);
        if (it == chunks_.end()) {
            // Zeros aimed at an absent chunk need no storage, since an absent chunk already reads
            // as zero.
            if (!allZero(in, bytes)) {
                Chunk data(kChunkBytes, 0);
                std::memcpy(data.data() + std::size_t(within) * kSectorSize, in, bytes);
                chunks_.emplace(chunk, std::move(data));
            }
        } else {
            std::memcpy(it->second.data() + std::size_t(within) * kSectorSize, in, bytes);
            // The whole chunk is scanned, not just the part written, because its other sectors may
            // still hold data. This keeps the rule that a held chunk has a non-zero byte, on which
            // chunksHeld relies.
            if (allZero(it->second.data(), kChunkBytes)) chunks_.erase(it);
        }
        in += bytes;
        lba += n;
        count -= n;
    }
    return true;
}

std::size_t MemorySectorDevice::chunksHeld() const {
    std::lock_guard lock(mutex_);
    return chunks_.size();
}

std::uint64_t MemorySectorDevice::sectorsWritten() const {
    std::lock_guard lock(mutex_);
    return written_;
}

// ---- FileSectorDevice

namespace {

// Shared by open and openReadOnly, which differ in the access flags. Returns null on failure, with
// the reason in `error` if the caller passed one.
std::unique_ptr<FileSectorDevice> openWith(const std::filesystem::path& path, int flags, std::uint64_t sectors,
                                           std::string* error) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = errnoText("cannot open", path);
        return nullptr;
    }
    // A size given by the caller is taken as it is, which is how a device can be larger than its
    // file.
    if (sectors == 0) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            if (error) *error = errnoText("cannot read the size of", path);
            ::close(fd);
            return nullptr;
        }
        if (S_ISBLK(st.st_mode)) {
            // st_size does not give the capacity of a block device, so the end is found by
            // seeking. The moved file position does no harm because reads and writes pass their
            // own offset.
            const off_t end = ::lseek(fd, 0, SEEK_END);
            sectors = end > 0 ? std::uint64_t(end) / kSectorSize : 0;
        } else {
            // A trailing partial sector is left out: 1000 bytes count as one sector.
            sectors = std::uint64_t(st.st_size) / kSectorSize;
        }
    }
    // From here the object owns the descriptor and closes it in its destructor.
    return std::make_unique<FileSectorDevice>(fd, sectors, path);
}

}  // namespace

std::unique_ptr<FileSectorDevice> FileSectorDevice::open(const std::filesystem::path& path, std::string* error,
                                                         std::uint64_t sectors) {
    return openWith(path, O_RDWR, sectors, error);
}

std::unique_ptr<FileSectorDevice> FileSectorDevice::openReadOnly(const std::filesystem::path& path,
                                                                 std::string* error) {
    return openWith(path, O_RDONLY, 0, error);
}

std::unique_ptr<FileSectorDevice> FileSectorDevice::create(const std::filesystem::path& path, std::uint64_t sectors,
                                                           std::string* error) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error) *error = errnoText("cannot create", path);
        return nullptr;
    }
    // Sets the length without writing data, so the new file reads as zeros and stays sparse.
    if (::ftruncate(fd, off_t(sectors * kSectorSize)) != 0) {
        if (error) *error = errnoText("cannot size", path);
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<FileSectorDevice>(fd, sectors, path);
}

FileSectorDevice::FileSectorDevice(int fd, std::uint64_t sectors, std::filesystem::path path)
    : fd_(fd), sectors_(sectors), path_(std::move(path)) {}

FileSectorDevice::~FileSectorDevice() {
    if (fd_ >= 0) ::close(fd_);
}

bool FileSectorDevice::readSectors(std::uint64_t lba, std::uint32_t count, void* buffer) {
    if (!rangeFits(lba, count, sectors_)) return false;
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t left = std::size_t(count) * kSectorSize;
    off_t at = off_t(lba * kSectorSize);
    while (left > 0) {
        // pread may return less than asked, so the loop moves on by what arrived. An interrupted
        // call is repeated with nothing advanced.
        const ssize_t n = ::pread(fd_, out, left, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // When the file ends inside the range, the bytes it has arrive first and the following
        // pread returns 0.
        if (n == 0) {
            // Past the file's end but within the device: never written, so zero.
            std::memset(out, 0, left);
            return true;
        }
        out += n;
        at += n;
        left -= std::size_t(n);
    }
    return true;
}

bool FileSectorDevice::writeSectors(std::uint64_t lba, std::uint32_t count, const void* buffer) {
    if (!rangeFits(lba, count, sectors_)) return false;
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    std::size_t left = std::size_t(count) * kSectorSize;
    off_t at = off_t(lba * kSectorSize);
    while (left > 0) {
        const ssize_t n = ::pwrite(fd_, in, left, at);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure here, unlike in the read loop: with no progress the loop would
        // never end.
        if (n <= 0) return false;
        in += n;
        at += n;
        left -= std::size_t(n);
    }
    return true;
}

bool FileSectorDevice::sync() { return ::fsync(fd_) == 0; }

// ---- OffsetSectorDevice

OffsetSectorDevice::OffsetSectorDevice(SectorDevice& device, std::uint64_t offset, std::uint64_t sectors)
    : device_(device), offset_(offset), sectors_(sectors) {
    const std::uint64_t below = device.sectorCount();
    // On a device of 1000 sectors, an offset of 100 with no size given yields a view of 900.
    if (sectors_ == 0 && below > offset) sectors_ = below - offset;
}

bool OffsetSectorDevice::readSectors(std::uint64_t lba, std::uint32_t count, void* buffer) {
    // The range is checked in the view's own numbering before the offset is added, so a refused
    // request never reaches the device below.
    return rangeFits(lba, count, sectors_) && device_.readSectors(offset_ + lba, count, buffer);
}

bool OffsetSectorDevice::writeSectors(std::uint64_t lba, std::uint32_t count, const void* buffer) {
    return rangeFits(lba, count, sectors_) && device_.writeSectors(offset_ + lba, count, buffer);
}

bool copySectors(SectorDevice& from, std::uint64_t fromLba, SectorDevice& to, std::uint64_t toLba,
                 std::uint64_t count, std::uint32_t chunk) {
    // A chunk of 0 would make n 0 and the loop endless.
    if (chunk == 0) chunk = 1;
    // Sized to the smaller of count and chunk, so a short copy does not allocate a full transfer.
    std::vector<std::uint8_t> buffer(std::size_t(std::min<std::uint64_t>(count, chunk)) * kSectorSize);
    while (count > 0) {
        const std::uint32_t n = std::uint32_t(std::min<std::uint64_t>(count, chunk));
        if (!from.readSectors(fromLba, n, buffer.data())) return false;
        // The first failed transfer ends the copy; chunks written before it stay on the target.
        if (!to.writeSectors(toLba, n, buffer.data())) return false;
        fromLba += n;
        toLba += n;
        count -= n;
    }
    return true;
}

}  // namespace fat
