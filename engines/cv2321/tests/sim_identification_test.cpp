// Identification on simulated CV2321 devices of every fixture profile: the engine finds the
// generator's record, derives the generator's geometry, and its requests reach the device byte
// for byte.
#include <gtest/gtest.h>

#include "c21_bench.h"
#include "controller/scsi_io.h"
#include "engines/cv2321/cv2321_llf.h"
#include "sim/c21_format.h"

using cv2321test::C21Bench;

namespace {
// Binds an engine to one device of the bench and to the bench's flash lists and code files. The
// engine is given the address of io, so io is declared first: members are destroyed in reverse
// order, and the engine goes while io still exists.
struct Opened {
    explicit Opened(C21Bench& bench, std::size_t index = 0) {
        io.openByPath(bench.path(index));
        engine.setDevice(&io);
        engine.setFolders(cv2321::engineFolders(bench.programFolder(), "2321"));
    }
    TScsiIo io;
    cv2321::CCV2321LLF engine;
};

// Counts up to the smallest n with 2^n >= v, so 8 gives 3, 5 also gives 3, and 1 or less gives 0.
// It equals the exact logarithm only for powers of two, and v must not exceed 2^30 or the shift
// overflows.
int log2Of(int v) {
    int n = 0;
    while ((1 << n) < v) ++n;
    return n;
}
}  // namespace

TEST(SimIdentification, EveryProfileIsIdentifiedWithTheGeneratorsGeometry) {
    struct Case {
        const char* fixture;
        std::uint8_t layoutKind, slcKind;
    };
    // The two kinds are written out by hand here, while the other expected values are computed
    // from the profile.
    const Case cases[] = {
        {"c21-normal", 0, 0}, {"c21-tiny", 0, 0}, {"c21-ce03", 0, 0}, {"c21-8lc", 2, 1}, {"c21-slc", 1, 2},
    };
    for (const Case& c : cases) {
        C21Bench bench(c.fixture);
        bench.addDevice();
        Opened o(bench);
        const sim::Profile& p = bench.description().profile;
        // An assertion, because the geometry read below means nothing after a failed
        // identification. It ends the whole test, so later fixtures do not run.
        ASSERT_TRUE(o.engine.IdentifyFlash(p.partName.c_str())) << c.fixture << ": " << o.engine.errorText();
        const cv2321::TFlashGeometry& g = o.engine.geometry();
        EXPECT_EQ(g.ces, p.ces) << c.fixture;
        EXPECT_EQ(g.sectorShift, std::uint32_t(log2Of(p.sectorsPerPage))) << c.fixture;
        EXPECT_EQ(g.blocksPerGroup, std::uint32_t(p.blocksPerPlane())) << c.fixture;
        EXPECT_EQ(g.pagesPerBlock, std::uint32_t(p.pagesPerBlock)) << c.fixture;
        EXPECT_EQ(g.layoutKind, c.layoutKind) << c.fixture;
        EXPECT_EQ(g.slcKind, c.slcKind) << c.fixture;
        EXPECT_EQ(o.engine.partNumber(), p.partName) << c.fixture;
        EXPECT_EQ(o.engine.progressInfo()->ceCount, p.ceCount()) << c.fixture;
        EXPECT_EQ(bench.device().countEvents(sim::event::kFlashIdDiffers), 0u) << c.fixture;
    }
}

TEST(SimIdentification, UnknownFlashIsRetriedOnceAfterAFlashReset) {
    C21Bench bench("c21-tiny");
    sim::Profile other = bench.description().profile;
    // Only the ID changes and the part name stays the fixture's, so the lookup has to fail on the
    // ID alone.
    other.flashId = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0, 0, 0, 0, 0, 0};
    auto& device = *bench.addDevice(other);
    Opened o(bench);
    EXPECT_FALSE(o.engine.IdentifyFlash(other.partName.c_str()));
    EXPECT_EQ(o.engine.errorCode(), cv2321::kErrNoLlfRecord);
    auto log = device.log();
    // An exact count catches both a missing retry and one that repeats.
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const sim::LogEntry& e) { return e.opcode() == 0xC7; }), 1);
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const sim::LogEntry& e) { return e.opcode() == 0xC8; }), 1)
        << "the ID table is read once";
}

TEST(SimIdentification, ConfigurationLoadIsComposedOfItsParts) {
    // Layout kind 0: the Normal image, the 8LC image (never parsed: zeros), the first 136 bytes
    // of the bad-column table (none scanned: 0xFF). Kind 2: the 8LC image, then 591 bytes of the
    // bad-column table.
    for (const char* fixture : {"c21-normal", "c21-8lc"}) {
        C21Bench bench(fixture);
        auto& device = *bench.addDevice();
        Opened o(bench);
        ASSERT_TRUE(o.engine.IdentifyFlash(bench.description().profile.partName.c_str())) << fixture;
        ASSERT_TRUE(o.engine.SendFlashConfig()) << fixture;
        std::vector<std::uint8_t> expected;
        const bool normal = o.engine.geometry().layoutKind == 0;
        // Kind 0 puts 455 bytes of Normal image in front. With the 433 bytes of the 8LC image that
        // makes 888, and 136 bytes of table fill the load to 1024. Without the Normal image, 433 +
        // 591 gives the same total.
        if (normal) expected.assign(o.engine.normalImage().data(), o.engine.normalImage().data() + cv2321::kNormalImageSize);
        expected.insert(expected.end(), o.engine.eightLcImage().data(), o.engine.eightLcImage().data() + cv2321::kEightLcImageSize);
        if (normal) {
            // Offset 455 is where the 8LC image begins after the Normal image.
            EXPECT_TRUE(std::all_of(expected.begin() + 455, expected.end(), [](std::uint8_t b) { return b == 0; }));
        }
        // Only the bytes added by the resize become 0xFF; the images already in place keep their
        // values.
        expected.resize(1024, 0xFF);
        // The lambda returns the blob by value, so the comparison below works on a copy taken
        // under the device's lock.
        auto loaded = device.withLock([](sim::SimDevice& d) { return d.state().blobs["C21_CONFIG"]; });
        EXPECT_EQ(loaded, expected) << fixture;
    }
}
