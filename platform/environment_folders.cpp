/*
 * Rewrites the relative values among a fixed set of environment variables as absolute paths, so
 * that later reads and child processes find the same place. The first value that cannot be
 * resolved ends the call with a message.
 */
#include "platform/environment_folders.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace platform {

bool anchorEnvironmentFolders(const char* program) {
    static const char* const kNames[] = {"CORVANE_SIM_DIR",  "CORVANE_DRIVE_ROOT", "CORVANE_RUNTIME_DIR",
                                         "CORVANE_LOCK_DIR", "XDG_RUNTIME_DIR",    "CORVANE_WINDOW_TEXTS"};
    std::string here;
    for (const char* name : kNames) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0' || *value == '/') continue;
        // The folder is asked for once, at the first relative value, so a start without one does
        // not depend on getcwd. Started in /srv/a, "../run" becomes "/srv/run"; the ".." is
        // removed as text, without looking at links.
        if (here.empty()) {
            char* folder = ::getcwd(nullptr, 0);
            if (folder == nullptr) {
                std::fprintf(stderr,
                             "%s: did not start: %s=%s is a relative path, and the folder this program was started in "
                             "cannot be named (%s): give %s a whole path\n",
                             program, name, value, std::strerror(errno), name);
                return false;
            }
            here = folder;
            std::free(folder);
        }
        ::setenv(name, (std::filesystem::path(here) / value).lexically_normal().c_str(), 1);
    }
    return true;
}

}  // namespace platform
