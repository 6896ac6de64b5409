/*
 * Finds the code image the search loads into the controller. The session's flash lists are loaded
 * for its controller id, the code bank's file name comes from the identified flash's section, and
 * the name is then joined to its folder. A missing part ends in false or an empty text, so callers
 * test the result before the next step.
 */
#include "libs/tessal/code_files.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include "base/utilities.h"
#include "config/directory_settings.h"
#include "controller/device_session.h"
#include "platform/path_resolver.h"

namespace tessal {
namespace {

int hexNibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool loadFlashListFolder(TDeviceSession& session) {
    TFlashListSelector* selector = session.getFlashListSelector();
    TControllerIdentity* identity = session.getIdentity();
    if (!selector || !identity) return false;
    // The selector takes the current directory itself when its folder is no directory.
    return selector->scanFolder(identity->getControllerId());
}

std::string codeBankFileName(TDeviceSession& session) {
    TDirectoryLookup* lookup = session.getCodeBankLookup();
    if (!lookup || !lookup->lookup()) return {};
    const TAccessIni& ini = lookup->getDirectoryIni()->getAccessor();
    // A missing key reads as the empty default, so it falls through to the next key just like one
    // set to nothing.
    for (const char* key : {"CODE_SWAP", "1PLANE_CODE_BANK", "2PLANE_CODE_BANK"}) {
        std::string name = ini.readString(lookup->getName(), key, "");
        if (!name.empty()) return name;
    }
    return {};
}

std::string joinStoredPath(std::string folder, const std::string& name) {
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
    return folder + name;
}

std::optional<std::uint32_t> parseHexText(std::string_view text) {
    // Eight digits fill 32 bits exactly, so the shift below loses no digit. Leading zeros count
    // toward the eight.
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        int digit = hexNibble(c);
        if (digit < 0) return std::nullopt;
        value = value << 4 | std::uint32_t(digit);
    }
    return value;
}

}  // namespace tessal
