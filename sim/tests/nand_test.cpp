// The NAND model: erase-before-program, bad blocks, ECC counts, counters.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim/nand_model.h"
#include "sim_test_support.h"

using sim::BlockClass;
using sim::NandModel;
using sim::Profile;

namespace {

// A small part with a sample of each defect, shared by the tests below. Defects are addressed as
// CE:plane:block, with a page where one is needed. CE 1 is left out so that an absent chip can be
// addressed, and the tests rely on these exact positions.
Profile smallProfile() {
    std::string error;
    sim::IniFile ini = *sim::IniFile::parse(
        "[DEVICE]\nFAMILY=0x6000\n[FLASH]\nCES=0,2\nPLANES=2\nBLOCKS_PER_DIE=64\nPAGES_PER_BLOCK=16\nSECTORS_PER_PAGE=4\n"
        "[BAD]\nFACTORY=0:0:5, 2:1:7\nGROWN=0:1:9@2\nWEAK=2:0:3:0-3:0x30:2\nTRANSIENT=0:0:1:0:2\nPROGRAM_FAIL=0:0:2:1\n",
        &error);
    auto p = Profile::fromIni(ini, &error);
    EXPECT_TRUE(p) << error;
    return *p;
}

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n, v); }

TEST(SimNandTest, ProgramReadEraseAndOverprogram) {
    NandModel nand(smallProfile());
    auto a = bytes(4 * 512, 0xF0);
    std::vector<std::uint8_t> spare(nand.spareBytesPerPage(), 0x11);
    // The address is CE, plane, block, page, followed by the first sector and the number of
    // sectors; 0 and 4 cover the whole page of this profile.
    auto r = nand.program({2, 1, 4, 3}, 0, 4, a.data(), spare.data());
    EXPECT_TRUE(r.stored);
    EXPECT_FALSE(r.overprogram);
    std::vector<std::uint8_t> back(4 * 512), spareBack(nand.spareBytesPerPage());
    ASSERT_TRUE(nand.read({2, 1, 4, 3}, 0, 4, back.data(), spareBack.data()));
    EXPECT_EQ(back, a);
    EXPECT_EQ(spareBack, spare);
    // Erased pages read 0xFF; a second program ANDs and is reported.
    ASSERT_TRUE(nand.read({2, 1, 4, 2}, 0, 4, back.data(), nullptr));
    EXPECT_EQ(back, bytes(4 * 512, 0xFF));
    auto b = bytes(512, 0x3C);
    r = nand.program({2, 1, 4, 3}, 1, 1, b.data(), nullptr);
    EXPECT_TRUE(r.overprogram);
    ASSERT_TRUE(nand.read({2, 1, 4, 3}, 1, 1, back.data(), nullptr));
    // Programming can clear bits but not set them: 0xF0 AND 0x3C is 0x30. The sector that was read
    // lands at the start of the buffer, not at its offset in the page.
    EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.begin() + 512), bytes(512, 0x30));
    // The erase clears the block and counts.
    EXPECT_TRUE(nand.erase({2, 1, 4}).ok);
    EXPECT_FALSE(nand.isProgrammed({2, 1, 4, 3}));
    EXPECT_EQ(nand.eraseCount({2, 1, 4}), 1u);
    // The program count of the block outlives the erase, so both programs above are still counted.
    EXPECT_EQ(nand.programCount({2, 1, 4}), 2u);
    EXPECT_EQ(nand.totalPrograms(), 2u);
    // Addresses outside the geometry (an absent CE among them) do nothing.
    EXPECT_FALSE(nand.program({1, 0, 0, 0}, 0, 1, b.data(), nullptr).valid);
    // Blocks run from 0 to 63, so 64 is the first one outside.
    EXPECT_FALSE(nand.read({0, 0, 64, 0}, 0, 1, back.data(), nullptr));
    // Starting at sector 3, two sectors would need sector 4, while the page ends at 3.
    EXPECT_FALSE(nand.program({0, 0, 0, 0}, 3, 2, b.data(), nullptr).valid) << "sectors past the page";
}

TEST(SimNandTest, BadBlocksFailErasesAndCorruptReads) {
    NandModel nand(smallProfile());
    std::vector<std::uint8_t> page(4 * 512, 0x00), back(4 * 512);
    // Factory-bad: the erase fails, a program "succeeds" but keeps nothing, reads XOR 0x5A.
    EXPECT_EQ(nand.blockClass({0, 0, 5}), BlockClass::FactoryBad);
    EXPECT_FALSE(nand.erase({0, 0, 5}).ok);
    EXPECT_FALSE(nand.program({0, 0, 5, 0}, 0, 4, page.data(), nullptr).stored);
    ASSERT_TRUE(nand.read({0, 0, 5, 0}, 0, 4, back.data(), nullptr));
    // The page holds nothing, yet it does not read as blank: 0xFF XOR 0x5A is 0xA5.
    EXPECT_EQ(back, bytes(4 * 512, 0xFF ^ 0x5A));
    // Grown-bad at its second erase: data written before stays, read corrupted afterwards.
    EXPECT_TRUE(nand.program({0, 1, 9, 0}, 0, 4, page.data(), nullptr).stored);
    EXPECT_TRUE(nand.erase({0, 1, 9}).ok);
    // Programmed again because the first erase, which still works, has cleared the page. The
    // second erase then fails with data in place.
    EXPECT_TRUE(nand.program({0, 1, 9, 0}, 0, 4, page.data(), nullptr).stored);
    auto second = nand.erase({0, 1, 9});
    EXPECT_FALSE(second.ok);
    EXPECT_TRUE(second.becameBad);
    EXPECT_EQ(nand.blockClass({0, 1, 9}), BlockClass::GrownBad);
    ASSERT_TRUE(nand.read({0, 1, 9, 0}, 0, 4, back.data(), nullptr));
    // 0x00 XOR 0x5A is 0x5A, so the zeros are still there behind the corruption. Had the failed
    // erase cleared them, this would read 0xA5.
    EXPECT_EQ(back, bytes(4 * 512, 0x5A));
    EXPECT_FALSE(nand.erase({0, 1, 9}).ok) << "and every later erase";
    // Program-fail page: nothing kept.
    EXPECT_FALSE(nand.program({0, 0, 2, 1}, 0, 4, page.data(), nullptr).stored);
    ASSERT_TRUE(nand.read({0, 0, 2, 1}, 0, 4, back.data(), nullptr));
    // Plain 0xFF without the XOR: a page that fails to program does not make its block a bad one.
    EXPECT_EQ(back, bytes(4 * 512, 0xFF));
    auto bad = nand.badBlocks();
    // The two factory-bad blocks and the one that went bad above; the block with the failing page
    // is not among them.
    EXPECT_EQ(bad.size(), 3u);
}

TEST(SimNandTest, EccCountsRetryRowsAndTransientStatus) {
    NandModel nand(smallProfile());
    EXPECT_EQ(nand.eccCount({2, 0, 3, 2}, 0), 0x30u);
    EXPECT_EQ(nand.eccCount({2, 0, 3, 2}, 1), 0x30u);
    // The weak entry names pages 0 to 3, the count 0x30 and retry row 2. With an ECC level of 24
    // given, the count falls to 24 from row 2 on, while row 1 still reports 0x30, which is 48 and
    // more than the level.
    EXPECT_EQ(nand.eccCount({2, 0, 3, 2}, 2, 24), 24u) << "within the ECC level from its retry row on";
    EXPECT_EQ(nand.eccCount({2, 0, 3, 2}, 1, 24), 0x30u);
    EXPECT_EQ(nand.eccCount({2, 0, 3, 4}, 0), 0u) << "outside the weak pages";
    nand.setEccCount({0, 0, 0, 0}, 7);
    EXPECT_EQ(nand.eccCount({0, 0, 0, 0}, 5), 7u);
    // Each call uses up one of the two failures in the profile, so the third finds none left.
    EXPECT_TRUE(nand.consumeTransientFailure({0, 0, 1, 0}));
    EXPECT_TRUE(nand.consumeTransientFailure({0, 0, 1, 0}));
    EXPECT_FALSE(nand.consumeTransientFailure({0, 0, 1, 0}));
}

TEST(SimNandTest, StateInItsFileSurvivesReopenAndAnotherGeometryIsRefused) {
    simtest::TempDir tmp;
    auto path = tmp.path() / "nand.img";
    std::string error;
    {
        // The scope ends the first model before the file is opened again, so what is checked below
        // comes from the file and not from shared memory.
        NandModel nand(smallProfile());
        ASSERT_TRUE(nand.createFile(path, &error)) << error;
        auto page = bytes(2 * 512, 0x3C);
        std::vector<std::uint8_t> spare(nand.spareBytesPerPage(), 0x11);
        // Writes sectors 1 and 2 of four, leaving 0 and 3 blank, to show later that programmed
        // sectors are saved one by one and not per page.
        ASSERT_TRUE(nand.program({2, 0, 1, 1}, 1, 2, page.data(), spare.data()).stored);
        ASSERT_TRUE(nand.program({0, 1, 3, 0}, 0, 1, page.data(), nullptr).stored);
        nand.setPageNote({0, 1, 3, 0}, 0x0F00C0FFEEull);
        nand.setPageNote({2, 0, 1, 1}, 7);
        nand.setPageNote({0, 0, 8, 3}, 5);  // a note on a page never programmed
        nand.setBlockNote({2, 0, 1}, 1022);
        // Comes after the note on this block was set, so the erase has something to clear. Set
        // afterwards, the note would survive and the check for 0 below would fail.
        ASSERT_TRUE(nand.erase({0, 1, 3}).ok);
        nand.markGrownBad({2, 1, 60});
        nand.setEccCount({2, 0, 1, 1}, 0x31);
        ASSERT_TRUE(nand.flush(&error)) << error;
    }
    NandModel nand(smallProfile());
    ASSERT_TRUE(nand.openFile(path, &error)) << error;
    std::vector<std::uint8_t> back(4 * 512), spare(nand.spareBytesPerPage());
    ASSERT_TRUE(nand.read({2, 0, 1, 1}, 0, 4, back.data(), spare.data()));
    EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.begin() + 512), bytes(512, 0xFF)) << "sector 0 never programmed";
    EXPECT_EQ(std::vector<std::uint8_t>(back.begin() + 512, back.begin() + 1536), bytes(1024, 0x3C));
    EXPECT_EQ(spare, bytes(nand.spareBytesPerPage(), 0x11));
    EXPECT_FALSE(nand.isProgrammed({0, 1, 3, 0})) << "erased before it was saved";
    EXPECT_EQ(nand.pageNote({0, 1, 3, 0}), 0u) << "an erase clears the page notes of its block";
    EXPECT_EQ(nand.pageNote({2, 0, 1, 1}), 7u);
    EXPECT_EQ(nand.pageNote({0, 0, 8, 3}), 5u);
    // What the saved blocks hold is known after the reopen: their erase still clears it.
    ASSERT_TRUE(nand.erase({0, 0, 8}).ok);
    EXPECT_EQ(nand.pageNote({0, 0, 8, 3}), 0u);
    EXPECT_EQ(nand.blockNote({2, 0, 1}), 1022u);
    EXPECT_EQ(nand.blockClass({2, 1, 60}), BlockClass::GrownBad);
    EXPECT_EQ(nand.eccCount({2, 0, 1, 1}, 0), 0x31u);
    EXPECT_EQ(nand.eraseCount({0, 1, 3}), 1u);
    EXPECT_EQ(nand.totalPrograms(), 2u);
    // Two programs were made, but one of the pages was erased, so the total stays 2 while one page
    // is still programmed.
    EXPECT_EQ(nand.programmedPages(), 1u);
    // The programmed sectors are remembered: sector 1 again is an overprogram, sector 0 is not.
    auto zeros = bytes(512, 0x00);
    EXPECT_FALSE(nand.program({2, 0, 1, 1}, 0, 1, zeros.data(), nullptr).overprogram);
    EXPECT_TRUE(nand.program({2, 0, 1, 1}, 1, 1, zeros.data(), nullptr).overprogram);

    Profile other = smallProfile();
    // Differs in sectors per page alone, 8 against 4; that is enough for the file to be refused,
    // with a message that names the geometry.
    other.sectorsPerPage = 8;
    NandModel wrong(other);
    EXPECT_FALSE(wrong.openFile(path, &error));
    EXPECT_NE(error.find("geometry"), std::string::npos) << error;
}

TEST(SimNandTest, BadBlockFaultFromTheFaultFile) {
    simtest::TempDir tmp;
    auto folder = tmp.path() / "dev";
    ASSERT_TRUE(sim::SimDevice::create(folder, smallProfile(), nullptr));
    // The fault file adds to the defects of the profile when the device is opened. The temporary
    // stream closes at the end of the statement, so the text is on file before the open.
    std::ofstream(folder / "faults.ini") << "[BAD]\nGROWN=2:0:11\n";
    std::string error;
    auto dev = sim::SimDevice::open(folder, &error);
    ASSERT_TRUE(dev) << error;
    EXPECT_EQ(dev->nand().blockClass({2, 0, 11}), BlockClass::GrownBad);
    // Opening for output replaces the earlier text, so the reload meets just the broken rule and
    // has to name the file in its error.
    std::ofstream(folder / "faults.ini") << "[FAULTS]\nRULE1=garbage\n";
    EXPECT_FALSE(dev->reloadFaults(&error));
    EXPECT_NE(error.find("faults.ini"), std::string::npos);
}


// A kill of the process is a power cut: wherever it falls in an erase, the next erase of the
// block leaves it blank. A block the kill left holding a page must not be taken for one that
// holds none, or the next program of that page lands on the old data.
TEST(SimNandTest, AnEraseCutShortByAKillIsCompletedByTheNextErase) {
    simtest::TempDir tmp;
    const auto path = tmp.path() / "nand.img";
    Profile profile = smallProfile();
    profile.pagesPerBlock = 1024;  // a long scan before the last page: most kills fall in it
    std::string error;
    {
        // Creates an empty image and closes it, so that the first child finds a file to open.
        NandModel nand(profile);
        ASSERT_TRUE(nand.createFile(path, &error)) << error;
        ASSERT_TRUE(nand.flush(&error)) << error;
    }
    const sim::BlockAddress block{0, 0, 1};
    const sim::NandAddress last{0, 0, 1, 1023};
    const auto page = bytes(4 * 512, 0x0F);
    // A fixed seed gives the same sequence of delays in each run, though where a kill lands still
    // depends on the machine.
    std::mt19937 random(7);
    for (int kill = 0; kill < 40; ++kill) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            NandModel nand(profile);
            // Leaves at once, without running the exit handlers inherited from the test process.
            // The normal exit then fails the parent's check for a death by signal.
            if (!nand.openFile(path, nullptr)) ::_exit(1);
            // Has no end of its own, so the kill is what stops the child, somewhere in a program
            // or an erase. The last page is used because a scan of the block reaches it last.
            for (;;) {
                nand.program(last, 0, 4, page.data(), nullptr);
                nand.erase(block);
            }
        }
        ::usleep(useconds_t(6000 + random() % 2000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself";
        // Opened after waitpid has returned, when the child can no longer write to the file.
        NandModel nand(profile);
        ASSERT_TRUE(nand.openFile(path, &error)) << error;
        ASSERT_TRUE(nand.erase(block).ok);
        std::vector<std::uint8_t> back(4 * 512);
        ASSERT_TRUE(nand.read(last, 0, 4, back.data(), nullptr));
        ASSERT_EQ(back, bytes(4 * 512, 0xFF)) << "kill " << kill << " left a page the next erase kept";
        // A blank page must also be known as blank: leftover records of programmed sectors would
        // report an overprogram here although the bytes read 0xFF.
        EXPECT_FALSE(nand.program(last, 0, 4, page.data(), nullptr).overprogram);
        ASSERT_TRUE(nand.erase(block).ok);
        // The block is erased and the state committed, so that the next child starts from a blank
        // block.
        ASSERT_TRUE(nand.commit(&error)) << error;
    }
}

}  // namespace

TEST(SimNandTest, FactoryBadRunsExpandAndWriteBackAsRuns) {
    struct Case {
        const char* entry;
        std::vector<int> blocks;  // CE 0, plane 0
    };
    // A run is first-last with an optional step. 1-9/4 gives 1, 5 and 9; 2-3/5 gives 2 alone,
    // because the next block, 7, is past the end; 7-7 is a run of one.
    const Case accepted[] = {
        {"0:0:9", {9}},
        {"0:0:4-7", {4, 5, 6, 7}},
        {"0:0:1-9/4", {1, 5, 9}},
        {"0:0:2-3/5", {2}},
        {"0:0:7-7", {7}},
    };
    // Builds a one-chip profile with 64 blocks around the entry. The INI text is well formed for
    // the entries used here, so a refusal comes from reading the profile.
    auto parse = [](const std::string& factory, std::string* error) {
        auto ini = sim::IniFile::parse("[DEVICE]\nFAMILY=0x6000\n[FLASH]\nCES=0\nBLOCKS_PER_DIE=64\nPAGES_PER_BLOCK=16\n"
                                       "SECTORS_PER_PAGE=4\n[BAD]\nFACTORY=" + factory + "\n",
                                       error);
        return Profile::fromIni(*ini, error);
    };
    for (const Case& c : accepted) {
        std::string error;
        auto p = parse(c.entry, &error);
        ASSERT_TRUE(p) << c.entry << ": " << error;
        std::vector<int> blocks;
        for (const auto& b : p->badBlocks) {
            EXPECT_EQ(b.ce, 0);
            EXPECT_EQ(b.plane, 0);
            blocks.push_back(b.block);
        }
        EXPECT_EQ(blocks, c.blocks) << c.entry;
        // What the profile writes back reads as the same blocks.
        auto again = parse(p->toIni().get("BAD", "FACTORY"), &error);
        ASSERT_TRUE(again) << error;
        // Compares the number of blocks after the round trip, since a run may be written
        // differently from the way it was given.
        EXPECT_EQ(again->badBlocks.size(), p->badBlocks.size()) << c.entry;
    }
    // In turn: a range that runs backwards, a step of zero, a negative step, a missing field, an
    // end that is no number, and an end far past the 64 blocks.
    for (const char* entry : {"0:0:9-4", "0:0:1-9/0", "0:0:1-9/-2", "0:4-7", "0:0:1-x", "0:0:0-200000"}) {
        std::string error;
        EXPECT_FALSE(parse(entry, &error)) << entry;
        EXPECT_NE(error.find("FACTORY"), std::string::npos) << entry << ": " << error;
    }
    // A long evenly spaced run is written as one entry.
    std::string error;
    auto many = parse("0:0:1-63/2", &error);
    ASSERT_TRUE(many) << error;
    // The 32 odd blocks from 1 to 63 have to come back as the one entry they were read from, step
    // included, and not as 32 single ones.
    EXPECT_EQ(many->toIni().get("BAD", "FACTORY"), "0:0:1-63/2");
}
