// The blocks the controller receives, byte for byte against their layouts: the erasing phase's
// flash parameter block (chip count, interleave, reserve bound, density), the sorting phase's
// option block (its parameters and the list's BIN2 fields) and its low-level-format record. The
// expected blocks start from the flash list's own block and fields, which the fixtures fill
// with distinct bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "controller/device_session.h"
#include "controller/flash_list.h"
#include "engines/production/erasing_phase.h"
#include "engines/production/sorting_phase.h"
#include "production_test_support.h"

namespace {

using production_test::C16Line;
using production_test::PhaseRig;
using Block = std::vector<std::uint8_t>;

// What the device last took as a flash parameter block (C6 under the erase code, C2) or as an
// option block (C6 under a sorting code).
Block received(C16Line& line, const char* which) {
    return line.device().withLock([&](sim::SimDevice& d) {
        auto it = d.state().blobs.find(which);
        return it == d.state().blobs.end() ? Block{} : it->second;
    });
}

const TFlashListUsb2& flashList(C16Line& line) {
    const auto* list = dynamic_cast<const TFlashListUsb2*>(line.session().getFlashListSelector()->getMatch(0));
    EXPECT_NE(list, nullptr);
    return *list;
}

Block listBlock(C16Line& line) {
    const auto block = flashList(line).buildParameterBlock(0);
    return Block(block->bytes, block->bytes + 512);
}

// A BIN2 field of the list: 32 bytes from its hexadecimal text.
Block binField(C16Line& line, TFlashListUsb2::Section section) {
    const std::string text = flashList(line).getSectionField(section);
    Block bytes(32, 0);
    for (std::size_t i = 0; i < 32 && 2 * i + 1 < text.size(); ++i)
        bytes[i] = std::uint8_t(std::stoul(text.substr(2 * i, 2), nullptr, 16));
    return bytes;
}

// The bytes where two blocks differ, for the failure message.
std::string differences(const Block& want, const Block& got) {
    if (got.size() != want.size()) return "length " + std::to_string(got.size());
    std::string out;
    char text[32];
    for (std::size_t i = 0; i < want.size(); ++i)
        if (want[i] != got[i]) {
            std::snprintf(text, sizeof text, " [0x%03zX] %02X not %02X", i, got[i], want[i]);
            out += text;
        }
    return out;
}

TEST(BlockLayoutTest, TheEraseTakesTheListsBlockWithTheErasingPhasesChanges) {
    struct Case {
        const char* fixture;
        std::int32_t density, densityOption;
        int chips;
        bool rewrite;     // more chips than 2 to the power of byte 0x12
        std::uint8_t interleave;  // the bit byte 0x08 gains
    } cases[] = {
        // Groups 0 and 4 of a list made for one chip: the rewrite, and interleave mode 2.
        {"c16-interleave", 0x1234, 0x01, 2, true, 0x08},
        // Groups 0 and 2 of a list made for two: no rewrite at the boundary, interleave mode 0.
        {"c16-big", 0x0A0B, 0x00, 2, false, 0},
        // One chip: neither, and the list's density kept.
        {"c16-many-bad", -1, 0x07, 1, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        C16Line line(c.fixture);
        PhaseRig rig;
        production::TProductionErasing erasing;
        rig.bind(erasing, line);
        erasing.setParameters({0, 0, c.density, 0, c.densityOption});
        ASSERT_EQ(erasing.run(), 0) << erasing.getStatus();
        erasing.closeVolume();
        const Block got = received(line, "LLF_BLOCK");
        ASSERT_EQ(got.size(), 512u);

        Block want = listBlock(line);
        want[0x1FD] = 0;  // no second channel
        want[0x1FF] = std::uint8_t(c.chips);
        if (c.rewrite) {
            want[0x25] = want[0x26];
            want[0x65] = want[0x140];
            want[0x6A] = want[0x141];
        }
        want[0x08] |= c.interleave;
        want[0x180] = 4;
        want[0x181] = 0;
        if (c.density != -1) {
            want[0x06] = std::uint8_t(c.density >> 8);
            want[0x07] = std::uint8_t(c.density);
            want[0x13] = std::uint8_t(c.densityOption);
        }
        // The oscillator trim the device measured (its own test checks the values).
        for (std::size_t at : {0x75, 0x99, 0x9B, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA8, 0xA9, 0xAA, 0xAB, 0xCA, 0xCB})
            want[at] = got[at];
        EXPECT_TRUE(got == want) << differences(want, got);
    }
}

TEST(BlockLayoutTest, TheSortingSendsItsOptionBlockAndRecordAsLaidOut) {
    for (const char* fixture : {"c16-interleave", "c16-big", "c16-many-bad"}) {
        SCOPED_TRACE(fixture);
        C16Line line(fixture);
        PhaseRig rig;
        production::TProductionSorting sorting;
        rig.bind(sorting, line);
        // Parameter 3 also picks CODE_BASE entry 2, which names the same folders here.
        sorting.setParameters({0, 0x5A, 0x3C, 1, 1});
        ASSERT_EQ(sorting.run(), 0) << sorting.getStatus();
        const int chips = line.profile().ceCount();
        const Block list = listBlock(line), bin1 = binField(line, TFlashListUsb2::kBin201),
                    bin2 = binField(line, TFlashListUsb2::kBin202);
        ASSERT_EQ(bin2[0], 0x80) << "a list whose BIN2 fields hold bytes";

        Block option(512, 0);
        option[0] = 0x5A;
        option[1] = 0x3C;
        option[6] = 1;
        option[7] = 0;  // flash type 2
        option[9] = 1;
        option[10] = list[0];
        option[12] = bin1[30];
        option[13] = bin1[31];
        option[14] = option[15] = 1;
        std::copy(bin1.begin(), bin1.begin() + 7, option.begin() + 16);
        std::copy(bin1.begin() + 10, bin1.begin() + 24, option.begin() + 32);
        std::copy(bin2.begin(), bin2.begin() + 31, option.begin() + 47);
        const Block gotOption = received(line, "OPTION_BLOCK");
        EXPECT_TRUE(gotOption == option) << differences(option, gotOption);

        Block record = list;
        record[0] = 0x3C;
        record[0x13] = 1;
        record[0x1FD] = 0;
        record[0x1FF] = std::uint8_t(chips);
        const Block gotRecord = received(line, "LLF_BLOCK");
        EXPECT_TRUE(gotRecord == record) << differences(record, gotRecord);
    }
}

}  // namespace
