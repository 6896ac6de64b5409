#pragma once
// The production page: 8 or 16 slots, the current-setting panel, the Config list and bar code,
// the language buttons and the buttons Start, Setup, Scan, Stop and Eject. It lays the slots
// out, keeps its controls enabled only while no slot works, times a batch of runs, starts all
// ready slots on demand (button, Space / Ctrl+F4 / Ctrl+F6 while the page is in front, or by
// itself once the devices plugged in have settled) and gives each slot its device (the scan).
//
// Threads. The page lives on the GUI thread and touches its widgets there only: what slot
// threads tell it (ISlotHost) is queued onto the GUI thread. Starts are staggered by a timer,
// never by a sleep. The page is destroyed only after every slot thread has ended.
//
// The handler link reaches the page through IHandlerPage (start a slot, stop and eject, slot
// status, slot count) and hears of every run's beginning and end through setRunStartedListener
// and setRunEndedListener.
#include <QMessageBox>
#include <QPointer>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/usb_device_enumerator.h"
#include "frame/auto_production.h"
#include "frame/device_scan.h"
#include "frame/page_model.h"
#include "frame/program_profile.h"
#include "frame/run_counters.h"
#include "frame/slot_host.h"
#include "frame/usb_slot.h"
#include "handler/host/handler_page.h"
#include "ui/corvane_dialog.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QShortcut;
class QTimer;
class TColorStatic;
class TConfigManager;
class TUsbDeviceEnumerator;
class THubPortMapper;
class TUsbSlotWidget;

class TDialogProduction : public TCorvaneDialog, public ISlotHost, public IScanTarget, public IHandlerPage {
    Q_OBJECT
public:
    enum : int {
        kCurrentSettingGroup = 1155,
        kFlashVendorLabel = 1002,
        kPartNoLabel = 1003,
        kPartNoList = 1004,
        kVidLabel = 1005,
        kPidLabel = 1008,
        kSerialNoLabel = 1010,
        kControllerLabel = 1011,
        kProductLabel = 1013,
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
        kConfigLabel = 1006,
        kConfigList = 1007,
        kBarCodeLabel = 1009,
        kBarCode = 1322,
        kLastBarCode = 1012,
        kQcMark = 1014,
        kElapsedLabel = 1330,
        kElapsed = 1329,
        kSlotGroup1 = 1361,
        kSlotGroup2 = 1362,
        kSlotGroup3 = 1363,
        kSlotGroup4 = 1364,
    };
    static constexpr int kTickMs = 100;
    static constexpr int kStaggerMs = 100;
    static constexpr int kSlotMax = 16;
    // Helper programs of the handler's eject, run from the program folder when present.
    static constexpr const char* kEjectHelper = "aux1";
    static constexpr std::chrono::milliseconds kHelperTimeout{12000};

    // What the page works with; null members take the program's own.
    struct Services {
        TConfigManager* config = nullptr;
        TUsbDeviceEnumerator* enumerator = nullptr;
        THubPortMapper* mapper = nullptr;
        // Takes a slot's own device off the bus after Eject; the default handles device nodes.
        std::function<bool(const std::string& devicePath)> removeDevice;
        // The program's choices (hot keys, timer, elapsed time, run flows); null: the production
        // program's. Copied by the page.
        const TProgramProfile* profile = nullptr;
    };

    explicit TDialogProduction(const Services& services, QWidget* parent = nullptr);
    explicit TDialogProduction(QWidget* parent = nullptr) : TDialogProduction(Services(), parent) {}
    ~TDialogProduction() override;

    // Links to the rest of the program (main window, handler link); unset links do nothing.
    void setConfigLoader(std::function<bool(const std::string& file)> loader) { m_loadConfig = std::move(loader); }
    void setSetupHandler(std::function<void()> handler) { m_openSetup = std::move(handler); }
    // Told of every run's beginning (on the thread that starts it, before the run can end).
    void setRunStartedListener(std::function<void(int slot)> listener);
    void setRunEndedListener(TRunEndedListener listener);
    void setHandlerRunsOpen(std::function<bool()> query) { m_handlerRunsOpen = std::move(query); }

    // Slots ------------------------------------------------------------------------------------
    int getSlotCount() const { return m_slotCount; }
    TUsbSlot& slot(int index) { return *m_slots[std::size_t(index)]; }
    TUsbSlotWidget* slotWidget(int index) const;

    // Operations -------------------------------------------------------------------------------
    // The device scan: every device to its slot (IScanTarget below). The page does not scan by
    // itself when it is made; its owner asks for the first scan.
    virtual void scanDevices();
    // Starts every ready slot whose panel is enabled, one every 100 ms; the override (1 "Erase
    // Good", 2 "Erase All") goes to every run of the batch.
    // Nothing while starts are held. An automatic batch (automatic production) passes over a
    // device that already ran since it was identified, a failed one too.
    void startAllSlots(int runTypeOverride = kNoOverride, bool automatic = false);
    void stopAll();
    // Holds the starts and asks every run to stop (the program is closing); returns at once.
    void stopRuns();
    // Stops the runs as stopRuns does and waits until each has ended and every device handed to
    // a slot is identified (or found not to be one; TUsbSlot::awaitIdentifications): the slots
    // keep their devices and what they show, settled for an account of the line.
    void endRuns();
    // While starts are held no slot begins a run, by any path (Start, hot keys, automatic
    // production, a slot's own start or delayed start, the handler); the program holds them
    // until the port map is settled. Automatic production counts its settling anew afterwards.
    // The device scan writes no mapping to the port-map file meanwhile.
    void holdStarts(bool held);
    bool startsHeld() const { return m_startsHeld; }
    // Every slot with a device hands it over again, so it is identified anew.
    void rescanSlots();
    // Eject button: each idle slot frees its device, which is then taken off the bus; a slot that
    // runs is asked to stop instead.
    void ejectSlots();
    bool isBusy() const { return m_busy; }
    // Slots of the last Start still waiting for their turn of the stagger.
    bool startsWaiting() const { return !m_startQueue.empty(); }
    // A batch is being timed (the elapsed time still counts).
    bool timingBatch() const { return m_timing; }
    void setControlsEnabled(bool enabled);
    std::string getVersionText() const;
    void showQcMark();
    // A device change (from any thread): a scan 100 ms later on the GUI thread; several changes
    // in that time give one scan.
    void deviceChanged();
    // A removal event named `devicePath` (GUI thread): when the next scan finds that path again,
    // its slot takes it as a new device, so a drive put back on the same port, or another given
    // the same path, is identified anew.
    void deviceRemoved(const std::string& devicePath);

    // Current-setting panel.
    void setVidText(const std::string& text);
    void setPidText(const std::string& text);
    void setSerialNoText(const std::string& text);
    void setFlashVendorText(const std::string& text);

    // Config list and bar code.
    void fillConfigList();
    // Loads the configuration chosen in the Config list; refused while a slot runs.
    void onConfigChosen(int index);
    // The operator's choice in the Part No list: every slot holding a recognised device runs
    // with that flash-list entry from now on.
    void onPartNoChosen(int index);
    // The bar code: the first configuration file whose name begins with it is loaded.
    void onBarCode(const std::string& text);
    std::string lastBarCode() const { return m_model.lastBarCode(); }
    const TPageModel& model() const { return m_model; }

    // The notice of the scan (the last one; not modal).
    QMessageBox* currentNotice() const { return m_notice; }

    // TCorvaneDialog.
    void applyLanguage() override;
    void OnTimer(unsigned id) override;

protected:
    void showEvent(QShowEvent* event) override;

public:
    // ISlotHost (from any thread) ----------------------------------------------------------------
    std::string versionText() const override { return getVersionText(); }
    void showPartNumbers(const std::vector<std::string>& parts) override;
    void setControllerText(const std::string& text) override;
    void setProductText(const std::string& text) override;
    void runStarted(int slotIndex, bool handlerStarted) override;
    void runEnded(int slotIndex, bool handlerStarted, const THandlerSlotOutcome& outcome) override;
    bool batchUnderWay() const override { return m_batchUnderWay.load(); }
    std::optional<std::string> deviceOnSlotPort(int slotIndex) const override;

    // IScanTarget ------------------------------------------------------------------------------
    int slotCount() const override { return m_slotCount; }
    void setSlotDevice(int slot, const std::string& devicePath, const TDevicePlace& place) override;
    void setDeviceCount(int count) override;
    void clearCurrentSetting() override;
    void notice(const std::string& caption, const std::string& text, unsigned icon) override;

    // IHandlerPage -----------------------------------------------------------------------------
    bool slotSelectable(int slot) const override;
    bool slotHasDevice(int slot) const override;
    std::string slotDevicePath(int slot) const override;
    bool slotBusy(int slot) const override;
    bool slotIdentifying(int slot) const override;
    bool slotChangedSinceScan(int slot) const override;
    TSlotsChanged slotsChangedSinceScan(int count) const override;
    int slotState(int slot) const override;
    std::uint32_t slotErrorCode(int slot) const override;
    bool slotStopped(int slot) const override;
    std::string slotAccessRefusal(int slot) const override;
    std::string slotHeldBy(int slot) const override;
    void setHandlerStarted(int slot, bool handlerStarted) override;
    bool startSlot(int slot) override;
    void ejectAll() override;
    void handlerBatchStarted(const bool (&selected)[16]) override;
    void handlerBatchReported() override;
    bool bridgeReportsEveryPosition() const override { return m_profile.page.bridgeReportsEveryPosition; }
    bool preTestCountsEveryPosition() const override { return m_profile.page.preTestCountsEveryPosition; }

private:
    // Whether the slot's port changed since the scan, given the ports a look at the line found
    // changed (none: the look could not tell).
    bool changedSinceScan(int slot, const std::optional<std::vector<TUsbPortDevice>>& changed) const;
    void buildControls();
    void layoutSlots();
    void tick();
    void startNextQueued();
    void beginTiming(std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());
    void showElapsed();
    bool anySlotBusy() const;
    TPageModel::SlotView slotView(int index) const;
    std::vector<std::string> configFiles() const;
    void selectCurrentConfig();
    void onLanguageChosen(int index);
    // With EnableBarCode the bar-code field holds the focus, so a scanner's next code lands there.
    void focusBarCode();
    void runHelper(const char* program);
    // Queues `call` onto the GUI thread unless the page is closing.
    void post(std::function<void()> call);

    TConfigManager* m_config;
    const TProgramProfile m_profile;
    TPageModel m_model;
    std::unique_ptr<TUsbDeviceEnumerator> m_ownEnumerator;
    TUsbDeviceEnumerator* m_enumerator;
    THubPortMapper* m_mapper;
    std::function<bool(const std::string&)> m_removeDevice;
    std::unique_ptr<TDeviceScan> m_scan;

    int m_slotCount = 16;
    bool m_rotated = false;
    std::vector<std::unique_ptr<TUsbSlot>> m_slots;
    // Where the scan found each slot's device, and its path; read by the slots' threads.
    mutable std::mutex m_placeMutex;
    std::array<TDevicePlace, kSlotMax> m_places;
    std::array<std::string, kSlotMax> m_scannedPaths;
    // Devices the removal events named since the last scan (GUI thread).
    std::vector<std::string> m_removed;
    std::vector<TUsbSlotWidget*> m_widgets;
    std::array<QGroupBox*, 4> m_slotGroups{};

    QComboBox* m_partNoList = nullptr;
    QComboBox* m_configList = nullptr;
    QLineEdit* m_barCode = nullptr;
    QLineEdit* m_deviceCount = nullptr;
    TColorStatic* m_lastBarCodeLabel = nullptr;
    TColorStatic* m_qcMark = nullptr;
    QLabel* m_elapsed = nullptr;
    std::array<QRadioButton*, 3> m_languages{};
    QPointer<QMessageBox> m_notice;

    // Kept texts of the current-setting panel and the program's file description.
    mutable std::mutex m_textMutex;
    std::string m_versionText;
    std::string m_flashVendorText, m_controllerText, m_productText;

    bool m_busy = false;
    bool m_startsHeld = false;
    bool m_timing = false;
    // A run of the timed batch has started (set by the run's start, from any thread): a later
    // run of it leaves the pre-copy image as it is. Cleared with m_timing.
    std::atomic<bool> m_batchUnderWay{false};
    std::chrono::steady_clock::time_point m_batchStart{};
    std::deque<int> m_startQueue;
    int m_batchOverride = kNoOverride;
    bool m_batchAutomatic = false;
    // No run of the batch has started yet: the first one empties the pre-copy image folder.
    bool m_batchImagePending = false;
    QTimer* m_startTimer = nullptr;
    QTimer* m_scanTimer = nullptr;
    TAutoProduction m_auto;

    std::function<bool(const std::string&)> m_loadConfig;
    std::function<void()> m_openSetup;
    std::function<bool()> m_handlerRunsOpen;
    std::mutex m_listenerMutex;
    std::function<void(int)> m_runStarted;
    TRunEndedListener m_runEnded;

    std::mutex m_hostMutex;  // closing is set under it; slot threads post under it
    bool m_closing = false;
    // Helper programs, each waited for at most its time-out on a thread of its own; a thread is
    // joined once its helper has ended, so a day of stops leaves no thread behind.
    struct THelperRun {
        std::shared_ptr<std::atomic<bool>> ended;
        std::thread thread;
    };
    std::vector<THelperRun> m_helpers;
};
