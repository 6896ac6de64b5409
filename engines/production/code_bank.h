#pragma once
// The phases' code banks: the keys of directory.ini, the entry of the session's flash part, the
// path of a code-bank file (code-bank folder, model folder, entry) and the code image in it.
#include <cstdint>
#include <optional>
#include <string>

#include "controller/code_image.h"

class TDeviceSession;

namespace production {

enum DirectoryKey : std::int32_t {
    kCodeSwap = 0,
    kSorting,
    kSorting2,
    kSorting3,
    kErase,
    kLlf,
    kFdm,
    kVerify,
    kConfigFile,
    kOnePlaneFlashList,
    kTwoPlaneFlashList,
    kOnePlaneCodeBank,
    kTwoPlaneCodeBank,
    kSortResult,
};

// "CODE_SWAP" ... "SORT_RESULT"; the empty text for an index outside the table.
const char* directoryKeyName(std::int32_t index);

// The session's model folder below its code-bank folder (folder\model\), with a trailing
// backslash; empty when the session has no identity.
std::string modelBankFolder(const TDeviceSession& session);

// The entry of the key in the section `name` of directory.ini in `folder`. Nothing (and a
// reason) when the folder or the file is missing, the key is outside the table or the entry is
// empty: the phases never fall back to the current folder.
std::optional<std::string> readDirectoryEntry(const std::string& folder, const std::string& name, std::int32_t key,
                                              std::string* error = nullptr);

// The code image the session's directory.ini names under the key for its flash part; `path`
// gets the file's path once the entry is known.
std::optional<TCodeImage> readSessionCodeImage(const TDeviceSession& session, std::int32_t key,
                                               std::string* error = nullptr, std::string* path = nullptr);

}  // namespace production
