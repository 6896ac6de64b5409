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
    std::string text;
    for (std::size_t i = 0; i < lines.size() && i < 2; ++i) text += (text.empty() ? "" : "; ") + lines[i];
    if (lines.size() > 2) text += "; and " + std::to_string(lines.size() - 2) + " more";
    if (text.empty()) text = r.describe("fsck.fat");
    return fail(finding, "fsck.fat finds " + text);
}

bool settleFatLabel(const std::string& target, bool* changed, std::string* error) {
    if (changed) *changed = false;
    const ToolResult check = runFileTool("fsck.fat", {"-n", target});
    if (!check.started) return fail(error, check.describe("fsck.fat"));
    bool rootOnly = false;
    for (const auto& line : findings(check.output + check.errors)) rootOnly = rootOnly || line.rfind(kLabelInRootOnly, 0) == 0;
    if (!rootOnly) return true;
    // mtools reads the label from the root directory, and writes it into both places.
    const ToolResult shown = runFileTool("mlabel", {"-s", "-i", target, "::"});
    const std::string prefix = "Volume label is ";
    const auto at = shown.output.find(prefix);
    if (!shown.ok() || at == std::string::npos) return fail(error, "the volume's label cannot be read (" + shown.describe("mlabel") + ")");
    std::string label = shown.output.substr(at + prefix.size());
    label = label.substr(0, label.find_first_of("\r\n"));
    while (!label.empty() && label.back() == ' ') label.pop_back();
    if (label.empty()) return true;
    const ToolResult set = runFileTool("mlabel", {"-i", target, "::" + label});
    if (!set.ok()) return fail(error, "the volume's label cannot be written (" + set.describe("mlabel") + ")");
    if (changed) *changed = true;
    return true;
}

}  // namespace mendline
