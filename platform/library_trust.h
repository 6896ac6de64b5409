#pragma once
// What a program with privileges of its own (file capabilities, set-id) may load: only files
// that root alone may change, so that no other user can put code into it. The loader's secure
// mode drops $ORIGIN and LD_LIBRARY_PATH for such a program; this holds the rest: the card
// libraries and plug-ins it loads by name, and the libraries the loader mapped before it ran.
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// Whether the process runs in the loader's secure mode (AT_SECURE): started set-id or with file
// capabilities. setRunsPrivileged makes it answer as told (tests); nullopt restores the truth.
bool runsPrivileged();
void setRunsPrivileged(std::optional<bool> privileged);

// Opens `file` (an absolute path) for reading when root alone may change it: the file is a
// regular file (not a symbolic link) of root, not writable by its group or others, and so is
// every folder on its way up to / (a folder of root), except that a sticky folder of root may be
// writable by others, as they cannot replace root's entries there. The way is walked one
// descriptor at a time, each looked at through its descriptor, so nothing on it can be swapped
// between the look and the open. Answers the descriptor (close-on-exec), or -1 and in `problem`
// what is wrong ("it is writable by its group (a regular file of user root (uid 0), ...)",
// "the folder /opt on its way belongs to user lkuser1 (uid 1001), not root (...)").
int openTrustedFile(const std::filesystem::path& file, std::string* problem);

// The same look without keeping the descriptor: empty when root alone may change `file`.
std::string untrustedFileProblem(const std::filesystem::path& file);

// For a privileged process, the first file of code it runs that another user may change: the
// program itself and each library mapped into it (/proc/self/maps), then each library of its
// program folder (*.so), which it may load later: "library /opt/corvane/lib/libx.so: <problem>;
// <untrustedLibraryAdvice>". Empty when there is none, and always for an unprivileged process.
std::string untrustedLibraryProblem();

// Why such a file is refused and what to do, said after the problem.
std::string untrustedLibraryAdvice();

}  // namespace platform
