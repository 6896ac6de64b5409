// The LLF request block as the controller reads it: fixed marker bytes, the flash ID and every
// field at its offset, 16-bit fields little-endian.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "engines/cv2321/llf_request.h"

using cv2321::TLlfRequest;

namespace {
const std::uint8_t kId[12] = {0x98, 0xDE, 0x94, 0x93, 0x76, 0x51, 0, 0, 0, 0, 0, 0};

// Builds the expected bytes without encode(): the fixed markers and the ID at 4 to 15, then the
// pairs, over a block of zeros. Since whole blocks are compared, a nonzero field stored at a wrong
// offset fails the test even if no pair names that offset.
std::array<std::uint8_t, 64> block(std::initializer_list<std::pair<int, std::uint8_t>> bytes) {
    std::array<std::uint8_t, 64> b{};
    b[0] = 0x5A;
    b[2] = 1;
    for (int i = 0; i < 12; ++i) b[4 + i] = kId[i];
    for (auto [at, v] : bytes) b[std::size_t(at)] = v;
    return b;
}

TLlfRequest eraseRun() {  // blocks 32 to 47, two planes, SLC enter and leave
    TLlfRequest r;
    r.step = cv2321::kStepErase;
    r.block = 32;
    r.runLength = 16;
    r.plane = 1;
    r.slc1 = cv2321::kSlcEnter;
    r.slc2 = cv2321::kSlcLeave;
    return r;
}
TLlfRequest interfaceSetup() {
    TLlfRequest r;
    r.operation = cv2321::kOpInterfaceSetup;
    r.interfaceValue = cv2321::kInterfaceSetupValue;
    return r;
}
// Block and page have two different bytes each to show the byte order: 0x0123 becomes 0x23 at 16
// and 0x01 at 17. The page starts at the odd offset 33, so it does not lie there as an aligned
// 16-bit word.
TLlfRequest pageProgram() {
    TLlfRequest r;
    r.step = cv2321::kStepPageProgram;
    r.phase = cv2321::kFormatPhase;
    r.block = 0x0123;
    r.page = 0x0102;
    r.sectorOffset = 8;
    r.sectorCount = 16;
    r.subPlaneShift = 1;
    r.layoutKind = 2;
    r.plane = 1;
    r.slc1 = cv2321::kSlcPrefix;
    return r;
}
TLlfRequest badColumnScan() {
    TLlfRequest r;
    r.step = cv2321::kStepBadColumnScan;
    r.pageDataLength = 0x1234;
    r.plane = 3;
    return r;
}
TLlfRequest startCode() {
    TLlfRequest r;
    r.operation = cv2321::kOpStartCode;
    return r;
}
}  // namespace

TEST(LlfRequest, EncodesEveryFieldAtItsOffset) {
    struct Case {
        const char* what;
        TLlfRequest request;
        std::array<std::uint8_t, 64> bytes;
    };
    // The step goes to byte 46 and the operation to byte 48. The erase case has no pair for 46, so
    // kStepErase has to encode as 0.
    const Case cases[] = {
        {"erase of blocks 32-47", eraseRun(), block({{16, 0x20}, {17, 0x00}, {32, 16}, {31, 1}, {24, 0xDA}, {25, 0xDF}})},
        {"interface set-up", interfaceSetup(), block({{48, 1}, {26, 13}})},
        {"page program", pageProgram(),
         block({{16, 0x23}, {17, 0x01}, {33, 0x02}, {34, 0x01}, {35, 8}, {23, 16}, {38, 1}, {39, 3}, {41, 2}, {46, 3},
                {31, 1}, {24, 0xA2}})},
        {"bad-column scan", badColumnScan(), block({{36, 0x34}, {37, 0x12}, {46, 5}, {31, 3}})},
        {"start of the downloaded code", startCode(), block({{48, 0xFF}})},
    };
    for (const Case& c : cases) EXPECT_EQ(c.request.encode(kId), c.bytes) << c.what;
}

TEST(LlfRequest, ClearLeavesOnlyTheFixedBytesAndTheId) {
    // Starts from the request with the most fields set, so that one of them left over by clear()
    // would show. A null ID leaves bytes 4 to 15 at zero.
    TLlfRequest r = pageProgram();
    r.clear();
    EXPECT_EQ(r.encode(kId), block({}));
    auto noId = r.encode(nullptr);
    for (int i = 4; i < 16; ++i) EXPECT_EQ(noId[std::size_t(i)], 0) << i;
}
