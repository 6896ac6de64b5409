/*
 * Builds USB serial numbers by walking a format and replacing each four-character "$" field with a
 * number, the adapter's MAC or nothing. The whole format is checked first, so the expansion can
 * index and subtract without tests of its own. The counter lives on between serial numbers: the
 * expansion prints it and, with daily reset on, sets it back to 0 on a new day, but advancing it
 * is left to setCounter. The PC number mode is one atomic shared by all generators.
 */
#include "config/serial_no_generator.h"

#include <array>
#include <atomic>

#include "config/access_ini.h"
#include "platform/mac_address.h"

namespace {

// The order fixes the ids, since fieldOf returns index + 1: 'Y' is 1 and 'n' is 13. Moving a
// letter renumbers the fields.
constexpr std::array<char, TSerialNoGenerator::kFieldCount> kLetters = {
    'Y', 'y', 'm', 'd', 'H', 'I', 'M', 'S', 'i', 'P', 'u', 'p', 'n'};

constexpr std::string_view kConversions = "diuoxX";

std::atomic<std::int32_t> pcNumberMode{0};

bool isWidth(char c) { return c >= '0' && c <= '9'; }

std::string digitsOf(std::uint32_t value, unsigned base, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    // The test comes last so that 0 gives "0" and not an empty text. Digits arrive lowest first,
    // hence the insertion at the front.
    do {
        text.insert(text.begin(), digits[value % base]);
        value /= base;
    } while (value != 0);
    return text;
}

// The integer printed as "%0<width><conversion>" would print it, without a format string.
std::string printInteger(std::int32_t value, int width, char conversion) {
    std::string sign;
    std::string digits;
    const auto bits = static_cast<std::uint32_t>(value);
    switch (conversion) {
    case 'd':
    case 'i':
        if (value < 0) sign = "-";
        // Negated as unsigned, which is defined for the smallest value too: -2147483648 gives the
        // digits 2147483648.
        digits = digitsOf(value < 0 ? 0u - bits : bits, 10, false);
        break;
    case 'u': digits = digitsOf(bits, 10, false); break;
    case 'o': digits = digitsOf(bits, 8, false); break;
    case 'x': digits = digitsOf(bits, 16, false); break;
    default: digits = digitsOf(bits, 16, true); break;  // 'X'; checked by the caller
    }
    const std::size_t length = sign.size() + digits.size();
    // The width counts the sign, and the zeros go behind it: -5 in width 4 becomes "-005".
    if (length < static_cast<std::size_t>(width)) digits.insert(0, width - length, '0');
    return sign + digits;
}

// The number that strftime would print for a date letter.
std::int32_t dateValue(char letter, const std::tm& t) {
    switch (letter) {
    case 'Y': return t.tm_year + 1900;
    // The second remainder keeps the result in 0..99 even for a negative year; 2024 gives 24.
    case 'y': return ((t.tm_year + 1900) % 100 + 100) % 100;
    case 'm': return t.tm_mon + 1;
    case 'd': return t.tm_mday;
    case 'H': return t.tm_hour;
    // Hours 0 and 12 both show as 12, and 13 shows as 1.
    case 'I': return t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
    case 'M': return t.tm_min;
    default: return t.tm_sec;  // 'S'
    }
}

std::string fieldError(std::size_t position, const std::string& why) {
    return "USB serial-number format: the field at position " + std::to_string(position + 1) + " " + why;
}

// The field letter is not checked here; expandField turns an unknown one into an empty text.
std::optional<std::string> checkField(char width, char conversion, std::size_t position) {
    if (!isWidth(width)) {
        return fieldError(position, "has no width digit (\"" + std::string(1, width) + "\")");
    }
    if (kConversions.find(conversion) == std::string_view::npos) {
        return fieldError(position, "has the conversion \"" + std::string(1, conversion) +
                                        "\"; d, i, u, o, x or X is needed");
    }
    return std::nullopt;
}

}  // namespace

TSerialNoGenerator::TSerialNoGenerator(TSerialNoClock clock) : m_clock(std::move(clock)) {
    // Starting from today keeps the first expansion from looking like a change of day, which would
    // clear a counter set beforehand.
    m_day = now().tm_mday;
}

void TSerialNoGenerator::setClock(TSerialNoClock clock) { m_clock = std::move(clock); }

std::tm TSerialNoGenerator::now() const {
    if (m_clock) return m_clock();
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&t, &local);
    return local;
}

std::optional<std::string> TSerialNoGenerator::checkFormat(std::string_view format) {
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '$') continue;
        if (format.size() - i < 4) {
            return fieldError(i, "needs a width digit, a field letter and a conversion after \"$\"");
        }
        if (auto error = checkField(format[i + 1], format[i + 3], i)) return error;
        // Together with the loop's own step this passes all four characters, so a "$" standing as
        // a field letter does not start another field.
        i += 3;
    }
    return std::nullopt;
}

bool TSerialNoGenerator::hasField(std::string_view format, char letter) {
    // Written as i + 3 because size() - 3 would wrap around for a format shorter than three
    // characters.
    for (std::size_t i = 0; i + 3 < format.size(); ++i) {
        if (format[i] != '$') continue;
        if (format[i + 2] == letter) return true;
        i += 3;
    }
    return false;
}

bool TSerialNoGenerator::counterFits(std::string_view format, std::int32_t counter) {
    for (std::size_t i = 0; i + 3 < format.size(); ++i) {
        if (format[i] != '$') continue;
        const char width = format[i + 1];
        const char conversion = format[i + 3];
        // Width 0 shows no counter at all, and a malformed field is refused on expansion.
        if (format[i + 2] == 'n' && !checkField(width, conversion, i) && width != '0') {
            const int digits = width - '0';
            // printInteger pads but does not cut, so a longer text means lost digits: 10000 in
            // "$4nd" needs five characters and fails, while in "$4nx" it is 2710 and fits.
            if (printInteger(counter, digits, conversion).size() > static_cast<std::size_t>(digits)) {
                return false;
            }
        }
        i += 3;
    }
    return true;
}

std::string TSerialNoGenerator::getSerialNo() {
    if (auto error = checkFormat(m_format)) throw TSerialNoFormatError(*error);
    const std::string format = m_format;
    std::string result;
    std::optional<std::tm> time;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '$') {
            result += format[i];
            continue;
        }
        // Read at the first field, so a format of literal text alone neither asks the clock nor
        // triggers the daily reset.
        if (!time) time = now();
        result += expandField(format[i + 1], format[i + 2], format[i + 3], *time);
        i += 3;
    }
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return result;
}

std::string TSerialNoGenerator::formatField(char width, char letter, char conversion) {
    if (auto error = checkField(width, conversion, 0)) throw TSerialNoFormatError(*error);
    return expandField(width, letter, conversion, now());
}

std::string TSerialNoGenerator::expandField(char width, char letter, char conversion, const std::tm& time) {
    // Done before the letter is looked at, so the first counter field of a new day already prints
    // 0. Storing the day afterwards keeps later fields of that day from clearing the counter
    // again.
    if (m_dailyReset && m_day != time.tm_mday) m_counter = 0;
    m_day = time.tm_mday;

    const int digits = width - '0';
    std::string text;
    switch (letter) {
    case 'Y': case 'y': case 'm': case 'd': case 'H': case 'I': case 'M': case 'S':
        text = printInteger(dateValue(letter, time), digits, conversion);
        break;
    case 'i': {
        std::string mac;
        // The MAC ignores width and conversion and is returned whole. A failed read gives an empty
        // text and shows only through isMacOk.
        m_macOk = getMacAddress(mac);
        return m_macOk ? mac : std::string();
    }
    // Returned before the cut below, so the width is only a minimum here: 0x1A2 in "$2Px" gives
    // "1a2".
    case 'P': return printInteger(readPcNumber(), digits, conversion);
    case 'u': text = printInteger(m_usbPort, digits, conversion); break;
    case 'p': text = printInteger(m_productionLine, digits, conversion); break;
    case 'n': text = printInteger(m_counter, digits, conversion); break;
    default: return std::string();
    }
    // Keep the last `width` characters: the year 2024 in two digits is "24".
    if (text.size() > static_cast<std::size_t>(digits)) text.erase(0, text.size() - digits);
    return text;
}

int TSerialNoGenerator::fieldOf(char letter) {
    for (int i = 0; i < kFieldCount; ++i) {
        if (kLetters[i] == letter) return i + 1;
    }
    return 0;
}

char TSerialNoGenerator::letterOf(int id) {
    return id >= 1 && id <= kFieldCount ? kLetters[id - 1] : '\0';
}

void TSerialNoGenerator::selectPcNumberFile(std::int32_t mode) { pcNumberMode.store(mode); }

std::string TSerialNoGenerator::getPcNumberFile() {
    return pcNumberMode.load() == 0 ? "pcinfo.ini" : "pc.ini";
}

std::int32_t TSerialNoGenerator::readPcNumber() {
    const std::string file = "C:\\" + getPcNumberFile();
    // In this mode the file is bare hexadecimal text without sections; otherwise the number is a
    // hexadecimal value under PC_INFO.
    if (pcNumberMode.load() != 0) return TAccessIni::readHexFromFile(file);
    TAccessIni ini;
    ini.setFileName(file);
    return ini.readHex("PC_INFO", "NUMBER", "0");
}

bool getMacAddress(std::string& macAddress) {
    auto text = platform::firstAdapterMacText();
    if (!text) return false;
    macAddress = std::move(*text);
    return true;
}
