/*
 * Edits the partition section: text edits store their value when they lose the focus, while boxes,
 * lists and the slider store at once. Most edit handlers write to the section and then show what
 * they read back, so the page displays the stored value. The LUN0/LUN1 split is kept as one text,
 * LUN0's percentage, from which both share edits and the slider are derived; signal blockers stop
 * those three from setting each other off. The CD-ROM size is raised to fit the chosen ISO file.
 * Clearing the image folder and working out the CD-ROM sectors are independent of the page's
 * controls.
 */
#include "setup/dialog_setting_partition.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSlider>
#include <QVBoxLayout>

#include <unistd.h>

#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>

#include "base/precopy_image_lock.h"
#include "base/run_settings.h"
#include "base/system_logger.h"
#include "config/config_manager.h"
#include "platform/named_lock.h"
#include "platform/path_resolver.h"
#include "ui/folder_dialog.h"
#include "ui/ui_text.h"

namespace fs = std::filesystem;

namespace {

using Partition = TCorvaneConfigPartition;

// Fetched at each use, so the handlers and lambdas keep no reference to the section between
// events.
TCorvaneConfigPartition& partition() { return *TConfigManager::getInstance()->getPartition(); }

// A text edit and its key: the key takes the text as it stands when the edit loses the focus.
struct TextKey {
    int id;
    std::string (Partition::*get)() const;
    void (Partition::*set)(const std::string&);
    // Limits what can be typed; the value is still passed on as text and not converted to a number
    // here.
    bool digitsOnly;
    bool secret;  // shown masked: the password reaches the device, never the screen
};

// Used twice: the constructor connects each edit to its key, and loadValues fills the edits. A new
// row also needs its edit created before the constructor's loop over this table, which looks it up
// by id.
const TextKey kTextKeys[] = {
    {TDialogSettingPartition::kLun0Label, &Partition::getLun0Label, &Partition::setLun0Label, false, false},
    {TDialogSettingPartition::kLun0Ratio, &Partition::getLun0PrivateRation, &Partition::setLun0PrivateRation, true, false},
    {TDialogSettingPartition::kLun0Password, &Partition::getLun0Password, &Partition::setLun0Password, true, true},
    {TDialogSettingPartition::kLun0Hint, &Partition::getLun0Hint, &Partition::setLun0Hint, true, false},
    {TDialogSettingPartition::kLun1Label, &Partition::getLun1Label, &Partition::setLun1Label, false, false},
    {TDialogSettingPartition::kLun1Ratio, &Partition::getLun1PrivateRation, &Partition::setLun1PrivateRation, true, false},
    {TDialogSettingPartition::kLun1Password, &Partition::getLun1Password, &Partition::setLun1Password, true, true},
    {TDialogSettingPartition::kLun1Hint, &Partition::getLun1Hint, &Partition::setLun1Hint, true, false},
};

// Listing files beside folders lets the user pick an ISO file itself in either browse dialog.
constexpr unsigned kBrowseIncludingIso = ui::kBifReturnOnlyFsDirs | ui::kBifEditBox | ui::kBifNewDialogStyle |
                                         ui::kBifBrowseIncludeFiles;
constexpr const char* kFileSystems[] = {"NTFS", "EXFAT"};

void logLine(int level, const char* where, const std::string& text) {
    TSystemLogger::instance().log(level, where, 0, text.c_str());
}

// Length of a readable regular file, else 0.
std::uint64_t readableLength(const fs::path& file) {
    // The error_code overloads report failure without throwing, so an unset path, a missing file
    // or a folder simply gives 0, which callers take as "no image to make room for".
    std::error_code ec;
    if (!fs::is_regular_file(file, ec) || ::access(file.c_str(), R_OK) != 0) {
        return 0;
    }
    // The file can disappear after the check above; the error is then caught here and gives 0 as
    // well.
    const std::uintmax_t size = fs::file_size(file, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

// An empty setting counts as 0 and is never resolved to a path, so it cannot end up measuring some
// other folder.
std::uint64_t TDialogSettingPartition::getFolderSize(const std::string& folder) {
    if (folder.empty()) return 0;
    return TPrecopyImageFolder::folderSize(platform::findPath(folder));
}

// Empties the pre-copy image folder only while no slot is busy and this call holds the image lock.
// The result tells the cases apart: slots busy, lock held elsewhere, failure, or cleared. The
// first busy test is a cheap way out before the lock is touched; the second is the one made under
// the lock.
int TDialogSettingPartition::clearImageFolder() {
    if (TRunSettings::instance().busySlots() > 0) {
        return kImageSlotsBusy;
    }
    try {
        // Never waits: the operator's click must not hang while the image is being built.
        const auto lock = precopyImageLock();
        // The lock object is declared before this guard, so it is destroyed after it and still
        // exists when the guard releases it, on each return and on an exception.
        std::unique_lock<platform::NamedLock> held(*lock, std::try_to_lock);
        if (!held.owns_lock()) {
            return kImageLocked;
        }
        // A slot may have started while the lock was taken.
        if (TRunSettings::instance().busySlots() > 0) {
            return kImageSlotsBusy;
        }
        // Runs with the lock still held, so another holder of the same lock cannot be building the
        // image while its files are removed.
        if (!TPrecopyImageFolder::emptyFolder(platform::findPath(kImageFolder))) {
            logLine(3, __func__, std::string("The image folder could not be emptied: ") + kImageFolder);
            return kImageFailed;
        }
        return kImageCleared;
    } catch (const std::exception& e) {
        // Covers creating or taking the lock and resolving the path; a std::exception becomes a
        // result code and does not escape into the click handler.
        logLine(3, __func__, std::string("Image lock: ") + e.what());
        return kImageFailed;
    }
}

// Gives the larger of the requested sectors and those the image needs, at 512 bytes each. An image
// of 1,000,000 bytes fills 1953 sectors with 64 bytes left over, so it needs 1954: a request of
// 1000 becomes 1954, while 5000 stays 5000. With no image (0 bytes) a request of 0 or more stands
// as it is.
std::int32_t TDialogSettingPartition::cdromSizeFor(std::int64_t typed, std::uint64_t isoBytes) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::int32_t>::max();
    // Rounds up through the remainder; adding 511 before dividing could wrap around for a length
    // near the top of the 64-bit range.
    const std::uint64_t needed = isoBytes / 512 + (isoBytes % 512 != 0 ? 1 : 0);
    // The sign is tested before the cast, because a negative number turned unsigned would be huge
    // and would win the comparison.
    const std::uint64_t sectors = typed < 0 ? needed : std::max<std::uint64_t>(std::uint64_t(typed), needed);
    // Capped at 2147483647 so that the narrowing cast cannot change the value.
    return static_cast<std::int32_t>(std::min(sectors, kMax));
}

// Looks at the ISO file again on each call, so an image that has grown since the size was stored
// still gets enough sectors. The stored setting is not changed.
std::uint64_t TDialogSettingPartition::cdromSectors() {
    return static_cast<std::uint64_t>(
        cdromSizeFor(partition().getCdromSize(), readableLength(partition().resolveCdromIso())));
}

TDialogSettingPartition::TDialogSettingPartition(QWidget* parent) : TSettingPage(parent) {
    // The edit is the validator's parent and deletes it. The default pattern also accepts an empty
    // text, so an edit can be cleared while typing.
    auto digits = [this](QLineEdit* edit, const char* pattern = "\\d*") {
        edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QString::fromLatin1(pattern)), edit));
    };

    // Hidden area.
    auto* hiddenGroup = makeGroup(kHiddenGroup, 1345, " Hidden Area ");
    auto* hidden = make<QLineEdit>(kHidden, hiddenGroup);
    digits(hidden);
    onFocusLost(hidden, [this, hidden] {
        if (auto value = setup::parseNumberField(getText(hidden), 0, std::numeric_limits<std::int32_t>::max())) {
            partition().setHidden(static_cast<std::int32_t>(*value));
        }
        // Shown from the section whether or not the text was accepted, so a refused entry is
        // replaced by the stored number.
        showText(hidden, QString::number(partition().getHidden()));
    });
    auto* hiddenLayout = new QHBoxLayout(hiddenGroup);
    hiddenLayout->addWidget(makeLabel(kHiddenLabel, 1335, "Hidden", hiddenGroup));
    hiddenLayout->addWidget(hidden);
    hiddenLayout->addWidget(makeLabel(kSectorsLabel, 1346, " Sectors ", hiddenGroup));

    // CD-ROM.
    auto* cdromGroup = makeGroup(kCdromGroup, 1313, " CDROM ");
    auto* enableCdrom = make<QCheckBox>(kEnableCdrom, cdromGroup);
    translate(enableCdrom, 1314, " ENABLE CDROM ");
    connect(enableCdrom, &QCheckBox::clicked, this, [this] { OnEnableCdrom(); });
    auto* cdromOnly = make<QCheckBox>(kCdromOnly, cdromGroup);
    translate(cdromOnly, 1344, " CDROM Only ");
    connect(cdromOnly, &QCheckBox::clicked, this, [cdromOnly] { partition().setCdromOnly(cdromOnly->isChecked()); });
    auto* cdromSize = make<QLineEdit>(kCdromSize, cdromGroup);
    digits(cdromSize);
    onFocusLost(cdromSize, [this] { OnCdromSizeDone(); });
    auto* isoPath = make<QLineEdit>(kIsoPath, cdromGroup);
    // Read-only so that the path changes through the browse button, whose handler also adjusts the
    // CD-ROM size to the new image.
    isoPath->setReadOnly(true);
    auto* isoBrowse = make<QPushButton>(kIsoBrowse, cdromGroup);
    isoBrowse->setText(QStringLiteral("Browse"));
    connect(isoBrowse, &QPushButton::clicked, this, [this] { OnIsoBrowse(); });
    auto* cdromLayout = new QGridLayout(cdromGroup);
    cdromLayout->addWidget(enableCdrom, 0, 0);
    cdromLayout->addWidget(cdromOnly, 0, 1);
    cdromLayout->addWidget(cdromSize, 0, 2);
    cdromLayout->addWidget(new QLabel(QStringLiteral("Sectors"), cdromGroup), 0, 3);
    cdromLayout->addWidget(makeLabel(kIsoLabel, 1316, "ISO File", cdromGroup), 1, 0);
    cdromLayout->addWidget(isoPath, 1, 1, 1, 2);
    cdromLayout->addWidget(isoBrowse, 1, 3);

    // The LUN0 / LUN1 split.
    slider_ = make<QSlider>(kRatioSlider);
    slider_->setOrientation(Qt::Horizontal);
    slider_->setRange(0, 100);
    // valueChanged also fires when code moves the slider, so the code that sets it from a share
    // blocks its signals first.
    connect(slider_, &QSlider::valueChanged, this, [this](int position) { OnSliderMoved(position); });
    QLineEdit* shares[2] = {make<QLineEdit>(kLun0Share), make<QLineEdit>(kLun1Share)};
    for (int lun = 0; lun < 2; ++lun) {
        // Allows one "%" anywhere among the digits, so that typing before or after the sign is not
        // refused; "4%0" is accepted and read as 40.
        digits(shares[lun], "\\d*%?\\d*");
        shares[lun]->setMaxLength(63);
        shares[lun]->setMaximumWidth(fontMetrics().horizontalAdvance(QStringLiteral("0000000")));
        // textEdited fires for typing only. When one box's handler rewrites the other box, that
        // does not call the handler a second time.
        connect(shares[lun], &QLineEdit::textEdited, this, [this, lun](const QString& text) { OnShareEdited(lun, text); });
        onFocusLost(shares[lun], [this, lun] { OnShareDone(lun); });
    }
    auto* splitLayout = new QHBoxLayout;
    splitLayout->addWidget(makeLabel(kLun0ShareLabel, 1670, "LUN0"));
    splitLayout->addWidget(shares[0]);
    splitLayout->addWidget(slider_, 1);
    splitLayout->addWidget(shares[1]);
    splitLayout->addWidget(makeLabel(kLun1ShareLabel, 1671, "LUN1"));

    // One group per unit.
    struct UnitIds {
        // Gathers the ids of one unit so that a single loop can build both groups; the two
        // initializers below must follow this member order.
        int group, labelLabel, label, typeLabel, type, ratioLabel, ratio, passwordLabel, password, hintLabel, hint,
            precopyLabel, precopy, precopyBrowse;
        unsigned groupText;
        const char* groupBuiltIn;
    };
    const UnitIds units[2] = {
        {kLun0Group, kLun0LabelLabel, kLun0Label, kLun0TypeLabel, kLun0Type, kLun0RatioLabel, kLun0Ratio,
         kLun0PasswordLabel, kLun0Password, kLun0HintLabel, kLun0Hint, kLun0PrecopyLabel, kLun0Precopy,
         kLun0PrecopyBrowse, 1670, "LUN0"},
        {kLun1Group, kLun1LabelLabel, kLun1Label, kLun1TypeLabel, kLun1Type, kLun1RatioLabel, kLun1Ratio,
         kLun1PasswordLabel, kLun1Password, kLun1HintLabel, kLun1Hint, kLun1PrecopyLabel, kLun1Precopy,
         kLun1PrecopyBrowse, 1671, "LUN1"},
    };
    QGroupBox* unitGroups[2] = {};
    for (int lun = 0; lun < 2; ++lun) {
        const UnitIds& u = units[lun];
        auto* group = makeGroup(u.group, u.groupText, u.groupBuiltIn);
        unitGroups[lun] = group;
        // These four edits are created without handlers; the loop over kTextKeys connects them
        // later, once both units exist.
        for (int id : {u.label, u.ratio, u.password, u.hint}) make<QLineEdit>(id, group);
        auto* type = make<QComboBox>(u.type, group);
        // The list index itself is the stored disk type, so the entries added by fillDiskTypes
        // have to keep their order.
        connect(type, &QComboBox::activated, this, [lun](int index) {
            if (lun == 0) partition().setLun0Type(static_cast<std::uint16_t>(index));
            else partition().setLun1Type(static_cast<std::uint16_t>(index));
        });
        auto* precopy = make<QLineEdit>(u.precopy, group);
        precopy->setReadOnly(true);
        auto* browse = make<QPushButton>(u.precopyBrowse, group);
        browse->setText(QStringLiteral("Browse"));
        auto* layout = new QGridLayout(group);
        layout->addWidget(makeLabel(u.labelLabel, 1318, "Label", group), 0, 0);
        layout->addWidget(item(u.label), 0, 1);
        layout->addWidget(makeLabel(u.typeLabel, 1319, "DiskType", group), 1, 0);
        layout->addWidget(type, 1, 1);
        layout->addWidget(makeLabel(u.ratioLabel, 1323, "Private Ratio", group), 2, 0);
        layout->addWidget(item(u.ratio), 2, 1);
        layout->addWidget(makeLabel(u.passwordLabel, 1324, "Password", group), 3, 0);
        layout->addWidget(item(u.password), 3, 1);
        layout->addWidget(makeLabel(u.hintLabel, 1672, "Hint", group), 4, 0);
        layout->addWidget(item(u.hint), 4, 1);
        // Row 10 leaves rows 5 to 9 free for the extra controls that only the LUN0 group gets
        // further down.
        layout->addWidget(makeLabel(u.precopyLabel, 1322, "PreCopy", group), 10, 0);
        layout->addWidget(precopy, 10, 1);
        layout->addWidget(browse, 10, 2);
        layout->setColumnStretch(1, 1);
        layout->setRowStretch(11, 1);
    }
    for (const TextKey& key : kTextKeys) {
        auto* edit = itemAs<QLineEdit>(key.id);
        if (key.digitsOnly) digits(edit);
        if (key.secret) edit->setEchoMode(QLineEdit::Password);
        // The row is captured by reference, which stays valid because kTextKeys is a static table.
        // The text is read back after storing, so the edit shows the section's value.
        onFocusLost(edit, [this, edit, &key] {
            (partition().*key.set)(getText(edit));
            showText(edit, (partition().*key.get)());
        });
    }
    connect(itemAs<QPushButton>(kLun0PrecopyBrowse), &QPushButton::clicked, this, [this] { OnPrecopyBrowse(); });
    // The LUN1 pre-copy source is shown only.
    item(kLun1PrecopyBrowse)->setEnabled(false);

    // LUN0 pre-copy and public part.
    QGroupBox* lun0 = unitGroups[0];
    auto* precopyEnable = make<QCheckBox>(kPrecopyEnable, lun0);
    translate(precopyEnable, 1336, "Enable PreCopy");
    connect(precopyEnable, &QCheckBox::clicked, this, [this] { OnPrecopyEnable(); });
    auto* writeProtect = make<QCheckBox>(kWriteProtect, lun0);
    translate(writeProtect, 1338, "Write Protect");
    connect(writeProtect, &QCheckBox::clicked, this,
            [writeProtect] { partition().setLun0WriteProtect(writeProtect->isChecked() ? 1 : 0); });
    auto* imageEnable = make<QCheckBox>(kImageEnable, lun0);
    translate(imageEnable, 1337, "Image Enable");
    connect(imageEnable, &QCheckBox::clicked, this,
            [imageEnable] { partition().setLun0PrecopyImgEn(imageEnable->isChecked()); });
    auto* exfat = make<QCheckBox>(kPublicExfat, lun0);
    exfat->setText(QStringLiteral("Lun0 Public as exFAT, NTFS"));
    // This box decides whether the file system list can be used, so a click has to refresh the
    // enabling as well as store the value.
    connect(exfat, &QCheckBox::clicked, this, [this, exfat] {
        partition().setLun0PublicExfat(exfat->isChecked());
        updateEnabling();
    });
    fsList_ = make<QComboBox>(kPublicFs, lun0);
    for (const char* name : kFileSystems) fsList_->addItem(QString::fromLatin1(name));
    connect(fsList_, &QComboBox::activated, this, [this] { partition().setLun0PublicFs(getComboSelText(fsList_)); });
    // The cast relies on the loop above having given each unit group a QGridLayout.
    auto* lun0Layout = static_cast<QGridLayout*>(lun0->layout());
    lun0Layout->addWidget(precopyEnable, 5, 0, 1, 2);
    lun0Layout->addWidget(writeProtect, 6, 0);
    lun0Layout->addWidget(imageEnable, 6, 1);
    lun0Layout->addWidget(exfat, 7, 0, 1, 2);
    lun0Layout->addWidget(fsList_, 7, 2);

    auto* top = new QHBoxLayout;
    top->addWidget(hiddenGroup);
    top->addWidget(cdromGroup, 2);
    auto* lunRow = new QHBoxLayout;
    lunRow->addWidget(unitGroups[0]);
    lunRow->addWidget(unitGroups[1]);
    auto* page = new QVBoxLayout(this);
    page->addLayout(top);
    page->addLayout(splitLayout);
    page->addLayout(lunRow);
    page->addStretch();

    // The type lists need their two entries before a stored type can be selected in them, so this
    // precedes the refresh.
    fillDiskTypes();
    refresh();
}

TDialogSettingPartition::~TDialogSettingPartition() = default;

// The disk type entries are translated list items, so they are rebuilt in the new language after
// the base class has done its part.
void TDialogSettingPartition::applyLanguage() {
    TSettingPage::applyLanguage();
    fillDiskTypes();
}

void TDialogSettingPartition::fillDiskTypes() {
    for (int id : {kLun0Type, kLun1Type}) {
        auto* list = itemAs<QComboBox>(id);
        const QSignalBlocker blocker(list);
        // Clearing the list drops the selection, and adding to an empty list may select the first
        // entry. The index is therefore saved and set again, including -1 for no selection.
        const int selected = list->currentIndex();
        list->clear();
        // Index 0 is removable and 1 is fixed; these positions are what the type handlers store.
        list->addItem(ui::languageText(1320, "Removable"));
        list->addItem(ui::languageText(1321, "Fixed"));
        list->setCurrentIndex(selected);
    }
}

// Copies the section into the controls without changing the section. Values that match no list
// entry are passed along as text beside the index, and the enabling is worked out last because it
// reads the boxes filled here.
void TDialogSettingPartition::loadValues() {
    TCorvaneConfigPartition& values = partition();
    showText(itemAs<QLineEdit>(kHidden), QString::number(values.getHidden()));
    showChecked(itemAs<QCheckBox>(kEnableCdrom), values.getCdrom());
    showChecked(itemAs<QCheckBox>(kCdromOnly), values.getCdromOnly());
    showCdromSize();
    showText(itemAs<QLineEdit>(kIsoPath), values.getCdromIso());

    const std::string ration = values.getLun01Ration();
    if (auto share = setup::parseNumberField(ration, 0, 100)) {
        showShares(static_cast<int>(*share));
    } else {
        // A share that is no percentage is shown as it stands, with no split.
        showText(itemAs<QLineEdit>(kLun0Share), ui::fromUtf8(ration) + QLatin1Char('%'));
        showText(itemAs<QLineEdit>(kLun1Share), QString());
        // Without the blocker, moving the slider to 0 would run OnSliderMoved, which would
        // overwrite the odd stored text with "0" merely by loading the page.
        const QSignalBlocker blocker(slider_);
        slider_->setValue(0);
    }

    for (const TextKey& key : kTextKeys) showText(itemAs<QLineEdit>(key.id), (values.*key.get)());
    showText(itemAs<QLineEdit>(kLun0Precopy), values.getLun0Precopy());
    showText(itemAs<QLineEdit>(kLun1Precopy), values.getLun1Precopy());
    showChecked(itemAs<QCheckBox>(kPrecopyEnable), values.getLun0PrecopyEn());
    showChecked(itemAs<QCheckBox>(kWriteProtect), values.getLun0WriteProtect() != 0);
    showChecked(itemAs<QCheckBox>(kImageEnable), values.getLun0PrecopyImgEn());
    showChecked(itemAs<QCheckBox>(kPublicExfat), values.getLun0PublicExfat());
    const QString fs = ui::fromUtf8(values.getLun0PublicFs());
    showIndexOrValue(fsList_, setup::findEntryStartingWith({kFileSystems[0], kFileSystems[1]}, fs), fs);
    showIndexOrValue(itemAs<QComboBox>(kLun0Type), values.getLun0Type(), QString::number(values.getLun0Type()));
    showIndexOrValue(itemAs<QComboBox>(kLun1Type), values.getLun1Type(), QString::number(values.getLun1Type()));
    updateEnabling();
}

// Reads the check boxes, not the section, so a handler may call it as soon as its box has changed.
// Write protection follows the pre-copy box, and the file system list follows the exFAT box.
void TDialogSettingPartition::updateEnabling() {
    const bool cdrom = itemAs<QCheckBox>(kEnableCdrom)->isChecked();
    item(kCdromSize)->setEnabled(cdrom);
    item(kCdromOnly)->setEnabled(cdrom);
    const bool precopy = itemAs<QCheckBox>(kPrecopyEnable)->isChecked();
    enablePrecopyControls(precopy);
    item(kWriteProtect)->setEnabled(precopy);
    fsList_->setEnabled(itemAs<QCheckBox>(kPublicExfat)->isChecked());
}

void TDialogSettingPartition::enablePrecopyControls(bool on) {
    for (int id : {kLun0PrecopyLabel, kLun0Precopy, kLun0PrecopyBrowse}) item(id)->setEnabled(on);
    // Greyed whichever way the argument goes; the box still shows the stored value.
    item(kImageEnable)->setEnabled(false);
}

void TDialogSettingPartition::showCdromSize() {
    showText(itemAs<QLineEdit>(kCdromSize), QString::number(partition().getCdromSize()));
}

void TDialogSettingPartition::OnEnableCdrom() {
    partition().setCdrom(itemAs<QCheckBox>(kEnableCdrom)->isChecked());
    updateEnabling();
}

void TDialogSettingPartition::OnCdromSizeDone() {
    auto* edit = itemAs<QLineEdit>(kCdromSize);
    // A number below the size of the image is raised: with an ISO of 1,048,576 bytes, typing 100
    // stores 2048. A refused text leaves the stored size, which is then shown again.
    if (auto typed = setup::parseNumberField(getText(edit), 0, std::numeric_limits<std::int32_t>::max())) {
        partition().setCdromSize(cdromSizeFor(*typed, readableLength(partition().resolveCdromIso())));
    }
    showCdromSize();
}

void TDialogSettingPartition::OnIsoBrowse() {
    TFilteredFolderDialog picker(ui::boundedText(ui::languageText(1770, "Select ISO file")),
                                 getText(item(kIsoPath)).c_str(), this, kBrowseIncludingIso);
    picker.setFilter("*.iso");
    // Cancelling leaves both the stored path and the CD-ROM size untouched.
    if (picker.DoModal() != ui::kIdOk) {
        return;
    }
    partition().setCdromIso(picker.getFolderPath());
    showText(itemAs<QLineEdit>(kIsoPath), partition().getCdromIso());
    // The CD-ROM follows the new image at once: never smaller than the image.
    partition().setCdromSize(
        cdromSizeFor(partition().getCdromSize(), readableLength(partition().resolveCdromIso())));
    showCdromSize();
}

// Only displays; storing is left to the caller. A share of 40 gives "40%" for LUN0, "60%" for LUN1
// and slider position 40. The argument must lie within 0 to 100, or the LUN1 figure would fall
// outside that range too.
void TDialogSettingPartition::showShares(int share) {
    showText(itemAs<QLineEdit>(kLun0Share), QString::number(share) + QLatin1Char('%'));
    showText(itemAs<QLineEdit>(kLun1Share), QString::number(100 - share) + QLatin1Char('%'));
    // Keeps setValue from calling OnSliderMoved, which would call back into this method and store
    // the share again.
    const QSignalBlocker blocker(slider_);
    slider_->setValue(share);
}

// Runs at each keystroke and turns either box into LUN0's share, the only one stored. Typing "30%"
// for LUN1 gives a value of 30, stores "70", shows "70%" for LUN0 and moves the slider to 70.
void TDialogSettingPartition::OnShareEdited(int lun, const QString& text) {
    // The digits typed, wherever the "%" stands; above 100 is 100.
    QString digits;
    for (QChar c : text) {
        if (c.isDigit()) digits += c;
    }
    // More than three digits count as 100 without being converted, so a long entry cannot overflow
    // toInt; this also makes "0005" count as 100. An emptied box converts to 0 and gives the other
    // unit 100%.
    int value = 100;
    if (digits.size() <= 3) value = std::min(100, digits.toInt());
    const int lun0Share = lun == 0 ? value : 100 - value;
    partition().setLun01Ration(std::to_string(lun0Share));
    auto* own = itemAs<QLineEdit>(lun == 0 ? kLun0Share : kLun1Share);
    auto* other = itemAs<QLineEdit>(lun == 0 ? kLun1Share : kLun0Share);
    // Only the other box is rewritten here. Rewriting the one being typed in would move its cursor
    // and add the "%" in the middle of an entry.
    showText(other, QString::number(100 - value) + QLatin1Char('%'));
    if (digits.size() > 3 || digits.toInt() > 100) {
        // The box never shows more than the share it stands for.
        const QSignalBlocker blocker(own);
        own->setText(QStringLiteral("100%"));
        // Puts the cursor between the last digit and the "%", where typing would go on.
        own->setCursorPosition(3);
    }
    // The share is already stored and both boxes are set, so the slider only has to follow
    // silently.
    const QSignalBlocker blocker(slider_);
    slider_->setValue(lun0Share);
}

// Both boxes are redrawn whichever one lost the focus, which is why the unit number is not used. A
// stored text that is no percentage from 0 to 100 leaves them as they are.
void TDialogSettingPartition::OnShareDone(int) {
    // At rest both boxes show the stored share in their own form ("40%").
    if (auto share = setup::parseNumberField(partition().getLun01Ration(), 0, 100)) {
        showShares(static_cast<int>(*share));
    }
}

// Reached when the slider moves with its signals on, as when the user drags it. The range of 0 to
// 100 set in the constructor keeps the stored share a valid percentage.
void TDialogSettingPartition::OnSliderMoved(int position) {
    showShares(position);
    partition().setLun01Ration(std::to_string(position));
}

void TDialogSettingPartition::OnPrecopyEnable() {
    const bool on = itemAs<QCheckBox>(kPrecopyEnable)->isChecked();
    partition().setLun0PrecopyEn(on);
    updateEnabling();
    // Only switching pre-copy on empties the image folder; switching it off leaves the files. The
    // setting is already stored by then, so it stays on even when a busy slot or a held lock
    // leaves the folder as it was.
    if (on) {
        clearImageFolder();
    }
}

// Opens the picker with the path now shown. Only a confirmed pick is stored, and the edit then
// shows the path as the section returns it.
void TDialogSettingPartition::OnPrecopyBrowse() {
    TFilteredFolderDialog picker(ui::boundedText(ui::languageText(1771, "Select file or directory")),
                                 getText(item(kLun0Precopy)).c_str(), this, kBrowseIncludingIso);
    picker.setFilter("*.iso");
    if (picker.DoModal() == ui::kIdOk) {
        partition().setLun0Precopy(picker.getFolderPath());
        showText(itemAs<QLineEdit>(kLun0Precopy), partition().getLun0Precopy());
    }
}
