// The chunked on-disk image under the NAND and the logical store: what survives a reopen,
// what a damaged file gets, sparse files, and images of the earlier whole-file format.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "sim/binary_io.h"
#include "sim/chunk_file.h"
#include "sim/ini_file.h"
#include "sim/logical_store.h"
#include "sim/nand_model.h"
#include "sim_test_support.h"

using sim::ChunkFile;
using sim::ChunkLayout;
using sim::LogicalStore;
using simtest::TempDir;

namespace {

// Runs the on-disk image code against real files in temporary folders, first the bare chunk file
// and then the logical store and NAND model above it. Most checks follow one path: write through
// one object, flush or commit, then open the same path with another object, so the values compared
// come from the file and not from memory. Damage and older formats are made by writing raw bytes
// at chosen offsets or by building an image field by field. Small helpers supply a tiny layout,
// patterned sectors and the disk space a file really takes. Flush order matters throughout,
// because counters and released slots reach the file only then.
ChunkLayout smallLayout() {
    ChunkLayout l;
    l.kind = ChunkLayout::kindOf("TEST");
    l.slotBytes = 1000;
    l.slotCount = 10;
    l.entryBytes = 8;
    l.groupCount = 3;
    l.groupBytes = 4;
    l.params = {7, 8, 9, 0, 0, 0, 0, 0};
    return l;
}

// The check inside does not stop the test: a failed read is recorded with the file's last error
// and the buffer is still returned, so the caller's comparison runs too.
std::vector<std::uint8_t> slotBytes(ChunkFile& f, std::uint64_t slot) {
    std::vector<std::uint8_t> v(f.layout().slotBytes);
    EXPECT_TRUE(f.read(slot, 0, v.data(), v.size())) << f.lastError();
    return v;
}

// Counts the blocks the file system has allocated, in the 512-byte units of st_blocks, not the
// file's length. A hole adds to the length but not to this number, which is what lets the tests
// tell a sparse file from a full one.
std::uint64_t allocatedBytes(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return std::uint64_t(st.st_blocks) * 512;
}

TEST(SimChunkFileTest, SlotBytesAndTablesReachTheFileAtOnceCountersAtCommit) {
    TempDir tmp;
    auto path = tmp.path() / "image";
    std::string error;
    auto f = ChunkFile::create(path, smallLayout(), &error);
    ASSERT_TRUE(f) << error;
    std::vector<std::uint8_t> bytes(1000, 0xA5);
    // The indexes sit at the upper edge of the layout: slot and entry 9 of 10, group 2 of 3, byte
    // 3 of a 4-byte group. A table placed or sized one element short would show here.
    ASSERT_TRUE(f->write(9, 0, bytes.data(), bytes.size()));
    f->entryForWrite(9)[0] = 1;
    f->groupForWrite(2)[3] = 0x77;
    f->setCounter(5, 12345);

    // Opened while f is still alive and uncommitted, so it sees just what has already reached the
    // file.
    auto before = ChunkFile::open(path, "TEST", &error);
    ASSERT_TRUE(before) << error;
    EXPECT_EQ(slotBytes(*before, 9), bytes) << "slot bytes are written in place";
    EXPECT_EQ(before->entry(9)[0], 1) << "a reader sees an entry as soon as it is set";
    EXPECT_EQ(before->group(2)[3], 0x77);
    EXPECT_EQ(before->counter(5), 0u) << "counters wait for the commit";

    ASSERT_TRUE(f->commit(&error)) << error;
    EXPECT_FALSE(f->dirty());
    auto after = ChunkFile::open(path, "TEST", &error);
    ASSERT_TRUE(after) << error;
    EXPECT_EQ(after->entry(9)[0], 1);
    EXPECT_EQ(after->group(2)[3], 0x77);
    EXPECT_EQ(after->counter(5), 12345u);
    EXPECT_EQ(after->layout().params, smallLayout().params);
    EXPECT_EQ(slotBytes(*after, 3), std::vector<std::uint8_t>(1000, 0)) << "a slot never written reads zeros";
}

// A new image whose counter 0 was flushed once with each value.
void createWithCounterFlushes(const std::filesystem::path& path, std::initializer_list<std::uint64_t> values) {
    // f is destroyed when this function returns, so no object holds the image while a caller
    // damages it. A failed ASSERT leaves this helper only, not the test that called it.
    auto f = ChunkFile::create(path, smallLayout(), nullptr);
    ASSERT_TRUE(f);
    for (auto v : values) {
        // Each value gets a flush of its own because each flush writes one counter copy. Setting
        // several values before a single flush would leave the other copy at an older state than
        // the tests count on.
        f->setCounter(0, v);
        ASSERT_TRUE(f->flush());
    }
}

TEST(SimChunkFileTest, DamagedFilesAreRefusedWithTheReason) {
    // damage runs on a finished image, kind is what the open asks for, and expected is a piece of
    // the error text, not the whole message.
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> damage;
        const char* kind;
        const char* expected;
    };
    // Opening for both reading and writing keeps the rest of the file, so exactly one byte
    // changes. The returned lambda copies at and v, since it runs after this call has ended.
    auto patch = [](std::size_t at, char v) {
        return [at, v](const std::filesystem::path& p) {
            std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(std::streamoff(at));
            f.put(v);
        };
    };
    // The cut to 5000 bytes cannot hold even the 10 slots of 1000 bytes. The last case needs both
    // patches: 1030 is 6 bytes into the counter copy at 1024 and 2060 is 12 bytes into the one at
    // 2048, and with one copy intact the open would succeed.
    std::vector<Case> cases = {
        {"not an image", [](const std::filesystem::path& p) { std::ofstream(p, std::ios::trunc) << "hello"; }, "TEST",
         "bad header"},
        {"another kind", [](const std::filesystem::path&) {}, "NAND", "another kind"},
        {"layout changed", patch(48, 9), "TEST", "checksum"},
        {"cut short", [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 5000); }, "TEST", "cut short"},
        {"both counter copies", [&](const std::filesystem::path& p) { patch(1030, 1)(p); patch(2060, 1)(p); }, "TEST",
         "counter"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        auto path = tmp.path() / "image";
        // Creation writes one counter copy and this single flush the other, so both exist before
        // the damage.
        createWithCounterFlushes(path, {1});
        c.damage(path);
        std::string error;
        EXPECT_FALSE(ChunkFile::open(path, c.kind, &error)) << c.name;
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.name << ": " << error;
        EXPECT_NE(error.find(path.string()), std::string::npos) << c.name << ": " << error;
    }
}

TEST(SimChunkFileTest, ATornCounterWriteFallsBackToTheCopyBefore) {
    TempDir tmp;
    auto path = tmp.path() / "image";
    createWithCounterFlushes(path, {5, 6});
    // The copies alternate (create: 2048, then 1024, then 2048 again). Tear the newest.
    std::fstream(path, std::ios::in | std::ios::out | std::ios::binary).seekp(2048 + 9).put(0x42);
    std::string error;
    auto back = ChunkFile::open(path, "TEST", &error);
    ASSERT_TRUE(back) << error;
    // Value 5 went to the copy at 1024 and 6 to the one at 2048. With the latter torn, the open
    // must settle for 5 and not fail or return 6.
    EXPECT_EQ(back->counter(0), 5u);
}

TEST(SimChunkFileTest, DiscardedSlotsAreGivenBackOnlyWhenTheirEntrySaysTheyHoldNothing) {
    TempDir tmp;
    auto path = tmp.path() / "image";
    auto f = ChunkFile::create(path, smallLayout(), nullptr);
    ASSERT_TRUE(f);
    // The chunk file does not know what an entry means, so the test supplies the rule: a nonzero
    // first byte says the slot is in use.
    f->setHoldsBytes([](const std::uint8_t* e) { return e[0] != 0; });
    std::vector<std::uint8_t> old(1000, 0x11), fresh(1000, 0x22);
    for (std::uint64_t s : {0, 1, 2}) ASSERT_TRUE(f->write(s, 0, old.data(), old.size()));
    // The three slots then part ways. Slot 0 keeps its zero entry and is released, slot 1 is
    // marked in use with its old bytes, and slot 2 is rewritten and marked. The discard is only a
    // request, judged by the entries at the flush.
    f->discard(0, 3);
    f->entryForWrite(1)[0] = 1;  // still in use
    ASSERT_TRUE(f->write(2, 0, fresh.data(), fresh.size()));
    f->entryForWrite(2)[0] = 1;  // written again after the discard
    EXPECT_EQ(slotBytes(*f, 0), old) << "nothing is given back before the entries are on disk";
    ASSERT_TRUE(f->flush());
    EXPECT_EQ(slotBytes(*f, 0), std::vector<std::uint8_t>(1000, 0));
    EXPECT_EQ(slotBytes(*f, 1), old);
    EXPECT_EQ(slotBytes(*f, 2), fresh);
}

// Without the i >> 9 term every sector would be alike, since 512 * 31 is a multiple of 256. With
// it, sector k is shifted by k: for seed 1, byte 0 is 1 and byte 512 is 2. A sector read from the
// wrong place therefore shows.
std::vector<std::uint8_t> sectors(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n * 512);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::uint8_t(seed + i * 31 + (i >> 9));
    return v;
}

TEST(SimLogicalStoreTest, AFileStoreStaysSparseAndReopensAsWritten) {
    TempDir tmp;
    auto path = tmp.path() / "store.img";
    const std::uint64_t capacity = 16ull * 1024 * 1024;  // 8 GiB
    std::string error;
    auto data = sectors(3, 1);
    {
        LogicalStore s;
        ASSERT_TRUE(s.create(path, capacity, &error)) << error;
        std::vector<std::uint8_t> pattern(LogicalStore::kChunkBytes, 0x5A);
        // Covers sectors 0 to 131071 in whole chunks of one value, which the store can keep as a
        // value instead of as bytes.
        for (std::uint64_t lba = 0; lba < 64 * 1024 * 1024 / 512; lba += LogicalStore::kChunkSectors)
            ASSERT_TRUE(s.write(lba, LogicalStore::kChunkSectors, pattern.data()));
        ASSERT_TRUE(s.write(capacity - 2, 2, data.data()));  // the last chunk
        ASSERT_TRUE(s.write(1000, 3, data.data()));           // a sector run inside the pattern
        ASSERT_TRUE(s.flush(&error)) << error;
    }
    EXPECT_LT(allocatedBytes(path), 1024u * 1024) << "8 GiB of capacity, 64 MiB of one value, three chunks of data";
    LogicalStore s;
    ASSERT_TRUE(s.open(path, &error)) << error;
    EXPECT_EQ(s.capacity(), capacity);
    // The two are the last chunk and chunk 7, sectors 896 to 1023, which the write at 1000 made
    // mixed. That one leaves the uniform count: 1024 chunks of 64 KiB less one is 1023.
    EXPECT_EQ(s.dataChunks(), 2u);
    EXPECT_EQ(s.uniformChunks(), 64u * 1024 * 1024 / LogicalStore::kChunkBytes - 1);
    std::vector<std::uint8_t> back(5 * 512);
    // Reads one sector more on each side of the run: 999 and 1003 must still hold the pattern,
    // 1000 to 1002 the data.
    ASSERT_TRUE(s.read(999, 5, back.data()));
    EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.begin() + 512), std::vector<std::uint8_t>(512, 0x5A));
    EXPECT_EQ(std::vector<std::uint8_t>(back.begin() + 512, back.begin() + 2048), data);
    EXPECT_EQ(std::vector<std::uint8_t>(back.begin() + 2048, back.end()), std::vector<std::uint8_t>(512, 0x5A));
    ASSERT_TRUE(s.read(capacity - 2, 2, back.data()));
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 1024, back.begin()));
    // Sector 200000 lies beyond the 131072 sectors of pattern and inside the capacity, in a chunk
    // no write touched.
    ASSERT_TRUE(s.read(200000, 1, back.data()));
    EXPECT_EQ(back[0], 0) << "never written";
    EXPECT_FALSE(s.read(capacity - 1, 2, back.data())) << "past the end";

    // A reset is a new, empty store of the new size, in the same file.
    ASSERT_TRUE(s.reset(4096));
    // These sectors held data before and are still inside the new capacity, so zeros prove the
    // contents were dropped and not merely cut off.
    ASSERT_TRUE(s.read(1000, 3, back.data()));
    EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.begin() + 1536), std::vector<std::uint8_t>(1536, 0));
    // No flush comes between the reset and this open: the reset has to reach the file by itself.
    LogicalStore again;
    ASSERT_TRUE(again.open(path, &error)) << error;
    EXPECT_EQ(again.capacity(), 4096u);
    EXPECT_EQ(again.dataChunks(), 0u);
}

TEST(SimLogicalStoreTest, AChunkOfDataThatBecomesUniformGivesItsBytesBack) {
    TempDir tmp;
    auto path = tmp.path() / "store.img";
    LogicalStore s;
    ASSERT_TRUE(s.create(path, 4096, nullptr));
    auto data = sectors(LogicalStore::kChunkSectors, 3);
    ASSERT_TRUE(s.write(256, LogicalStore::kChunkSectors, data.data()));
    ASSERT_TRUE(s.flush());
    EXPECT_GE(allocatedBytes(path), LogicalStore::kChunkBytes);
    std::vector<std::uint8_t> half(LogicalStore::kChunkBytes / 2, 0xC3);
    // Sectors 256 to 319 are half of chunk 2. The other half still holds the old data, so the
    // chunk cannot collapse until the second write completes it.
    ASSERT_TRUE(s.write(256, 64, half.data()));
    EXPECT_EQ(s.dataChunks(), 1u);
    ASSERT_TRUE(s.write(320, 64, half.data()));
    EXPECT_EQ(s.dataChunks(), 0u) << "a pattern written in two halves collapses";
    // The slot's space goes back at the flush, so the size is measured after it.
    ASSERT_TRUE(s.flush());
    EXPECT_LT(allocatedBytes(path), LogicalStore::kChunkBytes);
    // The slot's old bytes are gone, and a new partial write starts from the chunk's value.
    std::vector<std::uint8_t> one(512, 0x01), back(2 * 512);
    ASSERT_TRUE(s.write(300, 1, one.data()));
    // Sector 299 shares the chunk with 300 but was not written. Zeros here would mean the released
    // slot showed through instead of the 0xC3 the chunk stood for.
    ASSERT_TRUE(s.read(299, 2, back.data()));
    EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.begin() + 512), std::vector<std::uint8_t>(512, 0xC3));
    EXPECT_EQ(std::vector<std::uint8_t>(back.begin() + 512, back.end()), one);
}

// Images written before the chunk files: one whole-file image each, opened and converted.
TEST(SimLogicalStoreTest, ImagesOfTheEarlierFormatAreConvertedOnOpen) {
    TempDir tmp;
    std::string error;

    const char storeMagic[8] = {'C', 'V', 'S', 'T', 'O', 'R', 'E', '1'};
    sim::BinaryWriter w(storeMagic);
    w.u64(1024);  // capacity
    w.u8(0);      // fill
    // Two chunk records follow, each an index, a kind byte and a body: kind 0 has one value byte,
    // kind 1 the whole chunk.
    w.u64(2);
    w.u64(1);
    w.u8(0);
    w.u8(0x66);  // chunk 1: all 0x66
    w.u64(3);
    w.u8(1);
    auto chunk = sectors(LogicalStore::kChunkSectors, 9);
    w.bytes(chunk.data(), chunk.size());
    auto image = w.finish();
    auto storePath = tmp.path() / "store.img";
    ASSERT_TRUE(sim::writeFileAtomic(storePath, image.data(), image.size(), nullptr));
    LogicalStore s;
    ASSERT_TRUE(s.open(storePath, &error)) << error;
    EXPECT_EQ(s.capacity(), 1024u);
    std::vector<std::uint8_t> back(LogicalStore::kChunkBytes);
    ASSERT_TRUE(s.read(128, 1, back.data()));
    EXPECT_EQ(back[0], 0x66);
    // Chunk 3 of 128 sectors starts at sector 384.
    ASSERT_TRUE(s.read(384, 128, back.data()));
    EXPECT_EQ(back, chunk);
    EXPECT_TRUE(ChunkFile::open(storePath, LogicalStore::kKind, &error)) << "converted in place: " << error;

    sim::Profile p = sim::Profile::forFamily(sim::Family::C21);
    p.sectorsPerPage = 4;
    const char nandMagic[8] = {'C', 'V', 'N', 'A', 'N', 'D', '0', '1'};
    sim::BinaryWriter n(nandMagic);
    n.u32(4);
    n.u64(4 * std::uint64_t(p.spareBytesPerSector));
    n.u64(3);  // erases
    n.u64(1);  // programs
    n.u64(1);  // one block state: 0:0:7, 3 erases, 1 program, grown bad
    n.u32(0);
    n.u32(0);
    n.u32(7);
    n.u32(3);
    n.u32(1);
    n.u8(1);
    n.u64(2);  // page 0:0:2:5, sectors 0-1 programmed, spare set; page 0:0:3:0
    // The page key holds the block from bit 16 up and the page in the low bits, so block 2 page 5
    // is 131077.
    n.u64((std::uint64_t(0) << 40) | (2u << 16) | 5u);
    // One bit per programmed sector: 3 is sectors 0 and 1, and the 15 of the next page is all
    // four. The record carries the bytes of four sectors either way.
    n.u64(3);
    n.u8(1);
    auto page = sectors(4, 4);
    std::vector<std::uint8_t> spare(4 * std::size_t(p.spareBytesPerSector), 0x99);
    n.bytes(page.data(), page.size());
    n.bytes(spare.data(), spare.size());
    n.u64((std::uint64_t(0) << 40) | (3u << 16) | 0u);
    n.u64(15);
    n.u8(1);
    n.bytes(page.data(), page.size());
    n.bytes(spare.data(), spare.size());
    n.u64(0);
    auto nandImage = n.finish();
    auto nandPath = tmp.path() / "nand.img";
    ASSERT_TRUE(sim::writeFileAtomic(nandPath, nandImage.data(), nandImage.size(), nullptr));
    sim::NandModel nand(p);
    ASSERT_TRUE(nand.openFile(nandPath, &error)) << error;
    std::vector<std::uint8_t> pageBack(page.size()), spareBack(spare.size());
    ASSERT_TRUE(nand.read({0, 0, 2, 5}, 0, 4, pageBack.data(), spareBack.data()));
    EXPECT_EQ(pageBack, page);
    EXPECT_EQ(spareBack, spare);
    EXPECT_EQ(nand.blockClass({0, 0, 7}), sim::BlockClass::GrownBad);
    EXPECT_EQ(nand.eraseCount({0, 0, 7}), 3u);
    EXPECT_EQ(nand.totalErases(), 3u);
    // Counts the two page records, not the program total of 1 in the image's header.
    EXPECT_EQ(nand.programmedPages(), 2u);
    // The earlier format does not say which blocks hold pages: an erase still finds them.
    ASSERT_TRUE(nand.erase({0, 0, 3}).ok);
    EXPECT_FALSE(nand.isProgrammed({0, 0, 3, 0}));
    EXPECT_EQ(nand.programmedPages(), 1u);
    auto zeros = std::vector<std::uint8_t>(512, 0);
    // Sector 1 is set in the converted mask 3, so programming it again is an overprogram. Sector 2
    // is not, so its first program is a normal one.
    EXPECT_TRUE(nand.program({0, 0, 2, 5}, 1, 1, zeros.data(), nullptr).overprogram);
    EXPECT_FALSE(nand.program({0, 0, 2, 5}, 2, 1, zeros.data(), nullptr).overprogram);
}

}  // namespace
