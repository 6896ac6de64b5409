/*
 * Shows a slot's panel state as a button with a progress bar, and turns clicks and menu commands
 * into calls on the slot. A panel change only queues a call to the GUI thread; there one snapshot
 * is taken and carried into the controls. The snapshot's revision decides whether there is
 * anything to apply, and a new geometry resets the remembered revision because the font is fitted
 * to the bar's size. The details dialog is filled from the slot on request, and only while the
 * slot is idle.
 */
#include "frame/usb_slot_widget.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QFontInfo>
#include <QFontMetrics>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include "ui/corvane_dialog.h"
#include "ui/dialog_pcb_info.h"
#include "ui/gui_thread.h"
#include "ui/text_progress.h"
#include "ui/ui_text.h"
#include "ui/user_prompts.h"

TUsbSlotWidget::TUsbSlotWidget(TUsbSlot& slot, bool rotated, QWidget* parent)
    : TButtonProgressBar(rotated, parent), m_slot(slot), m_driveTimer(new QTimer(this)) {
    m_driveTimer->setInterval(kDriveTimerMs);
    connect(m_driveTimer, &QTimer::timeout, this, [this] { m_slot.refreshDriveName(); });
    connect(button(), &QPushButton::clicked, this, [this] { m_slot.start(); });
    // The listener is set before the first apply, so a change that comes between the two still
    // queues an update.
    m_slot.panel().setListener([this] { panelChanged(); });
    applyPanel();
}

TUsbSlotWidget::~TUsbSlotWidget() {
    // After this no thread of the slot calls into the widget.
    m_slot.panel().setListener({});
}

void TUsbSlotWidget::panelChanged() {
    // A burst of changes shares one queued call: whoever finds the flag already set relies on the
    // call that is still to run. Qt drops that call if the widget is destroyed first.
    if (m_applyPending.exchange(true)) return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the snapshot is taken: a later change then queues a new call. Cleared
            // afterwards, a change falling between snapshot and clearing would never be shown.
            m_applyPending = false;
            applyPanel();
        },
        Qt::QueuedConnection);
}

void TUsbSlotWidget::applyPanel() {
    CORVANE_CHECK_GUI_THREAD();
    const TSlotPanelState s = m_slot.panel().snapshot();
    if (s.revision == m_appliedRevision) return;
    m_appliedRevision = s.revision;
    if (getButtonText() != s.buttonText) setButtonText(s.buttonText);
    if (getRangeLow() != s.rangeLow) setRangeLow(s.rangeLow);
    if (getRangeHigh() != s.rangeHigh) setRangeHigh(s.rangeHigh);
    setBarColor(s.barColor);
    setTextAlign(s.textAlign);
    setBold(s.bold);
    setFontHeight(fittingFontHeight(s));
    setPos(s.pos);
    if (getProgressText() != s.text) setProgressText(s.text);
    if (TButtonProgressBar::isEnabled() != s.enabled) enable(s.enabled);
    // Started only when inactive, since starting a running QTimer begins its interval anew and
    // frequent updates could keep it from firing.
    if (s.driveNameTimer && !m_driveTimer->isActive()) m_driveTimer->start();
    if (!s.driveNameTimer && m_driveTimer->isActive()) m_driveTimer->stop();
}

int TUsbSlotWidget::fittingFontHeight(const TSlotPanelState& s) const {
    // Long results (device, capacity, verdict, an error code) keep their lines inside the bar:
    // the font gets smaller until every line fits across and along it, down to a size that
    // stays readable. A centred line wider than the bar would lose both its ends.
    constexpr int kSmallest = 8;
    constexpr int kEdges = 6;  // the bar's edge and the text's margin
    const QStringList lines = QString::fromStdString(s.text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const bool vertical = bar()->isVertical();
    const int across = (vertical ? bar()->width() : bar()->height()) - 2;
    const int along = (vertical ? bar()->height() : bar()->width()) - kEdges;
    if (lines.isEmpty() || across <= 0 || along <= 0) return s.fontHeight;
    QFont font = bar()->font();
    font.setBold(s.bold);
    auto fits = [&](const QFont& f) {
        const QFontMetrics metrics(f);
        // The height counts only for several lines: with 28 pixels across, two lines of 14 fit and
        // two of 15 do not. A single line is judged by its width alone.
        if (metrics.height() * int(lines.size()) > across && lines.size() > 1) return false;
        for (const QString& line : lines)
            if (metrics.horizontalAdvance(line) > along) return false;
        return true;
    };
    // A font height of 0 stands for the bar's own font; QFontInfo gives its real pixel size even
    // where the font was set in points.
    int height = s.fontHeight != 0 ? s.fontHeight : QFontInfo(font).pixelSize();
    if (s.fontHeight != 0) font.setPixelSize(height);
    if (fits(font)) return s.fontHeight;
    // From 12 this tries 11, 10 and 9, and returns 8 without measuring if none of them fits.
    for (--height; height > kSmallest; --height) {
        font.setPixelSize(height);
        if (fits(font)) break;
    }
    return height;
}

void TUsbSlotWidget::placeIn(const QRect& rect) {
    setFixedSize(rect.size());
    move(rect.topLeft());
    constexpr int kGap = 3;
    // Upright, a 200 by 30 rectangle gives a 30 by 30 button and a bar 167 wide starting at x 33.
    // Rotated, the button lies above the bar and takes the full width.
    if (!isRotated()) {
        const int side = rect.height();
        button()->setGeometry(0, 0, side, side);
        bar()->setGeometry(side + kGap, 0, rect.width() - side - kGap, side);
    } else {
        constexpr int kButtonHeight = 32;
        button()->setGeometry(0, 0, rect.width(), kButtonHeight);
        bar()->setGeometry(0, kButtonHeight + kGap, rect.width(), rect.height() - kButtonHeight - kGap);
    }
    // Makes applyPanel pass its revision check although the panel itself has not changed.
    m_appliedRevision = ~std::uint64_t(0);
    applyPanel();
}

bool TUsbSlotWidget::isDriveTimerActive() const { return m_driveTimer->isActive(); }

TDialogPcbInfo& TUsbSlotWidget::detailDialog() {
    // The dialog is shared by all slot widgets and has no parent; QPointer turns null if it is
    // destroyed, and the next call creates another.
    static QPointer<TDialogPcbInfo> dialog;
    if (!dialog) dialog = new TDialogPcbInfo;
    return *dialog;
}

void TUsbSlotWidget::fillDetailDialog(TDialogPcbInfo& dialog, const TSlotDetails& details) {
    if (details.hasEntry) {
        dialog.setFlashId(details.flashId);
        dialog.setPartNo(details.partNumber);
        dialog.setAccessMode(details.accessMode);
        dialog.setCeCount(details.ceCount);
    }
    dialog.setControllerId(details.chipId);
    dialog.setControllerPartNo(details.controllerName);
    dialog.setPath(details.devicePath);
    if (!details.flashIdTable.empty()) dialog.setFlashIdList(details.flashIdTable, details.idByteCount);
    std::vector<TPcbInfoItem> items;
    for (const auto& [label, value] : details.infoItems) items.push_back({label, value});
    dialog.setInfoItems(std::move(items));
}

void TUsbSlotWidget::showDetail() {
    if (m_slot.isBusy()) {
        ui::userPrompts().messageBox("Detail Info", "The slot is running: its details can be shown once the run has ended.",
                                     ui::kMbOk | ui::kMbIconInformation);
        return;
    }
    TSlotDetails details;
    if (!m_slot.collectDetails(details)) return;
    TDialogPcbInfo& dialog = detailDialog();
    fillDetailDialog(dialog, details);
    dialog.exec();
}

QMenu* TUsbSlotWidget::buildMenu(QWidget* parent) {
    auto* menu = new QMenu(QStringLiteral("Action"), parent);
    TCorvaneDialog::setControlId(menu, kMenuId);
    auto add = [&](int id, const char* text, auto handler) {
        QAction* action = menu->addAction(QString::fromLatin1(text));
        // The command's id becomes the object name, by which the action can be found.
        action->setObjectName(QString::number(id));
        connect(action, &QAction::triggered, this, handler);
        return action;
    };
    add(kCommandStart, "Start", [this] { m_slot.start(); });
    add(kCommandStatus, "Status", [this] { showDetail(); });
    add(kCommandStop, "Stop", [this] { m_slot.stop(); });
    QAction* debug = menu->addAction(QStringLiteral("Debug"));
    debug->setObjectName(QString::number(kCommandDebug));
    debug->setEnabled(false);
    return menu;
}

void TUsbSlotWidget::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = buildMenu(this);
    // popup returns at once, so the menu has to delete itself; otherwise one more would stay with
    // the widget after each right click.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}
