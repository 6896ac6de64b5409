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

// What to say of `path` (a folder, or a file) that an open through FolderHandle refused with
// `error` and `why`: where that is only this user's rights (EACCES), the folder on the way it may
// not search, or `path` itself that it may not read, whose it is and what to do; else `why`.
std::string refusalOf(const std::filesystem::path& path, int error, const std::string& why);

// Why this process may not open the folder `folder` as FolderHandle::open opens it, said as
// refusalOf says; empty when it opens, or when nothing (or no folder) stands there.
std::string folderRefusal(const std::filesystem::path& folder);

}  // namespace platform
