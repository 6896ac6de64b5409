#pragma once
// Small text helpers of the slot code.
#include <string>
#include <vector>

// printf into a string (texts of at most 1023 bytes).
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A zero-terminated copy the card exports may take as `char*`.
std::vector<char> writableText(const std::string& text);
