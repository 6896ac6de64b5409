#pragma once
// SHA-256 of files, as lower-case hexadecimal text.
#include <filesystem>
#include <optional>
#include <string>

namespace mendline {

// Reads the whole file; nullopt (with *error) when it cannot be read. With `dropCache` the
// file's pages are written out and dropped first, so the bytes come from the disk and not
// from what this process just wrote.
std::optional<std::string> fileSha256(const std::filesystem::path& path, std::string* error,
                                      bool dropCache = false);

// Writes a file's data and its folder entry to the disk (fsync of both).
bool syncFileAndFolder(const std::filesystem::path& path, std::string* error);

// Writes out the entries of `root` and of every folder below it.
bool syncFolders(const std::filesystem::path& root, std::string* error);

}  // namespace mendline
