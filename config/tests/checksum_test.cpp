// The configuration checksum: MD5 of the joined section summaries against CHECK_SUM VALUE.
#include <gtest/gtest.h>

#include <string>

#include "config/config_manager.h"
#include "config/corvane_config_md5.h"
#include "config/crypto_md5.h"
#include "fixtures/mgr/mgr_fixture.h"
#include "platform/ini_profile.h"

namespace {

namespace fs = std::filesystem;
using mgrtest::readText;
using mgrtest::writeText;

// Checks the digest routine alone first, then the manager built on it. The manager joins section
// summaries, hashes the beginning of that text and, at load, compares the result with the digest
// stored in the file. A mismatch does not refuse the file: its values are used, and the recomputed
// digest goes into CHECK_SUM, which is marked modified so that the next save stores it. The
// fixture's tests edit the file behind the manager's back, reload it and read that flag as the
// verdict.
TEST(CryptoMd5Test, DigestOfKnownTexts) {
    struct Case {
        const char* text;
        const char* digest;
    };
    // RFC 1321, appendix A.5.
    const Case cases[] = {
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // One object serves all the cases, so setText must not carry state over from the previous
    // text. The last text is 80 bytes, longer than MD5's 64-byte block, and so covers hashing over
    // more than one block.
    TCryptoMd5 md5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        md5.setText(c.text);
        EXPECT_EQ(md5.getDigest(), c.digest);
    }
    // No digest is computed for the empty text at the start.
    TCryptoMd5 fresh;
    fresh.setText("");
    EXPECT_EQ(fresh.getDigest(), "");
    EXPECT_EQ(TCryptoMd5::digestOf(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(CorvaneConfigMd5Test, SetValueAlwaysMarksModified) {
    TCorvaneConfigMd5 section;
    EXPECT_EQ(section.getValue(), "");
    section.setValue("");
    EXPECT_TRUE(section.isModified());
    EXPECT_EQ(section.summary(), "");
}

class ChecksumTest : public mgrtest::MgrTest {
protected:
    void TearDown() override {
        // The manager is a singleton that would otherwise outlive the test, and the next
        // getInstance would return it with this test's values.
        TConfigManager::deleteInstance();
        MgrTest::TearDown();
    }
    fs::path cfgPath() const { return programDir() / "default.cfg"; }
    // A manager started on a default.cfg whose digest is up to date.
    TConfigManager* startChecked(const std::string& text) {
        writeText(cfgPath(), text);
        TConfigManager* m = TConfigManager::getInstance();
        // The callers' texts hold no digest, so the load has marked CHECK_SUM modified and this
        // save writes it. Deleting the instance then makes getInstance read the file again, which
        // is what shows that the stored digest matches.
        m->save("");
        TConfigManager::deleteInstance();
        m = TConfigManager::getInstance();
        EXPECT_FALSE(m->isModified());
        return m;
    }
    std::string storedDigest() const {
        return platform::getProfileString("CHECK_SUM", "VALUE", "<missing>", cfgPath());
    }
    // Reload the current file and say whether it checked.
    bool reloadChecks(TConfigManager* m) {
        m->load(m->getCurrentFile());
        // A failed check shows in the modified flag, because load has by then replaced the digest
        // in memory; calling verifyChecksum here would succeed either way.
        return !m->getCheckSum()->isModified();
    }
};

TEST_F(ChecksumTest, TextIsTheEightSummariesJoined) {
    TConfigManager* m = TConfigManager::getInstance();
    const std::string expected = m->getAutoHandler()->summary() + "-" + m->getMpBin()->summary() + "-" +
                                 m->getLed()->summary() + "-" + m->getOthers()->summary() + "-" +
                                 m->getPartition()->summary() + "-" + m->getProduction()->summary() + "-" +
                                 m->getVendor()->summary() + "-" + m->getQcCheckItem()->summary();
    EXPECT_EQ(m->buildSummary(), expected);
    EXPECT_TRUE(m->verifyChecksum()) << "verified at load already";
}

TEST_F(ChecksumTest, MatchAndMismatch) {
    TConfigManager* m = startChecked("[PRODUCTION]\r\nQUANTITY=16\r\n[VENDOR]\r\nUSB_PID=1\r\n");
    const std::string digest = storedDigest();
    ASSERT_EQ(digest.size(), 32u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(m->verifyChecksum());

    struct Case {
        const char* name;
        std::string value;  // VALUE written by hand; empty: section removed
    };
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Case cases[] = {
        {"edited by hand", "0123456789abcdef0123456789abcdef"},
        {"upper case", upper},
        {"no CHECK_SUM section", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = readText(cfgPath());
        const auto at = text.find("[CHECK_SUM]");
        ASSERT_NE(at, std::string::npos);
        // Erasing to the end removes CHECK_SUM alone only while it is the last section, where the
        // save in startChecked put it. The save in each round restores it for the next.
        text.erase(at);
        if (!c.value.empty()) text += "[CHECK_SUM]\r\nVALUE=" + c.value + "\r\n";
        writeText(cfgPath(), text);

        m->load(m->getCurrentFile());
        // Used as loaded; CHECK_SUM alone is modified and holds the values' digest.
        EXPECT_EQ(m->getProduction()->getQuantity(), 16);
        EXPECT_TRUE(m->isModified());
        EXPECT_TRUE(m->getCheckSum()->isModified());
        EXPECT_FALSE(m->getProduction()->isModified());
        EXPECT_FALSE(m->getVendor()->isModified());
        EXPECT_EQ(m->getCheckSum()->getValue(), digest);

        // Saving writes CHECK_SUM alone.
        const std::string before = readText(cfgPath());
        m->save("");
        std::string after = readText(cfgPath());
        EXPECT_EQ(storedDigest(), digest);
        // In the case without the section, find gives npos for the earlier text and substr then
        // takes all of it, so the new section must follow unchanged text.
        EXPECT_EQ(after.substr(0, after.find("[CHECK_SUM]")), before.substr(0, before.find("[CHECK_SUM]")));
        EXPECT_TRUE(reloadChecks(m));
    }
}

TEST_F(ChecksumTest, WhichValuesCount) {
    TConfigManager* m = startChecked(
        "[PRODUCTION]\r\nQUANTITY=16\r\n[VENDOR]\r\nUSB_SN_CURRENT=5\r\n[BIN]\r\nOPTION=1\r\n[COLORS]\r\nFINISH=1\r\n"
        "[CODE_BASE]\r\nCODE_BANK_00=a\r\n[LED]\r\nIDLE=1\r\n");
    const fs::path portMap = driveC() / "corvane_port_map.cfg";
    struct Case {
        const char* name;
        const char* section;
        const char* key;
        const char* value;
        bool counts;
        bool inPortMap = false;
    };
    // COLORS, BIN and CODE_BASE are not among the eight joined summaries. VENDOR is, but its
    // USB_SN_CURRENT does not affect the digest, so the counter can move without the file failing
    // its check.
    const Case cases[] = {
        {"colour", "COLORS", "FINISH", "2", false},
        {"bin", "BIN", "OPTION", "2", false},
        {"code base", "CODE_BASE", "CODE_BANK_00", "b", false},
        {"serial-number counter", "VENDOR", "USB_SN_CURRENT", "6", false},
        {"port mapping", "PORT_MAPPING", "P01_HUB_NAME", "Hub Z", false, true},
        {"led", "LED", "IDLE", "2", true},
        {"production", "PRODUCTION", "QUANTITY", "8", true},
        {"vendor", "VENDOR", "USB_PID", "77", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::writeProfileString(c.section, c.key, c.value, c.inPortMap ? portMap : cfgPath());
        EXPECT_EQ(reloadChecks(m), !c.counts);
        // After a change that counts, this stores the new digest, so the next case starts from a
        // file that checks.
        m->save("");
        EXPECT_TRUE(reloadChecks(m));
    }
}

TEST_F(ChecksumTest, OnlyTheFirst1023CharactersAreHashed) {
    // Long vendor texts put the end of the checksum text (QC_Check_Item) past character 1023.
    const std::string longText(250, 'x');
    std::string cfg = "[VENDOR]\r\n";
    for (const char* key : {"USB_MANUFACTURE", "USB_PRODUCT", "INQUIRY_VENDOR", "INQUIRY_PRODUCT", "INQUIRY_REVISION"}) {
        cfg += std::string(key) + "=" + longText + "\r\n";
    }
    cfg += "[QC_Check_Item]\r\nEnable_QC=0\r\n";
    TConfigManager* m = startChecked(cfg);
    // The search starts at 1000 so that the same short text earlier in the summary is not taken
    // for the last section's.
    ASSERT_GT(m->buildSummary().find(m->getQcCheckItem()->summary(), 1000), TConfigManager::kHashedLength);

    platform::writeProfileString("QC_Check_Item", "Enable_QC", "1", cfgPath());
    EXPECT_TRUE(reloadChecks(m));
    EXPECT_EQ(m->getQcCheckItem()->getEnableQc(), 1);
    // PRODUCTION is joined ahead of VENDOR, so its change falls within the hashed part.
    platform::writeProfileString("PRODUCTION", "QUANTITY", "3", cfgPath());
    EXPECT_FALSE(reloadChecks(m));
}

}  // namespace
