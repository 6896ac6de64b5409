/*
 * Builds the production page's widgets, places the slot widgets, and carries the operator's
 * choices to the configuration and the slots. Widgets are created once with numeric ids; later
 * code finds most of them again through item(id), and a few through members. The flash vendor,
 * controller and product texts are kept under m_textMutex as well as shown, so applyLanguage can
 * rewrite every caption without losing them. Setters used by slot threads store first and then
 * post the widget change to the GUI thread. buildControls must run before layoutSlots and before
 * anything that touches a control.
 */
#include "frame/dialog_production.h"

#include <QComboBox>
#include <QDir>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <algorithm>

#include "base/language_resource.h"
#include "base/message_box.h"
#include "base/utilities.h"
#include "config/config_manager.h"
#include "frame/precopy_image.h"
#include "frame/text_format.h"
#include "frame/usb_slot_widget.h"
#include "platform/program_folder.h"
#include "ui/color_static.h"
#include "ui/gui_thread.h"
#include "ui/ui_text.h"
#include "ui/user_prompts.h"

// The page's controls, the current-setting panel, the Config list and the bar code.

namespace {

constexpr int kPageWidth = 742;
constexpr int kPageHeight = 590;
// The strip of the last bar code below the slots (EnableBarCode).
constexpr int kBarCodeHeight = 48;
constexpr int kBarCodeFontHeight = 42;
// Indexed like the language radio buttons: 0 English, 1 Simplified Chinese, 2 Traditional Chinese.
// onLanguageChosen takes its code from here by button index, so both orders must change together.
const char* const kLanguageCodes[3] = {"en", "cn", "tw"};

QString text(unsigned id, const char* fallback) { return ui::languageText(id, fallback); }

}  // namespace

// ---- Controls ------------------------------------------------------------------------------------

void TDialogProduction::buildControls() {
    // The page is 590 high, or 590 + 48 + 4 = 642 when bar codes are enabled. The setting is read
    // here once, so the size does not follow a later change of it.
    setFixedSize(kPageWidth, kPageHeight + (m_config->getEnableBarCode() != 0 ? kBarCodeHeight + 4 : 0));
    // Set on the page before its children are made, so they inherit it unless they set a font of
    // their own, as the bar code, QC and elapsed labels do.
    QFont courier(QStringLiteral("Courier New"));
    courier.setPointSize(10);
    setFont(courier);

    auto* setting = placed(new QGroupBox(this), kCurrentSettingGroup, 8, 4, 286, 94);
    // The labels hidden here and below are still created, because the setters and applyLanguage
    // write to them by id.
    placed(new QLabel(setting), kFlashVendorLabel, 8, 18, 120, 18)->hide();
    placed(new QLabel(setting), kPartNoLabel, 8, 22, 64, 22);
    m_partNoList = placed(new QComboBox(setting), kPartNoList, 74, 20, 204, 24);
    // activated comes only from the operator's choice, not from setCurrentIndex, so refilling the
    // list in showPartNumbers does not select a flash entry on the slots.
    connect(m_partNoList, QOverload<int>::of(&QComboBox::activated), this, [this](int index) { onPartNoChosen(index); });
    placed(new QLabel(setting), kVidLabel, 8, 48, 130, 18)->hide();
    placed(new QLabel(setting), kPidLabel, 140, 48, 130, 18)->hide();
    placed(new QLabel(setting), kSerialNoLabel, 8, 46, 270, 18);
    placed(new QLabel(setting), kControllerLabel, 8, 70, 130, 18)->hide();
    placed(new QLabel(setting), kProductLabel, 140, 70, 130, 18)->hide();
    // Two lines (caption, version text): the whole height left in the group.
    auto* version = placed(new QLabel(setting), kVersionLabel, 8, 63, 270, 30);
    version->setAlignment(Qt::AlignCenter);

    auto* languages = placed(new QGroupBox(this), kLanguageGroup, 300, 4, 108, 94);
    const int languageIds[3] = {kEnglish, kSimplifiedChinese, kTraditionalChinese};
    const char* languageNames[3] = {"English", "简体中文", "繁體中文"};
    for (int i = 0; i < 3; ++i) {
        m_languages[std::size_t(i)] =
            placed(new QRadioButton(QString::fromUtf8(languageNames[i]), languages), languageIds[i], 8, 20 + 24 * i, 96, 22);
        // clicked is not emitted by setChecked, so applyLanguage can mark the current language
        // without starting another language change.
        connect(m_languages[std::size_t(i)], &QRadioButton::clicked, this, [this, i] { onLanguageChosen(i); });
    }

    placed(new QLabel(this), kDeviceLabel, 416, 8, 64, 22);
    m_deviceCount = placed(new QLineEdit(this), kDeviceCount, 482, 8, 40, 22);
    m_deviceCount->setReadOnly(true);
    placed(new QLabel(QStringLiteral("Config"), this), kConfigLabel, 416, 38, 64, 22);
    m_configList = placed(new QComboBox(this), kConfigList, 482, 36, 132, 24);
    connect(m_configList, QOverload<int>::of(&QComboBox::activated), this, [this](int index) { onConfigChosen(index); });
    placed(new QLabel(QStringLiteral("Bar Code"), this), kBarCodeLabel, 416, 68, 64, 22);
    m_barCode = placed(new QLineEdit(this), kBarCode, 482, 68, 132, 24);
    // Qt emits editingFinished on Enter and also when the field loses the focus, so onBarCode can
    // be called without a new code having been scanned; the model decides what to do with it.
    connect(m_barCode, &QLineEdit::editingFinished, this, [this] {
        onBarCode(m_barCode->text().toStdString());
        // Enter moves the focus on; the next code must land in the field again.
        QTimer::singleShot(0, this, [this] { focusBarCode(); });
    });

    // One row for each push button: id, position and what a click does. The table is local to this
    // call, so each action is moved into its connection below, which then owns it.
    struct Button {
        int id;
        int x, y;
        std::function<void()> action;
    } buttons[] = {
        {kStart, 622, 6, [this] { startAllSlots(runTypeOverride().load()); }},
        {kStop, 682, 6, [this] { stopAll(); }},
        {kSetup, 622, 36, [this] { if (m_openSetup) m_openSetup(); }},
        {kScan, 682, 36, [this] { rescanSlots(); }},
        {kEject, 622, 66, [this] { ejectSlots(); }},
    };
    for (Button& b : buttons) {
        auto* button = placed(new QPushButton(this), b.id, b.x, b.y, 56, 26);
        // An auto-default button in a dialog can be pressed by Enter, the key that also ends a bar
        // code; a scan must not start or eject anything.
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this, std::move(b.action));
    }

    QFont big(QStringLiteral("Arial"));
    big.setBold(true);
    big.setPixelSize(32);
    // The last bar code read, large enough to be read across the line: a strip of its own below
    // the slots, only on a page that reads bar codes.
    QFont barCodeFont(QStringLiteral("Arial"));
    barCodeFont.setBold(true);
    barCodeFont.setPixelSize(kBarCodeFontHeight);
    // The strip starts at 592 and ends at 640, inside the 642 pixels the page has when bar codes
    // are enabled.
    m_lastBarCodeLabel = placed(new TColorStatic(this), kLastBarCode, 14, kPageHeight + 2, 714, kBarCodeHeight);
    m_lastBarCodeLabel->setFont(barCodeFont);
    m_lastBarCodeLabel->setTextAlignment(1);
    m_lastBarCodeLabel->setTextColor(0xFF0000);
    m_lastBarCodeLabel->setVisible(m_config->getEnableBarCode() != 0);
    // In the corner of the current-setting panel, large enough to be seen across the line.
    m_qcMark = placed(new TColorStatic(this), kQcMark, 236, 52, 56, 40);
    // Fonts differ in line height from machine to machine: the mark keeps its box and its
    // font shrinks until the whole mark fits, never cut at the bottom.
    for (int pixels = big.pixelSize(); pixels > 12; --pixels) {
        // Tries 32 pixels first and goes down one at a time; if nothing fits, the font stays at
        // 13, the last size tried.
        big.setPixelSize(pixels);
        const QFontMetrics metrics(big);
        if (metrics.height() <= m_qcMark->height() &&
            metrics.horizontalAdvance(QStringLiteral("QC")) <= m_qcMark->width())
            break;
    }
    m_qcMark->setFont(big);
    m_qcMark->setTextAlignment(1);
    m_qcMark->setTextColor(0xFF0000);
    // Hidden until showQcMark decides from the configuration and the page model.
    m_qcMark->hide();
    // The caption over the time, both in the corner beside Eject.
    auto* elapsedCaption = placed(new QLabel(this), kElapsedLabel, 672, 62, 70, 13);
    elapsedCaption->setAlignment(Qt::AlignCenter);
    QFont captionFont(QStringLiteral("Arial"));
    captionFont.setPixelSize(9);
    elapsedCaption->setFont(captionFont);
    m_elapsed = placed(new QLabel(this), kElapsed, 672, 75, 70, 22);
    m_elapsed->setAlignment(Qt::AlignCenter);
    QFont elapsedFont(QStringLiteral("Arial"));
    elapsedFont.setBold(true);
    elapsedFont.setPixelSize(16);
    m_elapsed->setFont(elapsedFont);
    // The time of the last batch; before any, and when drives start one by one, 00:00.
    m_elapsed->setText(QStringLiteral("00:00"));

    // Order matters to layoutSlots: 0 top left, 1 top right, 2 bottom left, 3 bottom right. The
    // ids count up from the profile's first group id, so they need not be the kSlotGroup values.
    const QRect groups[4] = {{14, 103, 356, 240}, {378, 103, 350, 240}, {14, 338, 356, 239}, {378, 338, 350, 239}};
    for (int i = 0; i < 4; ++i) m_slotGroups[std::size_t(i)] = placed(new QGroupBox(this), m_profile.page.slotGroupFirstId + i, groups[i].x(), groups[i].y(), groups[i].width(), groups[i].height());
}

// Needs the slots and the group boxes to exist already. It appends to m_widgets without clearing
// it, so it is meant to run once; a second call would add a second set of widgets.
void TDialogProduction::layoutSlots() {
    // Eight slots need no right-hand column: its two groups are hidden and the left ones stretched
    // across the page. Rotated slots form a single row, so there the bottom group goes too and the
    // top one takes the full height.
    if (m_slotCount == 8) {
        m_slotGroups[1]->hide();
        m_slotGroups[3]->hide();
        if (m_rotated) {
            m_slotGroups[2]->hide();
            m_slotGroups[0]->setGeometry(QRect(QPoint(14, 103), QPoint(727, 576)));
        } else {
            m_slotGroups[0]->setGeometry(QRect(QPoint(14, 103), QPoint(727, 342)));
            m_slotGroups[2]->setGeometry(QRect(QPoint(14, 338), QPoint(727, 576)));
        }
    }
    for (int n = 0; n < m_slotCount; ++n) {
        QRect r;
        if (!m_rotated) {
            // Upright layout: eight rows to a column, with 18 pixels more after the fourth row to
            // clear the lower group's title. Of 16 slots, n = 13 gives i = 1 and j = 5, so x = 24
            // + 364 = 388 and y = 122 + 270 + 18 = 410.
            const int i = m_slotCount == 16 ? n / 8 : 0, j = n % 8;
            r = QRect(24 + 364 * i, 122 + 54 * j + (j >= 4 ? 18 : 0), m_slotCount == 16 ? 328 : 700, 48);
        } else {
            // Rotated layout: eight narrow columns to a row, with 20 pixels more after the fourth
            // to step into the right-hand group. For n = 13, k = 5 and l = 1, so x = 24 + 425 + 20
            // = 469 and y = 120 + 230 + 5 = 355.
            const int k = n % 8, l = n / 8;
            r = QRect(24 + 85 * k + (k >= 4 ? 20 : 0), 120 + 230 * l + (l == 1 ? 5 : 0), 82, m_slotCount == 16 ? 215 : 480);
        }
        auto* widget = new TUsbSlotWidget(*m_slots[std::size_t(n)], m_rotated, this);
        widget->placeIn(r);
        widget->setButtonText(formatText("%02d", n + 1));
        widget->setTextAlign(0);
        widget->show();
        m_widgets.push_back(widget);
        // The slot's own panel state gets the same caption and alignment as the widget, so the two
        // agree from the start.
        m_slots[std::size_t(n)]->panel().update([n](TSlotPanelState& s) {
            s.buttonText = formatText("%02d", n + 1);
            s.textAlign = 0;
        });
    }
}

void TDialogProduction::setControlsEnabled(bool enabled) {
    CORVANE_CHECK_GUI_THREAD();
    const TPageModel::Controls on =
        TPageModel::controls(enabled, m_config->getDisableFlashSelect() != 0, m_config->getEnableBarCode() != 0);
    // Stop is left out of this list on purpose of its use: it has to stay clickable while slots
    // run and the other buttons are off.
    for (int id : {int(kStart), int(kSetup), int(kScan), int(kEject), int(kEnglish), int(kSimplifiedChinese),
                   int(kTraditionalChinese)})
        if (QWidget* w = item(id)) w->setEnabled(on.buttons);
    m_partNoList->setEnabled(on.partNoList);
    m_configList->setEnabled(on.configList);
    // Read before the field is switched, since only a change from off to on may take the focus;
    // repeated calls with the field already on leave the focus where it is.
    const bool barCodeWasOn = m_barCode->isEnabled();
    m_barCode->setEnabled(on.barCode);
    // A field switched off lost the focus; it takes it back once the slots let it.
    if (on.barCode && !barCodeWasOn) focusBarCode();
}

// Rewrites every caption together with its value, so it also serves to refresh the panel after the
// configuration changed. VID, PID and serial number mode come from the configuration, the other
// values from the kept texts.
void TDialogProduction::applyLanguage() {
    CORVANE_CHECK_GUI_THREAD();
    const struct {
        int id;
        unsigned text;
        const char* fallback;
    } texts[] = {
        {kCurrentSettingGroup, 1201, "Current Setting"}, {kPartNoLabel, 1002, "Part No"}, {kLanguageGroup, 1328, "Language"},
        {kDeviceLabel, 1780, "Device"},  {kStart, 1311, "Start"}, {kSetup, 1660, "Setup"},
        {kScan, 1661, "Scan"},           {kStop, 1662, "Stop"},   {kEject, 1663, "Eject"},
    };
    for (const auto& t : texts) setWindowText(item(t.id), text(t.text, t.fallback));
    const int mode = m_config->getVendor()->getUsbSnMode();
    // Mode 0 takes text 1307, mode 1 takes 1308, and 2 or more takes 1309: a mode of 5 is cut to 2
    // and shows "Fixed".
    setWindowText(item(kSerialNoLabel), QStringLiteral("%1: %2").arg(text(1005, "SN"), text(1307 + std::uint32_t(std::min(mode, 2)), mode == 0 ? "Auto Incremental" : mode == 1 ? "Auto Decremental" : "Fixed")));
    setWindowText(item(kVidLabel), QStringLiteral("%1: %2").arg(text(1003, "VID"), ui::fromUtf8(m_config->getVendor()->getUsbVid())));
    setWindowText(item(kPidLabel), QStringLiteral("%1: %2").arg(text(1004, "PID"), ui::fromUtf8(m_config->getVendor()->getUsbPid())));
    // Copied out under the lock and used after it is released, so slot threads storing a text
    // never wait for widget work.
    std::string controller, product, vendor, version;
    {
        std::lock_guard lock(m_textMutex);
        controller = m_controllerText;
        product = m_productText;
        vendor = m_flashVendorText;
        version = m_versionText;
    }
    setWindowText(item(kControllerLabel), QStringLiteral("%1: %2").arg(text(1007, "Controller"), ui::fromUtf8(controller)));
    setWindowText(item(kProductLabel), QStringLiteral("%1: %2").arg(text(1002, "Part No"), ui::fromUtf8(product)));
    setWindowText(item(kFlashVendorLabel), ui::fromUtf8(vendor));
    setWindowText(item(kVersionLabel), QStringLiteral("%1:\n%2").arg(text(1014, "Version"), ui::fromUtf8(version)));
    setWindowText(item(kElapsedLabel), QStringLiteral("Elapsed Time"));
    // An empty or unknown code is English, as the language texts take it.
    const int language = m_config->getOthers()->getLanguageIndex();
    for (int i = 0; i < 3; ++i) m_languages[std::size_t(i)]->setChecked(i == language);
    // With bar codes enabled the list shows the file picked by the last code, or none, and is left
    // alone. Otherwise it follows the file in use, and an unlisted file leaves the selection
    // unchanged.
    if (m_config->getEnableBarCode() == 0) {
        const int index = TPageModel::configIndex(configFiles(), m_config->getCurrentFile());
        if (index >= 0) m_configList->setCurrentIndex(index);
    }
    m_lastBarCodeLabel->setText(m_model.lastBarCode());
    showQcMark();
    update();
}

void TDialogProduction::showQcMark() {
    const bool qc = m_model.qcMarkShown(m_config->getQcCheckItem()->getEnableQc() != 0);
    m_qcMark->setText(std::string(qc ? "QC" : ""));
    m_qcMark->setVisible(qc);
}

// focusBarCode does nothing while the page is hidden, so the field gets its first focus here,
// after the base class has handled the event.
void TDialogProduction::showEvent(QShowEvent* event) {
    TCorvaneDialog::showEvent(event);
    focusBarCode();
}

void TDialogProduction::focusBarCode() {
    if (m_config->getEnableBarCode() != 0 && m_barCode->isEnabled() && isVisible()) m_barCode->setFocus(Qt::OtherFocusReason);
}

// The refresh comes last because applyLanguage reads both: the radio button from the
// configuration, the captions from the language resource. The index must be 0 to 2.
void TDialogProduction::onLanguageChosen(int index) {
    m_config->getOthers()->setLanguage(kLanguageCodes[index]);
    TLanguageResource::instance().setLanguage(kLanguageCodes[index]);
    TCorvaneDialog::applyLanguageToAll();
}

// ---- Current-setting panel ----------------------------------------------------------------------

void TDialogProduction::setVidText(const std::string& value) { setLabelValue(item(kVidLabel), value); }
// Writes the label directly, so it belongs on the GUI thread. The value is not kept: the next
// applyLanguage shows the configured PID again.
void TDialogProduction::setPidText(const std::string& value) { setLabelValue(item(kPidLabel), value); }
void TDialogProduction::setSerialNoText(const std::string& value) { setLabelValue(item(kSerialNoLabel), value); }

// Stored before it is posted, so an applyLanguage that runs ahead of the queued call already shows
// the new text. This label has no caption, hence the whole text is replaced.
void TDialogProduction::setFlashVendorText(const std::string& value) {
    {
        std::lock_guard lock(m_textMutex);
        m_flashVendorText = value;
    }
    post([this, value] { setWindowText(item(kFlashVendorLabel), ui::fromUtf8(value)); });
}

void TDialogProduction::setControllerText(const std::string& value) {
    {
        std::lock_guard lock(m_textMutex);
        m_controllerText = value;
    }
    post([this, value] { setLabelValue(item(kControllerLabel), value); });
}

void TDialogProduction::setProductText(const std::string& value) {
    {
        std::lock_guard lock(m_textMutex);
        m_productText = value;
    }
    post([this, value] { setLabelValue(item(kProductLabel), value); });
}

// Callable from a slot thread. The list is captured by value because the queued call may run after
// the caller's vector is gone.
void TDialogProduction::showPartNumbers(const std::vector<std::string>& parts) {
    post([this, parts] {
        // The same list again (the next device of the line) keeps the operator's choice.
        std::vector<std::string> shown;
        for (int i = 0; i < m_partNoList->count(); ++i) shown.push_back(m_partNoList->itemText(i).toStdString());
        // With B chosen in {A, B}, the same list again keeps index 1, while {A, C} goes back to 0.
        // An index of -1 is raised to 0 below.
        const int chosen = shown == parts ? m_partNoList->currentIndex() : 0;
        m_partNoList->clear();
        for (const std::string& part : parts) m_partNoList->addItem(ui::fromUtf8(part), 0);
        if (!parts.empty()) m_partNoList->setCurrentIndex(std::max(chosen, 0));
    });
}

// Returns a copy made under the lock, so slot threads may call it at any time.
std::string TDialogProduction::getVersionText() const {
    std::lock_guard lock(m_textMutex);
    return m_versionText;
}

// Touches the widgets directly, so it must run on the GUI thread. The version text is kept, as it
// describes the program and not a device.
void TDialogProduction::clearCurrentSetting() {
    {
        std::lock_guard lock(m_textMutex);
        m_flashVendorText.clear();
        m_controllerText.clear();
        m_productText.clear();
    }
    setWindowText(item(kFlashVendorLabel), QString());
    setLabelValue(item(kControllerLabel), "");
    setLabelValue(item(kProductLabel), "");
    m_partNoList->clear();
}

// ---- Config list and bar code -------------------------------------------------------------------

void TDialogProduction::fillConfigList() {
    m_configList->clear();
    QDir folder(QString::fromStdString(platform::programFolder().string()));
    const QStringList files = folder.entryList({QStringLiteral("*.cfg")}, QDir::Files, QDir::Name);
    for (const QString& file : files) m_configList->addItem(file);
    if (m_config->getEnableBarCode() != 0) {
        // No file is preselected on a page that reads bar codes; the next accepted code picks one.
        m_configList->setCurrentIndex(-1);
        return;
    }
    selectCurrentConfig();
}

// Read back from the list and not from the folder, so an index found in the result is valid in the
// list as well, even if files were added since.
std::vector<std::string> TDialogProduction::configFiles() const {
    std::vector<std::string> files;
    for (int i = 0; i < m_configList->count(); ++i) files.push_back(m_configList->itemText(i).toStdString());
    return files;
}

void TDialogProduction::selectCurrentConfig() {
    m_configList->setCurrentIndex(TPageModel::configIndex(configFiles(), m_config->getCurrentFile()));
}

void TDialogProduction::onConfigChosen(int index) {
    if (anySlotBusy()) {
        // No configuration changes under a running slot: the list goes back to the file in use.
        selectCurrentConfig();
        return;
    }
    const std::string file = getComboItemText(m_configList, index);
    if (file.empty()) return;
    if (m_loadConfig) m_loadConfig(file);
    // Tested after the loader has run, so it goes by the partition settings then in force. No slot
    // is busy here, so no run is using the image folder.
    if (m_profile.page.clearsImageFolder && m_config->getPartition()->getLun0PrecopyEn())
        TPrecopyImageFolder::clearForBatch();
}

// The position in the list is handed on as the flash-list entry, so the list must keep the order
// in which showPartNumbers received it. Slots that do not count for the page model are passed
// over.
void TDialogProduction::onPartNoChosen(int index) {
    if (index < 0) return;
    for (int n = 0; n < m_slotCount; ++n)
        if (TPageModel::slotCounts(slotView(n))) m_slots[std::size_t(n)]->selectFlashEntry(index);
}

// The model decides and this method only carries the decision out; it is told whether a slot is
// busy so that it can refuse a change under a running slot.
void TDialogProduction::onBarCode(const std::string& code) {
    const TPageModel::BarCodeChoice choice = m_model.chooseBarCode(code, configFiles(), anySlotBusy());
    switch (choice.action) {
    case TPageModel::BarCodeAction::Ignored:
        return;
    case TPageModel::BarCodeAction::Refused:
        // Puts the last code the model holds back into the field, so it does not show one that was
        // not applied.
        m_barCode->setText(ui::fromUtf8(m_model.lastBarCode()));
        return;
    case TPageModel::BarCodeAction::Load: {
        m_lastBarCodeLabel->setText(code);
        // setCurrentIndex does not emit activated, so onConfigChosen is not called and the file is
        // loaded once, by the call below.
        m_configList->setCurrentIndex(choice.index);
        const std::string file = getComboItemText(m_configList, choice.index);
        if (m_loadConfig) m_loadConfig(file);
        return;
    }
    case TPageModel::BarCodeAction::NoMatch:
        // Shown before the message, so the operator can see which code found no file. The list
        // selection and the loaded configuration stay as they were.
        m_lastBarCodeLabel->setText(code);
        ui::userPrompts().messageBox("", "ERROR: Can not load config", ui::kMbOk | ui::kMbIconError);
        return;
    }
}
