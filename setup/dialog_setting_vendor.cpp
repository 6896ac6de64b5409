/*
 * Shows and edits the USB descriptor, inquiry and LED settings, writing a value to the
 * configuration when its edit loses focus or its list or box is used, with no separate save step.
 * A table drives the plain text fields, while the serial-number and LED controls have handlers of
 * their own. Text and counter writes are followed by a read-back, so those boxes show what the
 * configuration holds. The format comes from TDialogUsbSerialNo, which works on a copy that is
 * written back after OK. Other threads reach the page through showCurrentSn(), which posts to the
 * GUI thread and finds the page by currentPage.
 */
#include "setup/dialog_setting_vendor.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QVBoxLayout>

#include <limits>

#include "config/config_manager.h"
#include "setup/dialog_usb_serial_no.h"
#include "setup/setup_links.h"
#include "ui/hex_edit.h"
#include "ui/ui_text.h"
#include "ui/user_prompts.h"

namespace {

using Vendor = TCorvaneConfigVendor;
using Link = std::function<void(const std::string&)> TSetupLinks::*;

// Asked of the manager on each use, so the page keeps no reference of its own to the section.
TCorvaneConfigVendor& vendor() { return *TConfigManager::getInstance()->getVendor(); }
TCorvaneConfigLed& led() { return *TConfigManager::getInstance()->getLed(); }

// The page built last, for the static showCurrentSn(). A QPointer turns null when its page is
// destroyed, so a queued update cannot reach a deleted page.
QPointer<TDialogSettingVendor> currentPage;

// A text edit and its VENDOR key; the production page's panel follows the USB ids.
struct TextKey {
    int id;
    int labelId;
    unsigned textId;
    const char* builtIn;
    int maxLength;
    bool hex;
    // Member pointers, so one loop can build and load the text fields; a new plain text field
    // needs a row here, its ids in the header and a place in a layout.
    std::string (Vendor::*get)() const;
    void (Vendor::*set)(const std::string&);
    // Null for a field that no other panel follows; the focus handler tests for that before
    // calling.
    Link link;
};

// The focus handlers keep references to these rows, so the table must have static storage. The ids
// are limited to 4 hex digits, enough for a 16-bit USB id: FFFF is 65535.
const TextKey kTextKeys[] = {
    {TDialogSettingVendor::kVid, TDialogSettingVendor::kVidLabel, 1003, "VID", 4, true, &Vendor::getUsbVid,
     &Vendor::setUsbVid, &TSetupLinks::setVidText},
    {TDialogSettingVendor::kPid, TDialogSettingVendor::kPidLabel, 1004, "PID", 4, true, &Vendor::getUsbPid,
     &Vendor::setUsbPid, &TSetupLinks::setPidText},
    {TDialogSettingVendor::kManufacture, TDialogSettingVendor::kManufactureLabel, 1312, "Manufacture", 30, false,
     &Vendor::getUsbManufacture, &Vendor::setUsbManufacture, nullptr},
    {TDialogSettingVendor::kProduct, TDialogSettingVendor::kProductLabel, 1009, "Product", 30, false,
     &Vendor::getUsbProduct, &Vendor::setUsbProduct, nullptr},
    {TDialogSettingVendor::kInquiryVendor, TDialogSettingVendor::kInquiryVendorLabel, 1104, "Vendor", 8, false,
     &Vendor::getInquiryVendor, &Vendor::setInquiryVendor, nullptr},
    {TDialogSettingVendor::kInquiryProduct, TDialogSettingVendor::kInquiryProductLabel, 1009, "Product", 16, false,
     &Vendor::getInquiryProduct, &Vendor::setInquiryProduct, nullptr},
    {TDialogSettingVendor::kInquiryRevision, TDialogSettingVendor::kInquiryRevisionLabel, 1010, "Revision", 4,
     false, &Vendor::getInquiryRevision, &Vendor::setInquiryRevision, nullptr},
};

struct Entry {
    unsigned id;
    const char* builtIn;
};
// The position in this list is the number stored as the mode: "Fixed" is entry 2 and is saved as
// 2. Reordering the entries would change the meaning of saved configurations. The LED lists below
// follow the same rule.
const Entry kSnModeEntries[] = {{1307, "Auto Incremental"}, {1308, "Auto Decremental"}, {1309, "Fixed"}};
const Entry kLedIdleEntries[] = {{1604, "LED always on when idle"}, {1605, "LED always off when idle"}};
const Entry kLedFrequencyEntries[] = {
    {1600, "Flash very slowly"}, {1601, "Flash slowly"}, {1602, "Flash in medium"}, {1603, "Flash fast"}};

// Replaces the texts but keeps the selected position, so a language change does not alter the
// choice.
template <std::size_t N>
void fill(QComboBox* list, const Entry (&entries)[N]) {
    const QSignalBlocker blocker(list);
    const int selected = list->currentIndex();
    list->clear();
    for (const Entry& entry : entries) list->addItem(ui::languageText(entry.id, entry.builtIn));
    // Qt selects entry 0 when the first item enters an empty list. Setting the old index again
    // undoes that, also when it was -1 for no selection.
    list->setCurrentIndex(selected);
}

}  // namespace

TDialogSettingVendor::TDialogSettingVendor(QWidget* parent) : TSettingPage(parent) {
    auto* usbGroup = makeGroup(kUsbGroup, 1306, " USB Descriptor ");
    auto* inquiryGroup = makeGroup(kInquiryGroup, 1333, "Inquiry Information");
    auto* ledGroup = makeGroup(kLedGroup, 1013, "LED");

    // Creates edit, label and handler for each table row. The layouts further down fetch these
    // widgets by id, so this loop has to run before them.
    for (const TextKey& key : kTextKeys) {
        QWidget* parent = key.id == kInquiryVendor || key.id == kInquiryProduct || key.id == kInquiryRevision
                              ? inquiryGroup
                              : usbGroup;
        QLineEdit* edit = key.hex ? make<THexEdit>(key.id, parent) : make<QLineEdit>(key.id, parent);
        edit->setMaxLength(key.maxLength);
        makeLabel(key.labelId, key.textId, key.builtIn, parent);
        // The row is captured by reference, which holds because the table outlives the page; a
        // reference to a local copy would dangle.
        onFocusLost(edit, [this, edit, &key] {
            const std::string text = getText(edit);
            // The linked panel gets the text as typed, before the configuration takes it.
            if (key.link != nullptr) setup::callLink(setupLinks().*key.link, text);
            (vendor().*key.set)(text);
            // Reads the value back, so if the setter stored something other than the typed text,
            // the edit shows the stored form.
            showText(edit, (vendor().*key.get)());
        });
    }

    auto* snMode = make<QComboBox>(kSnMode, usbGroup);
    // activated is emitted for a choice by the user, not for setCurrentIndex(), so loading values
    // does not write them back to the configuration.
    connect(snMode, &QComboBox::activated, this, [this] { OnSnModeChange(); });
    auto* format = make<QLineEdit>(kFormat, usbGroup);
    // Display only: the text is composed in the format dialog, and updateEnabling() leaves this
    // edit out.
    format->setEnabled(false);
    auto* formatButton = make<QPushButton>(kFormatButton, usbGroup);
    formatButton->setIcon(style()->standardIcon(QStyle::SP_FileDialogDetailedView));
    formatButton->setToolTip(QStringLiteral("Serial number format"));
    formatButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(formatButton, &QPushButton::clicked, this, [this] { OnFormatButton(); });
    auto* current = make<QLineEdit>(kCurrent, usbGroup);
    current->setEnabled(false);
    // Lets digits or an empty text through; the upper limit is applied in OnCurrentDone().
    current->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d*")), current));
    onFocusLost(current, [this] { OnCurrentDone(); });
    auto* dailyReset = make<QCheckBox>(kDailyReset, usbGroup);
    dailyReset->setText(QStringLiteral("Daily Reset"));
    // clicked, unlike toggled, stays silent when the program sets the box, so loading does not
    // cause a write.
    connect(dailyReset, &QCheckBox::clicked, this, [dailyReset] { vendor().setUsbSnDailyReset(dailyReset->isChecked()); });

    auto* usbLayout = new QGridLayout(usbGroup);
    usbLayout->addWidget(item(kVidLabel), 0, 0);
    usbLayout->addWidget(item(kVid), 0, 1);
    usbLayout->addWidget(item(kPidLabel), 0, 2);
    usbLayout->addWidget(item(kPid), 0, 3);
    usbLayout->addWidget(makeLabel(kSnLabel, 1005, "SN", usbGroup), 1, 0);
    usbLayout->addWidget(snMode, 1, 1, 1, 3);
    usbLayout->addWidget(makeLabel(kFormatLabel, 1310, "Format", usbGroup), 2, 0);
    usbLayout->addWidget(format, 2, 1, 1, 2);
    usbLayout->addWidget(formatButton, 2, 3);
    usbLayout->addWidget(makeLabel(kCurrentLabel, 1334, "Current SN", usbGroup), 3, 0);
    usbLayout->addWidget(current, 3, 1, 1, 2);
    usbLayout->addWidget(dailyReset, 3, 3);
    usbLayout->addWidget(item(kManufactureLabel), 4, 0);
    usbLayout->addWidget(item(kManufacture), 4, 1, 1, 3);
    usbLayout->addWidget(item(kProductLabel), 5, 0);
    usbLayout->addWidget(item(kProduct), 5, 1, 1, 3);
    usbLayout->setColumnStretch(1, 1);
    usbLayout->setColumnStretch(3, 1);

    auto* inquiryLayout = new QGridLayout(inquiryGroup);
    const std::pair<int, const char*> hints[] = {
        {kInquiryVendor, "(Max: 8Bytes)"}, {kInquiryProduct, "(Max: 16Bytes)"}, {kInquiryRevision, "(n.mm)"}};
    const int labels[] = {kInquiryVendorLabel, kInquiryProductLabel, kInquiryRevisionLabel};
    for (int row = 0; row < 3; ++row) {
        inquiryLayout->addWidget(item(labels[row]), row, 0);
        inquiryLayout->addWidget(item(hints[row].first), row, 1);
        inquiryLayout->addWidget(new QLabel(QString::fromLatin1(hints[row].second), inquiryGroup), row, 2);
    }
    inquiryLayout->setColumnStretch(1, 1);

    auto* ledIdle = make<QComboBox>(kLedIdle, ledGroup);
    // The list index itself is the stored value: 0 for on when idle, 1 for off when idle.
    connect(ledIdle, &QComboBox::activated, this, [](int index) { led().setIdle(static_cast<std::uint16_t>(index)); });
    auto* ledFrequency = make<QComboBox>(kLedFrequency, ledGroup);
    // The frequency choice is stored through the LED section's strength value, 0 for very slow up
    // to 3 for fast; loadValues() reads the same value back.
    connect(ledFrequency, &QComboBox::activated, this,
            [](int index) { led().setStrength(static_cast<std::uint16_t>(index)); });
    auto* ledLayout = new QGridLayout(ledGroup);
    ledLayout->addWidget(makeLabel(kLedIdleLabel, 1325, "LED Idle", ledGroup), 0, 0);
    ledLayout->addWidget(ledIdle, 0, 1);
    ledLayout->addWidget(makeLabel(kLedFrequencyLabel, 1326, "LED Frequency", ledGroup), 1, 0);
    ledLayout->addWidget(ledFrequency, 1, 1);
    ledLayout->setColumnStretch(1, 1);

    auto* page = new QVBoxLayout(this);
    page->addWidget(usbGroup);
    auto* lower = new QHBoxLayout;
    lower->addWidget(inquiryGroup);
    lower->addWidget(ledGroup);
    page->addLayout(lower);
    page->addStretch();

    currentPage = this;
    // The entries must exist before values are loaded, since a saved mode is shown by selecting an
    // entry by index.
    fillLists();
    refresh();
}

TDialogSettingVendor::~TDialogSettingVendor() = default;

void TDialogSettingVendor::fillLists() {
    fill(itemAs<QComboBox>(kSnMode), kSnModeEntries);
    fill(itemAs<QComboBox>(kLedIdle), kLedIdleEntries);
    fill(itemAs<QComboBox>(kLedFrequency), kLedFrequencyEntries);
}

// The base class does not know the list entries, so they are filled again here in the new
// language.
void TDialogSettingVendor::applyLanguage() {
    TSettingPage::applyLanguage();
    fillLists();
}

// Copies the configuration into the widgets and then applies the QC flag again, so a refresh
// cannot undo the greying.
void TDialogSettingVendor::loadValues() {
    TCorvaneConfigVendor& values = vendor();
    for (const TextKey& key : kTextKeys) showText(itemAs<QLineEdit>(key.id), (values.*key.get)());
    showText(itemAs<QLineEdit>(kFormat), values.getUsbSnFormat());
    showCurrent();
    showChecked(itemAs<QCheckBox>(kDailyReset), values.getUsbSnDailyReset());
    showIndexOrValue(itemAs<QComboBox>(kSnMode), values.getUsbSnMode(), QString::number(values.getUsbSnMode()));
    showIndexOrValue(itemAs<QComboBox>(kLedIdle), led().getIdle(), QString::number(led().getIdle()));
    showIndexOrValue(itemAs<QComboBox>(kLedFrequency), led().getStrength(), QString::number(led().getStrength()));
    updateEnabling();
}

// Reads neither the page nor the configuration on the calling thread; it only queues the work on
// the application object. Without an application nothing is queued, and the answer is still 1.
int TDialogSettingVendor::showCurrentSn() {
    if (QCoreApplication::instance() != nullptr) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [] {
                // Tested when the queued call runs, not when it was posted, because the page may
                // have gone in between.
                if (currentPage) currentPage->showCurrent();
            },
            Qt::QueuedConnection);
    }
    return 1;
}

// Takes the number from the configuration and not from the edit, which is what lets callers use it
// to drop a refused entry.
void TDialogSettingVendor::showCurrent() {
    showText(itemAs<QLineEdit>(kCurrent), QString::number(vendor().getUsbSnCurrent()));
}

// Remembers the switch instead of just greying the controls, so that updateEnabling() gives the
// same result whenever it runs.
void TDialogSettingVendor::enableControls(bool enable) {
    qcBlocked_ = !enable;
    updateEnabling();
}

// The one place that applies the flag. Another condition for these controls belongs in this rule,
// or a later refresh would override it.
void TDialogSettingVendor::updateEnabling() {
    for (int id : {kSnMode, kFormatButton, kLedIdle, kLedFrequency, kDailyReset}) item(id)->setEnabled(!qcBlocked_);
}

// Passes the entry's text to the linked panel but stores its index: choosing "Auto Decremental"
// sends that text and saves 1.
void TDialogSettingVendor::OnSnModeChange() {
    auto* list = itemAs<QComboBox>(kSnMode);
    setup::callLink(setupLinks().setSerialNoText, getComboSelText(list));
    vendor().setUsbSnMode(static_cast<std::uint16_t>(list->currentIndex()));
    // A placeholder would show again if the list lost its selection, so it is removed once a real
    // entry is chosen.
    list->setPlaceholderText(QString());
    showCurrent();
}

// Accepts 0 to 2147483647, the range of the 32-bit counter. When the text gives no number, as with
// 2147483648, nothing is written and the last line restores the stored counter.
void TDialogSettingVendor::OnCurrentDone() {
    auto* edit = itemAs<QLineEdit>(kCurrent);
    if (auto value = setup::parseNumberField(getText(edit), 0, std::numeric_limits<std::int32_t>::max())) {
        vendor().setUsbSnCurrent(static_cast<std::int32_t>(*value));
        sayCounterNote();
    }
    showCurrent();
}

// Call it straight after setUsbSnCurrent(); an empty note means there is nothing to tell.
void TDialogSettingVendor::sayCounterNote() {
    // A counter its lock kept from being set stays as it was, said with the lock's holder.
    if (const std::string note = vendor().counterNote(); !note.empty())
        ui::userPrompts().messageBox("Current SN", note, ui::kMbOk | ui::kMbIconWarning);
}

void TDialogSettingVendor::OnFormatButton() {
    // A copy, kept unchanged while the dialog is open, so the counter can be compared with it
    // afterwards.
    const TSerialNoGenerator given = vendor().getSerialNoGenerator();
    TDialogUsbSerialNo dialog(this);
    dialog.setGenerator(given);
    // On Cancel the edited generator goes away with the dialog and the configuration stays as it
    // was.
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    const TSerialNoGenerator& chosen = dialog.getGenerator();
    vendor().setUsbSnFormat(chosen.getFormat());
    vendor().setUsbSnProductionLine(chosen.getProductionLine());
    // The counter is written (at once, under the serial-number lock) only when the operator
    // changed it: the value the dialog was given may be older than the file's by now.
    if (chosen.getCounter() != given.getCounter()) {
        // Given 100 and left at 100, the counter is not written, even if the slots have moved the
        // file on to 105; changed to 200, it is written as 200.
        vendor().setUsbSnCurrent(chosen.getCounter());
        sayCounterNote();
    }
    showText(itemAs<QLineEdit>(kFormat), vendor().getUsbSnFormat());
    showCurrent();
}
