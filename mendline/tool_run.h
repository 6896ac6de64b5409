#pragma once
// Runs one of the system's file-system tools (mtools, fsck.fat) with an argument vector, no
// shell, its output captured, in a fixed environment: no user configuration, UTF-8 names.
#include <string>
#include <vector>

#include "platform/captured_run.h"

namespace mendline {

struct ToolResult : platform::CapturedRun {
    // "<tool>: <first line of stderr>" for a message.
    std::string describe(const std::string& tool) const;
};

// `name` is looked up in /usr/bin, /bin, /usr/sbin and /sbin only. `stdinFd`: a file the tool
// reads as its stdin ("/dev/fd/0"), else /dev/null.
ToolResult runFileTool(const std::string& name, const std::vector<std::string>& args, int stdinFd = -1);

}  // namespace mendline
