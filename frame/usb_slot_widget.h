#pragma once
// The slot on the screen: the number button and the text bar of TButtonProgressBar, showing what
// the slot's panel model holds. Every change of the model, from whichever thread, is carried to
// the GUI thread and copied onto the widgets there.
//
// The number button and the menu item "Start" start the slot; "Status" and a click on the bar
// open the Detail Info dialog (refused while the slot runs); "Stop" stops it. While the slot
// shows a device, its drive name is read again every 5 seconds (timer 106).
#include <QPointer>

#include <atomic>
#include <cstdint>

#include "frame/usb_slot.h"
#include "ui/button_progress_bar.h"

class QContextMenuEvent;
class QMenu;
class QTimer;
class TDialogPcbInfo;

class TUsbSlotWidget : public TButtonProgressBar {
    Q_OBJECT
public:
    // Command and menu ids.
    static constexpr int kMenuId = 137;
    static constexpr int kCommandStart = 40014;
    static constexpr int kCommandStatus = 40015;
    static constexpr int kCommandStop = 40016;
    static constexpr int kCommandDebug = 40017;
    static constexpr unsigned kDriveTimerId = 106;
    static constexpr int kDriveTimerMs = 5000;

    TUsbSlotWidget(TUsbSlot& slot, bool rotated, QWidget* parent = nullptr);
    ~TUsbSlotWidget() override;

    TUsbSlot& slot() { return m_slot; }
    // The Detail Info dialog of the slot (modal); nothing while the slot runs.
    void showDetail() override;
    // Puts the panel on `rect` of its parent: the number button beside (or above) the bar.
    void placeIn(const QRect& rect);
    // Copies the slot's panel onto the widgets now (GUI thread).
    void applyPanel();
    bool isDriveTimerActive() const;
    // The popup menu of the slot, built as the right click shows it.
    QMenu* buildMenu(QWidget* parent);
    // The process's Detail Info dialog (created on first use).
    static TDialogPcbInfo& detailDialog();
    // Fills the dialog from a slot's details.
    static void fillDetailDialog(TDialogPcbInfo& dialog, const TSlotDetails& details);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void panelChanged();
    int fittingFontHeight(const TSlotPanelState& state) const;

    TUsbSlot& m_slot;
    QTimer* m_driveTimer;
    std::atomic<bool> m_applyPending{false};
    std::uint64_t m_appliedRevision = ~std::uint64_t(0);
};
