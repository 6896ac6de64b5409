#include "mendline/fat_check.h"

#include <sstream>
#include <vector>

#include "mendline/failure.h"
#include "mendline/tool_run.h"

namespace mendline {

namespace {

constexpr const char* kLabelInRootOnly = "There is no label in boot sector, but there is volume label";

// What fsck.fat said beyond its banner, its summary and the notes of a dry run.
std::vector<std::string> findings(const std::string& output) {
    std::vector<std::string> out;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const bool noise = line.empty() || line.rfind("fsck.fat ", 0) == 0 || line == "Leaving filesystem unchanged." ||
                           (line.find(" files, ") != std::string::npos && line.ends_with(" clusters"));
        if (!noise) out.push_back(line);
    }
    return out;
}

// Findings that leave every file whole: how the label is kept, a volume not cleanly unmounted, a
// free count or a backup boot sector out of date, clusters no file holds.
bool harmless(const std::string& head) {
    for (const char* prefix : {kLabelInRootOnly, "Dirty bit is set", "Free cluster summary wrong", "Reclaimed ",
                               "There are differences between boot sector and its backup", "This is mostly harmless"})
        if (head.rfind(prefix, 0) == 0) return true;
    return false;
}

// fsck.fat's findings as lines of their own: a path with the first thing said of it, or a finding
// of the volume; harmless ones left out.
std::vector<std::string> fileFindings(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    bool skipping = false, detailed = false;
    for (const auto& line : lines) {
        if (line.front() == ' ' || line.front() == '\t') {
            if (skipping || detailed || out.empty()) continue;
            out.back() += ": " + line.substr(line.find_first_not_of(" \t"));
            detailed = true;
            continue;
        }
        skipping = harmless(line);
        detailed = false;
        if (!skipping) out.push_back(line);
    }
    return out;
}

bool onlyLabelInRoot(const std::vector<std::string>& lines) {
    for (const auto& line : lines)
        if (line.rfind(kLabelInRootOnly, 0) != 0 && line.find("Auto-copying volume label") == std::string::npos)
            return false;
    return true;
}

}  // namespace

bool checkFatStructure(const std::string& target, StructureCheck mode, std::string* finding) {
    const ToolResult r = runFileTool("fsck.fat", {"-n", target});
    if (!r.started) return fail(finding, r.describe("fsck.fat"));
    if (r.exitCode == 0) return true;
    const auto lines = findings(r.output + r.errors);
    if (r.exitCode == 1 && mode == StructureCheck::Sound && !lines.empty() && onlyLabelInRoot(lines)) return true;
    if (mode == StructureCheck::Files && r.exitCode == 1) {
        const auto found = fileFindings(lines);
        if (found.empty()) return true;
        std::string text;
        for (const auto& f : found) text += (text.empty() ? "" : "\n") + f;
        return fail(finding, text);
    }
    std::string text;
    for (std::size_t i = 0; i < lines.size() && i < 2; ++i) text += (text.empty() ? "" : "; ") + lines[i];
    if (lines.size() > 2) text += "; and " + std::to_string(lines.size() - 2) + " more";
    if (text.empty()) text = r.describe("fsck.fat");
    return fail(finding, "fsck.fat finds " + text);
}

std::optional<std::string> readFatLabel(const std::string& target, std::string* error) {
    const ToolResult shown = runFileTool("mlabel", {"-s", "-i", target, "::"});
    if (!shown.ok()) {
        fail(error, "the volume's label cannot be read (" + shown.describe("mlabel") + ")");
        return std::nullopt;
    }
    if (shown.output.find("Volume has no label") != std::string::npos) return std::string();
    const std::string prefix = "Volume label is ";
    const auto at = shown.output.find(prefix);
    if (at == std::string::npos) {
        fail(error, "the volume's label cannot be read (mlabel said " + shown.output + ")");
        return std::nullopt;
    }
    std::string label = shown.output.substr(at + prefix.size());
    label = label.substr(0, label.find_first_of("\r\n"));
    // A label with small letters is shown with its 8.3 form beside it.
    if (const auto abbr = label.find(" (abbr="); abbr != std::string::npos) label.resize(abbr);
    while (!label.empty() && label.back() == ' ') label.pop_back();
    return label;
}

bool settleFatLabel(const std::string& target, const std::optional<std::string>& wanted, bool* changed,
                    std::string* error) {
    if (changed) *changed = false;
    auto root = readFatLabel(target, error);
    if (!root) return false;
    // The label the boot sector holds, as minfo shows it ("NO NAME" stands for none).
    const ToolResult info = runFileTool("minfo", {"-i", target, "::"});
    if (!info.ok()) return fail(error, "the volume's boot sector cannot be read (" + info.describe("minfo") + ")");
    std::string boot;
    if (const auto at = info.output.find("disk label=\""); at != std::string::npos) {
        boot = info.output.substr(at + 12, 11);
        while (!boot.empty() && boot.back() == ' ') boot.pop_back();
        if (boot == "NO NAME") boot.clear();
    }
    const std::string label = wanted ? *wanted : *root;
    if (*root == label && boot == label) return true;
    // mtools writes a label into both places; -c takes it away from both.
    const ToolResult set = label.empty() ? runFileTool("mlabel", {"-c", "-i", target, "::"})
                                         : runFileTool("mlabel", {"-i", target, "::" + label});
    if (!set.ok()) return fail(error, "the volume's label cannot be written (" + set.describe("mlabel") + ")");
    if (changed) *changed = true;
    return true;
}

}  // namespace mendline
