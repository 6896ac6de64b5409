// What the handler link drops or refuses, said in one line an interval rather than one each.
#include "handler/host/handler_link.h"

#include "base/utilities.h"
#include "handler/host/handler_link_log.h"

using handler_link_detail::logLine;

std::string THandlerLinkTally::words() const {
    return joinCounts({
        {blocksDropped, "received blocks dropped (not taken in time)", "received block dropped (not taken in time)"},
        {answersNotSent, "more answers not sent", "more answer not sent"},
    });
}

bool THandlerLink::firstOfInterval(bool& said, std::uint64_t& count) {
    armTally();
    if (!said) return said = true;
    ++count;
    return false;
}

void THandlerLink::armTally() {
    if (m_tallyArmed) return;
    m_tallyArmed = true;
    onOwnerThreadAfter(kTallyInterval, [this] { sayTally(); });
}

void THandlerLink::sayTally() {
    m_tallyArmed = false;
    const std::string words = m_tally.words();
    // Answers still refused: the next interval counts them too, without a line of their own, so
    // a flood is said in one line an interval; a quiet interval ends it.
    const bool refusing = m_tally.answersNotSent > 0;
    m_tally = {};
    if (!words.empty())
        logLine(1, "Handler link, last " + std::to_string(kTallyInterval.count()) + " ms: " + words);
    if (refusing && m_alive) {
        armTally();
    } else {
        m_notSentSaid = false;
    }
}

void THandlerLink::dropText(std::string_view text) {
    if (!m_dropped.note(text)) return;
    onOwnerThreadAfter(TDroppedTexts::kWindow, [this] {
        if (const std::string line = m_dropped.takeLine(); !line.empty()) logLine(1, line);
    });
}

void THandlerLink::noteMaskPastSlots(const std::string& argument, const char* what) {
    if (argument.size() <= static_cast<std::size_t>(kHandlerMaxSlots)) return;
    logLine(1, std::string("Handler link: ") + what + " with a mask of " + std::to_string(argument.size()) +
                   " bytes: the bytes past slot " + std::to_string(kHandlerMaxSlots) + " are ignored");
}
