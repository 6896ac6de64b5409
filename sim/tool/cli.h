#pragma once
// What every corvane-sim command shares: the exit codes, how a failure and a wrong command
// line are said, number arguments, and the line the command works on.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/usb_line.h"

namespace simcli {

// Exit codes: 0 done, 1 the work failed, 2 the command line is wrong.
constexpr int kFailed = 1;
constexpr int kUsage = 2;

int fail(const std::string& message);
int usage(const std::string& command, const std::string& message);

// A number argument within [low, high], or the message naming the argument.
std::optional<std::uint64_t> number(const std::string& text, const std::string& what, std::uint64_t low,
                                    std::uint64_t high, std::string* message);

struct Cli {
    std::filesystem::path lineFolder;
    std::unique_ptr<sim::UsbLine> line;

    bool resolveFolder(std::string* error);
    bool openLine(std::string* error);
    // A device of the line, by name only: a name never reaches the file system otherwise.
    bool knownDevice(const std::string& name, std::string* error) const;
};

// fault NAME RULE | --bad CE:PLANE:BLOCK | --clear, and its help text.
int fault(Cli& cli, const std::vector<std::string>& args);
std::string faultHelp();

}  // namespace simcli
