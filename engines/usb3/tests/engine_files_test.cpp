// The engine's per-controller files: paths from the identification command, the code-bank
// folder of a part, and the production stamp made in memory.
#include "engines/usb3/bad_block_sorting.h"

#include <gtest/gtest.h>

#include "controller/scsi_io.h"
#include "usb3_test_support.h"

namespace {

using namespace usb3;
using usb3test::Bytes;

// The key has to match from the start of the part number, and what follows it is ignored. The
// folder need not resemble the part: FT64G08UCT1-09 and H27UCG8T2ATR share one.
TEST(CodeBankFolder, PrefixOfThePartNumberChoosesTheFolder) {
    const std::pair<const char*, const char*> cases[] = {
        {"K9BDGD8U0M", "K9ACGD8U0M"},
        {"MT29F256G08EJAAA", "JS29F64G08AATE1"},
        {"H27UCG8T2MYR", "H27UCG8T2M"},
        {"H27UCG8T2ATR_EXTRA", "H27UCG8T2ATR"},
        {"FT64G08UCT1-09", "H27UCG8T2ATR"},
        {"TH58TEG7DCJTA20", "TH58TEGxDCJ"},
        {"JS29F16B08CCMF2", "JS29F64G08AAMF1"},
        {"H27UCG8T2AT", "Normal"},  // ends before the key does
        {"", "Normal"},
    };
    for (auto [part, folder] : cases) EXPECT_EQ(flashFolderFor(part), folder) << part;
}

class EngineFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        Bytes id(512, 0);
        id[0] = 0x23;
        id[1] = 0x11;
        // Set as the default answer, the identification data serves however many commands a test
        // sends. Its first two bytes, 0x23 and 0x11, become the folder name 2311 as hexadecimal
        // text.
        device.device->setDefault(platform::ScsiTestDevice::good(id));
        ASSERT_TRUE(io.openByPath(device.path()));
        engine.setScsiIo(&io);
        engine.setInfo(&info);
    }
    usb3test::ProgramFolder folder;
    usb3test::Scripted device;
    TScsiIo io;
    mpInfoStruct info;
    CBadBlockSorting engine;
};

TEST_F(EngineFilesTest, PathsAreAbsoluteFromTheProgramFolderWhateverTheCase) {
    // The files are created in unusual case, and the paths expected below keep the spelling on
    // disk, so the lookup ignores case but returns the name it found.
    folder.write("flashlist/2311/llfflashconfig.U3", "x");
    folder.writeBytes("codebank/2311/v2/normal/BANK3.BIN.EXP", Bytes(100, 3));
    const auto cwd = std::filesystem::current_path();
    ASSERT_TRUE(engine.BuildConfigPaths());
    EXPECT_EQ(engine.controllerIdText(), "2311");
    EXPECT_EQ(engine.llfConfigPath(), folder.path() / "flashlist/2311/llfflashconfig.U3");
    EXPECT_TRUE(engine.llfConfigPath().is_absolute());
    // This folder was never created, so the path comes back in the engine's own spelling.
    EXPECT_EQ(engine.odbtFolder(), folder.path() / "Odbt/2311");
    ASSERT_TRUE(engine.SelectCodeBank(0, false));
    EXPECT_EQ(engine.codeFiles()[3].path, folder.path() / "codebank/2311/v2/normal/BANK3.BIN.EXP");
    EXPECT_TRUE(engine.codeFiles()[3].present);
    // A missing bank file does not make the selection fail; its entry is only marked as not
    // present.
    EXPECT_FALSE(engine.codeFiles()[4].present);
    // The process's current folder is the slot threads' shared state: left alone.
    EXPECT_EQ(std::filesystem::current_path(), cwd);
}

TEST_F(EngineFilesTest, TheIdentificationCommandCarriesTheSignature) {
    engine.setIdSignature({'A', 'B', 'C', 'D', 'E', 'F', 'G'});
    ASSERT_TRUE(engine.BuildConfigPaths());
    auto records = device.device->records();
    ASSERT_EQ(records.size(), 1u);
    // The seven signature bytes follow the opcode directly. The extra parentheses are needed
    // because the macro would otherwise split the braced list at its commas.
    EXPECT_EQ(records[0].cdb, (Bytes{0xCA, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 0x01, 0x00}));
    EXPECT_EQ(records[0].dataLength, 512u);

    device.device->refuseAttempts(-1);
    // A new engine is used so that the empty path cannot be confused with one left from the
    // successful call above.
    CBadBlockSorting other;
    other.setScsiIo(&io);
    EXPECT_FALSE(other.BuildConfigPaths());
    EXPECT_TRUE(other.llfConfigPath().empty());
}

TEST_F(EngineFilesTest, StampGoesIntoThisDevicesCopyOnly) {
    Bytes file(1000);
    // The bytes count up modulo 256, so a shifted or overwritten byte shows in the comparison.
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = std::uint8_t(i);
    folder.writeBytes("CodeBank/2311/V2/Normal/bank0.bin.exp", file);
    folder.writeBytes("CodeBank/2311/V2/Normal/bank1.bin.exp", Bytes(8, 1));  // shorter than a stamp
    folder.writeBytes("CodeBank/2311/V2/Normal/RamCode.bin.exp", Bytes(70000, 0x11));
    // Only the low 16 bits reach the stamp, as 12 34; the AB is dropped.
    info.dateCode = 0xAB1234;
    ASSERT_TRUE(engine.BuildConfigPaths());
    ASSERT_TRUE(engine.SelectCodeBank(0, true));

    const Bytes& stamped = engine.codeFiles()[0].bytes;
    ASSERT_EQ(stamped.size(), 1000u);
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + 991, stamped.begin()));
    EXPECT_EQ(stamped[991], 0x12);
    EXPECT_EQ(stamped[992], 0x34);
    // These five bytes hold two decimal digits each, so neither half may exceed 9. Their values
    // are not fixed, only their form.
    for (std::size_t i = 993; i < 998; ++i) {
        EXPECT_LE(stamped[i] >> 4, 9) << i;
        EXPECT_LE(stamped[i] & 15, 9) << i;
    }
    // The checksum at 998 covers the stamp bytes 991 to 997 and also the file's last byte, modulo
    // 256. That byte is 999 mod 256 = 0xE7, so with 12 34 the sum stands at 0x2D before the five
    // digit bytes are added.
    std::uint8_t sum = stamped[999];
    for (std::size_t i = 991; i < 998; ++i) sum = std::uint8_t(sum + stamped[i]);
    EXPECT_EQ(stamped[998], sum);
    EXPECT_EQ(stamped[999], file[999]);
    // The shared file stays as shipped; a file of any size is read whole.
    EXPECT_EQ(folder.read("CodeBank/2311/V2/Normal/bank0.bin.exp"), file);
    EXPECT_EQ(engine.codeFiles()[8].bytes.size(), 70000u);
    // The file exists, but its 8 bytes cannot hold a stamp that starts nine bytes before the end,
    // so it counts as not present.
    EXPECT_FALSE(engine.codeFiles()[1].present);

    // A second selection changes nothing, even with another version.
    EXPECT_TRUE(engine.SelectCodeBank(1, true));
    EXPECT_EQ(engine.codeFiles()[0].bytes, stamped);
    // The path still points into V2, so the version passed in the second call had no effect.
    EXPECT_EQ(engine.codeFiles()[0].path, folder.path() / "CodeBank/2311/V2/Normal/bank0.bin.exp");
}

TEST(EngineObject, FreshEngineHoldsNoStaleState) {
    auto engine = std::make_unique<CBadBlockSorting>();
    // Starting at -1 shows that the call itself writes the 0.
    int count = -1;
    const std::uint8_t* records = engine->getIdRecord(count);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(std::all_of(records, records + 48, [](std::uint8_t b) { return b == 0; }));
    // Empty is not zero everywhere: these counters start as 0xFF bytes and an unset defect table
    // entry reads 0xFFFF, while the ID records and chip counts start at 0.
    EXPECT_TRUE(std::all_of(engine->odbtCountersL().begin(), engine->odbtCountersL().end(),
                            [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(engine->ceCount(), 0);
    EXPECT_FALSE(engine->variant().known);
    EXPECT_EQ(engine->defectTableBlock(0, 0), 0xFFFFu);
    EXPECT_EQ(engine->progressInfo()->ceCount, 0);
}

}  // namespace
