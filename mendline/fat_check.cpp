#include "mendline/fat_check.h"

#include <cstring>
#include <sstream>
#include <vector>

#include "mendline/failure.h"
#include "mendline/fat_tree.h"
#include "mendline/tool_run.h"

namespace mendline {

namespace {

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

// One thing fsck.fat says: its head lines (a path, or two joined by "  and"), then the lines it
// indents below them (what is wrong, then what a repair would do).
struct Said {
    std::vector<std::string> heads, details;
};

constexpr const char* kBoth = "  and";

std::vector<Said> grouped(const std::vector<std::string>& lines) {
    std::vector<Said> out;
    for (const auto& line : lines) {
        if (line.front() == ' ' || line.front() == '\t') {
            if (!out.empty()) out.back().details.push_back(line.substr(line.find_first_not_of(" \t")));
            continue;
        }
        const bool joined = !out.empty() && out.back().details.empty() && out.back().heads.back().ends_with(kBoth);
        if (joined) out.back().heads.push_back(line);
        else out.push_back({{line}, {}});
    }
    return out;
}

// How the volume's label is kept: in one place only, differently in the two, or in a form fsck.fat
// takes for not valid (a leading blank, small letters, a character of the code page). No file is
// touched by it, and the label comes back as the drive held it.
bool aboutTheLabel(const std::string& head) {
    for (const char* prefix : {"Label '", "Label in boot sector ", "Volume label '", "There is no label in boot sector"})
        if (head.rfind(prefix, 0) == 0) return true;
    return false;
}

// Findings that leave every file whole: a volume not cleanly unmounted, a free count or a backup
// boot sector out of date, clusters no file holds.
bool harmless(const std::string& head) {
    for (const char* prefix : {"Dirty bit is set", "Free cluster summary wrong", "Reclaimed ",
                               "There are differences between boot sector and its backup", "This is mostly harmless"})
        if (head.rfind(prefix, 0) == 0) return true;
    return aboutTheLabel(head);
}

std::string withoutFullStop(std::string text) {
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

bool checkFatStructure(const std::string& target, StructureCheck mode, std::string* finding) {
    (void)mode;  // both modes take how the label is kept for no finding
    const ToolResult r = runFileTool("fsck.fat", {"-n", target});
    if (!r.started) return fail(finding, r.describe("fsck.fat"));
    if (r.exitCode == 0) return true;
    std::vector<std::string> lines;
    for (const auto& said : grouped(findings(r.output + r.errors))) {
        if (aboutTheLabel(said.heads.front())) continue;
        lines.insert(lines.end(), said.heads.begin(), said.heads.end());
        for (const auto& d : said.details) lines.push_back("  " + d);
    }
    if (r.exitCode == 1 && lines.empty()) return true;
    std::string text;
    for (std::size_t i = 0; i < lines.size() && i < 2; ++i) text += (text.empty() ? "" : "; ") + lines[i];
    if (lines.size() > 2) text += "; and " + std::to_string(lines.size() - 2) + " more";
    if (text.empty()) text = r.describe("fsck.fat");
    return fail(finding, "fsck.fat finds " + text);
}

bool findFatDamage(const std::string& target, std::vector<FatFinding>& found, std::string* error) {
    found.clear();
    const ToolResult r = runFileTool("fsck.fat", {"-n", target});
    if (!r.started) return fail(error, r.describe("fsck.fat"));
    if (r.exitCode == 0) return true;
    for (const auto& said : grouped(findings(r.output + r.errors))) {
        if (harmless(said.heads.front())) continue;
        FatFinding f;
        for (std::string head : said.heads) {
            if (head.ends_with(kBoth)) head.resize(head.size() - std::strlen(kBoth));
            while (!head.empty() && head.back() == ' ') head.pop_back();
            if (head.front() == '/') f.paths.push_back(head.substr(1));
        }
        // A path is said with what is wrong with it; a finding of the volume is its own line.
        if (f.paths.size() == said.heads.size() && !said.details.empty()) {
            f.text = withoutFullStop(said.details.front());
        } else {
            f.paths.clear();
            for (const auto& head : said.heads) f.text += (f.text.empty() ? "" : " ") + withoutFullStop(head);
            if (!said.details.empty()) f.text += ": " + withoutFullStop(said.details.front());
        }
        found.push_back(std::move(f));
    }
    // fsck.fat gave up on the volume without saying why in a line of its own.
    if (found.empty() && r.exitCode != 1) found.push_back({{}, r.describe("fsck.fat")});
    return true;
}

namespace {

// The 8.3 form mlabel shows beside a label that has a long one ("(abbr=A~B~C;D~1~ )"); empty: none.
std::string shortLabel(const std::string& target) {
    const ToolResult shown = runFileTool("mlabel", {"-s", "-i", target, "::"});
    const auto at = shown.output.find(" (abbr=");
    if (!shown.ok() || at == std::string::npos) return {};
    std::string abbr = shown.output.substr(at + 7, shown.output.find(')', at) - at - 7);
    while (!abbr.empty() && abbr.back() == ' ') abbr.pop_back();
    return abbr;
}

}  // namespace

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
        // Its bytes as the boot sector holds them, in the code page.
        boot = codePageText(info.output.substr(at + 12, 11));
        while (!boot.empty() && boot.back() == ' ') boot.pop_back();
        if (boot == "NO NAME") boot.clear();
    }
    const std::string label = wanted ? *wanted : *root;
    // The root directory holds it: the boot sector may say "NO NAME", as the format leaves it, or
    // hold it too (a label that 8.3 cannot hold in its 8.3 form, as mlabel writes it). Either is
    // left as it is: writing it would stamp the label entry anew.
    if (*root == label && (boot.empty() || boot == label || boot == shortLabel(target))) return true;
    // mtools writes a label into both places; -c takes it away from both.
    const ToolResult set = label.empty() ? runFileTool("mlabel", {"-c", "-i", target, "::"})
                                         : runFileTool("mlabel", {"-i", target, "::" + label});
    if (!set.ok()) return fail(error, "the volume's label cannot be written (" + set.describe("mlabel") + ")");
    if (changed) *changed = true;
    return true;
}

}  // namespace mendline
