/*
 * Finds a code file in the code bank that belongs to the connected device and loads it.
 * readSessionCodeImage takes the model folder from the session, has readDirectoryEntry look up the
 * file name for the flash part, and passes the joined path to loadCodeImage. Each stage that fails
 * returns nothing and leaves its reason in the optional error text.
 */
#include "engines/production/code_bank.h"

#include <filesystem>

#include "base/utilities.h"
#include "config/directory_settings.h"
#include "controller/device_session.h"
#include "platform/ini_profile.h"
#include "platform/path_resolver.h"

namespace production {
namespace {

// The order must match DirectoryKey, whose values index this table directly: kErase is 4 and
// selects "ERASE".
constexpr const char* kKeys[] = {"CODE_SWAP",         "SORTING",           "SORTING_2",        "SORTING_3",
                                 "ERASE",             "LLF",               "FDM",              "VERIFY",
                                 "CONFIG_FILE",       "1PLANE_FLASH_LIST", "2PLANE_FLASH_LIST", "1PLANE_CODE_BANK",
                                 "2PLANE_CODE_BANK",  "SORT_RESULT"};

// Returning nullopt lets a caller store the reason and leave in one statement, whatever its
// optional holds.
std::nullopt_t refuse(std::string* error, const std::string& why) {
    if (error) *error = why;
    return std::nullopt;
}

}  // namespace

// Both -1 and 14 give the empty text, which readDirectoryEntry takes as an unknown key.
const char* directoryKeyName(std::int32_t index) {
    return index >= 0 && std::size_t(index) < std::size(kKeys) ? kKeys[index] : "";
}

std::string modelBankFolder(const TDeviceSession& session) {
    const TControllerIdentity* identity = session.getIdentity();
    if (!identity) return {};
    std::string folder = session.getCodeBankFolder();
    ensureTrailingBackslash(folder);
    std::string model = identity->getFlashListFolderName();
    ensureTrailingBackslash(model);
    return folder + model;
}

std::optional<std::string> readDirectoryEntry(const std::string& folder, const std::string& name, std::int32_t key,
                                              std::string* error) {
    const std::string keyName = directoryKeyName(key);
    if (keyName.empty()) return refuse(error, "no directory.ini key " + std::to_string(key));
    std::error_code ec;
    // An empty folder is refused before any path lookup, so it cannot end up meaning the current
    // folder.
    if (folder.empty() || !std::filesystem::is_directory(platform::findPath(folder), ec))
        return refuse(error, "no code-bank folder " + folder);
    TDirectoryIni ini;
    ini.setFolder(folder);
    ini.setName(name);
    if (!ini.open("")) return refuse(error, "no directory.ini in " + folder);
    std::string entry = ini.getAccessor().readString(ini.getName(), keyName, "");
    if (entry.empty()) return refuse(error, "directory.ini has no " + keyName + " for " + ini.getName());
    return entry;
}

std::optional<TCodeImage> readSessionCodeImage(const TDeviceSession& session, std::int32_t key, std::string* error,
                                               std::string* path) {
    const std::string folder = modelBankFolder(session);
    const TDirectoryLookup* lookup = session.getCodeBankLookup();
    if (folder.empty() || !lookup) return refuse(error, "the session is not identified");
    auto entry = readDirectoryEntry(folder, lookup->getName(), key, error);
    if (!entry) return std::nullopt;
    // Set before loading, so a caller can name the file even when the load fails. The folder
    // already ends in a backslash, hence the plain joining.
    if (path) *path = folder + *entry;
    return loadCodeImage(folder + *entry, error);
}

}  // namespace production
