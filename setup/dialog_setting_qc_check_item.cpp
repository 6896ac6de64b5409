/*
 * Ties the QC check items to their settings through one table, which drives the creation, loading
 * and enabling of the boxes. A click on a visible item writes its key at once. The enable box does
 * more: it stores its own state, greys or frees the items, and passes the opposite state to the
 * linked pages, so that production options are blocked while QC is on. Loading ends in the same
 * routine, which keeps the pages in step after a reload.
 */
#include "setup/dialog_setting_qc_check_item.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

#include "config/config_manager.h"
#include "setup/dialog_setting_bin_u3.h"
#include "setup/dialog_setting_production.h"
#include "setup/dialog_setting_vendor.h"

namespace {
using Qc = TCorvaneConfigQcCheckItem;
// Returns the section itself, not a copy, so the setters called through it change the
// configuration directly.
TCorvaneConfigQcCheckItem& qc() { return *TConfigManager::getInstance()->getQcCheckItem(); }
}  // namespace

// One check item and its key (1 checked, 0 clear). Hidden items show their key and are never
// changed: their keys keep the values of the file.
struct TDialogSettingQcCheckItem::BoxKey {
    // Also the way back to the box: loading and enabling find it by this id, so it must be unique
    // on the page.
    int id;
    unsigned textId;
    const char* builtIn;
    // Member pointers let one loop serve all the keys; they are called on the section as
    // (qc().*key.get)().
    std::int32_t (Qc::*get)() const;
    void (Qc::*set)(std::int32_t);
    // A hidden item gets no click handler and no place in the layout, but its box exists, so the
    // loops over the table need no exception.
    bool hidden;
};

// In the order the items are loaded.
const TDialogSettingQcCheckItem::BoxKey TDialogSettingQcCheckItem::kBoxes[16] = {
    {kIsOpenCard, 2016, "Check IsOpenCard", &Qc::getIsOpenCard, &Qc::setIsOpenCard, true},
    {kSystemBlock, 2017, "Check System Block", &Qc::getSystemBlock, &Qc::setSystemBlock, true},
    {kFatInfo, 2018, "Check FAT Info", &Qc::getCheckFatInfo, &Qc::setCheckFatInfo, false},
    {kUsb3Speed, 2019, "Check USB3.0 Speed", &Qc::getCheckUsb3Speed, &Qc::setCheckUsb3Speed, false},
    {kCdromIso, 2020, "Check CDROM ISO", &Qc::getCdromIsoFunction, &Qc::setCdromIsoFunction, true},
    {kPid, 2021, "Check PID", &Qc::getCheckPid, &Qc::setCheckPid, false},
    {kVid, 2028, "Check VID", &Qc::getCheckVid, &Qc::setCheckVid, false},
    {kVendorName, 2022, "Check Vendor Name", &Qc::getCheckVendorName, &Qc::setCheckVendorName, false},
    {kRevision, 2031, "Check Revision", &Qc::getCheckRevision, &Qc::setCheckRevision, false},
    {kProductName, 2023, "Check Product Name", &Qc::getCheckProductName, &Qc::setCheckProductName, false},
    {kInquiryManufacture, 2029, "Check Inquiry Manufacture", &Qc::getCheckInquiryManufacture,
     &Qc::setCheckInquiryManufacture, false},
    {kInquiryProduct, 2030, "Check Inquiry Product", &Qc::getCheckInquiryProduct, &Qc::setCheckInquiryProduct, false},
    {kSBlock, 2024, "Check S Block", &Qc::getCheckSBlock, &Qc::setCheckSBlock, true},
    {kPBlock, 2025, "Check P Block", &Qc::getCheckPBlock, &Qc::setCheckPBlock, true},
    {kMpVersion, 2026, "Check Pressline Version", &Qc::getCheckMpVersion, &Qc::setCheckMpVersion, false},
    {kFlashId, 2027, "Check Flash ID", &Qc::getCheckFlashId, &Qc::setCheckFlashId, false},
};

TDialogSettingQcCheckItem::TDialogSettingQcCheckItem(QWidget* parent) : TSettingPage(parent) {
    auto* enable = make<QCheckBox>(kEnableQc);
    translate(enable, 2014, "Enable QC");
    connect(enable, &QCheckBox::clicked, this, [this] { OnEnableQc(); });
    auto* group = makeGroup(kItemsGroup, 2015, "QC Check Items:");
    auto* layout = new QGridLayout(group);
    // The visible items in two columns, in the order of the form.
    const int shown[] = {kUsb3Speed, kPid, kVid, kVendorName, kProductName, kRevision,
                         kInquiryManufacture, kInquiryProduct, kMpVersion, kFlashId, kFatInfo};
    // Creates the boxes in table order; their places are given afterwards, since the form shows
    // them in another order.
    for (const BoxKey& key : kBoxes) {
        auto* box = make<QCheckBox>(key.id, group);
        translate(box, key.textId, key.builtIn);
        box->setVisible(!key.hidden);
        if (!key.hidden) {
            // The reference to the table entry stays valid after the loop because the table is
            // static. The box pointer is a loop variable and is captured by value.
            connect(box, &QCheckBox::clicked, this, [box, &key] { (qc().*key.set)(box->isChecked() ? 1 : 0); });
        }
    }
    int row = 0;
    for (int id : shown) {
        // row counts items, not grid rows: item 4 goes to row 2, column 0, and item 5 beside it.
        layout->addWidget(item(id), row / 2, row % 2);
        ++row;
    }
    auto* fatNote = makeFixedLabel(kFatNote, "(Check LUN0 / LUN1, if you have to do pre-copy will also check )", group);
    // After the 11 items row is 11, so the note lands in grid row 6, just below the last item in
    // row 5.
    layout->addWidget(fatNote, row / 2 + 1, 0, 1, 2);
    auto* systemNote = makeFixedLabel(kSystemNote, "(Check all system block, include usb information and Lun status...)", group);
    // Kept although hidden, because enableCheckItems looks it up by id.
    systemNote->hide();
    auto* page = new QVBoxLayout(this);
    page->addWidget(enable);
    page->addWidget(group);
    page->addStretch();
    refresh();
}

TDialogSettingQcCheckItem::~TDialogSettingQcCheckItem() = default;

// Only stores the pointers, and a page may be null. The pages learn the QC state at the next load
// or click on the enable box, not here.
void TDialogSettingQcCheckItem::setLinkedPages(TDialogSettingProduction* production, TDialogSettingVendor* vendor,
                                               TDialogSettingBinU3* misc) {
    production_ = production;
    vendor_ = vendor;
    misc_ = misc;
}

void TDialogSettingQcCheckItem::loadValues() {
    showChecked(itemAs<QCheckBox>(kEnableQc), qc().getEnableQc() != 0);
    for (const BoxKey& key : kBoxes) showChecked(itemAs<QCheckBox>(key.id), (qc().*key.get)() != 0);
    // The enable box must already show the loaded state, because this routine reads the box and
    // not the setting.
    OnEnableQc();
}

void TDialogSettingQcCheckItem::OnEnableQc() {
    const bool on = itemAs<QCheckBox>(kEnableQc)->isChecked();
    // Any nonzero value from the file is written back as 1.
    qc().setEnableQc(on ? 1 : 0);
    // The linked pages get the opposite state: with QC on they are told to disable their controls.
    if (misc_ != nullptr) misc_->enableMpOption(!on);
    if (production_ != nullptr) production_->enableControls(!on);
    if (vendor_ != nullptr) vendor_->enableControls(!on);
    enableCheckItems(on);
}

void TDialogSettingQcCheckItem::enableCheckItems(bool enable) {
    // Hidden boxes are included, so the whole table has one state before the exception below.
    for (const BoxKey& key : kBoxes) item(key.id)->setEnabled(enable);
    item(kFatNote)->setEnabled(enable);
    item(kSystemNote)->setEnabled(enable);
    // Opening the card is always checked once the file asks for it.
    if (qc().getIsOpenCard() != 0) item(kIsOpenCard)->setEnabled(false);
}
