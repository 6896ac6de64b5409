// The low-level-format flows on a device that keeps what is programmed: a format, then the
// quality check of what it wrote, a tampered page, and missing files.
#include <gtest/gtest.h>

#include "engines/usb3/odbt_files.h"
#include "usb3_test_support.h"

namespace {

using namespace usb3;
using usb3test::Bytes;

// The device, the SCSI link and the info record belong to the fixture, so engines made one after
// another in a test work on the same sectors and report into the same errorCode.
class FormatFlowsTest : public usb3test::RegisterEngineTest {
protected:
    void SetUp() override {
        RegisterEngineTest::SetUp();
        setCes({0});
        folder.writeCodeBank("V2");
    }
    // A fresh engine on the same device, identified, with its code bank.
    std::unique_ptr<CBadBlockSorting> freshEngine() {
        // The steps use EXPECT because ASSERT returns without a value, which does not compile in a
        // function that returns a pointer. A failed step is reported, but the engine still comes
        // back.
        auto e = std::make_unique<CBadBlockSorting>();
        e->setScsiIo(&io);
        e->setInfo(&info);
        e->setVariant(engine.variant());
        EXPECT_TRUE(e->BuildConfigPaths());
        EXPECT_TRUE(e->IdentifyFlash("PARTX"));
        e->SelectCodeBank(0, true);
        return e;
    }
    std::size_t programmed() const { return device->sectors.size(); }
};

TEST_F(FormatFlowsTest, FormatThenQualityCheckOfWhatItWrote) {
    auto format = freshEngine();
    format->setBadList(0, 0, {3, 17});
    ASSERT_TRUE(format->RunLowLevelFormat()) << std::hex << info.errorCode;
    EXPECT_EQ(info.errorCode, 0u);
    EXPECT_GT(format->capacity(), 0u);
    EXPECT_EQ(info.capacity, format->capacity());
    EXPECT_GT(programmed(), 0u);

    // A second engine shares no members with the first, so the capacity and bad list compared
    // below have to be worked out by the check itself.
    auto qc = freshEngine();
    EXPECT_TRUE(qc->RunQcCheck()) << std::hex << info.errorCode;
    EXPECT_EQ(info.errorCode, 0u);
    EXPECT_EQ(qc->capacity(), format->capacity());
    EXPECT_EQ(qc->badList(0, 0).size(), 2u + 2u);  // the two bad blocks, the table block and the system block
}

TEST_F(FormatFlowsTest, QualityCheckCatchesAChangedCodePage) {
    auto format = freshEngine();
    ASSERT_TRUE(format->RunLowLevelFormat());
    // Change one byte of the first code page of copy 0.
    const std::uint16_t block = format->systemBlocks().code[0];
    bool changed = false;
    for (auto& [key, sector] : device->sectors) {
        if (std::get<0>(key) != 0x81 || (sector.tag & 0x7FFF) != 1018) continue;
        // The shift binds tighter than !=, so the key is compared with the whole shifted product:
        // block 5 gives (5 * 128) << 3 = 5120.
        if (std::get<2>(key) != (std::uint32_t(block) * 128) << 3) continue;
        sector.data[5] ^= 0x01;
        changed = true;
    }
    // If no key matched, no byte was changed and the check below would be judging an intact
    // format.
    ASSERT_TRUE(changed);
    info.errorCode = 0;
    auto qc = freshEngine();
    EXPECT_FALSE(qc->RunQcCheck());
    EXPECT_EQ(info.errorCode, 0x620Bu);
}

TEST_F(FormatFlowsTest, QualityCheckOfABlankDeviceFindsNoTables) {
    auto qc = freshEngine();
    EXPECT_FALSE(qc->RunQcCheck());
    EXPECT_EQ(info.errorCode, 0x6205u);
}

TEST_F(FormatFlowsTest, MissingFilesFailTheFormat) {
    struct Case {
        const char* file;
        std::uint32_t code;
    } cases[] = {
        {"CodeBank/2311/V2/Normal/common.bin.exp", 0x6008},
        {"CodeBank/2311/V2/Normal/bank4.bin.exp", 0x600C},
        {"FlashList/2311/SentryBLK_Page0.u3", 0x600A},
    };
    for (const Case& c : cases) {
        // Puts back the code bank file that the round before removed, so that each expected code
        // has one missing file behind it.
        folder.writeCodeBank("V2");
        std::filesystem::remove(folder.path() / c.file);
        info.errorCode = 0;
        // The expectations inside freshEngine hold here too: a missing file must not stop
        // identification, only the format.
        auto format = freshEngine();
        EXPECT_FALSE(format->RunLowLevelFormat()) << c.file;
        EXPECT_EQ(info.errorCode, c.code) << c.file;
    }
}

TEST_F(FormatFlowsTest, WriteDbLoadsTheOdbtFilesOfTheSorting) {
    auto format = freshEngine();
    format->setUsbIndex(0);
    format->setLoadOdbt(true);
    EXPECT_FALSE(format->RunWriteDBLK());
    EXPECT_EQ(info.errorCode, 0x6500u);
    info.errorCode = 0;
    ASSERT_TRUE(writeOdbtFile(folder.path() / "Odbt/2311/PARTX_CE0_L_01.odbt", {4, 9}));
    // The USB index and the load flag are set again below because they belong to the engine, not
    // to the device.
    format = freshEngine();
    format->setUsbIndex(0);
    format->setLoadOdbt(true);
    ASSERT_TRUE(format->RunWriteDBLK()) << std::hex << info.errorCode;
    // The stored table now lists the two blocks.
    auto reader = freshEngine();
    reader->DownloadDiagnosticCodebank();
    ASSERT_TRUE(reader->ReadFlashBadBlockTables());
    // Vector equality also checks order and length, so a block beyond 4 and 9 would fail here.
    EXPECT_EQ(reader->badList(0, 0), (std::vector<std::uint16_t>{4, 9}));
}

}  // namespace
