#pragma once
// A folder reached by its path for the lock files kept in it: platform::FolderHandle's walk (no
// symbolic link followed that another user may have put on the way), answered as a descriptor
// the caller keeps.
#include <filesystem>
#include <string>

namespace platform {

struct ReachedFolder {
    int fd = -1;                  // a descriptor of the folder, the caller's to close
    std::filesystem::path real;   // its path with every link followed resolved
    // Not reached (fd -1): the errno, and ": " and what stood in the way: a name missing, one that
    // is no folder, or a symbolic link another user may have put there.
    int error = 0;
    std::string why;
};

// The folder `folder` names (relative to the current folder where it is relative; the current
// folder when empty).
ReachedFolder reachFolder(const std::filesystem::path& folder);

}  // namespace platform
