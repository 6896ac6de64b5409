#pragma once
// The folder the running program lives in: where its libraries and data files are.
#include <filesystem>

namespace platform {

// Folder of the running executable (from /proc/self/exe), without a trailing slash,
// or the folder set with setProgramFolder. Thread-safe.
std::filesystem::path programFolder();

// Full path of the running executable, as the kernel reports it.
std::filesystem::path programFile();

// Makes programFolder() answer `folder` (tests point it at a temp folder);
// an empty path restores the real one.
void setProgramFolder(const std::filesystem::path& folder);

}  // namespace platform
