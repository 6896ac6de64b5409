#pragma once
// The tree of a FAT12/16/32 volume read straight from its image: every folder and file with the
// name the drive holds (its long name, to the last UTF-16 unit), the 8.3 names that reach it
// whatever its long name holds, the size its directory entry says and the bytes its cluster
// chain holds; the volume's label and serial number. mtools, which reads and writes the files,
// shows a long name with characters beyond the Basic Multilingual Plane under another name and
// cannot open it by that name; this tree tells the two apart.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mendline {

struct FatNode {
    std::string path;       // the drive's own names, UTF-8, '/' between them
    std::string shortPath;  // the 8.3 names, '/' between them
    bool folder = false;
    std::uint8_t attributes = 0;
    std::uint32_t size = 0;        // as the directory entry says (0 for a folder)
    std::uint64_t chainBytes = 0;  // what the cluster chain holds, up to where it breaks
    bool chainBroken = false;      // a free, bad or out-of-range cluster, or a loop
    // Where the entry's long-name pieces lie in the image, in directory order.
    std::vector<std::uint64_t> longEntryOffsets;
    std::uint8_t checksum = 0;  // of its 8.3 name, which the pieces carry
};

struct FatTree {
    std::vector<FatNode> nodes;  // each folder before what it holds
    std::optional<std::string> label;  // the root directory's label entry; none: no label
    std::uint32_t serial = 0;
    std::uint32_t clusterBytes = 0;

    const FatNode* find(const std::string& path) const;
};

// Reads the volume that starts `offset` bytes into `image`; false with *error when it is no FAT
// volume or its directories cannot be followed.
bool readFatTree(const std::filesystem::path& image, std::uint64_t offset, FatTree& out, std::string* error);

// The name as mtools shows it: every UTF-16 unit of a surrogate pair as '_'.
std::string mtoolsView(const std::string& name);
// Whether mtools shows and writes the name as it is.
inline bool mtoolsShows(const std::string& name) { return mtoolsView(name) == name; }
// Whether mtools writes the name whole, and finds the entry by the path: it shows every name of
// it, none longer than 255 bytes of UTF-8 (a longer one it cuts short when it writes it and does
// not find when it looks it up).
bool mtoolsWrites(const std::string& name);
bool mtoolsReaches(const std::string& path);

// Gives `node` (whose long name has as many UTF-16 units) the long name `name` in place, in
// the image: its pieces are rewritten, its 8.3 name and checksum stay.
bool renameLongEntry(const std::filesystem::path& image, const FatNode& node, const std::string& name,
                     std::string* error);

}  // namespace mendline
