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

std::filesystem::path runtimeFolder() {
    std::filesystem::path folder = chosenFolder();
    while (folder.has_relative_path() && !folder.has_filename()) folder = folder.parent_path();

    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        if (errno != ENOENT) refuse(folder, failure("cannot create", errno, folder));
        // Only the last level needs the strict mode; the ones above are ordinary folders.
        std::error_code ec;
        std::filesystem::create_directories(folder.parent_path(), ec);
        if (ec) refuse(folder, failure("cannot create its parent", ec.value(), folder));
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) refuse(folder, failure("cannot create", errno, folder));
    }

    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) refuse(folder, failure("cannot inspect", errno, folder));
    if (!S_ISDIR(st.st_mode)) refuse(folder, "not a folder (symbolic links are not accepted)");
    if (st.st_uid != ::geteuid())
        refuse(folder, "owned by user " + std::to_string(st.st_uid) + ", not by this user (" +
                           std::to_string(::geteuid()) + ")");
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
        refuse(folder, std::string("mode ") + mode +
                           " lets group or others in; it must be 0700 (chmod 700 it or remove it)");
    }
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
