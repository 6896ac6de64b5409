#pragma once
// The main window's end of the bridge link (AUTO_HANDLER CATALOG 4, "TCP Connection Agent"):
// the bridge program serves the handler machine and drives the main window with TBridgeRecords
// over the local link; the main window carries out its eight commands and sends the handler's
// address at start-up (112) and the slots' outcome after a handler's batch (64).
//
// The bridge program is whoever sent the last record (a batch's report goes to the one that asked
// for the batch); before any record arrived it is looked for by its link (up to three tries,
// 500 ms apart, without holding up the owner thread: records to send wait in order meanwhile). A
// bridge program that went away is noticed and looked for again at the next send.
//
// No record waits for the bridge program to handle it: reports, records sent of this end's own
// accord and the answers to its commands (the echo) go onto the link and the owner thread goes
// on, so a bridge program that hangs holds up nothing here. The link keeps their order, and an
// echo reaches the bridge program inside its own send, before that send's answer. A record the
// bridge program has not confirmed within kSendTimeout is logged as such.
//
// Everything runs on the link's owner thread (the main window's GUI thread).
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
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
    // A record the bridge program has not confirmed within this is logged.
    static constexpr std::chrono::milliseconds kSendTimeout{5000};
    // The bridge program's link for the catalog; empty when there is none.
    using Finder = std::function<std::filesystem::path(int catalog)>;

    TMainWindowBridge(platform::LocalLink& link, IBridgeWindow& window, Finder finder);
    TMainWindowBridge(const TMainWindowBridge&) = delete;
    TMainWindowBridge& operator=(const TMainWindowBridge&) = delete;

    // A WM_COPYDATA from a peer of the link; answers 1 when the record named a known command.
    std::int64_t onCopyData(const platform::LinkMessage& message, const platform::LinkPeerRef& from, int depth);
    void onPeerClosed(const platform::LinkPeerRef& peer);

    // Sends the record to the bridge program, after any records still waiting. True when it went
    // onto the link at once; false when it waits for the search (or was dropped after the last
    // try).
    bool sendBridgeRecord(const TBridgeRecord& record);
    // A batch's report to the bridge program that asked for it: false when that one has gone
    // (the report goes to no other) or the record did not go onto the link.
    bool sendReport(const TBridgeRecord& record, const platform::LinkPeerRef& asker);
    // Record 112 with AUTO_HANDLER IP and PORT.
    bool announceHandler();
    TBridgeRecord handlerAddressRecord() const;

    // The four texts of the last command 80 (kept, shown nowhere).
    const std::array<std::string, 4>& bridgeTexts() const { return m_texts; }
    const platform::LinkPeerRef& bridgeWindow() const { return m_bridge; }
    std::size_t waitingRecords() const { return m_waiting.size(); }

    // A file name that stays in its folder: no separator, not "." or "..", no control character.
    static bool isPlainFileName(const std::string& name);

private:
    void flush();
    // Puts the record onto the link to `to` and returns; `what` names it in the log.
    bool sendWithoutWaiting(const platform::LinkPeerRef& to, const TBridgeRecord& record, const std::string& what);
    std::vector<TBridgeCommandEntry> commandTable();

    platform::LocalLink& m_link;
    IBridgeWindow& m_window;
    const Finder m_finder;
    const std::vector<TBridgeCommandEntry> m_table;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);

    platform::LinkPeerRef m_bridge;
    std::deque<TBridgeRecord> m_waiting;
    int m_tries = 0;
    bool m_searchPending = false;
    std::array<std::string, 4> m_texts;
};
