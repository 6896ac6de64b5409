#include "handler/host/received_framer.h"

#include <algorithm>
#include <utility>

void TReceivedFramer::setFraming(std::string prefix, std::string suffix) {
    m_prefix = std::move(prefix);
    m_suffix = std::move(suffix);
    clear();
}

void TReceivedFramer::clear() {
    m_buffer.clear();
    m_droppingTail = false;
}

std::vector<std::string> TReceivedFramer::feed(std::string_view bytes) {
    std::vector<std::string> texts;
    m_buffer.append(bytes);
    if (m_prefix.empty() && m_suffix.empty()) {
        if (!m_buffer.empty()) texts.push_back(std::move(m_buffer));
        m_buffer.clear();
        return texts;
    }
    // What lies before `pos` is taken; it leaves the buffer once, at the end, so that a read of
    // many short texts costs its length and not its length times their number.
    std::size_t pos = 0;
    for (;;) {
        if (m_droppingTail) {
            // The rest of a dropped text that no prefix bounds: up to its suffix, nothing of it
            // becomes a text. What may begin the suffix stays.
            const std::size_t suffixAt = m_buffer.find(m_suffix, pos);
            if (suffixAt == std::string::npos) {
                pos = std::max(pos, m_buffer.size() - std::min(m_buffer.size(), m_suffix.size() - 1));
                break;
            }
            pos = suffixAt + m_suffix.size();
            m_droppingTail = false;
            continue;
        }
        const std::size_t start = m_buffer.find(m_prefix, pos);
        if (start == std::string::npos) {
            // Keep only what may be the beginning of a prefix.
            std::size_t keep = std::min(m_buffer.size() - pos, m_prefix.size() - 1);
            while (keep > 0 && m_buffer.compare(m_buffer.size() - keep, keep, m_prefix, 0, keep) != 0) --keep;
            pos = m_buffer.size() - keep;
            break;
        }
        pos = start;
        const std::size_t bodyAt = pos + m_prefix.size();
        if (m_suffix.empty()) {
            // The text runs to the next prefix, or to the end of what arrived.
            std::size_t next = m_prefix.empty() ? std::string::npos : m_buffer.find(m_prefix, bodyAt);
            if (next == std::string::npos) next = m_buffer.size();
            texts.push_back(m_buffer.substr(pos, next - pos));
            pos = next;
            if (pos == m_buffer.size()) break;
            continue;
        }
        const std::size_t suffixAt = m_buffer.find(m_suffix, bodyAt);
        if (suffixAt == std::string::npos) {
            if (m_buffer.size() - pos <= kMaxPending) break;
            // Too long to wait for: what follows the last prefix is kept, as it may be a command
            // whose end is still to come.
            const std::size_t last = lastText(pos, m_buffer.size());
            if (m_buffer.size() - last <= kMaxPending) {
                pos = last;
                break;
            }
            noteOverlong(last);
            if (m_prefix.empty()) {
                m_droppingTail = true;
                continue;
            }
            // Past the prefix, only what may begin the next one stays.
            pos = last + m_prefix.size();
            continue;
        }
        const std::size_t end = suffixAt + m_suffix.size();
        // A later prefix before the suffix starts the text that this suffix ends.
        const std::size_t from = lastText(pos, suffixAt - m_prefix.size() + 1);
        // Past the bound it is dropped even though it is whole: whether a long text is obeyed must
        // not hang on where the reads cut it.
        if (end - from > kMaxPending) noteOverlong(from);
        else texts.push_back(m_buffer.substr(from, end - from));
        pos = end;
    }
    m_buffer.erase(0, pos);
    return texts;
}

std::size_t TReceivedFramer::lastText(std::size_t at, std::size_t before) {
    if (m_prefix.empty()) return at;
    for (;;) {
        const std::size_t next = m_buffer.find(m_prefix, at + 1);
        if (next == std::string::npos || next >= before) return at;
        // This text lost its end to the next prefix; past the bound it counts as overlong.
        if (next - at > kMaxPending) noteOverlong(at);
        at = next;
    }
}

void TReceivedFramer::noteOverlong(std::size_t at) {
    if (m_overlong++ == 0) m_firstOverlong = m_buffer.substr(at, kOverlongShown);
}

std::size_t TReceivedFramer::takeOverlong(std::string* first) {
    if (first) *first = std::move(m_firstOverlong);
    m_firstOverlong.clear();
    return std::exchange(m_overlong, 0);
}
