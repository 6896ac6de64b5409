#pragma once
// Who may use what a program makes in a folder that several users share: a program folder, a
// log folder, a simulated line's or the image folder, set up for the group of a line's users.
// What one member makes there, every member must go on writing (the next log line, the next
// counter), so a file or folder made in a folder that its group may write is given that group
// and may be read and written by it as by its owner: what any member could take anyway by
// replacing it. Others get no more than the maker's umask gave, and nothing is changed in a
// folder that its group may not write (a user's own folders, the runtime folder).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/folder_handle.h"

namespace platform {

// Shapes what was just made in the folder open as `folderFd`, open as `fd` (a regular file or a
// folder of this user): where that folder lets its group write, the folder's group, where this
// process may give it (a member of that group; a set-group-id folder gives it by itself), and
// then the owner's read and write (a folder: and search) for the group. Best effort: a group
// that cannot be given leaves the file as it was made.
void shareAsFolder(int fd, int folderFd);
// The same for the folder at `folder` (opened as FolderHandle::open opens it).
void shareAsFolder(int fd, const std::filesystem::path& folder);
// The same for what this process made at `made` (a file or folder, never a link followed), for
// the folder it is in.
void shareAsFolder(const std::filesystem::path& made);

// A file about to replace the file `name` of `folder` by a rename (open as `fd`) takes its mode
// (or `mode`) and, where this process may give it, its group (root keeps its owner too), so
// replacing a file never changes who may use it; a group that cannot be kept gives the group
// the file has instead no more than others have. When no regular file stands at `name` (a link
// or a FIFO there is not followed), the new file takes `mode`, or 0666 less the umask shaped by
// shareAsFolder. False when its mode could not be set.
bool keepWhoMayUse(int fd, const FolderHandle& folder, std::string_view name,
                   std::optional<mode_t> mode = std::nullopt);
// The same for the file at the path `replaced`.
bool keepWhoMayUse(int fd, const std::filesystem::path& replaced, std::optional<mode_t> mode = std::nullopt);

// The process's umask, read without changing it (umask() would race with other threads).
mode_t currentUmask();

// Opens `file` with `flags` (O_WRONLY or O_RDWR, with O_TRUNC or O_APPEND as wanted); a missing
// one is made with 0666 less the umask and shaped by shareAsFolder. -1 with errno when it cannot
// be opened or made. Never through a symbolic link, never onto anything but a regular file
// (FolderHandle::openFile).
int openSharedFile(const std::filesystem::path& file, int flags);

// Makes `folder` and the folders above it that are missing (as create_directories), each
// shaped by shareAsFolder for the folder it is made in (FolderHandle::make). True when `folder`
// is a folder at the end; `error` says why not.
bool makeSharedFolders(const std::filesystem::path& folder, std::error_code& error);

// A write that replaces a file goes through a temp file of its own beside it,
// ".<name>.tmp<pid>_<n>_<random>", made exclusively (0600) and locked from just after it is made
// until it has replaced the file: two writers never share a temp, and one that a dead writer
// left stands in no one's way.
//
// Writes `text` to such a temp in `folder`, syncs it, lets `beforeRename` shape it (who may use
// it; false stops the write) and renames it over `name`. First removes the temps of `name` left
// by dead writers (removeLeftTemps with `leftFor`). False with errno set (and *why, when given)
// when the file was not replaced; the temp is gone then. The rename is not synced (the caller
// syncs the folder).
using BeforeRename = std::function<bool(int fd, const FolderHandle& folder, const std::string& name)>;
bool replaceFile(const FolderHandle& folder, const std::string& name, std::string_view text,
                 const BeforeRename& beforeRename, std::chrono::seconds leftFor, std::string* why = nullptr);
// The same for the file at the path `target`, its folder opened as FolderHandle::open opens it.
bool replaceFile(const std::filesystem::path& target, std::string_view text, const BeforeRename& beforeRename,
                 std::chrono::seconds leftFor, std::string* why = nullptr);
// As replaceFile in `folder`, but the temp gets the name `name` only where nothing stands there
// (false with errno EEXIST then, what stands there left as it is): the file appears whole or not
// at all. A temp that cannot be made is refused as the file itself would be (FolderHandle::refusal).
bool createFile(const FolderHandle& folder, const std::string& name, std::string_view text,
                const BeforeRename& beforeRename, std::chrono::seconds leftFor, std::string* why = nullptr);
// Removes the temps of the file `fileName` of `folder` whose writers died: their lock can be
// taken. A writer takes its lock just after making its temp, so unless the caller keeps other
// writers of the file away (a lock of its own on it: `leftFor` zero), only a temp unchanged for
// `leftFor` is taken for left. Temps this user may not open (another user's) are left to their
// maker's next write.
void removeLeftTemps(const FolderHandle& folder, std::string_view fileName, std::chrono::seconds leftFor);
// For tests: called with each temp of replaceFile once written and synced, before it is shaped
// and renamed (a test may take it away: a disk that refuses the write). Empty: none.
void setReplaceObserver(std::function<void(const std::filesystem::path& temp)> observer);
// Whether `name` is the name of a temp of a file named `fileName`, as replaceFile makes them.
bool isTempOf(std::string_view name, std::string_view fileName);

}  // namespace platform
