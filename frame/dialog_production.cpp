#include "frame/dialog_production.h"

#include <QComboBox>
#include <QDir>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "base/hub_port_mapper.h"
#include "base/language_resource.h"
#include "base/message_box.h"
#include "base/module_path.h"
#include "base/utilities.h"
#include "base/system_logger.h"
#include "base/usb_device_enumerator.h"
#include "base/version_info.h"
#include "config/config_manager.h"
#include "frame/device_removal.h"
#include "frame/precopy_image.h"
#include "frame/run_counters.h"
#include "frame/text_format.h"
#include "frame/usb_slot_widget.h"
#include "platform/process_start.h"
#include "platform/program_folder.h"
#include "ui/color_static.h"
#include "ui/gui_thread.h"
#include "ui/ui_text.h"
#include "ui/user_prompts.h"

namespace {

constexpr int kPageWidth = 742;
constexpr int kPageHeight = 590;
// The strip of the last bar code below the slots (EnableBarCode).
constexpr int kBarCodeHeight = 48;
constexpr int kBarCodeFontHeight = 42;
const char* const kLanguageCodes[3] = {"en", "cn", "tw"};

QString text(unsigned id, const char* fallback) { return ui::languageText(id, fallback); }

template <class W>
W* placed(W* widget, int id, int x, int y, int w, int h) {
    TCorvaneDialog::setControlId(widget, id);
    widget->setGeometry(x, y, w, h);
    return widget;
}

}  // namespace

TDialogProduction::TDialogProduction(const Services& services, QWidget* parent)
    : TCorvaneDialog(parent),
      m_config(services.config ? services.config : TConfigManager::getInstance()),
      m_profile(services.profile ? *services.profile : TProgramProfile::pressline()),
      m_model(m_profile.page),
      m_enumerator(services.enumerator),
      m_mapper(services.mapper ? services.mapper : &THubPortMapper::instance()),
      m_removeDevice(services.removeDevice) {
    if (!m_enumerator) m_enumerator = &TUsbDeviceEnumerator::instance();
    if (!m_removeDevice) m_removeDevice = [](const std::string& path) { return removeUsbDevice(path); };
    m_scan = std::make_unique<TDeviceScan>(*m_enumerator, *m_mapper, *m_config->getPortMapping());

    // The program's file description, for the version label and the card libraries.
    TVersionInfo version;
    char description[kTextBufferSize] = {};
    if (version.load(platform::programFile().string()) && version.getField(1, description)) m_versionText = description;

    m_slotCount = m_config->getUsbSlotx8() != 0 ? 8 : 16;
    m_rotated = m_config->getUsbSlotRotate() != 0;
    for (int i = 0; i < kSlotMax; ++i) {
        m_slots.push_back(std::make_unique<TUsbSlot>(m_config));
        m_slots.back()->setHost(this);
        m_slots.back()->setSlotIndex(i);
        if (m_profile.flowChooser) m_slots.back()->setFlowChooser(m_profile.flowChooser);
        m_slots.back()->setClearsImageFolder(m_profile.page.clearsImageFolder);
        m_slots.back()->setReadsOdbtCounters(m_profile.page.readsOdbtCounters);
        m_slots.back()->setNamesCv4421(m_profile.page.namesCv4421);
    }
    setFixedSize(kPageWidth, kPageHeight + (m_config->getEnableBarCode() != 0 ? kBarCodeHeight + 4 : 0));
    buildControls();
    fillConfigList();
    // Which of the Part No list, the Config list and the bar code the operator may use.
    setControlsEnabled(true);
    layoutSlots();
    applyLanguage();

    m_startTimer = new QTimer(this);
    m_startTimer->setInterval(kStaggerMs);
    connect(m_startTimer, &QTimer::timeout, this, [this] { startNextQueued(); });
    m_scanTimer = new QTimer(this);
    m_scanTimer->setSingleShot(true);
    m_scanTimer->setInterval(kStaggerMs);
    connect(m_scanTimer, &QTimer::timeout, this, [this] { scanDevices(); });

    // Window shortcuts: active while the page's window is active and the page is shown.
    for (const TPageProfile::HotKey& key : m_profile.page.hotKeys) {
        auto* shortcut = new QShortcut(QKeySequence(QString::fromLatin1(key.keys)), this);
        shortcut->setContext(Qt::WindowShortcut);
        const int override = key.runTypeOverride;
        connect(shortcut, &QShortcut::activated, this, [this, override] {
            if (override != kNoOverride) runTypeOverride() = override;
            startAllSlots(override != kNoOverride ? override : runTypeOverride().load());
        });
    }

    // No scan here: the owner scans first once the hub ports are mapped and the setup pages
    // have published the run settings, or an automatic start would run without them.
    setTimer(m_profile.page.tickTimer, kTickMs);
}

TDialogProduction::~TDialogProduction() {
    {
        std::lock_guard lock(m_hostMutex);
        m_closing = true;
    }
    killTimerById(m_profile.page.tickTimer);
    m_startTimer->stop();
    // The widgets let go of their slots first; then each slot stops its run and joins its worker.
    for (TUsbSlotWidget* widget : m_widgets) delete widget;
    m_widgets.clear();
    for (auto& slot : m_slots) slot->stop();
    m_slots.clear();
    for (THelperRun& helper : m_helpers)
        if (helper.thread.joinable()) helper.thread.join();
}

void TDialogProduction::post(std::function<void()> call) {
    std::lock_guard lock(m_hostMutex);
    if (m_closing) return;
    QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
}

void TDialogProduction::setRunStartedListener(std::function<void(int)> listener) {
    std::lock_guard lock(m_listenerMutex);
    m_runStarted = std::move(listener);
}

void TDialogProduction::setRunEndedListener(std::function<void(int)> listener) {
    std::lock_guard lock(m_listenerMutex);
    m_runEnded = std::move(listener);
}

TUsbSlotWidget* TDialogProduction::slotWidget(int index) const {
    return index >= 0 && index < int(m_widgets.size()) ? m_widgets[std::size_t(index)] : nullptr;
}

// ---- Controls ------------------------------------------------------------------------------------

void TDialogProduction::buildControls() {
    QFont courier(QStringLiteral("Courier New"));
    courier.setPointSize(10);
    setFont(courier);

    auto* setting = placed(new QGroupBox(this), kCurrentSettingGroup, 8, 4, 286, 94);
    placed(new QLabel(setting), kFlashVendorLabel, 8, 18, 120, 18)->hide();
    placed(new QLabel(setting), kPartNoLabel, 8, 22, 64, 22);
    m_partNoList = placed(new QComboBox(setting), kPartNoList, 74, 20, 204, 24);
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
    connect(m_barCode, &QLineEdit::editingFinished, this, [this] {
        onBarCode(m_barCode->text().toStdString());
        // Enter moves the focus on; the next code must land in the field again.
        QTimer::singleShot(0, this, [this] { focusBarCode(); });
    });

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
        big.setPixelSize(pixels);
        const QFontMetrics metrics(big);
        if (metrics.height() <= m_qcMark->height() &&
            metrics.horizontalAdvance(QStringLiteral("QC")) <= m_qcMark->width())
            break;
    }
    m_qcMark->setFont(big);
    m_qcMark->setTextAlignment(1);
    m_qcMark->setTextColor(0xFF0000);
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

    const QRect groups[4] = {{14, 103, 356, 240}, {378, 103, 350, 240}, {14, 338, 356, 239}, {378, 338, 350, 239}};
    for (int i = 0; i < 4; ++i) m_slotGroups[std::size_t(i)] = placed(new QGroupBox(this), m_profile.page.slotGroupFirstId + i, groups[i].x(), groups[i].y(), groups[i].width(), groups[i].height());
}

void TDialogProduction::layoutSlots() {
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
            const int i = m_slotCount == 16 ? n / 8 : 0, j = n % 8;
            r = QRect(24 + 364 * i, 122 + 54 * j + (j >= 4 ? 18 : 0), m_slotCount == 16 ? 328 : 700, 48);
        } else {
            const int k = n % 8, l = n / 8;
            r = QRect(24 + 85 * k + (k >= 4 ? 20 : 0), 120 + 230 * l + (l == 1 ? 5 : 0), 82, m_slotCount == 16 ? 215 : 480);
        }
        auto* widget = new TUsbSlotWidget(*m_slots[std::size_t(n)], m_rotated, this);
        widget->placeIn(r);
        widget->setButtonText(formatText("%02d", n + 1));
        widget->setTextAlign(0);
        widget->show();
        m_widgets.push_back(widget);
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
    for (int id : {int(kStart), int(kSetup), int(kScan), int(kEject), int(kEnglish), int(kSimplifiedChinese),
                   int(kTraditionalChinese)})
        if (QWidget* w = item(id)) w->setEnabled(on.buttons);
    m_partNoList->setEnabled(on.partNoList);
    m_configList->setEnabled(on.configList);
    const bool barCodeWasOn = m_barCode->isEnabled();
    m_barCode->setEnabled(on.barCode);
    // A field switched off lost the focus; it takes it back once the slots let it.
    if (on.barCode && !barCodeWasOn) focusBarCode();
}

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
    setWindowText(item(kSerialNoLabel), QStringLiteral("%1: %2").arg(text(1005, "SN"), text(1307 + std::uint32_t(std::min(mode, 2)), mode == 0 ? "Auto Incremental" : mode == 1 ? "Auto Decremental" : "Fixed")));
    setWindowText(item(kVidLabel), QStringLiteral("%1: %2").arg(text(1003, "VID"), ui::fromUtf8(m_config->getVendor()->getUsbVid())));
    setWindowText(item(kPidLabel), QStringLiteral("%1: %2").arg(text(1004, "PID"), ui::fromUtf8(m_config->getVendor()->getUsbPid())));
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

void TDialogProduction::showEvent(QShowEvent* event) {
    TCorvaneDialog::showEvent(event);
    focusBarCode();
}

void TDialogProduction::focusBarCode() {
    if (m_config->getEnableBarCode() != 0 && m_barCode->isEnabled() && isVisible()) m_barCode->setFocus(Qt::OtherFocusReason);
}

void TDialogProduction::onLanguageChosen(int index) {
    m_config->getOthers()->setLanguage(kLanguageCodes[index]);
    TLanguageResource::instance().setLanguage(kLanguageCodes[index]);
    TCorvaneDialog::applyLanguageToAll();
}

// ---- Current-setting panel ----------------------------------------------------------------------

void TDialogProduction::setVidText(const std::string& value) { setLabelValue(item(kVidLabel), value); }
void TDialogProduction::setPidText(const std::string& value) { setLabelValue(item(kPidLabel), value); }
void TDialogProduction::setSerialNoText(const std::string& value) { setLabelValue(item(kSerialNoLabel), value); }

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

void TDialogProduction::showPartNumbers(const std::vector<std::string>& parts) {
    post([this, parts] {
        // The same list again (the next device of the line) keeps the operator's choice.
        std::vector<std::string> shown;
        for (int i = 0; i < m_partNoList->count(); ++i) shown.push_back(m_partNoList->itemText(i).toStdString());
        const int chosen = shown == parts ? m_partNoList->currentIndex() : 0;
        m_partNoList->clear();
        for (const std::string& part : parts) m_partNoList->addItem(ui::fromUtf8(part), 0);
        if (!parts.empty()) m_partNoList->setCurrentIndex(std::max(chosen, 0));
    });
}

std::string TDialogProduction::getVersionText() const {
    std::lock_guard lock(m_textMutex);
    return m_versionText;
}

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
        m_configList->setCurrentIndex(-1);
        return;
    }
    selectCurrentConfig();
}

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
    if (m_profile.page.clearsImageFolder && m_config->getPartition()->getLun0PrecopyEn())
        TPrecopyImageFolder::clearForBatch();
}

void TDialogProduction::onPartNoChosen(int index) {
    if (index < 0) return;
    for (int n = 0; n < m_slotCount; ++n)
        if (TPageModel::slotCounts(slotView(n))) m_slots[std::size_t(n)]->selectFlashEntry(index);
}

void TDialogProduction::onBarCode(const std::string& code) {
    const TPageModel::BarCodeChoice choice = m_model.chooseBarCode(code, configFiles(), anySlotBusy());
    switch (choice.action) {
    case TPageModel::BarCodeAction::Ignored:
        return;
    case TPageModel::BarCodeAction::Refused:
        m_barCode->setText(ui::fromUtf8(m_model.lastBarCode()));
        return;
    case TPageModel::BarCodeAction::Load: {
        m_lastBarCodeLabel->setText(code);
        m_configList->setCurrentIndex(choice.index);
        const std::string file = getComboItemText(m_configList, choice.index);
        if (m_loadConfig) m_loadConfig(file);
        return;
    }
    case TPageModel::BarCodeAction::NoMatch:
        m_lastBarCodeLabel->setText(code);
        ui::userPrompts().messageBox("", "ERROR: Can not load config", ui::kMbOk | ui::kMbIconError);
        return;
    }
}

// ---- Timing and the tick -----------------------------------------------------------------------

TPageModel::SlotView TDialogProduction::slotView(int index) const {
    const TUsbSlot& s = *m_slots[std::size_t(index)];
    return {!s.getDevicePath().empty(), s.getState(), s.isBusy()};
}

bool TDialogProduction::anySlotBusy() const {
    for (const auto& s : m_slots)
        if (s->isBusy()) return true;
    return false;
}

void TDialogProduction::OnTimer(unsigned id) {
    if (id == m_profile.page.tickTimer) tick();
}

void TDialogProduction::tick() {
    // Under automatic production a drive being identified, or one whose delayed start is due,
    // runs next: the batch's time goes on until its run has ended too.
    const bool automatic = m_config->getProduction()->getAutoProduction() != 0;
    std::vector<TPageModel::SlotView> views;
    for (int n = 0; n < m_slotCount; ++n) {
        views.push_back(slotView(n));
        const TUsbSlot& s = *m_slots[std::size_t(n)];
        views.back().runComing = automatic && (s.isIdentifying() || s.hasDelayedStart());
    }
    const TPageModel::Tick t = TPageModel::tick(views);
    for (int n = 0; n < m_slotCount; ++n)
        if (t.windows[std::size_t(n)]) m_widgets[std::size_t(n)]->setEnabled(*t.windows[std::size_t(n)]);
    // A handler's batch still open may start a slot yet (one waiting for its drive): its report
    // ends its time.
    const bool handlerRunsOpen = m_handlerRunsOpen && m_handlerRunsOpen();
    const bool busy = t.busy;
    m_busy = busy;
    if (busy) {
        setControlsEnabled(false);
    } else if (m_startQueue.empty()) {
        if (!handlerRunsOpen) setControlsEnabled(true);
    }
    if (m_timing && !t.batchGoesOn && m_startQueue.empty() && !handlerRunsOpen) {
        showElapsed();
        m_timing = false;
        m_batchUnderWay = false;
    }
    if (m_timing && m_model.elapsedCounts()) showElapsed();

    if (m_profile.page.autoProduction && m_config->getProduction()->getAutoProduction() == 1 && !m_startsHeld) {
        int shown = 0;
        for (const auto& s : m_slots) shown += s->isDeviceShown() ? 1 : 0;
        if (m_auto.check(shown, std::chrono::steady_clock::now())) startAllSlots(runTypeOverride().load(), true);
    }
}

void TDialogProduction::beginTiming(std::chrono::steady_clock::time_point at) {
    // A batch already timed keeps its start: a drive that starts while others run is in it.
    if (m_timing) return;
    m_batchStart = at;
    m_timing = true;
    m_elapsed->setText(QStringLiteral("00:00"));
}

void TDialogProduction::showElapsed() {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_batchStart);
    m_elapsed->setText(QString::fromStdString(m_model.elapsedText(elapsed)));
}

// ---- Start, stop, scan, eject ---------------------------------------------------------------------

void TDialogProduction::startAllSlots(int override, bool automatic) {
    if (m_startsHeld) {
        TSystemLogger::instance().log(1, "TDialogProduction::startAllSlots", __LINE__,
                                      "Start refused: starts are held until the port map is settled");
        return;
    }
    setControlsEnabled(false);
    m_batchOverride = override;
    m_batchAutomatic = automatic;
    // The pre-copy image folder is emptied by the batch's first run to start, while no slot
    // runs (the slot empties it under the image lock): a start that runs no drive, such as the
    // line's automatic start over drives already produced, leaves the last batch's image.
    m_batchImagePending = true;
    m_startQueue.clear();
    for (int n = 0; n < m_slotCount; ++n)
        if (m_slots[std::size_t(n)]->panel().isEnabled()) m_startQueue.push_back(n);
    startNextQueued();
    if (!m_startQueue.empty()) m_startTimer->start();
}

void TDialogProduction::startNextQueued() {
    while (!m_startQueue.empty()) {
        TUsbSlot& s = *m_slots[std::size_t(m_startQueue.front())];
        m_startQueue.pop_front();
        if (s.isBusy()) continue;
        TStartRequest request;
        request.runTypeOverride = m_batchOverride;
        request.imageFolderPrepared = !m_batchImagePending;
        request.automatic = m_batchAutomatic;
        // A slot that does not start (already run on its device) takes no turn of the stagger,
        // so starts that never happen do not hold the page's controls off.
        if (s.start(request) == TStartResult::Started) {
            m_batchImagePending = false;
            break;  // the next one on the next tick
        }
    }
    if (m_startQueue.empty()) m_startTimer->stop();
}

void TDialogProduction::holdStarts(bool held) {
    CORVANE_CHECK_GUI_THREAD();
    if (held == m_startsHeld) return;
    m_startsHeld = held;
    if (held) {
        m_startQueue.clear();
        m_startTimer->stop();
    }
    // Devices shown while starts were held settle again before an automatic start.
    m_auto.reset();
    // Nor is the port map written while its question is open (or its reset unsaved).
    m_scan->holdMapWrites(held);
    for (auto& s : m_slots) s->holdStarts(held);
}

void TDialogProduction::stopAll() {
    m_startQueue.clear();
    for (int n = 0; n < m_slotCount; ++n)
        if (m_slots[std::size_t(n)]->panel().isEnabled()) m_slots[std::size_t(n)]->stop();
}

void TDialogProduction::stopRuns() {
    holdStarts(true);
    for (auto& slot : m_slots) slot->stopWithoutResult();
}

void TDialogProduction::endRuns() {
    stopRuns();
    // With the starts held no identification begins a run, and with the GUI thread here no scan
    // hands over another device.
    std::vector<TUsbSlot*> pageSlots;
    for (auto& slot : m_slots) pageSlots.push_back(slot.get());
    TUsbSlot::awaitIdentifications(pageSlots);
    // As long as a run takes: the page's end would join them all the same.
    for (auto& slot : m_slots)
        while (!slot->waitIdle(std::chrono::seconds(1))) {
        }
}

void TDialogProduction::deviceChanged() {
    post([this] {
        if (!m_scanTimer->isActive()) m_scanTimer->start();
    });
}

void TDialogProduction::deviceRemoved(const std::string& devicePath) {
    CORVANE_CHECK_GUI_THREAD();
    if (!devicePath.empty()) m_removed.push_back(devicePath);
}

void TDialogProduction::scanDevices() {
    CORVANE_CHECK_GUI_THREAD();
    item(kStart)->setEnabled(false);
    item(kScan)->setEnabled(false);
    m_scan->scan(*this);
    m_removed.clear();
    // The Part No list keeps the operator's choice unless it holds a single entry.
    if (m_partNoList->count() == 1) m_partNoList->setCurrentIndex(0);
    setDeviceCount(m_enumerator->getDeviceCount());
}

void TDialogProduction::setSlotDevice(int slot, const std::string& devicePath, const TDevicePlace& place) {
    if (slot < 0 || slot >= kSlotMax) return;
    {
        std::lock_guard lock(m_placeMutex);
        m_places[std::size_t(slot)] = devicePath.empty() ? TDevicePlace{} : place;
        m_scannedPaths[std::size_t(slot)] = devicePath;
    }
    // A device new to its slot runs with the entry the Part No list shows, when it has one. A
    // path that left since the last scan and is back is a new device, even on the same slot: it
    // may be another drive now, or the same one changed.
    const bool replugged = !devicePath.empty() && std::find(m_removed.begin(), m_removed.end(), devicePath) != m_removed.end();
    m_slots[std::size_t(slot)]->handOverDevicePath(devicePath, m_partNoList->currentIndex(), replugged);
}

void TDialogProduction::setDeviceCount(int count) { m_deviceCount->setText(QString::number(count)); }

void TDialogProduction::notice(const std::string& caption, const std::string& text, unsigned icon) {
    // One notice at a time, never modal: a later one takes the place of the one shown.
    if (!m_notice) {
        m_notice = new QMessageBox(this);
        m_notice->setModal(false);
        m_notice->setAttribute(Qt::WA_DeleteOnClose);
        m_notice->setStandardButtons(QMessageBox::Ok);
    }
    m_notice->setWindowTitle(ui::fromUtf8(caption));
    m_notice->setText(ui::fromUtf8(text));
    m_notice->setIcon((icon & MB_ICONMASK) == MB_ICONERROR ? QMessageBox::Critical : QMessageBox::Information);
    m_notice->show();
    TSystemLogger::instance().log(3, "TDialogProduction::notice", __LINE__, (caption + ": " + text).c_str());
}

void TDialogProduction::rescanSlots() {
    std::vector<std::pair<int, std::string>> held;
    for (int n = 0; n < m_slotCount; ++n) {
        const std::string path = m_slots[std::size_t(n)]->getDevicePath();
        if (path.empty() || m_slots[std::size_t(n)]->isBusy()) continue;
        held.emplace_back(n, path);
        m_slots[std::size_t(n)]->setDevicePath("");
    }
    // Identified on the slots' own threads: the page never waits for a drive.
    QTimer::singleShot(kStaggerMs, this, [this, held] {
        for (const auto& [n, path] : held) m_slots[std::size_t(n)]->handOverDevicePath(path);
    });
}

void TDialogProduction::ejectSlots() {
    std::vector<std::string> ejected;
    for (auto& s : m_slots) {
        // A drive still waiting for its identification is let go of too.
        const std::string path = s->getDevicePath();
        if ((!path.empty() || s->isIdentifying()) && s->eject() && !path.empty()) ejected.push_back(path);
    }
    // Only the slots' own devices leave the bus.
    for (const std::string& path : ejected)
        if (!m_removeDevice(path)) TSystemLogger::instance().log(1, "TDialogProduction::ejectSlots", __LINE__, ("device not removed: " + path).c_str());
}

void TDialogProduction::ejectAll() {
    ejectSlots();
    runHelper(kEjectHelper);
}

void TDialogProduction::runHelper(const char* program) {
    const std::filesystem::path file = platform::programFolder() / program;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return;
    std::erase_if(m_helpers, [](THelperRun& helper) {
        if (!helper.ended->load()) return false;
        helper.thread.join();
        return true;
    });
    // Waited for on a thread of its own, at most its time-out: the page goes on meanwhile.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([file, ended] {
        platform::startProcess(file, {}, platform::ProcessOptions::waitAtMost(kHelperTimeout));
        ended->store(true);
    });
    m_helpers.push_back({std::move(ended), std::move(thread)});
}

// ---- Slots' threads -----------------------------------------------------------------------------

void TDialogProduction::runStarted(int slotIndex, bool) {
    // Whoever started it (Start, the slot's own delayed start, a handler), a run starting while
    // no batch is timed begins one.
    const auto at = std::chrono::steady_clock::now();
    // Now, not with the timing: the batch's next start asks at once, from whichever thread, and a
    // handler's batch is timed from its arrival, before its first run empties the image folder.
    m_batchUnderWay = true;
    post([this, at] { beginTiming(at); });
    std::lock_guard lock(m_listenerMutex);
    if (m_runStarted) m_runStarted(slotIndex);
}

void TDialogProduction::runEnded(int slotIndex, bool) {
    std::lock_guard lock(m_listenerMutex);
    if (m_runEnded) m_runEnded(slotIndex);
}

std::optional<std::string> TDialogProduction::deviceOnSlotPort(int slotIndex) const {
    if (slotIndex < 0 || slotIndex >= kSlotMax) return std::nullopt;
    TDevicePlace place;
    {
        std::lock_guard lock(m_placeMutex);
        place = m_places[std::size_t(slotIndex)];
    }
    if (place.hubPath.empty()) return std::nullopt;
    return m_enumerator->devicePathAt(place.hubPath, place.hubPort);
}

// ---- IHandlerPage --------------------------------------------------------------------------------

bool TDialogProduction::slotSelectable(int slot) const {
    return slot >= 0 && slot < m_slotCount && m_slots[std::size_t(slot)]->panel().isEnabled();
}
bool TDialogProduction::slotHasDevice(int slot) const {
    return slot >= 0 && slot < kSlotMax && !m_slots[std::size_t(slot)]->getDevicePath().empty();
}
std::string TDialogProduction::slotDevicePath(int slot) const {
    return slot >= 0 && slot < kSlotMax ? m_slots[std::size_t(slot)]->getDevicePath() : std::string();
}
bool TDialogProduction::slotBusy(int slot) const {
    return slot >= 0 && slot < kSlotMax && m_slots[std::size_t(slot)]->isBusy();
}
bool TDialogProduction::slotChangedSinceScan(int slot) const {
    CORVANE_CHECK_GUI_THREAD();
    if (slot < 0 || slot >= kSlotMax) return false;
    TDevicePlace place;
    std::string scanned;
    {
        std::lock_guard lock(m_placeMutex);
        place = m_places[std::size_t(slot)];
        scanned = m_scannedPaths[std::size_t(slot)];
    }
    // Its drive left since the scan, and may be back.
    if (!scanned.empty() && std::find(m_removed.begin(), m_removed.end(), scanned) != m_removed.end()) return true;
    const auto changed = m_enumerator->portsChangedSinceEnumeration();
    if (!changed) return true;
    for (const TUsbPortDevice& port : *changed) {
        if (!scanned.empty() && port.hubPath == place.hubPath && port.hubPort == place.hubPort) return true;
        const auto production = m_mapper->knownProductionPort(THubPort(port.hubPath, port.hubPort));
        // A port the map cannot place yet may be this one's, when it has no drive.
        if (production ? *production == slot : scanned.empty()) return true;
    }
    return false;
}
bool TDialogProduction::slotIdentifying(int slot) const {
    return slot >= 0 && slot < kSlotMax && m_slots[std::size_t(slot)]->isIdentifying();
}
int TDialogProduction::slotState(int slot) const {
    return slot >= 0 && slot < kSlotMax ? m_slots[std::size_t(slot)]->getState() : TUsbSlot::kNoDevice;
}
std::uint32_t TDialogProduction::slotErrorCode(int slot) const {
    return slot >= 0 && slot < kSlotMax ? m_slots[std::size_t(slot)]->getErrorCode() : 0;
}
bool TDialogProduction::slotStopped(int slot) const {
    return slotState(slot) == TUsbSlot::kFailed && slotErrorCode(slot) == slot_error::kUserStop;
}
std::string TDialogProduction::slotAccessRefusal(int slot) const {
    return slot >= 0 && slot < kSlotMax ? m_slots[std::size_t(slot)]->getAccessRefusal() : std::string();
}
void TDialogProduction::setHandlerStarted(int slot, bool handlerStarted) {
    if (slot >= 0 && slot < kSlotMax) m_slots[std::size_t(slot)]->setHandlerFlags(handlerStarted, false);
}
bool TDialogProduction::startSlot(int slot) {
    if (slot < 0 || slot >= m_slotCount) return false;
    return m_slots[std::size_t(slot)]->start() == TStartResult::Started;
}
void TDialogProduction::handlerBatchStarted(const bool (&selected)[16]) {
    for (int n = 0; n < m_slotCount; ++n)
        if (selected[n]) m_widgets[std::size_t(n)]->setEnabled(false);
    setControlsEnabled(false);
    beginTiming();
}
void TDialogProduction::handlerBatchReported() {
    if (m_timing) {
        showElapsed();
        m_timing = false;
        m_batchUnderWay = false;
    }
    for (int n = 0; n < m_slotCount; ++n)
        if (TPageModel::slotCounts(slotView(n))) m_widgets[std::size_t(n)]->setEnabled(true);
}
