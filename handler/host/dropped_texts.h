#pragma once
// The received texts that are no command (ordinary words, line noise): each is dropped, and the
// log says how many in one line per kWindow, however fast they come, with the first of them.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

class TDroppedTexts {
public:
    static constexpr std::chrono::milliseconds kWindow{1000};
    // As much of the first text as the line shows.
    static constexpr std::size_t kShown = 40;

    // One more dropped; true when it opens a window, whose line is due once kWindow has passed.
    bool note(std::string_view text);
    // The line of the window that ended ("" when nothing was dropped in it); the window closes.
    std::string takeLine();
    // Dropped since the start; read from any thread.
    std::size_t total() const { return m_total.load(std::memory_order_relaxed); }

private:
    std::size_t m_inWindow = 0;
    std::atomic<std::size_t> m_total{0};
    std::string m_first;
};

// `text` as a log line shows it: bytes outside 0x20 to 0x7E as \xNN, cut after `most` bytes.
std::string printableText(std::string_view text, std::size_t most);
