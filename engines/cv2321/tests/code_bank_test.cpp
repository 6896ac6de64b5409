// The code-bank folder a part number selects, and the fixed-size reads of the code files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "engines/cv2321/code_bank.h"
#include "cv2321_test_support.h"

// A part number selects a folder only when it starts with the whole key. K9ACGD8U0M and K9ACGD8U0A
// differ in their last character alone and get different folders, while the nine characters
// K9ACGD8U0 match neither and fall back to Bin\Normal. Different part numbers may share a folder,
// as K9ABGD8U0B shows.
TEST(CodeBank, PartNumberSelectsItsGroupByPrefix) {
    struct Case {
        const char* part;
        const char* folder;
    };
    const Case cases[] = {
        {"K9ACGD8U0M", "Bin\\K9ACGD8U0M"},
        {"K9ABGD8U0B", "Bin\\K9ACGD8U0M"},
        {"K9ACGD8U0MXYZ", "Bin\\K9ACGD8U0M"},  // a longer part number still matches
        {"MT29F256G08EJAAA", "Bin\\JS29F64G08AATE1"},
        {"H27UBG8T2CTR", "Bin\\H27UBG8T2BTR"},
        {"MT29F64G08CBABB", "Bin\\JS29F64G08AAMF1"},
        {"K9ACGD8U0A", "Bin\\K9ACGD8U0A"},
        {"TC58NVG5T2FTA00", "Bin\\TC58NVG5T2FTA00"},
        {"TC58NVG7T2JTA00", "Bin\\TC58NVG7T2JTA00"},
        {"SDTNQCAMA008G", "Bin\\SDTNQCAMA008G"},
        {"TC58TVG5T2HTA20", "Bin\\TC58NVG5T2HTA00"},
        {"K9ACGD8U0", "Bin\\Normal"},  // shorter than every key
        {"SIMC21-A1", "Bin\\Normal"},
        {"", "Bin\\Normal"},
    };
    for (const Case& c : cases) EXPECT_EQ(cv2321::codeBankSubfolder(c.part), c.folder) << c.part;
}

TEST(CodeBank, ChunkIsPaddedWithZerosAndMissingFileIsReported) {
    cv2321test::TempDir dir;
    std::vector<std::uint8_t> content(10 * 1024);
    // The factor 13 is odd, so the pattern repeats only every 256 bytes and a read from a slightly
    // wrong offset would show.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = std::uint8_t(i * 13 + 1);
    std::ofstream(dir.path() / "common.bin.exp", std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));

    std::vector<std::uint8_t> chunk;
    ASSERT_TRUE(cv2321::readFileChunk(dir.path() / "common.bin.exp", 0, cv2321::kDownloadSize, chunk));
    ASSERT_EQ(chunk.size(), 0x7000u);
    EXPECT_TRUE(std::equal(content.begin(), content.end(), chunk.begin()));
    EXPECT_TRUE(std::all_of(chunk.begin() + 10 * 1024, chunk.end(), [](std::uint8_t b) { return b == 0; }));

    // The read starts 4 bytes before the end of the 10240, so half comes from the file and half is
    // padding. The reused chunk must also shrink from 0x7000 bytes to 8.
    ASSERT_TRUE(cv2321::readFileChunk(dir.path() / "common.bin.exp", 10 * 1024 - 4, 8, chunk));
    EXPECT_EQ(chunk, (std::vector<std::uint8_t>{content[10236], content[10237], content[10238], content[10239], 0, 0, 0, 0}));

    // A missing file still leaves the requested number of zeros in the chunk, not the bytes of the
    // previous read.
    EXPECT_FALSE(cv2321::readFileChunk(dir.path() / "bank2.bin.exp", 0, 16, chunk));
    EXPECT_EQ(chunk, std::vector<std::uint8_t>(16, 0));
}

TEST(CodeBank, DataFileIsFoundWhateverTheCaseOfItsFolders) {
    cv2321test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "bin" / "normal");
    // The folders are lower case and the file has a capital C, so on a case-sensitive file system
    // the requested spelling matches none of the three names exactly.
    std::ofstream(dir.path() / "bin" / "normal" / "Common.bin.exp") << "x";
    EXPECT_TRUE(std::filesystem::exists(cv2321::dataFile(dir.path(), "Bin\\Normal\\common.bin.exp")));
}
