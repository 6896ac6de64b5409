#pragma once
// The bridge program's work between the handler machine and Pressline's main window: received
// bytes are cut into commands, each command is looked up in the handler dictionary and carried
// out as records to the main window, and the dictionary's reply goes back to the handler; the
// main window's records (handler address, slot results, acknowledgements) are answered here.
//
// A start command is answered when the main window reports the slots it started (record 64);
// meanwhile further commands are taken. The main window reports its batches in the order they were
// started, so each record 64 answers the oldest start still waiting, with that batch's states; a
// start waits before its record goes out, since a batch that starts nothing is reported inside that
// very send. A start of no slot is the handler's look at the slots: it asks the main window for
// their states as they are (record 64 with the echo request) and is answered with its echo at once,
// also while other starts wait for their slots; the main window's reports never carry the echo
// request, so the two are never taken for each other. A start whose record went onto the link waits
// for its report even when the main window took longer than the send's time to take it (the main
// window still carries it out and reports it); only a start that never reached the link is dropped.
// A stop is answered once the main window confirmed it, also when the confirmation comes after the
// send's time. A command is answered on the connection it came on: one that closed meanwhile gets
// no reply, and nothing of it goes to the handler that connects next. When the main window cannot
// be reached or goes away, the waiting commands are reported and get no reply: nothing waits
// without end. A reply that cannot be sent is reported with its command. Once the program is
// ending, commands are counted, not carried out, and what is left unsent is said in one line.
//
// Everything runs on the dialog's thread. Qt-free.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/card_contracts.h"
#include "handler/host/received_framer.h"
#include "velmar/handler_dictionary.h"

// How a record sent to the main window fared.
enum class TRecordSend {
    Handled,    // the main window handled it within the time
    Unanswered, // it went onto the link, but the main window did not answer within the time
    NotSent,    // no main window was found, or the link failed
};

// What the session needs of the dialog.
class IBridgeDialog {
public:
    virtual ~IBridgeDialog() = default;
    // Sends the record to the main window and returns once it was handled there, or the time is
    // up. When no main window was found the dialog says so.
    virtual TRecordSend sendRecord(const TBridgeRecord& record, std::chrono::milliseconds timeout) = 0;
    // One send of the text to the handler machine; nothing is retried. False when it was not
    // sent (no connection, or the send failed).
    virtual bool sendText(const std::string& text) = 0;
    // Closes the connection to the handler machine and opens it again to this address; the
    // greeting (when not empty) goes out once the connection is made.
    virtual void connectHandler(const std::string& address, std::uint16_t port, const std::string& greeting) = 0;
    // Ends the program.
    virtual void closeProgram() = 0;
    // Runs the task on the dialog's thread after the delay, unless the dialog is gone.
    virtual void runLater(std::chrono::milliseconds delay, std::function<void()> task) = 0;
    // A line for the operator on the state of the links.
    virtual void report(const std::string& text) = 0;
    // The program was asked to end (a signal): no further command is carried out.
    virtual bool ending() const { return false; }
};

class TBridgeSession {
public:
    // Longest joined status text of a start reply.
    static constexpr std::size_t kResultMax = 1024;
    static constexpr std::chrono::milliseconds kExitDelay{1000};
    static constexpr std::chrono::milliseconds kRecordTimeout{5000};
    // The main window ejects every slot before it confirms a stop.
    static constexpr std::chrono::milliseconds kStopTimeout{30000};

    TBridgeSession(THandlerDictionary& dictionary, IBridgeDialog& dialog);
    TBridgeSession(const TBridgeSession&) = delete;
    TBridgeSession& operator=(const TBridgeSession&) = delete;

    // Takes the framing of the (re)loaded dictionary; bytes still waiting are dropped.
    void dictionaryLoaded();

    // Bytes as they arrived from the handler machine: every command they complete is carried
    // out, once and in order. A text longer than the framer's bound is dropped, finished or not;
    // the first of a connection is reported, later ones are not (a handler machine could fill the
    // log).
    void received(std::string_view bytes);
    // The connection to the handler machine ended: a command cut off by it is dropped.
    void handlerClosed();

    // A record from the main window. `echo` sends the record back to its sender (echo rule, only
    // for a record its sender sent at depth 0). Answers whether the command is one of this end's.
    bool onRecord(TBridgeRecord& record, int depth, const std::function<void(const TBridgeRecord&)>& echo);
    // The main window's link closed: commands waiting on it are reported and dropped.
    void mainWindowClosed();

    // What the program leaves unsent when it ends now: commands not carried out, starts and stops
    // Pressline has not answered (their replies never go); empty when nothing.
    std::string leftUnsent() const;

    // Starts without their reply yet, a start of no slot included.
    std::size_t waitingStarts() const { return m_waitingStarts.size() + m_waitingLooks.size(); }
    std::size_t waitingStops() const { return m_waitingStops.size(); }
    // The 16 status characters of the last record 64.
    const std::string& slotResults() const { return m_slotResults; }
    const std::optional<THandlerCommand>& currentCommand() const { return m_current; }

    // Record 48 for a start argument: byte i = character i minus '0', for the first 16 that are
    // not blanks.
    static TBridgeRecord startRecord(std::string_view argument);
    // The dictionary's words for the status characters, joined, at most kResultMax characters.
    std::string statusWords(std::string_view statusChars) const;

private:
    // A command carried out, waiting for the main window's answer.
    struct Waiting {
        std::uint64_t id;
        THandlerCommand command;
        std::uint64_t connection;  // the handler connection it came on
        const char* kind;          // "start", "stop", "command"
    };

    void runText(std::string_view text);
    // The reply to `waiting`, on its own connection only.
    void reply(const Waiting& waiting, std::string_view result);
    // `start 3 "ST 11"`: a command as the reports name it.
    static std::string describe(const Waiting& waiting);
    void opStart(const THandlerCommand& command);
    // A start of no slot: answered with the slots' states as the main window has them now.
    void lookAtSlots(const THandlerCommand& command);
    void opStop(const THandlerCommand& command);
    void opExit();
    // Sends record `code` with the echo request for `waiting`, which is listed in `list` first
    // (the echo that answers it may come inside the send). None when the echo answered it, or
    // when Pressline took the record late: then it waits on, and `stillWaits` is reported unless
    // the program ends. Else how the send fared (not sent, or handled without the echo), and
    // `waiting` is taken out of `list`.
    std::optional<TRecordSend> sendForEcho(std::uint16_t code, std::chrono::milliseconds timeout,
                                           std::deque<Waiting>& list, const Waiting& waiting,
                                           const std::string& stillWaits);
    // Where `waiting` is in `list`; the end when it was answered (and taken out) meanwhile.
    static std::deque<Waiting>::iterator find(std::deque<Waiting>& list, const Waiting& waiting);
    // Replies to the oldest of `list` with `result`; `stray` is reported when none waits.
    void answerOldest(std::deque<Waiting>& list, std::string_view result, const char* stray);

    THandlerDictionary& m_dictionary;
    IBridgeDialog& m_dialog;
    TReceivedFramer m_framer;
    std::optional<THandlerCommand> m_current;
    std::deque<Waiting> m_waitingStarts;
    std::deque<Waiting> m_waitingLooks;  // starts of no slot
    std::deque<Waiting> m_waitingStops;
    std::uint64_t m_nextId = 1;
    std::uint64_t m_connection = 0;  // raised whenever the handler connection ends
    bool m_overlongSaid = false;     // this connection's first unfinished text too long was reported
    std::string m_slotResults;
    bool m_exiting = false;
    std::uint64_t m_notCarriedOut = 0;  // commands received once the program was ending
};
