#pragma once
// USB serial numbers from the format of section VENDOR: literal text with fields written as
// "$" + width digit + field letter + integer conversion ("$4nd" is the counter as 4 decimal
// digits). The result is upper-cased.
//
// The format is configuration text: it is parsed here and every field is printed by a fixed
// conversion of its own; the text never reaches a printf-style function. A malformed format
// (a "$" without three characters after it, a width that is not a digit, a conversion other
// than d, i, u, o, x, X) is refused as a whole before anything is expanded.
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// A serial-number format that cannot be expanded; what() says where and why.
class TSerialNoFormatError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Answers the local time; tests fix it.
using TSerialNoClock = std::function<std::tm()>;

class TSerialNoGenerator {
public:
    static constexpr int kFieldCount = 13;
    // Error code of a serial number whose MAC field could not be read.
    static constexpr std::int32_t kMacErrorCode = 0x7000;

    // The day of the month is taken from the clock (the local time when empty).
    explicit TSerialNoGenerator(TSerialNoClock clock = {});
    TSerialNoGenerator(const TSerialNoGenerator&) = default;
    // Copies every field, the clock included.
    TSerialNoGenerator& operator=(const TSerialNoGenerator&) = default;

    std::string getFormat() const { return m_format; }
    void setFormat(std::string format) { m_format = std::move(format); }
    std::int32_t getProductionLine() const { return m_productionLine; }
    void setProductionLine(std::int32_t value) { m_productionLine = value; }
    std::int32_t getUsbPort() const { return m_usbPort; }
    void setUsbPort(std::int32_t value) { m_usbPort = value; }
    std::int32_t getCounter() const { return m_counter; }
    void setCounter(std::int32_t value) { m_counter = value; }
    bool getDailyReset() const { return m_dailyReset; }
    void setDailyReset(bool value) { m_dailyReset = value; }
    // Day of the month at which the last field was expanded.
    std::int32_t getDay() const { return m_day; }
    bool isMacOk() const { return m_macOk; }
    void setClock(TSerialNoClock clock);

    // Expands the whole format. Throws TSerialNoFormatError for a malformed format, leaving
    // every field as it was. The clock is read once, so all date fields of one serial number
    // come from the same moment.
    std::string getSerialNo();
    // Expands one field (not upper-cased). Throws TSerialNoFormatError for a width that is not
    // a digit or an unknown conversion; a letter outside the table gives the empty text.
    std::string formatField(char width, char letter, char conversion);

    // Id 1..13 of a field letter, 0 for any other character; and back ('\0' for no id).
    static int fieldOf(char letter);
    static char letterOf(int id);
    // Why the format cannot be expanded, or none when it can.
    static std::optional<std::string> checkFormat(std::string_view format);
    // Whether the format has a field with this letter ("$2ud" has u; the text "u" is no field).
    static bool hasField(std::string_view format, char letter);
    // Whether every counter field of the format ("n", width 1 to 9) prints the counter whole.
    // A counter that needs more characters than its field would be cut to its last digits and
    // repeat a number already given (SN9999, then SN0000).
    static bool counterFits(std::string_view format, std::int32_t counter);

    // Class-wide: mode 0 reads the PC number from "pcinfo.ini", any other mode from "pc.ini",
    // both in the root folder of drive C.
    static void selectPcNumberFile(std::int32_t mode);
    static std::string getPcNumberFile();
    static std::int32_t readPcNumber();

private:
    std::tm now() const;
    std::string expandField(char width, char letter, char conversion, const std::tm& time);

    std::int32_t m_day = 0;
    std::int32_t m_productionLine = 0;
    std::int32_t m_usbPort = 0;
    std::int32_t m_counter = 0;
    bool m_dailyReset = false;
    std::string m_format;
    bool m_macOk = true;
    TSerialNoClock m_clock;
};

// MAC address of the PC's first network adapter as 12 upper-case hexadecimal digits; false
// (text untouched) when the PC has none.
bool getMacAddress(std::string& macAddress);
