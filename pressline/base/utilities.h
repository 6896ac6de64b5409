#pragma once
// Small free functions used all over the programs: number and text conversions, hexadecimal
// conversions, path and file tests. Text buffers are zero-terminated char arrays of
// kTextBufferSize bytes unless a width is given; every function stays inside them.
#include <cstddef>
#include <cstdint>
#include <string>

constexpr std::size_t kTextBufferSize = 260;

// Numbers and text -------------------------------------------------------------------------

// selector 0: binary (values >= 0), 1: octal, 2: decimal, 3: lower-case hex; other selectors
// leave `out` empty. `out` holds kTextBufferSize bytes.
void formatNumberInBase(std::int32_t value, int selector, char* out /*260 bytes*/);
// Radix 2, 8, 10, 16 for selectors 0 to 3; the characters are not validated. Other selectors
// give 0. At most kTextBufferSize - 1 characters are read.
std::uint32_t parseNumberInBase(const char* text, int selector);
// Hex number with optional "0x" prefix; `text` is cut in place at the first character that is
// neither a hex digit nor x/X. At most 19 digits are taken.
std::uint32_t parseHexNumber(char* text);
double stringToDouble(const char* text);
// Fixed-point text with `decimals` decimals (negative counts as 0).
std::string formatFixed(double value, int decimals);
