// The U3 sorter: register bits, page program and status with the ECC model, bad and failing
// pages, the read-retry table and rows, and the shapes the device refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "sim_test_support.h"

using namespace simtest;

namespace {

constexpr std::uint32_t kSelect = 0xFC435C, kSortControl = 0xFC60D0, kEccLevel = 0xFC60DC;

// CEs 0 and 2, two planes, 8 blocks of 8 pages of 4 sectors; ECC level 24 below.
sim::Profile sorterProfile() {
    // The fields read CE:plane:block, then the page where one is given. WEAK makes pages 2-3 of
    // block 5 show 40 errors until retry row 3; TRANSIENT makes page 1 of block 6 fail two reads.
    // The tests below depend on these places.
    std::string error;
    sim::IniFile ini = *sim::IniFile::parse(
        "[DEVICE]\nFAMILY=0x6000\n[FLASH]\nCES=0,2\nPLANES=2\nBLOCKS_PER_DIE=8\nPAGES_PER_BLOCK=8\nSECTORS_PER_PAGE=4\n"
        "[BAD]\nFACTORY=2:1:3\nWEAK=0:0:5:2-3:40:3\nTRANSIENT=2:0:6:1:2\nPROGRAM_FAIL=0:1:7:4\n",
        &error);
    auto p = sim::Profile::fromIni(ini, &error);
    EXPECT_TRUE(p) << error;
    return *p;
}

// The members are public because the refusal cases call them through a SimSorter reference, which
// protected access would not allow from a derived test class.
class SimSorter : public ::testing::Test {
public:
    void SetUp() override {
        dev = sim::SimDevice::createInMemory(sorterProfile());
        ASSERT_TRUE(none(*dev, c1(kEccLevel, 24)).good());
    }
    // The registers as the host sets them for one CE and plane.
    void select(int ce, int plane) {
        // The plane picks the alternating bit pattern, and each CE number from 1 up to `ce` sets
        // one more bit pair from the bottom. CE 2 on plane 0 sets bits 0-3 and gives 0xAAAAAAAF;
        // CE 0 leaves the pattern as it is.
        std::uint32_t s = plane == 0 ? 0xAAAAAAAAu : 0x55555555u;
        for (int n = ce; n >= 1; --n) s |= 3u << (2 * n - 2);
        ASSERT_TRUE(none(*dev, c1(kSelect, s)).good());
        // One bit in the low byte and one in the next byte move together: CE 0 gives 0x101, CE 2
        // gives 0x404.
        ASSERT_TRUE(none(*dev, c1(kSortControl, 0x101u << ce)).good());
    }
    static std::vector<std::uint8_t> page(std::uint8_t sub, int block, int pageNo, std::uint8_t sectors = 4) {
        // Block and page are 16-bit values, high byte first, in bytes 3-4 and 5-6; the sector
        // count sits in byte 9.
        return cdb({0xDA, sub, 0, std::uint8_t(block >> 8), std::uint8_t(block), std::uint8_t(pageNo >> 8),
                    std::uint8_t(pageNo), 0, 0, sectors},
                   16);
    }
    Reply program(int block, int pageNo) { return none(*dev, page(0x04, block, pageNo)); }
    Reply status(int block, int pageNo) { return in(*dev, page(0x05, block, pageNo), 512); }
    // Row n starts at offset 32 + 16 * n, so row 3 is 80 and row 40 is 672, which is also the
    // default `end`.
    Reply retryLevel(std::uint8_t mode, std::uint16_t offset, std::uint16_t end = 672, std::uint8_t regs = 12) {
        return none(*dev, cdb({0xDA, 0x15, mode, 0, 0, std::uint8_t(offset >> 8), std::uint8_t(offset),
                               std::uint8_t(end >> 8), std::uint8_t(end), regs},
                              16));
    }
    // The offset and length count 4-byte words: 128 words are 512 bytes. The whole table is two
    // such halves, at word offsets 0 and 128.
    Reply tableHalf(std::uint16_t wordOffset, std::uint8_t words = 128, std::size_t bytes = 512) {
        return out(*dev, cdb({0xDA, 0x13, 0, std::uint8_t(wordOffset >> 8), std::uint8_t(wordOffset), words}, 16),
                   std::vector<std::uint8_t>(bytes, 0x11));
    }
    void loadTable() {
        ASSERT_TRUE(tableHalf(0).good());
        ASSERT_TRUE(tableHalf(128).good());
    }
    std::shared_ptr<sim::SimDevice> dev;
};

TEST_F(SimSorter, BitCommandsSetAndClearThroughTheRegisterFile) {
    ASSERT_TRUE(none(*dev, c1(0xFC4088, 0x0000F00F)).good());
    // The mask fills bytes 6-9, high byte first. Setting 0x00490004 in 0x0000F00F gives
    // 0x0049F00F, as bit 2 was already set.
    ASSERT_TRUE(none(*dev, cdb({0xDA, 0x01, 0x00, 0xFC, 0x40, 0x88, 0x00, 0x49, 0x00, 0x04}, 16)).good());
    EXPECT_EQ(le32(in(*dev, c0(0xFC4088), 4).data, 0), 0x0049F00Fu);
    // Clearing 0x0000C00F leaves 0x3000 of the low half and does not touch the 0x0049 above it.
    ASSERT_TRUE(none(*dev, cdb({0xDA, 0x02, 0x00, 0xFC, 0x40, 0x88, 0x00, 0x00, 0xC0, 0x0F}, 16)).good());
    EXPECT_EQ(le32(in(*dev, c0(0xFC4088), 4).data, 0), 0x00493000u);
}

struct StatusCase {
    const char* name;
    int ce, plane, block, page;
    bool programFirst;
    std::uint8_t ecc;
    bool fails;
    const char* event;  // raised by the status read, or null
};

class SimSorterStatus : public SimSorter, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(SimSorterStatus, ReportsTheEccCountAndTheFailBit) {
    const StatusCase& c = GetParam();
    select(c.ce, c.plane);
    if (c.programFirst) {
        ASSERT_TRUE(program(c.block, c.page).good());
    }
    // The status is read just once, because the event count below must be exactly 1.
    const Reply r = status(c.block, c.page);
    ASSERT_TRUE(r.good());
    EXPECT_EQ(r.data[0], c.ecc);
    EXPECT_EQ(r.data[1], c.fails ? 1 : 0);
    // The buffer was pre-filled with 0xEE, so zeros here show that the device wrote all 512 bytes.
    EXPECT_TRUE(std::all_of(r.data.begin() + 2, r.data.end(), [](std::uint8_t b) { return b == 0; }));
    if (c.event) {
        EXPECT_EQ(dev->countEvents(c.event), 1u);
    }
    EXPECT_EQ(dev->countEvents(sim::event::kOverprogram), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, SimSorterStatus,
    ::testing::Values(StatusCase{"GoodPage", 0, 0, 1, 0, true, 0, false, nullptr},
                      StatusCase{"SecondCeSecondPlane", 2, 1, 2, 7, true, 0, false, nullptr},
                      // Without a retry row the weak page shows its count, above the level.
                      StatusCase{"WeakPage", 0, 0, 5, 2, true, 40, true, nullptr},
                      StatusCase{"WeakBlockOtherPage", 0, 0, 5, 4, true, 0, false, nullptr},
                      StatusCase{"FactoryBadBlock", 2, 1, 3, 0, true, 0xFF, true, nullptr},
                      // The same block number on the other plane is sound.
                      StatusCase{"BadBlockOtherPlane", 2, 0, 3, 0, true, 0, false, nullptr},
                      StatusCase{"ProgramFailPage", 0, 1, 7, 4, true, 0xFF, true, nullptr},
                      StatusCase{"NeverProgrammed", 0, 0, 1, 1, false, 0xFF, true, sim::event::kUnprogrammedStatus}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimSorter, ATransientPageFailsItsFirstReadsOnly) {
    select(2, 0);
    ASSERT_TRUE(program(6, 1).good());
    // The profile gives this page two failing reads, so the third one passes without a new
    // program.
    EXPECT_EQ(status(6, 1).data[1], 1);
    EXPECT_EQ(status(6, 1).data[1], 1);
    EXPECT_EQ(status(6, 1).data[1], 0);
}

TEST_F(SimSorter, AWeakPagePassesFromItsRetryRowWithTheTableLoaded) {
    select(0, 0);
    ASSERT_TRUE(program(5, 3).good());
    // A row without a table does nothing (and is reported).
    ASSERT_TRUE(retryLevel(1, 32 + 16 * 3).good());
    EXPECT_EQ(dev->countEvents(sim::event::kRetryTable), 1u);
    EXPECT_EQ(status(5, 3).data[1], 1);
    loadTable();
    struct Step {
        std::uint8_t mode;
        std::uint16_t offset;
        std::uint8_t ecc, fail;
    };
    // Row 2 comes too early and keeps the 40 errors. Rows 3 and 40 bring the count down to 24,
    // which passes because a count equal to the ECC level is not a failure. Mode 0 drops the row,
    // and the 40 errors return.
    for (const Step s : {Step{1, 32 + 16 * 2, 40, 1}, Step{1, 32 + 16 * 3, 24, 0}, Step{1, 32 + 16 * 40, 24, 0},
                         Step{0, 32, 40, 1}}) {
        ASSERT_TRUE(retryLevel(s.mode, s.offset).good());
        const Reply r = status(5, 3);
        EXPECT_EQ(r.data[0], s.ecc) << "offset " << s.offset;
        EXPECT_EQ(r.data[1], s.fail) << "offset " << s.offset;
    }
    // Table and row belong to this power-on.
    ASSERT_TRUE(retryLevel(1, 32 + 16 * 3).good());
    dev->powerCycle();
    // The select registers and the ECC level are written again, so that the status read below
    // addresses the same page at the same level.
    select(0, 0);
    ASSERT_TRUE(none(*dev, c1(kEccLevel, 24)).good());
    EXPECT_EQ(status(5, 3).data[1], 1);
}

TEST_F(SimSorter, AProgramOfAProgrammedPageIsReportedUntilTheBlockIsErased) {
    select(0, 0);
    ASSERT_TRUE(program(1, 0).good());
    // The second program still ends GOOD; the event is its only trace.
    ASSERT_TRUE(program(1, 0).good());
    EXPECT_EQ(dev->countEvents(sim::event::kOverprogram), 1u);
    ASSERT_TRUE(dev->nand().erase({0, 0, 1}).ok);
    EXPECT_EQ(status(1, 0).data[1], 1);  // erased: not programmed any more
    ASSERT_TRUE(program(1, 0).good());
    // The count stays at 1 from before, so the program after the erase raised nothing.
    EXPECT_EQ(dev->countEvents(sim::event::kOverprogram), 1u);
    EXPECT_EQ(status(1, 0).data[1], 0);
}

TEST_F(SimSorter, RefusesWhatItCannotAddressOrDoesNotKnow) {
    struct Refused {
        const char* name;
        std::function<Reply(SimSorter&)> send;
        const char* event;
    };
    // Each entry departs from a valid command in one respect. Row 41 is offset 688, past the last
    // row; offset 40 lies between 32 and 48; end 656 is not 672; 11 registers are not 12; and 1024
    // bytes do not match 128 words.
    const Refused cases[] = {
        {"no CE in the sort control",
         [](SimSorter& t) {
             none(*t.dev, c1(kSortControl, 0x1));
             return t.status(1, 0);
         },
         sim::event::kSorterSelect},
        {"two CEs in the sort control",
         [](SimSorter& t) {
             // Bits 8 and 10 stand for CEs 0 and 2, which both exist, so it is the double choice
             // that is refused.
             none(*t.dev, c1(kSortControl, 0x500));
             return t.program(1, 0);
         },
         sim::event::kSorterSelect},
        {"a CE the device does not have",
         [](SimSorter& t) {
             // The register writes for CE 1 succeed; the refusal comes with the command that uses
             // them.
             t.select(1, 0);
             return t.program(1, 0);
         },
         sim::event::kOutOfRange},
        {"block past the plane", [](SimSorter& t) { return t.program(8, 0); }, sim::event::kOutOfRange},
        {"page past the block", [](SimSorter& t) { return t.status(1, 8); }, sim::event::kOutOfRange},
        {"retry row 41", [](SimSorter& t) { return t.retryLevel(1, 32 + 16 * 41); }, sim::event::kRetryTable},
        {"retry row between rows", [](SimSorter& t) { return t.retryLevel(1, 40); }, sim::event::kRetryTable},
        {"retry mode 2", [](SimSorter& t) { return t.retryLevel(2, 48); }, sim::event::kRetryTable},
        {"retry table end", [](SimSorter& t) { return t.retryLevel(1, 48, 656); }, sim::event::kRetryTable},
        {"retry registers a row", [](SimSorter& t) { return t.retryLevel(0, 32, 672, 11); }, sim::event::kRetryTable},
        {"table word offset", [](SimSorter& t) { return t.tableHalf(64); }, sim::event::kRetryTable},
        {"table length", [](SimSorter& t) { return t.tableHalf(0, 128, 1024); }, sim::event::kRetryTable},
    };
    for (const Refused& c : cases) {
        // A new device for each case starts the event counts at zero, and the valid selection
        // after it leaves the case's own change as the only reason to refuse.
        SetUp();
        select(0, 0);
        const Reply r = c.send(*this);
        EXPECT_FALSE(r.good()) << c.name;
        // Sense key 0x05 is ILLEGAL REQUEST.
        EXPECT_EQ(r.senseKey(), 0x05) << c.name;
        EXPECT_EQ(dev->countEvents(c.event), 1u) << c.name;
    }
}

TEST_F(SimSorter, ReportsASectorCountThatIsNotThePages) {
    select(0, 0);
    // The profile has 4 sectors a page and the command says 8. Unlike the refusals above, it is
    // carried out and only reported.
    ASSERT_TRUE(none(*dev, page(0x04, 1, 0, 8)).good());
    EXPECT_EQ(dev->countEvents(sim::event::kLengthMismatch), 1u);
}

}  // namespace
