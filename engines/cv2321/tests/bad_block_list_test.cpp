// Bad-block lists: run reports into dense block numbers, the bounds of a list, and the list
// file's round trip with its validation.
#include <gtest/gtest.h>

#include <vector>

#include "engines/cv2321/bad_block_list.h"
#include "sim/bytes.h"

namespace {
// The unused tail stays 0xFF, so the first entry after `raw` reads as the 0xFFFF end mark. `raw`
// can hold at most 256 values, which fill the 512 bytes.
std::vector<std::uint8_t> report(const std::vector<std::uint16_t>& raw) {
    std::vector<std::uint8_t> r(512, 0xFF);
    for (std::size_t i = 0; i < raw.size(); ++i) sim::putLe16(&r[2 * i], raw[i]);
    return r;
}
}  // namespace

TEST(BadBlockList, RunReportsBecomeDenseNumbers) {
    struct Case {
        const char* what;
        std::vector<std::uint16_t> raw;
        cv2321::TRunReport run;
        bool ok;
        std::vector<std::uint16_t> list;
    };
    // Group 1 of a flash with 1024 blocks a group (plane shift 1: dense groups 2048 apart) and
    // raw groups starting every 4096.
    const cv2321::TRunReport group1{1, 4096, 4096 + 32, 16, 2048};
    // Covers raw blocks 16 to 31, so 17 is inside the run and 40 is not.
    const cv2321::TRunReport group0{0, 0, 16, 16, 1024};
    const Case cases[] = {
        {"two bad blocks of group 1", {4096 + 33, 4096 + 40}, group1, true, {2048 + 33, 2048 + 40}},
        {"a report starting 0xFFFF", {0xFFFF, 20}, group0, true, {}},
        {"entries after the end mark are not read", {17, 0xFFFF, 18}, group0, true, {17}},
        {"a block outside the run", {17, 40}, group0, false, {17}},
        {"no more entries than the run has blocks", {16, 17, 18}, {0, 0, 16, 2, 1024}, true, {16, 17}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint16_t> list;
        std::string why;
        EXPECT_EQ(cv2321::appendRunReport(report(c.raw).data(), c.run, list, &why), c.ok) << c.what;
        // The list is compared for the refused case too: block 17 was appended before 40 failed,
        // and it stays.
        EXPECT_EQ(list, c.list) << c.what;
        EXPECT_EQ(why.empty(), c.ok) << c.what;
    }
}

// Blocks 100 and 101 both lie inside the run 96 to 111, so the refusal comes from the length: 8190
// entries take one more and then the list is full.
TEST(BadBlockList, ListStopsAt8191Entries) {
    std::vector<std::uint16_t> list(8190, 1);
    std::string why;
    EXPECT_TRUE(cv2321::appendRunReport(report({100}).data(), {0, 0, 96, 16, 1024}, list, &why));
    EXPECT_FALSE(cv2321::appendRunReport(report({101}).data(), {0, 0, 96, 16, 1024}, list, &why));
    EXPECT_EQ(list.size(), 8191u);
}

TEST(BadBlockList, FileRoundTripAndValidation) {
    const std::vector<std::uint16_t> list{0x0102, 0x0A0B, 7};
    auto file = cv2321::encodeListFile(list);
    // The count and the entries are stored high byte first. Three entries fill bytes 2 to 7, so
    // the zero padding starts at byte 8.
    EXPECT_EQ(file[0], 0);
    EXPECT_EQ(file[1], 3);
    EXPECT_EQ(file[2], 0x01);
    EXPECT_EQ(file[3], 0x02);
    EXPECT_TRUE(std::all_of(file.begin() + 8, file.end(), [](std::uint8_t b) { return b == 0; }));
    std::vector<std::uint8_t> bytes(file.begin(), file.end());
    std::vector<std::uint16_t> back;
    ASSERT_TRUE(cv2321::decodeListFile(bytes, back, nullptr));
    EXPECT_EQ(back, list);

    auto empty = cv2321::encodeListFile({});
    EXPECT_TRUE(std::all_of(empty.begin(), empty.end(), [](std::uint8_t b) { return b == 0; }));

    std::string why;
    // 0x2003 is 8195, more than the 8191 entries a list may hold.
    bytes[0] = 0x20;  // count 0x2003
    EXPECT_FALSE(cv2321::decodeListFile(bytes, back, &why));
    EXPECT_FALSE(why.empty());
    // The count is valid again, so the refusal below is due to the missing last byte alone.
    bytes[0] = 0;
    bytes.pop_back();
    EXPECT_FALSE(cv2321::decodeListFile(bytes, back, &why));
}
