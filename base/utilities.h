#pragma once
// Small free functions used all over the programs: number and text conversions, hexadecimal
// conversions, path and file tests. Text buffers are zero-terminated char arrays of
// kTextBufferSize bytes unless a width is given; every function stays inside them: a longer
// input is read up to kTextBufferSize - 1 characters, an output is cut to fit and always
// terminated.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

constexpr std::size_t kTextBufferSize = 260;

// Numbers and text ---------------------------------------------------------------------------

// selector 0: binary digits, most significant first, no leading zeros ("0" for 0; a negative
// value gives its 32-bit two's complement, as octal and hex do); 1: "%o"; 2: "%d"; 3: "%x".
// Other selectors leave `out` empty. `out` holds kTextBufferSize bytes.
void formatNumberInBase(std::int32_t value, int selector, char* out /*260 bytes*/);
// Radix 2, 8, 10, 16 for selectors 0 to 3 (other selectors give 0). The text is read
// lower-cased; digit value = character - '0', for 'a' to 'f' character - 'a' + 10; characters
// are not validated. Arithmetic wraps at 32 bits.
std::uint32_t parseNumberInBase(const char* text, int selector);
// Hex number with an optional "0x"/"0X" prefix. `text` is cut in place at the first character
// that is neither a hex digit nor x/X; at most 19 digits are taken.
std::uint32_t parseHexNumber(char* text);
// The number at the start of `text` (leading blanks and a sign allowed); 0 when there is none.
// The decimal point is always ".", whatever the process locale.
double stringToDouble(const char* text);
// Fixed-point text with `decimals` decimals (negative counts as 0, more than 100 as 100);
// always with ".".
std::string formatFixed(double value, int decimals);
// "%2.1fkB" of the kilobytes below 1024, else "%2.1fMB" of kilobytes / 1024, into `out`.
void formatSizeText(std::uint64_t kilobytes, char* out /*260 bytes*/);
void splitMilliseconds(std::uint32_t milliseconds, std::uint32_t& hours, std::uint32_t& minutes,
                       std::uint32_t& seconds);
// a to the power n, wrapping at 32 bits; 1 for n <= 0.
std::int32_t integerPower(std::int32_t a, int n);
void reverseText(char* text);
// ASCII case change in place (independent of the process locale).
void changeCase(char* text, bool lower);
void toUpperText(char* text);
void toUpperCase(std::string& text);
void toLowerCase(std::string& text);
// A zero-terminated copy owned by the caller; null for an empty text.
std::unique_ptr<char[]> toCharArray(const std::string& text);
// Zeroes everything from the first '(' on (to the end of the text); answers the new length.
int cutAtParenthesis(char* text);
// `text` in groups of `groupSize` characters with `separator` between groups (none after the
// last), at most kTextBufferSize - 1 characters. A group size below 1 copies the text.
void groupText(const char* text, int groupSize, char separator, char* out /*260 bytes*/);
// With `separator` in `label`: the label's part before the first separator, ": " and `value`;
// otherwise the label unchanged.
void labelWithValue(char separator, const char* label, const char* value,
                    char* out /*260 bytes*/);

// Hexadecimal --------------------------------------------------------------------------------

// True for 0-9, a-f, A-F, x and X.
bool isHexChar(char c);
// The low 4 bits as '0' to '9' or 'A' to 'F'.
char hexDigitChar(int value);
// '0'-'9' give 0-9, 'A'-'F' give 10-15, any other character its code - 87 ('a'-'f': 10-15).
int hexDigitValue(char c);
// Two upper-case digits, high nibble first, into out[0] and out[1] (not terminated).
void byteToHexChars(std::uint8_t byte, char* out);
// Two upper-case digits per byte, no separator, terminated; converts as many bytes as fit in
// `outSize` and answers that count.
int bytesToHexText(const std::uint8_t* bytes, int count, char* out,
                   std::size_t outSize = kTextBufferSize);
std::uint8_t hexPairValue(char high, char low);
// Each pair of digits gives one byte; an odd-length text is read with a leading "0". Reads at
// most kTextBufferSize - 1 characters, writes at most `outSize` bytes; answers the count.
int hexTextToBytes(const char* text, std::uint8_t* out, std::size_t outSize);

// Paths and files ----------------------------------------------------------------------------
// Paths may be in the stored Windows form ("C:\...", backslashes); they are resolved to real
// files through the platform path resolver.

// True when the path names an existing file that can be opened for reading (not a folder).
bool fileExists(std::string_view path);
bool directoryExists(std::string_view path);
// An empty text becomes "\"; otherwise "\" is appended unless the text ends with one.
void ensureTrailingBackslash(std::string& text);
// The extension of the path's last part, with its dot ("" when none); '\' and '/' both
// separate. `out` holds kTextBufferSize bytes; each part is cut to 255 characters.
void extensionOf(const char* path, char* out /*260 bytes*/);
// The last part of the path without its extension.
void fileNameOf(const char* path, char* out /*260 bytes*/);

// The four parts of a path, split like the run-time path splitter: drive ("C:" or empty),
// directory (with its trailing separator), file name, extension (with its dot).
struct PathParts {
    std::string drive;
    std::string directory;
    std::string fileName;
    std::string extension;
};
PathParts splitPath(std::string_view path);

// One line of counts, for a summary said once a tick: "3 texts dropped; 1 block refused", the
// counts of zero left out; empty when every count is zero. `one` is said for a count of 1.
struct CountedWords {
    std::uint64_t count;
    std::string words;
    std::string one;
};
std::string joinCounts(const std::vector<CountedWords>& parts);
