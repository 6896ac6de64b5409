/*
 * Drives a settings page from two tables that pair a control id with a getter and a setter of the
 * BIN_MP section, so the same loops create, load and store the check boxes and the number edits.
 * User input goes straight into the section object through section(). loadSettings copies the
 * section into the controls and ends in OnMpOptionChange, which publishes the list index to
 * TRunSettings. That handler, a box click and the QC switch all end in updateEnabling, which works
 * out greying and visibility from the controls themselves, so the controls must be filled before
 * it runs.
 */
#include "setup/dialog_setting_bin_u3.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>

#include <limits>

#include "base/run_settings.h"
#include "config/config_manager.h"
#include "ui/ui_text.h"

// One check box and its BIN_MP key (1 checked, 0 clear).
struct TDialogSettingBinU3::BoxKey {
    int id;
    const char* caption;
    // Member pointers let one handler serve every row; they are called as (bin.*key.get)() on the
    // section.
    std::int32_t (TCorvaneConfigMpBin::*get)() const;
    void (TCorvaneConfigMpBin::*set)(std::int32_t);
};

// One number edit and its BIN_MP key; typed values outside [0, max] are refused.
struct TDialogSettingBinU3::EditKey {
    int id;
    int maxLength;  // 0: no limit
    // Wider than the stored type, so a typed number can be compared before it is narrowed. Each
    // max has to fit std::int32_t, because OnEditDone casts an accepted value to that.
    std::int64_t max;
    std::int32_t (TCorvaneConfigMpBin::*get)() const;
    void (TCorvaneConfigMpBin::*set)(std::int32_t);
};

using Bin = TCorvaneConfigMpBin;

// In the order the boxes are loaded.
const TDialogSettingBinU3::BoxKey TDialogSettingBinU3::kBoxes[11] = {
    {kPwdSilo, "Enable Password Silo", &Bin::getPwdSilo, &Bin::setPwdSilo},
    {kEnableCapacity, "Enable Fixed Capacity:", &Bin::getEnCap, &Bin::setEnCap},
    {kReproduction, "Allow ReProduction", &Bin::getReproduction, &Bin::setReproduction},
    {kWriteMbr, "Write MBR", &Bin::getEnableMbr, &Bin::setEnableMbr},
    {kEnableSsc, "Enable SSC", &Bin::getEnableSsc, &Bin::setEnableSsc},
    {kDisableU1U2, "Disable U1/U2", &Bin::getDisableU1U2, &Bin::setDisableU1U2},
    {kEnablePreSort, "Enable PreSort", &Bin::getEnablePreSort, &Bin::setEnablePreSort},
    {kCheckU3Speed, "QC: Check U3 Speed", &Bin::getEnableQcU3, &Bin::setEnableQcU3},
    {kEnableWp, "Enable WP Function", &Bin::getEnableWp, &Bin::setEnableWp},
    {kCluster32K, "Fixed 32K Cluster", &Bin::getCluster32K, &Bin::setCluster32K},
    {kDdrCheck, "Check DDR Function ", &Bin::getDdrCheck, &Bin::setDdrCheck},
};

// The length limits go with the maxima: two characters reach 99 and three reach 999. The power
// edits have no length limit and rely on max alone, so 2147483647 is taken and 2147483648 is
// refused.
const TDialogSettingBinU3::EditKey TDialogSettingBinU3::kEdits[5] = {
    {kCapacityPercent, 2, 99, &Bin::getCapCrt, &Bin::setCapCrt},
    {kEccCriteria, 2, 99, &Bin::getSortingEcc, &Bin::setSortingEcc},
    {kPreSortBlocks, 3, 999, &Bin::getPreSortBlocks, &Bin::setPreSortBlocks},
    {kU2Power, 0, std::numeric_limits<std::int32_t>::max(), &Bin::getU2Power, &Bin::setU2Power},
    {kU3Power, 0, std::numeric_limits<std::int32_t>::max(), &Bin::getU3Power, &Bin::setU3Power},
};

namespace {
// Has to equal the last entry of kMpOptions letter for letter, since updateEnabling compares the
// selected text with it.
constexpr const char* kSortingOption = "Sorting";
// Both the button captions and the values stored as the MP type, in the order of mpTypes_.
// Changing a text here would leave sections that hold the old one with no button checked.
const char* const kMpTypeTexts[3] = {"Normal", "Bin", "ROM Patch"};
}  // namespace

TDialogSettingBinU3::TDialogSettingBinU3(QWidget* parent) : TSettingPage(parent) {
    auto* mpGroup = make<QGroupBox>(kMpGroup);
    mpGroup->setTitle(QStringLiteral("MP Option"));
    auto* usbGroup = make<QGroupBox>(kUsbGroup);
    usbGroup->setTitle(QStringLiteral("USB Info"));
    sortingGroup_ = make<QGroupBox>(kSortingGroup);
    sortingGroup_->setTitle(QStringLiteral("Sorting Option"));

    mpOptionList_ = make<QComboBox>(kMpOptionList, mpGroup);
    for (const char* option : kMpOptions) mpOptionList_->addItem(QString::fromLatin1(option));
    // activated reports a user's choice, not a change made by code, which is why loadSettings
    // calls OnMpOptionChange itself.
    connect(mpOptionList_, &QComboBox::activated, this, [this] { OnMpOptionChange(); });

    patternList_ = make<QComboBox>(kPatternList, sortingGroup_);
    for (const char* pattern : kPatterns) patternList_->addItem(QString::fromLatin1(pattern));
    // The pattern is stored as its index, so the order of kPatterns is part of the stored value.
    connect(patternList_, &QComboBox::activated, this,
            [](int index) { section().setSortingPattern(index); });

    const int typeIds[3] = {kMpTypeNormal, kMpTypeBin, kMpTypeRomPatch};
    for (int i = 0; i < 3; ++i) {
        mpTypes_[i] = make<QRadioButton>(typeIds[i], mpGroup);
        mpTypes_[i]->setText(QString::fromLatin1(kMpTypeTexts[i]));
        // The page sets the three itself: a stored type that is none of them checks none.
        mpTypes_[i]->setAutoExclusive(false);
        connect(mpTypes_[i], &QRadioButton::clicked, this, [this, i] { OnMpTypeClicked(i); });
    }
    // These two buttons cannot be clicked, but a stored type can still show either of them
    // checked.
    mpTypes_[1]->setEnabled(false);
    mpTypes_[2]->setEnabled(false);

    // The lambdas below keep a reference to the table row; that holds because kBoxes and kEdits
    // are static and outlive the page.
    for (const BoxKey& key : kBoxes) {
        QWidget* parent = key.id == kEnableSsc || key.id == kDisableU1U2 ? usbGroup
                          : key.id == kEnablePreSort                     ? static_cast<QWidget*>(sortingGroup_)
                                                                         : mpGroup;
        auto* box = make<QCheckBox>(key.id, parent);
        box->setText(QString::fromLatin1(key.caption));
        connect(box, &QCheckBox::clicked, this, [this, &key] { OnBoxClicked(key); });
    }
    for (const EditKey& key : kEdits) {
        QWidget* parent = key.id == kU2Power || key.id == kU3Power       ? usbGroup
                          : key.id == kCapacityPercent                   ? mpGroup
                                                                         : static_cast<QWidget*>(sortingGroup_);
        auto* edit = make<QLineEdit>(key.id, parent);
        if (key.maxLength > 0) edit->setMaxLength(key.maxLength);
        edit->setMaximumWidth(fontMetrics().horizontalAdvance(QStringLiteral("0000000000")));
        onFocusLost(edit, [this, &key] { OnEditDone(key); });
    }

    // MP Option group: list and type, then the options of the left column.
    auto* mpLayout = new QGridLayout(mpGroup);
    mpLayout->addWidget(new QLabel(QStringLiteral("MP option:"), mpGroup), 0, 0);
    mpLayout->addWidget(mpOptionList_, 0, 1, 1, 3);
    mpLayout->addWidget(new QLabel(QStringLiteral("MP Type:"), mpGroup), 1, 0);
    for (int i = 0; i < 3; ++i) mpLayout->addWidget(mpTypes_[i], 1, 1 + i);
    int row = 2;
    for (int id : {kPwdSilo, kEnableCapacity, kReproduction, kWriteMbr, kEnableWp, kCluster32K,
                   kCheckU3Speed, kDdrCheck}) {
        // The capacity box takes one column instead of four, which leaves columns 1 to 3 of its
        // row for the percent edit.
        mpLayout->addWidget(item(id), row, 0, 1, id == kEnableCapacity ? 1 : 4);
        if (id == kEnableCapacity) {
            auto* percent = new QHBoxLayout;
            percent->addWidget(item(kCapacityPercent));
            percent->addWidget(new QLabel(QStringLiteral("%"), mpGroup));
            percent->addStretch();
            mpLayout->addLayout(percent, row, 1, 1, 3);
        }
        ++row;
    }
    mpLayout->setRowStretch(row, 1);

    auto* usbLayout = new QGridLayout(usbGroup);
    usbLayout->addWidget(new QLabel(QStringLiteral("USB 2.0 Max Power:"), usbGroup), 0, 0);
    usbLayout->addWidget(item(kU2Power), 0, 1);
    usbLayout->addWidget(new QLabel(QStringLiteral("mA"), usbGroup), 0, 2);
    usbLayout->addWidget(new QLabel(QStringLiteral("USB 3.0 Max Power:"), usbGroup), 1, 0);
    usbLayout->addWidget(item(kU3Power), 1, 1);
    usbLayout->addWidget(new QLabel(QStringLiteral("mA"), usbGroup), 1, 2);
    usbLayout->addWidget(item(kEnableSsc), 2, 0, 1, 3);
    usbLayout->addWidget(item(kDisableU1U2), 3, 0, 1, 3);
    usbLayout->setRowStretch(4, 1);

    auto* sortLayout = new QGridLayout(sortingGroup_);
    sortLayout->addWidget(makeFixedLabel(kEccLabel, "ECC Criteria:", sortingGroup_), 0, 0);
    sortLayout->addWidget(item(kEccCriteria), 0, 1);
    sortLayout->addWidget(makeFixedLabel(kBitLabel, "bit", sortingGroup_), 0, 2);
    sortLayout->addWidget(makeFixedLabel(kPatternLabel, "Pattern:", sortingGroup_), 1, 0);
    sortLayout->addWidget(patternList_, 1, 1, 1, 2);
    sortLayout->addWidget(item(kEnablePreSort), 2, 0, 1, 3);
    sortLayout->addWidget(makeFixedLabel(kPreSortLabel, "PreSort Blocks:", sortingGroup_), 3, 0);
    sortLayout->addWidget(item(kPreSortBlocks), 3, 1);

    auto* right = new QVBoxLayout;
    right->addWidget(usbGroup);
    right->addWidget(sortingGroup_);
    right->addStretch();
    auto* page = new QHBoxLayout(this);
    page->addWidget(mpGroup, 3);
    page->addLayout(right, 2);

    // Comes last because loading looks the controls up by id and touches the member lists, so all
    // of them must exist.
    loadSettings();
}

TDialogSettingBinU3::~TDialogSettingBinU3() = default;

TCorvaneConfigMpBin& TDialogSettingBinU3::section() { return *config().getMpBin(); }

int TDialogSettingBinU3::getMpOption() { return TRunSettings::instance().mpOption(); }

// Entry 0 is tried last because "Erase Good" is also the start of "Erase Good + MP": the text
// "Erase Good" gives 1, and only the full "Erase Good + MP" gets past entry 1 and gives 0. "Erase
// All" gives 2, ahead of the longer entry 3.
int TDialogSettingBinU3::findMpOption(const QString& text) {
    QStringList options;
    for (const char* option : kMpOptions) options << QString::fromLatin1(option);
    return setup::findEntryStartingWith(options, text);
}

void TDialogSettingBinU3::loadValues() { loadSettings(); }

void TDialogSettingBinU3::loadSettings() {
    TCorvaneConfigMpBin& bin = section();
    const QString option = ui::fromUtf8(bin.getMpOption());
    showIndexOrValue(mpOptionList_, findMpOption(option), option);
    showIndexOrValue(patternList_, bin.getSortingPattern(), QString::number(bin.getSortingPattern()));

    const std::string type = bin.getMpType();
    // The comparison is exact, including case, so at most one button is checked.
    for (int i = 0; i < 3; ++i) showChecked(mpTypes_[i], type == kMpTypeTexts[i]);

    for (const EditKey& key : kEdits) {
        showText(itemAs<QLineEdit>(key.id), QString::number((bin.*key.get)()));
    }
    // Any value but 0 shows as checked; a later click stores plain 1 or 0. The boxes are filled
    // before the call below because updateEnabling reads the capacity and PreSort boxes.
    for (const BoxKey& key : kBoxes) {
        showChecked(itemAs<QCheckBox>(key.id), (bin.*key.get)() != 0);
    }
    // The entry's own text goes back into the section (an equal text changes nothing); with no
    // entry the stored text stays.
    OnMpOptionChange();
}

void TDialogSettingBinU3::OnMpOptionChange() {
    const int index = mpOptionList_->currentIndex();
    if (index >= 0) {
        section().setMpOption(getComboSelText(mpOptionList_));
        // Qt shows the placeholder only while nothing is selected, so a text left here would come
        // back the next time the list has no selection.
        mpOptionList_->setPlaceholderText(QString());
    }
    // Published even with no selection, so that the index of an earlier choice does not stay in
    // force for the slot threads.
    TRunSettings::instance().setMpOption(index >= 0 ? index : kNoMpOption);
    updateEnabling();
}

// With auto-exclusion off, a click on the checked button would clear it and a click on another
// would leave two checked. Setting all three from the clicked index keeps exactly one.
void TDialogSettingBinU3::OnMpTypeClicked(int clicked) {
    for (int i = 0; i < 3; ++i) showChecked(mpTypes_[i], i == clicked);
    section().setMpType(kMpTypeTexts[clicked]);
}

void TDialogSettingBinU3::OnBoxClicked(const BoxKey& key) {
    (section().*key.set)(itemAs<QCheckBox>(key.id)->isChecked() ? 1 : 0);
    updateEnabling();
}

// A refused text leaves the key as it was, and the edit then falls back to the stored number. For
// the capacity percent, an accepted 50 is stored and shown again as "50".
void TDialogSettingBinU3::OnEditDone(const EditKey& key) {
    auto* edit = itemAs<QLineEdit>(key.id);
    if (auto value = setup::parseNumberField(getText(edit), 0, key.max)) {
        (section().*key.set)(static_cast<std::int32_t>(*value));
    }
    // Read back from the section instead of echoing the typed text, so the edit agrees with what
    // is stored.
    showText(edit, QString::number((section().*key.get)()));
}

// The flag is kept because updateEnabling runs again after each box click and would otherwise
// enable the list while QC holds it greyed.
void TDialogSettingBinU3::enableMpOption(bool on) {
    mpOptionAllowed_ = on;
    updateEnabling();
}

void TDialogSettingBinU3::showSortingOptions(bool on) {
    sortingGroup_->setVisible(on);
    sortingGroup_->setEnabled(on);
    // Each control gets its own state as well as the group's, which resets the two edits that the
    // PreSort box switches below.
    for (int id : {kEccCriteria, kPatternList, kPreSortBlocks, kEnablePreSort, kPatternLabel, kEccLabel,
                   kBitLabel, kPreSortLabel}) {
        item(id)->setEnabled(on);
    }
    // The PreSort box chooses between the two edits: checked, the block count can be edited and
    // the ECC criteria is greyed; clear, it is the other way round.
    if (on) {
        const bool preSort = itemAs<QCheckBox>(kEnablePreSort)->isChecked();
        item(kEccCriteria)->setEnabled(!preSort);
        item(kPreSortBlocks)->setEnabled(preSort);
    }
}

// Can be run at any time and any number of times: it derives each state afresh and stores nothing
// in the section.
void TDialogSettingBinU3::updateEnabling() {
    item(kCapacityPercent)->setEnabled(itemAs<QCheckBox>(kEnableCapacity)->isChecked());
    mpOptionList_->setEnabled(mpOptionAllowed_);
    item(kCheckU3Speed)->setEnabled(mpOptionAllowed_);
    // The index is tested first so that the text is asked for only when an entry is selected. Of
    // the six options only index 5 shows the group.
    showSortingOptions(mpOptionList_->currentIndex() >= 0 &&
                       getComboSelText(mpOptionList_) == kSortingOption);
}
