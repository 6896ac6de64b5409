#pragma once
// Reading a sysfs tree as the USB topology and the serial-port listing do: attribute text,
// links resolved, folder listings and numbers; only their files use these.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::sysfs {

// An attribute's first line without its trailing blanks; empty when it cannot be read.
std::string readAttribute(const std::filesystem::path& file);
bool pathExists(const std::filesystem::path& p);
std::optional<std::filesystem::path> resolvedPath(const std::filesystem::path& p);
// The names in a folder, sorted; none when it cannot be read.
std::vector<std::string> directoryNames(const std::filesystem::path& dir);
// Decimal number text in full, or nullopt.
std::optional<int> parseNumber(const std::string& text, int base = 10);
// "Maker Product", or whichever of the two there is.
std::string joinName(const std::string& manufacturer, const std::string& product);

}  // namespace platform::sysfs
