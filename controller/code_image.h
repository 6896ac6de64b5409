#pragma once
// Controller code images as they lie in a code-bank folder: Intel HEX (".hex") or raw (".bin").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A code image as it goes to the controller: bytes from address 0.
struct TCodeImage {
    std::vector<std::uint8_t> bytes;
};

// Intel HEX records (data 00, extended segment 02, extended linear 04; end of file 01 stops the
// reading). The first 02 or 04 record sets the file's addressing: records of the other kind are
// then ignored. Image = address 0 to the highest address written, 0xFF where nothing was written,
// at most kMaxHexImage bytes. Any malformed record (no ':', odd or bad digits, a length that
// disagrees with the record, a wrong checksum, an unknown type), a record past kMaxHexImage or
// no data at all gives nothing and a reason.
constexpr std::size_t kMaxHexImage = 4u << 20;
std::optional<TCodeImage> parseIntelHex(std::string_view text, std::string* error = nullptr);

// A path ending in ".hex" (any case) is read as Intel HEX, one ending in ".bin" as raw bytes;
// anything else, an unreadable file, an empty one or a raw file above kMaxHexImage gives
// nothing. `path` is a stored path (backslashes allowed), found through the path resolver.
std::optional<TCodeImage> loadCodeImage(const std::string& path, std::string* error = nullptr);
