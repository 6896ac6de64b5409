#pragma once
// The recovery page: the drives found, listed by name; the one chosen goes to the page's single
// slot, which backs up its files, recovers it and puts the files back (the recovery flow).
// While that runs every control but Stop is off and every action but Stop refused, so the
// drive is never swapped, ejected or started again under its own recovery. Eject takes only the
// slot's own drive off the bus.
//
// Threads. The page lives on the GUI thread; what the slot's worker tells it is queued onto the
// GUI thread. The slot (and its worker) goes before the page's widgets.
#include <QPointer>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "frame/slot_host.h"
#include "frame/usb_slot.h"
#include "handler/host/handler_page.h"
#include "mainwindow/main_page.h"
#include "mendline/recovery_flow.h"
#include "mendline/recovery_page_model.h"
#include "ui/corvane_dialog.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QRadioButton;
class TConfigManager;
class TUsbDeviceEnumerator;
class TUsbSlotWidget;

namespace mendline {

class TDialogRecovery : public TCorvaneDialog, public ISlotHost {
    Q_OBJECT
public:
    enum : int {
        kDriveList = 1322,
        kDriveGroup = 1323,
        kSlotGroup = 1155,
        kVersionLabel = 1150,
        kLanguageGroup = 1151,
        kEnglish = 1152,
        kSimplifiedChinese = 1153,
        kTraditionalChinese = 1154,
        kDeviceLabel = 1190,
        kDeviceCount = 1191,
        kStart = 1022,
        kSetup = 1024,
        kScan = 1027,
        kStop = 1030,
        kEject = 1031,
        kBackupList = 1400,  // the back-ups that hold files, and the drives whose files wait to go back
        kRunReport = 1401,   // the whole of what the last run ended with
        kBackupRoot = 1402,  // where the listed back-ups are
    };
    static constexpr unsigned kTickTimer = 61132;
    static constexpr int kTickMs = 100;

    struct Services {
        TConfigManager* config = nullptr;
        TUsbDeviceEnumerator* enumerator = nullptr;
        // The drive name of a device path; default: asked of the device.
        std::function<std::string(const std::string& devicePath)> driveName;
        // Takes the slot's own drive off the bus after Eject.
        std::function<bool(const std::string& devicePath)> removeDevice;
        // The recovery's settings; the page fills in the drive's port when none is set.
        std::shared_ptr<TRecoverySettings> recovery;
    };

    explicit TDialogRecovery(Services services, QWidget* parent = nullptr);
    ~TDialogRecovery() override;

    TUsbSlot& slot() { return *m_slot; }
    TUsbSlotWidget* slotWidget() const { return m_widget; }
    const TRecoveryPageModel& model() const { return m_model; }
    // The back-ups as the page lists them, one a line, each folder by its name in the back-up
    // root (the label above names the root; the system log has the whole paths).
    std::string backupList() const;
    // What the last run ended with, whole.
    std::string runReport() const;

    // The page's operations; each answers whether it was taken. A drive chosen (or scanned again)
    // is identified on the slot's own thread: neither waits for it.
    void rescan();
    bool chooseDrive(int index);
    bool startAll();
    void stopAll();
    bool rescanSlots();
    bool ejectSlot();
    bool openSetup();
    bool isBusy() const;
    void setControlsEnabled(bool enabled);
    void setSetupHandler(std::function<void()> handler) { m_openSetup = std::move(handler); }
    void setRunEndedListener(TRunEndedListener listener);
    void setCounterListener(std::function<void()> listener);
    void setDeviceCountListener(std::function<void(int)> listener) { m_deviceCount = std::move(listener); }
    // Holds the slot's starts, answers no to a question still open, asks the run to stop and
    // waits until it has ended (a recovery past its erase goes on to its end); the slot keeps
    // what it shows.
    void endRuns();
    // Ends the slot's worker; afterwards nothing of the page runs.
    void shutDown();
    // A question the worker waits on is answered no (the drive is left as it is), and none is
    // asked from now on.
    void closeQuestions();

    void applyLanguage() override;
    void OnTimer(unsigned id) override;

    // ISlotHost (from any thread).
    std::string versionText() const override { return m_versionText; }
    void runEnded(int slotIndex, bool handlerStarted, const THandlerSlotOutcome& outcome) override;
    void serialNumberCounterChanged() override;

private:
    void buildControls();
    void tick();
    void fillDriveList();
    // Lists (and logs, when `log`) the back-ups of the back-up root.
    void showBackups(bool log);
    // Removes the scratch images that runs which no longer live left behind.
    void removeDeadScratch();
    // Makes the kept copies that can be written again read-only (those it may change).
    void keepBackupCopiesReadOnly();
    void onLanguageChosen(int index);
    TConfigManager* m_config;
    Services m_services;
    TRecoveryPageModel m_model;
    std::unique_ptr<TUsbSlot> m_slot;
    TUsbSlotWidget* m_widget = nullptr;
    QComboBox* m_driveList = nullptr;
    QLineEdit* m_deviceCountBox = nullptr;
    QPlainTextEdit* m_backupList = nullptr;
    QPlainTextEdit* m_runReport = nullptr;
    bool m_reportShowsDrives = true;  // the report box holds no run's end: it lists the drives found
    std::string m_shownHeldBy;        // the slot's drive is another program's: the report box says so
    QRadioButton* m_languages[3] = {};
    std::string m_versionText;
    bool m_busy = false;

    std::function<void()> m_openSetup;
    std::function<void(int)> m_deviceCount;
    // The question the slot's worker waits on, answered on the GUI thread.
    struct Questions {
        std::mutex mutex;
        std::condition_variable answered;
        bool closing = false;
        std::uint64_t asked = 0;
        std::optional<bool> answer;
    };
    std::shared_ptr<Questions> m_questions = std::make_shared<Questions>();
    // Set by the slot's worker: the back-ups may have changed.
    std::atomic<bool> m_runHasEnded{false};
    std::mutex m_listenerMutex;
    TRunEndedListener m_runEnded;
    std::function<void()> m_counterChanged;
};

// The page on the main window's first tab.
class TRecoveryMainPage : public IMainPage, private IHandlerPage {
public:
    explicit TRecoveryMainPage(TDialogRecovery::Services services);
    ~TRecoveryMainPage() override;

    QWidget* pageWidget() override;
    IHandlerPage& handlerPage() override { return *this; }
    void setLinks(TMainPageLinks links) override;
    bool isBusy() const override;
    void scanDevices() override;
    void rescanSlots() override;
    void applyLanguage() override;
    void setVidText(const std::string&) override {}
    void setPidText(const std::string&) override {}
    void setSerialNoText(const std::string&) override {}
    void startAll() override;
    void stopAll() override;
    void holdStarts(bool held) override;
    bool startsHeld() const override;
    void endRuns() override;
    void shutDown() override;
    void closeQuestions() override;

    TDialogRecovery* recovery() const { return m_page; }

private:
    // No handler drives the recovery program: its view of the page offers one slot and starts
    // nothing.
    int slotCount() const override { return 1; }
    bool slotSelectable(int) const override { return false; }
    bool slotHasDevice(int) const override;
    std::string slotDevicePath(int) const override;
    bool slotBusy(int) const override;
    // A run that ended with a code failed, though the slot shows it in its finished state.
    int slotState(int) const override;
    // The drives listed, whether chosen or not: the line the program sees.
    int devicesListed() const override;
    std::uint32_t slotErrorCode(int) const override;
    bool slotStopped(int) const override;
    std::string slotAccessRefusal(int) const override;
    std::string slotHeldBy(int) const override;
    void setHandlerStarted(int, bool) override {}
    bool startSlot(int) override { return false; }
    void ejectAll() override {}

    QPointer<TDialogRecovery> m_page;
};

// The recovery settings of default.ini [MENDLINE]: BACKUP_ROOT (default: the "backup" folder
// of the program folder) and KEEP_BACKUP; the questions go to the program's message boxes.
std::shared_ptr<TRecoverySettings> programRecoverySettings();

}  // namespace mendline
