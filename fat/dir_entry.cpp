/*
 * Converts between FAT directory data in memory and its 32-byte on-disk form, and derives the
 * names a directory needs. A UTF-8 name goes through utf8ToUtf16 and checkLongName as UTF-16;
 * exactShortName tells whether the name already has an 8.3 form, and ShortNameTable::addAlias
 * makes a numbered one when it does not. shortNameChecksum of the chosen short name is what
 * longNameEntries expects, so the short name has to be settled before the long entries are built.
 * The table is the only state kept between calls; the other functions work on their arguments
 * alone.
 */
#include "fat/dir_entry.h"

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"

namespace fat {

namespace {

// The units lie in runs of 5, 6 and 2. The bytes between the runs hold the piece number (0),
// attribute (11), zero (12), checksum (13) and a zero word (26..27), which longNameEntries writes
// itself.
constexpr std::size_t kUnitsPerEntry = 13;
// Where the 13 UTF-16 units of one long-name entry go.
constexpr std::size_t kUnitOffsets[kUnitsPerEntry] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// Characters a short name may hold besides letters and digits.
bool isShortNameChar(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also matches the terminating zero of its string, so a NUL character has to be
    // excluded separately.
    return std::strchr("!#$%&'()-@^_`{}~", c) != nullptr && c != '\0';
}

bool isLabelForbidden(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F || std::strchr("\"*+,./:;<=>?[\\]|", c) != nullptr;
}

ShortName blankName() {
    ShortName n;
    n.fill(' ');
    return n;
}

// One UTF-16 unit of a long name as it goes into an alias.
char aliasChar(char16_t unit) {
    // Tested before the narrowing to char, which would otherwise turn a unit such as 0x0141 into
    // the letter 0x41.
    if (unit >= 0x80) return '_';
    const char c = upperAscii(char(unit));
    return isShortNameChar(c) ? c : '_';
}

// The limit counts characters kept, not units read: dropped blanks and dots use up none of it, so
// "a b.c" with limit 3 gives "ABC".
std::string aliasPart(std::u16string_view part, std::size_t limit) {
    std::string out;
    for (const char16_t unit : part) {
        if (out.size() >= limit) break;
        if (unit == u'.' || unit == u' ') continue;
        if (unit >= 0xDC00 && unit <= 0xDFFF) continue;  // second half of a pair: one '_' for both
        out.push_back(aliasChar(unit));
    }
    return out;
}

}  // namespace

EntryBytes DirEntry::encode() const {
    EntryBytes e{};
    std::memcpy(e.data(), name.data(), 11);
    e[11] = attributes;
    e[12] = ntReserved;
    e[13] = createTenths;
    platform::putLe16(&e[14], createTime);
    platform::putLe16(&e[16], createDate);
    platform::putLe16(&e[18], accessDate);
    // The cluster number is split around the write time and date: 0x00012345 puts 0x0001 at 20 and
    // 0x2345 at 26. decode() joins the halves again.
    platform::putLe16(&e[20], std::uint16_t(firstCluster >> 16));
    platform::putLe16(&e[22], writeTime);
    platform::putLe16(&e[24], writeDate);
    platform::putLe16(&e[26], std::uint16_t(firstCluster));
    platform::putLe32(&e[28], size);
    return e;
}

DirEntry DirEntry::decode(const std::uint8_t* b) {
    DirEntry d;
    std::memcpy(d.name.data(), b, 11);
    d.attributes = b[11];
    d.ntReserved = b[12];
    d.createTenths = b[13];
    d.createTime = platform::le16(&b[14]);
    d.createDate = platform::le16(&b[16]);
    d.accessDate = platform::le16(&b[18]);
    d.firstCluster = std::uint32_t(platform::le16(&b[20])) << 16 | platform::le16(&b[26]);
    d.writeTime = platform::le16(&b[22]);
    d.writeDate = platform::le16(&b[24]);
    d.size = platform::le32(&b[28]);
    return d;
}

bool isVolumeLabelEntry(const std::uint8_t* entry) {
    if (entry[0] == 0x00 || entry[0] == 0xE5) return false;
    // The top two attribute bits are masked off before comparing. A long-name piece (0x0F)
    // contains the volume-id bit 0x08 too, so it must be ruled out by its full value before that
    // bit is tested.
    const std::uint8_t attributes = entry[11] & 0x3F;
    return attributes != kAttrLongName && (attributes & kAttrVolumeId) != 0;
}

// ---- Volume labels

bool normalizeVolumeLabel(std::string_view text, ShortName& out, bool& empty, std::string* why) {
    out = blankName();
    // The cut comes before the trimming and the checks, so characters past the eleventh are never
    // examined and cannot cause a refusal, and a blank that the cut leaves at the end is dropped.
    // On refusal `out` may already hold part of the label.
    const std::string_view kept = text.substr(0, std::min<std::size_t>(text.size(), 11));
    std::size_t length = kept.size();
    while (length > 0 && kept[length - 1] == ' ') --length;
    empty = length == 0;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = kept[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            if (why) *why = "volume label \"" + std::string(text) + "\": only ASCII characters can be stored";
            return false;
        }
        if (isLabelForbidden(c)) {
            if (why) {
                const auto u = static_cast<unsigned char>(c);
                *why = "volume label \"" + std::string(text) + "\": character " +
                       (u < 0x20 || u == 0x7F ? "code " + std::to_string(u) : "'" + std::string(1, c) + "'") +
                       " is not allowed in a FAT label";
            }
            return false;
        }
        out[i] = upperAscii(c);
    }
    if (!empty && out[0] == ' ') {
        if (why) *why = "volume label \"" + std::string(text) + "\": a FAT label cannot begin with a blank";
        return false;
    }
    return true;
}

ShortName padLabel(std::string_view text) {
    ShortName n = blankName();
    std::memcpy(n.data(), text.data(), std::min<std::size_t>(text.size(), 11));
    return n;
}

// ---- Short names

ShortName dotName() {
    ShortName n = blankName();
    n[0] = '.';
    return n;
}

ShortName dotDotName() {
    ShortName n = dotName();
    n[1] = '.';
    return n;
}

std::uint8_t shortNameChecksum(const ShortName& name) {
    std::uint8_t sum = 0;
    // Rotates the 8-bit sum right by one, then adds the next character modulo 256; a sum of 0x01
    // becomes 0x80 before the addition. All 11 bytes count, padding blanks included, so the name
    // must be in its padded form.
    for (const char c : name) sum = std::uint8_t(((sum & 1) << 7) + (sum >> 1) + static_cast<std::uint8_t>(c));
    return sum;
}

std::optional<ShortName> exactShortName(std::string_view name) {
    const std::size_t dot = name.find('.');
    const std::string_view base = name.substr(0, dot);
    const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3) return std::nullopt;
    // A dot must be followed by an extension without another dot: "A." and "A.B.C" have no exact
    // form. "." and ".." were already refused for their empty base.
    if (dot != std::string_view::npos && (ext.empty() || ext.find('.') != std::string_view::npos))
        return std::nullopt;
    ShortName out = blankName();
    for (std::size_t i = 0; i < base.size(); ++i) {
        const char c = upperAscii(base[i]);
        if (!isShortNameChar(c)) return std::nullopt;
        out[i] = c;
    }
    for (std::size_t i = 0; i < ext.size(); ++i) {
        const char c = upperAscii(ext[i]);
        if (!isShortNameChar(c)) return std::nullopt;
        out[8 + i] = c;
    }
    return out;
}

std::string shortNameText(const ShortName& name) {
    std::string base(name.data(), 8);
    std::string ext(name.data() + 8, 3);
    while (!base.empty() && base.back() == ' ') base.pop_back();
    while (!ext.empty() && ext.back() == ' ') ext.pop_back();
    return ext.empty() ? base : base + "." + ext;
}

bool ShortNameTable::add(const ShortName& name) { return names_.insert(name).second; }

std::optional<ShortName> ShortNameTable::addAlias(std::u16string_view longName) {
    // Leading dots are skipped before the last dot is looked for; otherwise ".profile" would have
    // an empty base and "profile" as its extension.
    std::size_t first = 0;
    while (first < longName.size() && (longName[first] == u'.' || longName[first] == u' ')) ++first;
    std::u16string_view rest = longName.substr(first);
    const std::size_t lastDot = rest.rfind(u'.');
    const std::u16string_view basePart = lastDot == std::u16string_view::npos ? rest : rest.substr(0, lastDot);
    const std::u16string_view extPart =
        lastDot == std::u16string_view::npos ? std::u16string_view{} : rest.substr(lastDot + 1);
    // Six characters leave room for a two-character tail: "my notes.v2.text" gives basis "MYNOTE"
    // and extension "TEX", hence "MYNOTE~1.TEX".
    std::string basis = aliasPart(basePart, 6);
    if (basis.empty()) basis = "_";
    const std::string ext = aliasPart(extPart, 3);

    // The basis shrinks as the tail grows, giving "MYNOTE~9" and then "MYNOT~10". The bound 999999
    // keeps the tail within 7 characters, so at least one character of the basis remains.
    for (std::uint32_t n = 1; n <= 999999; ++n) {
        const std::string tail = "~" + std::to_string(n);
        const std::string base = basis.substr(0, std::min(basis.size(), 8 - tail.size())) + tail;
        ShortName candidate = blankName();
        std::memcpy(candidate.data(), base.data(), base.size());
        std::memcpy(candidate.data() + 8, ext.data(), ext.size());
        // add() tests and reserves in one step, so the returned alias is already in the table and
        // needs no second add.
        if (add(candidate)) return candidate;
    }
    return std::nullopt;
}

// ---- Long names

bool utf8ToUtf16(std::string_view utf8, std::u16string& out) {
    out.clear();
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b0 = static_cast<unsigned char>(utf8[i]);
        std::uint32_t cp;
        std::size_t length;
        if (b0 < 0x80) {
            cp = b0;
            length = 1;
        } else if ((b0 & 0xE0) == 0xC0) {
            cp = b0 & 0x1F;
            length = 2;
        } else if ((b0 & 0xF0) == 0xE0) {
            cp = b0 & 0x0F;
            length = 3;
        } else if ((b0 & 0xF8) == 0xF0) {
            cp = b0 & 0x07;
            length = 4;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused before its continuation bytes are
        // read.
        if (i + length > utf8.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto b = static_cast<unsigned char>(utf8[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = cp << 6 | (b & 0x3F);
        }
        // Smallest code point that needs each length. Longer encodings than necessary are refused,
        // such as C0 80, which decodes to 0 but is below 0x80.
        static constexpr std::uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (cp >= 0x10000) {
            // Code points past 0xFFFF become a surrogate pair: U+1F600 leaves 0xF600, whose upper
            // ten bits give 0xD83D and lower ten 0xDE00.
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
        i += length;
    }
    return true;
}

bool checkLongName(std::u16string_view name, std::string* why) {
    auto refuse = [&](const std::string& text) {
        if (why) *why = text;
        return false;
    };
    if (name.empty()) return refuse("an empty name");
    if (name.size() > kMaxLongNameUnits) return refuse("a name of more than 255 characters");
    if (name == u"." || name == u"..") return refuse("a name of dots only");
    for (const char16_t unit : name) {
        if (unit < 0x20) return refuse("a control character in the name");
        // The 0x80 test guards the narrowing to char: U+012A would otherwise be taken for '*'
        // (0x2A). A zero unit, which strchr would match, was refused on the line above.
        if (unit < 0x80 && std::strchr("\"*/:<>?\\|", char(unit)) != nullptr)
            return refuse(std::string("the character '") + char(unit) + "' in the name");
    }
    if (name.back() == u' ' || name.back() == u'.') return refuse("a name ending in a blank or a dot");
    return true;
}

std::u16string foldLongName(std::u16string_view name) {
    std::u16string out(name);
    for (char16_t& unit : out)
        if (unit >= u'a' && unit <= u'z') unit = char16_t(unit - u'a' + u'A');
    return out;
}

std::vector<EntryBytes> longNameEntries(std::u16string_view name, std::uint8_t checksum) {
    const std::size_t pieces = (name.size() + kUnitsPerEntry - 1) / kUnitsPerEntry;
    std::vector<EntryBytes> entries(pieces);
    for (std::size_t k = 0; k < pieces; ++k) {
        // Piece k holds units from 13k on but is stored from the back, so the end of the name
        // comes first. A name of 20 units makes two entries: the first numbered 0x42 with 7 units,
        // a zero and five 0xFFFF, the second numbered 0x01 with 13 units.
        EntryBytes& e = entries[pieces - 1 - k];
        e.fill(0xFF);
        e[0] = std::uint8_t(k + 1) | (k + 1 == pieces ? 0x40 : 0x00);
        e[11] = kAttrLongName;
        e[12] = 0;
        e[13] = checksum;
        e[26] = 0;
        e[27] = 0;
        for (std::size_t u = 0; u < kUnitsPerEntry; ++u) {
            const std::size_t at = k * kUnitsPerEntry + u;
            if (at < name.size()) {
                platform::putLe16(&e[kUnitOffsets[u]], name[at]);
            } else {
                // A name that fills its last piece exactly, such as one of 26 units, never gets
                // here and has no terminator.
                if (at == name.size()) platform::putLe16(&e[kUnitOffsets[u]], 0x0000);
                break;  // the rest stays 0xFFFF
            }
        }
    }
    return entries;
}

}  // namespace fat
