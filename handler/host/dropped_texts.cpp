/*
 * Counts dropped texts, keeps the first of a window in printable form and makes one log line of
 * them. note opens the window and takeLine closes it; the total alone is atomic, so these two must
 * not run at the same time.
 */
#include "handler/host/dropped_texts.h"

#include <cstdio>

bool TDroppedTexts::note(std::string_view text) {
    ++m_total;
    if (m_inWindow++ > 0) return false;
    m_first = printableText(text, kShown);
    return true;
}

std::string TDroppedTexts::takeLine() {
    if (m_inWindow == 0) return {};
    const std::string line = "Handler link: " + std::to_string(m_inWindow) +
                             (m_inWindow == 1 ? " text that is no command dropped" : " texts that are no command dropped") +
                             " (the first: \"" + m_first + "\")";
    m_inWindow = 0;
    m_first.clear();
    return line;
}

std::string printableText(std::string_view text, std::size_t most) {
    std::string shown;
    for (std::size_t i = 0; i < text.size() && i < most; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // The backslash is escaped as well (\x5C), so a shown \x00 stands for a zero byte and not
        // for four typed characters.
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            shown += static_cast<char>(byte);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            shown += escaped;
        }
    }
    if (text.size() > most) shown += "...";
    return shown;
}
