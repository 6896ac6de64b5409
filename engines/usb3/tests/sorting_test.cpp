// The ECC-count sorting on a simulated drive: which blocks come out bad and in which files,
// the read-retry rows of a retry part, pre-sorting's blocks and limit, patterns and ECC levels,
// the log text, progress, stop requests, every way it fails, and its parameter file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "engines/usb3/card_exports.h"
#include "engines/usb3/engine_codes.h"
#include "engines/usb3/odbt_files.h"
#include "engines/usb3/flash_part_parameters.h"
#include "engines/usb3/sorting.h"
#include "platform/tests/swapped_entry.h"
#include "sim/faults.h"
#include "sim/fixture_generator.h"
#include "usb3_test_support.h"

namespace {

using namespace usb3test;
using usb3::TSorting;

// These two match BLOCKS_PER_DIE and PAGES_PER_BLOCK in the text of sortProfile, which repeats
// them as plain digits. Change both places together, and then the counts that the tests derive
// from them.
constexpr std::uint32_t kBlocks = 32, kPages = 8;

// One part's section of the parameter file: the 22 values after three skipped tokens, each
// value after its label (value 1 has none).
std::string section(const std::string& part, std::uint32_t flashType, std::uint32_t blocks = kBlocks,
                    std::uint32_t perDie = kBlocks, std::uint32_t pages = kPages, std::uint32_t ecc = 24) {
    // Value 1 follows the three skipped tokens on the bracket line, and each later value gets its
    // own line with a label. Every value without an argument or a line below stays 0.
    std::ostringstream s;
    s << "[" << part << "] x x x " << flashType;
    for (int n = 2; n <= 22; ++n) {
        std::uint32_t v = 0;
        if (n == 3) v = blocks;
        if (n == 4) v = perDie;
        if (n == 5) v = pages;
        if (n == 6) v = 4;
        if (n == 15) v = 1;
        if (n == 22) v = ecc;
        // Values 16 to 21 are written as "00" here. The HexValue case below shows value 16 being
        // read in base 16, so a digit added in front leaves a zero at zero.
        s << "\n P" << n << " " << (n >= 16 && n <= 21 ? "0" : "") << v;
    }
    return s.str() + "\n";
}

// CEs 0 and 2, two planes of 32 blocks of 8 pages. Bad on any flash: the factory-bad blocks
// and a page that fails five status reads. Bad without read-retry: a weak page clean from
// row 3. Passing: a page that fails two reads.
sim::Profile sortProfile(const std::string& extraBad = "") {
    std::string error;
    // FACTORY entries read CE:plane:block with the CE's number, so 2:1:30 is on the second CE of
    // the list. The weak page is page 3 of block 9 with a count of 40, above the ECC level of 24
    // in the parameter file. extraBad is joined straight onto the FACTORY list, so it has to start
    // with a comma, as in ", 0:0:0".
    sim::IniFile ini = *sim::IniFile::parse(
        "[DEVICE]\nFAMILY=0x6000\n[FLASH]\nPART_NAME=PARTS\nCES=0,2\nPLANES=2\nBLOCKS_PER_DIE=32\nPAGES_PER_BLOCK=8\n"
        "SECTORS_PER_PAGE=4\n[BAD]\nFACTORY=0:0:5, 2:1:30" + extraBad +
            "\nWEAK=0:1:9:3-3:40:3\nTRANSIENT=2:0:12:6:5, 0:0:2:0:2\n",
        &error);
    auto p = sim::Profile::fromIni(ini, &error);
    EXPECT_TRUE(p) << error;
    return *p;
}

// SetUp leaves a drive, a parameter file and a bound TSorting ready, so a test only changes what
// it is about and calls run(). The members are public because the lambdas in the Failure table
// reach them from outside the class.
class Sorting : public ::testing::Test {
public:
    void SetUp() override { prepare(sortProfile()); }
    // May be called again inside a test to start over with another profile or flash type. The new
    // Drive comes with a command log of its own, so the counts of da() and writesTo() start from
    // zero.
    void prepare(const sim::Profile& profile, std::uint32_t flashType = 0) {
        drive = std::make_unique<Drive>(profile);
        ASSERT_TRUE(io.openByPath(drive->path()));
        // The order of the sections matters: the first one whose name begins the part name is
        // used. PARTS_CH1 has to stand before PARTS, or a run for "PARTS_CH1" would stop at the
        // PARTS section and sort 32 blocks instead of 16. OTHER matches neither name and shows
        // that a section is skipped.
        folder.write("BinFlashList2/2311/FlashBinConfig.cfg",
                     section("OTHER", 0, 64) + section("PARTS_CH1", flashType, 16) + section("PARTS", flashType));
        fs::create_directories(folder.path() / "Odbt/2311");
        bind(sorting);
    }
    // Separate from prepare() so that a test can give a fresh TSorting of its own the same set-up
    // as the member.
    void bind(TSorting& s) {
        s.setScsiIo(&io);
        s.setMpInfo(&slot.info);
        s.setConfig(slot.config.get());
        // The index counts from 0 while file names show it from 1: index 3 gives "_04" in the ODBT
        // name and "_4" in the ECC log name.
        s.setUsbIndex(3);
        s.setParameterFile(folder.path() / "BinFlashList2/2311/FlashBinConfig.cfg");
        s.setOdbtPrefix(folder.path() / "Odbt/2311", "PARTS");
        // The first number is the count of CEs and has to agree with the list given to
        // setCeNumbers two lines on. A count of 0 makes the sorting refuse to start, as the
        // NoCeDetected case shows.
        _WrapperProgressInfo info{2, 0, 0};
        s.setProgressInfo(info);
        s.setCeNumbers({0, 2});
    }
    TCorvaneConfigMpBin& mpBin() { return *slot.config->getMpBin(); }
    // Progress starts at 20 and spans 100, so the last value reported is 120. The progress and
    // stop tests depend on these two numbers.
    bool run(bool preSort = false, const char* part = "PARTS") {
        return sorting.runEccSorting(part, &wrapper, &Sorting::record, 20, 100, 1, preSort);
    }
    // The cast holds because run() passes the fixture's own Wrapper. A test that hands this
    // callback a plain TProgressWrapper would write through a wrong type.
    static void record(TProgressWrapper* w, int value, _WrapperProgressInfo*) {
        static_cast<Sorting::Wrapper*>(w)->values.push_back(value);
    }
    // Takes the position in the CE list, not the CE number: CE 2 is position 1. A file that is
    // missing or does not read fails the test here, so an empty result that passes means a file
    // without entries. The check is an EXPECT because an ASSERT cannot return from a function with
    // a value.
    std::vector<std::uint16_t> odbt(int position, int plane) const {
        std::vector<std::uint16_t> entries;
        EXPECT_EQ(usb3::readOdbtFile(sorting.odbtPath(position, plane), kBlocks, entries), usb3::OdbtRead::Ok)
            << sorting.odbtPath(position, plane);
        return entries;
    }
    // The commands of one kind: DA with a sub-code, or C1 04 to an address.
    std::vector<sim::LogEntry> da(std::uint8_t sub) const {
        std::vector<sim::LogEntry> out;
        for (const auto& e : drive->commands(0xDA))
            if (e.cdb[1] == sub) out.push_back(e);
        return out;
    }
    // The address sits big-endian in CDB bytes 2 to 5 and the value in bytes 6 to 9. Values come
    // back in the order sent, so back() is what the register was left with.
    std::vector<std::uint32_t> writesTo(std::uint32_t address) const {
        std::vector<std::uint32_t> out;
        for (const auto& e : drive->commands(0xC1))
            if (sim::be32(&e.cdb[2]) == address) out.push_back(sim::be32(&e.cdb[6]));
        return out;
    }
    std::string text(const fs::path& path) const {
        // Binary mode keeps the CR LF pairs that the log tests search for. A file that does not
        // open gives an empty string, which then fails those searches.
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    struct Wrapper : TProgressWrapper {
        std::vector<int> values;
    };
    // Members are destroyed from the last to the first. sorting was given pointers to io and slot,
    // so it stays below them, and io stays below the drive it has open.
    ProgramFolder folder;
    Slot slot;
    std::unique_ptr<Drive> drive;
    TScsiIo io;
    Wrapper wrapper;
    TSorting sorting;
};

// ---- What comes out bad

TEST_F(Sorting, WritesTheBadBlocksOfEveryCeAndPlane) {
    ASSERT_TRUE(run());
    EXPECT_EQ(slot.info.errorCode.load(), 0u);
    EXPECT_EQ(odbt(0, 0), (std::vector<std::uint16_t>{5}));
    // The page's count of 40 is over the level of 24, and flash type 0 gives no rows to try, so
    // block 9 counts as bad here. The read-retry test below sorts the same page as good.
    EXPECT_EQ(odbt(0, 1), (std::vector<std::uint16_t>{9}));  // weak, no read-retry on this flash
    EXPECT_EQ(odbt(1, 0), (std::vector<std::uint16_t>{12}));
    EXPECT_EQ(odbt(1, 1), (std::vector<std::uint16_t>{30}));
    EXPECT_EQ(fs::file_size(sorting.odbtPath(0, 0)), usb3::kOdbtFileSize);
    // Position 1, plane 1 and index 3 give CE1, H and 04. The name carries the list position,
    // since this CE's number is 2.
    EXPECT_EQ(sorting.odbtPath(1, 1).filename(), "PARTS_CE1_H_04.ODBT");
    // Every page of every block of 2 CEs x 2 planes programmed once and read at least once.
    EXPECT_EQ(drive->device->countEvents(sim::event::kUnprogrammedStatus), 0u);
    EXPECT_EQ(drive->device->countEvents(sim::event::kOverprogram), 0u);
    EXPECT_EQ(drive->device->countEvents(sim::event::kSorterSelect), 0u);
    // Each page is read at least once, while a block that fails is not programmed to its end, so
    // reads can outnumber programs but not fall below them.
    EXPECT_GE(da(0x05).size(), da(0x04).size());
    EXPECT_EQ(writesTo(TSorting::kSortControl).back(), 0u);
}

TEST_F(Sorting, AFailingPageIsReadFourTimesAndItsBlockNotProgrammedFurther) {
    ASSERT_TRUE(run());
    // CE position 0, plane 0: factory-bad block 5; the transient page of block 2 passes on its
    // third read. Count the page commands of block 5 on that CE and plane (the first 32 x 8
    // programs belong to it).
    const auto programs = da(0x04), reads = da(0x05);
    // Counts the commands for one block number in the half-open range from..to. The CDB fields
    // used here do not tell CE or plane, so the caller narrows the range by position in the log
    // instead.
    auto ofBlock = [](const std::vector<sim::LogEntry>& v, std::size_t from, std::size_t to, int block) {
        return std::count_if(v.begin() + std::ptrdiff_t(from), v.begin() + std::ptrdiff_t(to),
                             [&](const sim::LogEntry& e) { return sim::be16(&e.cdb[3]) == block; });
    };
    // 32 x 8 = 256 programs less the 7 pages of block 5 after its failing page 0 makes 249. Block
    // 2 takes nothing off, because its transient page passes in the end.
    const std::size_t programsCe0 = kBlocks * kPages - (kPages - 1);  // block 5 programs page 0 only
    EXPECT_EQ(ofBlock(programs, 0, programsCe0, 5), 1);
    // Four reads of each of its pages; block 5 of the three other CE-plane pairs once each.
    EXPECT_EQ(ofBlock(reads, 0, reads.size(), 5), 4 * kPages + 3 * kPages);
}

TEST_F(Sorting, AReadRetryPartRecoversTheWeakPageWithItsRows) {
    prepare(sortProfile(), 2);
    ASSERT_TRUE(run());
    EXPECT_TRUE(odbt(0, 1).empty());
    EXPECT_EQ(odbt(0, 0), (std::vector<std::uint16_t>{5}));
    // Eight in all: two of these commands for each of the four CE-plane pairs.
    EXPECT_EQ(da(0x13).size(), 2u * 4);  // the table, for each CE and plane
    EXPECT_EQ(drive->device->countEvents(sim::event::kRetryTable), 0u);
    // The weak page: rows 1, 2 and 3 selected, then row 0 again.
    std::vector<std::pair<int, int>> levels;
    // Row n starts at byte 32 + 16 x n, so rows 1, 2 and 3 appear as 48, 64 and 80 and row 0 as
    // 32. The first number of each pair is 1 for a row above 0 and 0 for the return to row 0.
    for (const auto& e : da(0x15)) levels.emplace_back(e.cdb[2], sim::be16(&e.cdb[5]));
    const std::vector<std::pair<int, int>> weak = {{1, 48}, {1, 64}, {1, 80}, {0, 32}};
    // The four selections must stand next to each other, but anywhere in the log, because other
    // failing pages such as those of block 5 select rows too.
    EXPECT_NE(std::search(levels.begin(), levels.end(), weak.begin(), weak.end()), levels.end());
    // The run must end on row 0; a row left selected would apply to whatever is read next.
    EXPECT_EQ(levels.back(), (std::pair<int, int>{0, 32}));
}

TEST_F(Sorting, APartWithOneChannelSortsPlaneZeroOnly) {
    ASSERT_TRUE(run(false, "PARTS_CH1"));
    EXPECT_EQ(sorting.planeCount(), 1);
    EXPECT_TRUE(fs::exists(sorting.odbtPath(0, 0)));
    EXPECT_TRUE(fs::exists(sorting.odbtPath(1, 0)));
    EXPECT_FALSE(fs::exists(sorting.odbtPath(0, 1)));
    EXPECT_FALSE(fs::exists(sorting.odbtPath(1, 1)));
    // 16 blocks a CE; no page after the first failing one of a block is programmed: 7 of
    // block 5 on CE 0, 1 of block 12 on CE 2.
    EXPECT_EQ(da(0x04).size(), 2u * 16 * kPages - (kPages - 1) - 1);
}

// ---- Pre-sorting

TEST_F(Sorting, PreSortingTestsTheEndsOfTheCeAndLogsZerosBetween) {
    // A setting of 8 gives q = 4: the first q blocks, 0 to 3, and the last q - 1, 29 to 31, so
    // seven blocks are tested and not eight.
    mpBin().setPreSortBlocks(8);  // q = 4: blocks 0-3 and 29-31
    ASSERT_TRUE(run(true));
    std::set<int> blocks;
    for (const auto& e : da(0x04)) blocks.insert(sim::be16(&e.cdb[3]));
    EXPECT_EQ(blocks, (std::set<int>{0, 1, 2, 3, 29, 30, 31}));
    EXPECT_EQ(odbt(1, 1), (std::vector<std::uint16_t>{30}));
    EXPECT_TRUE(odbt(0, 0).empty());  // block 5 was not tested
    const std::string log = text(sorting.eccLogPath(0, 0));
    // The log keeps an entry for each block, tested or not. An untested block reads as all zeros,
    // the same as one whose pages showed no errors, so the log alone does not tell them apart.
    EXPECT_NE(log.find("Block 5(0005h)\r\n0000h  00 00 00 00 00 00 00 00\r\n"), std::string::npos) << log;
}

TEST_F(Sorting, PreSortingFailsPastItsBadBlockLimit) {
    // q = 2, limit 2 x 12 / 10 = 2: three bad blocks at the ends of CE position 0, plane 0.
    prepare(sortProfile(", 0:0:0, 0:0:1, 0:0:31"));
    // With q = 2 the tested blocks are 0, 1 and 31, and the profile above makes all three bad. 24
    // / 10 is cut to 2, so two bad blocks would still pass and the third goes over.
    mpBin().setPreSortBlocks(4);
    slot.info.stopRequest = 0;
    EXPECT_FALSE(run(true));
    EXPECT_EQ(slot.info.errorCode.load(), usb3::kErrSortTooManyBad);
    EXPECT_EQ(writesTo(TSorting::kSortControl).back(), 0u);
    // The pair that breaks the limit gets no ODBT file, so no partial list is left behind for it.
    EXPECT_FALSE(fs::exists(sorting.odbtPath(0, 0)));
}

// ---- Set-up per CE and plane

TEST_F(Sorting, PatternAndEccLevelFollowTheSettings) {
    struct Case {
        int pattern, sortEcc;
        bool preSort;
        std::uint32_t code, ecc;
        std::size_t fixedSeeds;  // 0xAA55AA55 writes to the first seed register
    };
    // Patterns 2 and 7 share code 0F and the fixed seed, so 7 shows what a number without a case
    // of its own gets. For the ECC level, the setting of 40 counts only in a full sort: with a
    // setting of 0, or in pre-sorting, value 22 of the parameter file, 24, is used.
    const Case cases[] = {
        {2, 40, false, 0x0F, 40, 4},
        {1, 0, false, 0x00, 24, 0},
        {3, 40, true, 0x0E, 24, 0},
        {7, 0, false, 0x0F, 24, 4},
    };
    for (const Case& c : cases) {
        prepare(sortProfile());
        TSorting s;
        bind(s);
        mpBin().setSortingPattern(c.pattern);
        mpBin().setSortingEcc(c.sortEcc);
        // q = 2 tests blocks 0, 1 and 31, none of them bad in this profile, so the pre-sort case
        // stays under its limit and run ends well.
        mpBin().setPreSortBlocks(4);
        // A null wrapper and a null callback are allowed: the sorting then runs without reporting
        // progress.
        ASSERT_TRUE(s.runEccSorting("PARTS", nullptr, nullptr, 0, 100, 1, c.preSort)) << c.pattern;
        // Four writes stand for 2 CEs x 2 planes, so pattern and level are set once for each pair
        // and not once for each block.
        EXPECT_EQ(writesTo(TSorting::kPatternCode), std::vector<std::uint32_t>(4, c.code)) << c.pattern;
        EXPECT_EQ(writesTo(TSorting::kEccLevel), std::vector<std::uint32_t>(4, c.ecc)) << c.pattern;
        const auto seeds = writesTo(TSorting::kSeedA);
        EXPECT_EQ(std::size_t(std::count(seeds.begin(), seeds.end(), 0xAA55AA55u)), c.fixedSeeds) << c.pattern;
        // Together with the line above, this shows that no other value went to the register: the
        // seed is either the fixed one, once for each pair, or not written at all.
        EXPECT_EQ(seeds.size(), c.fixedSeeds) << c.pattern;
    }
}

TEST_F(Sorting, TheRandomPatternSeedsEveryTestedPage) {
    mpBin().setSortingPattern(0);
    ASSERT_TRUE(run());
    // 4 x 32 x 8 = 1024, with nothing taken off for bad blocks: the pages after a failing one are
    // no longer programmed, but are still seeded before they are read.
    const std::size_t pages = 4 * kBlocks * kPages;
    EXPECT_EQ(writesTo(TSorting::kSeedA).size(), pages);
    EXPECT_EQ(writesTo(TSorting::kSeedB).size(), pages);
}

TEST_F(Sorting, SelectsEachCeByItsNumberAndEachPlane) {
    ASSERT_TRUE(run());
    // The select register as written for CE 2 (list position 1): plane 0, then plane 1.
    const auto selects = writesTo(usb3::reg::kSelect);
    ASSERT_EQ(selects.size(), 4u);
    // One write for each pair: the first two belong to CE 0 and the last two to CE 2. The value
    // depends on the plane alone; the CE is chosen through the sort control below.
    EXPECT_EQ(selects[0], 0xAAAAAAAAu);
    EXPECT_EQ(selects[1], 0x55555555u);
    EXPECT_EQ(selects[2], 0xAAAAAAAAu);
    EXPECT_EQ(selects[3], 0x55555555u);
    std::vector<std::uint32_t> controls = writesTo(TSorting::kSortControl);
    // The bit is 0x100 shifted by the CE number, not by its list position: CE 2 gives 0x400, where
    // position 1 would give 0x200. The closing 0 clears the control once, after the last pair.
    EXPECT_EQ(controls, (std::vector<std::uint32_t>{0x100, 0x100, 0x400, 0x400, 0}));
}

// ---- Log, progress, stop

TEST_F(Sorting, TheEccLogHasALineOfCountsPerBlock) {
    ASSERT_TRUE(run());
    const std::string log = text(sorting.eccLogPath(0, 1));
    EXPECT_EQ(sorting.eccLogPath(0, 1).filename(), "EccCnt01_4.txt");
    // Block 9's page 3 showed 40 (0x28); the pages after it, read but no longer programmed,
    // show what the device answers for them.
    EXPECT_NE(log.find("Block 9(0009h)\r\n0000h  00 00 00 28 FF FF FF FF\r\n"), std::string::npos) << log;
    // Two lines a block: the heading and one row of counts. The 8 pages fit on a single row.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2 * std::ptrdiff_t(kBlocks));
}

TEST_F(Sorting, ProgressRisesOverItsWidthOncePerBlock) {
    ASSERT_TRUE(run());
    // One value for each block of each of the four pairs, 128 in all. Neighbouring values can be
    // equal, since 100 steps are spread over 128 blocks; hence a check for sorted order and not
    // for a strict rise.
    ASSERT_EQ(wrapper.values.size(), 4u * kBlocks);
    EXPECT_TRUE(std::is_sorted(wrapper.values.begin(), wrapper.values.end()));
    EXPECT_GE(wrapper.values.front(), 20);
    EXPECT_EQ(wrapper.values.back(), 120);
    EXPECT_EQ(wrapper.stepTotal.load(), 100);
    EXPECT_EQ(wrapper.stepsDone.load(), 100);
}

TEST_F(Sorting, AStopEndsAfterTheCurrentBlockAndClearsTheFlag) {
    struct Stopper : Wrapper {
        mpInfoStruct* info = nullptr;
    } stopper;
    stopper.info = &slot.info;
    auto callback = [](TProgressWrapper* w, int value, _WrapperProgressInfo*) {
        // The cast is valid because the test passes its own Stopper. The value includes the
        // starting 20, so 40 means 20 of the 100 steps are done: 100 x 25 / 128 is cut to 19 and
        // 100 x 26 / 128 to 20.
        if (value >= 40) static_cast<Stopper*>(w)->info->stopRequest = 1;
    };
    EXPECT_FALSE(sorting.runEccSorting("PARTS", &stopper, callback, 20, 100, 1, false));
    EXPECT_EQ(slot.info.errorCode.load(), usb3::kErrUserStop);
    // The flag is taken back by the sorting itself. Left set, it would stop the next run on the
    // same slot at once.
    EXPECT_EQ(slot.info.stopRequest.load(), 0);
    EXPECT_EQ(writesTo(TSorting::kSortControl).back(), 0u);
    // 100 x 26 / 128 >= 20: the 26th block is the last one sorted.
    std::set<int> blocks;
    for (const auto& e : da(0x04)) blocks.insert(sim::be16(&e.cdb[3]));
    // The 26th block has number 25. The request is made in the callback after that block, and no
    // later block, plane or CE is programmed.
    EXPECT_EQ(*blocks.rbegin(), 25);
}

// A program folder that a group shares: another member's link where an ECC log goes leads the log
// to no file outside (the sort ends with its file error), and a FIFO where the parameter file goes
// is no parameter file, read without waiting.
TEST_F(Sorting, AnotherMembersLinkOrFifoInASharedProgramFolderLeadsNowhere) {
    // Giving files to another user with chown needs root, so the test is skipped for anyone else.
    if (::geteuid() != 0) GTEST_SKIP() << "stands for another member of the folder's group";
    constexpr uid_t kMember = 60177;
    constexpr gid_t kGroup = 60176;
    // Hands the entry to the member and its folder to the group, writable for it. lchown changes
    // the link itself, where chown would follow it to the file outside. An ASSERT in here leaves
    // only the lambda, not the test.
    const auto memberPut = [&](const fs::path& at) {
        ASSERT_EQ(::lchown(at.c_str(), kMember, kGroup), 0);
        ASSERT_EQ(::chown(at.parent_path().c_str(), 0, kGroup), 0);
        ASSERT_EQ(::chmod(at.parent_path().c_str(), 02770), 0);
    };
    const fs::path outside = folder.path() / "root-only";
    std::ofstream(outside) << "root's";
    // Taken before the run and compared after it, to show that the file behind the link was not
    // touched.
    const auto kept = platform::test_support::faceOf(outside);
    const fs::path log = sorting.eccLogPath(0, 0);
    // No sort has run yet, so the log's folder has to be made here before the link can be put in
    // it.
    fs::create_directories(log.parent_path());
    ASSERT_EQ(::symlink(outside.c_str(), log.c_str()), 0);
    memberPut(log);
    EXPECT_FALSE(run());
    EXPECT_EQ(slot.info.errorCode.load(), usb3::kErrSortFile);
    EXPECT_EQ(platform::test_support::faceOf(outside), kept);

    const fs::path parameters = folder.path() / "BinFlashList2/2311/FlashBinConfig.cfg";
    fs::remove(parameters);
    ASSERT_EQ(::mkfifo(parameters.c_str(), 0666), 0);
    memberPut(parameters);
    // A plain open of a FIFO for reading waits until someone opens it for writing, and nobody does
    // here. The bounded run turns such a wait into a failed test instead of a hung one. The 0
    // means the part was not found.
    EXPECT_EQ(platform::test_support::runBounded([&] { return sorting.readFlashParameters("PARTS") ? 1 : 0; }), 0);
}

// ---- Failures

struct Failure {
    // Becomes the last part of the test's name, so it has to be unique in the table and made of
    // letters, digits or underscores.
    const char* name;
    std::string fault;  // a rule of the drive, or empty
    std::uint32_t code;
    // Runs after SetUp, so it can spoil a set-up that is already complete. It may be nullptr,
    // which the test checks before the call.
    std::function<void(Sorting&)> prepare;
};

class SortingFailure : public Sorting, public ::testing::WithParamInterface<Failure> {};

TEST_P(SortingFailure, EndsWithItsCodeAndClearsTheSortControl) {
    const Failure& f = GetParam();
    if (!f.fault.empty()) {
        std::string error;
        auto rule = sim::parseFaultRule(f.fault, &error);
        ASSERT_TRUE(rule) << error;
        drive->device->addFault(*rule);
    }
    if (f.prepare) f.prepare(*this);
    EXPECT_FALSE(run());
    EXPECT_EQ(slot.info.errorCode.load(), f.code);
    const auto controls = writesTo(TSorting::kSortControl);
    // The control stays unwritten when the parameters are refused before the first command. After
    // an unplug the clearing write cannot reach the drive, so its log holds no closing 0 to look
    // for.
    if (!controls.empty() && f.fault.find("unplug") == std::string::npos) {
        EXPECT_EQ(controls.back(), 0u);
    }
}

// The cases with a rule fail in the middle of a sort, the ones without spoil the files or settings
// beforehand. FirstErrorWins puts 0x1234 in the slot and then makes programming fail: the run
// still returns false, but the code already there has to stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, SortingFailure,
    ::testing::Values(
        Failure{"ProgramNotCarried", "op=0xDA sub=0x04 nth=40 count=0 action=fail", usb3::kErrSortProgram, nullptr},
        Failure{"ProgramRefused", "op=0xDA sub=0x04 nth=3 count=1 action=check sense=03/0C/00", usb3::kErrSortProgram,
                nullptr},
        Failure{"StatusNotCarried", "op=0xDA sub=0x05 nth=7 count=0 action=fail", usb3::kErrSortRead, nullptr},
        Failure{"StatusTimesOut", "op=0xDA sub=0x05 nth=1 count=0 action=timeout", usb3::kErrSortRead, nullptr},
        Failure{"UnpluggedDuringTheSort", "op=0xDA sub=0x05 nth=100 action=unplug", usb3::kErrSortRead, nullptr},
        Failure{"FirstErrorWins", "op=0xDA sub=0x04 nth=2 count=0 action=fail", 0x1234,
                [](Sorting& t) { t.slot.info.errorCode = 0x1234; }},
        Failure{"NoSectionForThePart", "", usb3::kErrSortUnknownFlash,
                [](Sorting& t) { t.folder.write("BinFlashList2/2311/FlashBinConfig.cfg", section("OTHER", 0)); }},
        Failure{"NoParameterFile", "", usb3::kErrSortUnknownFlash,
                [](Sorting& t) { fs::remove(t.folder.path() / "BinFlashList2/2311/FlashBinConfig.cfg"); }},
        // 32 blocks in dies of 10: no power-of-two ratio for the register.
        Failure{"DieRatioNotAPowerOfTwo", "", usb3::kErrSortUnknownFlash,
                [](Sorting& t) {
                    // 32 / 10 is cut to 3, which is no power of two.
                    t.folder.write("BinFlashList2/2311/FlashBinConfig.cfg", section("PARTS", 0, 32, 10));
                }},
        Failure{"NoCeDetected", "", usb3::kErrSortUnknownFlash,
                [](Sorting& t) { t.sorting.setProgressInfo(_WrapperProgressInfo{0, 0, 0}); }},
        // The folder of the files cannot be made: a file has its name.
        Failure{"FolderIsAFile", "", usb3::kErrSortFile,
                [](Sorting& t) {
                    // prepare() has already made this folder, so it has to go before a file can
                    // take its name.
                    fs::remove_all(t.folder.path() / "Odbt/2311");
                    t.folder.write("Odbt/2311", "x");
                }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sorting, RefusedParametersSendNothingToTheDevice) {
    // 32 / 3 is cut to 10, again no power of two. The geometry is checked before the first
    // command, so neither a register write nor a page command may show up in the log.
    folder.write("BinFlashList2/2311/FlashBinConfig.cfg", section("PARTS", 0, 32, 3));
    EXPECT_FALSE(run());
    EXPECT_TRUE(drive->commands(0xDA).empty());
    EXPECT_TRUE(drive->commands(0xC1).empty());
}

// ---- The parameter file

struct ParameterFile {
    const char* name;
    std::string text;
    const char* part;
    bool found;
    // Compared only when found is true; the rows that expect no section put 0 here.
    std::uint32_t blocks, value16;
};

class SortingParameters : public ::testing::TestWithParam<ParameterFile> {};

TEST_P(SortingParameters, ReadsTheFirstSectionThatBeginsThePartName) {
    const ParameterFile& c = GetParam();
    ProgramFolder folder;
    folder.write("FlashBinConfig.cfg", c.text);
    TSorting s;
    s.setParameterFile(folder.path() / "FlashBinConfig.cfg");
    EXPECT_EQ(s.readFlashParameters(c.part), c.found);
    if (c.found) {
        EXPECT_EQ(s.parameters().blocksPerCe(), c.blocks);
        // value is indexed from 1 as in the file, so value[16] is the 16th value.
        EXPECT_EQ(s.parameters().value[16], c.value16);
    }
}

// The match runs one way: the section name has to begin the part name. "PART" therefore serves
// PARTS_X, while section PARTS_X does not serve PARTS. In FirstMatchWins the earlier and shorter
// "PA" is taken with its 16 blocks, although an exact name follows, so the order of sections in
// the file decides.
INSTANTIATE_TEST_SUITE_P(
    Files, SortingParameters,
    ::testing::Values(
        ParameterFile{"ExactName", section("PARTS", 0), "PARTS", true, kBlocks, 0},
        ParameterFile{"NameLongerThanTheSection", section("PART", 0, 64), "PARTS_X", true, 64, 0},
        ParameterFile{"FirstMatchWins", section("PA", 0, 16) + section("PARTS", 0), "PARTS", true, 16, 0},
        ParameterFile{"SectionLongerThanTheName", section("PARTS_X", 0), "PARTS", false, 0, 0},
        ParameterFile{"HexValue", "[P] a b c 2 l 0 l 64 l 64 l 8 l 4 l 0 l 0 l 0 l 0 l 0 l 0 l 0 l 1 l 1 l 1F00 "
                                  "l 0 l 0 l 0 l 0 l 0 l 24",
                      "P", true, 64, 0x1F00},
        ParameterFile{"EndsEarly", "[P] a b c 2 l 0 l 64", "P", false, 0, 0},
        ParameterFile{"NotANumber", "[P] a b c 2 l 0 l sixty l 64 l 8 l 4", "P", false, 0, 0},
        ParameterFile{"ValueTooWide", "[P] a b c 2 l 0 l 70000 l 64 l 8 l 4", "P", false, 0, 0},
        ParameterFile{"Empty", "", "P", false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SortingPages, TwoPartsAreSampledOthersTestEveryPage) {
    ProgramFolder folder;
    folder.write("F.cfg", section("JS29F64G08AAME1", 0, 32, 32, 64) + section("PLAIN", 0, 32, 32, 64));
    TSorting s;
    s.setParameterFile(folder.path() / "F.cfg");
    ASSERT_TRUE(s.identifyFlash("JS29F64G08AAME1_X"));
    std::vector<int> tested;
    for (std::size_t p = 0; p < s.pageMask().size(); ++p)
        if (s.pageMask()[p]) tested.push_back(int(p));
    // Pages 0 to 19 are all tested. From 20 on it is the first two of every four, 20, 21, 24, 25
    // up to 60, 61: 11 pairs, or 22 pages. The slice below, from index 18 to 25, covers the change
    // from one rule to the other.
    ASSERT_EQ(tested.size(), 20u + 22u);
    EXPECT_EQ(std::vector<int>(tested.begin() + 18, tested.begin() + 26),
              (std::vector<int>{18, 19, 20, 21, 24, 25, 28, 29}));
    // The same object identifies a second part, so this also shows that the sampled mask of the
    // first one is replaced.
    ASSERT_TRUE(s.identifyFlash("PLAIN"));
    EXPECT_EQ(std::count(s.pageMask().begin(), s.pageMask().end(), 1), 64);
}

TEST(SortingRetryTable, HoldsTheAddressesAndEveryLevelOfTheTwelveRegisterParts) {
    // The retry levels of the twelve-register parts, level 1 first.
    const std::uint8_t levels[40][12] = {
        {0x06, 0x06, 0xE2, 0x06, 0xEC, 0xEE, 0x00, 0xF8, 0x06, 0xF8, 0xF8, 0xFC},
        {0x09, 0x09, 0xE8, 0x09, 0xEF, 0xEA, 0x02, 0xF9, 0x09, 0xF9, 0xF9, 0xFE},
        {0x0C, 0x0C, 0xEE, 0x0C, 0xF2, 0xF2, 0x04, 0xF7, 0x0C, 0xF7, 0xFA, 0xF9},
        {0x0F, 0x0F, 0xF4, 0x0F, 0xF5, 0xF6, 0xFE, 0xF7, 0x0F, 0xF6, 0xF7, 0xF8},
        {0xFD, 0xFD, 0xD6, 0xFD, 0xE2, 0xF4, 0xFC, 0xFA, 0xFD, 0xFA, 0xF6, 0xFC},
        {0xFA, 0xFA, 0xDB, 0xFA, 0xE7, 0xEE, 0xF4, 0xF4, 0xFA, 0xF4, 0xEB, 0xF6},
        {0xEB, 0xEB, 0xFA, 0xEB, 0x08, 0x05, 0xFA, 0x02, 0xEB, 0x02, 0xF4, 0x04},
        {0xF7, 0xF7, 0xFA, 0xF7, 0xF8, 0xFA, 0xF8, 0xF7, 0xF7, 0xF5, 0xF0, 0xF6},
        {0xF4, 0xF4, 0x06, 0xF4, 0xFB, 0xFE, 0x06, 0xF6, 0xF4, 0xF4, 0xFB, 0xF4},
        {0x18, 0x18, 0x0A, 0x18, 0xFE, 0x09, 0xF6, 0x04, 0x18, 0x04, 0xEC, 0x08},
        {0xF1, 0xF1, 0x0E, 0xF1, 0x01, 0x02, 0xF2, 0xF6, 0xF1, 0xF3, 0xEA, 0xF2},
        {0xEE, 0xEE, 0xE0, 0xEE, 0xEC, 0x05, 0x09, 0xF4, 0xEE, 0xF1, 0xFD, 0xEF},
        {0x03, 0x03, 0xE4, 0x03, 0xF0, 0xEB, 0x0A, 0xF1, 0x03, 0xF1, 0x04, 0xF3},
        {0x12, 0x12, 0xEC, 0x12, 0xF8, 0xE7, 0xEF, 0xED, 0x12, 0xED, 0xE9, 0xEF},
        {0xE8, 0xE8, 0xF0, 0xE8, 0xFC, 0x0C, 0x0E, 0x0A, 0xE8, 0x0A, 0x0A, 0x0E},
        {0x1E, 0x1E, 0x12, 0x1E, 0x04, 0xE3, 0xEC, 0xEB, 0x1E, 0xEB, 0xE8, 0xEB},
        {0xE5, 0xE5, 0x04, 0xE5, 0x10, 0x0F, 0x14, 0x0E, 0xE5, 0x0E, 0x12, 0x14},
        {0x24, 0x24, 0x08, 0x24, 0x18, 0xDF, 0xEA, 0xE7, 0x24, 0xE7, 0xE7, 0xE7},
        {0xE2, 0xE2, 0x16, 0xE2, 0x06, 0x12, 0x1A, 0x14, 0xE2, 0x14, 0x1B, 0x1A},
        {0x2A, 0x2A, 0x1A, 0x2A, 0x08, 0xDD, 0xE8, 0xE5, 0x2A, 0xE5, 0xE6, 0xE5},
        {0xDF, 0xDF, 0x0E, 0xDF, 0x20, 0x16, 0xE4, 0x19, 0xDF, 0x19, 0xE1, 0x21},
        {0xDC, 0xDC, 0xDD, 0xDC, 0xEA, 0xDB, 0x20, 0xE1, 0xDC, 0xE1, 0x23, 0xE1},
        {0xD6, 0xD6, 0x1E, 0xD6, 0x0A, 0xD8, 0xDF, 0xDB, 0xD6, 0xDB, 0xD9, 0xDD},
        {0x30, 0x30, 0x14, 0x30, 0x28, 0x1A, 0x26, 0x20, 0x30, 0x20, 0x24, 0x28},
        {0xD0, 0xD0, 0xD8, 0xD0, 0xE8, 0xD6, 0xDA, 0xD6, 0xD0, 0xD6, 0xD4, 0xD8},
        {0x05, 0x05, 0x22, 0x05, 0x0B, 0xF1, 0xF8, 0xF7, 0x05, 0xF7, 0xFC, 0xF9},
        {0x01, 0x01, 0x02, 0x01, 0x0E, 0xEF, 0xF9, 0xFD, 0x01, 0xFD, 0xF2, 0xFF},
        {0x07, 0x07, 0xFC, 0x07, 0x06, 0xED, 0xE6, 0xFB, 0x07, 0xFB, 0xE4, 0xFF},
        {0xFF, 0xFF, 0x2A, 0xFF, 0x12, 0xE9, 0x0C, 0xEF, 0xFF, 0xEF, 0x07, 0xF1},
        {0x15, 0x15, 0xFE, 0x15, 0xFE, 0x03, 0xE1, 0x01, 0x15, 0x01, 0xDC, 0x02},
        {0xFB, 0xFB, 0x30, 0xFB, 0x1A, 0x08, 0x12, 0xF1, 0xFB, 0xEF, 0x0F, 0xED},
        {0x1C, 0x1C, 0xF2, 0x1C, 0xF7, 0x0A, 0xD6, 0x07, 0x1C, 0x07, 0xD2, 0x0A},
        {0xF9, 0xF9, 0x34, 0xF9, 0x1E, 0x0A, 0x17, 0xEF, 0xF9, 0xED, 0x18, 0xEB},
        {0x21, 0x21, 0xF8, 0x21, 0xF7, 0x20, 0xD2, 0x26, 0x21, 0x26, 0xD0, 0x2C},
        {0xD9, 0xD9, 0x38, 0xD9, 0x22, 0xD4, 0x1C, 0xD2, 0xD9, 0xD2, 0x20, 0xD4},
        {0x27, 0x27, 0xD4, 0x27, 0xE0, 0x26, 0x23, 0x2A, 0x27, 0x2A, 0x23, 0x30},
        {0xD3, 0xD3, 0xD0, 0xD3, 0xD8, 0xD1, 0xCE, 0xCF, 0xD3, 0xCF, 0xCB, 0xD1},
        {0x34, 0x34, 0x26, 0x34, 0x2D, 0x2C, 0x2A, 0x2E, 0x34, 0x2E, 0x28, 0x34},
        {0xCD, 0xCD, 0xCC, 0xCD, 0xD4, 0xCF, 0x2E, 0xCC, 0xCD, 0xCC, 0x2C, 0xCE},
        {0x37, 0x37, 0x2C, 0x37, 0x32, 0x32, 0x32, 0x34, 0x37, 0x34, 0x30, 0x38}};
    const auto t = TSorting::readRetryTable();
    EXPECT_EQ(t[0], 0x02);
    EXPECT_EQ(t[1], 0xCB);
    EXPECT_EQ(t[22], 0x02);
    EXPECT_EQ(t[23], 0xC9);
    usb3::ReadRetryBlock map{};
    usb3::buildFlashPartParameters("K9ACGD8U0M", map);
    for (std::size_t row = 0; row < 40; ++row) {
        const std::vector<std::uint8_t> want(levels[row], levels[row] + 12);
        // Rows start at byte 32 and are 16 bytes apart: 12 levels, then 4 bytes that stay zero.
        // The last row, 39, starts at 656 and ends before 672, from where the rest of the table
        // has to be zero.
        EXPECT_EQ(std::vector<std::uint8_t>(t.begin() + 32 + 16 * row, t.begin() + 44 + 16 * row), want) << row;
        EXPECT_TRUE(std::all_of(t.begin() + 44 + 16 * row, t.begin() + 48 + 16 * row, [](std::uint8_t b) { return b == 0; }))
            << row;
        // The map block's parameter block carries the same levels.
        EXPECT_EQ(std::vector<std::uint8_t>(map.begin() + 256 + 16 * row, map.begin() + 268 + 16 * row), want) << row;
    }
    EXPECT_TRUE(std::all_of(t.begin() + 672, t.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(SortingDieRatio, OnlyPowersOfTwoOfAtLeastTwoHaveARegisterValue) {
    struct Case {
        std::uint32_t blocks, perDie;
        bool ok;
        std::uint32_t shift;
    };
    // The ratio is a whole-number division: 4100 / 2048 is cut to 2 and gives shift 1, and 4096 /
    // 8192 is cut to 0 and is accepted with shift 0. 3000 / 1000 = 3 is refused, and so is a die
    // size of 0.
    for (const Case c : {Case{4096, 4096, true, 0}, Case{4096, 2048, true, 1}, Case{4096, 512, true, 3},
                         Case{4096, 8192, true, 0}, Case{3000, 1000, false, 0}, Case{4096, 0, false, 0},
                         Case{4096 * 256, 4096, true, 8}, Case{4100, 2048, true, 1}}) {
        // Starts at a value no case expects, so a call that succeeds without setting the shift is
        // noticed even where the answer is 0.
        std::uint32_t shift = 99;
        EXPECT_EQ(TSorting::dieRatioShift(c.blocks, c.perDie, shift), c.ok) << c.blocks << "/" << c.perDie;
        if (c.ok) {
            EXPECT_EQ(shift, c.shift) << c.blocks << "/" << c.perDie;
        }
    }
}

}  // namespace

namespace {

// The generator's parameter file and device of a shipped profile agree: sorting the device
// finds the blocks the profile makes bad, and a read-retry part keeps its weak blocks.
TEST(SortingShippedProfiles, FindTheProfilesBadBlocks) {
    struct Case {
        const char* name;
        int flashType;
        std::vector<std::vector<std::uint16_t>> bad;  // per CE position (one plane)
    };
    const Case cases[] = {
        {"tiny", 0, {{17}}},
        {"retry", 0, {{40, 41}}},  // weak pages need rows this flash does not use
        {"retry", 2, {{}}},
    };
    for (const Case& c : cases) {
        usb3test::ProgramFolder folder;
        std::string error;
        auto g = sim::loadGeometryDescription(
            std::filesystem::path(std::getenv("CORVANE_SOURCE_DIR")) / "data/sim" / (std::string("usb3-") + c.name + ".ini"),
            &error);
        ASSERT_TRUE(g) << c.name << ": " << error;
        // Set before the fixture is generated and the drive is built, so that the parameter file
        // and the device agree on the type.
        g->profile.flashType = c.flashType;
        ASSERT_TRUE(sim::generateFixture(*g, folder.path() / "generated", {}, &error)) << error;
        usb3test::Drive drive(g->profile);
        TScsiIo io;
        ASSERT_TRUE(io.openByPath(drive.path()));
        usb3test::Slot slot;
        TSorting s;
        s.setScsiIo(&io);
        s.setMpInfo(&slot.info);
        s.setConfig(slot.config.get());
        s.setParameterFile(folder.path() / "generated/Arvolt/BinFlashList2/2311/FlashBinConfig.cfg");
        s.setOdbtPrefix(folder.path() / "Odbt", g->profile.partName);
        s.setProgressInfo(_WrapperProgressInfo{std::int32_t(g->profile.ces.size()), 0, 0});
        s.setCeNumbers(g->profile.ces);
        // These profiles have one plane. The fixture's tests sort both planes without this call,
        // so the count is set here from the profile.
        s.setPlaneCount(g->profile.planes);
        ASSERT_TRUE(s.runEccSorting(g->profile.partName.c_str(), nullptr, nullptr, 0, 100, 1, false))
            << c.name << " error " << std::hex << slot.info.errorCode.load();
        for (std::size_t position = 0; position < c.bad.size(); ++position) {
            std::vector<std::uint16_t> entries;
            ASSERT_EQ(usb3::readOdbtFile(s.odbtPath(int(position), 0), 256, entries), usb3::OdbtRead::Ok) << c.name;
            EXPECT_EQ(entries, c.bad[position]) << c.name << " type " << c.flashType << " CE position " << position;
        }
        EXPECT_EQ(drive.device->countEvents(sim::event::kUnprogrammedStatus), 0u) << c.name;
        EXPECT_EQ(drive.device->countEvents(sim::event::kRetryTable), 0u) << c.name;
        EXPECT_EQ(drive.device->countEvents(sim::event::kLengthMismatch), 0u) << c.name;
    }
}

}  // namespace

namespace {

// The "Sorting" plan on the engine: erase, the sorting stage, erase again, then the defect
// table written from the sorting's files.
TEST(SortingStage, ItsFilesCarryTheBadBlocksIntoTheDefectTable) {
    usb3test::ProgramFolder folder;
    sim::GeometryDescription g;
    g.profile = usb3test::tinyProfile();
    g.profile.initialState = "blank";
    g.profile.badBlocks.push_back({0, 0, 40, 0});
    // Six failing reads outlast the four the sorting makes, so block 90 comes out bad without
    // being marked so in the profile.
    g.profile.transientPages.push_back({0, 0, 90, 3, 6});  // fails every read the sorting makes
    g.zoneSize = 64;
    std::string error;
    ASSERT_TRUE(folder.writeGeneratedFiles(g, &error)) << error;
    usb3test::Drive drive(g.profile);
    usb3test::Slot slot;
    std::snprintf(slot.info.partName, sizeof slot.info.partName, "%s", g.profile.partName.c_str());
    TScsiIo io;
    ASSERT_TRUE(io.openByPath(drive.path()));
    usb3::CBadBlockSorting engine;
    engine.setScsiIo(&io);
    engine.setInfo(&slot.info);
    engine.setConfig(slot.config.get());
    ASSERT_TRUE(engine.BuildConfigPaths());
    // Comes before SelectCodeBank, which is given the code version of the variant found here.
    engine.setVariant(usb3::detectControllerVariant(engine));
    ASSERT_TRUE(engine.IdentifyFlash(slot.info.partName));
    engine.SelectCodeBank(engine.variant().codeVersion, true);
    TProgressWrapper wrapper;
    ASSERT_TRUE(engine.EraseFlash(&wrapper, nullptr, 2, 195, 0));

    // As the open-card flow calls it, the engine told to load the sorting's files.
    engine.setLoadOdbt(true);
    const std::string part = engine.llfEntry().partName;
    usb3::SortingStageCall call{engine, &slot.info, &wrapper, nullptr, (engine.odbtFolder() / part).string(),
                                engine.binConfigPath(), 2, 195, false};
    _WrapperProgressInfo reportInfo{};
    ASSERT_TRUE(usb3::runSortingStage(call, reportInfo)) << std::hex << slot.info.errorCode.load();
    EXPECT_EQ(reportInfo.ceCount, 1);
    std::vector<std::uint16_t> entries;
    ASSERT_EQ(usb3::readOdbtFile(engine.odbtFolder() / usb3::odbtFileName(part, 0, 0, engine.usbIndex()), 256, entries),
              usb3::OdbtRead::Ok);
    // All four sources meet in ascending order: 17 and 200 from the family, 40 added as a bad
    // block and 90 through its failing page.
    EXPECT_EQ(entries, (std::vector<std::uint16_t>{17, 40, 90, 200}));  // 17 and 200 of the family's profile

    ASSERT_TRUE(engine.IdentifyFlash(slot.info.partName));
    // The sorting has programmed the good blocks, and a page must be erased before it is
    // programmed again. The check for overprogramming at the end covers this step.
    ASSERT_TRUE(engine.EraseFlash(&wrapper, nullptr, 2, 180, 0));
    ASSERT_TRUE(engine.IdentifyFlash(slot.info.partName));
    // The table writer as the format tests run it, without the slot's production settings.
    engine.setConfig(nullptr);
    ASSERT_TRUE(engine.RunWriteDBLK()) << std::hex << slot.info.errorCode.load();
    // The defect table on the flash lists what the sorting found.
    engine.DownloadDiagnosticCodebank();
    ASSERT_TRUE(engine.ReadFlashBadBlockTables());
    // The list now comes from the table read back from the flash, so equality shows the blocks
    // passed from the sorting's file through the table writer and back.
    EXPECT_EQ(engine.badList(0, 0), entries);
    EXPECT_EQ(drive.device->countEvents(sim::event::kOverprogram), 0u);
    EXPECT_EQ(drive.device->countEvents(sim::event::kUnprogrammedStatus), 0u);
}

}  // namespace
