#pragma once
// The files the system-block search reads besides the device: the session's flash list, the
// code-bank file named by directory.ini and the code image in it (Intel HEX or raw).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TDeviceSession;
class TFlashListSelector;

namespace tessal {

// A code image as it goes to the controller: bytes from address 0.
struct TCodeImage {
    std::vector<std::uint8_t> bytes;
};

// Intel HEX records (data 00, extended segment 02, extended linear 04; end of file 01 stops the
// reading). Image = the lowest to the highest address written, 0xFF where nothing was written,
// at most kMaxHexImage bytes. Any malformed record (no ':', odd or bad digits, a length that
// disagrees with the record, a wrong checksum, an unknown type) or no data at all gives nothing
// and a reason.
constexpr std::size_t kMaxHexImage = 4u << 20;
std::optional<TCodeImage> parseIntelHex(std::string_view text, std::string* error = nullptr);

// ".hex" (any case) is read as Intel HEX, ".bin" as raw bytes; anything else, an unreadable file,
// an empty one or a raw file above kMaxHexImage gives nothing. `path` is a stored path
// (backslashes allowed), found through the path resolver.
std::optional<TCodeImage> loadCodeImage(const std::string& path, std::string* error = nullptr);

// The selector's folder when it names a directory, else the current directory; then the lists
// of the session's controller are loaded into the selector. True when a list matched.
bool loadFlashListFolder(TDeviceSession& session);

// The code-bank file name of the identified flash: the first of CODE_SWAP, 1PLANE_CODE_BANK and
// 2PLANE_CODE_BANK that is set in the flash's section of the session's directory.ini. Empty
// when there is none.
std::string codeBankFileName(TDeviceSession& session);

// Folder and file name joined as stored texts, with one backslash between them.
std::string joinStoredPath(std::string folder, const std::string& name);

// Hexadecimal text to a number: each digit weighs 16 to the power of the digits after it; no
// prefix. A text with anything but hex digits, an empty one or one above 8 digits gives nothing.
std::optional<std::uint32_t> parseHexText(std::string_view text);

}  // namespace tessal
