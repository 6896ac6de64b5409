/*
 * Keeps a disk's sectors in a ChunkFile, where a chunk of one repeated byte is described by its
 * entry alone and takes no bytes of its own. read() and write() check the range, foldRuns() cuts
 * it at fold boundaries, and readAt() and writeAt() cut it again at chunk boundaries.
 * writeInChunk() decides how a chunk is kept, and setChunk() changes its entry together with the
 * counters. The constructor, create(), open() and reset() hand their file to adoptFile().
 */
#include "sim/logical_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/folder_handle.h"
#include "platform/shared_files.h"
#include "sim/binary_io.h"
#include "sim/ini_file.h"

namespace sim {
namespace {
constexpr char kLegacyMagic[8] = {'C', 'V', 'S', 'T', 'O', 'R', 'E', '1'};
// Positions in the chunk file's counters: setChunk() moves them, and dataChunks() and
// uniformChunks() read them back.
enum Counter : std::size_t { kDataChunks = 0, kUniformChunks = 1 };

bool allSame(const std::uint8_t* p, std::size_t n) {
    // Must come first, as p[n - 1] would lie before the buffer.
    if (n == 0) return true;
    // Compare with a shifted copy of itself: equal iff every byte equals the first.
    return p[0] == p[n - 1] && std::memcmp(p, p + 1, n - 1) == 0;
}

// The slot count is rounded up, so one sector past a whole chunk costs a further slot. The exact
// capacity would be lost in that, which is why it is kept in params[0], where adoptFile() and
// open() read it.
ChunkLayout storeLayout(std::uint64_t capacitySectors, std::uint8_t fill) {
    ChunkLayout l;
    l.kind = ChunkLayout::kindOf(LogicalStore::kKind);
    l.slotBytes = LogicalStore::kChunkBytes;
    l.slotCount = (capacitySectors + LogicalStore::kChunkSectors - 1) / LogicalStore::kChunkSectors;
    l.entryBytes = 4;  // kind, value
    l.params[0] = capacitySectors;
    l.params[1] = fill;
    return l;
}
}  // namespace

// A constructor has no result to return: if no file can be made, file_ stays empty, the reason is
// in lastError_, and read() and write() return false.
LogicalStore::LogicalStore(std::uint64_t capacitySectors, std::uint8_t fill) {
    makeFile({}, capacitySectors, fill, &lastError_);
}

LogicalStore::LogicalStore(LogicalStore&&) noexcept = default;
LogicalStore& LogicalStore::operator=(LogicalStore&&) noexcept = default;
LogicalStore::~LogicalStore() = default;

// Capacity and fill come from the file's own layout, so a created and an opened store are set up
// alike. The callback tells the chunk file which entries have bytes behind them.
void LogicalStore::adoptFile(std::unique_ptr<ChunkFile> file) {
    file_ = std::move(file);
    capacity_ = file_->layout().params[0];
    fill_ = std::uint8_t(file_->layout().params[1]);
    file_->setHoldsBytes([](const std::uint8_t* e) { return e[0] == kData; });
}

// An empty path makes an anonymous file. The store keeps the file it has until the new one is
// ready.
bool LogicalStore::makeFile(const std::filesystem::path& path, std::uint64_t capacitySectors, std::uint8_t fill,
                            std::string* error) {
    auto layout = storeLayout(capacitySectors, fill);
    auto f = path.empty() ? ChunkFile::createAnonymous(layout, error) : ChunkFile::create(path, layout, error);
    if (!f) return false;
    adoptFile(std::move(f));
    return true;
}

bool LogicalStore::create(const std::filesystem::path& path, std::uint64_t capacitySectors, std::string* error) {
    return makeFile(path, capacitySectors, 0x00, error);
}

bool LogicalStore::open(const std::filesystem::path& path, std::string* error, bool readOnly) {
    if (fileStartsWith(path, kLegacyMagic) && !convertLegacyFile(path, error)) return false;
    auto f = ChunkFile::open(path, kKind, error, readOnly);
    if (!f) return false;
    // The slot count is worked out again from the recorded capacity, so a file whose two figures
    // disagree is refused. The fill has no part in that count, hence the 0.
    if (f->layout().slotBytes != kChunkBytes || f->layout().entryBytes != 4 ||
        f->layout().slotCount != storeLayout(f->layout().params[0], 0).slotCount) {
        if (error) *error = path.string() + ": chunk layout differs from a logical store's";
        return false;
    }
    adoptFile(std::move(f));
    return true;
}

bool LogicalStore::reset(std::uint64_t capacitySectors, std::uint8_t fill) {
    // A store looked at from outside must not replace the file its holder writes.
    std::filesystem::path path = file_ && !file_->readOnly() ? file_->path() : std::filesystem::path();
    // Goes up whether or not the new file can be made.
    ++resets_;
    return makeFile(path, capacitySectors, fill, &lastError_);
}

// Returns false so that a caller can record the chunk file's error and fail in one statement.
bool LogicalStore::ioFailed() const {
    lastError_ = file_->lastError();
    return false;
}

// The old kind leaves its counter before the new one enters, so uniform to uniform comes out even
// and fill to data adds one data chunk. Fill chunks have no counter. A kind above kUniform is
// taken as data, as in writeInChunk().
void LogicalStore::setChunk(std::uint64_t chunk, Kind kind, std::uint8_t value) {
    std::uint8_t* e = file_->entryForWrite(chunk);
    Kind before = e[0] <= kUniform ? Kind(e[0]) : kData;
    if (before == kData) file_->addCounter(kDataChunks, -1);
    if (before == kUniform) file_->addCounter(kUniformChunks, -1);
    e[0] = kind;
    e[1] = kind == kUniform ? value : 0;
    if (kind == kData) file_->addCounter(kDataChunks, 1);
    if (kind == kUniform) file_->addCounter(kUniformChunks, 1);
}

// Calls f(at, n, done) for each run of the range as the store keeps it: one run, or with a
// fold the pieces between fold boundaries.
template <class F>
bool LogicalStore::foldRuns(std::uint64_t lba, std::uint64_t count, F f) const {
    if (!folds()) return f(lba, count, std::uint64_t(0));
    // With a fold_ of 100, 120 sectors from 250 become 50 sectors at 50 (done 0) and 70 sectors at
    // 0 (done 50). done is also the caller's offset into its buffer, in sectors.
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t at = (lba + done) % fold_, n = std::min(count - done, fold_ - at);
        if (!f(at, n, done)) return false;
        done += n;
    }
    return true;
}

bool LogicalStore::read(std::uint64_t lba, std::uint64_t count, std::uint8_t* out) const {
    // The one range check on this path: readAt() trusts its arguments. It is made on the caller's
    // sectors, before folding.
    if (!inRange(lba, count) || !file_) return false;
    return foldRuns(lba, count, [&](std::uint64_t at, std::uint64_t n, std::uint64_t done) {
        return readAt(at, n, out + done * kSectorSize);
    });
}

bool LogicalStore::write(std::uint64_t lba, std::uint64_t count, const std::uint8_t* data) {
    if (!inRange(lba, count) || !file_) return false;
    return foldRuns(lba, count, [&](std::uint64_t at, std::uint64_t n, std::uint64_t done) {
        return writeAt(at, n, data + done * kSectorSize);
    });
}

bool LogicalStore::readAt(std::uint64_t lba, std::uint64_t count, std::uint8_t* out) const {
    std::uint64_t pos = lba * kSectorSize;
    std::uint64_t left = count * kSectorSize;
    while (left > 0) {
        std::uint64_t chunk = pos / kChunkBytes;
        std::size_t offset = std::size_t(pos % kChunkBytes);
        // Cut at the chunk's end: with 64 KiB chunks, 10 KiB from 60 KiB is read as 4 KiB and then
        // 6 KiB of the next chunk.
        std::size_t n = std::size_t(std::min<std::uint64_t>(left, kChunkBytes - offset));
        const std::uint8_t* e = file_->entry(chunk);
        // The entry decides, not the slot: a fill or uniform chunk may still have old bytes in its
        // slot, so these are made from the value without reading the file.
        if (e[0] == kFill) std::memset(out, fill_, n);
        else if (e[0] == kUniform) std::memset(out, e[1], n);
        else if (!file_->read(chunk, offset, out, n)) return ioFailed();
        out += n;
        pos += n;
        left -= n;
    }
    return true;
}

bool LogicalStore::writeAt(std::uint64_t lba, std::uint64_t count, const std::uint8_t* data) {
    std::uint64_t pos = lba * kSectorSize;
    std::uint64_t left = count * kSectorSize;
    while (left > 0) {
        std::uint64_t chunk = pos / kChunkBytes;
        std::size_t offset = std::size_t(pos % kChunkBytes);
        std::size_t n = std::size_t(std::min<std::uint64_t>(left, kChunkBytes - offset));
        // A failure here leaves the chunks before it written; nothing is rolled back.
        if (!writeInChunk(chunk, offset, data, n)) return false;
        data += n;
        pos += n;
        left -= n;
    }
    return true;
}

bool LogicalStore::writeInChunk(std::uint64_t chunk, std::size_t offset, const std::uint8_t* src, std::size_t n) {
    // Kind and value are copied out at once, because setChunk() below rewrites this entry and the
    // later steps need the state from before.
    const std::uint8_t* e = file_->entry(chunk);
    const Kind kind = e[0] <= kUniform ? Kind(e[0]) : kData;
    const std::uint8_t value = kind == kUniform ? e[1] : fill_;
    const bool uniformSrc = allSame(src, n);
    // The entry alone is enough in two cases: one byte value over the whole chunk, whatever was
    // there, or a piece that repeats the value the chunk already has. Writing 4 KiB of 0xFF into a
    // uniform 0xFF chunk stores no bytes.
    if (uniformSrc && (n == kChunkBytes || (kind != kData && value == src[0]))) {
        // A value equal to the fill is kept as kFill, so it is not counted as uniform.
        setChunk(chunk, src[0] == fill_ ? kFill : kUniform, src[0]);
        // Only a data chunk has bytes to give up, and the entry has stopped pointing to them by
        // now.
        if (kind == kData) file_->discard(chunk, 1);
        return true;
    }
    // A write of the whole chunk skips this, as it leaves no old byte to preserve.
    if (kind != kData && n < kChunkBytes) {
        // The chunk gets bytes of its own: its value first, around the part written. The
        // slot may still hold bytes of an earlier life, so even a zero value is written.
        if (value == 0) {
            if (!file_->zero(chunk)) return ioFailed();
        } else {
            std::vector<std::uint8_t> whole(kChunkBytes, value);
            if (!file_->write(chunk, 0, whole.data(), whole.size())) return ioFailed();
        }
    }
    if (!file_->write(chunk, offset, src, n)) return ioFailed();
    // The entry changes after the bytes are in place: if the write above fails, the chunk still
    // reads as its old value.
    if (kind != kData) setChunk(chunk, kData, 0);
    // A mixed piece cannot make the chunk uniform, so the costly read of the whole chunk is kept
    // for pieces of one value.
    if (uniformSrc) {
        // A pattern written in pieces: the chunk collapses once it has become uniform.
        std::vector<std::uint8_t> whole(kChunkBytes);
        if (!file_->read(chunk, 0, whole.data(), whole.size())) return ioFailed();
        if (allSame(whole.data(), whole.size())) {
            setChunk(chunk, whole[0] == fill_ ? kFill : kUniform, whole[0]);
            file_->discard(chunk, 1);
        }
    }
    return true;
}

bool LogicalStore::exportImage(const std::filesystem::path& path, std::uint64_t first, std::uint64_t count,
                               std::string* error) const {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (!inRange(first, count)) return fail("sectors " + std::to_string(first) + "+" + std::to_string(count) + " leave the store");
    // Made in its folder by descriptor, exclusively: whatever stood at its name (one a killed
    // export left, or a link or FIFO someone put there) goes first and is never written through.
    std::string located;
    const platform::FileAt at = platform::locateFile(path, &located);
    if (!at) return fail("cannot create " + path.string() + ": " + located);
    const std::string part = at.name + ".part";
    const std::filesystem::path tmp = at.folder.pathOf(part);
    // The result is ignored because usually nothing is there; if the name is taken again before
    // the next line, O_EXCL makes the open fail.
    at.folder.unlink(part);
    platform::Descriptor file = at.folder.openFile(part, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!file) return fail("cannot create " + tmp.string() + ": " + std::strerror(errno));
    const int fd = file.get();
    if (!platform::keepWhoMayUse(fd, at.folder, at.name)) {
        const std::string failed = "cannot set the mode of " + tmp.string() + ": " + std::strerror(errno);
        file.close();
        at.folder.unlink(part);
        return fail(failed);
    }
    std::vector<std::uint8_t> buffer(kChunkBytes);
    std::string why;
    for (std::uint64_t done = 0; done < count && why.empty();) {
        // Whole chunks of the store where possible, so each piece is one entry's kind.
        std::uint64_t lba = first + done;
        // A start in the middle of a chunk gives a short first piece, and the pieces after it
        // begin on chunk boundaries.
        std::uint64_t n = std::min<std::uint64_t>(count - done, kChunkSectors - lba % kChunkSectors);
        std::size_t bytes = std::size_t(n * kSectorSize);
        // Pieces of zeros are not written: they stay holes, which read as zeros and take no space.
        if (!read(lba, n, buffer.data())) why = "cannot read the store: " + lastError_;
        else if (!allSame(buffer.data(), bytes) || buffer[0] != 0) {
            const std::uint8_t* p = buffer.data();
            // Counted from first, not from the store's start, so the image begins at byte 0. This
            // at hides the folder's within the block.
            std::uint64_t at = done * kSectorSize;
            for (std::size_t left = bytes; left > 0 && why.empty();) {
                ssize_t w = ::pwrite(fd, p, left, off_t(at));
                if (w < 0 && errno == EINTR) continue;
                // A result of 0 counts as an error too, or the loop could go on without progress.
                if (w <= 0) {
                    why = "cannot write " + tmp.string() + ": " + std::strerror(errno);
                } else {
                    p += w;
                    at += std::uint64_t(w);
                    left -= std::size_t(w);
                }
            }
        }
        done += n;
    }
    // Gives the image its full length, which it would lack when its last pieces are holes.
    if (why.empty() && ::ftruncate(fd, off_t(count * kSectorSize)) != 0) why = "cannot size " + tmp.string() + ": " + std::strerror(errno);
    // close() stands first in the condition so that it runs after an error too; its own failure is
    // reported only if there was none before.
    if (!file.close() && why.empty()) why = "cannot write " + tmp.string() + ": " + std::strerror(errno);
    if (why.empty() && !at.folder.rename(part, at.folder, at.name))
        why = "cannot create " + path.string() + ": " + std::strerror(errno);
    if (!why.empty()) {
        at.folder.unlink(part);
        return fail(why);
    }
    return true;
}

std::size_t LogicalStore::dataChunks() const { return file_ ? std::size_t(file_->counter(kDataChunks)) : 0; }

std::size_t LogicalStore::uniformChunks() const { return file_ ? std::size_t(file_->counter(kUniformChunks)) : 0; }

// A store without a file has nothing to write out and reports success.
bool LogicalStore::flush(std::string* error) { return !file_ || file_->flush(error); }

// The earlier format held the whole store in one image: capacity, fill, then (index, kind,
// value or 64 KiB) per chunk, and a CRC. It becomes a chunk file beside it, renamed over it
// once complete, so a crash on the way leaves the old image.
bool LogicalStore::convertLegacyFile(const std::filesystem::path& path, std::string* error) {
    auto data = readFile(path, error);
    if (!data) return false;
    BinaryReader r(*data, kLegacyMagic, "logical store image");
    std::uint64_t capacity = r.u64();
    std::uint8_t fill = r.u8();
    std::uint64_t n = r.u64();
    // The same rounding as in storeLayout(), so an index below this limit has a slot in the new
    // file.
    std::uint64_t chunkLimit = (capacity + kChunkSectors - 1) / kChunkSectors;
    if (r.ok() && n > chunkLimit) r.fail("more chunks than the capacity holds");
    LogicalStore s;
    std::filesystem::path tmp = path;
    tmp += ".converted";
    std::string e;
    // Errors from the new store are put into the reader as well, so r.ok() alone guards the steps
    // that follow and one place cleans up. Chunks the image does not list keep the fill.
    if (r.ok() && !s.makeFile(tmp, capacity, fill, &e)) r.fail(e);
    std::vector<std::uint8_t> bytes(kChunkBytes);
    for (std::uint64_t i = 0; r.ok() && i < n; ++i) {
        std::uint64_t index = r.u64();
        std::uint8_t kind = r.u8();
        if (!r.ok()) break;
        if (index >= chunkLimit) {
            r.fail("chunk beyond the capacity");
            break;
        }
        // Kind 0 is followed by one byte, spread over the chunk here and collapsed again by
        // writeInChunk(); kind 1 is followed by the chunk's bytes.
        if (kind == 0) {
            std::fill(bytes.begin(), bytes.end(), r.u8());
        } else if (kind != 1 || !r.bytes(bytes.data(), bytes.size())) {
            r.fail("unknown chunk kind");
            break;
        }
        if (r.ok() && !s.writeInChunk(index, 0, bytes.data(), bytes.size())) r.fail(s.lastError_);
    }
    if (r.ok() && !r.atEnd()) r.fail("trailing bytes");
    // Flushed before it takes over the name, so that the old image is not replaced by a file still
    // being written out.
    if (r.ok() && (!s.flush(&e) || !s.file_->renameTo(path, &e))) r.fail(e);
    if (!r.ok()) {
        platform::unlinkAt(tmp);
        if (error) *error = path.string() + ": " + r.error();
        return false;
    }
    return true;
}

}  // namespace sim
