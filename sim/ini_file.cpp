/*
 * Holds INI text as ordered sections of key and value strings, and reads and replaces whole files
 * for it. load() goes through readFile() and parse(); save() goes through text() and
 * writeFileAtomic(), which fills a file from makeTemporary() and renames it over the target.
 * Lookups are linear and ignore case through equalsNoCase(). Comments and blank lines are not
 * kept, so a load followed by a save drops them. removeDeadTemporaries() clears what killed
 * writers left, and relies on the names makeTemporary() builds.
 */
#include "sim/ini_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <regex>
#include <sstream>

#include "platform/folder_handle.h"
#include "platform/shared_files.h"

namespace sim {

// The sizes are compared first because std::equal() takes its length from a alone. The casts
// matter as well: tolower() is undefined for a negative char.
bool equalsNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// The whole trimmed text must be digits: a sign, an inner space or a bare "0x" gives nullopt. A
// leading zero does not mean octal, so "010" is ten.
std::optional<std::uint64_t> parseUInt(const std::string& text) {
    std::string t = trim(text);
    if (t.empty()) return std::nullopt;
    int base = 10;
    std::size_t i = 0;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        i = 2;
    }
    std::uint64_t v = 0;
    for (; i < t.size(); ++i) {
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(t[i])));
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else return std::nullopt;
        std::uint64_t next = v * std::uint64_t(base) + std::uint64_t(d);
        // Dividing back shows a wrap past 64 bits. 18446744073709551615 still fits; with a last
        // digit of 6 next wraps to 0, and 0 / 10 is not the v before it, so the text is refused.
        if (next / std::uint64_t(base) != v && v != 0) return std::nullopt;
        v = next;
    }
    return v;
}

// Pieces are trimmed and blank ones dropped, so "0, ,2" gives "0" and "2". An index in the result
// is therefore not a position in the text.
std::vector<std::string> splitList(const std::string& text, char separator) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == separator) {
            if (!trim(cur).empty()) out.push_back(trim(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!trim(cur).empty()) out.push_back(trim(cur));
    return out;
}

std::optional<IniFile> IniFile::parse(const std::string& text, std::string* error) {
    IniFile ini;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    // Points into sections_, which may move its elements when it grows; it is set again right
    // after the push_back below.
    Section* current = nullptr;
    while (std::getline(in, line)) {
        ++number;
        std::string t = trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '#') continue;
        if (t.front() == '[') {
            // The closing bracket must be the last character, so a header with a comment behind it
            // is refused, as is "[]".
            if (t.back() != ']' || t.size() < 3) {
                if (error) *error = "line " + std::to_string(number) + ": malformed section header";
                return std::nullopt;
            }
            std::string name = trim(t.substr(1, t.size() - 2));
            // A section that appears again, in whatever case, continues the first one instead of
            // making a second.
            current = ini.findSection(name);
            if (!current) {
                ini.sections_.push_back({name, {}});
                current = &ini.sections_.back();
            }
            continue;
        }
        auto eq = t.find('=');
        // Refuses a line without "=", one with nothing before it, and a pair ahead of the first
        // header. An empty value is accepted.
        if (eq == std::string::npos || eq == 0 || !current) {
            if (error) *error = "line " + std::to_string(number) + ": expected key=value inside a section";
            return std::nullopt;
        }
        std::string key = trim(t.substr(0, eq));
        std::string value = trim(t.substr(eq + 1));
        // A trailing comment starts with " ;" so that values may still hold semicolons.
        if (auto c = value.find(" ;"); c != std::string::npos) value = trim(value.substr(0, c));
        // True means the key is already there and the new pair is dropped: "a=1" followed by "A=2"
        // leaves a as 1. set() does the opposite and overwrites.
        bool replaced = false;
        for (auto& kv : current->keys) {
            if (equalsNoCase(kv.first, key)) {
                replaced = true;  // first one wins, as the private-profile readers do
                break;
            }
        }
        if (!replaced) current->keys.emplace_back(key, value);
    }
    return ini;
}

std::optional<IniFile> IniFile::load(const std::filesystem::path& path, std::string* error) {
    std::string readError;
    auto text = readFile(path, &readError);
    if (!text) {
        if (error) *error = readError;
        return std::nullopt;
    }
    std::string parseError;
    auto ini = parse(*text, &parseError);
    // parse() knows line numbers but not the file, so the path is added here.
    if (!ini && error) *error = path.string() + ": " + parseError;
    return ini;
}

std::string IniFile::text() const {
    std::string out;
    for (const auto& s : sections_) {
        out += "[" + s.name + "]\n";
        for (const auto& kv : s.keys) out += kv.first + "=" + kv.second + "\n";
        out += "\n";
    }
    return out;
}

bool IniFile::save(const std::filesystem::path& path, std::string* error) const {
    std::string t = text();
    return writeFileAtomic(path, t.data(), t.size(), error);
}

IniFile::Section* IniFile::findSection(const std::string& name) {
    for (auto& s : sections_)
        if (equalsNoCase(s.name, name)) return &s;
    return nullptr;
}

const IniFile::Section* IniFile::section(const std::string& name) const {
    for (const auto& s : sections_)
        if (equalsNoCase(s.name, name)) return &s;
    return nullptr;
}

bool IniFile::has(const std::string& section, const std::string& key) const {
    const Section* s = this->section(section);
    if (!s) return false;
    for (const auto& kv : s->keys)
        if (equalsNoCase(kv.first, key)) return true;
    return false;
}

std::string IniFile::get(const std::string& section, const std::string& key, const std::string& def) const {
    const Section* s = this->section(section);
    if (!s) return def;
    for (const auto& kv : s->keys)
        if (equalsNoCase(kv.first, key)) return kv.second;
    return def;
}

// *bad is set on a malformed value and not cleared otherwise, so a caller can pass one flag, false
// at the start, through many reads and test it once.
std::uint64_t IniFile::getUInt(const std::string& section, const std::string& key, std::uint64_t def,
                               bool* bad) const {
    if (!has(section, key)) return def;
    auto v = parseUInt(get(section, key));
    if (!v) {
        if (bad) *bad = true;
        return def;
    }
    return *v;
}

// A key that exists keeps its place and the spelling of its name; new keys and sections go to the
// end, which keeps the written order steady.
void IniFile::set(const std::string& section, const std::string& key, const std::string& value) {
    Section* s = findSection(section);
    if (!s) {
        sections_.push_back({section, {}});
        s = &sections_.back();
    }
    for (auto& kv : s->keys) {
        if (equalsNoCase(kv.first, key)) {
            kv.second = value;
            return;
        }
    }
    s->keys.emplace_back(key, value);
}

void IniFile::setUInt(const std::string& section, const std::string& key, std::uint64_t value, bool hex) {
    if (hex) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(value));
        set(section, key, buf);
    } else {
        set(section, key, std::to_string(value));
    }
}

// The section stays even when its last key goes, and text() then writes a bare header.
void IniFile::removeKey(const std::string& section, const std::string& key) {
    Section* s = findSection(section);
    if (!s) return;
    s->keys.erase(std::remove_if(s->keys.begin(), s->keys.end(),
                                 [&](const auto& kv) { return equalsNoCase(kv.first, key); }),
                  s->keys.end());
}

void IniFile::removeSection(const std::string& section) {
    sections_.erase(std::remove_if(sections_.begin(), sections_.end(),
                                   [&](const Section& s) { return equalsNoCase(s.name, section); }),
                    sections_.end());
}

// The pid keeps processes apart and the shared counter keeps threads and calls apart. When no file
// could be made, *name still holds the last name tried, which writeFileAtomic() puts in its
// message.
platform::Descriptor makeTemporary(const platform::FileAt& at, const char* kind, int flags, std::string* name) {
    static std::atomic<unsigned> counter{0};
    platform::Descriptor fd;
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        *name = at.name + "." + kind + "." + std::to_string(::getpid()) + "." + std::to_string(counter++);
        fd = at.folder.openFile(*name, flags | O_CREAT | O_EXCL, 0600);
        // Another number helps only against a name already taken. Other errors would come back
        // each time, so the loop ends with errno as openFile() left it.
        if (!fd && errno != EEXIST) break;
    }
    return fd;
}

bool writeFileAtomic(const std::filesystem::path& path, const void* data, std::size_t size, std::string* error,
                     bool sync) {
    const auto failed = [&](const std::string& what) {
        if (error) *error = what;
        return false;
    };
    // The line's folders may be a group's: the temporary is made in the folder opened by
    // descriptor and renamed there.
    std::string why;
    const platform::FileAt at = platform::locateFile(path, &why);
    if (!at) return failed("cannot replace " + path.string() + ": " + why);
    std::string tmp;
    platform::Descriptor fd = makeTemporary(at, "tmp", O_WRONLY, &tmp);
    const std::filesystem::path tmpPath = at.folder.pathOf(tmp);
    if (!fd) return failed("cannot create " + tmpPath.string() + ": " + std::strerror(errno));
    // The text is made before close() and unlink(), since either may change errno.
    const auto drop = [&](const std::string& what) {
        const std::string text = what + ": " + std::strerror(errno);
        fd.close();
        at.folder.unlink(tmp);
        return failed(text);
    };
    // Who may use the file stays as it was: on a line a group shares, every member writes it again.
    if (!platform::keepWhoMayUse(fd.get(), at.folder, at.name))
        return drop("cannot set the mode of " + tmpPath.string());
    const auto* p = static_cast<const char*>(data);
    std::size_t left = size;
    while (left > 0) {
        // A write may take fewer bytes than asked, so the loop moves on by what was taken; one
        // interrupted by a signal is simply tried again.
        ssize_t n = ::write(fd.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return drop("cannot write " + tmpPath.string());
        }
        p += n;
        left -= std::size_t(n);
    }
    // Synced before the rename: after a crash the name holds the old bytes or all the new ones.
    if (sync && ::fsync(fd.get()) != 0) return drop("cannot sync " + tmpPath.string());
    // close() is checked because a file system may report a failed write as late as that. The
    // rename stays within one folder, so it replaces the name in one step.
    if (!fd.close() || !at.folder.rename(tmp, at.folder, at.name)) {
        const std::string text = "cannot replace " + path.string() + ": " + std::strerror(errno);
        at.folder.unlink(tmp);
        return failed(text);
    }
    return true;
}

// A folder that cannot be opened or listed counts as empty and gives 0.
int removeDeadTemporaries(const std::filesystem::path& folder) {
    // The second group is the pid: "line.ini.tmp.4321.7" gives 4321.
    static const std::regex temporary(R"(.*\.(tmp|new)\.(\d{1,10})\.\d{1,10})");
    int removed = 0;
    const platform::FolderHandle at = platform::FolderHandle::open(folder);
    const auto entries = at ? at.list() : std::nullopt;
    for (const auto& entry : entries.value_or(std::vector<platform::FolderHandle::Entry>{})) {
        std::smatch m;
        if (!std::regex_match(entry.name, m, temporary)) continue;
        const long pid = std::stol(m[2].str());
        // For kill() a pid of 0 means the caller's process group, not a process. Temporaries with
        // this process's own pid may be in use by another thread.
        if (pid <= 0 || pid == long(::getpid())) continue;
        // Signal 0 delivers nothing and tests that the process exists. ESRCH alone proves it gone;
        // EPERM means it runs under another user, so its file stays.
        if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;  // its writer may still be at it
        if (at.unlink(entry.name)) ++removed;
    }
    return removed;
}

std::optional<std::string> readFile(const std::filesystem::path& path, std::string* error) {
    // Never a FIFO, which would hold the reader for ever; a link only where no other user could
    // have put it.
    std::string why;
    auto text = platform::readFileAt(path, std::numeric_limits<std::size_t>::max(), &why, true);
    // errno is read straight after readFileAt(), before another call can change it. For these
    // three refusals why is already the full message.
    const bool refused = errno == ELOOP || errno == EISDIR || errno == platform::kNotARegularFile;
    if (!text && error) *error = refused ? why : "cannot open " + why;
    return text;
}

}  // namespace sim
