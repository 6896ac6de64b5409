/*
 * Turns the text records of a flash configuration file into an image of fixed byte positions.
 * selectLlfConfig loads a file's text and parseLlfConfig walks its lines, matching the first token
 * against flash ID plus part name. A matching line goes on to readRecord, which takes label and
 * value pairs in layout order, converts each value with parseValue and stores it with setWidth.
 * Each record fills a scratch image that replaces the caller's only when the whole line fits, so a
 * refused record leaves nothing behind but its reason.
 */
#include "engines/cv2321/llf_config.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/byte_order.h"
#include "platform/folder_handle.h"
#include "platform/path_resolver.h"

namespace cv2321 {
namespace {

// Folds only ASCII letters, so the locale has no influence; labels such as "O12" and "END" pass as
// "o12" and "end".
bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The prefix goes before the digits are counted, so "0x1F" fits a two-digit form and gives 31. A
// bare "0x" keeps its prefix and fails on the x. With at most 8 digits the shifts lose no bits.
bool parseHex(std::string_view t, std::size_t maxDigits, std::uint32_t& value) {
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2);
    if (t.empty() || t.size() > maxDigits) return false;
    std::uint32_t v = 0;
    for (char c : t) {
        int d = hexDigit(c);
        if (d < 0) return false;
        v = v << 4 | std::uint32_t(d);
    }
    value = v;
    return true;
}

// Accepts -2147483648 to 4294967295, signed and unsigned 32-bit values alike; value is untouched
// on failure.
bool parseDec(std::string_view t, std::uint32_t& value) {
    bool negative = false;
    if (!t.empty() && t[0] == '-') {
        negative = true;
        t.remove_prefix(1);
    }
    // Ten digits are enough for 4294967295, and even 9999999999 fits the 64-bit sum, so the range
    // check below sees the true number. Leading zeros count as digits.
    if (t.empty() || t.size() > 10) return false;
    std::uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + std::uint64_t(c - '0');
    }
    if (negative ? v > 0x80000000ull : v > 0xFFFFFFFFull) return false;
    // Negation wraps modulo 2^32: "-1" becomes 0xFFFFFFFF, of which a one-byte field then keeps
    // 0xFF.
    value = negative ? std::uint32_t(0u - std::uint32_t(v)) : std::uint32_t(v);
    return true;
}

// The whitespace-separated tokens of one line at a time: a record never reaches beyond its line.
class Lines {
public:
    explicit Lines(std::istream& in) : in_(in) {}
    bool nextLine() {
        if (!std::getline(in_, line_)) return false;
        pos_ = 0;
        return true;
    }
    // The token is a view into line_, so it is valid only until the next nextLine call; copy what
    // must outlive the line.
    bool next(std::string_view& token) {
        while (pos_ < line_.size() && isSpace(line_[pos_])) ++pos_;
        if (pos_ >= line_.size()) return false;
        std::size_t start = pos_;
        while (pos_ < line_.size() && !isSpace(line_[pos_])) ++pos_;
        token = std::string_view(line_).substr(start, pos_ - start);
        return true;
    }

private:
    // The carriage return counts as space, so a line ending in CR LF does not yield "end\r" as its
    // closing label.
    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
    std::istream& in_;
    std::string line_;
    std::size_t pos_ = 0;
};

// Reads the values of one record after its key; an empty answer means it was read whole.
std::string readRecord(Lines& tokens, ConfigKind kind, TConfigImage& image) {
    std::string_view token;
    for (const ImageField& f : imageLayout(kind)) {
        if (!tokens.next(token)) return "the line ends before " + fieldLabel(f);
        if (!equalsNoCase(token, fieldLabel(f)))
            return "label \"" + std::string(token.substr(0, 40)) + "\" where " + fieldLabel(f) + " belongs";
        if (!tokens.next(token)) return "the line ends before the value of " + fieldLabel(f);
        std::uint32_t value = 0;
        if (!parseValue(f.form, token, value))
            return "value \"" + std::string(token.substr(0, 40)) + "\" of " + fieldLabel(f) + " does not convert";
        // Only the field's width is kept, without a range check: "1FF" for the one-byte field at
        // 447 stores 0xFF.
        image.setWidth(f.offset, f.width, value);
        // parseValue leaves the fourth byte 0, so this must follow setWidth; "ab" ends up as 61 62
        // 00 20.
        if (f.form == ValueForm::Text3) image.set8(f.offset + 3u, 0x20);
    }
    if (!tokens.next(token)) return "the line ends before the closing label";
    if (!equalsNoCase(token, kClosingLabel))
        return "closing label \"" + std::string(token.substr(0, 40)) + "\" where end belongs";
    if (tokens.next(token)) return "text after the closing label";
    // An 8LC record without the SLC byte 418 would leave the layout kind at 0, for which the
    // later stages have no 8LC image to send.
    if (kind == ConfigKind::EightLc && image.u8(418) == 0) return "8LC record without SLC mode (byte 418 is 0)";
    return {};
}

}  // namespace

// A read that would cross the end gives 0 as a whole, not the bytes that still fit.
std::uint16_t TConfigImage::u16(std::size_t at) const { return at + 2 <= size() ? platform::le16(&bytes_[at]) : 0; }
std::uint32_t TConfigImage::u32(std::size_t at) const { return at + 4 <= size() ? platform::le32(&bytes_[at]) : 0; }
void TConfigImage::set8(std::size_t at, std::uint8_t v) {
    if (at < size()) bytes_[at] = v;
}
void TConfigImage::set16(std::size_t at, std::uint16_t v) {
    if (at + 2 <= size()) platform::putLe16(&bytes_[at], v);
}
void TConfigImage::set32(std::size_t at, std::uint32_t v) {
    if (at + 4 <= size()) platform::putLe32(&bytes_[at], v);
}
// Writes byte by byte, so unlike set16 and set32 a value crossing the end keeps the part that
// fits.
void TConfigImage::setWidth(std::size_t at, std::size_t width, std::uint32_t value) {
    for (std::size_t i = 0; i < width && i < 4; ++i) set8(at + i, std::uint8_t(value >> (8 * i)));
}

bool parseValue(ValueForm form, std::string_view token, std::uint32_t& value) {
    switch (form) {
    case ValueForm::Hex8: return parseHex(token, 8, value);
    case ValueForm::Hex4: return parseHex(token, 4, value);
    case ValueForm::Hex2: return parseHex(token, 2, value);
    case ValueForm::Dec: return parseDec(token, value);
    case ValueForm::Text3:
        if (token.empty() || token.size() > 3) return false;
        value = 0;
        // The cast to an unsigned byte stops a character above 0x7F from spreading its sign into
        // the higher bytes. "abc" packs to 0x00636261.
        for (std::size_t i = 0; i < token.size(); ++i) value |= std::uint32_t(std::uint8_t(token[i])) << (8 * i);
        return true;
    }
    return false;
}

TLlfParseResult parseLlfConfig(std::istream& in, ConfigKind kind, std::string_view idText, std::string_view partName,
                               TConfigImage& image) {
    TLlfParseResult result;
    // Done before anything is read, so the caller gets a zeroed image of the right size even when
    // no record matches.
    image = TConfigImage(imageSize(kind));
    Lines lines(in);
    if (!lines.nextLine()) return result;  // the header line
    std::string_view token;
    while (lines.nextLine()) {
        if (!lines.next(token)) continue;
        // The length test must come first, because substr throws when its start lies beyond the
        // token. The comparison is case-sensitive and covers the whole rest of the token, so a
        // longer part name sharing the same beginning does not match.
        if (token.size() < kFlashIdTextLength || token.substr(0, kFlashIdTextLength) != idText ||
            token.substr(kFlashIdTextLength) != partName)
            continue;
        std::string key(token.substr(0, 64));
        // The cut to 31 characters affects only the reported name; the match above used the full
        // one.
        std::string part(token.substr(kFlashIdTextLength, kPartNumberMax));
        TConfigImage record(imageSize(kind));
        std::string why = readRecord(lines, kind, record);
        if (!why.empty()) {
            ++result.refused;
            result.why.push_back(key + ": " + why);
            continue;
        }
        image = record;
        result.partNumber = part;
        ++result.matches;
    }
    return result;
}

// When the 8LC file is not searched, eightLc stays exactly as the caller passed it, so kind tells
// which image to use.
TLlfSelection selectLlfConfig(const std::filesystem::path& folder, std::string_view idText, std::string_view partName,
                              TConfigImage& normal, TConfigImage& eightLc) {
    TLlfSelection sel;
    auto search = [&](ConfigKind kind, const char* sub, TConfigImage& image) {
        // Set before the file is opened, so a missing 8LC file still leaves kind at EightLc, with
        // matches at 0.
        sel.kind = kind;
        const auto text =
            platform::readFileAt(platform::findPath((folder / sub / "LLFFlashConfig.txt").string()), std::size_t(16) << 20,
                                 nullptr, true);
        if (!text) return false;
        std::istringstream in(*text);
        TLlfParseResult r = parseLlfConfig(in, kind, idText, partName, image);
        sel.matches = r.matches;
        sel.partNumber = r.partNumber;
        // Reasons are appended while matches and partNumber are replaced, so refusals from the
        // Normal file survive the 8LC search.
        sel.why.insert(sel.why.end(), r.why.begin(), r.why.end());
        return true;
    };
    sel.normalFileFound = search(ConfigKind::Normal, "Normal", normal);
    if (!sel.normalFileFound || sel.matches > 0) return sel;
    search(ConfigKind::EightLc, "8LC", eightLc);
    return sel;
}

// The table must have at least 12 readable bytes. They give 24 digits, the ID length
// parseLlfConfig cuts from a key, in lower case because that comparison is exact.
std::string flashIdText(const std::uint8_t* table) {
    std::string text;
    char two[3];
    for (int i = 0; i < 12; ++i) {
        std::snprintf(two, sizeof two, "%02x", table[i]);
        text += two;
    }
    return text;
}

}  // namespace cv2321
