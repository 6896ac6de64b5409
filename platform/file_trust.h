#pragma once
// The look a program with privileges of its own (file capabilities, set-id) takes at a file of
// code: whether root alone may change it. The same code runs in two places: in the platform
// library (library_trust.h), and in the program itself before any library it links has started
// (platform/load/privileged_load.cpp), where it may call nothing of the suite's libraries: so it holds
// its own few words for who owns a file, and asks who besides root may change one of the inline
// file_writers.h.
#include <sys/stat.h>

#include <string>
#include <vector>

namespace platform::trust {

// Opens `file` (an absolute path) for reading when root alone may change it, as
// platform::openTrustedFile says; -1 and, in `problem`, what is wrong.
int openRootOnly(const std::string& file, std::string* problem);

// The files mapped into this process with code in them (/proc/self/maps), the program first;
// false when the system does not tell them.
bool mappedCode(std::vector<std::string>& files);

// "library /opt/corvane/lib/libx.so: <problem>; <advice>" for the first of `files` that another
// user may change (`program` is said as the program); empty when there is none.
std::string firstUntrusted(const std::vector<std::string>& files, const std::string& program);

// Why such a file is refused and what to do, said after the problem.
std::string advice();

// "a regular file of user root (uid 0), group corvane (gid 1005), mode 0775".
std::string describe(const struct stat& info);

}  // namespace platform::trust
