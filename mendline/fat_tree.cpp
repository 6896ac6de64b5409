/*
 * Reads a FAT volume straight out of an image, from a given byte offset, into one flat list of
 * files and folders, and uses that list to copy a file out or to patch its directory entry in
 * place. readFatTree checks the boot sector, loads the FAT, then walks the folders from the root,
 * following each entry's cluster chain as far as it holds. A node keeps its clusters and the
 * absolute offsets of its entries, so copyFatFile, setEntryTime and renameLongEntry need no second
 * walk; they count on the same image with its folders unchanged since. The other functions turn
 * names between UTF-8, UTF-16 and the code page, and tell or mend what FAT can hold.
 */
#include "mendline/fat_tree.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include "fat/dir_entry.h"
#include "fat/fat_time.h"
#include "mendline/failure.h"
#include "platform/byte_order.h"
#include "platform/folder_handle.h"

namespace mendline {

namespace {

constexpr std::size_t kEntry = 32;
constexpr std::size_t kUnitsPerPiece = 13;
// A long-name entry keeps its 13 UTF-16 units in three groups: 5 from byte 1, 6 from byte 14 and 2
// from byte 28. The gaps hold the attributes, the checksum and other fields.
constexpr std::size_t kUnitOffsets[kUnitsPerPiece] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
// Bounds on what a damaged volume could make the reader follow.
constexpr std::size_t kMaxEntries = 1 << 22;
// 512 MiB, room for 134,217,728 FAT32 entries of 4 bytes.
constexpr std::uint64_t kMaxFatBytes = std::uint64_t(512) << 20;

// The constructor cannot report a failure: a caller asks open() first, while errno still holds the
// reason.
class Image {
public:
    explicit Image(const std::filesystem::path& path) : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~Image() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool open() const { return m_fd >= 0; }
    // All n bytes or false. pread may give fewer than asked, so it goes on from where it stopped;
    // the image's end (0 bytes) counts as a failure, so a short image is not taken for one that
    // holds zeros.
    bool read(std::uint64_t at, void* into, std::size_t n) const {
        auto* p = static_cast<std::uint8_t*>(into);
        while (n > 0) {
            const ssize_t got = ::pread(m_fd, p, n, off_t(at));
            if (got <= 0) return false;
            p += got;
            at += std::uint64_t(got);
            n -= std::size_t(got);
        }
        return true;
    }

private:
    int m_fd;
};

std::string utf16ToUtf8(const std::u16string& units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // Each half carries 10 bits above a base of 0x10000: 0xD83D 0xDE00 gives 0x10000 +
            // (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;  // half a pair: no character of its own
        }
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            // U+00E9 becomes 0xC3 0xA9: its top bits (3) go into the lead byte, its low six (0x29)
            // into the next.
            out += char(0xC0 | cp >> 6);
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | cp >> 12);
            out += char(0x80 | (cp >> 6 & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | cp >> 18);
            out += char(0x80 | (cp >> 12 & 0x3F));
            out += char(0x80 | (cp >> 6 & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// Code page 850, bytes 0x80 to 0xFF: what mtools is told to use for 8.3 names and labels.
constexpr char16_t kCodePage[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C,
    0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580, 0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6,
    0x00A7, 0x00F7, 0x00B8, 0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

char16_t fromCodePage(std::uint8_t byte) { return byte < 0x80 ? char16_t(byte) : kCodePage[byte - 0x80]; }

// How an 8.3 name's case bits (byte 12: 0x08 its base, 0x10 its extension in lower case) are
// taken: not at all, for ASCII letters only (as mtools lists it), or for every letter the code
// page holds in both cases (as the entry's writer meant it).
enum class Case { Stored, AsciiLower, Lower };

// Works on the character after fromCodePage, not on the byte. The code page's capitals beyond
// ASCII all lie in 0xC0 to 0xDE with their small letters 0x20 higher (0xC9 to 0xE9); 0xD7 among
// them is the multiplication sign.
char16_t lower(char16_t c, Case how) {
    if (how == Case::Stored) return c;
    if (c >= u'A' && c <= u'Z') return char16_t(c - u'A' + u'a');
    if (how == Case::Lower && c >= 0xC0 && c <= 0xDE && c != 0xD7) return char16_t(c + 0x20);
    return c;
}

// The 8.3 name as text: blanks dropped, in the case `how` says.
std::string shortText(const std::uint8_t* e, Case how) {
    auto part = [&](std::size_t from, std::size_t n, bool lowered) {
        std::u16string s;
        // A stored first byte of 0x05 stands for 0xE5, which in that place would mark the entry
        // deleted. The extension starts at byte 8, so this touches the base alone.
        for (std::size_t i = from; i < from + n; ++i) {
            const std::uint8_t byte = i == 0 && e[0] == 0x05 ? 0xE5 : e[i];
            s += lowered ? lower(fromCodePage(byte), how) : fromCodePage(byte);
        }
        while (!s.empty() && s.back() == u' ') s.pop_back();
        return utf16ToUtf8(s);
    };
    const std::string base = part(0, 8, (e[12] & 0x08) != 0);
    const std::string ext = part(8, 3, (e[12] & 0x10) != 0);
    // A name without an extension gets no dot, which is also how "." and ".." come out as folder()
    // compares them.
    return ext.empty() ? base : base + "." + ext;
}

// A directory entry's modification time, read as mtools reads it: local time.
std::int64_t entryTime(const std::uint8_t* e) {
    const std::uint16_t time = platform::le16(e + 22), date = platform::le16(e + 24);
    std::tm tm{};
    tm.tm_year = 80 + (date >> 9);
    tm.tm_mon = ((date >> 5) & 0x0F) - 1;
    tm.tm_mday = date & 0x1F;
    // Time packs hours, minutes and two-second steps into 5, 6 and 5 bits: 0x6C2F is 13, 33 and
    // 15, so 13:33:30.
    tm.tm_hour = time >> 11;
    tm.tm_min = (time >> 5) & 0x3F;
    tm.tm_sec = (time & 0x1F) * 2;
    // The entry does not say whether daylight saving was in force; -1 lets mktime work it out from
    // the local zone. mktime also normalises fields out of range, so a date of zero (month -1, day
    // 0) comes out as a time late in 1979, not as an error.
    tm.tm_isdst = -1;
    return std::int64_t(std::mktime(&tm));
}

std::string trimmedRight(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// One object reads one volume once: m_visited is not emptied between reads. chain(), sectorsOf()
// and folder() need the geometry and m_fat that read() sets first.
class Reader {
public:
    Reader(const Image& image, std::uint64_t offset) : m_image(image), m_offset(offset) {}

    // `out` is left alone until the boot sector and the FAT have been read; a failure after that
    // leaves it partly filled.
    bool read(FatTree& out, std::string* error) {
        std::uint8_t boot[512];
        if (!m_image.read(m_offset, boot, sizeof boot)) return fail(error, "the volume's boot sector cannot be read");
        const std::uint32_t bytesPerSector = platform::le16(boot + 11);
        const std::uint32_t perCluster = boot[13];
        const std::uint32_t reserved = platform::le16(boot + 14);
        const std::uint32_t fats = boot[16];
        const std::uint32_t rootEntries = platform::le16(boot + 17);
        // The older 16-bit counts are zero when the 32-bit ones are in use, here for the sectors
        // in all and below for the sectors of one FAT.
        const std::uint32_t total = platform::le16(boot + 19) ? platform::le16(boot + 19) : platform::le32(boot + 32);
        const std::uint32_t fatSectors = platform::le16(boot + 22) ? platform::le16(boot + 22) : platform::le32(boot + 36);
        // x & (x - 1) is zero for powers of two only. The tests for zero also keep the divisions
        // below from dividing by zero, and the limits keep m_clusterBytes well within 32 bits
        // (4096 * 128 at most).
        if (boot[510] != 0x55 || boot[511] != 0xAA || bytesPerSector < 512 || bytesPerSector > 4096 ||
            (bytesPerSector & (bytesPerSector - 1)) || perCluster == 0 || (perCluster & (perCluster - 1)) ||
            reserved == 0 || fats == 0 || fatSectors == 0)
            return fail(error, "the volume has no FAT boot sector");
        m_sector = bytesPerSector;
        m_clusterBytes = bytesPerSector * perCluster;
        // Rounded up to whole sectors: 512 entries of 32 bytes take 32 sectors of 512. FAT32 has a
        // count of 0 here, so its data starts right after the FATs.
        const std::uint64_t rootSectors = (std::uint64_t(rootEntries) * kEntry + bytesPerSector - 1) / bytesPerSector;
        const std::uint64_t fatStart = reserved, rootStart = fatStart + std::uint64_t(fats) * fatSectors;
        m_dataStart = rootStart + rootSectors;
        // Must come before the subtraction below, which is unsigned and would wrap to a huge
        // cluster count.
        if (total <= m_dataStart) return fail(error, "the volume's boot sector leaves no room for data");
        m_clusters = std::uint32_t((total - m_dataStart) / perCluster);
        // The number of clusters alone decides the FAT's width: 4084 clusters make FAT12, 4085
        // FAT16, 65525 FAT32.
        m_bits = m_clusters < 4085 ? 12 : m_clusters < 65525 ? 16 : 32;
        const std::uint64_t fatBytes = std::uint64_t(fatSectors) * bytesPerSector;
        if (fatBytes > kMaxFatBytes) return fail(error, "the volume's FAT is too large to read");
        // The first FAT only; the walk does not look at the further copies.
        m_fat.resize(std::size_t(fatBytes));
        if (!m_image.read(m_offset + fatStart * bytesPerSector, m_fat.data(), m_fat.size()))
            return fail(error, "the volume's FAT cannot be read");
        out = FatTree{};
        out.clusterBytes = m_clusterBytes;
        out.offset = m_offset;
        // Counted from the volume's start, without m_offset, whereas the entry offsets in the
        // nodes include it; copyFatFile adds both.
        out.dataOffset = m_dataStart * bytesPerSector;
        const std::size_t extended = m_bits == 32 ? 64 : 36;  // drive number, signature, serial
        // Either signature says that a serial number follows it: at byte 67 on FAT32, at byte 39
        // on the others.
        if (boot[extended + 2] == 0x29 || boot[extended + 2] == 0x28) out.serial = platform::le32(boot + extended + 3);

        std::vector<std::uint64_t> root;
        if (m_bits == 32) {
            const std::uint32_t rootCluster = platform::le32(boot + 44);
            Break broken = Break::None;
            // FAT32's root is a chain like any folder's. A break in it is not reported: what comes
            // before the break is read, and only a chain with no cluster at all fails.
            m_rootClusters = chain(rootCluster, &broken);
            root = sectorsOf(m_rootClusters);
            if (root.empty()) return fail(error, "the volume's root directory cannot be followed");
        } else {
            // FAT12 and FAT16 keep the root in a fixed area between the FATs and the data, outside
            // any cluster.
            for (std::uint64_t s = 0; s < rootSectors; ++s) root.push_back(rootStart + s);
        }
        m_out = &out;
        if (!folder(root, {}, true, error)) return false;
        // Only after the whole walk, since it compares the chains of every node.
        noteShared();
        return true;
    }

private:
    // The FAT's entry for a cluster. One that lies past the end of the table reads as 0, so
    // chain() breaks there as at a free cluster. FAT32 uses 28 of its 32 bits; the top four are
    // masked away.
    std::uint32_t next(std::uint32_t cluster) const {
        if (m_bits == 32) {
            const std::size_t at = std::size_t(cluster) * 4;
            return at + 4 <= m_fat.size() ? platform::le32(&m_fat[at]) & 0x0FFFFFFF : 0;
        }
        if (m_bits == 16) {
            const std::size_t at = std::size_t(cluster) * 2;
            return at + 2 <= m_fat.size() ? platform::le16(&m_fat[at]) : 0;
        }
        // FAT12 packs two entries into three bytes. Clusters 4 and 5 share bytes 6 to 8: 4 is the
        // low 12 bits read at byte 6, 5 the high 12 bits read at byte 7.
        const std::size_t at = std::size_t(cluster) + cluster / 2;
        if (at + 2 > m_fat.size()) return 0;
        const std::uint16_t v = platform::le16(&m_fat[at]);
        return cluster & 1 ? v >> 4 : v & 0x0FFF;
    }

    bool endOfChain(std::uint32_t value) const {
        return value >= (m_bits == 32 ? 0x0FFFFFF8u : m_bits == 16 ? 0xFFF8u : 0xFF8u);
    }

    // Clusters are numbered from 2, so the last is m_clusters + 1. chain() keeps no others, which
    // is what lets noteShared() index `owner` and sectorsOf() subtract 2 without a check.
    bool usable(std::uint32_t cluster) const { return cluster >= 2 && cluster < std::uint64_t(m_clusters) + 2; }

    bool markedBad(std::uint32_t value) const { return value == (m_bits == 32 ? 0x0FFFFFF7u : m_bits == 16 ? 0xFFF7u : 0xFF7u); }

    // Where a chain breaks.
    enum class Break { None, Free, Bad, Outside, Loop };

    // The clusters of the chain from `first`, up to its end or to where it breaks. A cluster its
    // FAT entry calls free (or reserved) or bad is no file's (as fsck.fat takes it).
    std::vector<std::uint32_t> chain(std::uint32_t first, Break* broken) const {
        std::vector<std::uint32_t> out;
        std::set<std::uint32_t> seen;
        *broken = Break::None;
        // No first cluster means an entry without data, as an empty file has: no clusters and no
        // break.
        if (first == 0) return out;
        for (std::uint32_t c = first;;) {
            if (!usable(c)) {
                *broken = Break::Outside;
                return out;
            }
            // Without this a loop would never end. For 5 to 6 and back to 5 the result is {5, 6}
            // with Break::Loop.
            if (!seen.insert(c).second) {
                *broken = Break::Loop;
                return out;
            }
            const std::uint32_t n = next(c);
            if (n <= 1 || markedBad(n)) {
                *broken = n <= 1 ? Break::Free : Break::Bad;
                return out;
            }
            // Added only once its own FAT entry has been looked at: if 5 leads to 6 and 6 is
            // marked free, the result is {5} with Break::Free.
            out.push_back(c);
            if (endOfChain(n)) return out;
            c = n;
        }
    }

    // Empty for an unbroken chain, so a node's empty `damage` means that nothing was found.
    // `bytes` counts the whole clusters before the break.
    std::string broke(Break how, std::uint64_t bytes) const {
        const std::string after = " after " + std::to_string(bytes) + " bytes";
        switch (how) {
        case Break::None: break;
        case Break::Free: return "its cluster chain reaches a free cluster" + after;
        case Break::Bad: return "its cluster chain reaches a cluster marked bad" + after;
        case Break::Outside: return "its cluster chain leaves the volume" + after;
        case Break::Loop: return "its cluster chain runs in a loop" + after;
        }
        return {};
    }

    // Chains that hold the same cluster: each of their entries says with which others.
    void noteShared() {
        constexpr std::uint32_t kRoot = 0xFFFFFFFF;
        // 0 means that nobody holds the cluster yet, hence the index + 1. kMaxEntries keeps these
        // numbers far below kRoot.
        std::vector<std::uint32_t> owner(std::size_t(m_clusters) + 2, 0);  // node index + 1
        std::map<std::size_t, std::set<std::uint32_t>> with;
        for (std::uint32_t c : m_rootClusters) owner[c] = kRoot;
        for (std::size_t i = 0; i < m_out->nodes.size(); ++i) {
            for (std::uint32_t c : m_out->nodes[i].clusters) {
                // The first chain to hold a cluster stays its owner, and each later one is paired
                // with that owner, on both sides. The sets keep a pair that shares many clusters
                // from being named more than once.
                const std::uint32_t o = owner[c];
                if (o == 0) {
                    owner[c] = std::uint32_t(i + 1);
                } else if (o != i + 1) {
                    with[i].insert(o);
                    // The root folder has no node of its own, so only the other side can tell of
                    // it.
                    if (o != kRoot) with[o - 1].insert(std::uint32_t(i + 1));
                }
            }
        }
        for (const auto& [i, others] : with) {
            std::string names;
            for (std::uint32_t o : others)
                names += (names.empty() ? "" : ", ") + (o == kRoot ? std::string("the root folder") : m_out->nodes[o - 1].path);
            std::string& damage = m_out->nodes[i].damage;
            // Added behind what folder() may already have said about a broken chain.
            damage += std::string(damage.empty() ? "" : "; ") + "shares clusters with " + names;
        }
    }

    // Sector numbers from the volume's start. With the data at sector 100 and 8 sectors to a
    // cluster, cluster 3 is sectors 108 to 115.
    std::vector<std::uint64_t> sectorsOf(const std::vector<std::uint32_t>& clusters) const {
        std::vector<std::uint64_t> sectors;
        const std::uint32_t per = m_clusterBytes / m_sector;
        for (std::uint32_t c : clusters)
            for (std::uint32_t s = 0; s < per; ++s) sectors.push_back(m_dataStart + std::uint64_t(c - 2) * per + s);
        return sectors;
    }

    // Where a folder's entries go: its own names, its 8.3 names and the names mtools lists.
    struct Where {
        std::string path, shortPath, shownPath;
        // Joins a name to one of the three paths, chosen by `field`. The root's paths are empty,
        // so its children get no leading slash.
        std::string below(std::string Where::*field, const std::string& name) const {
            return (this->*field).empty() ? name : this->*field + "/" + name;
        }
    };

    // Goes through one folder's entries in the order they lie on the volume, which matters: the
    // pieces of a long name come right before the 8.3 entry they belong to, so they are gathered
    // until that entry turns up. The gathering runs on across sectors. Sub-folders wait until the
    // end.
    bool folder(const std::vector<std::uint64_t>& sectors, const Where& where, bool isRoot, std::string* error) {
        const std::string& path = where.path;
        std::vector<std::uint8_t> bytes(m_sector);
        // The long name being gathered: its pieces' units, offsets and checksum.
        std::u16string units;
        std::vector<std::uint64_t> pieces;
        int expected = 0;
        std::uint8_t checksum = 0;
        auto forget = [&] {
            units.clear();
            pieces.clear();
            expected = 0;
        };
        // Holds an index and copies of the paths, because `nodes` grows during the walk and may
        // move its elements.
        struct Child {
            Where where;
            std::size_t node;
        };
        std::vector<Child> folders;
        for (std::uint64_t sector : sectors) {
            const std::uint64_t base = m_offset + sector * m_sector;
            if (!m_image.read(base, bytes.data(), bytes.size()))
                return fail(error, "the folder /" + path + " cannot be read");
            for (std::size_t at = 0; at < bytes.size(); at += kEntry) {
                const std::uint8_t* e = bytes.data() + at;
                // A first byte of 0 ends the folder: nothing after it is in use, even in later
                // sectors, so both loops are left.
                if (e[0] == 0x00) goto done;
                // A deleted entry. Pieces gathered before it cannot belong to the entry after it.
                if (e[0] == 0xE5) {
                    forget();
                    continue;
                }
                // Read-only, hidden, system and label set together mark a piece of a long name, a
                // mix no ordinary entry has.
                if ((e[11] & 0x3F) == 0x0F) {
                    const int order = e[0] & 0x1F;
                    // The name's last piece is stored first and carries 0x40, its order being the
                    // number of pieces. A name of 30 units comes as 3 (with 0x40), 2, 1, and
                    // `units` gets room for 39.
                    if (e[0] & 0x40) {
                        forget();
                        expected = order;
                        checksum = e[13];
                        units.assign(std::size_t(order) * kUnitsPerPiece, u'\0');
                    }
                    // A piece out of turn or with another checksum drops the whole name; the 8.3
                    // entry that follows then stands under its short name. As `order` must equal
                    // `expected`, the units below are always written within `units`.
                    if (order == 0 || order != expected || e[13] != checksum) {
                        forget();
                        continue;
                    }
                    for (std::size_t u = 0; u < kUnitsPerPiece; ++u)
                        units[std::size_t(order - 1) * kUnitsPerPiece + u] = char16_t(platform::le16(e + kUnitOffsets[u]));
                    // Kept in their order on the volume, the end of the name first;
                    // renameLongEntry pairs them by index with its new pieces.
                    pieces.push_back(base + at);
                    --expected;
                    continue;
                }
                fat::ShortName name;
                std::memcpy(name.data(), e, 11);
                // The long name that belongs to this entry, if one does.
                std::optional<std::string> longName;
                // The pieces count only if all have come and their checksum fits the 11 bytes of
                // this short name; otherwise they were left behind by another entry. The name ends
                // at the first zero unit, or at the end of its units when it fills its last piece
                // exactly.
                if (!pieces.empty() && expected == 0 && fat::shortNameChecksum(name) == checksum && units[0] != u'\0')
                    longName = utf16ToUtf8(units.substr(0, units.find(u'\0')));
                // A volume label is no file and gets no node.
                if (e[11] & 0x08) {
                    // A label's long form (mlabel keeps one for a label 8.3 cannot hold) is what
                    // mtools shows and writes back.
                    if (isRoot && !(e[11] & 0x10)) {
                        std::u16string raw;
                        for (std::size_t i = 0; i < 11; ++i) raw += fromCodePage(e[i]);
                        m_out->label = trimmedRight(longName ? *longName : utf16ToUtf8(raw));
                    }
                    forget();
                    continue;
                }
                const std::string dots = shortText(e, Case::Stored);
                // "." and ".." lead back to the folder itself and to its parent; following them
                // would send the walk in circles.
                if (dots == "." || dots == "..") {
                    forget();
                    continue;
                }
                FatNode node;
                // With the base's case bit set, a stored ÉTÉ.TXT is "été.TXT" as its own name but
                // "ÉtÉ.TXT" as shown. A long name replaces both.
                std::string own = shortText(e, Case::Lower), shown = shortText(e, Case::AsciiLower);
                if (longName) {
                    own = *longName;
                    shown = mtoolsView(own);
                    node.longEntryOffsets = pieces;
                }
                node.checksum = fat::shortNameChecksum(name);
                node.entryOffset = base + at;
                // Only now that the pieces' offsets are in the node; the next entry must start
                // with none.
                forget();
                node.path = where.below(&Where::path, own);
                node.shortPath = where.below(&Where::shortPath, dots);
                node.shownPath = where.below(&Where::shownPath, shown);
                node.time = entryTime(e);
                node.folder = (e[11] & 0x10) != 0;
                // Keeps read-only, hidden, system and archive; the folder bit has its own field.
                node.attributes = e[11] & 0x27;
                const std::uint32_t first = std::uint32_t(platform::le16(e + 20)) << 16 | platform::le16(e + 26);
                Break broken = Break::None;
                node.clusters = chain(first, &broken);
                // Whole clusters, so normally at least `size`. It is less when the chain ends or
                // breaks early, and copyFatFile goes by the smaller of the two.
                node.chainBytes = std::uint64_t(node.clusters.size()) * m_clusterBytes;
                node.damage = broke(broken, node.chainBytes);
                node.size = node.folder ? 0 : platform::le32(e + 28);
                if (m_out->nodes.size() >= kMaxEntries) return fail(error, "the volume holds too many entries to read");
                // The size of `nodes` is the index this node is about to get, and its paths are
                // copied here before the move empties them.
                if (node.folder) folders.push_back({{node.path, node.shortPath, node.shownPath}, m_out->nodes.size()});
                m_out->nodes.push_back(std::move(node));
            }
        }
    done:
        // Sub-folders are read once this folder is complete, so a folder's node always comes
        // before the nodes of what it holds.
        for (const Child& child : folders) {
            const auto& clusters = m_out->nodes[child.node].clusters;
            // A first cluster seen before means that folders lead back into each other or share
            // their start. The read fails as a whole rather than recurse without end.
            if (!clusters.empty() && !m_visited.insert(clusters.front()).second)
                return fail(error, "the folder /" + child.where.path + " loops");
            // `clusters` points into `nodes`, which the call may move; sectorsOf has made its own
            // list before that happens.
            if (!folder(sectorsOf(clusters), child.where, false, error)) return false;
        }
        return true;
    }

    const Image& m_image;
    std::uint64_t m_offset;
    std::uint32_t m_sector = 512, m_clusterBytes = 512, m_clusters = 0;
    std::uint64_t m_dataStart = 0;
    int m_bits = 32;
    std::vector<std::uint8_t> m_fat;
    std::vector<std::uint32_t> m_rootClusters;  // FAT32's
    std::set<std::uint32_t> m_visited;
    FatTree* m_out = nullptr;
};

}  // namespace

// Compares the bytes of the node's own path, case included, and gives the first match. The pointer
// holds until `nodes` changes.
const FatNode* FatTree::find(const std::string& path) const {
    for (const auto& n : nodes)
        if (n.path == path) return &n;
    return nullptr;
}

FatNode* FatTree::find(const std::string& path) {
    // Casting const away is allowed here because this overload is called on an object that is not
    // const.
    return const_cast<FatNode*>(static_cast<const FatTree*>(this)->find(path));
}

// `offset` is the byte at which the volume starts within the image, 0 when the image is the volume
// alone.
bool readFatTree(const std::filesystem::path& image, std::uint64_t offset, FatTree& out, std::string* error) {
    Image file(image);
    if (!file.open()) return fail(error, "cannot read " + image.string() + ": " + std::strerror(errno));
    return Reader(file, offset).read(out, error);
}

// A file whose chain breaks is no failure: its beginning is copied and true returned, so a caller
// must compare *copied with node.size. `tree` and `node` must come from this same image. *copied
// is not set when the copy cannot begin.
bool copyFatFile(const std::filesystem::path& image, const FatTree& tree, const FatNode& node,
                 const std::filesystem::path& to, std::uint64_t* copied, std::string* error) {
    if (node.folder) return fail(error, node.path + " is a folder");
    Image from(image);
    if (!from.open()) return fail(error, "cannot read " + image.string() + ": " + std::strerror(errno));
    // `to` is in a run's folder, which a group's members may write: never through a link.
    std::string why;
    platform::Descriptor opened = platform::openFileAt(to, O_WRONLY | O_CREAT | O_TRUNC, 0600, &why);
    if (!opened) return fail(error, "cannot write " + why);
    const int out = opened.get();
    // For a size of 10000 and a chain that breaks after one cluster of 4096 bytes, 4096 bytes are
    // copied.
    std::uint64_t left = std::min<std::uint64_t>(node.size, node.chainBytes), done = 0;
    std::vector<std::uint8_t> buffer;
    bool ok = true;
    // Runs of adjacent clusters are read at once.
    for (std::size_t i = 0; ok && left > 0 && i < node.clusters.size();) {
        // Clusters 7, 8, 9, 20 make a run of three, then one of one. The cap of 256 clusters
        // bounds the buffer: 1 MiB with clusters of 4 KiB.
        std::size_t run = 1;
        while (i + run < node.clusters.size() && node.clusters[i + run] == node.clusters[i] + run && run < 256) ++run;
        // The last run is cut at the file's end, so the unused rest of its last cluster does not
        // get into the copy.
        const std::uint64_t bytes = std::min<std::uint64_t>(left, std::uint64_t(run) * tree.clusterBytes);
        buffer.resize(std::size_t(bytes));
        const std::uint64_t at = tree.offset + tree.dataOffset + std::uint64_t(node.clusters[i] - 2) * tree.clusterBytes;
        ok = from.read(at, buffer.data(), buffer.size());
        if (!ok) {
            fail(error, "the clusters of " + node.path + " cannot be read");
            break;
        }
        for (std::size_t w = 0; ok && w < buffer.size();) {
            // write may take fewer bytes than given; the loop goes on from there.
            const ssize_t n = ::write(out, buffer.data() + w, buffer.size() - w);
            ok = n > 0;
            if (ok) w += std::size_t(n);
        }
        if (!ok) fail(error, "cannot write " + to.string() + ": " + std::strerror(errno));
        left -= bytes;
        done += bytes;
        i += run;
    }
    // A write can fail as late as the close, so that counts too. An earlier failure keeps its own
    // message.
    if (!opened.close() && ok) ok = fail(error, "cannot write " + to.string() + ": " + std::strerror(errno));
    if (copied) *copied = done;
    return ok;
}

// A name as mtools lists it: each character beyond U+FFFF becomes two underscores, so "a",
// U+1F600, ".txt" is shown as "a__.txt". Different names can look alike afterwards.
std::string mtoolsView(const std::string& name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // A character of four bytes is a surrogate pair: two units mtools cannot convert.
        if ((static_cast<unsigned char>(name[i]) & 0xF8) == 0xF0 && i + 3 < name.size()) {
            out += "__";
            i += 3;
            continue;
        }
        out += name[i];
    }
    return out;
}

std::string codePageText(std::string_view bytes) {
    std::u16string units;
    for (const char c : bytes) units += fromCodePage(static_cast<std::uint8_t>(c));
    return utf16ToUtf8(units);
}

// The reverse of codePageText: U+00E9 is third in the table and gives 0x82. One character the
// table lacks, such as the euro sign, gives none for the whole text.
std::optional<std::string> codePageBytes(const std::string& text) {
    std::u16string units;
    if (!fat::utf8ToUtf16(text, units)) return std::nullopt;
    std::string out;
    for (const char16_t u : units) {
        if (u < 0x80) {
            out += char(u);
            continue;
        }
        const auto* at = std::find(std::begin(kCodePage), std::end(kCodePage), u);
        if (at == std::end(kCodePage)) return std::nullopt;
        out += char(0x80 + (at - std::begin(kCodePage)));
    }
    return out;
}

// Gives names that differ only in case the same form, in capitals. Text that cannot be converted
// comes back as it is.
std::string fatFold(const std::string& name) {
    // mtools runs in C.UTF-8: its case mapping is that locale's.
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
    std::u16string units;
    if (!fat::utf8ToUtf16(name, units)) return name;
    // Goes unit by unit, so halves of surrogate pairs are left alone and a capital that would not
    // fit one unit is not taken. Without the locale only a to z are folded.
    for (char16_t& u : units) {
        if (u >= 0xD800 && u <= 0xDFFF) continue;
        if (utf8) {
            const wint_t upper = ::towupper_l(wint_t(u), utf8);
            if (upper <= 0xFFFF && !(upper >= 0xD800 && upper <= 0xDFFF)) u = char16_t(upper);
        } else if (u >= u'a' && u <= u'z') {
            u = char16_t(u - u'a' + u'A');
        }
    }
    return utf16ToUtf8(units);
}

bool fatHolds(const std::string& name) {
    // The length is measured before the blanks and dots at the end are dropped, so they count
    // towards the limit.
    std::u16string units;
    if (!fat::utf8ToUtf16(name, units) || units.size() > fat::kMaxLongNameUnits) return false;
    // A blank or a dot at its end is the drive's own (what a reader shows stands without them).
    while (!units.empty() && (units.back() == u' ' || units.back() == u'.')) units.pop_back();
    return fat::checkLongName(units);
}

std::string fatMended(const std::string& name) {
    std::u16string units;
    if (!fat::utf8ToUtf16(name, units)) return "_";
    // "a:b?" becomes "a_b_". A zero unit is caught by the first test; strchr would find it too, as
    // the end of its own string.
    for (char16_t& u : units)
        if (u < 0x20 || (u < 0x80 && std::strchr("\"*/:<>?\\|", char(u)) != nullptr)) u = u'_';
    if (units.size() > fat::kMaxLongNameUnits) {
        units.resize(fat::kMaxLongNameUnits);
        // Not half a surrogate pair.
        if (units.back() >= 0xD800 && units.back() <= 0xDBFF) units.pop_back();
    }
    std::string out = utf16ToUtf8(units);
    // What is still refused gets "_" in front and loses its last byte, so that it grows no longer.
    // If even that does not pass, the name is "_" alone.
    if (!fatHolds(out)) out = "_" + out.substr(0, out.size() > 1 ? out.size() - 1 : 0);
    return fatHolds(out) ? out : "_";
}

// Overwrites the four bytes of time and date in place; the other dates of the entry stay.
bool setEntryTime(const std::filesystem::path& image, FatNode& node, std::int64_t time, std::string* error) {
    const fat::FatStamp stamp = fat::localFatStamp(std::time_t(time));
    std::uint8_t entry[kEntry] = {};
    // A scratch entry, so that the stamp sits at the offsets entryTime reads below.
    platform::putLe16(entry + 22, stamp.time);
    platform::putLe16(entry + 24, stamp.date);
    const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fail(error, "cannot write " + image.string() + ": " + std::strerror(errno));
    const bool ok = ::pwrite(fd, entry + 22, 4, off_t(node.entryOffset + 22)) == 4;
    ::close(fd);
    // FAT keeps time in steps of two seconds, so this may differ from `time`. After a failed write
    // the node keeps its old time.
    if (ok) node.time = entryTime(entry);  // as a read of the entry now gives it
    return ok || fail(error, "cannot write the time of " + node.path + " into " + image.string());
}

// Writes a new long name over the old one's pieces. The 8.3 entry is not touched, so its checksum
// still ties the pieces to it. The node's own paths stay as they were read.
bool renameLongEntry(const std::filesystem::path& image, const FatNode& node, const std::string& name,
                     std::string* error) {
    std::u16string units;
    if (!fat::utf8ToUtf16(name, units)) return fail(error, "the name " + name + " is no UTF-8");
    const auto entries = fat::longNameEntries(units, node.checksum);
    // No entries are added or freed, so the new name must need as many pieces as the old: with two
    // pieces, 14 to 26 units. A node without a long name has none to write to.
    if (entries.size() != node.longEntryOffsets.size())
        return fail(error, "the entry of " + node.path + " has no room for the name " + name);
    const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fail(error, "cannot write " + image.string() + ": " + std::strerror(errno));
    bool ok = true;
    for (std::size_t i = 0; i < entries.size() && ok; ++i)
        ok = ::pwrite(fd, entries[i].data(), kEntry, off_t(node.longEntryOffsets[i])) == ssize_t(kEntry);
    ::close(fd);
    return ok || fail(error, "cannot write the name " + name + " into " + image.string());
}

}  // namespace mendline
