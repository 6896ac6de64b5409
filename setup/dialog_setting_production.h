#pragma once
// The Production page: section PRODUCTION (how a device's flash is determined, the read/write
// test, automatic production) and OTHERS LOG_PATH and PASSWORD. It lists the flash types of the
// configured controller through a device session of its own that never opens a device.
//
// "Enable Read/Write Test" decides whether the next run of the USB 3.0 engine includes the
// test: the page publishes the box to TRunSettings whenever it changes and after each load,
// and the slot threads read it there (isReadWriteTestChecked).
#include <memory>
#include <string>

#include "setup/setting_page.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class TAutoCompleteEdit;
class TDeviceSession;
class TFlashListItem;

class TDialogSettingProduction : public TSettingPage {
    Q_OBJECT
public:
    enum : int {
        kFlashGroup = 1172,
        kAutoDetect = 1280,
        kFlashType = 1278,
        kFlashIdRadio = 1279,
        kFlashTypeList = 1004,
        kFlashIdEdit = 1089,
        kQcFlashIdLabel = 1349,
        kQcFlashIdEdit = 1090,
        kQuantityLabel = 1033,
        kQuantityList = 1007,
        kChannelLabel = 1034,
        kChannelList = 1009,
        kReadWriteGroup = 1269,
        kReadWriteTest = 1325,
        kSegmentsLabel = 1340,
        kSegments = 1326,
        kTestSizeLabel = 1341,
        kTestSize = 1328,
        kMbLabel = 1342,
        kAutoGroup = 1263,
        kAutoLabel = 1079,
        kAutoDisabled = 1231,
        kAutoEnabled = 1232,
        kDelayLabel = 1266,
        kDelayList = 1267,
        kSecLabel = 1268,
        kOtherGroup = 1264,
        kLogLabel = 1086,
        kLogPath = 1088,
        kBrowse = 1091,
        kPasswordLabel = 1094,
        kPassword = 1098,
        kChangePassword = 1102,
    };
    // What the password field shows while a password is set: never the password or its hash.
    static constexpr const char* kPasswordMask = "********";

    // The quality-check program's form: "Enable Read/Write Test" follows the configuration file
    // and stays disabled, the QC flash-id edit stays empty and disabled, the test size is a whole
    // number of megabytes, and enableControls switches the flash and log controls.
    enum class Form { Production, QualityCheck };

    explicit TDialogSettingProduction(QWidget* parent = nullptr, Form form = Form::Production);
    ~TDialogSettingProduction() override;

    // Whether "Enable Read/Write Test" is checked. Safe from any thread: it reads the value the
    // page published.
    static bool isReadWriteTestChecked();

    // Checks the radio button of FLASH_DETECT `mode` (none for another mode) and enables the
    // flash-type list for mode 1 and the flash-id edit for mode 2.
    void selectFlashDetect(int mode);
    // The QC Check Item page passes false while QC within production is on: most of the page
    // is greyed and the QC "Flash ID" label and edit appear in place of the flash-id edit.
    void enableControls(bool enable);

    // The flash-type list as it stands (for the program's part-number list and tests).
    QStringList flashTypes() const;

protected:
    void loadValues() override;

private:
    void OnFlashDetectClicked(int mode);
    void OnFlashTypeChange();
    void OnFlashIdEditDone();
    void OnQcFlashIdDone();
    void OnReadWriteTestClicked();
    void OnSegmentsDone();
    void OnTestSizeDone();
    void OnAutoProductionClicked(bool automatic);
    void OnDelayChange();
    void OnBrowseLog();
    void OnChangePassword();

    // Identifies the configured controller and fills the flash-type list, when the identity
    // or the folders changed since the list was built.
    void buildFlashTypes();
    // List 1004 selects DEFAULT_FLASH; 1089, 1007 and 1009 show the chosen type.
    void showFlashType();
    const TFlashListItem* selectedFlashType() const;
    void showPassword();
    void updateEnabling();

    const Form form_;
    std::unique_ptr<TDeviceSession> session_;
    std::string builtFor_;  // identity and folders the flash-type list was built for
    int flashDetect_ = 0;   // the mode the radio buttons show
    bool qcBlocked_ = false;

    QRadioButton* flashRadios_[3] = {};
    QComboBox* flashTypeList_ = nullptr;
    TAutoCompleteEdit* flashIdEdit_ = nullptr;
    QComboBox* quantityList_ = nullptr;
    QComboBox* channelList_ = nullptr;
    QCheckBox* readWriteTest_ = nullptr;
    QRadioButton* autoDisabled_ = nullptr;
    QRadioButton* autoEnabled_ = nullptr;
    QComboBox* delayList_ = nullptr;
};

namespace setup {
// A size typed into a field: the empty text is 0, otherwise digits with at most one ".", and
// the value must lie within [0, max].
std::optional<double> parseSizeField(std::string_view text, double max);
}  // namespace setup
