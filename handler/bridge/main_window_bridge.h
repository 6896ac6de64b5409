#pragma once
// The main window's end of the bridge link (AUTO_HANDLER CATALOG 4, "TCP Connection Agent"):
// the bridge program serves the handler machine and drives the main window with TBridgeRecords
// over the local link; the main window carries out its eight commands and sends the handler's
// address at start-up (112) and the slots' outcome after a handler's batch (64).
//
// The bridge program is whoever sent the last record (a batch's report goes to the one that asked
// for the batch); before any record arrived it is looked for by its link (up to three tries,
// 500 ms apart) and connected to on the link's connect thread, so a bridge program that hangs
// and takes no connection holds up nothing here: records to send wait in order meanwhile. A
// bridge program that went away is noticed and looked for again at the next send.
//
// No record waits for the bridge program to take or handle it: reports, records sent of this
// end's own accord and the answers to its commands (the echo) go onto the link (or wait in its
// outbox while the program reads nothing) and the owner thread goes on. The link keeps their
// order, and an echo reaches the bridge program inside its own send, before that send's answer.
// Every record the bridge program does not get is in the log with what it was (a report with
// its batch and slots): one not confirmed within kSendTimeout, one whose link was dropped or
// closed before it went out or was confirmed, one dropped after the last search, and at shut-down
// every one still waiting for the search or for its confirmation. A record is waited for no
// longer than the link's answer bound, and only so many to one program at once (the link's cap):
// one given up is logged too, so a program that reads every record and confirms none holds
// nothing here for long.
//
// Everything runs on the link's owner thread (the main window's GUI thread).
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "contracts/card_contracts.h"
#include "handler/bridge/bridge_record_io.h"
#include "platform/local_link.h"

// What the bridge link needs of the main window.
class IBridgeWindow {
public:
    virtual ~IBridgeWindow() = default;
    virtual int catalog() const = 0;
    // AUTO_HANDLER IP and PORT.
    virtual std::string handlerAddress() const = 0;
    virtual std::uint16_t handlerPort() const = 0;
    // Command 16: opens the configuration file `fileName` (a plain file name of the
    // configuration folder); false when there is no such file.
    virtual bool loadConfigFile(const std::string& fileName) = 0;
    // Command 32: every slot with a device is ejected.
    virtual void ejectAll() = 0;
    // Command 48: the slots of the mask start at once; their end is reported with record 64 to
    // `asker`, the bridge program that sent the command.
    virtual void startByMask(const std::array<std::uint8_t, TBridgeRecord::kSlotCount>& mask,
                             const platform::LinkPeerRef& asker) = 0;
    // Command 64: '0' no device, '1' other, '2' passed, '3' asked for by the last start without
    // a device (or beyond the page), '4' failed.
    virtual std::array<char, TBridgeRecord::kSlotCount> slotStatusChars() = 0;
    // Command 96: every modified flag cleared, the main window closed without the save prompt.
    virtual void exitWithoutSaving() = 0;
    // A record that could not be read ("Message format is error").
    virtual void reportBadRecord(const std::string& problem) = 0;
    // Runs `task` on the owner thread after `delay`, unless the window is gone by then.
    virtual void runLater(std::chrono::milliseconds delay, std::function<void()> task) = 0;
    virtual void logLine(int level, const std::string& text) = 0;
};

class TMainWindowBridge {
public:
    static constexpr int kFindTries = 3;
    static constexpr std::chrono::milliseconds kFindPause{500};
    // While the bridge program this program started is still coming up (a loaded machine may take
    // seconds to show its window), the search goes on past kFindTries, this many tries at most.
    static constexpr int kStartingTries = 60;
    // A record the bridge program has not confirmed within this is logged.
    static constexpr std::chrono::milliseconds kSendTimeout{5000};
    // The bridge program's link for the catalog; empty when there is none.
    using Finder = std::function<std::filesystem::path(int catalog)>;
    // Whether a bridge program this program started is still running (so may yet serve its link).
    using Starting = std::function<bool()>;

    TMainWindowBridge(platform::LocalLink& link, IBridgeWindow& window, Finder finder, Starting starting = {});
    ~TMainWindowBridge();
    TMainWindowBridge(const TMainWindowBridge&) = delete;
    TMainWindowBridge& operator=(const TMainWindowBridge&) = delete;

    // A WM_COPYDATA from a peer of the link; answers 1 when the record named a known command.
    std::int64_t onCopyData(const platform::LinkMessage& message, const platform::LinkPeerRef& from, int depth);
    void onPeerClosed(const platform::LinkPeerRef& peer);

    // Sends the record to the bridge program, after any records still waiting. True when it went
    // onto the link at once; false when it waits for the search (or was dropped after the last
    // try). `what` names it in the log ("record <command>" when empty).
    bool sendBridgeRecord(const TBridgeRecord& record, const std::string& what = {});
    // A batch's report to the bridge program that asked for it: false when that one has gone
    // (the report goes to no other) or the record did not go onto the link.
    bool sendReport(const TBridgeRecord& record, const platform::LinkPeerRef& asker, const std::string& what = {});
    // Logs every record still waiting for the search or for its confirmation: the program
    // closes. Also done by the destructor.
    void shutDown();
    // Record 112 with AUTO_HANDLER IP and PORT.
    bool announceHandler();
    TBridgeRecord handlerAddressRecord() const;

    // The four texts of the last command 80 (kept, shown nowhere).
    const std::array<std::string, 4>& bridgeTexts() const { return m_texts; }
    const platform::LinkPeerRef& bridgeWindow() const { return m_bridge; }
    std::size_t waitingRecords() const { return m_waiting.size(); }
    // The records on the link that the bridge program has not confirmed yet.
    std::size_t unconfirmedRecords() const { return m_unconfirmed.size(); }

    // A file name that stays in its folder: no separator, not "." or "..", no control character.
    static bool isPlainFileName(const std::string& name);

private:
    struct Waiting {
        TBridgeRecord record;
        std::string what;
    };
    struct Unconfirmed {
        std::string what;
        pid_t pid;
        platform::LinkPeerRef peer;
    };

    void flush();
    void connected(const platform::LinkPeerRef& peer, const std::string& error);
    // A search that found no bridge program: tried again after kFindPause, or the records dropped.
    void searchFailed();
    // Puts the record onto the link to `to` and returns; `what` names it in the log.
    bool sendWithoutWaiting(const platform::LinkPeerRef& to, const TBridgeRecord& record, const std::string& what);
    void confirmed(std::uint64_t send);
    void lost(std::uint64_t send, bool wentOut);
    void givenUp(std::uint64_t send, platform::LinkUnanswered why);
    std::vector<TBridgeCommandEntry> commandTable();
    static std::string describe(const TBridgeRecord& record, const std::string& what);

    platform::LocalLink& m_link;
    IBridgeWindow& m_window;
    const Finder m_finder;
    const Starting m_starting;
    const std::vector<TBridgeCommandEntry> m_table;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);

    platform::LinkPeerRef m_bridge;
    std::deque<Waiting> m_waiting;
    int m_tries = 0;
    bool m_searchPending = false;
    bool m_connecting = false;
    // The records on the link that the bridge program has not confirmed yet, by send.
    std::map<std::uint64_t, Unconfirmed> m_unconfirmed;
    std::uint64_t m_sends = 0;
    std::array<std::string, 4> m_texts;
};
