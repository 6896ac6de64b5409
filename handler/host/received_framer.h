#pragma once
// Cuts the byte stream of a handler link into framed texts. A transport hands over whatever
// arrived since its last read: a command may be split over two blocks, or two commands may
// come in one. The framer keeps the bytes between blocks and answers each complete text, from
// a prefix to the first suffix after it, once and in order.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class TReceivedFramer {
public:
    // Longest text taken, from its prefix to the end of its suffix; a longer one is dropped,
    // finished or not, however the reads cut it.
    static constexpr std::size_t kMaxPending = 4096;
    // As much of a dropped text as takeOverlong keeps.
    static constexpr std::size_t kOverlongShown = 64;

    void setFraming(std::string prefix, std::string suffix);
    // The complete texts that `bytes` finishes, in order. Bytes in front of a prefix are
    // dropped; when a second prefix comes before the suffix, the text starts at the later one
    // (the earlier text lost its end). A text longer than kMaxPending is dropped up to the last
    // prefix in it, never beyond; without a prefix, up to the suffix that ends it, so its tail
    // never comes back as a text. Without a suffix, a text runs to the next prefix or to the end
    // of the block; without prefix and suffix, every block is one text.
    std::vector<std::string> feed(std::string_view bytes);
    // Bytes waiting for the rest of their text.
    std::size_t pending() const { return m_buffer.size(); }
    void clear();
    // Texts dropped as longer than kMaxPending, since the last call; `first` gets the beginning
    // of the first of them. The caller says them: a line each would let a handler
    // machine grow the log at will.
    std::size_t takeOverlong(std::string* first = nullptr);

private:
    // Where the last text that begins in the buffer from `at` (a prefix) and before `before`
    // begins. Every earlier one lost its end to a later prefix; those longer than kMaxPending
    // are counted as overlong.
    std::size_t lastText(std::size_t at, std::size_t before);
    void noteOverlong(std::size_t at);

    std::string m_prefix;
    std::string m_suffix;
    std::string m_buffer;
    // A text without a prefix was dropped before its suffix came: what comes up to that suffix is
    // its tail.
    bool m_droppingTail = false;
    std::size_t m_overlong = 0;
    std::string m_firstOverlong;
};
