#include "controller/code_image.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "platform/folder_handle.h"
#include "platform/path_resolver.h"

namespace {

std::nullopt_t refuse(std::string* error, const std::string& why) {
    if (error) *error = why;
    return std::nullopt;
}

bool endsWithNoCase(const std::string& text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), text.end() - std::ptrdiff_t(suffix.size()),
                      [](char want, char have) { return want == std::tolower(static_cast<unsigned char>(have)); });
}

int hexNibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One record's bytes after the colon; false for bad digits or an odd count.
bool recordBytes(std::string_view digits, std::vector<std::uint8_t>& out) {
    if (digits.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        int hi = hexNibble(digits[i]), lo = hexNibble(digits[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(std::uint8_t(hi << 4 | lo));
    }
    return true;
}

}  // namespace

std::optional<TCodeImage> parseIntelHex(std::string_view text, std::string* error) {
    std::vector<std::uint8_t> image;  // grows to the highest address written, 0xFF between
    std::size_t low = kMaxHexImage, high = 0;
    std::uint32_t base = 0;
    // The first address record fixes the file's mode: a file that used 02 records ignores 04
    // records, and the reverse.
    enum class Mode { None, Segment, Linear } mode = Mode::None;
    std::vector<std::uint8_t> rec;
    std::size_t lineNo = 0;
    bool ended = false;
    while (!text.empty() && !ended) {
        std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        ++lineNo;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (line.empty()) continue;
        const std::string where = "line " + std::to_string(lineNo);
        if (line[0] != ':') return refuse(error, where + ": no record mark");
        if (!recordBytes(line.substr(1), rec) || rec.size() < 5)
            return refuse(error, where + ": malformed record");
        const std::size_t count = rec[0];
        if (rec.size() != count + 5) return refuse(error, where + ": length disagrees with the record");
        std::uint8_t sum = 0;
        for (std::uint8_t b : rec) sum = std::uint8_t(sum + b);
        if (sum != 0) return refuse(error, where + ": checksum");
        const std::uint32_t offset = std::uint32_t(rec[1] << 8 | rec[2]);
        const std::uint8_t* data = rec.data() + 4;
        switch (rec[3]) {
        case 0x00: {
            const std::uint64_t at = std::uint64_t(base) + offset;
            if (at + count > kMaxHexImage) return refuse(error, where + ": address beyond the image");
            if (at + count > image.size()) image.resize(std::size_t(at + count), 0xFF);
            std::copy(data, data + count, image.begin() + std::ptrdiff_t(at));
            if (count) {
                low = std::min<std::size_t>(low, std::size_t(at));
                high = std::max<std::size_t>(high, std::size_t(at + count - 1));
            }
            break;
        }
        case 0x01: ended = true; break;
        case 0x02:
            if (count != 2) return refuse(error, where + ": segment record length");
            if (mode == Mode::Linear) break;
            mode = Mode::Segment;
            base = std::uint32_t(data[0] << 8 | data[1]) << 4;
            break;
        case 0x04:
            if (count != 2) return refuse(error, where + ": linear record length");
            if (mode == Mode::Segment) break;
            mode = Mode::Linear;
            base = std::uint32_t(data[0] << 8 | data[1]) << 16;
            break;
        case 0x03:
        case 0x05: break;  // start addresses: nothing to load
        default: return refuse(error, where + ": unknown record type");
        }
    }
    if (low > high || low == kMaxHexImage) return refuse(error, "no data record");
    // The image goes to the controller from address 0: everything below the lowest address
    // written stays 0xFF.
    image.resize(high + 1);
    return TCodeImage{std::move(image)};
}

std::optional<TCodeImage> loadCodeImage(const std::string& path, std::string* error) {
    const bool hex = endsWithNoCase(path, ".hex"), bin = endsWithNoCase(path, ".bin");
    if (!hex && !bin) return refuse(error, "neither a .hex nor a .bin file: " + path);
    // A code image's folder is named by the settings (directory.ini): read as every file a
    // setting names is, never through another user's link nor from a FIFO. A HEX text is about
    // 2.8 times its image; anything far larger is no code image.
    std::string why;
    const auto read = platform::readFileAt(platform::findPath(path), 4 * kMaxHexImage, &why, true);
    if (!read) return refuse(error, errno == EFBIG ? "file too large: " + path : "cannot read " + path + ": " + why);
    const std::string& bytes = *read;
    if (hex) return parseIntelHex(bytes, error);
    if (bytes.empty() || bytes.size() > kMaxHexImage) return refuse(error, "bad size: " + path);
    return TCodeImage{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

