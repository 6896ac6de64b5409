/*
 * Carries out the commands found in the handler machine's bytes, and matches what Pressline sends
 * back to the command that asked for it. Bytes are split into texts, matched in the dictionary and
 * run by operation; starts, stops and looks at the slots each wait in a queue of their own until
 * onRecord brings the answer, which goes to the oldest entry. An entry has to be queued before its
 * record is sent, because the answer can arrive inside that send. The connection number kept with
 * each entry stops a reply from going out on a later connection.
 */
#include "velmar/bridge_session.h"

#include <algorithm>
#include <utility>

#include "base/utilities.h"
#include "handler/bridge/bridge_record_io.h"

namespace {

std::string dotted(const std::uint8_t* octets) {
    return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) + "." +
           std::to_string(octets[3]);
}

}  // namespace

TBridgeSession::TBridgeSession(THandlerDictionary& dictionary, IBridgeDialog& dialog)
    : m_dictionary(dictionary), m_dialog(dialog) {
    dictionaryLoaded();
}

// The constructor calls this too, so the framer has its prefix and suffix before the first bytes
// arrive.
void TBridgeSession::dictionaryLoaded() { m_framer.setFraming(m_dictionary.getPrefix(), m_dictionary.getSuffix()); }

void TBridgeSession::received(std::string_view bytes) {
    for (const std::string& text : m_framer.feed(bytes)) runText(text);
    // The flag is set only when something was dropped, since a count of zero ends the condition
    // first; from then on it silences further reports until handlerClosed resets it.
    if (m_framer.takeOverlong() == 0 || std::exchange(m_overlongSaid, true)) return;
    m_dialog.report("Text of more than " + std::to_string(TReceivedFramer::kMaxPending) +
                    " bytes from the handler machine dropped; later ones on this connection are dropped without a line");
}

// The waiting entries stay queued: Pressline still answers them, and removing them would shift
// later answers to the wrong command. The raised number makes reply() report such an answer
// instead of sending it, for example a start noted on connection 3 and answered when 4 is current.
void TBridgeSession::handlerClosed() {
    m_framer.clear();
    m_overlongSaid = false;
    ++m_connection;
}

void TBridgeSession::runText(std::string_view text) {
    const THandlerCommand* match = m_dictionary.matchCommand(text);
    if (match == nullptr) return;
    // Checked after the match, so text that is no command is not counted among those left undone.
    if (m_dialog.ending()) {
        ++m_notCarriedOut;
        return;
    }
    m_current = *match;
    // A copy of its own, because the sends below can let other calls into this object before the
    // command is used for the last time.
    const THandlerCommand command = *match;
    switch (command.operation) {
    case kOpClear:
        // Answered at once with an empty result; Pressline is not asked, so the entry goes into no
        // queue.
        reply({m_nextId++, command, m_connection, "command"}, {});
        break;
    case kOpStart:
        opStart(command);
        break;
    case kOpStop:
        opStop(command);
        break;
    case kOpExit:
        opExit();
        break;
    default:  // kOpNone and codes outside the table: nothing runs, nothing is answered
        break;
    }
}

// A start with id 7, name ST and argument 101 reads: start 7 "ST 101".
std::string TBridgeSession::describe(const Waiting& waiting) {
    const THandlerCommand& c = waiting.command;
    return std::string(waiting.kind) + " " + std::to_string(waiting.id) + " \"" + c.name +
           (c.argument.empty() ? "" : " " + c.argument) + "\"";
}

void TBridgeSession::reply(const Waiting& waiting, std::string_view result) {
    // Built before the connection is checked, so that either report can quote the reply that was
    // not sent.
    const std::string text = m_dictionary.buildReply(waiting.command, result);
    if (waiting.connection != m_connection) {
        m_dialog.report("Reply \"" + text + "\" to " + describe(waiting) +
                        " not sent: the handler's connection it came on has closed");
        return;
    }
    if (!m_dialog.sendText(text)) m_dialog.report("Reply \"" + text + "\" to " + describe(waiting) + " not sent");
}

// Slots are filled from the left, one per non-blank character: "10 1" gives 1, 0, 1. Characters
// beyond kSlotCount are ignored, which keeps the writes inside the record.
TBridgeRecord TBridgeSession::startRecord(std::string_view argument) {
    TBridgeRecord record{};
    record.setCommand(kBridgeStartByMask);
    // A blank is no slot: it is skipped, never read as a character that starts one.
    std::size_t slot = 0;
    for (const char c : argument) {
        if (slot == TBridgeRecord::kSlotCount) break;
        if (c != ' ') record.slotBytes()[slot++] = std::uint8_t(c - '0');
    }
    return record;
}

std::string TBridgeSession::statusWords(std::string_view statusChars) const {
    std::string words;
    for (const char c : statusChars.substr(0, TBridgeRecord::kSlotCount)) {
        // '2' looks up the text of status 2. Without the cast a byte of 200 could count as
        // negative and give -104 instead of 152.
        words += m_dictionary.getStatusText(int(static_cast<unsigned char>(c)) - '0');
        // The texts are joined without a separator and cut at kResultMax, if need be in the middle
        // of a word.
        if (words.size() >= kResultMax) {
            words.resize(kResultMax);
            break;
        }
    }
    return words;
}

// Searched by id after a send, since answers taken inside it may have removed entries and made
// earlier iterators invalid.
std::deque<TBridgeSession::Waiting>::iterator TBridgeSession::find(std::deque<Waiting>& list, const Waiting& waiting) {
    return std::find_if(list.begin(), list.end(), [&](const Waiting& w) { return w.id == waiting.id; });
}

void TBridgeSession::answerOldest(std::deque<Waiting>& list, std::string_view result, const char* stray) {
    if (list.empty()) {
        m_dialog.report(stray);
        return;
    }
    // Copied and removed before the reply, so the entry is already gone from the queue while the
    // dialog is being called.
    const Waiting oldest = list.front();
    list.pop_front();
    reply(oldest, result);
}

void TBridgeSession::opStart(const THandlerCommand& command) {
    const TBridgeRecord record = startRecord(command.argument);
    const std::uint8_t* mask = record.slotBytes();
    // An empty argument and one of zeros only both end up here as a look at the slots.
    if (std::all_of(mask, mask + TBridgeRecord::kSlotCount, [](std::uint8_t b) { return b == 0; })) {
        lookAtSlots(command);
        return;
    }
    // Listed before the send: the report of a batch that starts nothing arrives inside it.
    const Waiting waiting{m_nextId++, command, m_connection, "start"};
    m_waitingStarts.push_back(waiting);
    switch (m_dialog.sendRecord(record, kRecordTimeout)) {
    // Taken is not finished: the entry stays queued until the batch's slot record reaches
    // onRecord, unless that already came inside the send.
    case TRecordSend::Handled:
        return;
    case TRecordSend::Unanswered:
        // Pressline takes it when it can, runs the batch and reports it in its turn.
        if (m_dialog.ending()) return;  // said with what the end leaves
        m_dialog.report("Start \"" + command.name + "\" not yet taken by Pressline: it waits for its slots");
        return;
    case TRecordSend::NotSent:
        break;
    }
    const auto it = find(m_waitingStarts, waiting);
    if (it == m_waitingStarts.end()) return;  // answered inside the send after all
    // Left in the queue, it would take the report meant for the next start.
    m_waitingStarts.erase(it);
    if (m_dialog.ending()) {
        ++m_notCarriedOut;
        return;
    }
    m_dialog.report("Start \"" + command.name + "\" not delivered to Pressline: no reply");
}

// A returned value means the entry was removed without an answer and the caller has to say so;
// this includes Handled, when Pressline took the record but sent no echo. Nothing is returned when
// the echo has answered it or may still come.
std::optional<TRecordSend> TBridgeSession::sendForEcho(std::uint16_t code, std::chrono::milliseconds timeout,
                                                       std::deque<Waiting>& list, const Waiting& waiting,
                                                       const std::string& stillWaits) {
    TBridgeRecord record{};
    record.setCommand(code);
    record.echoRequest = 1;
    list.push_back(waiting);
    const TRecordSend sent = m_dialog.sendRecord(record, timeout);
    const auto it = find(list, waiting);
    if (it == list.end()) return std::nullopt;  // its echo answered it
    if (sent == TRecordSend::Unanswered) {
        if (!m_dialog.ending()) m_dialog.report(stillWaits);  // else said with what the end leaves
        return std::nullopt;
    }
    list.erase(it);
    return sent;
}

void TBridgeSession::lookAtSlots(const THandlerCommand& command) {
    // Nothing to run, so nothing to wait for: a batch of no slot would be reported only after
    // every earlier one, with the states it found when it began. Taken by Pressline late, it is
    // answered then, with the states as they are then.
    const std::string named = "Start \"" + command.name + "\" of no slot ";
    const auto failed = sendForEcho(kBridgeSlotStatus, kRecordTimeout, m_waitingLooks,
                                    {m_nextId++, command, m_connection, "start"},
                                    named + "not yet answered by Pressline: replied once it is");
    if (!failed) return;
    // During the end it is only counted, and leftUnsent() tells the total.
    if (*failed == TRecordSend::NotSent && m_dialog.ending()) {
        ++m_notCarriedOut;
        return;
    }
    m_dialog.report(named + (*failed == TRecordSend::NotSent ? "not delivered to" : "not answered by") +
                    " Pressline: no reply");
}

void TBridgeSession::opStop(const THandlerCommand& command) {
    // The main window confirms with its echo, inside our send or, when the ejects take longer
    // than the send's time, after it: either answers the oldest stop still waiting.
    const std::string named = "Stop \"" + command.name + "\" not ";
    if (sendForEcho(kBridgeStop, kStopTimeout, m_waitingStops, {m_nextId++, command, m_connection, "stop"},
                    named + "yet confirmed by Pressline: answered once it is"))
        m_dialog.report(named + "confirmed by Pressline: no reply");
}

void TBridgeSession::opExit() {
    // Further exit commands are ignored, so the delayed step is scheduled once. That step uses
    // this session, which must still exist when the delay is over.
    if (m_exiting) return;
    m_exiting = true;
    m_dialog.runLater(kExitDelay, [this] {
        TBridgeRecord record{};
        record.setCommand(kBridgeExit);
        if (m_dialog.sendRecord(record, kRecordTimeout) != TRecordSend::Handled) m_dialog.report("Exit not taken by Pressline");
        // Runs whether or not Pressline took the exit record.
        m_dialog.closeProgram();
    });
}

bool TBridgeSession::onRecord(TBridgeRecord& record, int depth, const std::function<void(const TBridgeRecord&)>& echo) {
    const auto handlerAddress = [this](TBridgeRecord& r, const std::string& greeting) {
        m_dialog.connectHandler(dotted(r.ipv4()), r.port(), greeting);
        return true;
    };
    // The two address commands differ only in the greeting: none for kBridgeNoOperation, the
    // dictionary's hello for kBridgeAnnounceAddress.
    const std::vector<TBridgeCommandEntry> table = {
        {kBridgeAcknowledge,
         [](TBridgeRecord& r) {
             r.acknowledge = 1;
             return true;
         }},
        {kBridgeNoOperation, [&](TBridgeRecord& r) { return handlerAddress(r, {}); }},
        {kBridgeStop,
         [this](TBridgeRecord& r) {
             // A stop record without the acknowledge mark answers nothing and leaves the queue as
             // it is.
             if (r.acknowledge != 0)
                 answerOldest(m_waitingStops, {}, "Stop confirmed by Pressline while no stop waits: not answered");
             return false;
         }},
        {kBridgeAnnounceAddress, [&](TBridgeRecord& r) { return handlerAddress(r, m_dictionary.getHello()); }},
        {kBridgeSlotStatus,
         [this](TBridgeRecord& r) {
             // Taken with a fixed length, so a zero byte does not cut the states short, and before
             // the status words are made from it.
             m_slotResults.assign(reinterpret_cast<const char*>(r.slotBytes()), TBridgeRecord::kSlotCount);
             // The echo of our own look at the slots; a batch's report never asks for one.
             const bool look = r.echoRequest == 1;
             if (look)
                 answerOldest(m_waitingLooks, statusWords(m_slotResults),
                              "Slot states from Pressline while no start of no slot waits: not answered");
             else
                 answerOldest(m_waitingStarts, statusWords(m_slotResults),
                              "Slot results from Pressline while no start waits: not answered");
             // Never sent back: it is itself an answer.
             return !look;
         }},
    };
    return runBridgeCommands(table, record, depth, echo);
}

std::string TBridgeSession::leftUnsent() const {
    // An undelivered start was taken out of its queue when it was added to the first count, so it
    // does not appear in two rows.
    return joinCounts({
        {m_notCarriedOut, "commands of the handler machine not carried out", "command of the handler machine not carried out"},
        {waitingStarts(), "starts Pressline has not reported (no reply goes to the handler machine)",
         "start Pressline has not reported (no reply goes to the handler machine)"},
        {m_waitingStops.size(), "stops Pressline has not confirmed (no reply goes to the handler machine)",
         "stop Pressline has not confirmed (no reply goes to the handler machine)"},
    });
}

void TBridgeSession::mainWindowClosed() {
    for (const Waiting& waiting : m_waitingStarts)
        m_dialog.report("Pressline closed before the started slots ended: " + describe(waiting) + " gets no reply");
    for (const Waiting& waiting : m_waitingLooks)
        m_dialog.report("Pressline closed before it gave the slots' states: " + describe(waiting) + " gets no reply");
    for (const Waiting& waiting : m_waitingStops)
        m_dialog.report("Pressline closed before it confirmed the stop: " + describe(waiting) + " gets no reply");
    // Cleared only after all are reported; an answer that still arrives then finds an empty queue
    // and is reported as stray.
    m_waitingStarts.clear();
    m_waitingLooks.clear();
    m_waitingStops.clear();
}
