#include "platform/runtime_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/describe_files.h"
#include "platform/folder_handle.h"
#include "platform/folder_reach.h"

namespace platform {
namespace {

std::filesystem::path chosenFolder() {
    if (const char* env = std::getenv("CORVANE_RUNTIME_DIR"); env && *env)
        return std::filesystem::path(env);
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg)
        return std::filesystem::path(xdg) / "corvane";
    return std::filesystem::path("/tmp") / ("corvane-" + std::to_string(::geteuid()));
}

[[noreturn]] void refuse(const std::filesystem::path& folder, const std::string& why) {
    throw std::runtime_error("runtime folder " + folder.string() + ": " + why);
}

// Why a system call on the folder failed; a folder above it this user may not search is named.
std::string failure(const char* what, int error, const std::filesystem::path& folder) {
    const std::string unreachable = error == EACCES ? unreachableText(folder.parent_path()) : std::string();
    return std::string(what) + ": " + std::strerror(error) + (unreachable.empty() ? "" : "; " + unreachable);
}

}  // namespace

std::filesystem::path runtimeFolderChosen() { return chosenFolder(); }

std::filesystem::path runtimeFolder() {
    std::filesystem::path folder = chosenFolder();
    while (folder.has_relative_path() && !folder.has_filename()) folder = folder.parent_path();
    const std::filesystem::path above = folder.has_parent_path() ? folder.parent_path() : std::filesystem::path(".");

    // The folders on the way are reached by descriptor, another user's link among them refused;
    // only the last level needs the strict mode, the ones above are ordinary folders that no
    // one else may write (whatever the umask), so that no one can put another in its place.
    std::string why;
    FolderHandle parent = FolderHandle::open(above, &why);
    if (!parent && errno == ENOENT) parent = FolderHandle::make(above, &why, 0755);
    if (!parent) {
        const int error = errno;
        if (error == EACCES) refuse(folder, failure("cannot create its parent", error, folder));
        refuse(folder, "cannot reach it: " + why);
    }
    const std::string name = folder.filename().string();
    if (::mkdirat(parent.fd(), name.c_str(), 0700) != 0 && errno != EEXIST)
        refuse(folder, failure("cannot create", errno, folder));

    const auto st = parent.stat(name);
    if (!st) refuse(folder, failure("cannot inspect", errno, folder));
    if (!S_ISDIR(st->st_mode))
        refuse(folder, "it is " + describeFile(*st) + ", where the runtime folder (a folder of this user's alone) goes: " +
                           (st->st_uid == ::geteuid() ? "remove it" : "have its owner or root remove it") +
                           ", or name another folder in CORVANE_RUNTIME_DIR");
    if (st->st_uid != ::geteuid())
        refuse(folder, "owned by user " + std::to_string(st->st_uid) + ", not by this user (" +
                           std::to_string(::geteuid()) + ")");
    if ((st->st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st->st_mode & 0777));
        refuse(folder, std::string("mode ") + mode +
                           " lets group or others in; it must be 0700 (chmod 700 it or remove it)");
    }
    // Its locks and sockets are used by name: another user who may rename entries of the folder
    // above could put a folder of theirs in its place. The sticky bit (as /tmp has) keeps them
    // from renaming what is not theirs.
    struct stat over {};
    if (::fstat(parent.fd(), &over) == 0 && othersMayWrite(over) && !(over.st_mode & S_ISVTX))
        refuse(folder, "the folder above it, " + above.string() + ", is " + describeFile(over) +
                           ", in which other users may put a folder of theirs in its place: choose one "
                           "(CORVANE_RUNTIME_DIR) in a folder only this user may write, or in one with the sticky bit "
                           "as /tmp has");
    return folder;
}

bool checkRuntimeFolder(std::string* problem) {
    try {
        runtimeFolder();
        return true;
    } catch (const std::exception& e) {
        if (problem) *problem = e.what();
        return false;
    }
}

}  // namespace platform
