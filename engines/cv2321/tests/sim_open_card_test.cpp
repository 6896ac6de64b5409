// The open-card run on simulated CV2321 devices, with the device model and its firmware view as
// the oracle: the stage order and reports, a format the firmware boots from on every profile,
// the failure of each stage with its code, verify failures and exhausted safe pages that never
// program a page twice, and two slots at once.
#include <gtest/gtest.h>

#include <thread>

#include "c21_bench.h"
#include "controller/scsi_io.h"
#include "engines/cv2321/bad_block_list.h"
#include "engines/cv2321/code_bank.h"
#include "engines/cv2321/engine_codes.h"
#include "sim/c21_firmware_view.h"
#include "sim/c21_format.h"

using cv2321test::C21Bench;

namespace {
// The progress reports of a passing run, in order. A failing run delivers the leading part it
// reached and then -5.
const std::vector<int> kFullRun{10, 50, 100, 150, 180, 200};

// Restarts the device before auditing it, so the audit sees what survives a power-on rather than
// what the run left in memory. The restart stays in effect for the caller: whatever is read from
// the device afterwards is its state after power-on.
sim::c21::FirmwareView bootView(sim::SimDevice& d, int layoutKind) {
    d.powerCycle();
    return d.withLock([&](sim::SimDevice& dev) { return sim::c21::auditFormat(dev, layoutKind); });
}

// Joins the details of one kind of event into a single line for failure messages; the result is
// empty when there was none.
std::string eventsOf(sim::SimDevice& d, const char* kind) {
    std::string s;
    for (const auto& e : d.events())
        if (e.kind == kind) s += e.detail + "; ";
    return s;
}
}  // namespace

TEST(SimOpenCard, EveryProfileFormatsIntoWhatTheFirmwareBootsFrom) {
    struct Case {
        const char* fixture;
        int layoutKind;
    };
    for (const Case& c : {Case{"c21-normal", 0}, Case{"c21-tiny", 0}, Case{"c21-ce03", 0}, Case{"c21-8lc", 2},
                          Case{"c21-slc", 1}}) {
        C21Bench bench(c.fixture);
        auto& device = *bench.addDevice();
        auto o = bench.run();
        EXPECT_TRUE(o.result) << c.fixture << " code " << std::hex << o.code;
        EXPECT_EQ(o.reports, kFullRun) << c.fixture;
        EXPECT_EQ(o.code, 0u) << c.fixture;
        EXPECT_EQ(device.countEvents(sim::event::kOverprogram), 0u) << c.fixture << eventsOf(device, sim::event::kOverprogram);
        EXPECT_EQ(device.countEvents(sim::event::kConfigDiffers), 0u) << c.fixture;
        EXPECT_EQ(device.countEvents(sim::event::kNoChipEnable), 0u) << c.fixture;
        // This restarts the device, and the capacity, formatted state and info record checked
        // below rely on that. The event counts above are taken beforehand, so they cover the run
        // alone.
        auto view = bootView(device, c.layoutKind);
        EXPECT_TRUE(view.ok()) << c.fixture << ":\n" << view.report();
        // After the power-on the drive presents the capacity the format wrote and reports its
        // info record.
        EXPECT_EQ(device.store().capacity(), view.capacity) << c.fixture;
        EXPECT_TRUE(device.storeFormatted()) << c.fixture;
        TScsiIo io;
        ASSERT_TRUE(io.openByPath(bench.path()));
        // The four bytes not listed are zero.
        std::uint8_t cdb[10] = {0xD4, 0, 0, 0, 0, 1};
        std::vector<std::uint8_t> page(512);
        ASSERT_TRUE(io.passThrough(TScsiIo::kDataIn, cdb, 10, page.data(), 512, 5));
        // Compares two routes to the same record: the page the device returns to a host command,
        // and the one the firmware view found in its audit.
        EXPECT_EQ(page, view.infoRecord) << c.fixture;
    }
}

TEST(SimOpenCard, ReportsCarryTheChipEnableCount) {
    C21Bench bench("c21-normal");
    bench.addDevice();
    auto o = bench.run();
    // The size is asserted first, since the loop below would pass on an empty list.
    ASSERT_EQ(o.ceCounts.size(), kFullRun.size());
    for (int n : o.ceCounts) EXPECT_EQ(n, 2);
}

TEST(SimOpenCard, EraseRunsOfSixteenAndAShorterLastRunThatStays) {
    // 40 blocks a chip enable: runs 16, 16, 8 on the first, then runs of 8 on the second.
    C21Bench bench("c21-tiny", [](sim::GeometryDescription& d) {
        // Two chip enables of 5 x 8 = 40 blocks each. Since 40 is not a multiple of 16, the last
        // run on the first chip enable has to be shorter.
        d.profile.ces = {0, 1};
        d.profile.dies = 5;
        d.profile.blocksPerDie = 8;
    });
    auto& device = *bench.addDevice();
    ASSERT_TRUE(bench.run().result);
    std::vector<int> runs, firsts;
    // An erase request has zero in both byte 48 and byte 46. Byte 32 holds the number of blocks in
    // the run, and bytes 16 and 17 hold its first block, low byte first.
    for (const auto& r : cv2321test::requestsOf(device))
        if (r[48] == 0 && r[46] == 0) {
            runs.push_back(r[32]);
            firsts.push_back(r[16] | r[17] << 8);
        }
    // The first chip enable takes 16 + 16 + 8 = 40 blocks. The length of 8 is then kept, so the
    // second needs five runs, 5 x 8 = 40, and its first blocks start again from 0.
    EXPECT_EQ(runs, (std::vector<int>{16, 16, 8, 8, 8, 8, 8, 8}));
    EXPECT_EQ(firsts, (std::vector<int>{0, 16, 32, 0, 8, 16, 24, 32}));
}

TEST(SimOpenCard, RequestsReachTheDeviceByteForByte) {
    C21Bench bench("c21-tiny");
    auto& device = *bench.addDevice();
    ASSERT_TRUE(bench.run().result);
    const auto requests = cv2321test::requestsOf(device);
    // Builds a whole 64-byte request: the fixed bytes 0 and 2, the flash ID from byte 4, then the
    // listed fields, which are written last and win over what is there. Unlisted bytes stay zero,
    // so a stray value anywhere in a request fails the comparison.
    auto expected = [&](std::initializer_list<std::pair<int, std::uint8_t>> fields) {
        std::vector<std::uint8_t> b(64, 0);
        b[0] = 0x5A;
        b[2] = 1;
        const auto& id = bench.description().profile.flashId;
        std::copy(id.begin(), id.end(), b.begin() + 4);
        for (auto [at, v] : fields) b[std::size_t(at)] = v;
        return b;
    };
    // The code start, the interface set-up, the configuration load and the first erase run.
    ASSERT_GE(requests.size(), 5u);
    EXPECT_EQ(requests[0], expected({{48, 0xFF}}));
    EXPECT_EQ(requests[1], expected({{48, 1}, {26, 13}}));
    EXPECT_EQ(requests[3], expected({{46, 4}}));
    // Searched for rather than indexed, so the test does not depend on how many requests come
    // before the erase.
    const auto erase = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r[48] == 0 && r[46] == 0; });
    ASSERT_NE(erase, requests.end());
    // Sixteen blocks from block 0; the first block needs no field because its bytes are zero.
    EXPECT_EQ(*erase, expected({{32, 16}}));
    // The first page program: the first page of the system block's list, phase 3.
    const auto program = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r[46] == 3; });
    ASSERT_NE(program, requests.end());
    // Block 63 in byte 16 is the highest of the 64 blocks, where the search for the system block
    // begins. The table blocks follow below it, which is why the verify case of the stage failures
    // breaks a page of block 62.
    EXPECT_EQ(*program, expected({{46, 3}, {39, 3}, {16, 63}, {23, 8}}));
}

TEST(SimOpenCard, StagesInTheirOrder) {
    struct Case {
        const char* fixture;
        std::vector<std::string> order;
    };
    // The 8LC run differs from the tiny one only by 5, 4, 6 inserted before the 2; what precedes
    // and follows is the same.
    const Case cases[] = {
        {"c21-tiny",
         {"start", "op1", "4", "op1", "0", "4", "2", "4", "op1", "3", "op1", "3", "4", "3"}},
        {"c21-8lc",
         {"start", "op1", "4", "op1", "0", "4", "5", "4", "6", "2", "4", "op1", "3", "op1", "3", "4", "3"}},
    };
    for (const Case& c : cases) {
        C21Bench bench(c.fixture);
        auto& device = *bench.addDevice();
        ASSERT_TRUE(bench.run().result) << c.fixture;
        std::vector<std::string> order;
        for (const auto& r : cv2321test::requestsOf(device)) {
            // Byte 48 has to be looked at first. The start and op1 requests leave byte 46 at zero,
            // so judged by that byte alone they would pass for erase requests.
            std::string k = r[48] == 0xFF ? "start" : r[48] == 1 ? "op1" : std::to_string(r[46]);
            // Repeats in a row collapse into one entry, so 0, 0, 0, 4 becomes 0, 4. The order can
            // then be compared without regard to how many blocks or pages a stage handles.
            if (order.empty() || order.back() != k) order.push_back(k);
        }
        EXPECT_EQ(order, c.order) << c.fixture;
    }
}

namespace {
// One way to make a run fail, with the reports and the code it must end in. The two hooks act at
// different times, and either may be null when a case does not need it.
struct StageFault {
    const char* what;
    const char* fixture;
    // Changes the description the bench is built from, so it suits faults that belong to the
    // simulated flash, such as bad blocks or extra chip enables.
    void (*tune)(sim::GeometryDescription&);
    // Runs once the bench and its device exist and before the run starts, so it can delete program
    // files or add a fault rule to the device.
    void (*before)(C21Bench&, sim::SimDevice&);
    std::vector<int> reports;
    std::uint32_t code;
};
// Sets a fault on flash requests in the profile. The rules below begin with 0 for the erase, 5 for
// the scan, 2 for the lists and 3 for the page program, the values those requests carry in byte
// 46.
void requestFault(sim::GeometryDescription& d, const char* rule) { d.profile.raw.set("FAULT", "C21_REQUEST", rule); }
}  // namespace

TEST(SimOpenCard, EachStageFailsWithItsCode) {
    // Failures during the format come after the report of 180, so -5 takes the place of the final
    // 200. Several cases share this list and are told apart by their code.
    const std::vector<int> atFormat{10, 50, 100, 150, 180, -5};
    const StageFault cases[] = {
        {"identification command not carried", "c21-tiny", nullptr,
         [](C21Bench&, sim::SimDevice& d) {
             sim::FaultRule r;
             r.opcode = 0xCA;
             r.count = 0;
             d.addFault(r);
         },
         {-5}, cv2321::kErrIdCommand},
        {"flash without a record", "c21-tiny", nullptr,
         [](C21Bench& b, sim::SimDevice&) {
             // Without the list file the engine ends with the same code as for a flash ID it does
             // not know, and before the first report.
             std::filesystem::remove(b.programFolder() / "FlashList" / "2321" / "Normal" / "LLFFlashConfig.txt");
         },
         {-5}, cv2321::kErrNoLlfRecord},
        {"five chip enables", "c21-tiny", [](sim::GeometryDescription& d) { d.profile.ces = {0, 1, 2, 3, 4}; }, nullptr, {-5},
         cv2321::kErrGeometry},
        {"common code missing", "c21-tiny", nullptr,
         [](C21Bench& b, sim::SimDevice&) {
             // Identification has already passed here, so 10 is reported, but 50 is not.
             std::filesystem::remove(b.programFolder() / "CodeBank" / "2321" / "Bin" / "Normal" / "common.bin.exp");
         },
         {10, -5}, cv2321::kErrMissingFile},
        {"erase request not carried", "c21-tiny", [](sim::GeometryDescription& d) { requestFault(d, "0:3:0:fail"); }, nullptr,
         {10, 50, -5}, cv2321::kErrErase},
        {"scan request not carried", "c21-8lc", [](sim::GeometryDescription& d) { requestFault(d, "5:2:0:fail"); }, nullptr,
         {10, 50, 100, -5}, cv2321::kErrBadColumns},
        {"list request not carried", "c21-tiny", [](sim::GeometryDescription& d) { requestFault(d, "2:2:0:fail"); }, nullptr,
         {10, 50, 100, -5}, cv2321::kErrBadBlockLists},
        {"run report naming a block outside its run", "c21-tiny", [](sim::GeometryDescription& d) { requestFault(d, "2:1:1:stray"); },
         nullptr, {10, 50, 100, -5}, cv2321::kErrBadBlockLists},
        {"page program not carried", "c21-tiny", [](sim::GeometryDescription& d) { requestFault(d, "3:5:0:fail"); }, nullptr,
         atFormat, cv2321::kErrFormatWrite},
        {"page of the first table block does not keep its data", "c21-tiny",
         [](sim::GeometryDescription& d) { d.profile.programFailPages.push_back({0, 0, 62, 0, 0}); }, nullptr, atFormat,
         cv2321::kErrVerify},
        {"sentry page file missing", "c21-tiny", nullptr,
         [](C21Bench& b, sim::SimDevice&) { std::filesystem::remove(b.programFolder() / "FlashList" / "2321" / "SentryBLK_Page0.u3"); },
         atFormat, cv2321::kErrMissingFile},
        {"five safe pages for an eight-page list", "c21-tiny",
         [](sim::GeometryDescription& d) { d.profile.raw.setUInt("FORMAT", "C21_SAFE_PAGES", 5); }, nullptr, atFormat,
         cv2321::kErrSafePages},
        {"no good block for the configuration", "c21-tiny",
         [](sim::GeometryDescription& d) {
             // Marks the 64 blocks of the only chip enable bad, so the search for a configuration
             // block runs through its candidates without a hit.
             for (int b = 0; b < 64; ++b) d.profile.badBlocks.push_back({0, 0, b, 0});
         },
         nullptr, atFormat, cv2321::kErrNoConfigBlock},
        {"a chip enable without a good block in its first group", "c21-tiny",
         [](sim::GeometryDescription& d) {
             // Only the second chip enable loses its blocks. The configuration block can still be
             // found on the first, so the run gets as far as choosing a system block for each chip
             // enable and fails there.
             d.profile.ces = {0, 1};
             for (int b = 0; b < 64; ++b) d.profile.badBlocks.push_back({1, 0, b, 0});
         },
         nullptr, atFormat, cv2321::kErrNoSystemBlock},
    };
    for (const StageFault& c : cases) {
        C21Bench bench(c.fixture, c.tune);
        auto& device = *bench.addDevice();
        // Has to come after the device is added and before the run, as the hook takes the device
        // and its changes must be in place when the engine starts.
        if (c.before) c.before(bench, device);
        auto o = bench.run();
        EXPECT_FALSE(o.result) << c.what;
        EXPECT_EQ(o.reports, c.reports) << c.what;
        EXPECT_EQ(o.code, c.code) << c.what << ": 0x" << std::hex << o.code;
        // A run that stops early must not have programmed a page twice either.
        EXPECT_EQ(device.countEvents(sim::event::kOverprogram), 0u) << c.what;
    }
}

TEST(SimOpenCard, MissingCommonCodeFailsBeforeAnythingIsErased) {
    C21Bench bench("c21-tiny");
    auto& device = *bench.addDevice();
    // The same missing file as in the stage table, but here the requests are examined: the code
    // files must be loaded before the first erase, so that an incomplete program folder leaves the
    // flash contents alone.
    std::filesystem::remove(bench.programFolder() / "CodeBank" / "2321" / "Bin" / "Normal" / "common.bin.exp");
    EXPECT_FALSE(bench.run().result);
    for (const auto& r : cv2321test::requestsOf(device)) EXPECT_FALSE(r[48] == 0 && r[46] == 0) << "an erase request";
}

TEST(SimOpenCard, ListsOfTheRunMatchTheFlashAndGoToFilesNamedForTheSlot) {
    C21Bench bench("c21-ce03");
    bench.addDevice();
    // The first argument picks the device and the second is the slot number, which appears as two
    // hex digits in the file names: 0x0B gives usb0B.
    ASSERT_TRUE(bench.run(0, 0x0B).result);
    struct Case {
        const char* file;
        std::vector<std::uint16_t> list;
    };
    // Each chip enable has a file of its own, so a list written under the wrong one shows up as 17
    // and 40 exchanged.
    for (const Case& c : {Case{"SIMC21-A1_CE0_L_usb0B.ODBT", {17}}, Case{"SIMC21-A1_CE1_L_usb0B.ODBT", {40}}}) {
        std::vector<std::uint8_t> bytes;
        ASSERT_TRUE(cv2321::readWholeFile(bench.programFolder() / "Odbt" / "2321" / c.file, bytes)) << c.file;
        std::vector<std::uint16_t> list;
        ASSERT_TRUE(cv2321::decodeListFile(bytes, list, nullptr)) << c.file;
        EXPECT_EQ(list, c.list) << c.file;
    }
    EXPECT_TRUE(std::filesystem::exists(bench.programFolder() / "FlashConfig" / "DBT_usb0B"));
}

TEST(SimOpenCard, TwoSlotsFormatAtOnceWithoutSharingAnything) {
    C21Bench bench("c21-tiny", [](sim::GeometryDescription& d) { d.profile.ces = {0, 1}; });
    bench.addDevice();
    // The second device has other bad blocks: a run reading the other's lists would show it.
    sim::Profile other = bench.description().profile;
    // Each entry begins with the chip enable and has the block in third place: block 30 on the
    // first chip enable, blocks 31 and 5 on the second.
    other.badBlocks = {{0, 0, 30, 0}, {1, 0, 31, 0}, {1, 0, 5, 0}};
    bench.addDevice(other);
    // Each outcome is written by one thread and read only after both joins, so no lock is needed.
    C21Bench::Outcome a, b;
    // The slot numbers must differ because the list files are named after them; with equal numbers
    // both runs would use the same files in the shared program folder.
    std::thread first([&] { a = bench.run(0, 1); });
    std::thread second([&] { b = bench.run(1, 2); });
    first.join();
    second.join();
    EXPECT_TRUE(a.result);
    EXPECT_TRUE(b.result);
    for (std::size_t i = 0; i < 2; ++i) {
        // The audit follows both joins, because it restarts the device and would cut into a run
        // still in progress.
        auto view = bootView(bench.device(i), 0);
        EXPECT_TRUE(view.ok()) << "device " << i << ":\n" << view.report();
    }
}

TEST(SimOpenCard, CodeThatNeverStartedIsInvisibleToTheHost) {
    // A device that runs no flash step before its code started, and a second code file it does
    // not take as code: the page buffer still holds what the host wrote, so every read-back
    // passes, yet nothing reached the flash. Only the firmware view sees it.
    C21Bench bench("c21-tiny", [](sim::GeometryDescription& d) { d.profile.raw.set("STRICT", "CODE_BEFORE_REQUEST", "1"); });
    auto& device = *bench.addDevice();
    // Replaces the second code file with 4096 bytes of the letter x after the bench has created
    // the folder. The file exists and can be read, so the run does not stop with the missing-file
    // code.
    cv2321test::writeText(bench.programFolder() / "CodeBank" / "2321" / "Bin" / "Normal" / "bank2.bin.exp",
                          std::string(4096, 'x'));
    auto o = bench.run();
    // Success is the expected result here: the host's own checks pass, and the full list of
    // reports arrives as in a good run.
    EXPECT_TRUE(o.result) << std::hex << o.code;
    EXPECT_EQ(o.reports, kFullRun);
    // Checks the boot flag itself rather than the overall verdict, so an unrelated audit failure
    // cannot satisfy the test.
    EXPECT_FALSE(bootView(device, 0).booted);
}
