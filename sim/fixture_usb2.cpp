// The Production engine's files of a C16 or C26 flash part: the code images directory.ini
// names (Intel HEX and raw) and malformed HEX files for the reader's tests.
#include <cstdio>
#include <cstring>

#include "sim/fixture_generator.h"

namespace sim {
namespace {

std::string hexRecord(std::uint8_t type, std::uint16_t offset, const std::uint8_t* data, std::size_t n) {
    std::string line = ":";
    char buf[16];
    unsigned sum = unsigned(n) + (offset >> 8) + (offset & 0xFF) + type;
    std::snprintf(buf, sizeof buf, "%02X%04X%02X", unsigned(n), unsigned(offset), unsigned(type));
    line += buf;
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", data[i]);
        line += buf;
        sum += data[i];
    }
    std::snprintf(buf, sizeof buf, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return line + buf + "\r\n";
}

struct Image {
    const char* file;
    const char* tag;
    std::size_t size;
};

// The images of a family, by the directory.ini key that names them.
struct Entry {
    const char* key;
    Image image;
};

const std::vector<Entry>& c16Entries() {
    static const std::vector<Entry> all = {
        {"SORTING", {"SORT1.hex", "SIM:SORT1", 32 * 1024}},
        {"SORTING_2", {"SORT2.bin", "SIM:SORT2", 32 * 1024}},
        {"ERASE", {"ERASE.hex", "SIM:ERASE", 24 * 1024}},
        {"FDM", {"FDM.bin", "SIM:FDM", 60 * 1024}},
    };
    return all;
}

const std::vector<Entry>& c26Entries() {
    static const std::vector<Entry> all = {
        {"CODE_SWAP", {"SWAP.bin", "SIM:SWAP", 64 * 1024}},
        {"ERASE", {"ERASE.hex", "SIM:ERASE", 24 * 1024}},
        {"FDM", {"FDM.bin", "SIM:FDM", 60 * 1024}},
    };
    return all;
}

constexpr Image kSearch = {"SEARCH.hex", "SIM:SEARCH", 16 * 1024};

bool isHex(const Image& im) { return std::strstr(im.file, ".hex") != nullptr; }

}  // namespace

std::string fixtureCodeImage(const std::string& tag, const std::string& name, std::size_t size) {
    std::string bytes(size, '\0');
    std::memcpy(bytes.data(), tag.data(), std::min<std::size_t>(tag.size(), 16));
    std::uint32_t seed = 0;
    for (char c : name) seed = seed * 31 + std::uint8_t(c);
    for (std::size_t i = 16; i < size; ++i) bytes[i] = char(std::uint8_t(seed + i * 7 + (i >> 8)));
    return bytes;
}

std::string intelHex(const std::string& image) {
    std::string text;
    const auto* p = reinterpret_cast<const std::uint8_t*>(image.data());
    std::uint32_t upper = 0;
    for (std::size_t at = 0; at < image.size(); at += 16) {
        if ((at >> 16) != upper) {
            upper = std::uint32_t(at >> 16);
            const std::uint8_t u[2] = {std::uint8_t(upper >> 8), std::uint8_t(upper)};
            text += hexRecord(0x04, 0, u, 2);
        }
        text += hexRecord(0x00, std::uint16_t(at & 0xFFFF), p + at, std::min<std::size_t>(16, image.size() - at));
    }
    return text + ":00000001FF\r\n";
}

std::string usb2DirectorySection(const Profile& p) {
    std::string body;
    const auto& entries = p.family == Family::C26 ? c26Entries() : c16Entries();
    for (const auto& e : entries) body += std::string(e.key) + "=" + e.image.file + "\r\n";
    if (p.family == Family::C16) {
        // The system-block search joins CODE_BANK_00 and these values with nothing between.
        const std::string search = fixtureFolderName(p) + "\\" + kSearch.file;
        for (const char* key : {"CODE_SWAP", "1PLANE_CODE_BANK", "2PLANE_CODE_BANK"}) body += std::string(key) + "=" + search + "\r\n";
    }
    return body;
}

bool writeUsb2EngineFiles(const GeometryDescription& g, const std::filesystem::path& folder, std::vector<std::string>& written,
                          std::string* error) {
    const Profile& p = g.profile;
    if (p.family != Family::C16 && p.family != Family::C26) return true;
    auto write = [&](const std::filesystem::path& relative, const std::string& text) {
        return writeFixtureFile(folder, relative, text, written, error);
    };
    const std::filesystem::path bank = std::filesystem::path("CODE_BANK_00") / fixtureFolderName(p);
    std::vector<Image> images;
    for (const auto& e : p.family == Family::C26 ? c26Entries() : c16Entries()) images.push_back(e.image);
    if (p.family == Family::C16) images.push_back(kSearch);
    for (const Image& im : images) {
        std::string bytes = fixtureCodeImage(im.tag, im.file, im.size);
        // The FDM image keeps its header bytes free: the engine stamps them.
        if (std::strcmp(im.tag, "SIM:FDM") == 0) std::fill(bytes.begin() + 304, bytes.begin() + 512, '\0');
        if (!write(bank / im.file, isHex(im) ? intelHex(bytes) : bytes)) return false;
    }
    // HEX files the reader must refuse or read with care.
    const std::string good = intelHex(fixtureCodeImage("SIM:ERASE", "malformed", 64));
    std::string badChecksum = good;
    badChecksum[badChecksum.find("\r\n") - 1] ^= 1;
    // 16 bytes from 0x3FFFF8: the record runs past the 4 MiB the reader holds.
    const std::uint8_t upper[2] = {0x00, 0x3F}, sixteen[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const std::string pastEnd = hexRecord(0x04, 0, upper, 2) + hexRecord(0x00, 0xFFF8, sixteen, 16) + ":00000001FF\r\n";
    const struct {
        const char* file;
        std::string text;
    } malformed[] = {
        {"bad-checksum.hex", badChecksum},
        {"past-4mib.hex", pastEnd},
        {"short-record.hex", ":10000000000102\r\n:00000001FF\r\n"},
        {"no-data.hex", ":020000040000FA\r\n:00000001FF\r\n"},
        // The first address record decides: segment 0x1000 (linear 0x0002 ignored), or linear
        // 0x0001 (segment 0x2000 ignored); the data at 0x10 lands at 0x10010 either way.
        {"mixed-02-04.hex", ":020000021000EC\r\n:020000040002F8\r\n:0400100001020304E2\r\n:00000001FF\r\n"},
        {"mixed-04-02.hex", ":020000040001F9\r\n:020000022000DC\r\n:0400100001020304E2\r\n:00000001FF\r\n"},
    };
    for (const auto& m : malformed)
        if (!write(bank / "malformed" / m.file, m.text)) return false;
    return true;
}

}  // namespace sim
