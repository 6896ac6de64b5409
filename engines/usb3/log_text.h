/*
 * Formats into a 256-byte stack buffer first and, only when the result does not fit, again into a
 * string sized from the first pass's count.
 */
#pragma once
// printf-style texts for the engine's log lines, of any length.
#include <cstdarg>
#include <cstdio>
#include <string>

namespace usb3 {

inline std::string logText(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string logText(const char* format, ...) {
    char small[256];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string text;
    if (n < 0) {
        va_end(again);
        return text;
    }
    // The count leaves out the terminator, so 255 characters still fit and 256 need the second
    // pass.
    if (std::size_t(n) < sizeof small) {
        text.assign(small, std::size_t(n));
    } else {
        text.resize(std::size_t(n));
        // The first pass used up args, hence the copy; the extra byte is the string's own
        // terminator.
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    }
    va_end(again);
    return text;
}

}  // namespace usb3
