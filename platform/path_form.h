#pragma once
// The form a path is taken in where its text is compared or its last name taken: "a/b/" names
// the folder "a/b", whose last name is "b".
#include <filesystem>
#include <system_error>

namespace platform {

// `path` without the separators at its end; "/" stays.
inline std::filesystem::path withoutTrailingSeparator(std::filesystem::path path) {
    while (path.has_relative_path() && !path.has_filename()) path = path.parent_path();
    return path;
}

// `path` made absolute (from the current folder) and lexically normal, without the separator at
// its end; empty when the current folder cannot be told.
inline std::filesystem::path normalAbsolute(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return ec ? std::filesystem::path() : withoutTrailingSeparator(absolute.lexically_normal());
}

}  // namespace platform
