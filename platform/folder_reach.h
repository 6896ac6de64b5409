#pragma once
// Why this user cannot reach a path: the folder on its way that it may not search, and what to
// do about it, so that a refusal names the folder instead of failing on the path below it.
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The first folder on the way to `path` (`path` itself included) that this user may not search;
// none when it may search every one of them, or when the way ends at something missing first.
// A relative path is taken from the current folder.
std::optional<std::filesystem::path> unsearchableFolder(const std::filesystem::path& path);

// What to do about a folder this user may not use: when the user joined the folder's group after
// it logged in (the group database lists it, this process is without the group), a new login;
// otherwise to ask root (a folder its group may use) or the folder's owner for access.
std::string folderAccessAdvice(const std::filesystem::path& folder);

// "this user may not search the folder /srv/grp (a folder of user root (uid 0), mode 2770, group
// corvane): <folderAccessAdvice>"; empty when nothing on the way to `path` stops this user.
std::string unreachableText(const std::filesystem::path& path);

}  // namespace platform
