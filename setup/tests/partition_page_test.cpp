// The Partition page: PARTITION loaded into the controls, edited through them, saved and
// reloaded; the LUN split kept in step; the CD-ROM size against its image; the pre-copy folder
// size and the emptying of the image folder.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>

#include <fcntl.h>
#include <unistd.h>

#include "base/precopy_image_lock.h"
#include "base/run_settings.h"
#include "platform/named_lock.h"
#include "setup/dialog_setting_partition.h"
#include "setup_fixture.h"
#include "ui/user_prompts.h"

namespace {

using namespace setuptest;
using Page = TDialogSettingPartition;

// A file of `size` bytes that takes no disk space.
void sparseFile(const fs::path& file, std::uint64_t size) {
    // The parent folders come first because O_CREAT makes the file but no missing directory.
    // ftruncate then sets the length without writing data, so a 6 GiB file costs nothing and still
    // reports its full size.
    fs::create_directories(file.parent_path());
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    // A failed ASSERT leaves just this helper, which has to return void for that; the calling test
    // runs on with the failure recorded.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

class PartitionPageTest : public SetupTest {
protected:
    // Must name the folder that clearImageFolder() works on, since the tests fill it and check it
    // through this path.
    fs::path imageFolder() const { return driveC() / "Cor-Image"; }
};

TEST_F(PartitionPageTest, EditsSurviveSaveAndReload) {
    // LUN01_RATION is the percentage of LUN0, and LUN1 gets the rest: 30 shows as 30% and 70%. The
    // file sets no pre-copy switch, so the LUN1 folder is shown while its Browse button stays
    // greyed.
    writeConfig("[PARTITION]\nBOOTABLE=1\nLUN01_RATION=30\nLUN1_PRECOPY=C:\\pre\\one\n");
    Page page;
    EXPECT_EQ(control<QLineEdit>(&page, Page::kLun0Share)->text(), "30%");
    EXPECT_EQ(control<QLineEdit>(&page, Page::kLun1Share)->text(), "70%");
    EXPECT_EQ(control<QSlider>(&page, Page::kRatioSlider)->value(), 30);
    EXPECT_EQ(control<QLineEdit>(&page, Page::kLun1Precopy)->text(), "C:\\pre\\one");
    EXPECT_FALSE(control<QPushButton>(&page, Page::kLun1PrecopyBrowse)->isEnabled());

    typeAndLeave(control<QLineEdit>(&page, Page::kHidden), "2048");
    // The order of the clicks matters: kCdromOnly is greyed while the CD-ROM is off, and a greyed
    // box takes no click. Pre-copy comes before write protection below for the same reason.
    click(control<QCheckBox>(&page, Page::kEnableCdrom));
    click(control<QCheckBox>(&page, Page::kCdromOnly));
    typeAndLeave(control<QLineEdit>(&page, Page::kCdromSize), "4096");
    typeAndLeave(control<QLineEdit>(&page, Page::kLun0Label), "FACTORY");
    pick(control<QComboBox>(&page, Page::kLun0Type), 1);
    // This ratio has its own key, LUN0_PRIVATE_RATION, and must leave the split between the LUNs
    // alone: LUN01_RATION is still expected to be 30 after the save.
    typeAndLeave(control<QLineEdit>(&page, Page::kLun0Ratio), "25");
    typeAndLeave(control<QLineEdit>(&page, Page::kLun0Password), "1234");
    typeAndLeave(control<QLineEdit>(&page, Page::kLun0Hint), "42");
    click(control<QCheckBox>(&page, Page::kPrecopyEnable));
    click(control<QCheckBox>(&page, Page::kWriteProtect));
    click(control<QCheckBox>(&page, Page::kPublicExfat));
    // The type combos are stored by index, this one by the text of its entry: entry 1 has to
    // arrive in the file as EXFAT, not as 1.
    pick(control<QComboBox>(&page, Page::kPublicFs), 1);
    typeAndLeave(control<QLineEdit>(&page, Page::kLun1Label), "PRIVATE");
    pick(control<QComboBox>(&page, Page::kLun1Type), 1);
    typeAndLeave(control<QLineEdit>(&page, Page::kLun1Password), "9876");

    saveAndReload();
    // Besides the edited keys, the table holds LUN01_RATION and BOOTABLE, which no control was
    // used to change. A save that dropped or reset untouched keys would fail on them.
    const std::pair<const char*, const char*> expected[] = {
        {"HIDDEN", "2048"},          {"CDROM", "1"},          {"CDROM Only", "1"},
        {"CDROM_SIZE", "4096"},      {"LUN0_LABEL", "FACTORY"}, {"LUN0_TYPE", "1"},
        {"LUN0_PRIVATE_RATION", "25"}, {"LUN0_PASSWORD", "1234"}, {"LUN0_HINT", "42"},
        {"LUN0_PRECOPY_EN", "1"},    {"LUN0_WRITE_PROTECT", "1"}, {"LUN0_PUBLIC_EXFAT", "1"},
        {"LUN0_PUBLIC_FS", "EXFAT"}, {"LUN1_LABEL", "PRIVATE"}, {"LUN1_TYPE", "1"},
        {"LUN1_PASSWORD", "9876"},   {"LUN01_RATION", "30"},  {"BOOTABLE", "1"},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(stored("PARTITION", key), value) << key;

    // The page outlives the reload, so refresh() has to fill its controls from the newly loaded
    // configuration.
    page.refresh();
    EXPECT_EQ(control<QLineEdit>(&page, Page::kHidden)->text(), "2048");
    EXPECT_TRUE(control<QCheckBox>(&page, Page::kCdromOnly)->isChecked());
    EXPECT_EQ(control<QComboBox>(&page, Page::kLun0Type)->currentIndex(), 1);
    EXPECT_EQ(control<QComboBox>(&page, Page::kPublicFs)->currentText(), "EXFAT");
    EXPECT_TRUE(control<QCheckBox>(&page, Page::kWriteProtect)->isChecked());
    // Filling the controls fires their change signals as an edit would; that must not write back
    // and mark the section modified.
    EXPECT_FALSE(manager().getPartition()->isModified());
}

TEST_F(PartitionPageTest, BoxesShowTheStoredValueWhateverIsGreyed) {
    // The file mixes switches that depend on one another with values the controls cannot
    // represent: type 5, file system HFS and a split of abc. None of them may be corrected or
    // hidden on loading.
    writeConfig("[PARTITION]\nCDROM=1\nCDROM Only=1\nLUN0_WRITE_PROTECT=1\nLUN0_PRECOPY_IMG_EN=1\nLUN0_TYPE=5\n"
                "LUN0_PUBLIC_FS=HFS\nLUN0_PASSWORD=5555\nLUN01_RATION=abc\n");
    Page page;
    // Switching the CD-ROM off greys "CDROM Only" but neither clears it nor its key.
    click(control<QCheckBox>(&page, Page::kEnableCdrom));
    auto* only = control<QCheckBox>(&page, Page::kCdromOnly);
    EXPECT_FALSE(only->isEnabled());
    EXPECT_TRUE(only->isChecked());
    // The key is checked apart from the box: greying must not reach the configuration, or
    // switching the CD-ROM off and on again would lose the choice.
    EXPECT_TRUE(manager().getPartition()->getCdromOnly());
    // Write protection is greyed without pre-copy, but shows its key.
    EXPECT_FALSE(control<QCheckBox>(&page, Page::kWriteProtect)->isEnabled());
    EXPECT_TRUE(control<QCheckBox>(&page, Page::kWriteProtect)->isChecked());
    EXPECT_TRUE(control<QCheckBox>(&page, Page::kImageEnable)->isChecked());
    EXPECT_FALSE(control<QCheckBox>(&page, Page::kImageEnable)->isEnabled());
    // Values no entry stands for: no entry, the stored value shown.
    EXPECT_EQ(control<QComboBox>(&page, Page::kLun0Type)->currentIndex(), -1);
    // A combo box shows its placeholder while the index is -1, so the unknown value stays readable
    // without becoming an entry that could be picked.
    EXPECT_EQ(control<QComboBox>(&page, Page::kLun0Type)->placeholderText(), "5");
    EXPECT_EQ(control<QComboBox>(&page, Page::kPublicFs)->placeholderText(), "HFS");
    EXPECT_EQ(control<QLineEdit>(&page, Page::kLun0Share)->text(), "abc%");
    // Passwords reach the device but never the screen.
    EXPECT_EQ(control<QLineEdit>(&page, Page::kLun0Password)->echoMode(), QLineEdit::Password);
    EXPECT_EQ(control<QLineEdit>(&page, Page::kLun1Password)->echoMode(), QLineEdit::Password);

    // Another configuration: every box follows it, the pre-copy boxes included.
    writeConfig("[PARTITION]\nLUN0_PRECOPY_IMG_EN=0\nLUN0_PUBLIC_EXFAT=1\nLUN0_PUBLIC_FS=ntfs\n");
    // Dropping the instance makes the next access load the new file. The page must ask for the
    // section again in refresh(), as anything it kept from the old instance is out of date.
    TConfigManager::deleteInstance();
    page.refresh();
    EXPECT_FALSE(control<QCheckBox>(&page, Page::kImageEnable)->isChecked());
    EXPECT_TRUE(control<QCheckBox>(&page, Page::kPublicExfat)->isChecked());
    // Lower-case ntfs still finds entry 0; a comparison by case would give -1, as HFS did above.
    EXPECT_EQ(control<QComboBox>(&page, Page::kPublicFs)->currentIndex(), 0);
    EXPECT_TRUE(control<QComboBox>(&page, Page::kPublicFs)->isEnabled());
    // A missing split shows 0% and 100% and stores nothing by itself.
    EXPECT_EQ(control<QLineEdit>(&page, Page::kLun0Share)->text(), "0%");
    EXPECT_EQ(control<QLineEdit>(&page, Page::kLun1Share)->text(), "100%");
    EXPECT_FALSE(manager().getPartition()->isModified());
}

TEST_F(PartitionPageTest, TheSplitBoxesAndTheSliderStayInStep) {
    writeConfig("[PARTITION]\n");
    Page page;
    auto* lun0 = control<QLineEdit>(&page, Page::kLun0Share);
    auto* lun1 = control<QLineEdit>(&page, Page::kLun1Share);
    auto* slider = control<QSlider>(&page, Page::kRatioSlider);
    EXPECT_EQ(lun0->text(), "0%");
    EXPECT_EQ(lun1->text(), "100%");
    EXPECT_FALSE(manager().getPartition()->isModified());

    // One edit and the state it must leave in both boxes, the slider and the key. The key holds
    // the share of LUN0 whichever box was edited, so 40 typed for LUN1 stores 100 - 40 = 60. 150
    // is cut to 100, a typed percent sign is accepted, and an empty LUN1 counts as 0, which gives
    // LUN0 everything.
    struct Case {
        QLineEdit* box;
        const char* typed;
        const char* lun0;
        const char* lun1;
        int slider;
        const char* stored;
    } cases[] = {
        {lun0, "150", "100%", "0%", 100, "100"},
        {lun1, "40", "60%", "40%", 60, "60"},
        {lun0, "7%", "7%", "93%", 7, "7"},
        {lun1, "", "100%", "0%", 100, "100"},
    };
    // The cases share one page, so each starts from the split the one before it left; the empty
    // text, for example, has to move 7 to 100.
    for (const Case& c : cases) {
        c.box->setText(c.typed);
        // setText() does not emit textEdited, which Qt keeps for typing by the user, so the test
        // emits it before leaving the box.
        emit c.box->textEdited(c.typed);
        leave(c.box);
        EXPECT_EQ(lun0->text().toStdString(), c.lun0) << c.typed;
        EXPECT_EQ(lun1->text().toStdString(), c.lun1) << c.typed;
        EXPECT_EQ(slider->value(), c.slider) << c.typed;
        EXPECT_EQ(manager().getPartition()->getLun01Ration(), c.stored) << c.typed;
    }
    // Here the change starts at the slider: setValue() emits valueChanged, and both boxes and the
    // key must follow, with 100 - 29 = 71 for LUN1.
    slider->setValue(29);
    EXPECT_EQ(lun0->text(), "29%");
    EXPECT_EQ(lun1->text(), "71%");
    EXPECT_EQ(manager().getPartition()->getLun01Ration(), "29");
}

TEST_F(PartitionPageTest, TheCdromIsNeverSmallerThanItsImage) {
    // Sizes count 512-byte sectors, and the image length is rounded up: 1000 bytes need 2 sectors,
    // 512 need 1, and 5 GiB need 5368709120 / 512 = 10485760. A typed size counts if it is at
    // least that, so 3 stands where 1 is raised to 2.
    struct Case {
        std::int64_t isoBytes;  // -1: no image
        const char* typed;
        std::int32_t stored;
    } cases[] = {
        {1000, "1", 2},
        {1000, "3", 3},
        {512, "1", 1},
        {-1, "7", 7},
        {5LL << 30, "1", 10485760},  // an image beyond 4 GiB
        {1000, "2147483648", 10485760},  // beyond the key: the stored size stays
    };
    writeConfig("[PARTITION]\nCDROM=1\nCDROM_ISO=C:\\iso\\disc.iso\n");
    Page page;
    auto* size = control<QLineEdit>(&page, Page::kCdromSize);
    // The order of the cases matters: the last one types 2^31, one more than a signed 32-bit key
    // holds, and expects the 10485760 stored by the case before it, although its own image is just
    // 1000 bytes.
    for (const Case& c : cases) {
        // The old image goes first, so that the case with -1 finds no file and its typed 7 is kept
        // as it is.
        fs::remove_all(driveC() / "iso");
        if (c.isoBytes >= 0) sparseFile(driveC() / "iso" / "disc.iso", static_cast<std::uint64_t>(c.isoBytes));
        typeAndLeave(size, c.typed);
        EXPECT_EQ(manager().getPartition()->getCdromSize(), c.stored) << c.isoBytes << " " << c.typed;
        EXPECT_EQ(size->text().toLongLong(), c.stored) << c.isoBytes << " " << c.typed;
    }
    // Rounded up, 2^40 - 1 bytes make 2147483648 sectors, one past the largest signed 32-bit
    // value, so the result stops at 2147483647 instead of turning negative.
    EXPECT_EQ(Page::cdromSizeFor(0, 0xFFFFFFFFFFull), 2147483647);
    // This static call takes no page; it gives the size last stored, here still the one from the 5
    // GiB case.
    EXPECT_EQ(Page::cdromSectors(), 10485760u);
    // The 1000-byte image of the last case is still in place, so the typed 1 becomes 2.
    typeAndLeave(size, "1");
    EXPECT_EQ(Page::cdromSectors(), 2u);

    // A new image chosen: the size follows it at once.
    sparseFile(driveC() / "iso" / "big.iso", 1u << 20);
    // The scripted answers must be in place before the click, which asks for the file while it is
    // being handled.
    ui::TScriptedPrompts prompts;
    prompts.answerPicker({ui::kIdOk, "C:\\iso\\big.iso"});
    click(control<QPushButton>(&page, Page::kIsoBrowse));
    EXPECT_EQ(manager().getPartition()->getCdromIso(), "C:\\iso\\big.iso");
    // 2^20 bytes / 512 = 2048 sectors, although nobody typed a size and the stored one was 2.
    EXPECT_EQ(manager().getPartition()->getCdromSize(), 2048);
    EXPECT_EQ(size->text(), "2048");
    ASSERT_EQ(prompts.questions().size(), 1u);
    EXPECT_EQ(prompts.questions()[0].pattern, "*.iso");
    // The picker starts from the path stored before the choice, not from the answer it returns.
    EXPECT_EQ(prompts.questions()[0].text, "C:\\iso\\disc.iso");
}

TEST_F(PartitionPageTest, FolderSizeCountsEveryFileBelow) {
    const fs::path pre = driveC() / "pre";
    writeText(pre / "a.bin", std::string(10, 'a'));
    writeText(pre / "b.bin", std::string(20, 'b'));
    writeText(pre / "sub" / "c.bin", std::string(5, 'c'));
    // 10 + 20 bytes at the top and 5 in the subfolder make 35.
    EXPECT_EQ(Page::getFolderSize("C:\\pre"), 35u);
    // The same folder given as a path of this machine must count the same as its drive-letter
    // form.
    EXPECT_EQ(Page::getFolderSize((driveC() / "pre").string()), 35u);
    EXPECT_EQ(Page::getFolderSize("C:\\missing"), 0u);
    EXPECT_EQ(Page::getFolderSize(""), 0u);
    EXPECT_EQ(Page::getFolderSize("C:\\pre\\a.bin"), 0u);  // a file is no folder

    // A link back up is not followed round; sizes past 4 GiB are kept.
    fs::create_directory_symlink(pre, pre / "sub" / "loop");
    // Cut to 32 bits, 6 GiB would count as 2 GiB. The exact total also shows that the link adds
    // nothing: going through it would count the files of pre again.
    sparseFile(pre / "sub" / "image.bin", 6ull << 30);
    EXPECT_EQ(Page::getFolderSize("C:\\pre"), 35u + (6ull << 30));
}

TEST_F(PartitionPageTest, ImageFolderIsEmptiedOnlyWhenNothingUsesIt) {
    writeText(imageFolder() / "Image.bin", "image");
    writeText(imageFolder() / "parts" / "p1", "x");

    // The run settings are shared by the whole process, so each slotStarted() here needs its
    // slotEnded(); a count left over would keep the later calls at kImageSlotsBusy.
    TRunSettings::instance().slotStarted();
    EXPECT_EQ(Page::clearImageFolder(), Page::kImageSlotsBusy);
    TRunSettings::instance().slotEnded();
    EXPECT_TRUE(fs::exists(imageFolder() / "Image.bin"));
    {
        // The lock object is declared before the guard and so outlives it, as the guard still has
        // to unlock it at the closing brace. With the lock held, clearImageFolder() must report
        // kImageLocked rather than wait, or this test would hang.
        const auto held = precopyImageLock();
        std::lock_guard<platform::NamedLock> guard(*held);
        EXPECT_EQ(Page::clearImageFolder(), Page::kImageLocked);
        EXPECT_TRUE(fs::exists(imageFolder() / "Image.bin"));
    }
    // Both obstacles are gone now. The contents go, the parts subfolder included, but the folder
    // itself must remain.
    EXPECT_EQ(Page::clearImageFolder(), Page::kImageCleared);
    EXPECT_TRUE(fs::is_directory(imageFolder()));
    EXPECT_TRUE(fs::is_empty(imageFolder()));

    // A missing folder is no failure: it is created, and the result is the same as after emptying
    // one.
    fs::remove_all(imageFolder());
    EXPECT_EQ(Page::clearImageFolder(), Page::kImageCleared);
    EXPECT_TRUE(fs::is_directory(imageFolder()));

    // Checking the pre-copy box empties it at once.
    writeText(imageFolder() / "old.bin", "old");
    writeConfig("[PARTITION]\n");
    Page page;
    // The section is empty, so the box starts unchecked and this click switches pre-copy on, which
    // also frees the write-protection box.
    click(control<QCheckBox>(&page, Page::kPrecopyEnable));
    EXPECT_TRUE(fs::is_empty(imageFolder()));
    EXPECT_TRUE(control<QCheckBox>(&page, Page::kWriteProtect)->isEnabled());
}

}  // namespace
