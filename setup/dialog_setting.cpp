/*
 * Builds the setting pages once, on the first show or refresh, and puts them under a tab control.
 * The constructor makes just the empty tab control, which leaves time to choose the Production
 * form and the QC tab's visibility before initDialog reads them. Two pages can exist without a
 * tab, yet they are refreshed with the others because their state still counts. Tab texts, page
 * array and Tab enum are tied together by position alone.
 */
#include "setup/dialog_setting.h"

#include <QPointer>
#include <QTabWidget>
#include <QVBoxLayout>

#include "setup/dialog_setting_auto_handler.h"
#include "setup/dialog_setting_bin_u3.h"
#include "setup/dialog_setting_partition.h"
#include "setup/dialog_setting_port_mapping.h"
#include "setup/dialog_setting_pre_test.h"
#include "setup/dialog_setting_production.h"
#include "setup/dialog_setting_qc_check_item.h"
#include "setup/dialog_setting_vendor.h"
#include "ui/gui_thread.h"
#include "ui/ui_text.h"

namespace {

// A QPointer turns null by itself when the dialog is destroyed, so instance() does not hand out a
// dangling pointer.
QPointer<TDialogSetting> currentSetup;

struct TabText {
    unsigned id;
    const char* builtIn;
};
// The position is the tab index, not the text id: entry 4 is "Misc" with id 1983, matching
// kMiscTab and pages[4] in initDialog. Reorder all three together.
constexpr TabText kTabTexts[] = {
    {1101, "Production"}, {1104, "Vendor"},       {1105, "Partition"},     {1630, "Port Mapping"},
    {1983, "Misc"},       {1953, "Auto Handler"}, {1984, "QC Check Item"},
};

}  // namespace

TDialogSetting::TDialogSetting(QWidget* parent) : TCorvaneDialog(parent) {
    // Drops the dialog's window flag, so it is laid out inside its parent instead of opening as a
    // window of its own.
    setWindowFlags(Qt::Widget);
    tabs_ = new QTabWidget(this);
    setControlId(tabs_, kTabs);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tabs_);
    currentSetup = this;
}

TDialogSetting::~TDialogSetting() = default;

TDialogSetting* TDialogSetting::instance() {
    CORVANE_CHECK_GUI_THREAD();
    return currentSetup;
}

void TDialogSetting::initDialog() {
    CORVANE_CHECK_GUI_THREAD();
    if (initialised_) {
        return;
    }
    // Set before the pages are made, so a nested call during their construction returns at once
    // instead of building a second set.
    initialised_ = true;
    production_ = new TDialogSettingProduction(this, productionForm_);
    vendor_ = new TDialogSettingVendor(this);
    partition_ = new TDialogSettingPartition(this);
    portMapping_ = new TDialogSettingPortMapping(this);
    misc_ = new TDialogSettingBinU3(this);
    autoHandler_ = new TDialogSettingAutoHandler(this);
    // Created (and refreshed) whether or not its tab is shown: a stored "Enable QC" greys
    // settings of other pages either way.
    qcCheckItem_ = new TDialogSettingQcCheckItem(this);
    // The links come before the refresh, which needs the other pages in order to grey their
    // settings.
    qcCheckItem_->setLinkedPages(production_, vendor_, misc_);
    qcCheckItem_->refresh();
    // The PreTest page never gets a tab: it only holds the pre-test counters.
    preTest_ = new TDialogSettingPreTest(this);
    preTest_->hide();

    TSettingPage* pages[] = {production_, vendor_, partition_, portMapping_, misc_, autoHandler_, qcCheckItem_};
    // The QC page is last in the array, so leaving it out gives six tabs and keeps indices 0 to 5
    // unchanged.
    const int tabCount = qcTabVisible_ ? 7 : 6;
    for (int i = 0; i < tabCount; ++i) {
        tabs_->addTab(pages[i], ui::languageText(kTabTexts[i].id, kTabTexts[i].builtIn));
    }
    if (!qcTabVisible_) {
        // Created and refreshed, but never shown.
        qcCheckItem_->hide();
    }
    tabs_->setCurrentIndex(kVendorTab);
}

// Null before initDialog has run. The QC page is returned even when it has no tab, so a result is
// not proof that the index exists in the tab control.
TSettingPage* TDialogSetting::page(Tab tab) const {
    switch (tab) {
    case kProductionTab: return production_;
    case kVendorTab: return vendor_;
    case kPartitionTab: return partition_;
    case kPortMappingTab: return portMapping_;
    case kMiscTab: return misc_;
    case kAutoHandlerTab: return autoHandler_;
    case kQcCheckItemTab: return qcCheckItem_;
    }
    return nullptr;
}

void TDialogSetting::applyLanguage() {
    // Bounded by the tabs really present: none before initDialog, then six or seven.
    for (int i = 0; i < tabs_->count() && i < static_cast<int>(std::size(kTabTexts)); ++i) {
        tabs_->setTabText(i, ui::languageText(kTabTexts[i].id, kTabTexts[i].builtIn));
    }
}

void TDialogSetting::refresh() {
    CORVANE_CHECK_GUI_THREAD();
    initDialog();
    applyLanguage();
    // Not the tab order: the tabless pre-test page is included, and the QC page must stay at the
    // end so that its greying is not undone by a later page.
    TSettingPage* order[] = {production_, vendor_, partition_, portMapping_, autoHandler_, misc_, preTest_, qcCheckItem_};
    for (TSettingPage* page : order) page->refresh();
}

void TDialogSetting::showEvent(QShowEvent* event) {
    // The pages must exist before the base class handles the event, as a show may come before any
    // refresh.
    initDialog();
    TCorvaneDialog::showEvent(event);
}
