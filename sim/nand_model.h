#pragma once
// NAND flash of one device: CE x plane x block x page, each page with its sectors and spare
// bytes. Erase-before-program is enforced the way NAND behaves (a second program ANDs into
// the old data and is reported), bad blocks corrupt what is read from them, and every erase
// and program is counted per block.
//
// The pages live in a ChunkFile (nand.img in the device folder, else an anonymous one): one
// slot per page (its sectors, then its spare bytes), one entry per page (programmed sectors,
// spare written, injected ECC, a note) and one group per block (erase and program counts,
// grown-bad, a note). The notes belong to the family's front end: what it keeps per page or
// block beyond the bytes (a page programmed from a pattern code and seed, a table tag); an
// erase clears the page notes of its block.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/chunk_file.h"
#include "sim/profile.h"

namespace sim {

struct NandAddress {
    int ce = 0;
    int plane = 0;
    int block = 0;
    int page = 0;
};

struct BlockAddress {
    int ce = 0;
    int plane = 0;
    int block = 0;
    bool operator<(const BlockAddress& o) const {
        return std::tie(ce, plane, block) < std::tie(o.ce, o.plane, o.block);
    }
    bool operator==(const BlockAddress& o) const { return ce == o.ce && plane == o.plane && block == o.block; }
};

// "ce:plane:block" (decimal or 0x-hex numbers); nothing when malformed.
std::optional<BlockAddress> parseBlockAddress(const std::string& text);
std::string formatBlockAddress(const BlockAddress& b);

enum class BlockClass { Good, FactoryBad, GrownBad };

class NandModel {
public:
    static constexpr std::size_t kSectorSize = 512;
    static constexpr std::uint8_t kBadBlockXor = 0x5A;

    static constexpr const char* kKind = "NAND";

    // A blank NAND in an anonymous image.
    explicit NandModel(const Profile& profile);
    NandModel(NandModel&&) noexcept;
    ~NandModel();

    // Moves the NAND into a new file (blank), or takes the one a file holds: its geometry must
    // be the profile's (a file of the earlier whole-image format is converted first).
    bool createFile(const std::filesystem::path& path, std::string* error);
    // Read-only: changes stay in memory (see ChunkFile).
    bool openFile(const std::filesystem::path& path, std::string* error, bool readOnly = false);

    // Geometry
    const std::vector<int>& ces() const { return ces_; }
    int planes() const { return planes_; }
    int blocksPerPlane() const { return blocksPerPlane_; }
    int pagesPerBlock() const { return pagesPerBlock_; }
    int sectorsPerPage() const { return sectorsPerPage_; }
    std::size_t spareBytesPerPage() const { return spareBytesPerPage_; }
    bool hasCe(int ce) const;
    bool valid(const NandAddress& a) const;
    bool valid(const BlockAddress& b) const;

    BlockClass blockClass(const BlockAddress& b) const;
    std::vector<BlockAddress> badBlocks() const;  // factory-bad and grown-bad, in block order

    struct EraseResult {
        bool ok = false;
        bool becameBad = false;  // this erase grew the block bad
    };
    EraseResult erase(const BlockAddress& b);

    struct ProgramResult {
        bool valid = false;        // the address exists
        bool stored = false;       // the data was kept (not on a bad block or program-fail page)
        bool overprogram = false;  // some sector was already programmed: data ANDed in
        bool spareChanged = false; // an earlier program of the page brought other spare bytes
        bool ioError = false;      // the image file could not be written (lastError())
    };
    // Programs sectors [firstSector, firstSector + count) of a page; spare (spareBytesPerPage
    // bytes) may be null to leave it erased.
    ProgramResult program(const NandAddress& a, int firstSector, int count, const std::uint8_t* data,
                          const std::uint8_t* spare);
    // Reads sectors; erased = 0xFF; a bad block reads XOR 0x5A with a zero spare. False when
    // the address does not exist or the image cannot be read.
    bool read(const NandAddress& a, int firstSector, int count, std::uint8_t* out, std::uint8_t* spareOut) const;
    bool isProgrammed(const NandAddress& a) const;
    // A page of the profile's program-fail list: programs of it never store.
    bool programFails(const NandAddress& a) const { return programFail_.count(key(a)) != 0; }

    // ECC count the page shows at a read-retry row: a weak page shows its count below its
    // retry row and at most the ECC level from that row on; an injected value wins.
    unsigned eccCount(const NandAddress& a, unsigned retryRow, unsigned eccLevel = 0) const;
    void setEccCount(const NandAddress& a, unsigned ecc);
    // A status read of a transient page fails its first n reads; this consumes one.
    bool consumeTransientFailure(const NandAddress& a);

    void markGrownBad(const BlockAddress& b);
    std::uint32_t eraseCount(const BlockAddress& b) const;
    std::uint32_t programCount(const BlockAddress& b) const;
    std::uint64_t totalErases() const;
    std::uint64_t totalPrograms() const;
    std::size_t programmedPages() const;

    // The front end's own persistent value of a page (cleared by an erase) and of a block.
    std::uint64_t pageNote(const NandAddress& a) const;
    void setPageNote(const NandAddress& a, std::uint64_t note);
    std::uint32_t blockNote(const BlockAddress& b) const;
    void setBlockNote(const BlockAddress& b, std::uint32_t note);

    bool dirty() const { return file_ && file_->dirty(); }
    bool commit(std::string* error = nullptr) { return !file_ || file_->commit(error); }
    // Counts a change of the device's other files, so that other holders learn of it.
    void noteStateWritten();
    bool followCommits() { return file_ && file_->followCommits(); }
    // The device's turn between the processes that hold it (see ChunkFile::takeTurn): the image
    // stays one file while the device is held, so every holder meets on it.
    void takeTurn() {
        if (file_) file_->takeTurn();
    }
    void endTurn() {
        if (file_) file_->endTurn();
    }
    bool flush(std::string* error = nullptr);
    const std::string& lastError() const { return lastError_; }

private:
    static std::uint64_t key(int ce, int plane, int block, int page) {
        return (std::uint64_t(ce * 2 + plane) << 40) | (std::uint64_t(block) << 16) | std::uint64_t(page);
    }
    static std::uint64_t key(const NandAddress& a) { return key(a.ce, a.plane, a.block, a.page); }
    ChunkLayout layout() const;
    int ceIndex(int ce) const;
    std::uint64_t blockIndex(const BlockAddress& b) const;
    std::uint64_t pageIndex(const NandAddress& a) const;
    bool grownBad(const BlockAddress& b) const;
    void markMayHoldPages(const BlockAddress& b);
    // Blocks keep whether they may hold pages (images of the earlier format do not).
    bool tracksPages_ = false;
    void adoptFile(std::unique_ptr<ChunkFile> file);
    bool convertLegacyFile(const std::filesystem::path& path, std::string* error);

    std::vector<int> ces_;
    int planes_, blocksPerPlane_, pagesPerBlock_, sectorsPerPage_;
    std::size_t spareBytesPerPage_;

    std::set<BlockAddress> factoryBad_;
    std::map<BlockAddress, unsigned> growAt_;
    std::vector<WeakPageSpec> weak_;
    std::set<std::uint64_t> programFail_;
    std::map<std::uint64_t, unsigned> transient_;  // reads still to fail (volatile)

    std::unique_ptr<ChunkFile> file_;
    std::string lastError_;
};

}  // namespace sim
