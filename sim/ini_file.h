#pragma once
// A small INI document for the simulator's own files (profiles, line state, geometry
// descriptions). Section and key names are case-insensitive; order is kept for writing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/folder_handle.h"

namespace sim {

class IniFile {
public:
    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> keys;
    };

    // Parses text; a line that is neither a section, a key=value pair, a comment (; or #)
    // nor blank is an error naming its line number.
    static std::optional<IniFile> parse(const std::string& text, std::string* error);
    static std::optional<IniFile> load(const std::filesystem::path& path, std::string* error);

    std::string text() const;
    // Written to a temporary file beside the target and renamed over it.
    bool save(const std::filesystem::path& path, std::string* error) const;

    bool has(const std::string& section, const std::string& key) const;
    std::string get(const std::string& section, const std::string& key, const std::string& def = {}) const;
    // Decimal or 0x-prefixed hexadecimal; def when missing or malformed (malformed also sets *bad).
    std::uint64_t getUInt(const std::string& section, const std::string& key, std::uint64_t def,
                          bool* bad = nullptr) const;
    void set(const std::string& section, const std::string& key, const std::string& value);
    void setUInt(const std::string& section, const std::string& key, std::uint64_t value, bool hex = false);
    void removeKey(const std::string& section, const std::string& key);
    void removeSection(const std::string& section);

    const std::vector<Section>& sections() const { return sections_; }
    const Section* section(const std::string& name) const;

private:
    Section* findSection(const std::string& name);
    std::vector<Section> sections_;
};

bool equalsNoCase(const std::string& a, const std::string& b);
std::string trim(const std::string& s);
// Parses decimal or 0x-hex; nullopt on anything else.
std::optional<std::uint64_t> parseUInt(const std::string& text);
std::vector<std::string> splitList(const std::string& text, char separator = ',');

// Writes bytes to path through a temporary file in the same folder (named
// <name>.tmp.<pid>.<n>) and a rename, so that a reader never sees a half-written file, nor a
// crash leaves one; it keeps who may use the file it replaces. Synced unless sync is false:
// without it the file survives the process being killed, not the machine stopping.
bool writeFileAtomic(const std::filesystem::path& path, const void* data, std::size_t size, std::string* error,
                     bool sync = true);
// Makes the temporary file <name>.<kind>.<pid>.<n> of the file `at` ("tmp" or "new"), exclusively
// in its folder opened by descriptor: a name someone put there beforehand (a link, a FIFO) is
// passed by for the next. Its name in *name; invalid with errno when none could be made.
platform::Descriptor makeTemporary(const platform::FileAt& at, const char* kind, int flags, std::string* name);
// Removes the temporary files (<name>.tmp.<pid>.<n>, <name>.new.<pid>.<n>) in folder that a
// process no longer running left behind when it was killed. Returns how many went.
int removeDeadTemporaries(const std::filesystem::path& folder);
// A file's whole text; anything but a regular file (a FIFO, a device) is refused without waiting.
std::optional<std::string> readFile(const std::filesystem::path& path, std::string* error);

}  // namespace sim
