/*
 * Makes the path absolute, walks it with FolderHandle and returns a duplicate of the handle's
 * descriptor, leaving fd negative when a step fails.
 */
#include "platform/folder_walk.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/folder_handle.h"

namespace platform {

ReachedFolder reachFolder(const std::filesystem::path& folder) {
    ReachedFolder reached;
    std::error_code ec;
    const std::filesystem::path start =
        folder.empty() ? std::filesystem::current_path(ec) : std::filesystem::absolute(folder, ec);
    if (ec) {
        reached.error = ec.value();
        return reached;
    }
    std::string why;
    const FolderHandle handle = FolderHandle::open(start, &why);
    if (!handle) {
        reached.error = errno;
        reached.why = ": " + why;
        return reached;
    }
    // Closing the duplicate leaves the handle's own descriptor open, and close-on-exec keeps it
    // out of executed programs.
    reached.fd = ::fcntl(handle.fd(), F_DUPFD_CLOEXEC, 0);
    if (reached.fd < 0) reached.error = errno;
    // Filled in even when duplication failed, so callers must test fd.
    reached.real = handle.reached();
    return reached;
}

}  // namespace platform
