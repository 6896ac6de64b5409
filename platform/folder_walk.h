#pragma once
// Reaching a folder by its path one name at a time, through descriptors, so that no symbolic link
// another user put on the way leads elsewhere: a link is followed only where it is this user's or
// root's (one in a folder another user may write may have been swapped in by that user at any
// moment; a link's owner is the one who made it, and no one else can change where it leads).
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace platform {

struct ReachedFolder {
    int fd = -1;                  // a path descriptor (O_PATH) of the folder, the caller's to close
    std::filesystem::path real;   // its path with every link followed resolved
    // Not reached (fd -1): the errno, and what stood in the way: a name missing, one that is no
    // folder, or a symbolic link of another user (": /srv/grp/line is a symbolic link of user
    // lkuser2 (uid 1002), which is not followed: only this user's and root's are; ...").
    int error = 0;
    std::string why;
};

// The folder `folder` names (relative to the current folder where it is relative).
ReachedFolder reachFolder(const std::filesystem::path& folder);

// Whether a symbolic link of `owner` is followed.
bool linkFollowed(uid_t owner);

}  // namespace platform
