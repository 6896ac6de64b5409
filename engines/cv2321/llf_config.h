#pragma once
// The LLF configuration of a CV2321 flash: the records of the two configuration files
// (FlashList\<ID>\Normal\LLFFlashConfig.txt and ...\8LC\LLFFlashConfig.txt), read into a
// configuration image of fixed byte positions that is later sent to the controller and written
// into the flash.
//
// A file is a header line, then one record a line (llf_layout.h). A record
// whose labels, values or closing label do not fit the layout is refused whole, and so is an
// 8LC record without its SLC byte; every matching record is read, the last good one wins.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "engines/cv2321/llf_layout.h"

namespace cv2321 {

// A configuration image: little-endian values at fixed byte positions. Reads and writes
// outside the image are ignored (reads give 0).
class TConfigImage {
public:
    explicit TConfigImage(std::size_t size = 0) : bytes_(size, 0) {}
    std::size_t size() const { return bytes_.size(); }
    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    void clear() { std::fill(bytes_.begin(), bytes_.end(), 0); }

    std::uint8_t u8(std::size_t at) const { return at < size() ? bytes_[at] : 0; }
    std::uint16_t u16(std::size_t at) const;
    std::uint32_t u32(std::size_t at) const;
    void set8(std::size_t at, std::uint8_t v);
    void set16(std::size_t at, std::uint16_t v);
    void set32(std::size_t at, std::uint32_t v);
    // The low `width` bytes of `value`.
    void setWidth(std::size_t at, std::size_t width, std::uint32_t value);

    bool operator==(const TConfigImage&) const = default;

private:
    std::vector<std::uint8_t> bytes_;
};

// Converts one value token; false when it does not convert. A text comes back as its
// characters packed little-endian (first character in the low byte).
bool parseValue(ValueForm form, std::string_view token, std::uint32_t& value);

struct TLlfParseResult {
    int matches = 0;               // good matching records
    int refused = 0;               // matching records refused whole
    std::string partNumber;        // of the last good record (at most 31 characters)
    std::vector<std::string> why;  // one line per refused record
};

// Reads a configuration file from `in` into `image` (cleared first, sized for `kind`): every
// record whose key is `flashIdText` followed by exactly `partName`.
TLlfParseResult parseLlfConfig(std::istream& in, ConfigKind kind, std::string_view flashIdText,
                               std::string_view partName, TConfigImage& image);

// The file choice: Normal first, the 8LC file only when the Normal file has no good record; a
// missing Normal file ends the search. The image of the kind that was searched is filled.
struct TLlfSelection {
    ConfigKind kind = ConfigKind::Normal;
    int matches = 0;
    bool normalFileFound = false;
    std::string partNumber;
    std::vector<std::string> why;
};
TLlfSelection selectLlfConfig(const std::filesystem::path& flashListFolder, std::string_view flashIdText,
                              std::string_view partName, TConfigImage& normal, TConfigImage& eightLc);

// The lower-case hexadecimal text of the first 12 bytes of the flash-ID table.
std::string flashIdText(const std::uint8_t* table);

}  // namespace cv2321
