#pragma once
// Paths as the stored files and settings write them ("C:\corvane_port_map.cfg", "log\production")
// turned into paths of this machine.
//
//  - "X:\a\b", "x:/a/b", "X:a" -> driveRoot()/"x"/"a"/"b": one folder per drive letter, lower case.
//  - "\a\b" (rooted, no drive) -> the root of drive C, where the program folder of the
//    system lives.
//  - "a\b", "a/b" -> "a/b": relative paths stay relative, "\" and "/" both separate.
//  - "/a/b", "/a\b" -> "/a/b": a path of this machine keeps its root; "\" separates there too.
// Empty components ("a\\b", a trailing "\") are dropped. "." and ".." components are kept as they
// are: a caller that must keep a path inside a folder checks that itself.
#include <filesystem>
#include <string_view>

namespace platform {

// Folder that holds one folder per drive letter. Default: env CORVANE_DRIVE_ROOT when set and not
// empty, else programFolder()/"drives". setDriveRoot with an empty path restores the default.
void setDriveRoot(const std::filesystem::path& root);
std::filesystem::path driveRoot();

// The stored path as a path of this machine (rules above); no file-system access.
std::filesystem::path resolvePath(std::string_view stored);

// resolvePath, then every component that does not exist with this exact spelling is looked up
// case-insensitively (ASCII) in its folder; among several matches the first in byte order wins.
// From the first component that has no match on, the rest is kept as resolved, so a file that
// does not exist yet can be created at the answer.
std::filesystem::path findPath(std::string_view stored);

// findPath of a path a setting holds: a relative one is taken from the program folder (as every
// relative name of the programs is), never from whatever folder the process is in.
std::filesystem::path findFromProgramFolder(std::string_view stored);

}  // namespace platform
