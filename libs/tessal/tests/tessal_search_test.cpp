// The system-block search on a simulated CV4416 device: the information-block test, the scan of
// the top blocks, the signature check, the result record and the capacity, the bounded waits
// and a failing command at each step.
#include <gtest/gtest.h>

#include <cstring>

#include "controller/corvane.h"
#include "sim/faults.h"
#include "tessal_test_support.h"

using namespace tessal_test;

namespace {

// Opcode by which the tests tell page reads apart in the device log; their number shows how far a
// scan got.
constexpr std::uint8_t kReadPage = 0xC4;

// Each test gets a fresh clock that starts at 1000, so the time a test has waited is `clock.now -
// 1000`. Within one test the clock is shared by all its cases and keeps running.
class TessalSearchTest : public ::testing::Test {
protected:
    FakeClock clock;
};

// ---- Information block -----------------------------------------------------------------------

TEST_F(TessalSearchTest, InfoBlockNeedsACapacityAbove16AndTheSignature) {
    // `sectors` is a count, so the last LBA is one less: 18 sectors end at LBA 17 and pass, 17
    // sectors end at LBA 16 and fail although block and signature are there. The last three rows
    // keep one condition broken at a time.
    struct Case {
        const char* name;
        std::uint64_t sectors;  // 0: unformatted
        bool written;
        bool signature;
        bool expected;
    } cases[] = {
        {"produced", 0x8000, true, true, true},
        {"last LBA 17", 18, true, true, true},
        {"last LBA 16", 17, true, true, false},
        {"unformatted", 0, true, true, false},
        {"other bytes", 0x8000, true, false, false},
        {"never written", 0x8000, false, false, false},
    };
    for (const Case& c : cases) {
        C16Device dev;
        dev.format(c.sectors);
        // With `signature` false the sort fields are still written and just the bytes 05 FA stay
        // zero, which tells "other bytes" from "never written", where the block is not touched at
        // all.
        if (c.written) dev.writeInfoBlock(1, 7, 2, 3, c.signature);
        auto search = dev.makeSearch(clock);
        EXPECT_EQ(search->hasInfoBlock(), c.expected) << c.name;
        std::uint8_t copy[512] = {};
        EXPECT_EQ(search->getInfoBlock(copy, sizeof copy), c.expected) << c.name;
        if (c.expected) {
            EXPECT_EQ(copy[1], 0xFA) << c.name;
        }
    }
}

TEST_F(TessalSearchTest, InfoBlockCopyRefusesMoreThan512Bytes) {
    C16Device dev;
    dev.format(0x8000);
    dev.writeInfoBlock(1, 7, 2, 3);
    auto search = dev.makeSearch(clock);
    ASSERT_TRUE(search->hasInfoBlock());
    // One byte more than an information block holds. The 0xEE filling shows that a refused copy
    // leaves the caller's buffer as it was, even though the device has a valid block to give.
    std::vector<std::uint8_t> copy(513, 0xEE);
    EXPECT_FALSE(search->getInfoBlock(copy.data(), 513));
    EXPECT_EQ(copy[0], 0xEE);
    EXPECT_FALSE(search->getFoundPage(copy.data(), 16));  // nothing was searched
}

TEST_F(TessalSearchTest, ProducedDeviceGivesItsResultWithoutSearching) {
    C16Device dev;
    dev.format(0x9000);
    // The count has two different bytes, 23 and 01 in the block, so a reader that swapped them
    // would give 0x2301 and fail.
    dev.writeInfoBlock(1, 0x0123, 0x21, 0x42);
    auto search = dev.makeSearch(clock);
    TTessalResult result;
    ASSERT_TRUE(search->getResult(&result));
    EXPECT_EQ(result.kind, 1);
    EXPECT_EQ(result.blockCount, 0x0123u);  // little-endian at 339-340
    EXPECT_EQ(result.parameter1, 0x21);
    EXPECT_EQ(result.parameter2, 0x42);
    EXPECT_EQ(result.total, std::uint32_t(dev.blocksPerChip()));
    std::uint64_t sectors = 0;
    ASSERT_TRUE(search->getCapacity(&sectors));
    EXPECT_EQ(sectors, 0x9000u);
    // No download, no page read and no sleep: the information block alone answers both calls. The
    // search code must not be started on a device that already has its result.
    EXPECT_EQ(dev.commandsWithOpcode(0xDE), 0u);
    EXPECT_EQ(dev.commandsWithOpcode(kReadPage), 0u);
    EXPECT_EQ(clock.sleeps, 0);
}

// ---- Scan -----------------------------------------------------------------------------------

TEST_F(TessalSearchTest, ScanCoversTheTop99BlocksFromTheLast) {
    // With the default 256 blocks the scan starts at block 255 and ends at block 157, which is b -
    // 99. A block planted there is met by the 99th read; one at 156 is never reached, so the reads
    // stop at 99 as if no block were there.
    struct Case {
        const char* name;
        int fromTop;  // system block at b - fromTop; 0: none
        bool found;
        std::size_t pageReads;
    } cases[] = {
        {"last block", 1, true, 1},
        {"b - 99", 99, true, 99},
        {"b - 100", 100, false, 99},
        {"no block", 0, false, 99},
    };
    for (const Case& c : cases) {
        C16Device dev;
        if (c.fromTop) dev.plantSystemBlock(dev.blocksPerChip() - c.fromTop);
        auto search = dev.makeSearch(clock);
        // Planting the block and identifying the session send commands of their own. Clearing the
        // log here leaves just those of the search to be counted.
        dev.device().clearLog();
        EXPECT_EQ(search->search(), c.found) << c.name;
        EXPECT_EQ(dev.commandsWithOpcode(kReadPage), c.pageReads) << c.name;
        if (c.found) {
            EXPECT_EQ(search->foundBlock(), std::uint32_t(dev.blocksPerChip() - c.fromTop)) << c.name;
        }
        // Register 0x3923 is given back its value whatever the scan found.
        std::uint8_t reg[512] = {};
        dev.session().getController()->readRegister(0x3923, 0, reg, sizeof reg);
        EXPECT_EQ(reg[0], 0) << c.name;
    }
}

TEST_F(TessalSearchTest, ChipWithFewerThan100BlocksIsNeverScanned) {
    C16Options small;
    small.blocksPerDie = 99;
    C16Device dev(small);
    // Block 98 is the last of the 99, the one a scan would read first. Were the chip scanned after
    // all, the block would be found at once and the test would fail.
    dev.plantSystemBlock(98);
    auto search = dev.makeSearch(clock);
    dev.device().clearLog();
    EXPECT_FALSE(search->search());
    EXPECT_EQ(dev.commandsWithOpcode(kReadPage), 0u);
    EXPECT_EQ(dev.commandsWithOpcode(0xDE), 1u);  // the code still ran
}

TEST_F(TessalSearchTest, FoundBlockWithOtherSignatureFailsTheCheckOnly) {
    C16Device dev;
    C16Device::SortRecord record;
    // One letter differs from the expected "COR". `search` is content with finding the marked
    // block, while `searchAndCheck` also needs the signature, so the first succeeds and the second
    // fails on the same device with the found flag still set.
    record.signature = "CXR";
    dev.plantSystemBlock(dev.blocksPerChip() - 5, record);
    auto search = dev.makeSearch(clock);
    EXPECT_TRUE(search->search());
    EXPECT_FALSE(search->searchAndCheck());
    EXPECT_TRUE(search->foundFlag());
    EXPECT_FALSE(search->signatureFlag());
    std::uint8_t page[512];
    EXPECT_TRUE(search->getFoundPage(page, sizeof page));
    // 0x11 is the filling of the block's first page. The sort record on page 1 starts with 0, so
    // this value proves that the found page is kept and not replaced by the record read for the
    // signature check.
    EXPECT_EQ(page[0], 0x11);
}

TEST_F(TessalSearchTest, SearchSendsItsCodeOptionBlockAndFlashRecord) {
    C16Options two;
    // Two groups give the two chips and two CEs expected at bytes 509 and 511 of the flash record;
    // with the default single group both would be 1.
    two.groups = {0, 2};
    C16Device dev(two);
    dev.plantSystemBlock(dev.blocksPerChip() - 1);
    auto search = dev.makeSearch(clock);
    ASSERT_TRUE(search->search());
    auto& state = dev.device().state();
    // The image went into SEARCH.hex as Intel HEX text. Equality with the bytes the device
    // received therefore covers finding the file, decoding it and sending it whole.
    EXPECT_EQ(state.blobs["RAM_CODE"], searchImage());
    const std::vector<std::uint8_t>& option = state.blobs["OPTION_BLOCK"];
    ASSERT_EQ(option.size(), 512u);
    EXPECT_EQ(option[0], 0x01);
    EXPECT_EQ(option[1], 0x10);
    EXPECT_EQ(option[6], 1);
    EXPECT_EQ(option[13], 1);  // BIN2_01 byte 31: the page of the sort record
    EXPECT_EQ(option[14], 0x01);  // flash type 2
    EXPECT_EQ(option[80], 1);
    EXPECT_EQ(option[84], 0x10);
    EXPECT_EQ(option[85], 0x01);
    const std::vector<std::uint8_t>& record = state.blobs["LLF_BLOCK"];
    ASSERT_EQ(record.size(), 512u);
    EXPECT_EQ(record[0], 0x10);
    EXPECT_EQ(record[19], 0);
    EXPECT_EQ(record[509], 2);  // chips counted on the device
    EXPECT_EQ(record[511], 2);  // the session's CE count
    // Every code-swap register was cleared to 0xFF.
    std::uint8_t reg[512] = {};
    dev.session().getController()->readRegister(0x384F, 0, reg, sizeof reg);
    EXPECT_EQ(reg[0], 0xFF);
}

TEST_F(TessalSearchTest, Bin2FieldsMustBe32Bytes) {
    C16Options shortField;
    // One token short, so byte 31, the page of the sort record, is missing. The option block then
    // comes back empty and the search has to give up before it sends opcode 0xC6.
    shortField.bin201Bytes = 31;
    C16Device dev(shortField);
    dev.plantSystemBlock(dev.blocksPerChip() - 1);
    auto search = dev.makeSearch(clock);
    EXPECT_TRUE(search->buildOptionBlock().empty());
    EXPECT_FALSE(search->search());
    EXPECT_EQ(dev.commandsWithOpcode(0xC6), 0u);
    EXPECT_FALSE(search->searchAndCheck());
}

// ---- Result and capacity --------------------------------------------------------------------

TEST_F(TessalSearchTest, FoundBlockGivesTheSortResult) {
    C16Options two;
    two.groups = {0, 2};
    C16Device dev(two);
    dev.format(0x10000);
    C16Device::SortRecord record;
    record.blocksPerCe = 250;
    // The last entry has a non-zero high byte and lies beyond the two CEs of this device. The
    // expected 3 + 4 + 256 = 263 holds only if all eight entries are added and read big-endian.
    record.badPerCe = {3, 4, 0, 0, 0, 0, 0, 0x100};
    dev.plantSystemBlock(dev.blocksPerChip() - 2, record);
    auto search = dev.makeSearch(clock);
    TTessalResult result;
    // Poisoned first, so a field the library leaves unwritten shows.
    std::memset(static_cast<void*>(&result), 0xAB, sizeof result);
    ASSERT_TRUE(search->getResult(&result));
    EXPECT_EQ(result.kind, 1);
    EXPECT_EQ(result.total, 500u);  // 2 CEs x 250 (big-endian at 26-27)
    EXPECT_EQ(result.blockCount, 3u + 4u + 0x100u);
    EXPECT_EQ(result.parameter1, 0x21);
    EXPECT_EQ(result.parameter2, 0x42);
    EXPECT_EQ(result.reserved0[0], 0xAB);  // only the named positions are written
    EXPECT_EQ(search->usedBlockTotal(), 263u);
    // The search code's READ CAPACITY answers 0 until the device is back, then the settle wait.
    EXPECT_GE(clock.now - 1000, TTessalCv4416::kSettleMs);
}

TEST_F(TessalSearchTest, CapacityComesFromTheDeviceOrFromTheBlocksLeft) {
    // 0x5000 sectors is the smallest device capacity taken as it stands. One sector less and the
    // capacity is worked out from the blocks left: 256 - 10 = 246 blocks of 1024 sectors, 251,904
    // in all. With all 256 used the answer is 0, and that still counts as success.
    struct Case {
        const char* name;
        std::uint64_t sectors;
        std::uint16_t used;
        std::uint64_t expected;
    } cases[] = {
        {"device capacity", 0x5000, 10, 0x5000},
        {"below 0x5000", 0x4FFF, 10, 8ull * 128 * (256 - 10)},
        {"all blocks used", 0x100, 256, 0},
    };
    for (const Case& c : cases) {
        C16Device dev;
        dev.format(c.sectors);
        C16Device::SortRecord record;
        // A list of one entry is enough: the other seven positions of the record stay zero, so the
        // used total is exactly `c.used`.
        record.badPerCe = {c.used};
        dev.plantSystemBlock(dev.blocksPerChip() - 1, record);
        auto search = dev.makeSearch(clock);
        TTessalResult result;
        ASSERT_TRUE(search->getResult(&result)) << c.name;
        std::uint64_t sectors = 99;
        ASSERT_TRUE(search->getCapacity(&sectors)) << c.name;
        EXPECT_EQ(sectors, c.expected) << c.name;
    }
}

TEST_F(TessalSearchTest, UsedBlocksBeyondTheTotalOrTheChipFail) {
    {
        C16Device dev;
        dev.format(0x10000);
        C16Device::SortRecord record;
        // One CE of 10 blocks gives a total of 10, and 11 used blocks cannot fit in it. The
        // contradiction is caught while the result is built, before any capacity is asked for.
        record.blocksPerCe = 10;
        record.badPerCe = {11};
        dev.plantSystemBlock(dev.blocksPerChip() - 1, record);
        auto search = dev.makeSearch(clock);
        TTessalResult result;
        EXPECT_FALSE(search->getResult(&result));
    }
    {
        C16Device dev;
        // 0x100 sectors is below 0x5000, so the capacity must come from the blocks left. 256 - 300
        // would fall below zero, so the call has to fail and set the output to 0 instead of
        // wrapping round to a huge number.
        dev.format(0x100);
        C16Device::SortRecord record;
        record.blocksPerCe = 1000;
        record.badPerCe = {300};  // within the total, beyond the 256 blocks of the chip
        dev.plantSystemBlock(dev.blocksPerChip() - 1, record);
        auto search = dev.makeSearch(clock);
        TTessalResult result;
        ASSERT_TRUE(search->getResult(&result));
        std::uint64_t sectors = 99;
        EXPECT_FALSE(search->getCapacity(&sectors));
        EXPECT_EQ(sectors, 0u);
    }
}

TEST_F(TessalSearchTest, UnknownCeCountFailsTheResult) {
    C16Device dev;
    dev.format(0x10000);
    dev.plantSystemBlock(dev.blocksPerChip() - 1);
    // The total is the CE count times the blocks per CE. With the session's count unset and opcode
    // 0xC8 failing, there is nothing to multiply by, and the caller's record must keep its 77.
    dev.session().setCeCount(-1);
    sim::FaultRule noIdTable;
    noIdTable.opcode = 0xC8;
    noIdTable.count = 0;
    dev.device().addFault(noIdTable);
    auto search = dev.makeSearch(clock);
    TTessalResult result;
    result.total = 77;
    EXPECT_FALSE(search->getResult(&result));
    EXPECT_EQ(result.total, 77u);
}

// ---- Bounded waits --------------------------------------------------------------------------

TEST_F(TessalSearchTest, SearchCodeThatNeverFinishesFailsWithinTheLimit) {
    C16Options busy;
    // Far more polls than fit into the 10000 ms limit set below, so the time limit ends the wait
    // and not the device.
    busy.searchReadyPolls = 1000000;
    C16Device dev(busy);
    dev.plantSystemBlock(dev.blocksPerChip() - 1);
    auto search = dev.makeSearch(clock);
    tessal::TTessalLimits limits;
    limits.readyWaitMs = 10000;
    search->setLimits(limits);
    EXPECT_FALSE(search->search());
    EXPECT_GE(clock.now - 1000, limits.readyWaitMs);
    // The wait is allowed to overshoot by less than one poll interval, because time moves on in
    // whole sleeps and the limit can be passed in the middle of one.
    EXPECT_LT(clock.now - 1000, limits.readyWaitMs + TTessalCv4416::kReadyPollMs);
    EXPECT_EQ(dev.commandsWithOpcode(0xF3), 6u);
    EXPECT_EQ(dev.commandsWithOpcode(kReadPage), 0u);
}

TEST_F(TessalSearchTest, DeviceThatNeverReportsACapacityFailsWithinTheLimit) {
    C16Device dev;
    dev.format(0);  // unformatted: last LBA 0 for ever
    dev.plantSystemBlock(dev.blocksPerChip() - 1);
    auto search = dev.makeSearch(clock);
    tessal::TTessalLimits limits;
    limits.capacityWaitMs = 3000;
    search->setLimits(limits);
    TTessalResult result;
    result.kind = 9;
    EXPECT_FALSE(search->getResult(&result));
    EXPECT_EQ(result.kind, 9);
    // The signature flag shows that the search and its check went through, so the failure comes
    // from the wait for a capacity and not from an earlier step.
    EXPECT_TRUE(search->signatureFlag());
    // Takes off the clock's start value and the two polls the search code needs by default before
    // it is ready. What remains is the capacity wait alone, which may overshoot by less than one
    // capacity poll.
    const std::uint64_t waited = clock.now - 1000 - 2 * TTessalCv4416::kReadyPollMs;
    EXPECT_GE(waited, limits.capacityWaitMs);
    EXPECT_LT(waited, limits.capacityWaitMs + TTessalCv4416::kCapacityPollMs);
}

// ---- A failing command at each step ---------------------------------------------------------

TEST_F(TessalSearchTest, FailedCommandAtEachStepFailsTheSearch) {
    // The rows follow the order in which the search sends its commands. Opcode 0xDF is sent twice,
    // first to enter code mode and then to run the code, so `nth` picks which of the two fails.
    struct Case {
        const char* name;
        int opcode;
        std::uint64_t nth;  // among the attempts of that opcode
    } cases[] = {
        {"register clear", 0xC1, 1},
        {"code mode", 0xDF, 1},
        {"download", 0xDE, 1},
        {"run code", 0xDF, 2},
        {"option block", 0xC6, 1},
        {"flash record", 0xC2, 1},
        {"page read", kReadPage, 1},
    };
    for (const Case& c : cases) {
        C16Device dev;
        dev.plantSystemBlock(dev.blocksPerChip() - 1);
        sim::FaultRule rule;
        rule.opcode = c.opcode;
        rule.nth = c.nth;
        rule.count = 10;  // one command: all its attempts
        // The fault goes in after the block is planted, since planting sends register commands
        // itself and has to succeed. A block that could be found is present, so a false result
        // comes from the fault.
        dev.device().addFault(rule);
        auto search = dev.makeSearch(clock);
        EXPECT_FALSE(search->search()) << c.name;
        EXPECT_FALSE(search->foundFlag()) << c.name;
    }
}

// The scan's register reads come after the session's own (chip counting): the failed read is
// the page mark after the first page read, counted on a clean run.
TEST_F(TessalSearchTest, FailedPageMarkReadFailsTheSearch) {
    // Counts the register reads up to the first page read on a device without faults. The read
    // numbered `nth + 1` is then the first one after that page read, whatever the number of reads
    // before it.
    std::uint64_t nth = 0;
    {
        C16Device probe;
        auto search = probe.makeSearch(clock);
        probe.device().clearLog();
        search->search();
        for (const sim::LogEntry& e : probe.device().log()) {
            if (e.opcode() == kReadPage) break;
            if (e.opcode() == 0xC0) ++nth;
        }
    }
    C16Device dev;
    dev.plantSystemBlock(dev.blocksPerChip() - 1);
    sim::FaultRule rule;
    rule.opcode = 0xC0;
    rule.nth = nth + 1;
    rule.count = 10;
    dev.device().addFault(rule);
    auto search = dev.makeSearch(clock);
    dev.device().clearLog();
    EXPECT_FALSE(search->search());
    EXPECT_EQ(dev.commandsWithOpcode(kReadPage), 1u);
}

TEST_F(TessalSearchTest, FailedPageReadStillRestoresTheRawAccessRegister) {
    C16Device dev;
    // A value other than 0 is needed here: a search that wrote a fixed 0 back, and not the value
    // it had read before, would otherwise pass.
    dev.session().getController()->writeRegister(0x3923, 0, 0x5C);
    sim::FaultRule rule;
    rule.opcode = kReadPage;
    rule.nth = 31;  // the fourth page read
    rule.count = 10;
    dev.device().addFault(rule);
    // No system block is planted, so the scan does not stop early on a find and runs on until it
    // meets the failing read.
    auto search = dev.makeSearch(clock);
    EXPECT_FALSE(search->search());
    std::uint8_t reg[512] = {};
    dev.device().clearFaults();
    dev.session().getController()->readRegister(0x3923, 0, reg, sizeof reg);
    EXPECT_EQ(reg[0], 0x5C);
}

TEST_F(TessalSearchTest, MissingConfigurationOrSessionFails) {
    C16Device dev;
    // Made directly and not by `makeSearch`, which would set the configuration and the session.
    // Each call must fail without touching a device, and the capacity is still set to 0 for the
    // caller.
    TTessalCv4416 search;
    search.setClock(&clock);
    TTessalResult result;
    std::uint64_t sectors = 5;
    EXPECT_FALSE(search.hasInfoBlock());
    EXPECT_FALSE(search.search());
    EXPECT_FALSE(search.getResult(&result));
    EXPECT_FALSE(search.getCapacity(&sectors));
    EXPECT_EQ(sectors, 0u);
    search.setSlotContext(&dev.session());
    EXPECT_FALSE(search.search());  // no configuration
    EXPECT_FALSE(search.getResult(nullptr));
}

}  // namespace
