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

void TBridgeSession::dictionaryLoaded() { m_framer.setFraming(m_dictionary.getPrefix(), m_dictionary.getSuffix()); }

void TBridgeSession::received(std::string_view bytes) {
    for (const std::string& text : m_framer.feed(bytes)) runText(text);
    if (m_framer.takeOverlong() == 0 || std::exchange(m_overlongSaid, true)) return;
    m_dialog.report("Unfinished text of more than " + std::to_string(TReceivedFramer::kMaxPending) +
                    " bytes from the handler machine dropped; later ones on this connection are dropped without a line");
}

void TBridgeSession::handlerClosed() {
    m_framer.clear();
    m_overlongSaid = false;
    ++m_connection;
}

void TBridgeSession::runText(std::string_view text) {
    const THandlerCommand* match = m_dictionary.matchCommand(text);
    if (match == nullptr) return;
    if (m_dialog.ending()) {
        ++m_notCarriedOut;
        return;
    }
    m_current = *match;
    const THandlerCommand command = *match;
    switch (command.operation) {
    case kOpClear:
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

std::string TBridgeSession::describe(const Waiting& waiting) {
    const THandlerCommand& c = waiting.command;
    return std::string(waiting.kind) + " " + std::to_string(waiting.id) + " \"" + c.name +
           (c.argument.empty() ? "" : " " + c.argument) + "\"";
}

void TBridgeSession::reply(const Waiting& waiting, std::string_view result) {
    const std::string text = m_dictionary.buildReply(waiting.command, result);
    if (waiting.connection != m_connection) {
        m_dialog.report("Reply \"" + text + "\" to " + describe(waiting) +
                        " not sent: the handler's connection it came on has closed");
        return;
    }
    if (!m_dialog.sendText(text)) m_dialog.report("Reply \"" + text + "\" to " + describe(waiting) + " not sent");
}

TBridgeRecord TBridgeSession::startRecord(std::string_view argument) {
    TBridgeRecord record{};
    record.setCommand(kBridgeStartByMask);
    const std::size_t count = std::min(argument.size(), TBridgeRecord::kSlotCount);
    for (std::size_t i = 0; i < count; ++i) record.slotBytes()[i] = std::uint8_t(argument[i] - '0');
    return record;
}

std::string TBridgeSession::statusWords(std::string_view statusChars) const {
    std::string words;
    for (const char c : statusChars.substr(0, TBridgeRecord::kSlotCount)) {
        words += m_dictionary.getStatusText(int(static_cast<unsigned char>(c)) - '0');
        if (words.size() >= kResultMax) {
            words.resize(kResultMax);
            break;
        }
    }
    return words;
}

void TBridgeSession::opStart(const THandlerCommand& command) {
    // Listed before the send: the report of a batch that starts nothing arrives inside it.
    const Waiting waiting{m_nextId++, command, m_connection, "start"};
    m_waitingStarts.push_back(waiting);
    switch (m_dialog.sendRecord(startRecord(command.argument), kRecordTimeout)) {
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
    const auto it = std::find_if(m_waitingStarts.begin(), m_waitingStarts.end(),
                                 [&](const Waiting& w) { return w.id == waiting.id; });
    if (it == m_waitingStarts.end()) return;  // answered inside the send after all
    m_waitingStarts.erase(it);
    if (m_dialog.ending()) {
        ++m_notCarriedOut;
        return;
    }
    m_dialog.report("Start \"" + command.name + "\" not delivered to Pressline: no reply");
}

void TBridgeSession::answerOldestStart() {
    if (m_waitingStarts.empty()) {
        m_dialog.report("Slot results from Pressline while no start waits: not answered");
        return;
    }
    const Waiting oldest = m_waitingStarts.front();
    m_waitingStarts.pop_front();
    reply(oldest, statusWords(m_slotResults));
}

void TBridgeSession::opStop(const THandlerCommand& command) {
    TBridgeRecord record{};
    record.setCommand(kBridgeStop);
    record.echoRequest = 1;
    // The main window confirms with its echo, inside our send or, when the ejects take longer
    // than the send's time, after it: either answers the oldest stop still waiting.
    const Waiting waiting{m_nextId++, command, m_connection, "stop"};
    m_waitingStops.push_back(waiting);
    const TRecordSend sent = m_dialog.sendRecord(record, kStopTimeout);
    const auto it = std::find_if(m_waitingStops.begin(), m_waitingStops.end(),
                                 [&](const Waiting& w) { return w.id == waiting.id; });
    if (it == m_waitingStops.end()) return;  // confirmed and answered
    if (sent == TRecordSend::Unanswered) {
        if (m_dialog.ending()) return;  // said with what the end leaves
        m_dialog.report("Stop \"" + command.name + "\" not yet confirmed by Pressline: answered once it is");
        return;
    }
    m_waitingStops.erase(it);
    m_dialog.report("Stop \"" + command.name + "\" not confirmed by Pressline: no reply");
}

void TBridgeSession::answerOldestStop() {
    if (m_waitingStops.empty()) {
        m_dialog.report("Stop confirmed by Pressline while no stop waits: not answered");
        return;
    }
    const Waiting oldest = m_waitingStops.front();
    m_waitingStops.pop_front();
    reply(oldest, {});
}

void TBridgeSession::opExit() {
    if (m_exiting) return;
    m_exiting = true;
    m_dialog.runLater(kExitDelay, [this] {
        TBridgeRecord record{};
        record.setCommand(kBridgeExit);
        if (m_dialog.sendRecord(record, kRecordTimeout) != TRecordSend::Handled) m_dialog.report("Exit not taken by Pressline");
        m_dialog.closeProgram();
    });
}

bool TBridgeSession::onRecord(TBridgeRecord& record, int depth, const std::function<void(const TBridgeRecord&)>& echo) {
    const auto handlerAddress = [this](TBridgeRecord& r, const std::string& greeting) {
        m_dialog.connectHandler(dotted(r.ipv4()), r.port(), greeting);
        return true;
    };
    const std::vector<TBridgeCommandEntry> table = {
        {kBridgeAcknowledge,
         [](TBridgeRecord& r) {
             r.acknowledge = 1;
             return true;
         }},
        {kBridgeNoOperation, [&](TBridgeRecord& r) { return handlerAddress(r, {}); }},
        {kBridgeStop,
         [this](TBridgeRecord& r) {
             if (r.acknowledge != 0) answerOldestStop();
             return false;
         }},
        {kBridgeAnnounceAddress, [&](TBridgeRecord& r) { return handlerAddress(r, m_dictionary.getHello()); }},
        {kBridgeSlotStatus,
         [this](TBridgeRecord& r) {
             m_slotResults.assign(reinterpret_cast<const char*>(r.slotBytes()), TBridgeRecord::kSlotCount);
             answerOldestStart();
             return true;
         }},
    };
    return runBridgeCommands(table, record, depth, echo);
}

std::string TBridgeSession::leftUnsent() const {
    return joinCounts({
        {m_notCarriedOut, "commands of the handler machine not carried out", "command of the handler machine not carried out"},
        {m_waitingStarts.size(), "starts Pressline has not reported (no reply goes to the handler machine)",
         "start Pressline has not reported (no reply goes to the handler machine)"},
        {m_waitingStops.size(), "stops Pressline has not confirmed (no reply goes to the handler machine)",
         "stop Pressline has not confirmed (no reply goes to the handler machine)"},
    });
}

void TBridgeSession::mainWindowClosed() {
    for (const Waiting& waiting : m_waitingStarts)
        m_dialog.report("Pressline closed before the started slots ended: " + describe(waiting) + " gets no reply");
    for (const Waiting& waiting : m_waitingStops)
        m_dialog.report("Pressline closed before it confirmed the stop: " + describe(waiting) + " gets no reply");
    m_waitingStarts.clear();
    m_waitingStops.clear();
}
