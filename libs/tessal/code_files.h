#pragma once
// The files the system-block search reads besides the device: the session's flash list, the
// code-bank file named by directory.ini and the code image in it (Intel HEX or raw).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/code_image.h"

class TDeviceSession;
class TFlashListSelector;

namespace tessal {

// The code images are the controller module's.
using ::kMaxHexImage;
using ::loadCodeImage;
using ::parseIntelHex;
using ::TCodeImage;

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
