// Compiled into each program that may be given a capability, never into a library: the loader
// runs its .preinit_array before any library the program links has started. A program in the
// loader's secure mode (file capabilities, set-id) then keeps only the environment its users may
// give it, so no variable names code for the toolkit's, the graphics' or any other loader to
// take, and goes no further when a file of code mapped into it may be changed by another user
// than root: no such library's start-up code has run. Later, every library loaded by a path
// (the toolkit's plug-ins, the graphics drivers) is looked at the same way first: the program's
// own dlopen stands before the C library's.
#include <dlfcn.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/file_trust.h"

extern char** environ;

namespace {

std::string g_program = "program";

// What the suite's programs take from their environment (docs/real-line.md lists it).
bool allowed(const char* entry) {
    static const char* const kNames[] = {
        "HOME", "USER", "LOGNAME", "PATH", "TERM", "TZ", "TMPDIR", "LANG", "LANGUAGE", "DISPLAY", "XAUTHORITY",
        "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE", "QT_QPA_PLATFORM", "CORVANE_RUNTIME_DIR",
        "CORVANE_SIM_DIR", "CORVANE_LOCK_DIR", "CORVANE_DRIVE_ROOT", "CORVANE_WINDOW_TEXTS"};
    const char* equals = std::strchr(entry, '=');
    if (equals == nullptr) return false;
    const std::size_t length = std::size_t(equals - entry);
    if (length > 3 && std::strncmp(entry, "LC_", 3) == 0) return true;
    for (const char* name : kNames)
        if (std::strlen(name) == length && std::strncmp(entry, name, length) == 0) return true;
    return false;
}

// In place, in the array the loader handed the program, which the C library takes as the
// process's environment (its own start-up may not have run yet).
void keepAllowedEnvironment(char** environment) {
    char** kept = environment;
    for (char** at = environment; at != nullptr && *at != nullptr; ++at)
        if (allowed(*at)) *kept++ = *at;
    if (kept != nullptr) *kept = nullptr;
}

[[noreturn]] void refuse(const std::string& problem) {
    std::fprintf(stderr, "%s: did not start: %s\n", g_program.c_str(), problem.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

void checkPrivilegedLoad(int argc, char** argv, char** environment) {
    if (argc > 0 && argv[0] != nullptr) {
        const char* slash = std::strrchr(argv[0], '/');
        g_program = slash != nullptr ? slash + 1 : argv[0];
    }
    if (::getauxval(AT_SECURE) == 0) return;
    keepAllowedEnvironment(environment);
    if (environ != environment) keepAllowedEnvironment(environ);
    std::vector<std::string> files;
    if (!platform::trust::mappedCode(files))
        refuse("a program with privileges of its own looks at the files it runs first, and cannot (/proc/self/maps: " +
               std::string(std::strerror(errno)) + "): start it where /proc is mounted");
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string program = length > 0 ? std::string(self, std::size_t(length)) : std::string();
    if (const std::string problem = platform::trust::firstUntrusted(files, program); !problem.empty()) refuse(problem);
}

[[gnu::used, gnu::section(".preinit_array")]] void (*const kCheckPrivilegedLoad)(int, char**, char**) =
    checkPrivilegedLoad;

// A library named by a path that another user may change is not loaded; the program's own loader
// opens its checked libraries by their descriptor (/proc/self/fd/N), which is looked at itself.
bool mayLoad(const char* file) {
    if (file == nullptr || std::strchr(file, '/') == nullptr || ::getauxval(AT_SECURE) == 0) return true;
    constexpr const char kDescriptor[] = "/proc/self/fd/";
    if (std::strncmp(file, kDescriptor, sizeof kDescriptor - 1) == 0) {
        struct stat info {};
        return ::stat(file, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0 &&
               (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    }
    std::string problem;
    const int fd = platform::trust::openRootOnly(file, &problem);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    // The toolkit probes for files that need not be there (a plug-in built for this processor):
    // where nothing stands, nothing is refused, and nothing is said.
    struct stat there {};
    if (::lstat(file, &there) != 0 && (errno == ENOENT || errno == ENOTDIR)) return false;
    std::fprintf(stderr, "%s: refused to load %s: %s; %s\n", g_program.c_str(), file, problem.c_str(),
                 platform::trust::advice().c_str());
    return false;
}

}  // namespace

extern "C" [[gnu::visibility("default")]] void* dlopen(const char* file, int mode) noexcept {
    using Open = void* (*)(const char*, int);
    static const Open next = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "dlopen"));
    return mayLoad(file) ? next(file, mode) : nullptr;
}

extern "C" [[gnu::visibility("default")]] void* dlmopen(Lmid_t namespaceId, const char* file, int mode) noexcept {
    using Open = void* (*)(Lmid_t, const char*, int);
    static const Open next = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "dlmopen"));
    return mayLoad(file) ? next(namespaceId, file, mode) : nullptr;
}
