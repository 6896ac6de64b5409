#pragma once
// The Partition page: section PARTITION, how the card engine lays out a produced drive (hidden
// area, CD-ROM unit with its ISO image, the LUN0/LUN1 split, and per unit label, disk type,
// pre-copy source, private ratio, password and hint).
//
// The page also holds the two operations the slots use for the LUN0 pre-copy: the byte size
// of the pre-copy source and the emptying of the image folder in which the card engine builds
// the pre-copy image.
#include <cstdint>
#include <string>

#include "frame/precopy_image.h"
#include "setup/setting_page.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QSlider;

class TDialogSettingPartition : public TSettingPage {
    Q_OBJECT
public:
    enum : int {
        kHiddenGroup = 1050,
        kHiddenLabel = 1051,
        kHidden = 1061,
        kSectorsLabel = 1346,
        kCdromGroup = 1049,
        kEnableCdrom = 1054,
        kCdromOnly = 1345,
        kCdromSize = 1070,
        kIsoLabel = 1056,
        kIsoPath = 1057,
        kIsoBrowse = 1058,
        kRatioSlider = 1060,
        kLun0Share = 1053,
        kLun1Share = 1062,
        kLun0ShareLabel = 1059,
        kLun1ShareLabel = 1063,
        kLun0Group = 1064,
        kLun0LabelLabel = 1065,
        kLun0Label = 1066,
        kLun0TypeLabel = 1067,
        kLun0Type = 1068,
        kLun0RatioLabel = 1075,
        kLun0Ratio = 1080,
        kLun0PasswordLabel = 1077,
        kLun0Password = 1078,
        kLun0HintLabel = 1112,
        kLun0Hint = 1113,
        kPrecopyEnable = 1308,
        kWriteProtect = 1350,
        kImageEnable = 1310,
        kPublicExfat = 1311,
        kPublicFs = 1072,
        kLun0PrecopyLabel = 1069,
        kLun0Precopy = 1071,
        kLun0PrecopyBrowse = 1074,
        kLun1Group = 1081,
        kLun1LabelLabel = 1083,
        kLun1Label = 1085,
        kLun1TypeLabel = 1087,
        kLun1Type = 1090,
        kLun1RatioLabel = 1103,
        kLun1Ratio = 1109,
        kLun1PasswordLabel = 1105,
        kLun1Password = 1107,
        kLun1HintLabel = 1114,
        kLun1Hint = 1116,
        kLun1PrecopyLabel = 1093,
        kLun1Precopy = 1097,
        kLun1PrecopyBrowse = 1101,
    };

    // The folder in which the card engine builds the pre-copy image.
    static constexpr const char* kImageFolder = TPrecopyImageFolder::kFolder;
    // Results of clearImageFolder.
    enum ClearResult : int {
        kImageCleared = 0,
        kImageSlotsBusy = 1,  // a slot runs: its image must stay
        kImageLocked = 2,     // another thread or program builds or empties the image now
        kImageFailed = 3,     // the folder could not be made or emptied (logged)
    };

    explicit TDialogSettingPartition(QWidget* parent = nullptr);
    ~TDialogSettingPartition() override;

    // The sum of the lengths of the files in the folder (stored form, "C:\..." allowed) and
    // its sub-folders; a folder that cannot be listed gives 0. Links to folders are not
    // followed. Any thread.
    static std::uint64_t getFolderSize(const std::string& folder);
    // Creates the image folder when missing and deletes everything in it, under the image lock
    // (precopyImageLock) and never while a slot runs. Any thread.
    static int clearImageFolder();
    // The CD-ROM size in sectors: CDROM_SIZE, or the ISO image's length in sectors (rounded up)
    // when the image needs more; at most the largest CDROM_SIZE the file can hold.
    static std::uint64_t cdromSectors();
    // The CD-ROM size to store for `typed` sectors with an image of `isoBytes` bytes.
    static std::int32_t cdromSizeFor(std::int64_t typed, std::uint64_t isoBytes);

    // Greys or enables the LUN0 pre-copy path and its Browse button; "Image Enable" stays grey.
    void enablePrecopyControls(bool on);

protected:
    void loadValues() override;
    void applyLanguage() override;

private:
    void OnEnableCdrom();
    void OnCdromSizeDone();
    void OnIsoBrowse();
    void OnShareEdited(int lun, const QString& text);
    void OnShareDone(int lun);
    void OnSliderMoved(int position);
    void OnPrecopyEnable();
    void OnPrecopyBrowse();
    // Both boxes and the slider show the LUN0 share `share`.
    void showShares(int share);
    void showCdromSize();
    void fillDiskTypes();
    void updateEnabling();

    QSlider* slider_ = nullptr;
    QComboBox* fsList_ = nullptr;
};
