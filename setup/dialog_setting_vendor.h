#pragma once
// The Vendor page: what a produced device reports about itself and how it numbers itself
// (section VENDOR: USB ids and strings, serial-number mode, format, counter and daily reset,
// inquiry strings) and the LED behaviour (section LED). The format is composed in the
// serial-number format dialog.
#include <string>

#include "setup/setting_page.h"

class QComboBox;

class TDialogSettingVendor : public TSettingPage {
    Q_OBJECT
public:
    enum : int {
        kUsbGroup = 1012,
        kVidLabel = 1005,
        kVid = 1039,
        kPidLabel = 1008,
        kPid = 1040,
        kSnLabel = 1010,
        kSnMode = 1041,
        kFormatLabel = 1015,
        kFormat = 1042,
        kFormatButton = 1305,
        kCurrentLabel = 1017,
        kCurrent = 1043,
        kDailyReset = 1038,
        kManufactureLabel = 1019,
        kManufacture = 1044,
        kProductLabel = 1021,
        kProduct = 1045,
        kInquiryGroup = 1028,
        kInquiryVendorLabel = 1046,
        kInquiryVendor = 1047,
        kInquiryProductLabel = 1023,
        kInquiryProduct = 1048,
        kInquiryRevisionLabel = 1026,
        kInquiryRevision = 1050,
        kLedGroup = 1032,
        kLedIdleLabel = 1070,
        kLedIdle = 1072,
        kLedFrequencyLabel = 1073,
        kLedFrequency = 1076,
    };

    explicit TDialogSettingVendor(QWidget* parent = nullptr);
    ~TDialogSettingVendor() override;

    // Shows USB_SN_CURRENT in the Current SN box. Safe from any thread (the slots call it after
    // each serial-number update): the box changes on the GUI thread. Answers 1.
    static int showCurrentSn();
    // The QC Check Item page passes false while QC within production is on: the serial-number
    // mode, format button, Daily Reset and LED lists are greyed.
    void enableControls(bool enable);

    // The format dialog (the format button), run modally.
    void OnFormatButton();

protected:
    void loadValues() override;
    void applyLanguage() override;

private:
    void fillLists();
    void OnSnModeChange();
    void OnCurrentDone();
    void showCurrent();
    void sayCounterNote();
    void updateEnabling();

    bool qcBlocked_ = false;
};
