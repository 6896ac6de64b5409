/*
 * Models NAND flash whose pages, block records and counters live in a ChunkFile. The constructor
 * starts with an anonymous file, which createFile or openFile replaces. An address passes valid(),
 * then blockIndex or pageIndex turns it into the number of a block's group record or a page's
 * entry and slot. program writes bytes before the entry that names them, while erase clears
 * entries before it discards bytes. Faults taken from the profile (factory bad blocks, failing
 * programs, weak and transient pages) stay in memory, whereas grown bad blocks and injected ECC
 * counts are kept in the file.
 */
#include "sim/nand_model.h"

#include <algorithm>
#include <cstring>

#include "platform/folder_handle.h"
#include "sim/binary_io.h"
#include "sim/bytes.h"
#include "sim/ini_file.h"

namespace sim {
namespace {
// openFile compares the start of an image with these eight bytes to decide whether it must be
// converted before it is opened.
constexpr char kLegacyMagic[8] = {'C', 'V', 'N', 'A', 'N', 'D', '0', '1'};

// A page's entry and a block's group record in the image.
constexpr std::uint32_t kPresent = 1, kSpareSet = 2, kEccInjected = 4;
// Byte offsets within a 32-byte entry: flags and ECC count take 32 bits each, the sector mask and
// the note 64 bits each, so the fields end at byte 24.
constexpr std::size_t kEntryFlags = 0, kEntryEcc = 4, kEntrySectors = 8, kEntryNote = 16;
// kMayHoldPages: a page of the block was programmed or given a note since its last erase, so the
// erase must visit its pages; a block without it is erased by its group record alone.
constexpr std::uint32_t kGrownBad = 1, kMayHoldPages = 2;
// Four 32-bit fields that fill the 16-byte group record completely; another field would need a
// larger groupBytes, and openFile refuses images whose groupBytes differ.
constexpr std::size_t kGroupErases = 0, kGroupPrograms = 4, kGroupFlags = 8, kGroupNote = 12;
// kTracksPages is 1 in images whose blocks keep kMayHoldPages; older images lack it and are
// erased page by page.
enum Counter : std::size_t { kErases = 0, kPrograms = 1, kPages = 2, kTracksPages = 3, kStateWrites = 4 };
}  // namespace

// Reads "ce:plane:block", so "0:1:37" gives CE 0, plane 1, block 37. The text is not checked
// against any geometry; that is left to NandModel::valid().
std::optional<BlockAddress> parseBlockAddress(const std::string& text) {
    auto f = splitList(text, ':');
    if (f.size() != 3) return std::nullopt;
    std::optional<std::uint64_t> v[3] = {parseUInt(f[0]), parseUInt(f[1]), parseUInt(f[2])};
    // The limit is the largest 32-bit int, so the casts below cannot turn a large number negative.
    for (const auto& x : v)
        if (!x || *x > 0x7FFFFFFF) return std::nullopt;
    return BlockAddress{int(*v[0]), int(*v[1]), int(*v[2])};
}

// Gives the form parseBlockAddress reads back.
std::string formatBlockAddress(const BlockAddress& b) {
    return std::to_string(b.ce) + ":" + std::to_string(b.plane) + ":" + std::to_string(b.block);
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
        // At least one CE is kept, as an empty list would give layout() zero groups and zero
        // slots.
        if (ces_.empty()) ces_.push_back(0);
    } else {
        ces_ = p.ces;
    }
    // Example with 2 planes of 1024 blocks: flat block 5000 lies in plane-sized run 4 (5000 /
    // 1024), so it becomes CE 2 (4 / 2), plane 0 (4 % 2), block 904 (5000 % 1024). Numbers below
    // 1024 already name a block of CE 0, plane 0 and stay as they are.
    const bool flatNumbers = p.family == Family::C16 || p.family == Family::C26;
    for (const auto& b : p.badBlocks) {
        BlockAddress a{b.ce, b.plane, b.block};
        // These families name blocks by one flat number across their chips (CE 0's first).
        if (flatNumbers && b.ce == 0 && b.plane == 0 && b.block >= blocksPerPlane_)
            a = {b.block / blocksPerPlane_ / planes_, (b.block / blocksPerPlane_) % planes_, b.block % blocksPerPlane_};
        // Zero means bad from the start; any other value is the erase count at which erase() turns
        // the block bad.
        if (b.growAtErase == 0) factoryBad_.insert(a);
        else growAt_[a] = b.growAtErase;
    }
    weak_ = p.weakPages;
    // Failing and transient pages are looked up by the packed page key, so program() and
    // consumeTransientFailure() need no search through the profile's lists.
    for (const auto& f : p.programFailPages) programFail_.insert(key(f.ce, f.plane, f.block, f.page));
    for (const auto& t : p.transientPages) transient_[key(t.ce, t.plane, t.block, t.page)] = t.count;
    std::string error;
    // layout() takes its group count from ces_, so the CE list has to be filled before this call.
    auto f = ChunkFile::createAnonymous(layout(), &error);
    if (f) {
        adoptFile(std::move(f));
        tracksPages_ = true;  // blank: no block holds a page yet
    } else {
        lastError_ = error;
    }
}

NandModel::NandModel(NandModel&&) noexcept = default;
NandModel::~NandModel() = default;

// Describes the image: one group per block, one slot and entry per page. A slot holds the page's
// sectors followed by its spare bytes. openFile compares these sizes and params with those of the
// image, so a change here makes existing images unopenable.
ChunkLayout NandModel::layout() const {
    ChunkLayout l;
    l.kind = ChunkLayout::kindOf(kKind);
    l.slotBytes = std::uint32_t(std::size_t(sectorsPerPage_) * kSectorSize + spareBytesPerPage_);
    l.groupCount = std::uint64_t(ces_.size()) * std::uint64_t(planes_) * std::uint64_t(blocksPerPlane_);
    l.slotCount = l.groupCount * std::uint64_t(pagesPerBlock_);
    l.entryBytes = 32;
    l.groupBytes = 16;
    l.params = {ces_.size(), std::uint64_t(planes_), std::uint64_t(blocksPerPlane_), std::uint64_t(pagesPerBlock_),
                std::uint64_t(sectorsPerPage_), spareBytesPerPage_, 0, 0};
    return l;
}

// The constructor, createFile and openFile all install their file through here, so each gets the
// same rule: an entry has slot bytes only when kPresent is set. A page with just a note or an
// injected ECC count has none.
void NandModel::adoptFile(std::unique_ptr<ChunkFile> file) {
    file_ = std::move(file);
    file_->setHoldsBytes([](const std::uint8_t* e) { return (le32(e + kEntryFlags) & kPresent) != 0; });
}

// The model keeps its current file when creation fails, since the new one is adopted only
// afterwards.
bool NandModel::createFile(const std::filesystem::path& path, std::string* error) {
    auto f = ChunkFile::create(path, layout(), error);
    if (!f) return false;
    adoptFile(std::move(f));
    // A new image holds no pages, so the promise that every block with pages is marked is true
    // from the start. Storing it lets a later openFile use the short erase.
    file_->setCounter(kTracksPages, 1);
    tracksPages_ = true;
    return true;
}

bool NandModel::openFile(const std::filesystem::path& path, std::string* error, bool readOnly) {
    // Conversion replaces the image at the same path, so the open below finds a chunk file either
    // way.
    if (fileStartsWith(path, kLegacyMagic) && !convertLegacyFile(path, error)) return false;
    auto f = ChunkFile::open(path, kKind, error, readOnly);
    if (!f) return false;
    // The slot size alone is not enough: the same page size can come with other counts of CEs,
    // planes or blocks, and the index arithmetic would then reach the wrong records. A mismatch
    // leaves the current file in place.
    auto want = layout();
    if (f->layout().slotBytes != want.slotBytes || f->layout().params != want.params ||
        f->layout().entryBytes != want.entryBytes || f->layout().groupBytes != want.groupBytes) {
        if (error) *error = path.string() + ": page geometry differs from the profile";
        return false;
    }
    adoptFile(std::move(f));
    // Without the stored mark, a block lacking kMayHoldPages may still hold pages, so erase() must
    // not trust the flag's absence.
    tracksPages_ = file_->counter(kTracksPages) == 1;
    return true;
}

bool NandModel::flush(std::string* error) { return !file_ || file_->flush(error); }

void NandModel::noteStateWritten() {
    if (file_) file_->addCounter(kStateWrites, 1);
}

// Gives the position in ces_, not the CE number: with CEs 0 and 2, CE 2 has index 1. An unknown CE
// yields ces_.size(), which leads past the last group, so callers check valid() first or walk ces_
// itself.
int NandModel::ceIndex(int ce) const {
    return int(std::find(ces_.begin(), ces_.end(), ce) - ces_.begin());
}

// Blocks are numbered by CE, then plane, then block. With 2 planes of 1024 blocks, CE index 1,
// plane 1, block 5 is (1 * 2 + 1) * 1024 + 5 = 3077.
std::uint64_t NandModel::blockIndex(const BlockAddress& b) const {
    return (std::uint64_t(ceIndex(b.ce)) * std::uint64_t(planes_) + std::uint64_t(b.plane)) * std::uint64_t(blocksPerPlane_) +
           std::uint64_t(b.block);
}

// A block's pages are consecutive, which lets erase() walk and discard them as one range. With 256
// pages per block, page 7 of block index 3077 is slot 787719.
std::uint64_t NandModel::pageIndex(const NandAddress& a) const {
    return blockIndex({a.ce, a.plane, a.block}) * std::uint64_t(pagesPerBlock_) + std::uint64_t(a.page);
}

bool NandModel::hasCe(int ce) const { return std::find(ces_.begin(), ces_.end(), ce) != ces_.end(); }

bool NandModel::valid(const BlockAddress& b) const {
    return hasCe(b.ce) && b.plane >= 0 && b.plane < planes_ && b.block >= 0 && b.block < blocksPerPlane_;
}

bool NandModel::valid(const NandAddress& a) const {
    return valid(BlockAddress{a.ce, a.plane, a.block}) && a.page >= 0 && a.page < pagesPerBlock_;
}

// Needs an address inside the geometry: blockClass tests valid() first, and badBlocks generates
// its addresses from the geometry.
bool NandModel::grownBad(const BlockAddress& b) const {
    return (le32(file_->group(blockIndex(b)) + kGroupFlags) & kGrownBad) != 0;
}

// The factory list comes first, so a block that is also marked grown bad reports FactoryBad. An
// address outside the geometry that is not on that list reports Good, so this does not replace
// valid().
BlockClass NandModel::blockClass(const BlockAddress& b) const {
    if (factoryBad_.count(b)) return BlockClass::FactoryBad;
    if (valid(b) && grownBad(b)) return BlockClass::GrownBad;
    return BlockClass::Good;
}

// Visits the group record of every block; the set merges blocks that are both factory and grown
// bad and returns them in order.
std::vector<BlockAddress> NandModel::badBlocks() const {
    std::set<BlockAddress> all(factoryBad_.begin(), factoryBad_.end());
    for (int ce : ces_)
        for (int plane = 0; plane < planes_; ++plane)
            for (int block = 0; block < blocksPerPlane_; ++block)
                if (grownBad({ce, plane, block})) all.insert({ce, plane, block});
    return {all.begin(), all.end()};
}

// Fails for an invalid address, a bad block or one that turns bad now. An attempt on any valid
// block is counted, even when it fails.
NandModel::EraseResult NandModel::erase(const BlockAddress& b) {
    EraseResult r;
    if (!valid(b)) return r;
    std::uint8_t* g = file_->groupForWrite(blockIndex(b));
    std::uint32_t erases = le32(g + kGroupErases) + 1;
    putLe32(g + kGroupErases, erases);
    file_->addCounter(kErases, 1);
    if (blockClass(b) != BlockClass::Good) return r;  // content stays as it was
    // The count already includes this erase: with a threshold of 3, two erases succeed and the
    // third marks the block bad, leaving its pages as they were.
    if (auto grow = growAt_.find(b); grow != growAt_.end() && erases >= grow->second) {
        putLe32(g + kGroupFlags, le32(g + kGroupFlags) | kGrownBad);
        r.becameBad = true;
        return r;
    }
    // An unmarked block has neither pages nor notes to clear, so the loop over its entries is
    // skipped. Injected ECC counts may exist there, but they outlive an erase anyway.
    if (tracksPages_ && !(le32(g + kGroupFlags) & kMayHoldPages)) {
        r.ok = true;
        return r;
    }
    std::uint64_t first = blockIndex(b) * std::uint64_t(pagesPerBlock_);
    for (int page = 0; page < pagesPerBlock_; ++page) {
        const std::uint8_t* e = file_->entry(first + std::uint64_t(page));
        std::uint32_t flags = le32(e + kEntryFlags);
        // Entries with nothing to clear are passed over before entryForWrite is called on them.
        if (!(flags & kPresent) && le64(e + kEntryNote) == 0) continue;
        std::uint8_t* w = file_->entryForWrite(first + std::uint64_t(page));
        // Balances the increment program() makes when a page first becomes present.
        if (flags & kPresent) file_->addCounter(kPages, -1);
        // The injected ECC count belongs to the page's cells, not its content: it stays.
        putLe32(w + kEntryFlags, flags & kEccInjected);
        putLe64(w + kEntrySectors, 0);
        putLe64(w + kEntryNote, 0);
    }
    // Only once no entry names a page: a kill inside the loop leaves the mark, so the next
    // erase visits the pages this one did not reach.
    if (tracksPages_) putLe32(g + kGroupFlags, le32(g + kGroupFlags) & ~kMayHoldPages);
    // By now no entry in this range has kPresent set, so the bytes dropped here are ones read()
    // would no longer ask for.
    file_->discard(first, std::uint64_t(pagesPerBlock_));
    r.ok = true;
    return r;
}

// The result separates the cases: valid is false for a bad address or sector range; valid without
// stored means a bad block, a page set to fail, or ioError. The program counts rise for each valid
// attempt, stored or not.
NandModel::ProgramResult NandModel::program(const NandAddress& a, int firstSector, int count,
                                            const std::uint8_t* data, const std::uint8_t* spare) {
    ProgramResult r;
    if (!valid(a) || firstSector < 0 || count < 0 || firstSector + count > sectorsPerPage_) return r;
    r.valid = true;
    BlockAddress b{a.ce, a.plane, a.block};
    std::uint8_t* g = file_->groupForWrite(blockIndex(b));
    putLe32(g + kGroupPrograms, le32(g + kGroupPrograms) + 1);
    file_->addCounter(kPrograms, 1);
    if (blockClass(b) != BlockClass::Good || programFail_.count(key(a))) return r;

    const std::uint64_t slot = pageIndex(a);
    const std::uint8_t* e = file_->entry(slot);
    std::uint32_t flags = le32(e + kEntryFlags);
    // The mask has one bit per sector programmed since the last erase; an absent page starts from
    // zero.
    std::uint64_t programmed = (flags & kPresent) ? le64(e + kEntrySectors) : 0;
    auto ioFailed = [&] {
        lastError_ = file_->lastError();
        r.ioError = true;
        return r;
    };
    const std::size_t n = std::size_t(count) * kSectorSize;
    const std::size_t sectorsAt = std::size_t(firstSector) * kSectorSize;
    const std::size_t spareAt = std::size_t(sectorsPerPage_) * kSectorSize;
    std::uint64_t mask = 0;
    // Sectors 2 to 4 (firstSector 2, count 3) give bits 2, 3 and 4, a mask of 28.
    for (int i = 0; i < count; ++i) mask |= std::uint64_t(1) << (firstSector + i);
    if (!(flags & kPresent)) {
        // A new page: the whole slot is written, erased around what is programmed, since it
        // may still hold bytes of its life before an erase.
        std::vector<std::uint8_t> page(file_->layout().slotBytes, 0xFF);
        if (n) std::memcpy(page.data() + sectorsAt, data, n);
        if (spare) std::memcpy(page.data() + spareAt, spare, spareBytesPerPage_);
        if (!file_->write(slot, 0, page.data(), page.size())) return ioFailed();
    } else {
        std::vector<std::uint8_t> bytes(data, data + n);
        // Sectors outside the old mask still hold the 0xFF of the first program, so ANDing them
        // would change nothing and the read can be skipped when no sector overlaps.
        if (programmed & mask) {
            // Programming can only clear bits: old content ANDs into sectors programmed before.
            std::vector<std::uint8_t> old(n);
            if (!file_->read(slot, sectorsAt, old.data(), n)) return ioFailed();
            for (int i = 0; i < count; ++i) {
                // A sector programmed before is combined byte by byte: old 0x0F with new 0x3C
                // leaves 0x0C. The others keep the new data unchanged.
                if (!(programmed & (std::uint64_t(1) << (firstSector + i)))) continue;
                r.overprogram = true;
                for (std::size_t k = std::size_t(i) * kSectorSize; k < std::size_t(i + 1) * kSectorSize; ++k)
                    bytes[k] &= old[k];
            }
        }
        if (n && !file_->write(slot, sectorsAt, bytes.data(), n)) return ioFailed();
        if (spare) {
            // Unlike the sectors, the spare is replaced, not ANDed; spareChanged tells the caller
            // that an earlier spare differed.
            if (flags & kSpareSet) {
                std::vector<std::uint8_t> old(spareBytesPerPage_);
                if (!file_->read(slot, spareAt, old.data(), old.size())) return ioFailed();
                r.spareChanged = std::memcmp(old.data(), spare, spareBytesPerPage_) != 0;
            }
            if (!file_->write(slot, spareAt, spare, spareBytesPerPage_)) return ioFailed();
        }
    }
    // The entry follows the bytes, so an entry on disk never names bytes that are not there.
    markMayHoldPages(b);
    std::uint8_t* w = file_->entryForWrite(slot);
    if (!(flags & kPresent)) file_->addCounter(kPages, 1);
    // The old flags are kept, so an injected ECC count stays in force, and a program without spare
    // does not forget one set earlier.
    putLe32(w + kEntryFlags, flags | kPresent | (spare ? kSpareSet : 0));
    putLe64(w + kEntrySectors, programmed | mask);
    r.stored = true;
    return r;
}

// A page not programmed reads as 0xFF. False means a bad address, a bad range or a failed file
// read, and in the last case the output may be partly filled.
bool NandModel::read(const NandAddress& a, int firstSector, int count, std::uint8_t* out,
                     std::uint8_t* spareOut) const {
    if (!valid(a) || firstSector < 0 || count < 0 || firstSector + count > sectorsPerPage_) return false;
    const std::size_t n = std::size_t(count) * kSectorSize;
    const std::uint64_t slot = pageIndex(a);
    const std::uint32_t flags = le32(file_->entry(slot) + kEntryFlags);
    const bool present = (flags & kPresent) != 0;
    if (!present) std::memset(out, 0xFF, n);
    else if (n && !file_->read(slot, std::size_t(firstSector) * kSectorSize, out, n)) return false;
    // Bad blocks still read successfully, but their data is XORed with kBadBlockXor, unprogrammed
    // 0xFF bytes included, and their spare reads as zeros. The stored bytes are not changed.
    bool bad = blockClass(BlockAddress{a.ce, a.plane, a.block}) != BlockClass::Good;
    if (bad)
        for (std::size_t i = 0; i < n; ++i) out[i] ^= kBadBlockXor;
    if (spareOut) {
        if (bad) std::memset(spareOut, 0x00, spareBytesPerPage_);
        else if (!present) std::memset(spareOut, 0xFF, spareBytesPerPage_);
        else if (!file_->read(slot, std::size_t(sectorsPerPage_) * kSectorSize, spareOut, spareBytesPerPage_)) return false;
    }
    return true;
}

bool NandModel::isProgrammed(const NandAddress& a) const {
    return valid(a) && (le32(file_->entry(pageIndex(a)) + kEntryFlags) & kPresent) != 0;
}

// An injected count wins and ignores the retry row. Otherwise the first weak range containing the
// page decides: with ecc 80, retryRow 3 and eccLevel 40, row 2 reports 80 and row 3 reports 40.
// Other pages report 0.
unsigned NandModel::eccCount(const NandAddress& a, unsigned retryRow, unsigned eccLevel) const {
    if (valid(a)) {
        const std::uint8_t* e = file_->entry(pageIndex(a));
        if (le32(e + kEntryFlags) & kEccInjected) return le32(e + kEntryEcc);
    }
    for (const auto& w : weak_) {
        if (w.ce == a.ce && w.plane == a.plane && w.block == a.block && a.page >= w.firstPage && a.page <= w.lastPage)
            return retryRow >= w.retryRow ? std::min(w.ecc, eccLevel) : w.ecc;
    }
    return 0;
}

// Works on unprogrammed pages too and leaves kPresent alone. The block needs no kMayHoldPages
// mark, because erase() keeps this count.
void NandModel::setEccCount(const NandAddress& a, unsigned ecc) {
    if (!valid(a)) return;
    std::uint8_t* e = file_->entryForWrite(pageIndex(a));
    putLe32(e + kEntryFlags, le32(e + kEntryFlags) | kEccInjected);
    putLe32(e + kEntryEcc, ecc);
}

// Uses up one failure per call: a count of 2 returns true twice, then false. The remaining count
// is held in memory, not in the image.
bool NandModel::consumeTransientFailure(const NandAddress& a) {
    auto it = transient_.find(key(a));
    if (it == transient_.end() || it->second == 0) return false;
    --it->second;
    return true;
}

// erase() clears only kMayHoldPages in the flags, so this mark is permanent: later programs and
// erases of the block fail and its reads come back altered.
void NandModel::markGrownBad(const BlockAddress& b) {
    if (!valid(b)) return;
    std::uint8_t* g = file_->groupForWrite(blockIndex(b));
    putLe32(g + kGroupFlags, le32(g + kGroupFlags) | kGrownBad);
}

std::uint32_t NandModel::eraseCount(const BlockAddress& b) const {
    return valid(b) ? le32(file_->group(blockIndex(b)) + kGroupErases) : 0;
}

std::uint32_t NandModel::programCount(const BlockAddress& b) const {
    return valid(b) ? le32(file_->group(blockIndex(b)) + kGroupPrograms) : 0;
}

std::uint64_t NandModel::totalErases() const { return file_->counter(kErases); }
std::uint64_t NandModel::totalPrograms() const { return file_->counter(kPrograms); }
std::size_t NandModel::programmedPages() const { return std::size_t(file_->counter(kPages)); }

std::uint64_t NandModel::pageNote(const NandAddress& a) const {
    return valid(a) ? le64(file_->entry(pageIndex(a)) + kEntryNote) : 0;
}

// A note on an unprogrammed page also has to be found by erase(), hence the block mark. A zero
// note leaves nothing to clear and needs none.
void NandModel::setPageNote(const NandAddress& a, std::uint64_t note) {
    if (!valid(a)) return;
    if (note) markMayHoldPages({a.ce, a.plane, a.block});
    putLe64(file_->entryForWrite(pageIndex(a)) + kEntryNote, note);
}

// Both callers set the mark before they write the page's entry. Stopping in between costs the next
// erase a needless walk, while the reverse order could leave a page that the short erase would
// miss.
void NandModel::markMayHoldPages(const BlockAddress& b) {
    std::uint8_t* g = file_->groupForWrite(blockIndex(b));
    putLe32(g + kGroupFlags, le32(g + kGroupFlags) | kMayHoldPages);
}

std::uint32_t NandModel::blockNote(const BlockAddress& b) const {
    return valid(b) ? le32(file_->group(blockIndex(b)) + kGroupNote) : 0;
}

// erase() does not touch this field, so a block note outlives erases, unlike page notes.
void NandModel::setBlockNote(const BlockAddress& b, std::uint32_t note) {
    if (valid(b)) putLe32(file_->groupForWrite(blockIndex(b)) + kGroupNote, note);
}

// The earlier format held the whole NAND in one image (counters, block states, pages with
// their spare, injected ECC counts, a CRC). It becomes a chunk file beside it, renamed over
// it once complete, so a crash on the way leaves the old image.
bool NandModel::convertLegacyFile(const std::filesystem::path& path, std::string* error) {
    auto data = readFile(path, error);
    if (!data) return false;
    BinaryReader r(*data, kLegacyMagic, "NAND image");
    std::uint32_t sectors = r.u32();
    std::uint64_t spare = r.u64();
    if (r.ok() && (sectors != std::uint32_t(sectorsPerPage_) || spare != spareBytesPerPage_))
        r.fail("page geometry differs from the profile");
    std::filesystem::path tmp = path;
    tmp += ".converted";
    std::string e;
    // The temporary file is created only after the header matched, and every failure from here on
    // ends in the unlink below, with the old image untouched.
    auto f = r.ok() ? ChunkFile::create(tmp, layout(), &e) : nullptr;
    if (r.ok() && !f) r.fail(e);
    std::uint64_t erases = r.u64(), programs = r.u64(), pages = 0;
    std::uint64_t nBlocks = r.u64();
    for (std::uint64_t i = 0; r.ok() && i < nBlocks; ++i) {
        // Braced initialisation evaluates left to right, so the three reads follow the order of
        // the fields in the image; plain function arguments would not promise that.
        BlockAddress b{int(r.u32()), int(r.u32()), int(r.u32())};
        std::uint32_t blockErases = r.u32(), blockPrograms = r.u32();
        bool bad = r.u8() != 0;
        if (r.ok() && !valid(b)) r.fail("block outside the geometry");
        if (!r.ok()) break;
        std::uint8_t* g = f->groupForWrite(blockIndex(b));
        putLe32(g + kGroupErases, blockErases);
        putLe32(g + kGroupPrograms, blockPrograms);
        // kMayHoldPages is not set here or for the pages below, and kTracksPages is left unset
        // too, so a converted image is erased page by page.
        putLe32(g + kGroupFlags, bad ? kGrownBad : 0);
    }
    std::uint64_t nPages = r.u64();
    std::vector<std::uint8_t> slot(std::size_t(sectorsPerPage_) * kSectorSize + spareBytesPerPage_);
    for (std::uint64_t i = 0; r.ok() && i < nPages; ++i) {
        std::uint64_t k = r.u64();
        std::uint64_t programmed = r.u64();
        bool spareSet = r.u8() != 0;
        r.bytes(slot.data(), slot.size());
        // The key packs CE * 2 + plane above bit 40, the block in 24 bits and the page in the low
        // 16. A top part of 5 means CE 2, plane 1.
        NandAddress a{int((k >> 40) / 2), int((k >> 40) % 2), int((k >> 16) & 0xFFFFFF), int(k & 0xFFFF)};
        if (r.ok() && !valid(a)) r.fail("page outside the geometry");
        if (!r.ok()) break;
        if (!f->write(pageIndex(a), 0, slot.data(), slot.size())) r.fail(f->lastError());
        std::uint8_t* w = f->entryForWrite(pageIndex(a));
        putLe32(w + kEntryFlags, kPresent | (spareSet ? kSpareSet : 0));
        putLe64(w + kEntrySectors, programmed);
        ++pages;
    }
    std::uint64_t nEcc = r.u64();
    for (std::uint64_t i = 0; r.ok() && i < nEcc; ++i) {
        std::uint64_t k = r.u64();
        std::uint32_t ecc = r.u32();
        NandAddress a{int((k >> 40) / 2), int((k >> 40) % 2), int((k >> 16) & 0xFFFFFF), int(k & 0xFFFF)};
        if (r.ok() && !valid(a)) r.fail("page outside the geometry");
        if (!r.ok()) break;
        std::uint8_t* w = f->entryForWrite(pageIndex(a));
        // ORs the flag in, because the page loop may already have set kPresent and kSpareSet on
        // this entry; an unprogrammed page gets the ECC flag alone.
        putLe32(w + kEntryFlags, le32(w + kEntryFlags) | kEccInjected);
        putLe32(w + kEntryEcc, ecc);
    }
    if (r.ok() && !r.atEnd()) r.fail("trailing bytes");
    if (r.ok()) {
        // The erase and program totals come from the old image, while the page total is the number
        // of pages converted above.
        f->setCounter(kErases, erases);
        f->setCounter(kPrograms, programs);
        f->setCounter(kPages, pages);
        // Flushing before the rename puts the complete contents in place before the new file takes
        // over the old name.
        if (!f->flush(&e) || !f->renameTo(path, &e)) r.fail(e);
    }
    if (!r.ok()) {
        platform::unlinkAt(tmp);
        if (error) *error = path.string() + ": " + r.error();
        return false;
    }
    return true;
}

}  // namespace sim
