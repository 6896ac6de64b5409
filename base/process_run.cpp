/*
 * Three entry points split their text into arguments and pass them to start(), which finds the
 * program's path, starts it hidden and reports only whether it started, not how it ended.
 */
#include "base/process_run.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/path_resolver.h"
#include "platform/process_start.h"
#include "platform/program_folder.h"

namespace {

std::filesystem::path programPath(std::string_view program) {
    std::filesystem::path path = platform::resolvePath(program);
    // An empty path counts as relative, so without this return it would become the program folder
    // itself and start() would not see the failure.
    if (path.empty()) return path;
    if (path.is_relative()) path = platform::programFolder() / path;
    return platform::findPath(path.string());
}

bool start(std::string_view program, std::vector<std::string> args, bool wait,
           std::optional<std::chrono::milliseconds> timeout) {
    const std::filesystem::path path = programPath(program);
    if (path.empty()) return false;
    platform::ProcessOptions options;
    options.wait = wait;
    options.timeout = timeout;
    options.hidden = true;
    return platform::startProcess(path, args, options).started;
}

std::vector<std::string> splitArguments(const char* text) {
    return text ? platform::splitCommandLine(text) : std::vector<std::string>();
}

}  // namespace

bool runAndWaitHidden(const char* program, const char* parameters, std::uint32_t timeoutMs) {
    if (!program) return false;
    // A timeoutMs of 0 is passed on as a zero time-out, not as no limit.
    return start(program, splitArguments(parameters), true, std::chrono::milliseconds(timeoutMs));
}

bool runAndWait(const char* program, const char* arguments) {
    if (!program) return false;
    return start(program, splitArguments(arguments), true, std::nullopt);
}

bool runHidden(const char* commandLine) {
    std::vector<std::string> words = splitArguments(commandLine);
    if (words.empty() || words.front().empty()) return false;
    // Copied before the erase, which shifts the remaining words into the front slot.
    const std::string program = words.front();
    words.erase(words.begin());
    return start(program, std::move(words), false, std::nullopt);
}
