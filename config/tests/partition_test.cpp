// Section PARTITION.
#include "config/corvane_config_partition.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fixtures/section_fixture.h"

namespace {

using cfgtest::readText;

// The tests load section text through the shared fixture, then compare getters, the summary, the
// saved file and the log. Stored text, the summary with its secrets and the masked display form
// are checked separately, because each follows its own rule.
class PartitionTest : public cfgtest::SectionTest {};

// Gives every key a value other than its default where possible. Flags are spelled "1", "true" and
// "enable", CDROM_SIZE stands before CDROM unlike in a saved file, and all four secrets contain
// the word "secret" so that one search finds them.
const char* const kFullSection =
    "[PARTITION]\nHIDDEN=16\nCDROM_SIZE=2048\nCDROM=1\nCDROM Only=true\nBOOTABLE=1\n"
    "CDROM_ISO=C:\\iso\\setup.iso\nLUN01_RATION=60\nLUN0_LABEL=PUBLIC\nLUN0_TYPE=1\n"
    "LUN0_PRECOPY=D:\\precopy\nLUN0_PRECOPY_EN=1\nLUN0_PRECOPY_IMG_EN=enable\n"
    "LUN0_WRITE_PROTECT=1\nLUN0_PUBLIC_EXFAT=1\nLUN0_PUBLIC_FS=EXFAT\nLUN0_PRIVATE_RATION=25\n"
    "LUN0_PASSWORD=pw0-secret\nLUN0_HINT=hint0-secret\nLUN1_LABEL=DATA\nLUN1_TYPE=0\n"
    "LUN1_PRECOPY=/srv/lun1\nLUN1_PRIVATE_RATION=10\nLUN1_PASSWORD=pw1-secret\n"
    "LUN1_HINT=hint1-secret\n";

// One row of the load table. The check is a function because each row looks at different getters;
// it runs after the load and gets the section read-only.
struct LoadCase {
    const char* name;
    const char* fileText;
    std::function<void(const TCorvaneConfigPartition&)> check;
};

TEST_F(PartitionTest, LoadTable) {
    const LoadCase cases[] = {
        {"no section", "[LED]\nIDLE=1\n",
         [](const TCorvaneConfigPartition& p) {
             EXPECT_EQ(p.getHidden(), 0);
             EXPECT_FALSE(p.getCdrom());
             EXPECT_EQ(p.getLun0Type(), 0);
             EXPECT_EQ(p.getLun1Hint(), "");
             // 23 values joined by hyphens, where an empty text adds nothing between its two. The
             // four hyphens after the first five zeros thus enclose three empty texts: ISO, ration
             // and label.
             EXPECT_EQ(p.summary(), "0-0-0-0-0----0--0-0-0-0-----0----");
         }},
        {"stored values", kFullSection,
         [](const TCorvaneConfigPartition& p) {
             EXPECT_EQ(p.getHidden(), 16);
             EXPECT_EQ(p.getCdromSize(), 2048);
             EXPECT_TRUE(p.getCdrom());
             EXPECT_TRUE(p.getCdromOnly());
             EXPECT_EQ(p.getCdromIso(), "C:\\iso\\setup.iso");
             EXPECT_EQ(p.getLun01Ration(), "60");
             EXPECT_EQ(p.getLun0Label(), "PUBLIC");
             EXPECT_EQ(p.getLun0Type(), 1);
             EXPECT_EQ(p.getLun0Precopy(), "D:\\precopy");
             EXPECT_TRUE(p.getLun0PrecopyEn());
             EXPECT_TRUE(p.getLun0PrecopyImgEn());
             EXPECT_EQ(p.getLun0WriteProtect(), 1);
             EXPECT_TRUE(p.getLun0PublicExfat());
             EXPECT_EQ(p.getLun0PublicFs(), "EXFAT");
             EXPECT_EQ(p.getLun0PrivateRation(), "25");
             EXPECT_EQ(p.getLun0Password(), "pw0-secret");
             EXPECT_EQ(p.getLun0Hint(), "hint0-secret");
             EXPECT_EQ(p.getLun1Label(), "DATA");
             EXPECT_EQ(p.getLun1Type(), 0);
             EXPECT_EQ(p.getLun1Precopy(), "/srv/lun1");
             EXPECT_EQ(p.getLun1PrivateRation(), "10");
             EXPECT_EQ(p.getLun1Password(), "pw1-secret");
             EXPECT_EQ(p.getLun1Hint(), "hint1-secret");
             // The summary has its own order: the CD-ROM size 2048 comes after the two CD-ROM
             // flags, although the file names it before them. The public file system is left out.
             EXPECT_EQ(p.summary(),
                       "16-1-1-2048-1-C:\\iso\\setup.iso-60-PUBLIC-1-D:\\precopy-1-1-1-1-25-"
                       "pw0-secret-hint0-secret-DATA-0-/srv/lun1-10-pw1-secret-hint1-secret");
         }},
        // 65537 would wrap to 1 ("Fixed"): refused with a log line, the default stays.
        {"malformed values",
         "[PARTITION]\nHIDDEN=x\nCDROM=2\nLUN0_TYPE=65537\nLUN1_TYPE=-1\nLUN01_RATION=150\n",
         [](const TCorvaneConfigPartition& p) {
             // Text that is no number gives 0, and the flag value 2 reads as false. The ration is
             // kept as text, so 150 passes through without a range check.
             EXPECT_EQ(p.getHidden(), 0);
             EXPECT_FALSE(p.getCdrom());
             EXPECT_EQ(p.getLun0Type(), 0);
             EXPECT_EQ(p.getLun1Type(), 0);
             EXPECT_EQ(p.getLun01Ration(), "150");
         }},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        TCorvaneConfigPartition section;
        // A value set beforehand shows that a load starts from the defaults: the first and last
        // rows expect 0, not 5. It also sets the modified flag, which the load has to clear.
        section.setHidden(5);
        EXPECT_TRUE(section.load(iniFile("p.cfg", c.fileText)));
        EXPECT_FALSE(section.isModified());
        c.check(section);
    }
    // The log keeps growing across the rows, so one look after the loop is enough. Both refused
    // numbers are logged with their key and text.
    EXPECT_NE(logText().find("PARTITION LUN0_TYPE=65537"), std::string::npos);
    EXPECT_NE(logText().find("PARTITION LUN1_TYPE=-1"), std::string::npos);
}

TEST_F(PartitionTest, SaveLoadKeepsEveryValueAndSavesByteIdentical) {
    TCorvaneConfigPartition first;
    first.load(iniFile("source.cfg", kFullSection));
    // Changes two values after the load, so the saved file has to come from memory and not from
    // the source text.
    first.setBootable(false);
    first.setLun1Type(1);
    // Saving under a new name writes a new file, which is what the order checks below rely on.
    first.save(file("one.cfg"));

    TCorvaneConfigPartition second;
    second.load(file("one.cfg"));
    EXPECT_EQ(second.summary(), first.summary());
    EXPECT_EQ(second.getLun0PublicFs(), "EXFAT");  // not in the summary
    EXPECT_EQ(second.getLun1Type(), 1);
    second.save(file("two.cfg"));
    EXPECT_EQ(readText(file("one.cfg")), readText(file("two.cfg")));

    // A new section is laid out in the save order: CDROM_SIZE after "CDROM Only".
    const std::string text = readText(file("one.cfg"));
    // The equals sign belongs to the search text: "CDROM=" matches neither "CDROM Only=" nor
    // "CDROM_SIZE=".
    EXPECT_LT(text.find("CDROM Only="), text.find("CDROM_SIZE="));
    EXPECT_LT(text.find("HIDDEN="), text.find("CDROM="));
}

TEST_F(PartitionTest, SecretsStayInTheFileButNeverInTheDisplaySummary) {
    TCorvaneConfigPartition section;
    section.load(iniFile("p.cfg", kFullSection));
    const std::string shown = section.displaySummary();
    for (const char* secret : {"pw0-secret", "hint0-secret", "pw1-secret", "hint1-secret"}) {
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
        // The plain summary does contain the secrets, so only the display form is fit for showing
        // or logging.
        EXPECT_NE(section.summary().find(secret), std::string::npos) << secret;
    }
    // Passwords and hints are masked, each by three stars. All other values appear as in the plain
    // summary.
    EXPECT_EQ(shown,
              "16-1-1-2048-1-C:\\iso\\setup.iso-60-PUBLIC-1-D:\\precopy-1-1-1-1-25-***-***-DATA-0-"
              "/srv/lun1-10-***-***");
    section.save(file("saved.cfg"));
    // Unlike the Setup password in OTHERS, these passwords are stored as plain text, and a save
    // must write the real value and not the mask.
    EXPECT_NE(readText(file("saved.cfg")).find("LUN1_PASSWORD=pw1-secret"), std::string::npos);
    EXPECT_EQ(logText().find("secret"), std::string::npos);
}

TEST_F(PartitionTest, ModifiedFlagSummaryAndPrecopySize) {
    TCorvaneConfigPartition section;
    section.load(file("none.cfg"));
    const std::string before = section.summary();
    // Both setters pass the value already held, so the flag stays off.
    section.setLun0Type(0);
    section.setLun0Label("");
    EXPECT_FALSE(section.isModified());
    section.setLun0PublicFs("NTFS");
    EXPECT_TRUE(section.isModified());
    // The public file system marks the section as modified although the summary does not contain
    // it. Comparing summaries would miss this change.
    EXPECT_EQ(section.summary(), before);

    section.clearModified();
    struct SizeCase {
        std::uint32_t bytes, sectors;
    };
    // The count is the number of whole 512-byte sectors plus 2: 1000 bytes hold 1, giving 3, and
    // 1024 hold 2, giving 4. The largest size gives 8388607 + 2 = 8388609, so it must not overflow
    // on the way.
    for (const SizeCase& c : {SizeCase{0, 2}, SizeCase{1000, 3}, SizeCase{1024, 4},
                              SizeCase{0xFFFFFFFFu, 0xFFFFFFFFu / 512 + 2}}) {
        section.setPrecopyFolderSize(c.bytes);
        EXPECT_EQ(section.getPrecopySectorCount(), c.sectors);
    }
    // The folder size is a working value and not a stored setting, so it does not ask for a save.
    EXPECT_FALSE(section.isModified());
    section.load(file("none.cfg"));
    EXPECT_EQ(section.getPrecopySectorCount(), 0xFFFFFFFFu / 512 + 2);  // survives loads
}

TEST_F(PartitionTest, StoredPathsStayAsWrittenAndResolveWhenUsed) {
    // The names on disk differ in case from the stored paths, so resolving has to find them
    // without regard to case.
    cfgtest::fs::create_directories(root() / "drives" / "c" / "ISO");
    cfgtest::writeText(root() / "drives" / "c" / "ISO" / "Setup.iso", "iso");
    cfgtest::fs::create_directories(root() / "drives" / "d" / "precopy");
    TCorvaneConfigPartition section;
    section.load(iniFile("p.cfg",
                         "[PARTITION]\nCDROM_ISO=C:\\iso\\setup.iso\nLUN0_PRECOPY=D:\\precopy\n"
                         "LUN1_PRECOPY=" +
                             (root() / "drives" / "d").string() + "\n"));
    EXPECT_EQ(section.getCdromIso(), "C:\\iso\\setup.iso");
    // Reading the content back proves that the resolved path leads to the very file made above.
    EXPECT_EQ(cfgtest::readText(section.resolveCdromIso()), "iso");
    EXPECT_TRUE(cfgtest::fs::is_directory(section.resolveLun0Precopy()));
    // This path was stored in the platform's own form, without a drive letter, and still has to
    // resolve to the existing folder.
    EXPECT_TRUE(cfgtest::fs::is_directory(section.resolveLun1Precopy() / "precopy"));
    section.setCdromIso("");
    EXPECT_TRUE(section.resolveCdromIso().empty());
}

TEST_F(PartitionTest, SummaryIsCutAt4095Characters) {
    TCorvaneConfigPartition section;
    // Twelve texts of 400 characters make 4800, more than the 4095 the summary can hold.
    const std::string longText(400, 'x');
    section.setCdromIso(longText);
    section.setLun01Ration(longText);
    section.setLun0Label(longText);
    section.setLun0Precopy(longText);
    section.setLun0PrivateRation(longText);
    section.setLun0Password(longText);
    section.setLun0Hint(longText);
    section.setLun1Label(longText);
    section.setLun1Precopy(longText);
    section.setLun1PrivateRation(longText);
    section.setLun1Password(longText);
    section.setLun1Hint(longText);
    const std::string text = section.summary();
    EXPECT_EQ(text.size(), TCorvaneConfig::kSummarySize - 1);
    // The cut takes away the end. The start stays intact: five numbers, then the ISO path.
    EXPECT_EQ(text.substr(0, 14), "0-0-0-0-0-xxxx");
}

}  // namespace
