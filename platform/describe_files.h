#pragma once
// Users, groups and files as messages say them: a name with its id, and what a file is, whose and
// its mode.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// A user's name and id: "lkuser1 (uid 1001)", or "uid 1001" when the name is unknown.
std::string describeUser(uid_t uid);

// A group's name, when the group database knows it.
std::optional<std::string> groupName(gid_t gid);

// A group's name and id: "corvane (gid 1005)", or "gid 1005" when the name is unknown.
std::string describeGroup(gid_t gid);

// Whose a file is and its mode, as stat tells them: "user root (uid 0), group corvane (gid 1005),
// mode 2770".
std::string describeOwnership(const struct stat& info);

// What a file is, whose (user and group) and its mode: "a folder of user root (uid 0), group
// corvane (gid 1005), mode 2770".
std::string describeOwnedFile(const struct stat& info);

// What stands at `path`, not followed: "a FIFO of user lkuser2 (uid 1002), mode 0600"; empty
// when nothing does.
std::string describeFileAt(const std::filesystem::path& path);
// The same of what `info` (an lstat's or an fstat's answer) describes.
std::string describeFile(const struct stat& info);

// The owner of what stands at `path`, not followed; none when nothing does.
std::optional<uid_t> fileOwnerAt(const std::filesystem::path& path);

}  // namespace platform
