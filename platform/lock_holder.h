#pragma once
// Who holds a lock, and what stands at a lock's path, as the system shows them: for a refusal
// that names its cause.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The process that holds the flock on `file` (as /proc/locks tells it); none when it is free,
// the file is missing or the holder is not visible from this process.
std::optional<pid_t> lockFileHolder(const std::filesystem::path& file);

// What a waiter sees of the holding of a lock file: the mark of the taking that holds it
// (platform::lockHoldingMark), which differs from one taking to the next, also within one
// process; for a holder that marks none, its process. Two looks that see the same holding see
// equal values.
struct LockHolding {
    std::optional<std::int64_t> mark;
    std::optional<pid_t> pid;  // looked for only where there is no mark
    bool known() const { return mark || pid; }
    bool operator==(const LockHolding&) const = default;
};
LockHolding lockFileHolding(const std::filesystem::path& file);

// A process that holds a mark keeping the line at `place` on `folder` (platform::holdFolderPlace
// and platform::keepingMark), when the system names it to this process (folder_marks.h).
std::optional<pid_t> folderPlaceHolder(const std::filesystem::path& folder, std::int64_t place);

// "pressline, process 4242 of user lkuser1 (uid 1001)": the program's name and its user where
// the system shows them ("process 4242" alone when it shows neither).
std::string describeProcess(pid_t pid);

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
