#include "mendline/fat_tree.h"

#include <cerrno>
#include <cstring>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include "fat/dir_entry.h"
#include "mendline/failure.h"
#include "platform/byte_order.h"

namespace mendline {

namespace {

constexpr std::size_t kEntry = 32;
constexpr std::size_t kUnitsPerPiece = 13;
constexpr std::size_t kUnitOffsets[kUnitsPerPiece] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
// Bounds on what a damaged volume could make the reader follow.
constexpr std::size_t kMaxEntries = 1 << 22;
constexpr std::uint64_t kMaxFatBytes = std::uint64_t(512) << 20;

class Image {
public:
    explicit Image(const std::filesystem::path& path) : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~Image() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool open() const { return m_fd >= 0; }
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
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;  // half a pair: no character of its own
        }
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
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

// The 8.3 name as text: blanks dropped, the case its entry asks for (bits 3 and 4 of byte 12).
std::string shortText(const std::uint8_t* e, bool withCase) {
    auto part = [&](std::size_t from, std::size_t n, bool lower) {
        std::string s;
        for (std::size_t i = from; i < from + n; ++i) {
            char c = char(i == 0 && e[0] == 0x05 ? 0xE5 : e[i]);
            if (lower && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            s += c;
        }
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    };
    const std::string base = part(0, 8, withCase && (e[12] & 0x08));
    const std::string ext = part(8, 3, withCase && (e[12] & 0x10));
    return ext.empty() ? base : base + "." + ext;
}

class Reader {
public:
    Reader(const Image& image, std::uint64_t offset) : m_image(image), m_offset(offset) {}

    bool read(FatTree& out, std::string* error) {
        std::uint8_t boot[512];
        if (!m_image.read(m_offset, boot, sizeof boot)) return fail(error, "the volume's boot sector cannot be read");
        const std::uint32_t bytesPerSector = platform::le16(boot + 11);
        const std::uint32_t perCluster = boot[13];
        const std::uint32_t reserved = platform::le16(boot + 14);
        const std::uint32_t fats = boot[16];
        const std::uint32_t rootEntries = platform::le16(boot + 17);
        const std::uint32_t total = platform::le16(boot + 19) ? platform::le16(boot + 19) : platform::le32(boot + 32);
        const std::uint32_t fatSectors = platform::le16(boot + 22) ? platform::le16(boot + 22) : platform::le32(boot + 36);
        if (boot[510] != 0x55 || boot[511] != 0xAA || bytesPerSector < 512 || bytesPerSector > 4096 ||
            (bytesPerSector & (bytesPerSector - 1)) || perCluster == 0 || (perCluster & (perCluster - 1)) ||
            reserved == 0 || fats == 0 || fatSectors == 0)
            return fail(error, "the volume has no FAT boot sector");
        m_sector = bytesPerSector;
        m_clusterBytes = bytesPerSector * perCluster;
        const std::uint64_t rootSectors = (std::uint64_t(rootEntries) * kEntry + bytesPerSector - 1) / bytesPerSector;
        const std::uint64_t fatStart = reserved, rootStart = fatStart + std::uint64_t(fats) * fatSectors;
        m_dataStart = rootStart + rootSectors;
        if (total <= m_dataStart) return fail(error, "the volume's boot sector leaves no room for data");
        m_clusters = std::uint32_t((total - m_dataStart) / perCluster);
        m_bits = m_clusters < 4085 ? 12 : m_clusters < 65525 ? 16 : 32;
        const std::uint64_t fatBytes = std::uint64_t(fatSectors) * bytesPerSector;
        if (fatBytes > kMaxFatBytes) return fail(error, "the volume's FAT is too large to read");
        m_fat.resize(std::size_t(fatBytes));
        if (!m_image.read(m_offset + fatStart * bytesPerSector, m_fat.data(), m_fat.size()))
            return fail(error, "the volume's FAT cannot be read");
        out = FatTree{};
        out.clusterBytes = m_clusterBytes;
        const std::size_t extended = m_bits == 32 ? 64 : 36;  // drive number, signature, serial
        if (boot[extended + 2] == 0x29 || boot[extended + 2] == 0x28) out.serial = platform::le32(boot + extended + 3);

        std::vector<std::uint64_t> root;
        if (m_bits == 32) {
            const std::uint32_t rootCluster = platform::le32(boot + 44);
            bool broken = false;
            root = sectorsOf(rootCluster, &broken, nullptr);
            if (root.empty()) return fail(error, "the volume's root directory cannot be followed");
        } else {
            for (std::uint64_t s = 0; s < rootSectors; ++s) root.push_back(rootStart + s);
        }
        m_out = &out;
        return folder(root, "", "", true, error);
    }

private:
    std::uint32_t next(std::uint32_t cluster) const {
        if (m_bits == 32) {
            const std::size_t at = std::size_t(cluster) * 4;
            return at + 4 <= m_fat.size() ? platform::le32(&m_fat[at]) & 0x0FFFFFFF : 0;
        }
        if (m_bits == 16) {
            const std::size_t at = std::size_t(cluster) * 2;
            return at + 2 <= m_fat.size() ? platform::le16(&m_fat[at]) : 0;
        }
        const std::size_t at = std::size_t(cluster) + cluster / 2;
        if (at + 2 > m_fat.size()) return 0;
        const std::uint16_t v = platform::le16(&m_fat[at]);
        return cluster & 1 ? v >> 4 : v & 0x0FFF;
    }

    bool endOfChain(std::uint32_t value) const {
        return value >= (m_bits == 32 ? 0x0FFFFFF8u : m_bits == 16 ? 0xFFF8u : 0xFF8u);
    }

    bool usable(std::uint32_t cluster) const { return cluster >= 2 && cluster < std::uint64_t(m_clusters) + 2; }

    // The clusters of the chain from `first`, up to its end or to where it breaks.
    std::vector<std::uint32_t> chain(std::uint32_t first, bool* broken) const {
        std::vector<std::uint32_t> out;
        std::set<std::uint32_t> seen;
        *broken = false;
        if (first == 0) return out;
        for (std::uint32_t c = first;;) {
            if (!usable(c) || !seen.insert(c).second) {
                *broken = true;
                return out;
            }
            out.push_back(c);
            const std::uint32_t n = next(c);
            if (endOfChain(n)) return out;
            c = n;
        }
    }

    std::vector<std::uint64_t> sectorsOf(std::uint32_t first, bool* broken, std::uint64_t* bytes) const {
        std::vector<std::uint64_t> sectors;
        const auto clusters = chain(first, broken);
        if (bytes) *bytes = std::uint64_t(clusters.size()) * m_clusterBytes;
        const std::uint32_t per = m_clusterBytes / m_sector;
        for (std::uint32_t c : clusters)
            for (std::uint32_t s = 0; s < per; ++s) sectors.push_back(m_dataStart + std::uint64_t(c - 2) * per + s);
        return sectors;
    }

    bool folder(const std::vector<std::uint64_t>& sectors, const std::string& path, const std::string& shortPath,
                bool isRoot, std::string* error) {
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
        struct Child {
            std::string path, shortPath;
            std::uint32_t first;
        };
        std::vector<Child> folders;
        for (std::uint64_t sector : sectors) {
            const std::uint64_t base = m_offset + sector * m_sector;
            if (!m_image.read(base, bytes.data(), bytes.size()))
                return fail(error, "the folder /" + path + " cannot be read");
            for (std::size_t at = 0; at < bytes.size(); at += kEntry) {
                const std::uint8_t* e = bytes.data() + at;
                if (e[0] == 0x00) goto done;
                if (e[0] == 0xE5) {
                    forget();
                    continue;
                }
                if ((e[11] & 0x3F) == 0x0F) {
                    const int order = e[0] & 0x1F;
                    if (e[0] & 0x40) {
                        forget();
                        expected = order;
                        checksum = e[13];
                        units.assign(std::size_t(order) * kUnitsPerPiece, u'\0');
                    }
                    if (order == 0 || order != expected || e[13] != checksum) {
                        forget();
                        continue;
                    }
                    for (std::size_t u = 0; u < kUnitsPerPiece; ++u)
                        units[std::size_t(order - 1) * kUnitsPerPiece + u] = char16_t(platform::le16(e + kUnitOffsets[u]));
                    pieces.push_back(base + at);
                    --expected;
                    continue;
                }
                const bool complete = !pieces.empty() && expected == 0;
                if (e[11] & 0x08) {
                    if (isRoot && !(e[11] & 0x10)) {
                        std::string label(reinterpret_cast<const char*>(e), 11);
                        while (!label.empty() && label.back() == ' ') label.pop_back();
                        m_out->label = label;
                    }
                    forget();
                    continue;
                }
                fat::ShortName name;
                std::memcpy(name.data(), e, 11);
                const std::string dots = shortText(e, false);
                if (dots == "." || dots == "..") {
                    forget();
                    continue;
                }
                FatNode node;
                std::string own = shortText(e, true);
                if (complete && fat::shortNameChecksum(name) == checksum && units[0] != u'\0') {
                    const auto end = units.find(u'\0');
                    own = utf16ToUtf8(units.substr(0, end));
                    node.longEntryOffsets = pieces;
                }
                node.checksum = fat::shortNameChecksum(name);
                forget();
                node.path = path.empty() ? own : path + "/" + own;
                node.shortPath = (shortPath.empty() ? "" : shortPath + "/") + dots;
                node.folder = (e[11] & 0x10) != 0;
                node.attributes = e[11] & 0x27;
                const std::uint32_t first = std::uint32_t(platform::le16(e + 20)) << 16 | platform::le16(e + 26);
                bool broken = false;
                const auto clusters = chain(first, &broken);
                node.chainBytes = std::uint64_t(clusters.size()) * m_clusterBytes;
                node.chainBroken = broken;
                node.size = node.folder ? 0 : platform::le32(e + 28);
                if (m_out->nodes.size() >= kMaxEntries) return fail(error, "the volume holds too many entries to read");
                m_out->nodes.push_back(node);
                if (node.folder) folders.push_back({node.path, node.shortPath, first});
            }
        }
    done:
        for (const Child& child : folders) {
            if (!m_visited.insert(child.first).second) return fail(error, "the folder /" + child.path + " loops");
            bool broken = false;
            const auto sectors = sectorsOf(child.first, &broken, nullptr);
            if (!folder(sectors, child.path, child.shortPath, false, error)) return false;
        }
        return true;
    }

    const Image& m_image;
    std::uint64_t m_offset;
    std::uint32_t m_sector = 512, m_clusterBytes = 512, m_clusters = 0;
    std::uint64_t m_dataStart = 0;
    int m_bits = 32;
    std::vector<std::uint8_t> m_fat;
    std::set<std::uint32_t> m_visited;
    FatTree* m_out = nullptr;
};

}  // namespace

const FatNode* FatTree::find(const std::string& path) const {
    for (const auto& n : nodes)
        if (n.path == path) return &n;
    return nullptr;
}

bool readFatTree(const std::filesystem::path& image, std::uint64_t offset, FatTree& out, std::string* error) {
    Image file(image);
    if (!file.open()) return fail(error, "cannot read " + image.string() + ": " + std::strerror(errno));
    return Reader(file, offset).read(out, error);
}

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

namespace {
constexpr std::size_t kMtoolsNameBytes = 255;
}

bool mtoolsWrites(const std::string& name) { return name.size() <= kMtoolsNameBytes && mtoolsShows(name); }

bool mtoolsReaches(const std::string& path) {
    std::size_t at = 0;
    for (;;) {
        const auto slash = path.find('/', at);
        if (!mtoolsWrites(path.substr(at, slash == std::string::npos ? std::string::npos : slash - at))) return false;
        if (slash == std::string::npos) return true;
        at = slash + 1;
    }
}

bool renameLongEntry(const std::filesystem::path& image, const FatNode& node, const std::string& name,
                     std::string* error) {
    std::u16string units;
    if (!fat::utf8ToUtf16(name, units)) return fail(error, "the name " + name + " is no UTF-8");
    const auto entries = fat::longNameEntries(units, node.checksum);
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
