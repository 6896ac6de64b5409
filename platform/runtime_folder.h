#pragma once
// The per-user folder for lock files and local sockets.
#include <filesystem>
#include <string>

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

}  // namespace platform
