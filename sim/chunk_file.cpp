/*
 * Fixed-size slots of bytes are kept in one file together with an entry table, a group table and a
 * few counters. Header and tables are reached through a memory mapping, slot data through pread
 * and pwrite on the descriptor. An image is created or opened, changed, and then committed: commit
 * puts the counters into the mapping and releases discarded slots, and flush also syncs the file.
 * Table changes are in the mapping at once, while counters and discards wait for the commit. An
 * empty path marks an image in memory, which needs neither sync nor locks.
 */
#include "sim/chunk_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/folder_handle.h"
#include "platform/shared_files.h"
#include "sim/binary_io.h"
#include "sim/bytes.h"
#include "sim/ini_file.h"

namespace sim {
namespace {
constexpr char kMagic[8] = {'C', 'V', 'C', 'H', 'U', 'N', 'K', '1'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderBytes = 4096;
constexpr std::size_t kLayoutBytes = 112;  // CRC at 112
// Two copies at fixed places in the header, written in turn by writeCounters, so that one stays
// whole while the other is being replaced.
constexpr std::size_t kCounterCopy[2] = {1024, 2048};
// A sequence number of 8 bytes, then 8 bytes for each counter.
constexpr std::size_t kCounterBytes = 8 + 8 * ChunkFile::kCounters;  // CRC after
constexpr std::uint32_t kMaxSlotBytes = 16u << 20;
constexpr std::uint64_t kMaxSlots = std::uint64_t(1) << 40;

// Works for any step above 0: 5000 rounded to 4096 gives 8192, and 0 stays 0.
std::uint64_t roundUp(std::uint64_t v, std::uint64_t to) { return (v + to - 1) / to * to; }
// A power of two shares no bit with its predecessor: 8 & 7 is 0, while 12 & 11 is 8 and is
// refused. The limit of 256 is also the size of the scratch item in tableItem, so both must change
// together.
bool tableSizeOk(std::uint32_t n, bool zeroOk) {
    if (n == 0) return zeroOk;
    return n <= 256 && (n & (n - 1)) == 0;
}

std::string errnoText() { return std::strerror(errno); }

// Repeats after short reads and interrupts. True does not prove that the bytes existed, since a
// read past the end gives zeros, so open compares the file size separately.
bool preadAll(int fd, void* out, std::size_t n, std::uint64_t at) {
    auto* p = static_cast<std::uint8_t*>(out);
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, off_t(at));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) {  // past the end (a file cut short since it was opened): zeros
            std::memset(p, 0, n);
            return true;
        }
        p += r;
        at += std::uint64_t(r);
        n -= std::size_t(r);
    }
    return true;
}

// On failure a first part of the data may already be in the file.
bool pwriteAll(int fd, const void* data, std::size_t n, std::uint64_t at) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        ssize_t r = ::pwrite(fd, p, n, off_t(at));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += r;
        at += std::uint64_t(r);
        n -= std::size_t(r);
    }
    return true;
}

// The field offsets here and in open must agree. The checksum comes last because it covers the 112
// bytes before it, magic and version included.
void encodeLayout(const ChunkLayout& l, std::uint8_t* h) {
    std::memset(h, 0, kLayoutBytes + 4);
    std::memcpy(h, kMagic, 8);
    std::memcpy(h + 8, l.kind.data(), 8);
    putLe32(h + 16, kVersion);
    putLe32(h + 20, l.slotBytes);
    putLe64(h + 24, l.slotCount);
    putLe32(h + 32, l.entryBytes);
    putLe32(h + 36, l.groupBytes);
    putLe64(h + 40, l.groupCount);
    for (std::size_t i = 0; i < l.params.size(); ++i) putLe64(h + 48 + 8 * i, l.params[i]);
    putLe32(h + kLayoutBytes, crc32(h, kLayoutBytes));
}

// An empty answer means the layout is usable. Both creation and open ask it, so the offsets are
// computed only from sizes within these limits.
std::string checkLayout(const ChunkLayout& l) {
    if (l.slotBytes == 0 || l.slotBytes > kMaxSlotBytes) return "slot size out of range";
    if (l.slotCount > kMaxSlots || l.groupCount > kMaxSlots) return "slot or group count out of range";
    if (!tableSizeOk(l.entryBytes, false) || !tableSizeOk(l.groupBytes, l.groupCount == 0))
        return "entry or group size is not a power of two up to 256";
    return {};
}
}  // namespace

// Names are padded with zeros or cut to eight characters, so two that agree in the first eight
// count as the same kind.
std::array<char, 8> ChunkLayout::kindOf(const char* name) {
    std::array<char, 8> k{};
    for (std::size_t i = 0; i < k.size() && name[i]; ++i) k[i] = name[i];
    return k;
}

// Takes over the descriptor, which the destructor closes. Nothing is mapped yet, because that can
// fail and needs the file to have its full length first.
ChunkFile::ChunkFile(int fd, std::filesystem::path path, const ChunkLayout& layout, bool readOnly)
    : fd_(fd), path_(std::move(path)), layout_(layout), readOnly_(readOnly) {
    computeOffsets();
}

// Does not commit: counters set and slots discarded since the last commit are lost, while table
// changes made through a shared mapping remain.
ChunkFile::~ChunkFile() {
    if (map_) ::munmap(map_, dataOffset_);
    if (fd_ >= 0) ::close(fd_);
}

// Covers the header and both tables but no slot data. The file must already reach dataOffset_,
// since touching a mapped page beyond the end of a file raises a signal.
bool ChunkFile::mapTables(std::string* error) {
    // Shared: every change is in the file's pages at once. Read-only: private copy-on-write,
    // so a look from outside can run the model without writing the file.
    void* m = ::mmap(nullptr, dataOffset_, PROT_READ | PROT_WRITE, readOnly_ ? MAP_PRIVATE : MAP_SHARED, fd_, 0);
    if (m == MAP_FAILED) return fail("cannot map", error);
    map_ = static_cast<std::uint8_t*>(m);
    // Tables are touched here and there: read-ahead around each fault only costs.
    (void)::madvise(map_, dataOffset_, MADV_RANDOM);
    return true;
}

// The order in the file is header, entries, groups, slot data, with each table padded to whole
// kTablePage units. A table without items takes no room, so the next part starts at the same
// offset.
void ChunkFile::computeOffsets() {
    entryOffset_ = kHeaderBytes;
    groupOffset_ = entryOffset_ + roundUp(layout_.slotCount * layout_.entryBytes, kTablePage);
    dataOffset_ = groupOffset_ + roundUp(layout_.groupCount * layout_.groupBytes, kTablePage);
    fileSize_ = dataOffset_ + layout_.slotCount * layout_.slotBytes;
}

// Adds the text of errno, so it must be called before anything else can change errno. It returns
// false so that callers can return its result directly.
bool ChunkFile::fail(const std::string& what, std::string* error) {
    lastError_ = what + " " + (path_.empty() ? std::string("(memory image)") : path_.string()) + ": " + errnoText();
    if (error) *error = lastError_;
    return false;
}

std::unique_ptr<ChunkFile> ChunkFile::createOn(int fd, std::filesystem::path path, const ChunkLayout& layout,
                                               std::string* error) {
    // From here the object owns fd, and every early return below closes it.
    std::unique_ptr<ChunkFile> f(new ChunkFile(fd, std::move(path), layout));
    std::uint8_t header[kHeaderBytes] = {};
    encodeLayout(layout, header);
    // Extending the file makes the tables and slots read as zeros without writing them, and it
    // must come before the mapping.
    if (!pwriteAll(fd, header, sizeof header, 0) || ::ftruncate(fd, off_t(f->fileSize_)) != 0) {
        f->fail("cannot write", error);
        return nullptr;
    }
    if (!f->mapTables(error)) return nullptr;
    // Set by hand because writeCounters does nothing for clean counters, and open refuses an image
    // in which neither copy is valid.
    f->countersDirty_ = true;
    f->writeCounters();
    if (!f->path_.empty() && ::fdatasync(fd) != 0) {
        f->fail("cannot sync", error);
        return nullptr;
    }
    return f;
}

// The image is built complete under a temporary name and then renamed, so the final path never
// shows a half-made file. On failure the temporary name is removed again.
std::unique_ptr<ChunkFile> ChunkFile::create(const std::filesystem::path& path, const ChunkLayout& layout,
                                             std::string* error) {
    if (auto why = checkLayout(layout); !why.empty()) {
        if (error) *error = path.string() + ": " + why;
        return nullptr;
    }
    // Made in its folder by descriptor (makeTemporary): the line's folders may be a group's.
    std::string why;
    const platform::FileAt at = platform::locateFile(path, &why);
    if (!at) {
        if (error) *error = "cannot create " + path.string() + ": " + why;
        return nullptr;
    }
    std::string name;
    platform::Descriptor fd = makeTemporary(at, "new", O_RDWR, &name);
    const std::filesystem::path tmp = at.folder.pathOf(name);
    if (!fd) {
        if (error) *error = "cannot create " + tmp.string() + ": " + errnoText();
        return nullptr;
    }
    // release hands the descriptor over to createOn, which also closes it when it fails.
    auto f = createOn(fd.release(), tmp, layout, error);
    if (!f || !f->renameTo(path, error)) {
        at.folder.unlink(name);
        return nullptr;
    }
    return f;
}

std::unique_ptr<ChunkFile> ChunkFile::createAnonymous(const ChunkLayout& layout, std::string* error) {
    if (auto why = checkLayout(layout); !why.empty()) {
        if (error) *error = why;
        return nullptr;
    }
    // The empty path passed on below makes discards take effect at once and turns syncs and turns
    // into no-ops.
    int fd = ::memfd_create("corvane-sim-image", MFD_CLOEXEC);
    if (fd < 0) {
        if (error) *error = "cannot create a memory image: " + errnoText();
        return nullptr;
    }
    return createOn(fd, {}, layout, error);
}

std::unique_ptr<ChunkFile> ChunkFile::open(const std::filesystem::path& path, const char* kind, std::string* error,
                                           bool readOnly) {
    auto refuse = [&](const std::string& why) -> std::unique_ptr<ChunkFile> {
        if (error) *error = path.string() + ": " + why;
        return nullptr;
    };
    // Never through a link another user of the line's folder put there, never a FIFO.
    std::string refused;
    const int fd = platform::openFileAt(path, readOnly ? O_RDONLY : O_RDWR, 0, &refused).release();
    if (fd < 0) {
        if (error) *error = refused;
        return nullptr;
    }
    // Used until the ChunkFile exists. After that the object closes the descriptor, and plain
    // refuse must be used to avoid closing it twice.
    auto closeAndRefuse = [&](const std::string& why) {
        ::close(fd);
        return refuse(why);
    };
    std::uint8_t h[kHeaderBytes] = {};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return closeAndRefuse("cannot read: " + errnoText());
    if (!S_ISREG(st.st_mode)) return closeAndRefuse("not a regular file");
    if (!preadAll(fd, h, sizeof h, 0)) return closeAndRefuse("cannot read: " + errnoText());
    // The size is tested as well, because preadAll fills the missing part of a short file with
    // zeros.
    if (std::uint64_t(st.st_size) < kHeaderBytes || std::memcmp(h, kMagic, 8) != 0)
        return closeAndRefuse("not a chunked device image (bad header)");
    // Checked before any other field is used, so that a damaged header is reported as damage and
    // not as a wrong kind or version.
    if (le32(h + kLayoutBytes) != crc32(h, kLayoutBytes)) return closeAndRefuse("header checksum mismatch (file damaged)");
    ChunkLayout l;
    std::memcpy(l.kind.data(), h + 8, 8);
    if (l.kind != ChunkLayout::kindOf(kind)) return closeAndRefuse("holds another kind of image");
    if (le32(h + 16) != kVersion) return closeAndRefuse("image version " + std::to_string(le32(h + 16)) + " is not known");
    l.slotBytes = le32(h + 20);
    l.slotCount = le64(h + 24);
    l.entryBytes = le32(h + 32);
    l.groupBytes = le32(h + 36);
    l.groupCount = le64(h + 40);
    for (std::size_t i = 0; i < l.params.size(); ++i) l.params[i] = le64(h + 48 + 8 * i);
    if (auto why = checkLayout(l); !why.empty()) return closeAndRefuse(why);
    std::unique_ptr<ChunkFile> f(new ChunkFile(fd, path, l, readOnly));
    // Mapping a shorter file would leave tables without backing. A longer file is accepted.
    if (std::uint64_t(st.st_size) < f->fileSize_)
        return refuse("cut short (" + std::to_string(st.st_size) + " of " + std::to_string(f->fileSize_) + " bytes)");
    bool found = false;
    // Of the copies with a right checksum the higher sequence wins: with 7 and 8 it is 8, and if 8
    // was torn the image opens with the counters of 7.
    for (std::size_t c : kCounterCopy) {
        const std::uint8_t* p = h + c;
        if (le32(p + kCounterBytes) != crc32(p, kCounterBytes)) continue;
        std::uint64_t seq = le64(p);
        if (found && seq <= f->counterSequence_) continue;
        found = true;
        f->counterSequence_ = seq;
        for (std::size_t i = 0; i < kCounters; ++i) f->counters_[i] = le64(p + 8 + 8 * i);
    }
    if (!found) return refuse("both counter copies damaged");
    std::string why;
    if (!f->mapTables(&why)) return refuse(why);
    return f;
}

// Setting the same value leaves the image clean, so a commit may have nothing to do. The new value
// reaches the mapping only with the next commit.
void ChunkFile::setCounter(std::size_t i, std::uint64_t value) {
    if (counters_[i] == value) return;
    counters_[i] = value;
    countersDirty_ = dirty_ = true;
}

// The base tells which table is meant and so which count limits the index. The pointer goes
// straight into the mapping, and forWrite only marks the image dirty for the next commit.
std::uint8_t* ChunkFile::tableItem(std::uint64_t base, std::uint64_t index, std::uint32_t size, bool forWrite) {
    std::uint64_t count = base == entryOffset_ ? layout_.slotCount : layout_.groupCount;
    if (index >= count || size == 0) {
        // A caller's range fault: answer a scratch item rather than touch another.
        static thread_local std::uint8_t scratch[256];
        // Cleared on each fault, so earlier stray writes are not read back. The item is shared
        // within a thread and holds only until the next fault; what is written to it never reaches
        // the file.
        std::memset(scratch, 0, sizeof scratch);
        lastError_ = "table index out of range";
        return scratch;
    }
    if (forWrite) dirty_ = true;
    return map_ + base + index * size;
}

bool ChunkFile::read(std::uint64_t slot, std::size_t offset, void* out, std::size_t n) {
    // Compares n with the room left instead of adding offset and n, which could overflow. In a
    // slot of 4096 bytes, offset 4000 allows 96 bytes and no more.
    if (slot >= layout_.slotCount || offset > layout_.slotBytes || n > layout_.slotBytes - offset) {
        lastError_ = "slot range out of the image";
        return false;
    }
    if (!preadAll(fd_, out, n, dataOffset_ + slot * layout_.slotBytes + offset)) return fail("cannot read", nullptr);
    return true;
}

bool ChunkFile::write(std::uint64_t slot, std::size_t offset, const void* data, std::size_t n) {
    if (slot >= layout_.slotCount || offset > layout_.slotBytes || n > layout_.slotBytes - offset) {
        lastError_ = "slot range out of the image";
        return false;
    }
    if (readOnly_) {
        lastError_ = "cannot write " + path_.string() + ": opened to look at it only";
        return false;
    }
    // Set before the write, because even a failed one may have changed part of the slot.
    dirty_ = true;
    if (!pwriteAll(fd_, data, n, dataOffset_ + slot * layout_.slotBytes + offset)) return fail("cannot write", nullptr);
    return true;
}

bool ChunkFile::zero(std::uint64_t slot) {
    if (slot >= layout_.slotCount || readOnly_) return false;
    dirty_ = true;
    std::uint64_t at = dataOffset_ + slot * layout_.slotBytes;
    // A punched hole reads as zeros and frees the disk space. Where the file system cannot do
    // this, zeros are written instead, with the same result for readers.
    if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(at), off_t(layout_.slotBytes)) == 0) return true;
    std::vector<std::uint8_t> zeros(layout_.slotBytes, 0);
    if (!pwriteAll(fd_, zeros.data(), zeros.size(), at)) return fail("cannot write", nullptr);
    return true;
}

void ChunkFile::discard(std::uint64_t firstSlot, std::uint64_t count) {
    if (count == 0 || readOnly_) return;
    if (path_.empty()) {  // nothing to survive a crash: give the bytes back now
        giveBack(firstSlot, count);
        return;
    }
    dirty_ = true;
    // Only the last range is extended: slots 10 to 14 followed by 15 to 17 become one range of
    // eight. Other ranges stay separate and are handled one by one at the commit.
    if (!discarded_.empty() && discarded_.back().first + discarded_.back().second == firstSlot) {
        discarded_.back().second += count;
        return;
    }
    discarded_.emplace_back(firstSlot, count);
}

// Punches the longest runs it can and leaves out slots whose entry says they hold bytes, such as
// one written again after its discard. For slots 10 to 14 with 12 in use, it releases 10 to 11 and
// 13 to 14. A failed punch is ignored, as it only leaves the space occupied.
void ChunkFile::giveBack(std::uint64_t first, std::uint64_t count) {
    std::uint64_t runStart = 0, runLength = 0;
    auto punch = [&] {
        if (runLength == 0) return;
        (void)::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(dataOffset_ + runStart * layout_.slotBytes),
                          off_t(runLength * layout_.slotBytes));
        runLength = 0;
    };
    for (std::uint64_t s = first; s < first + count && s < layout_.slotCount; ++s) {
        if (holdsBytes_ && holdsBytes_(entry(s))) {
            punch();
            continue;
        }
        if (runLength == 0) runStart = s;
        ++runLength;
    }
    punch();
}

void ChunkFile::writeCounters() {
    if (!countersDirty_ || readOnly_) return;
    std::uint8_t c[kCounterBytes + 4] = {};
    // The sequence number also chooses the place: 7 goes to offset 2048 and 8 to offset 1024.
    std::uint64_t seq = counterSequence_ + 1;
    putLe64(c, seq);
    for (std::size_t i = 0; i < kCounters; ++i) putLe64(c + 8 + 8 * i, counters_[i]);
    putLe32(c + kCounterBytes, crc32(c, kCounterBytes));
    // The other copy still holds the last good counters if this write is torn.
    std::memcpy(map_ + kCounterCopy[seq % 2], c, sizeof c);
    counterSequence_ = seq;
    countersDirty_ = false;
}

// Takes over counters that another holder of the same file has committed through the shared
// mapping. It declines while own counters are waiting, which would otherwise be overwritten, and
// for a private mapping.
bool ChunkFile::followCommits() {
    if (readOnly_ || countersDirty_) return false;
    bool taken = false;
    for (std::size_t c : kCounterCopy) {
        const std::uint8_t* p = map_ + c;
        // A copy caught in the middle of being written fails its checksum and is skipped. As
        // counterSequence_ moves along in the loop, the second copy is taken only if it is newer
        // than the first.
        if (le64(p) <= counterSequence_ || le32(p + kCounterBytes) != crc32(p, kCounterBytes)) continue;
        counterSequence_ = le64(p);
        for (std::size_t i = 0; i < kCounters; ++i) counters_[i] = le64(p + 8 + 8 * i);
        taken = true;
    }
    return taken;
}

// Device and inode together identify a file, so this notices that the path now names another one
// while the old one is still held open. A path that names nothing answers false.
bool ChunkFile::replacedAtPath() const {
    struct stat held {};
    if (path_.empty() || ::fstat(fd_, &held) != 0) return false;
    const auto named = platform::statAt(path_);
    return named && S_ISREG(named->st_mode) && (held.st_dev != named->st_dev || held.st_ino != named->st_ino);
}

bool ChunkFile::commit(std::string* /*error*/) {
    // Leaves unsynced_ as it is, so a flush after an earlier commit still syncs.
    if (!dirty_ || readOnly_) return true;
    writeCounters();
    // Entries are in the file now: a slot whose entry says it holds no bytes can lose them.
    for (const auto& [first, count] : discarded_) giveBack(first, count);
    discarded_.clear();
    dirty_ = false;
    // After a commit the changes are in the file for other processes, but they are not certain to
    // survive a power loss until flush.
    unsynced_ = !path_.empty();
    return true;
}

bool ChunkFile::flush(std::string* error) {
    if (!commit(error)) return false;
    if (!unsynced_) return true;
    // The pages changed through the mapping are the file's dirty pages: the sync takes them.
    if (::fdatasync(fd_) != 0) return fail("cannot sync", error);
    // Cleared only after a successful sync, so a failed flush is tried again by the next one.
    unsynced_ = false;
    return true;
}

void ChunkFile::takeTurn() {
    if (path_.empty() || readOnly_) return;
    // Waits for the lock and starts again when a signal interrupts the wait. The lock is advisory:
    // it holds back only those who also take a turn.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

void ChunkFile::endTurn() {
    if (path_.empty() || readOnly_) return;
    ::flock(fd_, LOCK_UN);
}

bool ChunkFile::renameTo(const std::filesystem::path& path, std::string* error) {
    // A store made anew (a format, an erase, an import) keeps who may use the one it replaces (a
    // line's group goes on writing it).
    // Both names in their folders opened by descriptor: the line's folders may be a group's.
    const platform::FileAt from = platform::locateFile(path_), to = platform::locateFile(path);
    if (!from || !to) return fail("cannot rename " + path_.string() + " to " + path.string() + ";", error);
    // Done before the rename, so the new file never appears under the final name with the wrong
    // access.
    if (fd_ >= 0 && !platform::keepWhoMayUse(fd_, to.folder, to.name))
        return fail("cannot set the mode of " + path_.string() + ";", error);
    if (!from.folder.rename(from.name, to.folder, to.name))
        return fail("cannot rename " + path_.string() + " to " + path.string() + ";", error);
    // Changed only after the rename succeeded; until then errors and later calls still use the
    // temporary name.
    path_ = path;
    return true;
}

}  // namespace sim
