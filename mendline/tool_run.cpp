#include "mendline/tool_run.h"

#include <unistd.h>

namespace mendline {

std::string ToolResult::describe(const std::string& tool) const {
    if (!started) return tool + " cannot be started: " + errors;
    const auto end = errors.find('\n');
    std::string first = errors.substr(0, end);
    if (first.empty()) first = "exit code " + std::to_string(exitCode);
    return tool + ": " + first;
}

ToolResult runFileTool(const std::string& name, const std::vector<std::string>& args) {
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
    // A fixed environment: the tools read no user configuration and see names as UTF-8.
    platform::CaptureOptions options;
    options.environment = {"MTOOLSRC=/dev/null", "MTOOLS_SKIP_CHECK=1", "MTOOLS_LOWER_CASE=0", "LC_ALL=C.UTF-8",
                           "PATH=/usr/bin:/bin"};
    static_cast<platform::CapturedRun&>(result) = platform::runCaptured(program, args, options);
    return result;
}

}  // namespace mendline
