#pragma once
// The Setup tab: one tab control hosting the setting pages. There is no OK, Apply or Cancel:
// each page edits the configuration in place, and the main window writes it on its save paths.
//
// The program makes one setup dialog; other parts of the program reach its pages through
// instance() (GUI thread).
#include "setup/dialog_setting_production.h"
#include "ui/corvane_dialog.h"

class QTabWidget;
class TDialogSettingAutoHandler;
class TDialogSettingBinU3;
class TDialogSettingPartition;
class TDialogSettingPortMapping;
class TDialogSettingPreTest;
class TDialogSettingQcCheckItem;
class TDialogSettingVendor;
class TSettingPage;

class TDialogSetting : public TCorvaneDialog {
    Q_OBJECT
public:
    enum : int { kTabs = 1006 };
    // Tab indices.
    enum Tab : int {
        kProductionTab = 0,
        kVendorTab = 1,
        kPartitionTab = 2,
        kPortMappingTab = 3,
        kMiscTab = 4,
        kAutoHandlerTab = 5,
        kQcCheckItemTab = 6,
    };

    explicit TDialogSetting(QWidget* parent = nullptr);
    ~TDialogSetting() override;

    // The setup dialog of the program, or null (GUI thread).
    static TDialogSetting* instance();

    // Whether the "QC Check Item" tab is shown (default.ini [CONFIG_FILE] EnableQcInMp); set
    // before initDialog.
    void setQcCheckItemVisible(bool visible) { qcTabVisible_ = visible; }
    bool isQcCheckItemVisible() const { return qcTabVisible_; }
    // The form of the Production page (the quality-check program's own); set before initDialog.
    void setProductionForm(TDialogSettingProduction::Form form) { productionForm_ = form; }
    // Creates the tabs and the pages (once); the Vendor tab is the one shown first.
    void initDialog();
    // The tab texts again, then every page's refresh, the QC Check Item page last: its switch
    // decides the enabling of other pages.
    void refresh();
    void applyLanguage() override;

    QTabWidget* tabs() const { return tabs_; }
    TSettingPage* page(Tab tab) const;
    TDialogSettingProduction* production() const { return production_; }
    TDialogSettingVendor* vendor() const { return vendor_; }
    TDialogSettingPartition* partition() const { return partition_; }
    TDialogSettingPortMapping* portMapping() const { return portMapping_; }
    TDialogSettingBinU3* misc() const { return misc_; }
    TDialogSettingAutoHandler* autoHandler() const { return autoHandler_; }
    TDialogSettingQcCheckItem* qcCheckItem() const { return qcCheckItem_; }
    TDialogSettingPreTest* preTest() const { return preTest_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QTabWidget* tabs_ = nullptr;
    bool qcTabVisible_ = false;
    TDialogSettingProduction::Form productionForm_ = TDialogSettingProduction::Form::Production;
    bool initialised_ = false;
    TDialogSettingProduction* production_ = nullptr;
    TDialogSettingVendor* vendor_ = nullptr;
    TDialogSettingPartition* partition_ = nullptr;
    TDialogSettingPortMapping* portMapping_ = nullptr;
    TDialogSettingBinU3* misc_ = nullptr;
    TDialogSettingAutoHandler* autoHandler_ = nullptr;
    TDialogSettingQcCheckItem* qcCheckItem_ = nullptr;
    TDialogSettingPreTest* preTest_ = nullptr;
};
