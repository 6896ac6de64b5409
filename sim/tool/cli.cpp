/*
 * Gives the commands their common ground: messages on stderr paired with an exit code,
 * range-checked numbers, and the steps from a folder to an open line. openLine first settles the
 * folder, then opens the line into the Cli object, and knownDevice relies on that line being open.
 */
#include "sim/tool/cli.h"

#include <exception>
#include <iostream>

#include "platform/folder_reach.h"
#include "sim/ini_file.h"
#include "sim/sim_line_registry.h"

namespace simcli {

int fail(const std::string& message) {
    std::cerr << "corvane-sim: " << message << "\n";
    return kFailed;
}

int usage(const std::string& command, const std::string& message) {
    std::cerr << "corvane-sim " << command << ": " << message << "\n"
              << "(corvane-sim help " << command << " shows how it is used)\n";
    return kUsage;
}

std::optional<std::uint64_t> number(const std::string& text, const std::string& what, std::uint64_t low,
                                    std::uint64_t high, std::string* message) {
    auto v = sim::parseUInt(text);
    if (v && *v >= low && *v <= high) return v;
    *message = what + " takes a number " + std::to_string(low) + "-" + std::to_string(high) + ", not '" + text + "'";
    return std::nullopt;
}

bool Cli::resolveFolder(std::string* error) {
    if (!lineFolder.empty()) return true;
    try {
        lineFolder = sim::defaultLineFolder();
        return true;
    } catch (const std::exception& e) {
        *error = e.what();
        return false;
    }
}

bool Cli::openLine(std::string* error) {
    if (!resolveFolder(error)) return false;
    // Reach is checked before opening, so a folder this user may not search is named as such and
    // not reported as a failed open.
    if (const std::string unreachable = platform::unreachableText(lineFolder); !unreachable.empty()) {
        *error = "simulated line " + lineFolder.string() + ": " + unreachable;
        return false;
    }
    line = sim::UsbLine::open(lineFolder, error);
    return line != nullptr;
}

bool Cli::knownDevice(const std::string& name, std::string* error) const {
    // The form of the name is checked before the lookup, so callers can build a device folder from
    // any name accepted here.
    if (!sim::UsbLine::validDeviceName(name)) {
        *error = "'" + name + "' is no device name (letters, digits, - and _; not a path)";
        return false;
    }
    if (!line->state().device(name)) {
        *error = "the line has no device " + name;
        return false;
    }
    return true;
}

}  // namespace simcli
