/*
 * Edits the production settings in place: a control's handler writes the new value to the
 * PRODUCTION or OTHERS section, and the number fields then show the stored value again, so refused
 * input falls back to the last good one. Loading runs the other way and needs an order: the
 * flash-type list is built and the detect mode set before the chosen type is shown, because that
 * last step reads both. What may be edited is worked out in one place from the detect mode, the QC
 * block and the state of the boxes. A changed flash choice also calls the rescan link.
 */
#include "setup/dialog_setting_production.h"

#include "setup/production_check_form.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/run_settings.h"
#include "base/utilities.h"
#include "config/config_manager.h"
#include "controller/device_session.h"
#include "setup/setup_links.h"
#include "ui/auto_complete_edit.h"
#include "ui/dialog_password.h"
#include "ui/folder_dialog.h"
#include "ui/ui_text.h"

namespace {

// showFlashType finds a quantity by its exact text, so an entry must be the plain number.
constexpr const char* kQuantities[] = {"1", "2", "4", "8"};
// loadValues matches the stored delay against the start of these texts, so an entry must begin
// with its number.
constexpr const char* kDelays[] = {"1", "2", "3", "4", "5"};
// The largest test size the Production form accepts, in MB; the limit itself still passes.
constexpr double kMaxTestSizeMb = 1.0e9;

// The section is asked for at each use, so the page keeps no pointer to it and writes go straight
// to the configuration.
TCorvaneConfigProduction& production() { return *TConfigManager::getInstance()->getProduction(); }
TCorvaneConfigOthers& others() { return *TConfigManager::getInstance()->getOthers(); }

}  // namespace

namespace setup {

// Refuses a text instead of repairing it: " 12.5 " gives 12.5 and an empty text 0, while "1.2.3",
// "-1" and "1e5" give nothing. The caller then keeps the value it had.
std::optional<double> parseSizeField(std::string_view text, double max) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    int points = 0;
    for (char c : text) {
        if (c == '.') {
            ++points;
        } else if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    // A lone point has no digit to convert. "5." and ".5" do pass, since a single point may stand
    // at either end.
    if (points > 1 || text == ".") {
        return std::nullopt;
    }
    // The view need not end in a zero byte, so it is copied to a string before the conversion.
    const double value = text.empty() ? 0.0 : stringToDouble(std::string(text).c_str());
    // Digits alone do not bound the result: a very long row of them can exceed the limit or what a
    // double can hold.
    if (!std::isfinite(value) || value < 0.0 || value > max) {
        return std::nullopt;
    }
    return value;
}

}  // namespace setup

TDialogSettingProduction::TDialogSettingProduction(QWidget* parent, Form form)
    : TSettingPage(parent), form_(form), session_(std::make_unique<TDeviceSession>()) {
    const bool checkForm = form_ == Form::QualityCheck;
    // Flash group.
    auto* flashGroup = makeGroup(kFlashGroup, 1103, "Flash");
    // The position in these arrays is the FLASH_DETECT mode: 0 automatic, 1 by type, 2 by flash
    // ID. The control ids do not follow that order, so the modes must be taken from the index.
    const int radioIds[3] = {kAutoDetect, kFlashType, kFlashIdRadio};
    const unsigned radioTexts[3] = {1920, 1921, 1922};
    const char* radioBuiltIn[3] = {"Auto Detect", "Flash Type", "Flash ID"};
    for (int i = 0; i < 3; ++i) {
        flashRadios_[i] = make<QRadioButton>(radioIds[i], flashGroup);
        translate(flashRadios_[i], radioTexts[i], radioBuiltIn[i]);
        // The page checks the buttons itself: a mode it does not know checks none.
        flashRadios_[i]->setAutoExclusive(false);
        // The index is captured by value because the loop variable is gone when the click arrives.
        connect(flashRadios_[i], &QRadioButton::clicked, this, [this, i] { OnFlashDetectClicked(i); });
    }
    flashTypeList_ = make<QComboBox>(kFlashTypeList, flashGroup);
    // activated comes only from a choice of the user, so selecting an entry from code while
    // loading does not run the handler.
    connect(flashTypeList_, &QComboBox::activated, this, [this] { OnFlashTypeChange(); });
    flashIdEdit_ = make<TAutoCompleteEdit>(kFlashIdEdit, flashGroup);
    flashIdEdit_->createList();
    flashIdEdit_->setMode(16);
    onFocusLost(flashIdEdit_, [this] { OnFlashIdEditDone(); });
    auto* qcFlashIdLabel = makeLabel(kQcFlashIdLabel, 1923, "Flash ID", flashGroup);
    auto* qcFlashIdEdit = make<QLineEdit>(kQcFlashIdEdit, flashGroup);
    // The quality-check form leaves this edit empty, so it gets no handler there: losing the focus
    // would otherwise store the empty text over FLASH_ID.
    if (!checkForm) onFocusLost(qcFlashIdEdit, [this] { OnQcFlashIdDone(); });
    quantityList_ = make<QComboBox>(kQuantityList, flashGroup);
    for (const char* quantity : kQuantities) quantityList_->addItem(QString::fromLatin1(quantity));
    // Quantity and channel mode only show what the chosen flash type has; no handler stores them.
    quantityList_->setEnabled(false);
    // The order matters: showFlashType selects index channels - 1, so one channel is Byte Mode and
    // two are Word Mode.
    channelList_ = make<QComboBox>(kChannelList, flashGroup);
    channelList_->addItem(ui::languageText(1720, "Byte Mode"));
    channelList_->addItem(ui::languageText(1721, "Word Mode"));
    channelList_->setEnabled(false);

    auto* flashLayout = new QGridLayout(flashGroup);
    flashLayout->addWidget(flashRadios_[0], 0, 0);
    flashLayout->addWidget(flashRadios_[1], 1, 0);
    flashLayout->addWidget(flashTypeList_, 1, 1, 1, 3);
    flashLayout->addWidget(flashRadios_[2], 2, 0);
    flashLayout->addWidget(flashIdEdit_, 2, 1, 1, 3);
    flashLayout->addWidget(qcFlashIdLabel, 3, 0);
    flashLayout->addWidget(qcFlashIdEdit, 3, 1, 1, 3);
    flashLayout->addWidget(makeLabel(kQuantityLabel, 1900, "Quantity", flashGroup), 4, 0);
    flashLayout->addWidget(quantityList_, 4, 1);
    flashLayout->addWidget(makeLabel(kChannelLabel, 1304, "Channel Mode", flashGroup), 4, 2);
    flashLayout->addWidget(channelList_, 4, 3);
    flashLayout->setColumnStretch(1, 1);
    flashLayout->setColumnStretch(3, 1);

    // Read/write test group.
    auto* testGroup = makeGroup(kReadWriteGroup, 1930, "Read/Write Test");
    readWriteTest_ = make<QCheckBox>(kReadWriteTest, testGroup);
    if (checkForm)
        readWriteTest_->setText(QStringLiteral("Enable ReadWriteTest"));
    else
        translate(readWriteTest_, 1343, "Enable Read/Write Test");
    connect(readWriteTest_, &QCheckBox::clicked, this, [this] { OnReadWriteTestClicked(); });
    auto* segments = make<QLineEdit>(kSegments, testGroup);
    onFocusLost(segments, [this] { OnSegmentsDone(); });
    auto* testSize = make<QLineEdit>(kTestSize, testGroup);
    onFocusLost(testSize, [this] { OnTestSizeDone(); });
    auto* testLayout = new QGridLayout(testGroup);
    testLayout->addWidget(readWriteTest_, 0, 0, 1, 3);
    // The quality-check form keeps its labels' own ids and texts, all disabled.
    auto label = [&](int id, int checkId, unsigned textId, const char* builtIn) -> QLabel* {
        // These ids exist in the Production form only. The quality-check form makes its labels
        // under other ids, so code that looks a label up by id must know the form.
        if (!checkForm) return makeLabel(id, textId, builtIn, testGroup);
        auto* fixed = make<QLabel>(checkId, testGroup);
        fixed->setText(QString::fromLatin1(builtIn));
        fixed->setEnabled(false);
        return fixed;
    };
    testLayout->addWidget(label(kSegmentsLabel, setup::check_form::kSegmentsLabel, 1340, "Segments:"), 1, 0);
    testLayout->addWidget(segments, 1, 1);
    testLayout->addWidget(label(kTestSizeLabel, setup::check_form::kTestSizeLabel, 1341, "Total Test Size:"), 2, 0);
    testLayout->addWidget(testSize, 2, 1);
    testLayout->addWidget(label(kMbLabel, setup::check_form::kMbLabel, 1342, "MB"), 2, 2);

    // Auto production group.
    auto* autoGroup = makeGroup(kAutoGroup, 1202, "Auto Production");
    autoDisabled_ = make<QRadioButton>(kAutoDisabled, autoGroup);
    translate(autoDisabled_, 1810, "Disabled");
    autoEnabled_ = make<QRadioButton>(kAutoEnabled, autoGroup);
    translate(autoEnabled_, 1811, "Enabled");
    // Automatic production is switched on in the file only; the page can switch it off.
    autoEnabled_->setEnabled(false);
    for (QRadioButton* radio : {autoDisabled_, autoEnabled_}) {
        // Without the automatic exclusion a click on a checked button clears it, and both can be
        // clear. OnAutoProductionClicked therefore sets the two buttons itself after each click.
        radio->setAutoExclusive(false);
        connect(radio, &QRadioButton::clicked, this, [this, radio] { OnAutoProductionClicked(radio == autoEnabled_); });
    }
    delayList_ = make<QComboBox>(kDelayList, autoGroup);
    for (const char* delay : kDelays) delayList_->addItem(QString::fromLatin1(delay));
    connect(delayList_, &QComboBox::activated, this, [this] { OnDelayChange(); });
    auto* autoLayout = new QGridLayout(autoGroup);
    autoLayout->addWidget(makeLabel(kAutoLabel, 1202, "Auto Production", autoGroup), 0, 0, 1, 3);
    autoLayout->addWidget(autoDisabled_, 1, 0);
    autoLayout->addWidget(autoEnabled_, 1, 1);
    autoLayout->addWidget(makeLabel(kDelayLabel, 1951, "Delay", autoGroup), 2, 0);
    autoLayout->addWidget(delayList_, 2, 1);
    autoLayout->addWidget(makeLabel(kSecLabel, 1952, "sec.", autoGroup), 2, 2);

    // Other group.
    auto* otherGroup = makeGroup(kOtherGroup, 1106, "Other");
    auto* logPath = make<QLineEdit>(kLogPath, otherGroup);
    // The path changes through the folder dialog only, so no handler has to check a typed one.
    logPath->setReadOnly(true);
    auto* browse = make<QPushButton>(kBrowse, otherGroup);
    translate(browse, 1317, "Browse...");
    connect(browse, &QPushButton::clicked, this, [this] { OnBrowseLog(); });
    auto* password = make<QLineEdit>(kPassword, otherGroup);
    // The field holds a mask, not the password, so it must not be edited or read back.
    password->setReadOnly(true);
    password->setEchoMode(QLineEdit::Password);
    auto* change = make<QPushButton>(kChangePassword, otherGroup);
    translate(change, 1400, "Change");
    connect(change, &QPushButton::clicked, this, [this] { OnChangePassword(); });
    auto* otherLayout = new QGridLayout(otherGroup);
    otherLayout->addWidget(makeLabel(kLogLabel, 1332, "Log to", otherGroup), 0, 0);
    otherLayout->addWidget(logPath, 0, 1);
    otherLayout->addWidget(browse, 0, 2);
    otherLayout->addWidget(makeLabel(kPasswordLabel, 1324, "Password", otherGroup), 1, 0);
    otherLayout->addWidget(password, 1, 1);
    otherLayout->addWidget(change, 1, 2);
    otherLayout->setColumnStretch(1, 1);

    auto* lower = new QHBoxLayout;
    lower->addWidget(testGroup);
    lower->addWidget(autoGroup);
    auto* page = new QVBoxLayout(this);
    page->addWidget(flashGroup);
    page->addLayout(lower);
    page->addWidget(otherGroup);
    page->addStretch();

    // The first load comes last, when all controls exist: loadValues reaches them through the
    // member pointers and by id.
    refresh();
}

TDialogSettingProduction::~TDialogSettingProduction() = default;

// Touches no widget, so it also answers when no page exists.
bool TDialogSettingProduction::isReadWriteTestChecked() { return TRunSettings::instance().readWriteTest(); }

QStringList TDialogSettingProduction::flashTypes() const {
    QStringList types;
    for (int i = 0; i < flashTypeList_->count(); ++i) types << flashTypeList_->itemText(i);
    return types;
}

void TDialogSettingProduction::loadValues() {
    TCorvaneConfigProduction& values = production();
    buildFlashTypes();
    // The quality-check form skips this, and its edit stays empty.
    if (form_ == Form::Production) showText(itemAs<QLineEdit>(kQcFlashIdEdit), values.getFlashId());
    selectFlashDetect(values.getFlashDetect());
    showFlashType();

    const bool automatic = values.getAutoProduction() != 0;
    showChecked(autoDisabled_, !automatic);
    showChecked(autoEnabled_, automatic);
    // A stored delay of 3 selects index 2. A delay of 7 matches no entry, so the index stays -1
    // and the text "7" is passed on to be shown instead of a wrong choice.
    const QString delay = QString::number(values.getDelay());
    int delayIndex = -1;
    for (int i = 0; i < delayList_->count() && delayIndex < 0; ++i) {
        if (delayList_->itemText(i).startsWith(delay)) delayIndex = i;
    }
    showIndexOrValue(delayList_, delayIndex, delay);

    showText(itemAs<QLineEdit>(kLogPath), others().getLogPath());
    showPassword();
    showText(itemAs<QLineEdit>(kSegments), QString::number(values.getReadWriteTestPartition()));
    // The two forms write the size differently: whole megabytes through the check form's helper,
    // or one decimal as in "12.0".
    if (form_ == Form::QualityCheck)
        showText(itemAs<QLineEdit>(kTestSize), ui::fromUtf8(setup::check_form::readWriteTestForm(values).testSize));
    else
        showText(itemAs<QLineEdit>(kTestSize), ui::fromUtf8(formatFixed(values.getReadWriteTestTestSize(), 1)));
    showChecked(readWriteTest_, values.getEnableReadWriteTest() != 0);
    // The slot threads read the published value, not the box, so a load has to publish it too.
    TRunSettings::instance().setReadWriteTest(readWriteTest_->isChecked());
    // selectFlashDetect has already done this once, but before the boxes above had their loaded
    // state; the edits and delay controls that depend on them need this second pass.
    updateEnabling();
}

// Loading the lists is repeated only when the controller or a folder changed. showFlashType and
// selectedFlashType rely on the list and the session coming from the same build.
void TDialogSettingProduction::buildFlashTypes() {
    TCorvaneConfigProduction& values = production();
    const TCodeBaseEntry entry = config().getCodeBase()->getEntry(1);
    const std::uint32_t chipId = static_cast<std::uint32_t>(values.getDefaultFirmwareVersion());
    // Only the low eight bits count, so 258 becomes revision 2; the key is built from the reduced
    // value as well.
    const std::uint8_t revision = static_cast<std::uint8_t>(values.getDefaultHardwareVersion());
    // The separators keep neighbouring numbers apart: chip 12 with revision 3 and chip 1 with
    // revision 23 would otherwise both begin "123".
    const std::string key = std::to_string(chipId) + "|" + std::to_string(revision) + "|" +
                            entry.getFlashList() + "|" + entry.getCodeBank();
    // An empty list does not count as built, so a folder that gave nothing is tried again at the
    // next load even with the same key.
    if (key == builtFor_ && flashTypeList_->count() > 0) {
        return;
    }
    builtFor_ = key;
    // The session never opens a device: it only reads the lists of the configured controller.
    session_ = std::make_unique<TDeviceSession>();
    // The identity and both folders must be set before identify, which works from them in place of
    // a device.
    session_->setFlashDetectMode(1);
    session_->setCeCount(0);
    session_->setChipId(chipId);
    session_->setRevision(revision);
    session_->setFlashListFolder(entry.getFlashList());
    session_->setCodeBankFolder(entry.getCodeBank());
    session_->identify();

    QStringList parts;
    const TFlashListSelector* selector = session_->getFlashListSelector();
    for (int i = 0; i < selector->getItemCount(); ++i) {
        const QString part = ui::fromUtf8(selector->getItem(i)->getPartNumber());
        // A part number may occur in several items but is listed once. The comparison respects
        // case, so "ab1" and "AB1" would both stay, next to each other after the sort.
        if (!part.isEmpty() && !parts.contains(part)) parts << part;
    }
    std::sort(parts.begin(), parts.end(), [](const QString& a, const QString& b) {
        return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    });
    // Clearing and refilling changes the current index; the blocker keeps the list from signalling
    // these passing states.
    const QSignalBlocker blocker(flashTypeList_);
    flashTypeList_->clear();
    flashTypeList_->addItems(parts);
}

// Gives null when nothing is selected or the text is no known part number. The item comes from the
// current session, which buildFlashTypes may replace, so look it up again after a load instead of
// keeping the pointer.
const TFlashListItem* TDialogSettingProduction::selectedFlashType() const {
    if (flashTypeList_->currentIndex() < 0) {
        return nullptr;
    }
    const std::string part = ui::boundedText(flashTypeList_->currentText());
    const TFlashListSelector* selector = session_->getFlashListSelector();
    // Only an entry with exactly this part number: the selector would answer its first entry
    // for a part it does not hold.
    for (int i = 0; i < selector->getItemCount(); ++i) {
        if (selector->getItem(i)->getPartNumber() == part) return selector->getItem(i);
    }
    return nullptr;
}

// Shows DEFAULT_FLASH and what follows from it without storing anything. The list is set first
// because selectedFlashType reads its selection, and flashDetect_ must already hold the new mode.
void TDialogSettingProduction::showFlashType() {
    const QString stored = ui::fromUtf8(production().getDefaultFlash());
    // A stored text that is not in the list gives index -1 and is passed along, so the setting is
    // shown as it is and not replaced by another part.
    showIndexOrValue(flashTypeList_, flashTypeList_->findText(stored, Qt::MatchExactly), stored);
    const TFlashListItem* type = selectedFlashType();
    if (flashDetect_ == 2) {
        // In flash-id mode the edit holds DEFAULT_FLASH itself.
        showText(flashIdEdit_, stored);
    } else {
        // In the other modes the edit only shows the flash ID of the chosen type, or nothing
        // without one.
        showText(flashIdEdit_, type != nullptr ? ui::fromUtf8(type->getFlashId()) : QString());
    }
    if (type != nullptr) {
        // A count of 4 selects index 2. A count of 3 is not in the list, so -1 and the text "3"
        // are passed.
        const QString ces = QString::number(type->getCeCount());
        showIndexOrValue(quantityList_, quantityList_->findText(ces, Qt::MatchExactly), ces);
        const int channels = type->getChannelCount();
        // Two channels give index 1. Any number other than 1 or 2 gives -1 and its own text, which
        // keeps the index inside the two entries.
        showIndexOrValue(channelList_, channels == 1 || channels == 2 ? channels - 1 : -1,
                         QString::number(channels));
    } else {
        showIndexOrValue(quantityList_, -1, QString());
        showIndexOrValue(channelList_, -1, QString());
    }
}

// Changes the display only and does not write FLASH_DETECT, so a load can call it with the stored
// mode; storing is left to the click handler.
void TDialogSettingProduction::selectFlashDetect(int mode) {
    flashDetect_ = mode;
    for (int i = 0; i < 3; ++i) showChecked(flashRadios_[i], i == mode);
    updateEnabling();
}

void TDialogSettingProduction::enableControls(bool enable) {
    // The state is kept, not just applied, so a later load or click does not enable the greyed
    // controls again.
    qcBlocked_ = !enable;
    updateEnabling();
}

// Works out the state from scratch and can be called at any time. Call it after a change to
// qcBlocked_, flashDetect_ or one of the boxes, since nothing else brings the controls up to date.
void TDialogSettingProduction::updateEnabling() {
    const bool enable = !qcBlocked_;
    if (form_ == Form::QualityCheck) {
        flashTypeList_->setEnabled(flashDetect_ == 1);
        for (QWidget* w : {static_cast<QWidget*>(flashRadios_[0]), static_cast<QWidget*>(flashRadios_[1]),
                           static_cast<QWidget*>(flashRadios_[2]), static_cast<QWidget*>(flashIdEdit_),
                           static_cast<QWidget*>(autoDisabled_), item(kBrowse), item(kChangePassword)})
            w->setEnabled(enable);
        for (int id : {kQcFlashIdLabel, kQcFlashIdEdit}) item(id)->setEnabled(false);
        readWriteTest_->setEnabled(false);
        // The test's edits follow the file's setting; greyed while QC greys the page.
        for (int id : {kSegments, kTestSize}) item(id)->setEnabled(enable && readWriteTest_->isChecked());
        for (int id : {kDelayLabel, kDelayList, kSecLabel}) item(id)->setEnabled(autoEnabled_->isChecked());
        // The code below must not run for the quality-check form: it looks up the Production
        // labels by id, which that form does not create.
        return;
    }
    flashTypeList_->setEnabled(flashDetect_ == 1);
    // Typing is allowed in mode 2 only, where the edit holds the setting itself.
    flashIdEdit_->setEnabled(enable && flashDetect_ == 2);
    flashRadios_[0]->setEnabled(enable);
    flashRadios_[1]->setEnabled(enable);
    // "Flash ID" is chosen in the file only.
    flashRadios_[2]->setEnabled(false);
    for (int id : {kQcFlashIdLabel, kQcFlashIdEdit}) {
        item(id)->setVisible(qcBlocked_);
        item(id)->setEnabled(qcBlocked_);
    }
    for (int id : {kSegmentsLabel, kTestSizeLabel, kMbLabel}) item(id)->setEnabled(enable);
    readWriteTest_->setEnabled(enable);
    item(kSegments)->setEnabled(enable && readWriteTest_->isChecked());
    item(kTestSize)->setEnabled(enable && readWriteTest_->isChecked());
    autoDisabled_->setEnabled(enable);
    // The delay matters only with automatic production on, so these follow the Enabled button and
    // not the QC block.
    for (int id : {kDelayLabel, kDelayList, kSecLabel}) item(id)->setEnabled(autoEnabled_->isChecked());
    item(kBrowse)->setEnabled(enable);
    item(kChangePassword)->setEnabled(enable);
}

void TDialogSettingProduction::OnFlashDetectClicked(int mode) {
    // Runs even when the mode is unchanged: the click may have cleared the checked button, and
    // this checks it again.
    selectFlashDetect(mode);
    if (mode != production().getFlashDetect()) {
        // The mode is stored before the link is called, so a rescan finds the new one. An
        // unchanged mode causes no rescan.
        production().setFlashDetect(mode);
        showFlashType();
        setup::callLink(setupLinks().rescanSlots);
    }
}

void TDialogSettingProduction::OnFlashTypeChange() {
    const TFlashListItem* type = selectedFlashType();
    if (type == nullptr) {
        return;
    }
    // A copy, because the part number is still needed after the setting and the selector have been
    // changed.
    const std::string part = type->getPartNumber();
    if (part != production().getDefaultFlash()) {
        production().setDefaultFlash(part);
        session_->getFlashListSelector()->setFlashId(part);
        showFlashType();
        setup::callLink(setupLinks().rescanSlots);
    } else {
        // Choosing the same part again needs no rescan, but the dependent fields are brought back
        // in line with it.
        showFlashType();
    }
}

void TDialogSettingProduction::OnFlashIdEditDone() {
    // In the other modes the edit shows the flash ID of a type; storing that here would overwrite
    // the part number in DEFAULT_FLASH.
    if (!flashIdEdit_->isEnabled()) {
        return;
    }
    const std::string text = getText(flashIdEdit_);
    if (text != production().getDefaultFlash()) {
        production().setDefaultFlash(text);
        showFlashType();
        setup::callLink(setupLinks().rescanSlots);
    }
}

void TDialogSettingProduction::OnQcFlashIdDone() {
    production().setFlashId(getText(item(kQcFlashIdEdit)));
}

void TDialogSettingProduction::OnReadWriteTestClicked() {
    const bool on = readWriteTest_->isChecked();
    production().setEnableReadWriteTest(on ? 1 : 0);
    // Published at once, so a run started after the click follows the box without a reload.
    TRunSettings::instance().setReadWriteTest(on);
    updateEnabling();
}

void TDialogSettingProduction::OnSegmentsDone() {
    auto* edit = itemAs<QLineEdit>(kSegments);
    // The upper limit is the largest 32-bit value, which makes the cast below lossless.
    if (auto value = setup::parseNumberField(getText(edit), 0, std::numeric_limits<std::int32_t>::max())) {
        production().setReadWriteTestPartition(static_cast<std::int32_t>(*value));
    }
    // Runs for refused input too, replacing it with the stored number.
    showText(edit, QString::number(production().getReadWriteTestPartition()));
}

void TDialogSettingProduction::OnTestSizeDone() {
    auto* edit = itemAs<QLineEdit>(kTestSize);
    if (form_ == Form::QualityCheck) {
        // The helper parses and stores the text for this form; the field then shows what was
        // stored.
        setup::check_form::storeTestSize(production(), getText(edit));
        showText(edit, ui::fromUtf8(setup::check_form::readWriteTestForm(production()).testSize));
        return;
    }
    // Typing 12.34 stores 12.3 and shows "12.3"; an empty field stores 0, and "abc" leaves the old
    // size in place.
    if (auto value = setup::parseSizeField(getText(edit), kMaxTestSizeMb)) {
        // The file keeps one decimal: store what a reload will give.
        production().setReadWriteTestTestSize(stringToDouble(formatFixed(*value, 1).c_str()));
    }
    showText(edit, ui::fromUtf8(formatFixed(production().getReadWriteTestTestSize(), 1)));
}

// As the Enabled button is greyed, a user's click arrives here with false. Once off, automatic
// production cannot be switched on again from the page.
void TDialogSettingProduction::OnAutoProductionClicked(bool automatic) {
    showChecked(autoDisabled_, !automatic);
    showChecked(autoEnabled_, automatic);
    production().setAutoProduction(automatic ? 1 : 0);
    updateEnabling();
}

void TDialogSettingProduction::OnDelayChange() {
    // A text that is no number from 0 to 5 leaves the stored delay as it was.
    if (auto value = setup::parseNumberField(getComboSelText(delayList_), 0, 5)) {
        production().setDelay(static_cast<std::int32_t>(*value));
    }
}

void TDialogSettingProduction::OnBrowseLog() {
    TFolderDialog picker(ui::boundedText(ui::languageText(1770, "Select Log file path")),
                         getText(item(kLogPath)).c_str(), this,
                         ui::kBifReturnOnlyFsDirs | ui::kBifEditBox | ui::kBifNewDialogStyle);
    // Cancelling leaves both the setting and the field alone.
    if (picker.DoModal() == ui::kIdOk) {
        others().setLogPath(picker.getFolderPath());
        showText(itemAs<QLineEdit>(kLogPath), others().getLogPath());
    }
}

void TDialogSettingProduction::OnChangePassword() {
    TDialogPassword dialog(this);
    dialog.setMode(TDialogPassword::kModeChange);
    if (dialog.exec() == QDialog::Accepted) {
        // The section keeps only a hash of the text; an empty text clears the password.
        others().setPassword(dialog.getPassword());
        showPassword();
    }
}

// Shows only whether a password is set; the mask has the same length for any password.
void TDialogSettingProduction::showPassword() {
    showText(itemAs<QLineEdit>(kPassword),
             QString::fromLatin1(others().getPassword().empty() ? "" : kPasswordMask));
}
