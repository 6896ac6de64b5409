#pragma once
// The tree of a FAT12/16/32 volume read straight from its image: every folder and file with the
// name the drive holds (its long name, to the last UTF-16 unit, else its 8.3 name in the code
// page mtools is run with, in the case its entry asks for), the 8.3 names that reach it whatever
// its long name holds, the name mtools lists it under, the size its directory entry says and the
// clusters its chain holds; the volume's label and serial number. Each entry's bytes are read
// from its own chain, not through a name that another entry could answer to.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mendline {

struct FatNode {
    std::string path;       // the drive's own names, UTF-8, '/' between them
    std::string shortPath;  // the 8.3 names, '/' between them
    std::string shownPath;  // as mtools lists it
    bool folder = false;
    std::uint8_t attributes = 0;
    std::uint32_t size = 0;        // as the directory entry says (0 for a folder)
    std::int64_t time = 0;         // modification, local time as seconds since 1970
    std::uint64_t chainBytes = 0;  // what the cluster chain holds, up to where it breaks
    std::vector<std::uint32_t> clusters;  // its chain, up to where it breaks
    // What is wrong with its chain: it breaks (at a free, bad or out-of-range cluster, or a loop),
    // it shares clusters with other entries' chains; empty: nothing.
    std::string damage;
    // Where the entry's long-name pieces lie in the image, in directory order.
    std::vector<std::uint64_t> longEntryOffsets;
    std::uint64_t entryOffset = 0;  // of its 8.3 entry in the image
    std::uint8_t checksum = 0;      // of its 8.3 name, which the pieces carry
};

struct FatTree {
    std::vector<FatNode> nodes;  // each folder before what it holds
    // The root directory's label as mtools shows it (its long form when it has one); none: no label.
    std::optional<std::string> label;
    std::uint32_t serial = 0;
    std::uint32_t clusterBytes = 0;
    std::uint64_t offset = 0;      // of the volume in its image
    std::uint64_t dataOffset = 0;  // of cluster 2, from the volume's start

    const FatNode* find(const std::string& path) const;
    FatNode* find(const std::string& path);
};

// Reads the volume that starts `offset` bytes into `image`; false with *error when it is no FAT
// volume or its directories cannot be followed.
bool readFatTree(const std::filesystem::path& image, std::uint64_t offset, FatTree& out, std::string* error);

// Copies a file's bytes from its cluster chain into `to` (created or replaced): as many as its
// directory entry says, or what the chain holds when it is shorter or breaks. *copied: how many.
bool copyFatFile(const std::filesystem::path& image, const FatTree& tree, const FatNode& node,
                 const std::filesystem::path& to, std::uint64_t* copied, std::string* error);

// The name as mtools shows it: every UTF-16 unit of a surrogate pair as '_'.
std::string mtoolsView(const std::string& name);

// Text of the code page that mtools is run with (850) for 8.3 names and labels, as UTF-8; and
// the way back (none: a character that code page does not hold).
std::string codePageText(std::string_view bytes);
std::optional<std::string> codePageBytes(const std::string& text);

// A name as FAT compares the names of one folder: each letter in upper case (the same mapping
// mtools uses, so that two names it takes for one fold alike).
std::string fatFold(const std::string& name);
// A long name a FAT folder can hold: 1 to 255 UTF-16 units, no control character, none of
// " * / : < > ? \ |, not made of blanks and dots only (it may end in a blank or a dot).
bool fatHolds(const std::string& name);
// A name FAT holds made of one it does not: each character it takes in no name as '_', cut to
// 255 units, a name of blanks and dots only led by '_'.
std::string fatMended(const std::string& name);

// Gives the 8.3 entry of `node` the modification time `time` in place, in the image, as mtools
// keeps a time it is told to keep (local time, to two seconds); `node` then holds it as read.
bool setEntryTime(const std::filesystem::path& image, FatNode& node, std::int64_t time, std::string* error);

// Gives `node` (whose long name has as many UTF-16 units) the long name `name` in place, in
// the image: its pieces are rewritten, its 8.3 name and checksum stay.
bool renameLongEntry(const std::filesystem::path& image, const FatNode& node, const std::string& name,
                     std::string* error);

}  // namespace mendline
