// The read/write test on a simulated drive: which sectors each part covers, progress and the
// range messages, every way a stage fails, stop requests, the address pattern against a drive
// that folds its addresses, and the open-card stage with its configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <tuple>

#include "base/system_logger.h"
#include "engines/usb3/engine_codes.h"
#include "engines/usb3/rw_test.h"
#include "platform/window_messages.h"
#include "sim/faults.h"
#include "usb3_test_support.h"

namespace {

using namespace usb3test;
using usb3::TRWtest;

struct Transfer {
    bool write;
    std::uint32_t lba;
    std::uint32_t count;
    bool operator==(const Transfer&) const = default;
};

// A progress wrapper that keeps every value, with a hook run at each.
struct Progress : TProgressWrapper {
    std::vector<int> values;
    std::function<void(int)> onValue;
    static void callback(TProgressWrapper* w, int value, _WrapperProgressInfo*) {
        auto* p = static_cast<Progress*>(w);
        p->values.push_back(value);
        if (p->onValue) p->onValue(value);
    }
};

// The slot's window: the posted range messages.
struct Window {
    std::vector<std::tuple<unsigned, std::uintptr_t, std::intptr_t>> posts;
    MessageTarget target{this, &Window::post, &Window::send};
    static int post(void* self, unsigned message, std::uintptr_t w, std::intptr_t l) {
        static_cast<Window*>(self)->posts.emplace_back(message, w, l);
        return 1;
    }
    static std::intptr_t send(void*, unsigned, std::uintptr_t, std::intptr_t) { return 0; }
};

sim::Profile driveOf(std::uint64_t capacity) {
    sim::Profile p = tinyProfile();
    p.capacity = capacity;
    return p;
}

class RwTest : public ::testing::Test {
protected:
    RwTest() {
        fs::create_directories(folder.path() / "log");
        TSystemLogger::instance().setFolder((folder.path() / "log").string());
    }
    ~RwTest() override { TSystemLogger::instance().setFolder(""); }
    void open(const sim::Profile& profile) {
        drive = std::make_unique<Drive>(profile);
        ASSERT_TRUE(io.openByPath(drive->path()));
        test.bind(&io, &info, drive->name, &window.target);
        test.setStagePause(std::chrono::milliseconds(0));
    }
    bool run(std::int64_t capacity, int parts, double percent, int enable = 1) {
        return test.ReadWriteTest(&progress, &Progress::callback, enable, capacity, parts, percent);
    }
    std::vector<Transfer> transfers() const {
        std::vector<Transfer> out;
        for (const auto& e : drive->commands(0xD8))
            if (e.cdb[1] == 0x07 || e.cdb[1] == 0x08) out.push_back({e.cdb[1] == 0x08, sim::be32(&e.cdb[2]), e.cdb[8]});
        return out;
    }
    // Sectors written (or read) by the commands the device took, each in a set; a sector sent
    // twice in one stage kind shows up in `twice`.
    std::set<std::uint32_t> sectors(bool write, std::set<std::uint32_t>* twice = nullptr) const {
        std::set<std::uint32_t> out;
        for (const Transfer& t : transfers())
            if (t.write == write)
                for (std::uint32_t s = t.lba; s < t.lba + t.count; ++s)
                    if (!out.insert(s).second && twice) twice->insert(s);
        return out;
    }
    int logLines(const std::string& text) const {
        int n = 0;
        if (!fs::exists(folder.path() / "log")) return 0;
        for (const auto& e : fs::directory_iterator(folder.path() / "log")) {
            std::ifstream in(e.path());
            for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
        }
        return n;
    }

    ProgramFolder folder;
    std::unique_ptr<Drive> drive;
    TScsiIo io;
    mpInfoStruct info;
    Progress progress;
    Window window;
    TRWtest test;
};

// ---- Which sectors are tested

struct Coverage {
    const char* name;
    std::uint32_t capacity;
    int parts;
    double percent;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // [first, end) of each part
};

class RwCoverage : public RwTest, public ::testing::WithParamInterface<Coverage> {};

TEST_P(RwCoverage, WritesAndReadsExactlyThePartsWithinTheCapacity) {
    const Coverage& c = GetParam();
    open(driveOf(c.capacity));
    ASSERT_TRUE(run(c.capacity, c.parts, c.percent));
    std::set<std::uint32_t> expected;
    for (auto [first, end] : c.ranges)
        for (std::uint32_t s = first; s < end; ++s) expected.insert(s);
    std::set<std::uint32_t> twice;
    EXPECT_EQ(sectors(true, &twice), expected);
    EXPECT_EQ(sectors(false, &twice), expected);
    EXPECT_TRUE(twice.empty()) << "a sector was sent twice, first " << *twice.begin();
    for (const Transfer& t : transfers()) {
        EXPECT_GE(t.count, 1u);
        EXPECT_LE(t.count, 128u);
    }
    EXPECT_EQ(drive->device->countEvents(sim::event::kOutOfRange), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Parts, RwCoverage,
    ::testing::Values(
        // The tail of each part's share is tested too, not only its whole 128-sector chunks.
        Coverage{"FourPartsTenPercent", 1000000, 4, 10,
                 {{0, 25000}, {250000, 275000}, {500000, 525000}, {750000, 775000}}},
        // Whole parts meet without overlapping, and the last ends at the last sector.
        Coverage{"WholeCard", 1000, 4, 100, {{0, 250}, {250, 500}, {500, 750}, {750, 1000}}},
        Coverage{"OnePartWholeCard", 300, 1, 100, {{0, 300}}},
        Coverage{"RemainderOfTheDivisionUntested", 1001, 3, 100, {{0, 333}, {333, 666}, {666, 999}}},
        Coverage{"ShortRangeInOneCommand", 4000, 2, 2.5, {{0, 60}, {2000, 2060}}},
        Coverage{"PercentRoundsUp", 1000, 1, 99.5, {{0, 1000}}},
        Coverage{"PercentAboveHundredIsOne", 100000, 1, 150, {{0, 1000}}},
        Coverage{"NegativePercentIsOne", 100000, 1, -3, {{0, 1000}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RwTest, WritesEveryChunkBeforeReadingItBackPartByPart) {
    open(driveOf(1000));
    ASSERT_TRUE(run(1000, 2, 30));
    // Part 1: sectors 0..149, part 2: 500..649, each written then read.
    const std::vector<Transfer> expected = {{true, 0, 128},    {true, 128, 22},   {false, 0, 128},   {false, 128, 22},
                                            {true, 500, 128},  {true, 628, 22},   {false, 500, 128}, {false, 628, 22}};
    EXPECT_EQ(transfers(), expected);
}

// ---- Progress and the range under test

TEST_F(RwTest, ReportsEachStageFromFiveToItsEndWithThePartsRange) {
    open(driveOf(2000));
    ASSERT_TRUE(run(2000, 2, 40));  // parts of 400 sectors: 4 chunks a stage
    const std::vector<int> stage = {30, 55, 80, 105};
    std::vector<int> expected;
    for (int part = 0; part < 2; ++part) {
        for (int v : stage) expected.push_back(v);
        for (int v : stage) expected.push_back(v + 100);
    }
    EXPECT_EQ(progress.values, expected);
    ASSERT_EQ(window.posts.size(), 16u);
    for (std::size_t i = 0; i < window.posts.size(); ++i) {
        const auto [message, first, last] = window.posts[i];
        EXPECT_EQ(message, WM_RWTEST_PROGRESS);
        EXPECT_EQ(first, i < 8 ? 0u : 1000u);
        EXPECT_EQ(last, i < 8 ? 399 : 1399);
    }
}

TEST_F(RwTest, ManyChunksStillEndExactlyAtTheStageEnd) {
    open(driveOf(100000));
    ASSERT_TRUE(run(100000, 1, 33));  // 33000 sectors: 258 chunks a stage
    ASSERT_EQ(progress.values.size(), 2u * 258);
    EXPECT_EQ(progress.values[257], 105);
    EXPECT_EQ(progress.values.back(), 205);
    EXPECT_TRUE(std::is_sorted(progress.values.begin(), progress.values.end()));
}

// ---- Refusals before any command

struct Refusal {
    const char* name;
    std::int64_t capacity;
    int parts;
    int enable;
    bool result;
};

class RwRefusal : public RwTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RwRefusal, AnswersWithoutTouchingTheDrive) {
    const Refusal& r = GetParam();
    open(driveOf(1000));
    EXPECT_EQ(run(r.capacity, r.parts, 10, r.enable), r.result);
    EXPECT_TRUE(transfers().empty());
    EXPECT_TRUE(progress.values.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RwRefusal,
                         ::testing::Values(Refusal{"NoCapacity", -1, 4, 1, false}, Refusal{"ZeroCapacity", 0, 4, 1, false},
                                           Refusal{"ZeroParts", 1000, 0, 1, false},
                                           Refusal{"NegativeParts", 1000, -2, 1, false},
                                           Refusal{"MorePartsThanSectors", 1000, 1001, 1, false},
                                           Refusal{"NotEnabled", 1000, 4, 0, true},
                                           Refusal{"NotEnabledButNoCapacity", -1, 4, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Failures of the drive

struct DriveFault {
    const char* name;
    std::string rule;
    const char* stageText;  // the stage failure logged
};

class RwDriveFault : public RwTest, public ::testing::WithParamInterface<DriveFault> {};

TEST_P(RwDriveFault, FailsTheTestAndStopsSending) {
    const DriveFault& f = GetParam();
    open(driveOf(2000));
    std::string error;
    auto rule = sim::parseFaultRule(f.rule, &error);
    ASSERT_TRUE(rule) << error;
    drive->device->addFault(*rule);
    EXPECT_FALSE(run(2000, 2, 50));
    EXPECT_EQ(logLines(f.stageText), 1);
    // Nothing after the failed command: the second part is never started.
    for (const Transfer& t : transfers()) EXPECT_LT(t.lba, 1000u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RwDriveFault,
    ::testing::Values(
        DriveFault{"WriteNotCarried", "op=0xD8 sub=0x08 nth=3 count=0 action=fail", "Fail@Write stage, ErrorCode:1"},
        DriveFault{"WriteTimesOut", "op=0xD8 sub=0x08 nth=2 count=0 action=timeout", "Fail@Write stage, ErrorCode:1"},
        // A write the device refused stored nothing, although the transport carried it.
        DriveFault{"WriteRefused", "op=0xD8 sub=0x08 nth=2 count=1 action=check sense=03/0C/00",
                   "Fail@Write stage, ErrorCode:1"},
        DriveFault{"WriteSlowerThanItsTimeOut", "op=0xD8 sub=0x08 nth=1 count=0 action=delay delay_ms=6000",
                   "Fail@Write stage, ErrorCode:1"},
        DriveFault{"UnpluggedDuringWrite", "op=0xD8 sub=0x08 nth=2 action=unplug", "Fail@Write stage, ErrorCode:1"},
        DriveFault{"ReadNotCarried", "op=0xD8 sub=0x07 nth=2 count=0 action=fail", "Fail@Read stage, ErrorCode:-1"},
        DriveFault{"ReadTimesOut", "op=0xD8 sub=0x07 nth=1 count=0 action=timeout", "Fail@Read stage, ErrorCode:-1"},
        // A refused read delivers no data: the buffer of the chunk before must not pass for it.
        DriveFault{"ReadRefused", "op=0xD8 sub=0x07 nth=2 count=1 action=check sense=03/11/00",
                   "Fail@Read stage, ErrorCode:-1"},
        DriveFault{"UnpluggedDuringRead", "op=0xD8 sub=0x07 nth=3 action=unplug", "Fail@Read stage, ErrorCode:-1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RwTest, ASlowDriveWithinItsTimeOutPasses) {
    open(driveOf(2000));
    drive->device->addFault(*sim::parseFaultRule("op=0xD8 nth=1 count=0 action=delay delay_ms=100", nullptr));
    EXPECT_TRUE(run(2000, 2, 50));
}

// A drive whose sectors come back changed: the D8 commands over a plain byte store that
// flips bytes of chosen sectors on the way out.
struct ChangingDrive : platform::ScsiTarget {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(512 * 1024);
    std::map<std::size_t, std::uint8_t> flips;  // byte offset -> XOR on read
    bool readsDeliverNothing = false;            // reads answer GOOD with no data moved
    platform::ScsiResult execute(const platform::ScsiCommand& c) override {
        const std::size_t at = std::size_t(sim::be32(&c.cdb[2])) * 512, n = std::size_t(c.cdb[8]) * 512;
        if (c.cdb[0] == 0xD8 && c.cdb[1] == 0x08) std::copy_n(c.data, n, bytes.begin() + std::ptrdiff_t(at));
        if (c.cdb[0] == 0xD8 && c.cdb[1] == 0x07 && !readsDeliverNothing) {
            std::copy_n(bytes.begin() + std::ptrdiff_t(at), n, c.data);
            for (auto [offset, x] : flips)
                if (offset >= at && offset < at + n) c.data[offset - at] ^= x;
        }
        platform::ScsiResult r;
        r.status = platform::TransportStatus::Accepted;
        return r;
    }
};

class RwChanging : public RwTest {
protected:
    void SetUp() override {
        platform::sim_registry::add("rw-changing", target);
        ASSERT_TRUE(io.openByPath("sim:rw-changing"));
        test.bind(&io, &info, "rw-changing", nullptr);
        test.setStagePause(std::chrono::milliseconds(0));
    }
    void TearDown() override { platform::sim_registry::remove("rw-changing"); }
    std::shared_ptr<ChangingDrive> target = std::make_shared<ChangingDrive>();
};

TEST_F(RwChanging, ChangedBytesFailTheCompareWithOneLineEach) {
    target->flips = {{130 * 512 + 7, 0x01}, {130 * 512 + 300, 0xFF}};
    EXPECT_FALSE(run(1024, 1, 100));
    // The chunk at sector 128: bytes 2 x 512 + 7 and + 300 of it differ.
    EXPECT_EQ(logLines("Read Write. Start LBA: 0x00000080"), 1);
    EXPECT_EQ(logLines("(1031) (ori=0x5A, ufd=0x5B)"), 1);
    EXPECT_EQ(logLines("(1324) (ori=0x5A, ufd=0xA5)"), 1);
    EXPECT_EQ(logLines("ufd="), 2);
    EXPECT_EQ(logLines("[rw-changing]: Compare failed at 0x0080"), 1);
    EXPECT_EQ(logLines("Fail@Read stage, ErrorCode:2"), 1);
}

// One changed byte anywhere in a chunk fails it: at the chunk's first, middle and last byte,
// either side of a sector boundary, inside a sector, and in the short chunk at the range's end,
// with either pattern. (The check itself, byte by byte at every boundary: pattern_check_test.)
struct OneByte {
    const char* name;
    bool addressPattern;
    std::size_t offset;     // byte of the drive
    const char* chunk;      // "Compare failed at ..." of the chunk holding it
    const char* line;       // the difference line
};

class RwOneByte : public RwChanging, public ::testing::WithParamInterface<OneByte> {};

TEST_P(RwOneByte, FailsTheChunkThatHoldsIt) {
    const OneByte& c = GetParam();
    test.setAddressPattern(c.addressPattern);
    target->flips = {{c.offset, 0x01}};
    EXPECT_FALSE(run(1000, 1, 100));
    EXPECT_EQ(logLines(std::string("[rw-changing]: Compare failed at ") + c.chunk), 1);
    EXPECT_EQ(logLines(c.line), 1);
    EXPECT_EQ(logLines("ufd="), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RwOneByte,
    ::testing::Values(OneByte{"FirstByte", false, 0, "0x0000", "(0) (ori=0x5A, ufd=0x5B)"},
                      OneByte{"LastByteOfAChunk", false, 256 * 512 - 1, "0x0080", "(65535) (ori=0x5A, ufd=0x5B)"},
                      OneByte{"InsideASector", false, 300 * 512 + 77, "0x0100", "(22605) (ori=0x5A, ufd=0x5B)"},
                      OneByte{"MiddleOfAChunk", false, 128 * 512 + 32768, "0x0080", "(32768) (ori=0x5A, ufd=0x5B)"},
                      OneByte{"LastByteBeforeASectorBoundary", false, 200 * 512 - 1, "0x0080",
                              "(36863) (ori=0x5A, ufd=0x5B)"},
                      OneByte{"FirstByteAfterASectorBoundary", false, 200 * 512, "0x0080",
                              "(36864) (ori=0x5A, ufd=0x5B)"},
                      OneByte{"LastByteOfTheShortChunk", false, 1000 * 512 - 1, "0x0380",
                              "(53247) (ori=0x5A, ufd=0x5B)"},
                      // Sector 300 holds 0x5A5A5B86 in each word: bytes 86 5B 5A 5A.
                      OneByte{"AddressPatternInsideASector", true, 300 * 512 + 4 + 1, "0x0100",
                              "(22533) (ori=0x5B, ufd=0x5A)"},
                      OneByte{"AddressPatternLastByte", true, 1000 * 512 - 1, "0x0380",
                              "(53247) (ori=0x5A, ufd=0x5B)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RwChanging, AChunkThatLostEverythingLogsABoundedList) {
    for (std::size_t i = 0; i < 128 * 512; ++i) target->flips[i] = 0x0F;
    EXPECT_FALSE(run(1024, 1, 100));
    EXPECT_EQ(logLines("ufd="), int(TRWtest::kMaxDifferenceLines));
    EXPECT_EQ(logLines("(65280 more bytes differ)"), 1);
}

// The write stage leaves its pattern in the buffer the read stage reads into: a drive whose
// reads bring nothing back must not pass on it.
TEST_F(RwChanging, ReadsThatBringNothingBackFailTheFirstChunk) {
    target->readsDeliverNothing = true;
    EXPECT_FALSE(run(1024, 1, 100));
    EXPECT_EQ(logLines("[rw-changing]: Compare failed at 0x0000"), 1);
    EXPECT_EQ(logLines("Fail@Read stage, ErrorCode:2"), 1);
}

// ---- Stop requests

TEST_F(RwTest, StopDuringTheWriteStageEndsBeforeTheNextChunk) {
    open(driveOf(2000));
    progress.onValue = [&](int value) {
        if (value == 55) info.stopRequest = 1;
    };
    EXPECT_FALSE(run(2000, 2, 40));
    const std::vector<Transfer> expected = {{true, 0, 128}, {true, 128, 128}};
    EXPECT_EQ(transfers(), expected);
    EXPECT_EQ(logLines("Fail@Write stage, ErrorCode:4"), 1);
}

TEST_F(RwTest, StopDuringTheReadStageIsLoggedAsTheReadStagesFailure) {
    open(driveOf(2000));
    progress.onValue = [&](int value) {
        if (value == 130) info.stopRequest = 1;
    };
    EXPECT_FALSE(run(2000, 2, 40));
    EXPECT_EQ(sectors(false).size(), 128u);
    EXPECT_EQ(logLines("Fail@Read stage, ErrorCode:4"), 1);
    EXPECT_EQ(progress.values.back(), 130);
}

// ---- A drive that claims more sectors than it holds

sim::Profile foldingDrive() {
    sim::Profile p = driveOf(8192);
    p.raw.setUInt("FAULT", "FAKE_CAPACITY", 4096);
    return p;
}

TEST_F(RwTest, TheFixedPatternCannotTellAFoldingDriveFromASoundOne) {
    open(foldingDrive());
    EXPECT_TRUE(run(8192, 4, 10));
}

TEST_F(RwTest, TheAddressPatternCatchesAFoldingDrive) {
    open(foldingDrive());
    test.setAddressPattern(true);
    EXPECT_FALSE(run(8192, 4, 10));
    // Part 3 (sectors 4096 on) landed on part 1: its first sector reads back part 3's address.
    EXPECT_EQ(logLines("Compare failed at 0x0000"), 1);
    // Word 0x5A5A5A5A + 0 expected, 0x5A5A5A5A + 4096 found: byte 1 of each word differs.
    EXPECT_EQ(logLines("(0) (ori="), 0);
    EXPECT_EQ(logLines("(1) (ori=0x5A, ufd=0x6A)"), 1);
}

TEST_F(RwTest, TheAddressPatternPassesASoundDrive) {
    open(driveOf(8192));
    test.setAddressPattern(true);
    EXPECT_TRUE(run(8192, 4, 10));
    // All parts written first, then all read back.
    const auto t = transfers();
    const auto firstRead = std::find_if(t.begin(), t.end(), [](const Transfer& x) { return !x.write; });
    EXPECT_TRUE(std::all_of(firstRead, t.end(), [](const Transfer& x) { return !x.write; }));
    EXPECT_EQ(sectors(true).size(), 4u * 204);
}

TEST(RwPattern, EachSectorCarriesItsAddressInEveryWord) {
    std::vector<std::uint8_t> b(3 * 512);
    TRWtest::fillPattern(0x01020304, 3, b.data(), TRWtest::kPatternAddress);
    for (std::uint32_t s = 0; s < 3; ++s)
        for (std::size_t i = 0; i < 512; i += 4) ASSERT_EQ(sim::le32(&b[s * 512 + i]), 0x5A5A5A5Au + 0x01020304u + s);
    TRWtest::fillPattern(7, 3, b.data(), TRWtest::kPattern5A);
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0x5A; }));
}

// ---- The stage of the open-card flow

class RwStage : public RwTest {
protected:
    void SetUp() override {
        slot.info.slotIndex = 2;
        production().setEnableReadWriteTest(1);
        production().setReadWriteTestPartition(2);
        production().setReadWriteTestTestSize(50);
    }
    TCorvaneConfigProduction& production() { return *slot.config->getProduction(); }
    bool stage() {
        engine.setScsiIo(&io);
        engine.progressInfo()->capacity = std::int32_t(capacity);
        return usb3::runReadWriteTestStage(engine, &progress, &Progress::callback, &slot.info, &window.target);
    }
    Slot slot;
    usb3::CBadBlockSorting engine;
    std::uint32_t capacity = 2000;
};

TEST_F(RwStage, RunsWithTheConfiguredPartsAndShareOnTheEnginesCapacity) {
    open(driveOf(capacity));
    EXPECT_TRUE(stage());
    EXPECT_EQ(sectors(true), sectors(false));
    EXPECT_EQ(sectors(true).size(), 1000u);
    EXPECT_EQ(*sectors(true).rbegin(), 1499u);
    EXPECT_EQ(slot.info.errorCode.load(), 0u);
    EXPECT_EQ(logLines("[" + drive->name + "]:[Read/Write Test] Total Capacity = 2000"), 1);
}

TEST_F(RwStage, DisabledSendsNothing) {
    open(driveOf(capacity));
    production().setEnableReadWriteTest(0);
    EXPECT_TRUE(stage());
    EXPECT_TRUE(transfers().empty());
}

TEST_F(RwStage, AFailureLeavesItsCodeUnlessOneIsThere) {
    open(driveOf(capacity));
    production().setReadWriteTestPartition(0);
    EXPECT_FALSE(stage());
    EXPECT_EQ(slot.info.errorCode.load(), usb3::kErrReadWriteTest);
    slot.info.errorCode = 0x1234;
    EXPECT_FALSE(stage());
    EXPECT_EQ(slot.info.errorCode.load(), 0x1234u);
}

TEST_F(RwStage, AStopRequestFailsTheStageWithItsCode) {
    open(driveOf(capacity));
    progress.onValue = [&](int) { slot.info.stopRequest = 1; };
    EXPECT_FALSE(stage());
    EXPECT_EQ(slot.info.errorCode.load(), usb3::kErrReadWriteTest);
    EXPECT_EQ(transfers().size(), 1u);
}

TEST_F(RwStage, TheLbaPatternSettingCatchesAFoldingDrive) {
    sim::Profile p = foldingDrive();
    capacity = 8192;
    open(p);
    production().setReadWriteTestPartition(4);
    production().setReadWriteTestTestSize(10);
    EXPECT_TRUE(stage());
    production().setReadWriteTestLbaPattern(1);
    EXPECT_FALSE(stage());
    EXPECT_EQ(slot.info.errorCode.load(), usb3::kErrReadWriteTest);
}

}  // namespace
