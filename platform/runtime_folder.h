#pragma once
// The per-user folder for lock files and local sockets.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/folder_handle.h"

namespace platform {

// env CORVANE_RUNTIME_DIR when set, else $XDG_RUNTIME_DIR/corvane, else /tmp/corvane-<uid>.
// Created with mode 0700 when missing. Throws std::runtime_error when the folder cannot be
// created, is not a real folder (a symbolic link is refused), belongs to another user or grants
// any access to group or others, when another user's link stands on the way to it, or when the
// folder above it lets other users rename what is in it (written to by others, without the
// sticky bit): another user could then take or fake our locks and sockets. Checked on every call
// (the way to it walked by descriptor), so a folder replaced behind our back is noticed.
std::filesystem::path runtimeFolder();
// The folder runtimeFolder() takes, neither made nor looked at.
std::filesystem::path runtimeFolderChosen();

// runtimeFolder() without the exception: false with the reason in *problem. For a program's
// start, which says the reason and ends instead of aborting.
bool checkRuntimeFolder(std::string* problem);

// The runtime folder, made and checked as runtimeFolder() does and opened once: what it holds is
// this user's alone, so it is reached with this process's own rights, whatever the station's
// reach (station_reach.h); so is the way to it, but nothing else of the folder it is made in.
// Invalid with errno and, in *why, "runtime folder <path>: " and what is wrong.
FolderHandle openRuntimeFolder(std::string* why = nullptr);

// What of the absolute, lexically normal `path` lies below the runtime folder runtimeFolder()
// takes ("" for the folder itself); none when it does not lie there.
std::optional<std::filesystem::path> belowRuntimeFolder(const std::filesystem::path& path);

}  // namespace platform
