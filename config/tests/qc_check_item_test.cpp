// Section QC_Check_Item.
#include "config/corvane_config_qc_check_item.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures/section_fixture.h"

namespace {

using cfgtest::readText;

// The items fall into two groups. Twelve are loaded, saved and part of the summary; the others are
// only loaded, and the second test checks that a save neither changes nor adds their keys.
class QcCheckItemTest : public cfgtest::SectionTest {};

TEST_F(QcCheckItemTest, LoadTable) {
    struct Case {
        const char* name;
        const char* fileText;
        std::int32_t enableQc, checkSBlock, checkFlashId;
        const char* summary;
    };
    // The summary starts with Enable_QC and ends with Check_Flash_ID. Check_S_Block is loaded but
    // not shown there. Numbers are not limited to 0 and 1: 7 and -2 are kept, and the minus sign
    // gives the double hyphen at the end, while "yes" reads as 0.
    const Case cases[] = {
        {"no section", "[BIN_MP]\n", 0, 0, 0, "0-0-0-0-0-0-0-0-0-0-0-0"},
        {"stored values",
         "[QC_Check_Item]\nEnable_QC=1\nCheck_USB3Speed=1\nCheck_S_Block=1\n"
         "Check_Flash_ID=1\n",
         1, 1, 1, "1-0-1-0-0-0-0-0-0-0-0-1"},
        {"malformed values", "[QC_Check_Item]\nEnable_QC=yes\nCheck_S_Block=7\nCheck_Flash_ID=-2\n",
         0, 7, -2, "0-0-0-0-0-0-0-0-0-0-0--2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TCorvaneConfigQcCheckItem section;
        EXPECT_TRUE(section.load(iniFile("q.cfg", c.fileText)));
        EXPECT_FALSE(section.isModified());
        EXPECT_EQ(section.getEnableQc(), c.enableQc);
        EXPECT_EQ(section.getCheckSBlock(), c.checkSBlock);
        EXPECT_EQ(section.getCheckFlashId(), c.checkFlashId);
        EXPECT_EQ(section.summary(), c.summary);
    }
}

TEST_F(QcCheckItemTest, SaveWritesTwelveKeysAndLeavesTheLoadOnlyOnes) {
    const std::string name =
        iniFile("q.cfg", "[QC_Check_Item]\nCheck_S_Block=1\nCheck_P_Block=1\n");
    TCorvaneConfigQcCheckItem section;
    section.load(name);
    EXPECT_EQ(section.getCheckPBlock(), 1);
    // Memory now says 0 while the file still says 1. The flag goes on even though a save will not
    // write this item.
    section.setCheckPBlock(0);
    EXPECT_TRUE(section.isModified());
    const std::string before = section.summary();
    section.setIsOpenCard(1);
    section.setSystemBlock(1);
    section.setCdromIsoFunction(1);
    section.setCheckSBlock(0);
    EXPECT_EQ(section.summary(), before);  // load-only items are no part of the checksum

    section.setCheckFatInfo(1);
    section.setCheckPid(1);
    section.setCheckVid(1);
    section.setCheckVendorName(1);
    section.setCheckProductName(1);
    section.setCheckRevision(1);
    section.setCheckInquiryManufacture(1);
    section.setCheckInquiryProduct(1);
    section.setCheckMpVersion(1);
    section.save("");
    const std::string text = readText(name);
    // Both lines keep the 1 from the file although memory holds 0, because the save leaves these
    // keys untouched.
    EXPECT_NE(text.find("Check_S_Block=1"), std::string::npos);
    EXPECT_NE(text.find("Check_P_Block=1"), std::string::npos);
    // Keys the file did not have are not added either, even though these items were set to 1.
    EXPECT_EQ(text.find("IsOpenCard"), std::string::npos);
    EXPECT_EQ(text.find("SystemBlock"), std::string::npos);
    EXPECT_EQ(text.find("CDROM_ISO_Function"), std::string::npos);

    TCorvaneConfigQcCheckItem again;
    again.load(name);
    // The values set in memory are gone after a reload: the file's 1 is back, and the item without
    // a key is 0.
    EXPECT_EQ(again.getCheckPBlock(), 1);
    EXPECT_EQ(again.getIsOpenCard(), 0);
    // The nine items set above read 1. Enable_QC, the USB 3 speed check and the flash id check
    // were never set and stay 0.
    EXPECT_EQ(again.summary(), "0-1-0-1-1-1-1-1-1-1-1-0");
    EXPECT_EQ(again.getCheckMpVersion(), 1);
    EXPECT_EQ(again.getCheckInquiryProduct(), 1);
    // The copy is a new file, so it is compared with a second copy made from it and not with the
    // original, which also holds the load-only keys.
    again.save(file("copy.cfg"));
    TCorvaneConfigQcCheckItem third;
    third.load(file("copy.cfg"));
    third.save(file("copy2.cfg"));
    EXPECT_EQ(readText(file("copy.cfg")), readText(file("copy2.cfg")));
}

}  // namespace
