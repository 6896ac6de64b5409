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

// Exit codes: 0 done, 1 the work failed, 2 the command line is wrong; 3 a program holds the line
// (held); 4 this user may not open the device's files (check, dump, export, fault) or change the
// line's (plug, unplug).
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kHeld = 3;
constexpr int kNotOpened = 4;

int fail(const std::string& message);
int usage(const std::string& command, const std::string& message);

// A number argument within [low, high], or the message naming the argument.
std::optional<std::uint64_t> number(const std::string& text, const std::string& what, std::uint64_t low,
                                    std::uint64_t high, std::string* message);

struct Cli {
    std::filesystem::path lineFolder;
    std::unique_ptr<sim::UsbLine> line;

    bool resolveFolder(std::string* error);
    // The line, or why not: behind a folder this user may not search, that folder and what to do.
    bool openLine(std::string* error);
    // A device of the line, by name only: a name never reaches the file system otherwise.
    bool knownDevice(const std::string& name, std::string* error) const;
};

// fault NAME RULE | --bad CE:PLANE:BLOCK | --clear, and its help text.
int fault(Cli& cli, const std::vector<std::string>& args);
std::string faultHelp();

}  // namespace simcli
