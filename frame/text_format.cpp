/*
 * Turns printf arguments into a string through a fixed stack buffer, and strings into writable,
 * zero-terminated arrays.
 */
#include "frame/text_format.h"

#include <cstdarg>
#include <cstdio>

std::string formatText(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

std::vector<char> writableText(const std::string& text) {
    std::vector<char> out(text.begin(), text.end());
    // An empty text still gives one element, so data() points at a valid empty C string.
    out.push_back('\0');
    return out;
}
