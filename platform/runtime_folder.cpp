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
#include "platform/path_form.h"

namespace platform {
namespace {

std::filesystem::path chosenFolder() {
    if (const char* env = std::getenv("CORVANE_RUNTIME_DIR"); env && *env)
        return std::filesystem::path(env);
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg)
        return std::filesystem::path(xdg) / "corvane";
    return std::filesystem::path("/tmp") / ("corvane-" + std::to_string(::geteuid()));
}

// Refused: errno `error` and, in *why, "runtime folder <folder>: " and `text`.
FolderHandle refuse(const std::filesystem::path& folder, int error, const std::string& text, std::string* why) {
    if (why) *why = "runtime folder " + folder.string() + ": " + text;
    errno = error;
    return {};
}

// Why a system call on the folder failed; a folder above it this user may not search is named.
std::string failure(const char* what, int error, const std::filesystem::path& folder) {
    const std::string unreachable = error == EACCES ? unreachableText(folder.parent_path()) : std::string();
    return std::string(what) + ": " + std::strerror(error) + (unreachable.empty() ? "" : "; " + unreachable);
}

}  // namespace

std::filesystem::path runtimeFolderChosen() { return chosenFolder(); }

FolderHandle openRuntimeFolder(std::string* why) {
    const std::filesystem::path folder = withoutTrailingSeparator(chosenFolder());
    const std::filesystem::path above = folder.has_parent_path() ? folder.parent_path() : std::filesystem::path(".");

    // The folders on the way are reached by descriptor, another user's link among them refused;
    // only the last level needs the strict mode, the ones above are ordinary folders that no
    // one else may write (whatever the umask), so that no one can put another in its place.
    std::string reason;
    FolderHandle parent = FolderHandle::walk(above, {.own = true}, &reason);
    if (!parent && errno == ENOENT)
        parent = FolderHandle::walk(above, {.make = true, .mode = 0755, .own = true}, &reason);
    if (!parent) {
        const int error = errno;
        if (error == EACCES) return refuse(folder, error, failure("cannot create its parent", error, folder), why);
        return refuse(folder, error, "cannot reach it: " + reason, why);
    }
    const std::string name = folder.filename().string();
    if (::mkdirat(parent.fd(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        const int error = errno;
        return refuse(folder, error, failure("cannot create", error, folder), why);
    }

    // Opened once, and what was opened is looked at.
    FolderHandle own = parent.child(name);
    own.m_reached = parent.reached() / name;
    struct stat st {};
    if (!own || ::fstat(own.fd(), &st) != 0) {
        const int error = errno;
        const auto there = parent.stat(name);
        if (!there) return refuse(folder, error, failure("cannot inspect", error, folder), why);
        if (!S_ISDIR(there->st_mode))
            return refuse(folder, ENOTDIR,
                          "it is " + describeFile(*there) +
                              ", where the runtime folder (a folder of this user's alone) goes: " +
                              (there->st_uid == ::geteuid() ? "remove it" : "have its owner or root remove it") +
                              ", or name another folder in CORVANE_RUNTIME_DIR",
                          why);
        return refuse(folder, error, failure("cannot open", error, folder), why);
    }
    if (st.st_uid != ::geteuid())
        return refuse(folder, EACCES,
                      "owned by user " + std::to_string(st.st_uid) + ", not by this user (" +
                          std::to_string(::geteuid()) + ")",
                      why);
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
        return refuse(folder, EACCES,
                      std::string("mode ") + mode +
                          " lets group or others in; it must be 0700 (chmod 700 it or remove it)",
                      why);
    }
    // Its locks and sockets are used by name: another user who may rename entries of the folder
    // above could put a folder of theirs in its place. The sticky bit (as /tmp has) keeps them
    // from renaming what is not theirs.
    if (struct stat over {}; ::fstat(parent.fd(), &over) != 0 || othersMayWrite(parent.fd(), true)) {
        return refuse(folder, EACCES,
                      "the folder above it, " + above.string() + ", is " + describeFile(over) +
                          ", in which other users may put a folder of theirs in its place: choose one "
                          "(CORVANE_RUNTIME_DIR) in a folder only this user may write, or in one with the sticky bit "
                          "that root or this user owns, as /tmp is",
                      why);
    }
    return own;
}

std::filesystem::path runtimeFolder() {
    std::string why;
    if (!openRuntimeFolder(&why)) throw std::runtime_error(why);
    return withoutTrailingSeparator(chosenFolder());
}

std::optional<std::filesystem::path> belowRuntimeFolder(const std::filesystem::path& path) {
    const std::filesystem::path runtime = normalAbsolute(chosenFolder());
    if (runtime.empty()) return std::nullopt;
    auto at = path.begin();
    for (const auto& part : runtime) {
        if (at == path.end() || *at != part) return std::nullopt;
        ++at;
    }
    std::filesystem::path below;
    for (; at != path.end(); ++at) below /= *at;
    return below;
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
