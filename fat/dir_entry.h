#pragma once
// FAT directory entries: the 32-byte short (8.3) entry, volume labels, short-name aliases with
// a numeric tail, and the long-name entries that carry a name in UTF-16 and are linked to their
// short entry by its checksum.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fat/fat_time.h"

namespace fat {

using ShortName = std::array<char, 11>;
using EntryBytes = std::array<std::uint8_t, 32>;

inline constexpr std::uint8_t kAttrReadOnly = 0x01;
inline constexpr std::uint8_t kAttrHidden = 0x02;
inline constexpr std::uint8_t kAttrSystem = 0x04;
inline constexpr std::uint8_t kAttrVolumeId = 0x08;
inline constexpr std::uint8_t kAttrDirectory = 0x10;
inline constexpr std::uint8_t kAttrArchive = 0x20;
inline constexpr std::uint8_t kAttrLongName = 0x0F;

inline constexpr std::size_t kMaxLongNameUnits = 255;

struct DirEntry {
    ShortName name{' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    std::uint8_t attributes = 0;
    std::uint8_t ntReserved = 0;
    std::uint8_t createTenths = 0;
    std::uint16_t createTime = 0;
    std::uint16_t createDate = 0;
    std::uint16_t accessDate = 0;
    std::uint32_t firstCluster = 0;  // high word at 20..21, low word at 26..27
    std::uint16_t writeTime = 0;
    std::uint16_t writeDate = 0;
    std::uint32_t size = 0;

    EntryBytes encode() const;
    static DirEntry decode(const std::uint8_t* bytes);
};

// True for an entry that is in use and is a volume label (not a long-name piece).
bool isVolumeLabelEntry(const std::uint8_t* entry);

// ---- Volume labels

// The label text as FAT stores it: at most 11 characters (longer texts are cut), letters
// upper-cased, trailing blanks dropped, padded with blanks. Refused (false, *why says which
// character): characters FAT does not allow in a label (below 0x20, " * + , . / : ; < = > ? [ \ ] |
// and 0x7F), characters outside ASCII (no code page to store them in), a leading blank.
// `empty` tells a label of no characters, which is stored as no label at all.
bool normalizeVolumeLabel(std::string_view text, ShortName& out, bool& empty, std::string* why = nullptr);
// The first 11 characters of the text over 11 blanks, unchanged.
ShortName padLabel(std::string_view text);

// ---- Short names

ShortName dotName();     // "."
ShortName dotDotName();  // ".."
// Checksum of a short name kept in its long-name entries.
std::uint8_t shortNameChecksum(const ShortName& name);
// The 8.3 form of a name that is one (a base of 1 to 8 and an optional extension of 1 to 3
// characters that short names allow, one dot at most); letters upper-cased.
std::optional<ShortName> exactShortName(std::string_view name);
// "NAME    EXT" -> "NAME.EXT" (for messages and tests).
std::string shortNameText(const ShortName& name);

// The short names used in one directory, and aliases for long names that have no 8.3 form:
// the basis (upper-cased, blanks and leading dots dropped, other characters that short names
// do not allow as '_') with the lowest numeric tail "~N" not yet taken.
class ShortNameTable {
public:
    // False when the name is taken already.
    bool add(const ShortName& name);
    bool contains(const ShortName& name) const { return names_.count(name) != 0; }
    // An unused alias for the name, added to the table; none when every tail is taken.
    std::optional<ShortName> addAlias(std::u16string_view longName);

private:
    std::set<ShortName> names_;
};

// ---- Long names

// UTF-8 to UTF-16; false on bytes that are no UTF-8.
bool utf8ToUtf16(std::string_view utf8, std::u16string& out);
// A long name FAT can hold and every reader can open: 1 to 255 UTF-16 units, no control
// characters, none of " * / : < > ? \ |, not ending in a blank or a dot, not "." or "..".
bool checkLongName(std::u16string_view name, std::string* why = nullptr);
// The name folded for the case-insensitive comparison of names in one directory (ASCII
// letters upper-cased).
std::u16string foldLongName(std::u16string_view name);
// The long-name entries of a name, in the order they stand in the directory (the last piece
// first): 13 units each, a 0x0000 after the last unit when there is room, the rest 0xFFFF.
std::vector<EntryBytes> longNameEntries(std::u16string_view name, std::uint8_t checksum);

}  // namespace fat
