/*
 * Finds the text record in an ELF file's version section and looks up values in it by key. Two
 * readers, one over bytes in memory and one over an open file, provide the same bounds-checked
 * read callback, so a single parser serves both. The parser checks the identification bytes first,
 * picks the 32-bit or 64-bit header layout, then walks the section table to the wanted name. A
 * load keeps the text it found, and lookups scan that text line by line, so they give false until
 * a load has succeeded.
 */
#include "base/version_info.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/path_resolver.h"
#include "base/utilities.h"

namespace {

constexpr char kSectionName[] = ".cvversion";
// Bounds that no real record or section table comes near; a file beyond them is malformed.
constexpr std::uint64_t kMaxRecordSize = 64 * 1024;
constexpr std::uint64_t kMaxSectionTable = 4 * 1024 * 1024;
constexpr std::uint64_t kMaxNameTable = 1024 * 1024;

// Reads `size` bytes at `offset`; false when they are not all inside the file.
using ReadAt = std::function<bool(std::uint64_t offset, void* out, std::size_t size)>;

// Subtracts instead of adding offset and size, since both can come from the file and their sum
// could wrap. The first test keeps the subtraction from going below zero. In a file of 100 bytes,
// offset 90 with size 20 fails because 20 is more than 10.
bool inside(std::uint64_t offset, std::uint64_t size, std::uint64_t fileSize) {
    return offset <= fileSize && size <= fileSize - offset;
}

// The header fields the search needs, wide enough for both ELF classes, so the code after
// sectionAt is the same for either.
struct Section {
    std::uint32_t name;
    std::uint32_t type;
    std::uint64_t offset;
    std::uint64_t size;
    std::uint32_t link;
};

template <class Ehdr, class Shdr>
bool findInElf(const ReadAt& read, std::uint64_t fileSize, std::string& record) {
    Ehdr header;
    if (!read(0, &header, sizeof header)) return false;
    // Entries larger than Shdr are accepted, because the table is stepped by e_shentsize and only
    // the known leading part is read.
    if (header.e_shoff == 0 || header.e_shentsize < sizeof(Shdr)) return false;

    auto sectionAt = [&](std::uint64_t index, Section& section) {
        Shdr raw;
        const std::uint64_t offset = header.e_shoff + index * header.e_shentsize;
        if (!inside(offset, sizeof raw, fileSize) || !read(offset, &raw, sizeof raw)) return false;
        section = {raw.sh_name, raw.sh_type, raw.sh_offset, raw.sh_size, raw.sh_link};
        return true;
    };

    // Extended numbering: counts too large for the header live in section 0.
    std::uint64_t count = header.e_shnum;
    std::uint64_t nameIndex = header.e_shstrndx;
    if (count == 0 || nameIndex == SHN_XINDEX) {
        Section first;
        if (!sectionAt(0, first)) return false;
        if (count == 0) count = first.size;
        if (nameIndex == SHN_XINDEX) nameIndex = first.link;
    }
    if (count == 0 || nameIndex >= count) return false;
    // Dividing the limit keeps the product in the next test from wrapping, as count can be a
    // 64-bit value from section 0. With 64-byte entries the limit is 4194304 / 64 = 65536
    // sections.
    if (count > kMaxSectionTable / header.e_shentsize) return false;
    if (!inside(header.e_shoff, count * header.e_shentsize, fileSize)) return false;

    Section names;
    if (!sectionAt(nameIndex, names) || names.type == SHT_NOBITS) return false;
    if (names.size == 0 || names.size > kMaxNameTable || !inside(names.offset, names.size, fileSize))
        return false;
    std::string nameTable(names.size, '\0');
    if (!read(names.offset, nameTable.data(), nameTable.size())) return false;

    // Entry 0 is reserved in ELF and describes no ordinary section.
    for (std::uint64_t i = 1; i < count; ++i) {
        Section section;
        if (!sectionAt(i, section)) return false;
        if (section.name >= nameTable.size()) continue;
        const char* name = nameTable.data() + section.name;
        const std::size_t room = nameTable.size() - section.name;
        // strnlen equals room when the name has no terminator inside the table; such a name is
        // skipped even if its characters match.
        if (strnlen(name, room) == room || std::strcmp(name, kSectionName) != 0) continue;
        // The first section with the right name decides: a bad size or place ends the search
        // instead of trying a later one.
        if (section.type == SHT_NOBITS || section.size == 0 || section.size > kMaxRecordSize ||
            !inside(section.offset, section.size, fileSize))
            return false;
        std::string content(section.size, '\0');
        if (!read(section.offset, content.data(), content.size())) return false;
        // Several records joined by the linker: the first one counts.
        content.resize(strnlen(content.data(), content.size()));
        if (content.empty()) return false;
        record = std::move(content);
        return true;
    }
    return false;
}

// Reads the identification bytes alone first, since they are laid out alike in both classes and
// tell which header type fits.
bool findInFile(const ReadAt& read, std::uint64_t fileSize, std::string& record) {
    unsigned char ident[EI_NIDENT];
    if (!read(0, ident, sizeof ident)) return false;
    if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) return false;
    // Records are read in the byte order of this machine only.
    const unsigned char hostOrder = (std::endian::native == std::endian::little) ? ELFDATA2LSB
                                                                                  : ELFDATA2MSB;
    if (ident[EI_DATA] != hostOrder) return false;
    switch (ident[EI_CLASS]) {
    case ELFCLASS64: return findInElf<Elf64_Ehdr, Elf64_Shdr>(read, fileSize, record);
    case ELFCLASS32: return findInElf<Elf32_Ehdr, Elf32_Shdr>(read, fileSize, record);
    default: return false;
    }
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

bool TVersionInfo::findRecord(const unsigned char* data, std::size_t size, std::string& record) {
    const ReadAt read = [&](std::uint64_t offset, void* out, std::size_t n) {
        if (!inside(offset, n, size)) return false;
        std::memcpy(out, data + offset, n);
        return true;
    };
    return findInFile(read, size, record);
}

bool TVersionInfo::load(std::string_view fileName) {
    record_.clear();
    translation_ = 0;
    if (fileName.empty()) return false;
    const std::string path = platform::findPath(fileName).string();
    // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO; the fstat
    // below then turns away everything but regular files.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat info {};
    std::string record;
    bool found = false;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        const auto fileSize = static_cast<std::uint64_t>(info.st_size);
        const ReadAt read = [&](std::uint64_t offset, void* out, std::size_t n) {
            if (!inside(offset, n, fileSize)) return false;
            auto* bytes = static_cast<char*>(out);
            while (n > 0) {
                // pread may return fewer bytes than asked, so the loop goes on until n is 0. A
                // result of 0 means the file ended early, and without the exit the loop would not
                // finish.
                const ssize_t got = ::pread(fd, bytes, n, static_cast<off_t>(offset));
                if (got <= 0) return false;
                bytes += got;
                offset += static_cast<std::uint64_t>(got);
                n -= static_cast<std::size_t>(got);
            }
            return true;
        };
        found = findInFile(read, fileSize, record);
    }
    ::close(fd);
    if (!found) return false;
    record_ = std::move(record);
    translation_ = kTranslation;
    return true;
}

// The first line with a matching key wins, and `out` is left untouched when the answer is false.
bool TVersionInfo::getString(const char* key, char* out) const {
    if (!key || record_.empty()) return false;
    const std::string_view wanted(key, strnlen(key, kTextBufferSize - 1));
    std::string_view rest = record_;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // The last line may lack a newline. npos + 1 wraps to 0, so without this case rest would
        // stay the same and the loop would never end.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || !equalIgnoringCase(line.substr(0, equals), wanted))
            continue;
        const std::string_view value = line.substr(equals + 1);
        const std::size_t n = std::min(value.size(), kTextBufferSize - 1);
        std::memcpy(out, value.data(), n);
        out[n] = '\0';
        return true;
    }
    return false;
}

bool TVersionInfo::getField(int kind, char* out) const {
    static constexpr const char* keys[] = {"FileDescription", "FileVersion",      "InternalName",
                                           "CompanyName",     "LegalCopyright",   "OriginalFilename",
                                           "ProductName",     "ProductVersion"};
    if (kind < 1 || kind > 8) return false;
    return getString(keys[kind - 1], out);
}
