/*
 * Turns one entry of a text table of flash parts into a binary record and then works out the
 * fields that depend on the device. parseLlfFlashConfig finds the entry by its ID digits and
 * stores the values by position, following kLayout. completeLlfRecord then needs that filled
 * record: it reads page, block and zone values from it and writes the derived words into the same
 * record, with later steps reading what earlier ones wrote. A failure in either stage can leave
 * the record partly filled, so it may be used only after Found or Done.
 */
#include "engines/usb3/llf_config.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/byte_order.h"

namespace usb3 {

// These four read and write little-endian whatever the host's byte order. The offset counts bytes
// and is not checked.
std::uint32_t LlfRecord::word(std::size_t offset) const { return platform::le32(&bytes[offset]); }
void LlfRecord::setWord(std::size_t offset, std::uint32_t value) { platform::putLe32(&bytes[offset], value); }
std::uint16_t LlfRecord::half(std::size_t offset) const { return platform::le16(&bytes[offset]); }
void LlfRecord::setHalf(std::size_t offset, std::uint16_t value) { platform::putLe16(&bytes[offset], value); }

namespace {

enum class Kind { Hex, Decimal, Text };

// The 147 values of an entry in file order: `count` values stored `width` bytes apart from
// `offset` of the record. The engine keeps its own copy; the simulator's generator keeps another,
// so a wrong layout on either side shows as a record the device refuses.
struct Run {
    int count;
    Kind kind;
    std::size_t offset;
    std::size_t width;
};

// The counts add up to 147, and the runs cover bytes 0 to 511 except 495, which readValues fills
// itself. The file carries no offsets, so changing a count or the order moves the values after it.
constexpr Run kLayout[] = {
    {47, Kind::Hex, 0, 4},       {1, Kind::Text, 188, 4}, {6, Kind::Hex, 192, 4},  {41, Kind::Decimal, 216, 4},
    {8, Kind::Hex, 380, 2},      {4, Kind::Decimal, 396, 4}, {17, Kind::Hex, 412, 4}, {10, Kind::Hex, 480, 1},
    {1, Kind::Hex, 490, 4},      {1, Kind::Hex, 494, 1},  {6, Kind::Hex, 496, 1},  {2, Kind::Hex, 502, 2},
    {2, Kind::Hex, 506, 1},      {1, Kind::Hex, 508, 4},
};
constexpr std::size_t kMaxToken = 4095;

// Tokens of the text with the line each starts on.
class Tokens {
public:
    explicit Tokens(std::string_view text) : text_(text) {}
    bool next(std::string_view& token) {
        while (pos_ < text_.size() && isBlank(text_[pos_])) {
            // Newlines are counted while blanks are skipped, so on return line() is the line of
            // the token just handed out.
            if (text_[pos_] == '\n') ++line_;
            ++pos_;
        }
        if (pos_ >= text_.size()) return false;
        std::size_t start = pos_;
        while (pos_ < text_.size() && !isBlank(text_[pos_])) ++pos_;
        token = text_.substr(start, pos_ - start);
        // The view is cut, but the position is already behind the whole token, so its tail does
        // not come back as another token.
        if (token.size() > kMaxToken) token = token.substr(0, kMaxToken);
        return true;
    }
    // Stops in front of the newline, so that next() still counts it.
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
        // from_chars does not take a 0x prefix, so it is removed here. A bare "0x" keeps it and
        // fails at the x.
        if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) token.remove_prefix(2);
    }
    if (token.empty()) return false;
    const char* end = token.data() + token.size();
    auto [ptr, ec] = std::from_chars(token.data(), end, value, base);
    // The whole token must be a number that fits 32 bits: "12K", a minus sign and an overflow are
    // all rejected.
    return ec == std::errc() && ptr == end;
}

// Narrow fields keep the low bits: 0x1FF stored one byte wide becomes 0xFF.
void store(LlfRecord& r, std::size_t at, std::size_t width, std::uint32_t value) {
    if (width == 4) r.setWord(at, value);
    else if (width == 2) r.setHalf(at, std::uint16_t(value));
    else r.bytes[at] = std::uint8_t(value);
}

// Overrides the entry's bits in both directions: an option of 1 sets its bit, any other value
// clears it.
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
            // The label is read and dropped; only the position decides where a value goes.
            if (!tokens.next(label) || !tokens.next(value)) {
                fault = "ends after " + std::to_string(index) + " of 147 values";
                return false;
            }
            // The third value of the run at 192, four bytes wide, lands at 192 + 2 * 4 = 200.
            const std::size_t at = run.offset + std::size_t(i) * run.width;
            if (run.kind == Kind::Text) {
                if (value.size() > 3) {
                    fault = "text value " + std::to_string(index + 1) + " \"" + std::string(value) +
                            "\" is longer than 3 characters";
                    return false;
                }
                std::memcpy(&r.bytes[at], value.data(), value.size());
                // Shorter text is ended with a zero and the fourth byte is always a space: "AB" is
                // stored as 41 42 00 20.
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
    // completeLlfRecord divides by the zone size.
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
        // The first 24 characters are the ID and the rest of the same token is the part name. The
        // comparison is case-sensitive, and the rest of a line that does not match is skipped.
        if (token.size() < 24 || token.substr(0, 24) != idDigits) {
            tokens.skipLine();
            continue;
        }
        std::string_view name = token.substr(24);
        // An empty partName accepts the first entry with this ID. With a name given, the search
        // goes on to later entries.
        if (!partName.empty() && name != partName) continue;
        // Taken before the values are read, so an error names the line on which the entry starts.
        const int line = tokens.line();
        entry.idDigits = std::string(idDigits);
        entry.partName = std::string(name);
        std::string fault;
        // A damaged entry ends the search; a later one with the same ID is not tried.
        if (!readValues(tokens, options, entry.record, fault)) {
            if (why) *why = "entry \"" + std::string(token.substr(0, 64)) + "\" (line " + std::to_string(line) + "): " + fault;
            return LlfFind::Malformed;
        }
        return LlfFind::Found;
    }
    return LlfFind::NotFound;
}

}  // namespace usb3

namespace usb3 {

// The list's block count is the low 21 bits of its word. A count of 1024 with d 1, ces 4 and a 1
// gives 2048 * 2 = 4096.
std::uint32_t llfTotalBlocks(const LlfRecord& r, const LlfCompletion& in) {
    const std::uint32_t l = r.word(llf::kBlocksPerList) & 0x1FFFFF;
    return (l << in.d) * (in.ces >> in.a);
}

// Works on the record in place and returns at the first limit it breaks, with the words written so
// far left in it. capacity is assigned only once the sector count is known to fit 32 bits.
LlfCompletionResult completeLlfRecord(LlfRecord& r, const LlfCompletion& in, std::uint32_t& capacity) {
    auto w = [&r](std::size_t at) { return r.word(at); };
    auto set = [&r](std::size_t at, std::uint32_t v) { r.setWord(at, v); };
    const std::uint32_t w16 = w(llf::kGeometry2);
    // Word 16 is rebuilt from these five fields, which clears the bits between them.
    const std::uint32_t g0 = w16 & 0x1F, g1 = (w16 >> 8) & 0x3F, g2 = (w16 >> 16) & 0xF, g3 = (w16 >> 24) & 3,
                        g4 = (w16 >> 28) & 1;
    const std::uint32_t l = w(llf::kBlocksPerList) & 0x1FFFFF;
    const std::uint32_t ac = in.a + in.c;
    const std::uint32_t e = in.e, b = in.b;

    // 1-4: geometry words and option bits.
    set(12, (w(12) & 0xFF0000FFu) | in.a << 16 | in.d << 10 | in.c << 8);
    set(16, g0 | g1 << 8 | g2 << 16 | g3 << 24 | g4 << 28);
    set(20, l);
    set(24, l);
    const std::uint32_t mode244 = (w(244) >> 4) & 0xF;
    if (in.c != 0 && mode244 >= 1 && mode244 <= 3) {
        set(28, w(28) | (mode244 == 1 ? 8u : 4u));
        set(48, w(48) & 0xFFFFFFEFu);
        for (std::size_t at : {420u, 436u, 452u, 468u}) set(at, w(at) | (mode244 == 1 ? 0xF10000u : 0x780000u));
    }
    if (in.a != 0 || (w(204) & 0x800)) {
        set(48, w(48) & 0xFFFFFFEFu);
        set(56, w(56) | 1);
        set(204, (w(204) | 0x800) & ~8u);
    }
    // Both blocks above may clear this bit of word 48, so it is set again after them.
    if (in.c != 0 && mode244 == 1) set(48, w(48) | 0x10);

    // 5-8: page and sector counts.
    set(220, w(216) - 1);
    set(316, g2);
    std::uint32_t w248 = g2 + 1 - (w(244) & 0xF);
    // With ac 2 the value is held to 6, provided bits 8 to 10 of word 204 hold at least 2; the
    // general limit of 7 follows.
    if (ac > 1 && w248 > 8 - ac && (w(204) & 0x700) >= 0x200) w248 = 8 - ac;
    if (w248 > 7) w248 = 7;
    set(248, w248);
    set(252, 1u << e);
    set(256, (1u << e) - 1);
    set(260, e + b + in.a + in.c);
    // With e 5, b 1 and ac 1 this is 32 << 1 << 1 = 128, and 256 pages then give 32768 in word
    // 276.
    const std::uint32_t sectorsPerPage = (1u << e) << b << ac;
    set(264, sectorsPerPage);
    set(268, sectorsPerPage - 1);
    set(272, w(216) - 1);
    set(276, w(216) * sectorsPerPage);
    set(280, 1u << (e + b));
    set(284, (1u << (e + b)) - 1);

    // 9-15: blocks, zones and the capacity.
    const std::uint32_t t = llfTotalBlocks(r, in);
    set(296, t);
    std::uint32_t u = std::min(in.usable, t);
    const std::uint32_t zoneSize = w(llf::kZoneSize);
    if (zoneSize == 0) return LlfCompletionResult::NoZone;
    std::uint32_t zones = u / zoneSize;
    const std::uint32_t rest = u % zoneSize;
    // A remainder of up to 11 blocks is dropped together with one more block; a larger one opens
    // another zone. With zone size 1024, 4100 blocks give 4 zones and 4095 blocks, while 4196 give
    // 5 zones and keep their blocks.
    if (rest <= 11) u = u >= rest + 1 ? u - rest - 1 : 0;
    else ++zones;
    if (zones == 0) return LlfCompletionResult::NoZone;
    std::uint32_t perZone = u / zones;
    // Keeps the total even: 4196 blocks in 5 zones are 839 each, 4195 in all, so each zone drops
    // to 838 and the total to 4190.
    if ((std::uint64_t(perZone) * zones) % 2 == 1) --perZone;
    u = perZone * zones;
    set(300, zones);
    set(292, perZone);
    set(308, u);
    const std::int64_t reserved = std::int64_t(w(232)) + w(236) + 4;
    // Four percent by default: 163 of 4092 blocks.
    std::int64_t spare = std::int64_t(u) * 40 / 1000;
    if (in.enCap != 0 && in.capCrt != 0) {
        // With a criterion in force the spare is what remains of a share of the total. For p 90
        // the share is 95 per mille, 389 of 4096 blocks, less the unusable blocks and the reserved
        // ones of the zones. From p 100 on the share is negative and the part is refused, as it is
        // when less than one percent remains.
        const std::int64_t p = in.cmPart ? 90 : in.capCrt;
        const std::int64_t share = 995 - 10 * p;
        spare = (share < 0 ? -1 : share * t / 1000 - (std::int64_t(t) - std::min(in.usable, t)) - reserved * zones);
        if (spare < 0 || spare * 100 < std::int64_t(t)) return LlfCompletionResult::CapacityCriterion;
    }
    if (spare >= std::int64_t(u)) return LlfCompletionResult::CapacityCriterion;
    // Rounded up per zone before the reserve comes off: 4092 blocks less 163 spare in 4 zones give
    // 983, and a reserve of 20 leaves 963.
    const std::int64_t dataPerZone = (std::int64_t(u) - spare + zones - 1) / zones - reserved;
    if (dataPerZone <= 0) return LlfCompletionResult::CapacityCriterion;
    const std::int64_t dataBlocks = dataPerZone * zones;
    set(288, std::uint32_t(dataPerZone));
    set(312, std::uint32_t(dataBlocks));
    // Multiplied in 64 bits so that the limit can be tested: 32768 sectors times 3852 blocks are
    // 126222336.
    const std::uint64_t sectors = std::uint64_t(w(276)) * std::uint64_t(dataBlocks);
    if (sectors > 0xFFFFFFFFu) return LlfCompletionResult::TooLarge;
    capacity = std::uint32_t(sectors);
    set(llf::kCapacity, capacity);

    // 16-23: shifts for the controller, system blocks and version bytes.
    const std::uint32_t w12 = w(12);
    const std::uint32_t bits = (w12 & 3) + ((w12 >> 8) & 3) + ((w12 >> 16) & 3);
    set(328, bits);
    set(332, 1u << bits);
    set(336, e);
    set(340, 1u << (bits + in.f));
    set(344, (1u << ((w12 >> 8) & 3)) - 1);
    // The smallest n for which 16 << n reaches the page count: 256 pages give 4, 258 give 5.
    std::uint32_t n = 0;
    while ((std::uint64_t(1) << n) * 16 < w(216)) ++n;
    set(348, n);
    set(352, (1u << n) - 1);
    set(356, w(252) << b);
    // With e 5, b 1 and ac 1 this is 32768. Word 360 is then the block total divided by it,
    // rounded up, plus one: 4096 blocks give 2.
    const std::uint64_t half = (std::uint64_t(1u << e) << (ac + b) << 9) / 2;
    set(360, std::uint32_t(t / half + 1 + (t % half ? 1 : 0)));
    set(364, w(228) - 1);
    set(368, ((w12 >> 8) & 3) + ((w12 >> 16) & 3));
    set(372, 1u << w(248));
    set(376, w(372) << ac);
    // These replace the 16-bit values the entry supplied from offset 380 on.
    r.setHalf(380, in.mapBlocks[0]);
    r.setHalf(382, in.mapBlocks[1]);
    r.setHalf(384, in.codeBlocks[0]);
    r.setHalf(386, in.codeBlocks[1]);
    r.setHalf(388, in.infoBlocks[0]);
    r.setHalf(390, in.infoBlocks[1]);
    r.setHalf(392, in.sblkBlock);
    set(400, in.sblkFirstPage);
    set(396, e + b);
    r.bytes[llf::kRamCodeVersion] = in.ramCodeVersion;
    r.bytes[488] = std::uint8_t(1u << (e + b));
    return LlfCompletionResult::Done;
}

}  // namespace usb3
