#pragma once
// The QC Check Item page: section QC_Check_Item, whether the slots run the quality check
// within production ("Enable QC") and the items that check compares.
//
// "Enable QC" also greys settings of the Production, Vendor and Misc pages. Each of those
// pages keeps the switch as one flag in its own enabling rule, so whatever order the pages
// refresh in, the result is the same; the setup dialog refreshes this page last.
#include "setup/setting_page.h"

class TDialogSettingBinU3;
class TDialogSettingProduction;
class TDialogSettingVendor;

class TDialogSettingQcCheckItem : public TSettingPage {
    Q_OBJECT
public:
    enum : int {
        kEnableQc = 1347,
        kItemsGroup = 1336,
        kUsb3Speed = 1311,
        kPid = 1348,
        kVid = 1355,
        kVendorName = 1349,
        kProductName = 1350,
        kRevision = 1358,
        kInquiryManufacture = 1357,
        kInquiryProduct = 1356,
        kMpVersion = 1353,
        kFlashId = 1354,
        kFatInfo = 1310,
        kFatNote = 1344,
        kIsOpenCard = 1308,
        kSystemBlock = 1309,
        kCdromIso = 1312,
        kSBlock = 1351,
        kPBlock = 1352,
        kSystemNote = 1343,
    };

    explicit TDialogSettingQcCheckItem(QWidget* parent = nullptr);
    ~TDialogSettingQcCheckItem() override;

    // The pages whose settings "Enable QC" greys (any may be null).
    void setLinkedPages(TDialogSettingProduction* production, TDialogSettingVendor* vendor, TDialogSettingBinU3* misc);

    void OnEnableQc();
    // Enables or greys every check item and the two notes.
    void enableCheckItems(bool enable);

protected:
    void loadValues() override;

private:
    struct BoxKey;
    static const BoxKey kBoxes[16];

    TDialogSettingProduction* production_ = nullptr;
    TDialogSettingVendor* vendor_ = nullptr;
    TDialogSettingBinU3* misc_ = nullptr;
};
