// The FDM phase: the header stamp and its check values, the phase on a simulated CV4416A after
// its erase and low-level format (the device boots from the written blocks), short and oversized
// images, block numbers the controller must not be trusted with, and failures at each command
// ending with their code.
#include "engines/production/fdm_phase.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engines/production/code_bank.h"
#include "engines/production/fat_layout.h"
#include "platform/path_resolver.h"
#include "production_test_support.h"
#include "sim/bytes.h"
#include "sim/faults.h"

namespace {

using production::TProductionFdming;
using production_test::C16Line;
using production_test::FakeClock;
using production_test::RecordingWindow;

// The stamped image is judged the way a reader would judge it: blank bytes 304 to 511, recompute,
// compare. The fields are then read back at fixed offsets, with inputs longer than their fields to
// show where the text is cut.
TEST(FdmStampTest, CheckValuesAndFields) {
    // 0x31C3 is the well-known CRC-16/XMODEM result for the digits 1 to 9. It anchors the test's
    // own CRC routine before that routine is used to judge the stamp.
    EXPECT_EQ(sim::crc16Xmodem(reinterpret_cast<const std::uint8_t*>("123456789"), 9), 0x31C3);

    std::vector<std::uint8_t> image(8192);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = std::uint8_t(i * 13 + 7);
    production::TFdmStampFields f;
    // 60 characters go into a 48-byte field and the 70 of secondFdmPath into 64 bytes. From
    // fdmPath the folder and the extension are dropped, then the 40 remaining characters are cut
    // to 32.
    f.imagePath = std::string(60, 'p');
    f.fdmPath = "C:\\banks\\" + std::string(40, 'b') + ".hex";
    f.secondFdmPath = std::string(70, 's');
    f.flashId = "98D7948276";
    f.partNumber = "TC58NVG3";
    f.moment = 0x12345678;
    const auto stamped = production::stampFdmImage(image, f);

    // A reader zeroes the header and recomputes both values.
    std::vector<std::uint8_t> zeroed = stamped;
    // The check values lie inside the range they would cover, so they are computed over a zeroed
    // header. The 16-bit one spans the first 2048 bytes and is stored twice, at 352 and 360; the
    // 32-bit one at 356 spans the whole image.
    std::fill(zeroed.begin() + 304, zeroed.begin() + 512, 0);
    EXPECT_EQ(sim::le32(&stamped[352]), sim::crc16Xmodem(zeroed.data(), 2048));
    EXPECT_EQ(sim::le32(&stamped[360]), sim::le32(&stamped[352]));
    EXPECT_EQ(sim::le32(&stamped[356]), production::calcCrc32(zeroed.data(), zeroed.size()));
    // What the header held before does not change them.
    std::vector<std::uint8_t> dirty = image;
    // Comparing complete images also proves that no 0xAB survives in the gaps between the header
    // fields.
    std::fill(dirty.begin() + 304, dirty.begin() + 512, 0xAB);
    EXPECT_EQ(production::stampFdmImage(dirty, f), stamped);

    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&stamped[304]), 48), std::string(48, 'p'));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&stamped[368]), 32), std::string(32, 'b'));
    // Two bytes hold the low half of the moment, little-endian: 0x12345678 leaves 0x5678.
    EXPECT_EQ(sim::le16(&stamped[400]), 0x5678);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&stamped[416]), 10), "98D7948276");
    EXPECT_EQ(stamped[426], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&stamped[432]), 8), "TC58NVG3");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&stamped[448]), 64), std::string(64, 's'));
    EXPECT_TRUE(std::equal(stamped.begin() + 512, stamped.end(), image.begin() + 512)) << "only the header changes";
    EXPECT_TRUE(std::equal(stamped.begin(), stamped.begin() + 304, image.begin()));
}

class FdmPhase : public ::testing::Test {
protected:
    void SetUp() override {
        // The format comes before the phase is wired up, because the phase expects a device that
        // has been erased and low-level formatted but has no firmware yet.
        line_.format();
        target_ = window_.target();
        phase_.setWindow(&target_);
        phase_.setDeviceSession(&line_.session());
        phase_.setClock(&clock_);
        phase_.setStampTime(1765700000);
        // The block starts zeroed. The copy below has no bound of its own, so the line's
        // parameters must fit into flashParameters.
        production::FdmParameterBlock block{};
        const auto parameters = line_.parameters();
        std::copy(parameters.begin(), parameters.end(), block.flashParameters);
        std::snprintf(block.fdmPath, sizeof block.fdmPath, "%s", "D:\\line\\FDM_A.hex");
        phase_.setParameters(block);
    }
    // Turns the last sector address into a sector count, so 99 becomes 100. A refused command and
    // a last address of 0 both come back as 0, which the tests read as no running firmware.
    std::uint32_t capacity() {
        std::uint32_t last = 0, length = 0;
        if (!line_.controller().readCapacity(&last, &length)) return 0;
        return last ? last + 1 : 0;
    }
    // Replaces the FDM image the code bank names.
    void replaceImage(const std::vector<std::uint8_t>& bytes) {
        // The path is the one the phase's own image lookup resolves, and the file is overwritten
        // in place, so later runs and currentImage() see the new bytes. A failing ASSERT leaves
        // this helper but not the calling test, which would go on with the old image.
        std::string path;
        ASSERT_TRUE(production::readSessionCodeImage(line_.session(), production::kFdm, nullptr, &path));
        // Truncating matters for a shorter image, which would otherwise keep the old tail. The
        // stream closes when the helper returns, so the bytes are on disk before the phase reads
        // them.
        std::ofstream out(platform::findPath(path), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    std::vector<std::uint8_t> currentImage() {
        auto image = production::readSessionCodeImage(line_.session(), production::kFdm);
        return image ? image->bytes : std::vector<std::uint8_t>{};
    }
    // The low half of wParam is a status in a progress message, while a done message carries the
    // phase number there. The value is therefore meaningful after a failed run, and 0 can also
    // mean that nothing was posted.
    std::uint16_t lastStatus() const {
        return window_.posted.empty() ? 0 : std::uint16_t(window_.posted.back().wParam & 0xFFFF);
    }

    C16Line line_;
    RecordingWindow window_;
    MessageTarget target_{};
    FakeClock clock_;
    // Declared last and so destroyed first, while the line, window target and clock it points to
    // still exist.
    TProductionFdming phase_;
};

TEST_F(FdmPhase, WritesBothBlocksAndTheDeviceBootsFromThem) {
    // Without this check the capacity at the end could come from firmware that was there before
    // the run.
    EXPECT_EQ(capacity(), 0u) << "no firmware before the FDM";
    ASSERT_EQ(phase_.run(), 0) << "status " << lastStatus();
    EXPECT_EQ(phase_.getState(), production::TProduction::kDone);
    ASSERT_EQ(window_.posted.size(), 16u);  // start, fourteen steps, done
    EXPECT_EQ(window_.posted.back().number, production::kWmPhaseDone);
    const auto& result = phase_.result();
    EXPECT_NE(result.firstBlock, result.secondBlock);
    EXPECT_EQ(result.stamped.size(), production::kFdmMaxImage);
    EXPECT_GT(capacity(), 0u) << "the firmware booted from the written blocks";
}

TEST_F(FdmPhase, ShortImageIsWrittenPaddedAndBoots) {
    std::vector<std::uint8_t> image = currentImage();
    ASSERT_GE(image.size(), 4096u);
    // The ASSERT above makes sure this cuts the image and does not extend it with zeros. 4096
    // bytes is still above the 2048 the phase needs for the header.
    image.resize(4096);
    replaceImage(image);
    ASSERT_EQ(phase_.run(), 0) << "status " << lastStatus();
    EXPECT_GT(capacity(), 0u);
}

TEST_F(FdmPhase, ImagesTheBlocksCannotHoldAreRefused) {
    std::vector<std::uint8_t> image = currentImage();
    struct Case {
        const char* name;
        std::size_t size;
        std::uint8_t fill;
        int result;
    } cases[] = {
        {"shorter than its header", 2047, 0, 1601},
        {"content past what the blocks hold", production::kFdmMaxImage + 512, 0x00, 1601},
        {"only fill past what the blocks hold", production::kFdmMaxImage + 4096, 0xFF, 0},
    };
    for (const auto& c : cases) {
        // Each case starts from the original image, not from the previous case's file. Appended
        // zeros count as content and are refused with 1601, whereas appended 0xFF is what erased
        // flash reads as, so dropping it loses nothing and the run succeeds.
        std::vector<std::uint8_t> sized = image;
        sized.resize(c.size, c.fill);
        replaceImage(sized);
        window_.posted.clear();
        EXPECT_EQ(phase_.run(), c.result) << c.name;
        if (c.result != 0) {
            EXPECT_EQ(lastStatus(), c.result) << c.name;
        }
    }
}

TEST_F(FdmPhase, BlockNumbersTheControllerGivesAreChecked) {
    struct Case {
        const char* name;
        std::uint8_t page[4];
    } cases[] = {
        {"no first block", {0, 0, 0, 9}},
        {"both the same", {0, 9, 0, 9}},
        {"past the device", {0xFF, 0xF0, 0, 9}},
    };
    for (const auto& c : cases) {
        // Bytes 0 and 1 give the first block and bytes 2 and 3 the second. Writing all four again
        // per case removes what the case before left in the registers.
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(line_.controller().writeRegister(0x121A + i, 0, c.page[i]));
        const std::size_t before = line_.logSize();
        window_.posted.clear();
        EXPECT_EQ(phase_.run(), 1602) << c.name;
        EXPECT_EQ(lastStatus(), 1602) << c.name;
        // Scanning starts at the log size taken before the run, so page writes (0xC3) from the
        // earlier format do not count.
        for (std::size_t i = before; i < line_.logSize(); ++i)
            EXPECT_NE(line_.device().log()[i].opcode(), 0xC3) << c.name << ": nothing written";
    }
}

TEST_F(FdmPhase, EachFailingCommandEndsWithItsCode) {
    struct Case {
        const char* name;
        int opcode;
        std::uint64_t nth;
        std::uint64_t count;
        int result;
    } cases[] = {
        {"register reads refused", 0xC0, 1, 0, 1602},
        {"first page write", 0xC3, 1, 1, 1604},
        {"second block's last write", 0xC3, 12, 1, 1605},
        {"header read back", 0xC4, 1, 1, 1606},
        {"code mode", 0xDF, 1, 1, 1607},
        {"flash reset", 0xC7, 1, 1, 1610},
    };
    for (const auto& c : cases) {
        // A fresh device per case keeps a partly written block or a leftover fault rule from
        // affecting the next one. The fixture's own line and phase are not used here.
        C16Line line;
        line.format();
        RecordingWindow window;
        const MessageTarget target = window.target();
        FakeClock clock;
        TProductionFdming phase;
        phase.setWindow(&target);
        phase.setDeviceSession(&line.session());
        phase.setClock(&clock);
        production::FdmParameterBlock block{};
        const auto parameters = line.parameters();
        std::copy(parameters.begin(), parameters.end(), block.flashParameters);
        phase.setParameters(block);
        // nth picks which command with this opcode fails. The first page write ends in 1604, and
        // the twelfth, the last of the second block, in 1605.
        sim::FaultRule rule;
        rule.opcode = c.opcode;
        rule.nth = c.nth;
        rule.count = c.count;
        rule.action = sim::FaultAction::Check;
        line.device().addFault(rule);
        EXPECT_EQ(phase.run(), c.result) << c.name;
        ASSERT_FALSE(window.posted.empty()) << c.name;
        // Progress 40 sits in the high half and the code in the low half: 1604 gives 0x00280644.
        EXPECT_EQ(window.posted.back().wParam, (std::uintptr_t(40) << 16) | unsigned(c.result)) << c.name;
        EXPECT_EQ(phase.getState(), production::TProduction::kFailed) << c.name;
    }
}

TEST_F(FdmPhase, StopFromTheWindowEndsWith900) {
    window_.stopAtQuery = 5;
    EXPECT_EQ(phase_.run(), production::kStatusStopped);
    EXPECT_EQ(lastStatus(), production::kStatusStopped);
}

}  // namespace
