/*
 * Decides whether the process needs root-only code files, and finds the first code file that
 * breaks that rule. A told answer in one atomic overrides the kernel's AT_SECURE value, and the
 * check of libraries returns empty at once when the answer is no. The walk along a path and the
 * wording of problems come from the trust helpers.
 */
#include "platform/library_trust.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_trust.h"
#include "platform/program_folder.h"

namespace platform {
namespace {

// -1: the truth, 0 or 1: as a test told.
std::atomic<int> g_privileged{-1};

// The libraries a program may load by name from its folder.
std::vector<std::string> programFolderLibraries() {
    std::vector<std::string> libraries;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(programFolder(), ec))
        if (entry.path().extension() == ".so") libraries.push_back(entry.path().string());
    // Directory order is unspecified; sorting gives the check the same order on each run.
    std::sort(libraries.begin(), libraries.end());
    return libraries;
}

}  // namespace

bool runsPrivileged() {
    const int told = g_privileged.load();
    return told >= 0 ? told == 1 : ::getauxval(AT_SECURE) != 0;
}

void setRunsPrivileged(std::optional<bool> privileged) { g_privileged.store(privileged ? int(*privileged) : -1); }

int openTrustedFile(const std::filesystem::path& file, std::string* problem) {
    return trust::openRootOnly(file.string(), problem);
}

std::string untrustedFileProblem(const std::filesystem::path& file) {
    std::string problem;
    // The descriptor belongs to the caller, so it is closed here; 0 is a valid one, hence the >=
    // 0.
    if (const int fd = openTrustedFile(file, &problem); fd >= 0) ::close(fd);
    return problem;
}

std::string untrustedLibraryProblem() {
    if (!runsPrivileged()) return {};
    std::vector<std::string> files;
    if (!trust::mappedCode(files))
        return "a program with privileges of its own looks at the files it runs first, and cannot (/proc/self/maps: " +
               std::string(std::strerror(errno)) + "): start it where /proc is mounted";
    // Mapped files come first; a folder library already mapped is not added twice.
    for (const auto& library : programFolderLibraries())
        if (std::find(files.begin(), files.end(), library) == files.end()) files.push_back(library);
    return trust::firstUntrusted(files, programFile().string());
}

std::string untrustedLibraryAdvice() { return trust::advice(); }

}  // namespace platform
