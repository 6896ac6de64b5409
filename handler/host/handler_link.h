#pragma once
// The main window's end of a handler machine reached through the plug-ins: it starts the
// plug-ins and greets the handler, turns what the handler sends into actions on the production
// page (start by mask, stop and eject, exit, status query), and answers each start by mask once,
// when every run it stands for has ended.
//
// Threads. Everything runs on the owner's (the main window's) thread, except:
//  - the plug-ins' readers deliver into the host's inbox, which asks the owner's thread to take
//    the blocks (IHandlerWindow::runOnOwnerThread);
//  - runStarted comes from the thread that starts a run, runEnded from the slots' threads; the
//    batches that an end completes are reported on the owner's thread.
// Nothing here waits: every wait is a timer on the owner's thread.
// A batch starts its slots one at a time, kStartSpacing apart, on the owner's timer; batches
// launch one after the other. A selected slot whose run already goes (whoever started it) is not
// started again: the batch waits for that run's end and reports what it left, so no answer gives
// a slot the result of a run other than the one the start got. A start waits only for what
// concerns its own slots, and never runs a slot on a drive that may have left it: a selected slot
// whose port changed since the last scan (also a change the page finds on the line before its
// event is here), or whose new drive is being identified, is set aside; the batch goes on with
// its other slots and tries that one again every kIdentifyRetry, starting it once its drive is
// known. A selected slot without a drive is answered as such at once, unless the line was empty
// or settling when the start came (drives the handler has just put in may still be on their
// way): then it waits Options::settleTime for a drive to come. Both waits are counted from the
// start's arrival, and no change elsewhere moves them; a slot whose drive is not known
// Options::identifyWait after the start is answered as not started (kHandlerNotStarted, marked as
// asked for without a drive), never with what it shows then: that may be a departed drive's
// result, and "not ready" would read as a run still going. While a slot's port changed since
// the last scan every answer reads it not ready, never the result of the drive that was there. The batch's one
// answer covers all its slots either way. A stop ends every wait: a start made before it starts
// nothing more. While a run goes, every answer reports its slot as running. The link numbers each
// slot's runs (runStarted, runEnded) to tell them apart. The bridge program's reports (record 64) carry no batch of their own, so they go
// back to the bridge program that asked for the batch, in the order it asked: one that ends
// before an earlier one of the same asker is held, with the states it ended with, until the
// earlier one has been reported. A report whose asker has gone goes to no one.
// A reply or report that cannot be sent is logged with its batch and slots; so is an answer a
// transport reports undelivered after it went out (a datagram refused, a connection broken before
// the handler took it), and every start the link shuts down before answering.
// The page must not call runStarted or runEnded once the link is destroyed.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handler/host/auto_handler_dictionary.h"
#include "handler/host/device_settling.h"
#include "handler/host/dropped_texts.h"
#include "handler/host/handler_batch.h"
#include "handler/host/handler_page.h"
#include "handler/host/plugin_host.h"
#include "handler/host/received_framer.h"

// What the link counted since it last said so, said in one line at most once a
// THandlerLink::kTallyInterval. A count more is a member and a row of words().
struct THandlerLinkTally {
    std::uint64_t blocksDropped = 0;   // received blocks not taken in time
    std::uint64_t answersNotSent = 0;  // beyond the first of the interval, which has a line of its own

    // "3 received blocks dropped (not taken in time); ..."; empty when every count is zero.
    std::string words() const;
};

class THandlerLink {
public:
    struct Options {
        // The device-change settling, and how long a start that came while it lasted (or on an
        // empty line) waits for a drive to come into a slot it selects that has none.
        std::chrono::milliseconds settleTime{5000};
        // The longest a start waits, from its arrival, for its slots' drives to be known (scanned
        // and identified).
        std::chrono::milliseconds identifyWait{15000};
        std::string pluginList = THandlerPluginHost::kPluginListFile;
        std::string defaultIni = "default.ini";
        // The program's name, where a line says to start it again.
        std::string program = "the program";
    };

    // The link says what it counted (THandlerLinkTally) at most this often: a reader's tick.
    static constexpr std::chrono::milliseconds kTallyInterval{500};
    // Between the starts of two slots of a batch.
    static constexpr std::chrono::milliseconds kStartSpacing{100};
    // A slot found busy with a run that has not begun yet (another start of it is under way) is
    // tried again after this.
    static constexpr std::chrono::milliseconds kBusyRetry{20};
    // A slot whose drive is not known yet (or that waits for one) is tried again after this.
    static constexpr std::chrono::milliseconds kIdentifyRetry{100};

    THandlerLink(IHandlerPage& page, IHandlerWindow& window, Options options);
    THandlerLink(IHandlerPage& page, IHandlerWindow& window) : THandlerLink(page, window, Options{}) {}
    THandlerLink(const THandlerLink&) = delete;
    THandlerLink& operator=(const THandlerLink&) = delete;
    ~THandlerLink();

    // The main window's initialisation with CATALOG 1 to 3: loads the plug-in list; when it
    // loaded, gives every plug-in the settings file and the owner, disables them all, enables the
    // one whose id is CATALOG and sends the greeting; then loads the dictionary for its own use
    // and logs what it holds, or why it answers nothing (dictionary().lastLoad()).
    // With any other CATALOG nothing is loaded. Ends the device-change settling.
    void startUp();

    // A device change, and the number of devices the last scan found.
    void noteDeviceChange() { m_settling.noteDeviceChange(m_window.now()); }
    void setDeviceCount(int count) { m_deviceCount.store(count); }
    int deviceCount() const { return m_deviceCount.load(); }
    bool isSettling() const { return m_settling.isSettling(m_window.now()); }

    // From the thread that starts a run of `slot` (0-based), before the run can end: it began.
    // A page that does not say so still gets its starts' runs reported, but a batch then cannot
    // wait for a run some other start began.
    void runStarted(int slot);
    // From a slot's thread: a run of `slot` ended, leaving `outcome`; a run whose drive left
    // before its end leaves nothing, and its start is answered as not started. The first form
    // takes what the page shows now.
    void runEnded(int slot);
    void runEnded(int slot, const THandlerSlotOutcome& outcome);

    // The bridge program's start (CATALOG 4): starts the slots of the mask at once and answers
    // `asker` with record 64 when their runs have ended.
    void startBridgeBatch(const std::array<std::uint8_t, kHandlerMaxSlots>& mask, THandlerAsker asker = {});

    // The stop (the handler's, or the bridge program's): every slot with a device is ejected, and
    // every start made before it starts nothing more and stops waiting for its slots.
    void stopAndEject();

    // Takes what the transports delivered and handles every complete text in order.
    void processReceived();
    // Handles one text; true when it was a command of the dictionary. Any other text is dropped
    // and counted: the log says how many once per TDroppedTexts::kWindow.
    bool handleText(std::string_view text);
    // Received texts dropped as no command, since the start.
    std::size_t droppedTexts() const { return m_dropped.total(); }
    // The chosen transport did not open at start-up (the TCP handler machine took no connection,
    // the UDP socket or the serial port did not open): what it answered; 0 when it opened (or
    // none was chosen).
    int transportNotOpened() const { return m_transportNotOpened; }
    // The status reply over the argument: one text per slot for the argument's length (at most
    // the page's slot count; all 8 on an 8-slot page); an empty argument stays empty.
    std::string buildStatusReply(const std::string& argument) { return buildStatusReply(argument, nullptr); }

    // Disables the plug-ins (their readers end) and releases them; nothing that was queued for
    // the owner's thread runs afterwards, and every start not answered yet is logged with its
    // batch and slots. Also run by the destructor.
    void shutDown();

    const TAutoHandlerDictionary& dictionary() const { return m_dictionary; }
    THandlerPluginHost& host() { return m_host; }
    const TAutoHandlerCommand& currentCommand() const { return m_command; }
    const std::string& argumentText() const { return m_argument; }
    std::size_t openBatches() const;
    // The number the next pre-test round is logged under (from 1). Owner thread.
    std::uint16_t preTestNumber() const { return m_preTestNumber; }
    // The marks of the last batch launched: '3' for a slot it asked for without a device and for
    // every slot beyond the page, 0 for the others (none before the first batch). Owner thread.
    const std::array<char, kHandlerMaxSlots>& lastStartMarks() const { return m_lastMarks; }

private:
    // The texts handed to the transport last, newest last: (text, how the log names it).
    static constexpr std::size_t kAnswersKept = 32;

    void loadDictionary();
    void dropText(std::string_view text);
    // Says what a mask of more bytes than there are slots leaves out.
    void noteMaskPastSlots(const std::string& argument, const char* what);
    // `what` names the answer in the log when it cannot be sent.
    void sendResponse(const TAutoHandlerCommand& command, const std::string& argument, const std::string& what);
    // `text` went to the transport: kept with how the log names it (`answer "[OK P]" to batch 1
    // (slots 1)`).
    void noteSent(const std::string& text, const std::string& named);
    // The transport reports `text` undelivered: logged as the answer it was (the latest so sent).
    void noteUndelivered(const std::string& text);
    // An answer not sent gets a line of its own when it is the first of the interval; later ones
    // are counted (a handler that reads nothing refuses every answer). True for the first.
    bool firstOfInterval(bool& said, std::uint64_t& count);
    // The tally is said once the interval has passed.
    void armTally();
    void sayTally();
    // Shutting down (owner thread): every batch not answered yet is logged with its batch and slots.
    void logOpenBatches();
    void startPluginBatch(TAutoHandlerCommand command, std::string argument);
    void startBatch(std::shared_ptr<THandlerBatch> batch);
    void beginLaunch(const std::shared_ptr<THandlerBatch>& batch);
    void launchNext(const std::shared_ptr<THandlerBatch>& batch);
    void launchSlot(const std::shared_ptr<THandlerBatch>& batch, int slot);
    // A slot the batch set aside, tried again.
    void retrySlot(const std::shared_ptr<THandlerBatch>& batch, int slot);
    void retryLater(const std::shared_ptr<THandlerBatch>& batch, int slot, std::chrono::milliseconds delay);
    enum class SlotStep {
        Done,      // started, joined to the run going on it, or nothing to start
        Busy,      // another start of it is under way: tried again after kBusyRetry
        NotYet,    // its drive is not known yet, or may still come: tried again after kIdentifyRetry
        NoDevice,  // no drive, and none waited for
    };
    // Starts the slot for the batch, or has the batch wait for the run already going on it.
    SlotStep startOrJoin(THandlerBatch& batch, int slot);
    void finishLaunch(const std::shared_ptr<THandlerBatch>& batch);
    // The states a report gives the first `count` slots: the outcome of the batch's run of each,
    // else as it is now (one look at the line for them all).
    std::array<THandlerSlotOutcome, kHandlerMaxSlots> reportedOutcomes(const THandlerBatch* batch, int count) const;
    std::string buildStatusReply(const std::string& argument, const THandlerBatch* batch);
    void countPreTestRound(const THandlerBatch& batch);
    void report(const std::shared_ptr<THandlerBatch>& batch);
    TBridgeRecord bridgeReport(const THandlerBatch& batch);
    void sendBridgeReportsInOrder();
    // A bridge report made when its batch ended, with the drive each slot had then.
    struct HeldReport {
        const THandlerBatch* batch = nullptr;
        TBridgeRecord record{};
        std::array<std::string, kHandlerMaxSlots> drives;
    };
    TBridgeRecord withDrivesThatLeft(const HeldReport& held) const;
    // Runs `task` on the owner's thread unless the link is gone by then.
    void onOwnerThread(std::function<void()> task);
    void onOwnerThreadAfter(std::chrono::milliseconds delay, std::function<void()> task);

    IHandlerPage& m_page;
    IHandlerWindow& m_window;
    const Options m_options;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);

    TAutoHandlerDictionary m_dictionary;
    TReceivedFramer m_framer;
    TAutoHandlerCommand m_command;
    std::string m_argument;
    std::array<std::uint16_t, kHandlerMaxSlots> m_resultCodes{};
    std::array<bool, kHandlerMaxSlots> m_resultFailed{};  // the code is a failed slot's
    std::array<char, kHandlerMaxSlots> m_lastMarks{};
    std::uint16_t m_preTestNumber = 1;
    std::deque<std::pair<std::string, std::string>> m_answersSent;  // owner thread
    // Owner thread: the counts, and whether this interval had its line of an answer not sent.
    THandlerLinkTally m_tally;
    bool m_tallyArmed = false;
    bool m_notSentSaid = false;
    TDroppedTexts m_dropped;  // owner thread
    int m_transportNotOpened = 0;

    TDeviceSettling m_settling;
    std::atomic<int> m_deviceCount{0};

    std::atomic<std::uint64_t> m_batchNumbers{0};
    mutable std::mutex m_batchLock;
    std::vector<std::shared_ptr<THandlerBatch>> m_batches;
    // Under m_batchLock: how many runs of each slot began and ended. A slot's runs end in the
    // order they began, so run k is going while began >= k > ended.
    std::array<std::uint64_t, kHandlerMaxSlots> m_runsBegun{};
    std::array<std::uint64_t, kHandlerMaxSlots> m_runsEnded{};
    // Owner thread: the batch whose slots are being started, those waiting their turn, and the
    // last one launched.
    std::shared_ptr<THandlerBatch> m_launching;
    std::deque<std::shared_ptr<THandlerBatch>> m_waitingLaunch;
    std::uint64_t m_lastLaunched = 0;
    // Owner thread: bridge reports of ended batches that wait for an earlier batch's.
    std::vector<HeldReport> m_heldBridgeReports;

    THandlerPluginHost m_host;  // last: its readers end before anything above goes
};
