#pragma once
// One production port: the owner of everything the program knows about the device on that port.
// The device scan hands it a device path; the slot opens the device, identifies its controller
// through its device session, binds the card libraries for that controller and shows what it
// found; then it runs a card flow on request, writes the serial number at the end of a run and
// follows the phase messages of the production phases library.
//
// Threads. The page's GUI thread hands over devices and sends commands; each slot has one
// worker thread of its own that runs its card flows and its delayed start, and one that opens and
// identifies the devices handed over to it; both are joined when the slot goes. No lock of the
// slot is held while a device's commands go out: a device that leaves, an Eject or another
// device handed over is taken at once, and an identification under way then ends at its next
// step and its result is thrown away. A run holds its share of the device session, so a device
// that leaves (or an Eject) during a run never frees what the run still uses. Everything a slot
// shows goes through its panel model (TSlotPanel), which the slot's widget copies onto the screen
// on the GUI thread.
//
// Queries (isBusy, isReady, isIdentified, getState, getDevicePath ...) change nothing.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "contracts/card_contracts.h"
#include "controller/card_factories.h"
#include "frame/slot_hand_over_queue.h"
#include "frame/slot_host.h"
#include "frame/slot_message_target.h"
#include "frame/slot_panel.h"
#include "frame/slot_run.h"

class TConfigManager;
class TDeviceSession;
class IFlashList;

// What a start asks for beyond the slot itself.
struct TStartRequest {
    // The run-type override of the batch; none: the process-wide value at the start.
    std::optional<int> runTypeOverride;
    // A run of the caller's batch has started already: this one leaves the pre-copy image
    // folder as it is. Otherwise a run that starts while no slot runs empties it first.
    bool imageFolderPrepared = false;
    // A start nobody asked for (the slot's delayed start, the page's automatic production): it
    // runs a device once per identification, a failed run too; a person's or the handler's
    // start also runs a device again after a failed run.
    bool automatic = false;
};

enum class TStartResult {
    Started,
    NotReady,       // no identified device, or a state that cannot start
    AlreadyRan,     // the device ran once since it was identified (and REPRODUCTION is 0, or
                    // the start is automatic)
    Busy,           // a run is on
    NoFlow,         // the program has no flow for this controller: shown as a failed run
    Held,           // starts are held (the port map is not settled yet)
    DriveHeld,      // another run works on the drive (of another program, or another slot): the
                    // slot shows which and what to do
};

// The slot's own failure codes (beside the card libraries' codes), shown as "%04X".
namespace slot_error {
constexpr std::uint32_t kLibraryMissing = 0x7100;
constexpr std::uint32_t kExportMissing = 0x7101;
constexpr std::uint32_t kNoFlow = 0x7102;
constexpr std::uint32_t kNoResult = 0x7103;
constexpr std::uint32_t kSerialWriteTimedOut = 0x7104;
constexpr std::uint32_t kSerialLockFailed = 0x7105;
constexpr std::uint32_t kSerialNotWritten = 0x7106;
constexpr std::uint32_t kNoMpOption = 0x7107;
// A run stopped before its result: the card libraries' code for it ("User Stop"), also when the
// slot itself kept a run from its result after a stop.
constexpr std::uint32_t kUserStop = 0x6000;
constexpr std::uint32_t kFailedWithoutCode = kRunFailedWithoutCode;
}  // namespace slot_error

// What the Detail Info dialog shows of a slot.
struct TSlotDetails {
    bool hasEntry = false;
    std::string flashId;
    std::string partNumber;
    int accessMode = 0;
    int ceCount = 0;
    std::uint32_t chipId = 0;
    std::string controllerName;
    std::string devicePath;
    std::vector<std::uint8_t> flashIdTable;
    int idByteCount = 0;
    std::vector<std::pair<std::string, std::string>> infoItems;
};

// The controller name and, when there is none, why.
struct TControllerName {
    std::string name;
    std::string failure;
    bool ok() const { return failure.empty(); }
};

class TUsbSlot {
public:
    // Slot states.
    static constexpr int kUnknownDevice = -4;
    static constexpr int kUnknownFlash = -3;
    static constexpr int kFailed = -2;
    static constexpr int kNoDevice = -1;
    static constexpr int kIdle = 0;
    static constexpr int kIdentified = 1;
    static constexpr int kFinished = 100;
    static constexpr int kRetries = 3;
    // The longest setDevicePath waits for its identification.
    static constexpr std::chrono::minutes kIdentifyBound{5};
    // The longest an identification waits for this slot's own run of its drive to let go of it.
    static constexpr std::chrono::seconds kOwnRunAwaited{10};
    static constexpr const char* kSerialLockName = "SlotSnMutex";

    // `config` null: the program's configuration manager.
    explicit TUsbSlot(TConfigManager* config = nullptr);
    // Stops a run that is on and joins the slot's worker (the card library returns first).
    virtual ~TUsbSlot();
    TUsbSlot(const TUsbSlot&) = delete;
    TUsbSlot& operator=(const TUsbSlot&) = delete;

    // Set-up by the page ---------------------------------------------------------------------
    void setHost(ISlotHost* host);  // null: nobody listens
    void setFlowChooser(TRunFlowChooser chooser);
    // The text of an identified slot, made from its session on the identifying thread; none:
    // the controller, channel, part number and CE count.
    void setIdentifiedText(std::function<std::string(TDeviceSession& session)> text);
    void setSlotIndex(int index);
    int getSlotIndex() const;
    // " -- usb:NN", the slot's mark at the end of its log lines.
    std::string usbTag() const;
    // Whether a start that finds no slot running empties the pre-copy image folder first (off in
    // a program whose runs build no image).
    void setClearsImageFolder(bool clears) { m_clearsImageFolder = clears; }
    // Whether the Detail Info view reads the ODBT counters through the card library; without
    // them it always lists the device's information in full.
    void setReadsOdbtCounters(bool reads) { m_readsOdbtCounters = reads; }
    // Whether a CV4421 device is shown with its controller name (else with none).
    void setNamesCv4421(bool names) { m_namesCv4421 = names; }
    // What the program's runs do to a drive (its claim says so to the others), and what its
    // operator does once a drive it was refused is free.
    void setDriveUse(TDriveUse use);
    // Handler flags of the page's start by mask.
    void setHandlerFlags(bool handlerStarted, bool pretestStarted);
    bool isHandlerStarted() const { return m_handlerStarted.load(); }
    // The longest wait for the serial-number write into a device, and for one holding of the
    // serial lock (the slots and programs before it in the queue are waited for however many).
    void setSerialWriteBound(std::chrono::milliseconds bound);

    TSlotPanel& panel() { return m_panel; }
    const TSlotPanel& panel() const { return m_panel; }
    // The window handed to the card libraries.
    const MessageTarget* window() const { return m_window.target(); }

    // Devices ----------------------------------------------------------------------------------
    // Hand-over of a device path ("" = the device is gone), waiting until it is carried out (at
    // most kIdentifyBound); true only when a new device was identified.
    bool setDevicePath(const std::string& path);
    // The same hand-over without waiting, for the page's device scan: a new device is opened and
    // identified on the slot's own hand-over thread, so the scan, and the slots after this one,
    // never wait for this slot's identification. A device gone is taken at once. A hand-over
    // takes the place of one still waiting, and one under way of another device is dropped: the
    // latest scan's word holds. A new device is identified with flash-list entry
    // `preferredEntry` (the page's Part No choice) when it has that many matching entries, before
    // any other thread sees it identified. `replugged`: the path left since the slot took it and
    // is back, so it is a new device even when it is the slot's path still (a drive put back, or
    // another given the same node). The identification holds the drive's claim (TDriveClaim)
    // while it sends its commands, so no other program, nor another slot, works on the drive
    // meanwhile; it lets go of it at its end, or hands it to the start it schedules
    // (AUTO_PRODUCTION). A drive another run holds is not identified (getHeldBy says who).
    void handOverDevicePath(const std::string& path, int preferredEntry = 0, bool replugged = false);
    // Waits until no hand-over waits or is under way; false after `timeout`.
    bool waitForHandOvers(std::chrono::milliseconds timeout) const;
    // A new device was handed over (or waits to be) and its identification has not ended. From
    // the hand-over on, the slot shows and reports nothing of a device before it, and it is not
    // empty either: its state is idle until the identification gives the new one's.
    bool isIdentifying() const;
    // A hand-over waits for the slot's hand-over thread to take it up.
    bool handOverWaiting() const { return m_handOvers.state().waiting; }
    // Calls off the identification under way (and one waiting): it ends at its next command and
    // shows nothing; the device stays on the slot, not identified. Never waits.
    void callOffIdentification();
    // The longest the program's end waits for the identifications under way: a sound drive's
    // takes well under a second.
    static constexpr std::chrono::seconds kIdentificationsAwaited{15};
    // The longest it then waits for those it called off: each ends once the command it has out
    // comes back, within that command's time-out.
    static constexpr std::chrono::seconds kCalledOffAwaited{60};
    // Waits until no slot of `all` identifies a device, at most kIdentificationsAwaited: the
    // identifications still on then (a drive slow in every command) are called off and end at
    // their next command, their drives not identified. Waits at most kCalledOffAwaited more, and
    // logs a slot whose identification still has not ended.
    static void awaitIdentifications(const std::vector<TUsbSlot*>& all);
    std::string getDevicePath() const;
    // Lets go of the slot's device: a device being identified (or waiting to be) is dropped, its
    // identification's result thrown away; the session is freed and "no device" shown. Refused
    // while a run is on: the run is asked to stop instead and the answer is false (a device being
    // identified is dropped all the same). Never waits for a device.
    bool eject();
    // Selects flash-list entry n (0 = the last match) for this slot; false when out of range.
    bool selectFlashEntry(int n);
    int getSelectedFlashEntry() const;
    int getMatchCount() const;

    // Queries ----------------------------------------------------------------------------------
    // The text of an error code as the failed display gives it: the catalogue's up to 899, above
    // it texts/errors.txt's ("Unknown" for a code it lacks).
    static std::string errorTextOf(std::uint32_t code);
    bool isBusy() const { return m_running.load(); }
    // The slot's own start (automatic production's delayed start) is due.
    bool hasDelayedStart() const;
    bool isIdentified() const;
    bool isReady() const;
    int getState() const { return m_state.load(); }
    std::uint32_t getErrorCode() const { return m_errorCode.load(); }
    // Upper 16 bits of the chip id in lower-case hexadecimal; empty when not identified.
    std::string getChipIdText() const;
    std::string getControllerNameText() const;
    std::string getInfoText() const;
    // Why the slot's device shows as unknown when this process was refused it (it may not open
    // the device, or send it vendor commands), or its flash as unknown when this process was
    // refused the flash lists the settings name: the station's fault, not the device's; empty
    // otherwise.
    std::string getAccessRefusal() const;
    // Why the slot leaves its drive alone when another run works on it (another program's, or
    // another slot's): "dev03 is being recovered by Mendline, process 4242; press Scan once its
    // run has ended"; empty otherwise. A drive handed over while claimed is not identified; one
    // whose start was refused stays as it was.
    std::string getHeldBy() const;
    bool isDeviceShown() const { return m_deviceShown.load(); }
    bool hasRunStarted() const { return m_runStarted.load(); }
    bool lastRunPassed() const { return m_passed.load(); }
    int getCeCount() const;

    // Commands ---------------------------------------------------------------------------------
    // Starts a run when the slot is ready: one atomic test-and-set on the caller's thread, so two
    // starts never give two runs; the run itself goes to the slot's worker. Not while a hand-over
    // waits in the queue: the device it brings takes the place of the one shown. The run claims
    // its drive until it ends (TDriveClaim): a drive another run works on, of another program or
    // slot, is not started (DriveHeld), the slot saying who holds it. Before the run touches its
    // device it checks with the host that the device is still on the slot's port; when it is
    // not, nothing is run and the slot lets go of it.
    TStartResult start(const TStartRequest& request = {});
    void startProduction() { start(); }
    // Asks a run that is on to stop (the libraries read the record's stop request). The
    // libraries take a stop only in some stages: a run they finish all the same takes its result.
    void stop();
    // Stops the run as stop() does, and the run takes no result whatever its library does after
    // (the program is closing): it draws no serial number and ends as stopped.
    void stopWithoutResult();
    // While starts are held no run begins, whoever asks; a delayed start that falls due
    // meanwhile waits and goes once the hold ends. A run already on is not touched.
    void holdStarts(bool held);
    bool startsHeld() const { return m_startsHeld.load(); }
    // Waits until no run is on, at most `timeout`; true when none is.
    bool waitIdle(std::chrono::milliseconds timeout) const;

    // Reads the drive name of the device (timer 106); false when there is none now. Not while a
    // run is on: the device belongs to the run.
    bool refreshDriveName();
    // Collects what the Detail Info dialog shows. Refused (false) while a run is on: the run's
    // records and device are left alone.
    bool collectDetails(TSlotDetails& details);
    // The controller name through the card library (loads and frees it).
    TControllerName readControllerName();
    // The two ODBT counters through the card library; 1 when read, else 0.
    int readOdbtCounts();

    // Phase and read/write-test messages reached through window(): drawn for the device shown.
    std::intptr_t handleMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam);
    // The same messages through a run's own window (TSlotRun::window): drawn only while the run's
    // device is the slot's, and the stop query says yes once the slot let go of that device.
    std::intptr_t handleRunMessage(const TSlotRun& run, unsigned message, std::uintptr_t wParam, std::intptr_t lParam);
    bool onQueryStop() const { return m_stopFlag.load(); }
    std::string getFinishedText() const;

    // State and drawing ----------------------------------------------------------------------
    // Draws the state when it changes.
    void changeState(int state);
    // Stores a state without drawing (the run's end keeps what it drew).
    void setStateQuietly(int state) { m_state.store(state); }

    // What run flows use ---------------------------------------------------------------------
    TConfigManager& config() const { return *m_config; }
    ISlotHost& host() const { return *m_host; }
    void setInfoText(const std::string& text);
    // Takes CE count and capacity from the run's wrapper (with `onlyWhenChanged`, only when they
    // differ from the slot's); then, with a line format, the information text becomes that line
    // of controller name, part number and CE count and is shown. Answers whether they were taken.
    bool refreshCeAndCapacity(TSlotRun& run, bool onlyWhenChanged, const char* lineFormat);
    // Writes the next serial number into the run's device (true when the device took it).
    bool updateSN(TSlotRun& run);
    // The production-log line and counts of a finished open-card run.
    void logProductionLine(const TSlotRun& run);
    // The worker's progress callback (handed to the libraries with the run's wrapper).
    static void progressCallback(TProgressWrapper* wrapper, int value, _WrapperProgressInfo* info);
    // Marks that a run reached the device's library (a passed device then runs once).
    void markRunStarted() { m_runStarted = true; }
    void clearRunStarted() { m_runStarted = false; }
    // Whether the run's device is still the slot's device.
    bool isCurrentDevice(const TSlotRun& run) const;
    // Runs `draw` unless the run's device has left the slot; a device hand-over never draws in
    // between. Answers whether it drew.
    bool drawForRun(const TSlotRun& run, const std::function<void()>& draw);
    // Marks a failed run with the code and a reason line, counting it for production runs.
    void failRun(TSlotRun& run, std::uint32_t code, const std::string& why);
    // Whether the run is to take no result (stopWithoutResult, the slot going, or the program ending).
    bool resultDiscarded() const;
    // A run stopped without its result (resultDiscarded) ends as stopped, with kUserStop unless
    // it already failed with a code, whatever its library did after the stop. Answers whether it
    // ended so.
    bool endIfStopped(TSlotRun& run);
    // The last run's error code, for the page's reports.
    void setErrorCode(std::uint32_t code) { m_errorCode = code; }
    // The read/write-test range the engine last posted, once per change.
    bool takeReadWriteRange(std::uint32_t& startLba, std::uint32_t& endLba);
    bool readWriteRangeChanged() const { return m_rwRangeChanged.load(); }

private:
    void requestStop(bool withoutResult);
    // The messages that draw, under m_drawMutex: a hand-over never comes in between, and the card
    // object a message reads stays bound.
    std::intptr_t drawMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam);
    void onPhaseStart(std::uint32_t phase, std::int32_t steps);
    void onPhaseProgress(std::uint32_t phaseAndStatus, std::int32_t steps);
    void onPhaseFinished(std::uint32_t phase);
    void onReadWriteRange(std::uint32_t startLba, std::uint32_t endLba);
    // What an identification found, gathered on the hand-over thread before the slot shows it.
    struct Identification;

    std::shared_ptr<TDeviceSession> freshSession() const;
    // Queues the hand-over of a device unless it is the one the slot holds (or identifies);
    // answers its ticket, 0 when there is nothing to hand over.
    std::uint64_t requestHandOver(const std::string& path, int preferredEntry, bool replugged, bool answerWanted);
    // Under m_mutex: the identification under way is of a device the slot no longer identifies.
    void dropIdentificationLocked();
    // The device is gone (or ejected): taken at once, on the caller's thread.
    void takeDeviceGone(bool ejected);
    // On the hand-over thread: opens and identifies a new device and shows it, unless the slot
    // let go of it meanwhile.
    bool carryOutHandOver(const TSlotHandOver& handOver);
    // The drive's claim for its identification. None when no drive is behind the path (its open
    // says so), or, with *held set and the slot saying who, when another run holds it.
    std::unique_ptr<TDriveClaim> claimToIdentify(const std::string& path, std::uint64_t generation, bool* held);
    // The claim an identification took goes to the slot's next start on that drive (a delayed
    // start); it is let go of when that start does not come (cancelDelayedStart).
    void keepClaimForStart(std::unique_ptr<TDriveClaim> claim, std::uint64_t generation);
    std::unique_ptr<TDriveClaim> takeClaimKeptForStart(std::uint64_t generation);
    // Open and identify with up to kRetries retries; the retries stop once `abandoned` says so.
    // -1 when the device cannot be opened.
    int openAndIdentify(TDeviceSession& session, const std::string& path, const std::function<bool()>& abandoned);
    // Reads what the slot shows of an identified device (the device's commands go out here).
    void gatherIdentified(Identification& found, const std::string& path, int preferredEntry,
                          const std::function<bool()>& abandoned);
    // Shows what the identification found; false (nothing shown) when the slot let go of the
    // device since the identification began.
    bool showIdentification(std::uint64_t generation, const Identification& found);
    TControllerName readControllerName(TDeviceSession* session, const std::string& path, int index);
    // What the slot showed of its device goes: idle, no code, no pass. Under m_drawMutex.
    void forgetShownDeviceLocked();
    // Shows why the slot leaves the drive of `generation` alone (another run works on it): `why`
    // whole, `lines` on the panel.
    void showHeld(std::uint64_t generation, const std::string& why, const std::string& lines);
    // The run's device is no longer on the slot's port: the slot lets go of it as of a device
    // handed over in its place, until the scan hands it what is there.
    void leaveMovedDevice(const TSlotRun& run);
    // The identified display from what the slot keeps.
    void drawDeviceInfo();
    void showUnknownFlashTexts();
    void drawState(int state);
    void drawPhase(int state, unsigned textId, const char* text, std::uint32_t color);
    void drawError();
    IFlashList* selectedEntryLocked() const;
    std::string entryLine(const char* format) const;
    void log(int level, const std::string& text) const;
    // "[CODE_BASE] FLASH_LIST_00: <why>" for each folder of the settings the session was refused.
    static std::string settingRefusalOf(const TDeviceSession& session);
    static bool canStartIn(int state);

    void workerLoop();
    void execute(TSlotRun& run, IRunFlow& flow);
    void endRun(TSlotRun& run, IRunFlow* flow);
    void prepareImageFolder(bool alreadyPrepared);
    void scheduleDelayedStart();
    void cancelDelayedStart();

    TConfigManager* m_config;
    ISlotHost* m_host;
    TSlotPanel m_panel;
    TSlotMessageTarget m_window;
    TRunFlowChooser m_chooser;
    std::function<std::string(TDeviceSession&)> m_identifiedText;

    // Neither is held while a device's commands go out.
    std::mutex m_drawMutex;      // a hand-over and a run's drawing never interleave
    mutable std::mutex m_mutex;  // guards the device fields below (taken after m_drawMutex)
    int m_slotIndex = -1;
    std::string m_devicePath;
    std::shared_ptr<TDeviceSession> m_session;
    // Moves on whenever the slot lets go of its device (written under m_mutex): a run or an
    // identification of an earlier generation shows nothing any more.
    std::atomic<std::uint64_t> m_deviceGeneration{0};
    // The generation m_devicePath was handed over under (under m_mutex).
    std::uint64_t m_pathGeneration = 0;
    // The generation the identification under way shows its device under (0: none begun).
    std::atomic<std::uint64_t> m_identifyingGeneration{0};
    int m_matchCount = 0;
    int m_selectedEntry = 0;
    int m_ceCount = 0;
    std::int64_t m_capacity = 0;
    std::string m_controllerName;
    std::string m_chipIdText;
    std::string m_infoText;
    std::string m_phaseTemplate;
    std::string m_finishedText;
    std::uint32_t m_finishedColor = 0;
    std::string m_driveName;
    std::string m_accessRefusal;
    std::string m_heldBy;
    TDriveUse m_driveUse;

    TOpenCardFactory m_cardFactory;
    TTessalFactory m_tessalFactory;
    // The objects the factories bound for the device shown (under m_mutex). The factories are
    // changed, and the objects used by the slot's messages, under m_drawMutex only.
    TOpenCard* m_card = nullptr;
    ITessal* m_search = nullptr;
    TTessalResult m_searchResult;
    std::uint8_t m_boundCardKind = 0;

    std::atomic<int> m_state{kNoDevice};
    std::atomic<std::uint32_t> m_errorCode{0};
    std::atomic<std::uint8_t> m_cardKind{0};
    std::atomic<bool> m_runStarted{false};
    std::atomic<bool> m_startedOnDevice{false};  // a run was started since the identification
    std::atomic<bool> m_deviceShown{false};
    std::atomic<bool> m_stopFlag{false};
    std::atomic<bool> m_discardResult{false};  // this run takes no result (the program closes)
    std::atomic<bool> m_handlerStarted{false};
    std::atomic<bool> m_clearsImageFolder{true};
    std::atomic<bool> m_readsOdbtCounters{true};
    std::atomic<bool> m_namesCv4421{true};
    std::atomic<bool> m_pretestStarted{false};
    std::atomic<bool> m_passed{false};
    std::atomic<bool> m_startsHeld{false};  // changed under m_mutex, so a start sees it
    std::atomic<std::uint32_t> m_rwStart{0};
    std::atomic<std::uint32_t> m_rwEnd{0};
    std::atomic<bool> m_rwRangeChanged{false};
    std::atomic<std::int64_t> m_serialWriteBoundMs{30000};

    // The worker: one thread per slot, waiting on a condition while there is nothing to do.
    std::atomic<bool> m_running{false};
    mutable std::mutex m_workMutex;
    mutable std::condition_variable m_workChanged;
    std::unique_ptr<TSlotRun> m_pendingRun;
    std::unique_ptr<IRunFlow> m_pendingFlow;
    TSlotRun* m_currentRun = nullptr;  // guarded by m_workMutex
    std::optional<std::chrono::steady_clock::time_point> m_delayedStartAt;
    // The claim of the identification that scheduled the delayed start, and its device's
    // generation (under m_workMutex).
    std::unique_ptr<TDriveClaim> m_claimForStart;
    std::uint64_t m_claimForStartGeneration = 0;
    bool m_quit = false;
    std::thread m_worker;

    // The hand-overs of new devices, carried out on the queue's thread (last: it is closed first).
    TSlotHandOverQueue m_handOvers{[this](const TSlotHandOver& handOver) { return carryOutHandOver(handOver); }};
};

// Pressline's flows: open card or the quality check within production for controller id 0x6000
// (file Arvolt), open card for 0x4421 (file Brisel); nothing for the other controllers.
std::unique_ptr<IRunFlow> chooseProductionFlow(const TSlotRun& run);
