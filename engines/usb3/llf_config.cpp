#include "engines/usb3/llf_config.h"

#include <charconv>
#include <cstring>

#include "sim/bytes.h"

namespace usb3 {

std::uint32_t LlfRecord::word(std::size_t offset) const { return sim::le32(&bytes[offset]); }
void LlfRecord::setWord(std::size_t offset, std::uint32_t value) { sim::putLe32(&bytes[offset], value); }
std::uint16_t LlfRecord::half(std::size_t offset) const { return sim::le16(&bytes[offset]); }
void LlfRecord::setHalf(std::size_t offset, std::uint16_t value) { sim::putLe16(&bytes[offset], value); }

namespace {

enum class Kind { Hex, Decimal, Text };

// The values of an entry in file order: `count` values of one kind stored `width` bytes apart
// from `offset` (width 1, 2 or 4 keeps the low bytes of the value).
struct Run {
    int count;
    Kind kind;
    std::size_t offset;
    std::size_t width;
};
constexpr Run kLayout[] = {
    {47, Kind::Hex, 0, 4},    {1, Kind::Text, 188, 4}, {6, Kind::Hex, 192, 4},  {41, Kind::Decimal, 216, 4},
    {8, Kind::Hex, 380, 2},   {4, Kind::Decimal, 396, 4}, {17, Kind::Hex, 412, 4}, {10, Kind::Hex, 480, 1},
    {1, Kind::Hex, 490, 4},   {1, Kind::Hex, 494, 1},  {6, Kind::Hex, 496, 1},  {2, Kind::Hex, 502, 2},
    {2, Kind::Hex, 506, 1},   {1, Kind::Hex, 508, 4},
};
constexpr std::size_t kMaxToken = 4095;

// Tokens of the text with the line each starts on.
class Tokens {
public:
    explicit Tokens(std::string_view text) : text_(text) {}
    bool next(std::string_view& token) {
        while (pos_ < text_.size() && isBlank(text_[pos_])) {
            if (text_[pos_] == '\n') ++line_;
            ++pos_;
        }
        if (pos_ >= text_.size()) return false;
        std::size_t start = pos_;
        while (pos_ < text_.size() && !isBlank(text_[pos_])) ++pos_;
        token = text_.substr(start, pos_ - start);
        if (token.size() > kMaxToken) token = token.substr(0, kMaxToken);
        return true;
    }
    void skipLine() {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
    }
    int line() const { return line_; }

private:
    static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
    std::string_view text_;
    std::size_t pos_ = 0;
    int line_ = 1;
};

bool parseNumber(std::string_view token, Kind kind, std::uint32_t& value) {
    int base = 10;
    if (kind == Kind::Hex) {
        base = 16;
        if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) token.remove_prefix(2);
    }
    if (token.empty()) return false;
    const char* end = token.data() + token.size();
    auto [ptr, ec] = std::from_chars(token.data(), end, value, base);
    return ec == std::errc() && ptr == end;
}

void store(LlfRecord& r, std::size_t at, std::size_t width, std::uint32_t value) {
    if (width == 4) r.setWord(at, value);
    else if (width == 2) r.setHalf(at, std::uint16_t(value));
    else r.bytes[at] = std::uint8_t(value);
}

void applyOptions(LlfRecord& r, const LlfOptions& o) {
    auto bit = [&r](std::size_t word, std::uint32_t mask, bool on) {
        r.setWord(word, on ? r.word(word) | mask : r.word(word) & ~mask);
    };
    bit(llf::kOption1, 1u << 12, o.pwdSilo == 1);
    bit(llf::kOption2, 1u << 8, o.enableSsc == 1);
    bit(llf::kOption2, 1u << 9, o.disableU1U2 == 1);
}

// Reads the 147 label/value pairs of a found entry.
bool readValues(Tokens& tokens, const LlfOptions& options, LlfRecord& r, std::string& fault) {
    int index = 0;
    for (const Run& run : kLayout) {
        for (int i = 0; i < run.count; ++i, ++index) {
            std::string_view label, value;
            if (!tokens.next(label) || !tokens.next(value)) {
                fault = "ends after " + std::to_string(index) + " of 147 values";
                return false;
            }
            const std::size_t at = run.offset + std::size_t(i) * run.width;
            if (run.kind == Kind::Text) {
                if (value.size() > 3) {
                    fault = "text value " + std::to_string(index + 1) + " \"" + std::string(value) +
                            "\" is longer than 3 characters";
                    return false;
                }
                std::memcpy(&r.bytes[at], value.data(), value.size());
                if (value.size() < 3) r.bytes[at + value.size()] = 0;
                r.bytes[at + 3] = 0x20;
                continue;
            }
            std::uint32_t number = 0;
            if (!parseNumber(value, run.kind, number)) {
                fault = "value " + std::to_string(index + 1) + " \"" + std::string(value.substr(0, 32)) +
                        "\" is not a " + (run.kind == Kind::Hex ? "hexadecimal" : "decimal") + " number";
                return false;
            }
            store(r, at, run.width, number);
        }
        if (run.offset == 192) applyOptions(r, options);
    }
    r.bytes[495] = 0xFF;
    if (r.word(llf::kZoneSize) == 0) {
        fault = "zone size (word 304) is 0";
        return false;
    }
    return true;
}

}  // namespace

LlfFind parseLlfFlashConfig(std::string_view text, std::string_view idDigits, std::string_view partName,
                            const LlfOptions& options, LlfEntry& entry, std::string* why) {
    entry = LlfEntry{};
    if (idDigits.size() != 24) return LlfFind::NotFound;
    Tokens tokens(text);
    std::string_view token;
    while (tokens.next(token)) {
        if (token.size() < 24 || token.substr(0, 24) != idDigits) {
            tokens.skipLine();
            continue;
        }
        std::string_view name = token.substr(24);
        if (!partName.empty() && name != partName) continue;
        const int line = tokens.line();
        entry.idDigits = std::string(idDigits);
        entry.partName = std::string(name);
        std::string fault;
        if (!readValues(tokens, options, entry.record, fault)) {
            if (why) *why = "entry \"" + std::string(token.substr(0, 64)) + "\" (line " + std::to_string(line) + "): " + fault;
            return LlfFind::Malformed;
        }
        return LlfFind::Found;
    }
    return LlfFind::NotFound;
}

}  // namespace usb3
