/*
 * Converts numbers, texts, hexadecimal digits and paths, and checks whether files and directories
 * exist. Several functions fill a buffer of the caller and expect it to hold kTextBufferSize
 * characters; longer results are cut by copyBounded. boundedLength sets the same limit for input
 * and reads a null pointer as an empty text. Case and digits are handled as plain ASCII, so the
 * user's locale does not alter them. Apart from one locale object that stringToDouble creates and
 * keeps, nothing is remembered between calls.
 */
#include "base/utilities.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/path_resolver.h"

namespace {

// One character less than the buffer, which leaves room for the terminating zero.
constexpr std::size_t kMaxText = kTextBufferSize - 1;
// Each part of a split path fits a 256-byte buffer.
constexpr std::size_t kMaxPathPart = 255;

// The read stops at the limit even if no zero has turned up by then, so a longer text is treated
// as if it ended there.
std::size_t boundedLength(const char* text, std::size_t limit = kMaxText) {
    return text ? strnlen(text, limit) : 0;
}

// The text must not overlap the output, since memcpy does not allow it.
void copyBounded(std::string_view text, char* out) {
    const std::size_t n = std::min(text.size(), kMaxText);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// "%.{decimals}f" without the locale's decimal point.
std::string fixedText(double value, int decimals) {
    char buffer[512];  // 309 integer digits, a sign, the point and 100 decimals
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                      std::chars_format::fixed, decimals);
    // An error here means that the buffer was too small, and it gives an empty text.
    if (result.ec != std::errc()) return {};
    return std::string(buffer, result.ptr);
}

}  // namespace

// Numbers and text ---------------------------------------------------------------------------

void formatNumberInBase(std::int32_t value, int selector, char* out) {
    // An unknown selector leaves this empty text. Selectors 0 to 3 mean base 2, 8, 10 and 16, as
    // in parseNumberInBase.
    out[0] = '\0';
    switch (selector) {
    case 0: {
        // Unsigned, so that the shift brings in zeros and the loop ends for negative numbers too:
        // -1 gives 32 ones.
        auto bits = static_cast<std::uint32_t>(value);
        char digits[33];
        int n = 0;
        // The body runs at least once, so 0 becomes "0". Digits come out lowest first: 6 gives 0,
        // 1, 1, and the copy below turns them round to "110".
        do {
            digits[n++] = static_cast<char>('0' + (bits & 1u));
            bits >>= 1;
        } while (bits != 0);
        for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
        out[n] = '\0';
        break;
    }
    case 1: std::snprintf(out, kTextBufferSize, "%o", static_cast<unsigned>(value)); break;
    case 2: std::snprintf(out, kTextBufferSize, "%d", static_cast<int>(value)); break;
    case 3: std::snprintf(out, kTextBufferSize, "%x", static_cast<unsigned>(value)); break;
    default: break;
    }
}

std::uint32_t parseNumberInBase(const char* text, int selector) {
    static constexpr std::uint32_t radixes[] = {2, 8, 10, 16};
    if (selector < 0 || selector > 3) return 0;
    const std::uint32_t radix = radixes[selector];
    const std::size_t length = boundedLength(text);
    // Horner's form of "digit times radix to the number of characters after it".
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = lowerAscii(text[i]);
        // The characters are not checked against the base: "a" counts as 10 in any of them, so the
        // caller must pass digits that suit the selector.
        const std::uint32_t digit = (c >= 'a' && c <= 'f')
                                        ? static_cast<std::uint32_t>(c - 'a' + 10)
                                        : static_cast<std::uint32_t>(c) - '0';
        // "ff" in base 16 gives 15 and then 15 * 16 + 15 = 255. Larger numbers wrap at 32 bits.
        value = value * radix + digit;
    }
    return value;
}

std::uint32_t parseHexNumber(char* text) {
    if (!text) return 0;
    std::size_t length = 0;
    while (length < kMaxText && text[length] != '\0' && isHexChar(text[length])) ++length;
    // Changes the caller's text: what follows the number is cut off. "0x1F kB" becomes "0x1F", and
    // the two digits after the prefix give 1 * 16 + 15 = 31.
    if (length < kMaxText) text[length] = '\0';
    const std::size_t start = (length >= 2 && lowerAscii(text[1]) == 'x') ? 2 : 0;
    // At most 19 digits are read. The value has 32 bits, so of a longer run the last eight of
    // those digits remain.
    const std::size_t end = std::min(length, start + 19);
    std::uint32_t value = 0;
    for (std::size_t i = start; i < end; ++i)
        value = value * 16u + static_cast<std::uint32_t>(hexDigitValue(text[i]));
    return value;
}

double stringToDouble(const char* text) {
    if (!text) return 0.0;
    // strtod in the "C" locale: a Qt program sets the user's locale, whose decimal point may be
    // ",". The copy bounds the read to one text buffer.
    static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    char copy[kTextBufferSize];
    copyBounded(std::string_view(text, boundedLength(text)), copy);
    // Reads the leading number and ignores the rest: "12.5abc" gives 12.5, and a text without a
    // number gives 0.
    return cLocale ? ::strtod_l(copy, nullptr, cLocale) : std::strtod(copy, nullptr);
}

std::string formatFixed(double value, int decimals) {
    // The upper limit belongs to the buffer size in fixedText and must not be raised without it.
    return fixedText(value, std::clamp(decimals, 0, 100));
}

void formatSizeText(std::uint64_t kilobytes, char* out) {
    // 1023 gives "1023.0kB" and 1536 gives "1.5MB". There is no larger unit, so 1048576 gives
    // "1024.0MB".
    std::string text = kilobytes < 1024
                           ? fixedText(static_cast<double>(kilobytes), 1) + "kB"
                           : fixedText(static_cast<double>(kilobytes) / 1024.0, 1) + "MB";
    copyBounded(text, out);
}

void splitMilliseconds(std::uint32_t milliseconds, std::uint32_t& hours, std::uint32_t& minutes,
                       std::uint32_t& seconds) {
    // The fraction of a second is dropped. 3725999 ms is 3725 s: one hour, then 125 s left, which
    // is 2 minutes and 5 seconds. Hours are not wrapped into days.
    std::uint32_t s = milliseconds / 1000;
    if (s < 3600) {
        hours = 0;
    } else {
        hours = milliseconds / 3600000;
        s %= 3600;
    }
    minutes = s / 60;
    seconds = s % 60;
}

std::int32_t integerPower(std::int32_t a, int n) {
    std::uint32_t base = static_cast<std::uint32_t>(a);
    std::uint32_t result = 1;
    // Squares the base for each binary digit of n and multiplies it in where the digit is 1: 3 to
    // the power of 5 is 3 * 81 = 243. A zero or negative n gives 1, and unsigned arithmetic makes
    // an overflow wrap where signed would be undefined.
    for (unsigned e = n > 0 ? static_cast<unsigned>(n) : 0u; e != 0; e >>= 1) {
        if (e & 1u) result *= base;
        base *= base;
    }
    return static_cast<std::int32_t>(result);
}

void reverseText(char* text) {
    if (!text) return;
    // Reverses bytes, so a character stored in several bytes does not survive.
    std::reverse(text, text + boundedLength(text));
}

void changeCase(char* text, bool lower) {
    if (!text) return;
    const std::size_t length = boundedLength(text);
    for (std::size_t i = 0; i < length; ++i)
        text[i] = lower ? lowerAscii(text[i]) : upperAscii(text[i]);
}

void toUpperText(char* text) { changeCase(text, false); }

void toUpperCase(std::string& text) {
    for (char& c : text) c = upperAscii(c);
}

void toLowerCase(std::string& text) {
    for (char& c : text) c = lowerAscii(c);
}

std::unique_ptr<char[]> toCharArray(const std::string& text) {
    // An empty text gives a null pointer and not an empty array, so the caller has to check before
    // reading.
    if (text.empty()) return nullptr;
    auto copy = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

int cutAtParenthesis(char* text) {
    if (!text) return 0;
    const std::size_t length = boundedLength(text);
    const char* open = static_cast<const char*>(std::memchr(text, '(', length));
    if (!open) return static_cast<int>(length);
    const std::size_t cut = static_cast<std::size_t>(open - text);
    // The whole tail is zeroed, not just the parenthesis. "Disk (E:)" becomes "Disk " and the
    // result is 5, as the space before the parenthesis stays.
    std::memset(text + cut, 0, length - cut);
    return static_cast<int>(cut);
}

void groupText(const char* text, int groupSize, char separator, char* out) {
    const std::size_t length = boundedLength(text);
    if (groupSize < 1) {
        copyBounded(std::string_view(text ? text : "", length), out);
        return;
    }
    std::size_t n = 0;
    for (std::size_t i = 0; i < length && n < kMaxText; ++i) {
        // Groups are counted from the left, so a short group stands at the end: "1234567" in fours
        // with "-" gives "1234-567".
        if (i > 0 && i % static_cast<std::size_t>(groupSize) == 0) {
            out[n++] = separator;
            // The separator may have taken the last free place, and the one after it belongs to
            // the terminating zero.
            if (n == kMaxText) break;
        }
        out[n++] = text[i];
    }
    out[n] = '\0';
}

void labelWithValue(char separator, const char* label, const char* value, char* out) {
    const std::string_view labelText(label ? label : "", boundedLength(label));
    // Whatever follows the separator in the label is replaced: "Size=?" with "=" and the value
    // "12" gives "Size: 12". A label without the separator is copied alone and the value is
    // ignored.
    const std::size_t at = labelText.find(separator);
    if (at == std::string_view::npos) {
        copyBounded(labelText, out);
        return;
    }
    std::string text(labelText.substr(0, at));
    text += ": ";
    text.append(value ? value : "", boundedLength(value));
    copyBounded(text, out);
}

// Hexadecimal --------------------------------------------------------------------------------

bool isHexChar(char c) {
    // The "x" is accepted so that a "0x" prefix passes the scan in parseHexNumber. It is no digit,
    // and hexDigitValue has no proper value for it.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
           c == 'x' || c == 'X';
}

// The mask lets byteToHexChars pass a whole byte for its low half.
char hexDigitChar(int value) { return "0123456789ABCDEF"[value & 0xF]; }

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Meant for "a" to "f": "a" is 97 and gives 10. Other characters are not detected, so callers
    // check first if it matters.
    return c - 87;
}

void byteToHexChars(std::uint8_t byte, char* out) {
    // Writes two characters and no terminating zero, which bytesToHexText adds after the last
    // pair.
    out[0] = hexDigitChar(byte >> 4);
    out[1] = hexDigitChar(byte);
}

int bytesToHexText(const std::uint8_t* bytes, int count, char* out, std::size_t outSize) {
    if (outSize == 0) return 0;
    // Two digits per byte plus one zero: a buffer of 5 holds 2 bytes. The function returns the
    // number of bytes converted, so a result below count shows that the text was cut.
    const std::size_t room = (outSize - 1) / 2;
    const std::size_t n = std::min(count > 0 ? static_cast<std::size_t>(count) : 0u, room);
    for (std::size_t i = 0; i < n; ++i) byteToHexChars(bytes[i], out + 2 * i);
    out[2 * n] = '\0';
    return static_cast<int>(n);
}

std::uint8_t hexPairValue(char high, char low) {
    return static_cast<std::uint8_t>((hexDigitValue(high) << 4) + hexDigitValue(low));
}

int hexTextToBytes(const char* text, std::uint8_t* out, std::size_t outSize) {
    const std::size_t length = boundedLength(text);
    std::size_t i = 0;
    std::size_t n = 0;
    // An odd number of digits is read as if a zero stood in front: "ABC" gives 0A and BC. Pairing
    // from the left would give AB and lose the last digit.
    if (length % 2 == 1 && n < outSize) {
        out[n++] = hexPairValue('0', text[0]);
        i = 1;
    }
    for (; i + 1 < length && n < outSize; i += 2) out[n++] = hexPairValue(text[i], text[i + 1]);
    return static_cast<int>(n);
}

// Paths and files ----------------------------------------------------------------------------

bool fileExists(std::string_view path) {
    if (path.empty()) return false;
    const std::string resolved = platform::findPath(path).string();
    // The file must open for reading, so one without read permission counts as missing. O_NONBLOCK
    // keeps a pipe without a writer from blocking the call, and O_NOCTTY keeps a terminal from
    // becoming the controlling one.
    const int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat info {};
    // A directory can be opened read-only as well, so the type has to be checked after the open.
    const bool isFile = ::fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode);
    ::close(fd);
    return isFile;
}

bool directoryExists(std::string_view path) {
    if (path.empty()) return false;
    const std::string resolved = platform::findPath(path).string();
    struct stat info {};
    // stat follows symbolic links, so a link to a directory counts as one. Unlike fileExists, this
    // needs no read permission on the target itself.
    return ::stat(resolved.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void ensureTrailingBackslash(std::string& text) {
    // An empty text becomes a single backslash. A forward slash at the end does not count, so "a/"
    // becomes "a/\".
    if (text.empty() || text.back() != '\\') text += '\\';
}

// "C:\Data\img.tar.gz" gives the drive "C:", the directory "\Data\", the name "img.tar" and the
// extension ".gz". Joined in that order the parts give the path again, unless one was cut at
// kMaxPathPart.
PathParts splitPath(std::string_view path) {
    PathParts parts;
    if (path.size() >= 2 && path[1] == ':') {
        parts.drive = std::string(path.substr(0, 2));
        path.remove_prefix(2);
    }
    std::size_t lastSeparator = std::string_view::npos;
    for (std::size_t i = 0; i < path.size(); ++i)
        if (isSeparator(path[i])) lastSeparator = i;
    std::string_view name = path;
    if (lastSeparator != std::string_view::npos) {
        parts.directory = std::string(path.substr(0, std::min(lastSeparator + 1, kMaxPathPart)));
        name = path.substr(lastSeparator + 1);
    }
    // Searched in the name alone, so a dot in a directory is no extension. A name whose one dot
    // comes first, such as ".conf", is all extension and leaves the file name empty.
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        parts.extension = std::string(name.substr(dot, kMaxPathPart));
        name = name.substr(0, dot);
    }
    parts.fileName = std::string(name.substr(0, kMaxPathPart));
    return parts;
}

void extensionOf(const char* path, char* out) {
    copyBounded(splitPath(std::string_view(path ? path : "", boundedLength(path))).extension, out);
}

void fileNameOf(const char* path, char* out) {
    copyBounded(splitPath(std::string_view(path ? path : "", boundedLength(path))).fileName, out);
}

std::string joinCounts(const std::vector<CountedWords>& parts) {
    std::string line;
    for (const CountedWords& part : parts) {
        // Zero counts are left out, separator included. Counts of 3, 0 and 1 give two entries
        // joined by "; ", and the last uses its singular form if it has one.
        if (part.count == 0) continue;
        if (!line.empty()) line += "; ";
        line += std::to_string(part.count) + " " + (part.count == 1 && !part.one.empty() ? part.one : part.words);
    }
    return line;
}
