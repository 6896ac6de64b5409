// Error texts, device results, flash makers and the per-thread last error.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "controller/error_catalogue.h"

// The lookup is by exact code, so gaps are not filled from a neighbour: 43 and 0x6000 both give
// the fallback text. The cast turns -20 into 0xFFFFFFEC, which must not be taken for code 20.
TEST(ErrorCatalogue, CodesAndTheirTexts) {
    struct Case {
        std::uint32_t code;
        const char* text;
    };
    for (const Case& c : {Case{0, "Success"}, Case{20, "Invalid driver letter"}, Case{90, "USB device access fail"},
                          Case{38, "Controller not produced on a slot"},
                          Case{255, "sorting TLC ECC select error"}, Case{0x100, "sorting stop error"},
                          Case{0x4101, "sorting program DBlock error"},
                          Case{0x6303, "Check PreCopy error, can't open file"},
                          Case{0x7000, "Get MAC Address fail"}, Case{43, "Unknown Error Code"},
                          Case{0x6000, "Unknown Error Code"},
                          Case{static_cast<std::uint32_t>(-20), "Unknown Error Code"}}) {
        EXPECT_STREQ(getErrorText(c.code), c.text) << c.code;
    }
}

TEST(DeviceResults, TableOrderAndFallback) {
    auto table = deviceResultTable();
    ASSERT_EQ(table.size(), 61u);
    EXPECT_EQ(table.front().code, 0u);
    EXPECT_EQ(table.back().code, 0x7000u);
    EXPECT_STREQ(findDeviceResult(0x6100).text, "FAT Format Error");
    EXPECT_STREQ(findDeviceResult(0x001F).text, "ID Error");
    // The first row with a code wins; an unknown code takes the last row.
    EXPECT_STREQ(findDeviceResult(0x6300).text, "R/W Test Error");
    // A miss returns the whole last row with its own code, 0x7000 here, and not the code asked
    // for. Comparing the returned code with the requested one is how a caller tells a miss from a
    // hit.
    EXPECT_EQ(findDeviceResult(0x6FFE).code, 0x7000u);
    EXPECT_STREQ(findDeviceResult(0x6FFE).text, "Get MAC Address Fail");
    // The set drops duplicates, so equal sizes prove that no code occurs twice. A new row needs an
    // unused code and a change to the expected count of 61.
    std::set<std::uint32_t> codes;
    for (const auto& row : table) codes.insert(row.code);
    EXPECT_EQ(codes.size(), table.size());
}

// In the matching rows the code is 0x80 plus the index, so 2c88 gives 2 and 0x82. An id shorter
// than two characters matches nothing, even when its one character begins a known prefix, as 9
// does.
TEST(FlashMakers, FirstTwoCharactersUpperCased) {
    struct Case {
        const char* id;
        int index;
        int code;
        const char* name;
    };
    for (const Case& c : {Case{"ADDE94", 0, 0x80, "Hynix"}, Case{"89A4", 1, 0x81, "Intel"},
                          Case{"2c88", 2, 0x82, "Micron"}, Case{"ecd7", 3, 0x83, "Samsung"},
                          Case{"98DE", 4, 0x84, "Toshiba"}, Case{"45DE", -1, -1, ""}, Case{"e", -1, -1, ""},
                          Case{"", -1, -1, ""}, Case{"9", -1, -1, ""}}) {
        EXPECT_EQ(flashMakerIndex(c.id), c.index) << c.id;
        EXPECT_EQ(flashMakerCode(c.id), c.code) << c.id;
        EXPECT_EQ(flashMakerName(c.id), c.name) << c.id;
    }
}

TEST(LastError, OnePerThread) {
    EXPECT_EQ(storeLastError(41), 41);
    // Starting from -1 shows that the thread really read its value, since a new thread must report
    // 0.
    std::int32_t seenInThread = -1;
    std::thread other([&] {
        seenInThread = lastError();
        storeLastError(90);
    });
    // The join makes seenInThread readable here and guarantees that 90 has been stored. Finding 41
    // afterwards therefore proves the two values are separate.
    other.join();
    EXPECT_EQ(seenInThread, 0);
    EXPECT_EQ(lastError(), 41);
}
