#pragma once
// Runs a tool to the end with its output captured: an absolute path and an argument vector,
// never a shell, stdin from /dev/null or a file the caller gives, in the environment the caller
// gives.
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

struct CapturedRun {
    bool started = false;
    int exitCode = -1;   // its exit status, or 128 + the signal that ended it
    std::string output;  // stdout (and stderr too when merged)
    std::string errors;  // stderr; why it did not start
    bool ok() const { return started && exitCode == 0; }
};

struct CaptureOptions {
    // The whole environment of the tool ("NAME=value").
    std::vector<std::string> environment;
    // stderr goes into `output` in the order written.
    bool mergeErrors = false;
    // The tool's stdin: this descriptor (a file this program opened for it, which the tool may
    // name "/dev/fd/0"), else /dev/null.
    int stdinFd = -1;
};

CapturedRun runCaptured(const std::filesystem::path& program, const std::vector<std::string>& args,
                        const CaptureOptions& options);

// This process's environment without the variables whose names begin with `prefix`.
std::vector<std::string> environmentWithout(const std::string& prefix);

}  // namespace platform
