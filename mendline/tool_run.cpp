#include "mendline/tool_run.h"

#include <cstdlib>

#include <unistd.h>

namespace mendline {

std::string ToolResult::describe(const std::string& tool) const {
    if (!started) return tool + " cannot be started: " + errors;
    const auto end = errors.find('\n');
    std::string first = errors.substr(0, end);
    if (first.empty()) first = "exit code " + std::to_string(exitCode);
    return tool + ": " + first;
}

ToolResult runFileTool(const std::string& name, const std::vector<std::string>& args, int stdinFd) {
    ToolResult result;
    std::string program;
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        if (::access((dir + name).c_str(), X_OK) == 0) {
            program = dir + name;
            break;
        }
    }
    if (program.empty()) {
        result.errors = name + " is not installed";
        return result;
    }
    // A fixed environment: the tools read no user configuration, see names as UTF-8 and keep 8.3
    // names and labels in code page 850 (which the volume's own reader decodes, and which no
    // system-wide configuration overrides), and take local time as this program does.
    platform::CaptureOptions options;
    options.stdinFd = stdinFd;
    options.environment = {"MTOOLSRC=/dev/null", "MTOOLS_SKIP_CHECK=1", "MTOOLS_LOWER_CASE=0", "DEFAULT_CODEPAGE=850",
                           "LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin"};
    if (const char* zone = std::getenv("TZ")) options.environment.push_back(std::string("TZ=") + zone);
    static_cast<platform::CapturedRun&>(result) = platform::runCaptured(program, args, options);
    return result;
}

}  // namespace mendline
