#include "platform/ini_profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/folder_handle.h"
#include "platform/named_lock.h"
#include "platform/shared_files.h"
#include "platform/station_reach.h"

namespace platform {
namespace {

constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(kBlanks);
    return s.substr(first, last - first + 1);
}

std::string_view trimRight(std::string_view s) {
    const auto last = s.find_last_not_of(kBlanks);
    return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

std::string cut(std::string_view s) { return std::string(s.substr(0, kProfileValueMax)); }

enum class LineKind { Blank, Comment, Header, Key, Other };

// One line of the text: [begin, contentEnd) is its content, [contentEnd, end) its line end.
struct Line {
    std::size_t begin = 0;
    std::size_t contentEnd = 0;
    std::size_t end = 0;
    LineKind kind = LineKind::Other;
    std::string_view name;  // section name of a header, key name of a key line
    std::size_t equals = 0; // position of the first '=' of a key line
};

// Calls visit(line) for each line until it returns false.
template <typename Visit>
void forEachLine(std::string_view text, Visit&& visit) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        Line line;
        line.begin = pos;
        const auto nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            line.contentEnd = line.end = text.size();
        } else {
            line.end = nl + 1;
            line.contentEnd = (nl > pos && text[nl - 1] == '\r') ? nl - 1 : nl;
        }
        const auto content = text.substr(line.begin, line.contentEnd - line.begin);
        const auto t = trim(content);
        if (t.empty()) {
            line.kind = LineKind::Blank;
        } else if (t.front() == ';') {
            line.kind = LineKind::Comment;
        } else if (t.front() == '[' && t.find(']') != std::string_view::npos) {
            line.kind = LineKind::Header;
            line.name = trim(t.substr(1, t.find(']') - 1));
        } else if (const auto eq = content.find('='); eq != std::string_view::npos) {
            line.kind = LineKind::Key;
            line.name = trim(content.substr(0, eq));
            line.equals = line.begin + eq;
        }
        if (!visit(line)) return;
        pos = line.end;
    }
}

// Where a key sits in the text, or where it would be added.
struct KeySearch {
    bool sectionFound = false;
    bool keyFound = false;
    Line header;
    Line keyLine;      // the matching key line when keyFound
    Line lastKeyLine;  // last key line of the section when it has one
    bool sectionHasKeys = false;
};

KeySearch searchKey(std::string_view text, std::string_view section, std::string_view key) {
    KeySearch result;
    section = trim(section);
    key = trim(key);
    bool inSection = false;
    forEachLine(text, [&](const Line& line) {
        if (line.kind == LineKind::Header) {
            if (inSection) return false;  // only the first matching section counts
            if (sameName(line.name, section)) {
                inSection = true;
                result.sectionFound = true;
                result.header = line;
            }
            return true;
        }
        if (inSection && line.kind == LineKind::Key) {
            if (sameName(line.name, key)) {
                result.keyFound = true;
                result.keyLine = line;
                return false;
            }
            result.lastKeyLine = line;
            result.sectionHasKeys = true;
        }
        return true;
    });
    return result;
}

std::string_view lineEndOf(std::string_view text) {
    const auto nl = text.find('\n');
    if (nl != std::string_view::npos && (nl == 0 || text[nl - 1] != '\r')) return "\n";
    return "\r\n";
}

// --- file helpers --------------------------------------------------------------------------

using platform::Descriptor;

bool readAll(int fd, std::string& out) {
    out.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// A settings file is small; one larger than this is not one.
constexpr std::size_t kLargestFile = std::size_t(64) << 20;

// The file a path names: a group may write the settings' folder, so a link there is followed
// only where no other user could have put it (the shared counter's link is root's), and nothing
// but a regular file is read or replaced.
platform::FileAt locateTarget(const std::filesystem::path& file, std::string* why = nullptr) {
    return platform::locateFile(file, why, true);
}

std::filesystem::path absoluteName(const std::filesystem::path& file) {
    std::error_code ec;
    return std::filesystem::absolute(file, ec).lexically_normal();
}

// Why the file `named` (absolute) was not found to write, from locateTarget's `why` and errno.
std::string notLocated(const std::filesystem::path& named, const std::string& why, int error) {
    std::string text = "cannot write " + named.string() + ": ";
    // A link refused on the way says so; a folder missing is named.
    if ((error == ENOENT || error == ENOTDIR) && (error == ENOENT || why.empty()))
        return text + "its folder " + named.parent_path().string() + " does not exist";
    return text + (why.empty() ? std::strerror(error) : why);
}

// The text of a file, empty when it is missing, cannot be read or is not a regular file.
std::string readFileText(const std::filesystem::path& file) {
    return platform::readProfileFile(file).value_or(std::string());
}

// Threads of this process take this before the file lock, one mutex per file (its folder and
// name).
std::mutex& fileMutex(const platform::FileAt& target) {
    static std::mutex registryMutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> registry;
    struct stat folder {};
    ::fstat(target.folder.fd(), &folder);
    const std::string key = std::to_string(folder.st_dev) + ":" + std::to_string(folder.st_ino) + "/" + target.name;
    std::lock_guard<std::mutex> guard(registryMutex);
    auto& slot = registry[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

// How long a write waits for one holding of the file's write lock by another writer: a holding
// lasts one read-modify-write, so one past this is a writer stopped or hung. Well below the bound
// of the counter's lock, under which the counter is written.
std::atomic<std::int64_t> writeLockBoundMs{kProfileWriteLockBound.count()};

// The file's write lock: a lock file beside it that only those who may write the file open
// (a user who may only read the file, or the folder, cannot hold up its writers), taken by
// every writer of every process. Throws naming the lock file when it cannot be used.
std::unique_ptr<platform::NamedLock> writeLockOf(const platform::FileAt& target) {
    return platform::NamedLock::beside(target.path(), kProfileWriteLockName, platform::LockAccess::Writers);
}

// Takes the write lock, waiting out a queue of other writers, each holding for the bound at
// most; none, and why (naming the lock file and its holder) when it cannot be had.
std::unique_ptr<platform::NamedLock> takeWriteLock(const platform::FileAt& target, std::string& why) {
    try {
        auto lock = writeLockOf(target);
        if (lock->try_lock()) return lock;
        const std::chrono::milliseconds bound(writeLockBoundMs.load());
        if (lock->lockUnlessStuck(bound) == platform::LockWaitEnd::Taken) return lock;
        why = "its write lock " + lock->filePath().string() + " " + lock->stuckText(bound);
    } catch (const std::exception& e) {
        why = e.what();
    }
    return nullptr;
}

// Why the file cannot be opened for writing.
std::string openRefusal(const platform::FileAt& target, int error) {
    const std::string path = target.path().string();
    if (error == EACCES || error == EROFS) return "cannot write " + path + ": " + std::strerror(error);
    return "cannot write " + path + ": " + target.folder.refusal(target.name, error);
}

// No write bit at all is a read-only file, also for a process that may override it.
bool readOnlyFile(const struct stat& info) { return (info.st_mode & 0222) == 0; }

constexpr const char* kReadOnly = "a read-only file (no write permission bits)";

// Writes the text next to the target and renames it over the target (platform/shared_files.h).
// The temp file is private (0600) and locked until it has replaced the target; it takes the
// target's mode (or `mode`) and group only right before the rename. Runs under the target's
// write lock, so no writer of this target is between making its temp and locking it: every
// temp whose lock can be taken was left by a writer that died.
bool replaceFile(const platform::FileAt& target, [[maybe_unused]] const platform::NamedLock& writeLock,
                 std::string_view text, std::optional<unsigned> mode, std::string& why) {
    const bool ok = platform::replaceFile(
        target.folder, target.name, text,
        [&](int fd, const platform::FolderHandle& folder, const std::string& name) {
            const auto wanted = mode ? std::optional<mode_t>(static_cast<mode_t>(*mode)) : std::nullopt;
            return keepWhoMayUse(fd, folder, name, wanted);
        },
        std::chrono::seconds(0), &why);
    if (ok) target.folder.sync();  // the rename itself durable; best effort
    return ok;
}

// Runs `change` on the file's text under its write lock and replaces the file with the result
// when there is one that differs. `change` answers nullopt to refuse. On failure `why`, when
// given, says what stood in the way (empty for a refused change).
template <typename Change>
bool rewriteFile(const std::filesystem::path& file, std::optional<unsigned> mode, Change&& change,
                 std::string* why = nullptr) {
    std::string failure;
    const auto failed = [&](std::string text) {
        if (why) *why = std::move(text);
        return false;
    };
    if (file.empty()) return failed("no file named");
    const auto target = locateTarget(file, &failure);
    if (!target) return failed(notLocated(absoluteName(file), failure, errno));
    const std::string path = target.path().string();
    // Opened for writing: a file this process may not write fails here (EACCES) and is left as
    // it is, though the folder would let a rename replace it.
    struct stat info {};
    const auto open = [&](std::string& refusal) {
        Descriptor fd = target.folder.openFile(target.name, O_RDWR);
        if (!fd && errno != ENOENT) {
            refusal = openRefusal(target, errno);
        } else if (fd && ::fstat(fd.get(), &info) != 0) {
            refusal = "cannot write " + path + ": " + std::strerror(errno);
        } else if (fd && readOnlyFile(info)) {
            refusal = "cannot write " + path + ": " + kReadOnly;
        }
        return fd;
    };
    // Refused before its write lock is taken: nothing is made beside a file that is not written.
    if (open(failure); !failure.empty()) return failed(failure);

    std::lock_guard<std::mutex> inProcess(fileMutex(target));
    const auto writeLock = takeWriteLock(target, failure);
    if (!writeLock) return failed("cannot write " + path + ": " + failure);
    const std::unique_lock held(*writeLock, std::adopt_lock);

    // The file as it stands under the lock: another writer may have replaced it meanwhile.
    const Descriptor fd = open(failure);
    if (!failure.empty()) return failed(failure);
    std::string text;
    if (fd && !readAll(fd.get(), text)) return failed("cannot read " + path + ": " + std::strerror(errno));
    const std::optional<std::string> updated = change(std::as_const(text));
    if (!updated) return failed({});
    const bool sameMode = !mode || (fd && (info.st_mode & 07777) == (*mode & 07777));
    if (fd && *updated == text && sameMode) return true;  // nothing to change
    return replaceFile(target, *writeLock, *updated, mode, failure) || failed(failure);
}

}  // namespace

std::string profileValueText(std::string_view rawValue) {
    auto v = trim(rawValue);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
    }
    return std::string(v);
}

std::optional<std::string> findProfileValue(std::string_view text, std::string_view section,
                                            std::string_view key) {
    const auto found = searchKey(text, section, key);
    if (!found.keyFound) return std::nullopt;
    const auto& line = found.keyLine;
    return profileValueText(text.substr(line.equals + 1, line.contentEnd - line.equals - 1));
}

std::string readProfileString(std::string_view text, std::string_view section,
                              std::string_view key, std::string_view defaultText) {
    if (auto value = findProfileValue(text, section, key)) return cut(*value);
    return cut(trimRight(defaultText));
}

namespace {

// The integer conversion, and how many digits it read.
int parseLeadingInt(std::string_view value, std::size_t& digits) {
    value = trim(value);
    bool negative = false;
    if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
        negative = value.front() == '-';
        value.remove_prefix(1);
    }
    // The platform's conversion with base 0: a lower-case prefix picks the base.
    std::uint32_t base = 10;
    if (value.size() >= 2 && value[0] == '0') {
        switch (value[1]) {
        case 'x': base = 16; break;
        case 'o': base = 8; break;
        case 'b': base = 2; break;
        default: break;
        }
        if (base != 10) value.remove_prefix(2);
    }
    std::uint32_t result = 0;
    digits = 0;
    for (const char c : value) {
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'z') digit = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'Z') digit = static_cast<std::uint32_t>(c - 'A' + 10);
        else break;
        if (digit >= base) break;
        result = result * base + digit;
        ++digits;
    }
    if (negative) result = 0u - result;
    return static_cast<int>(result);
}

}  // namespace

int parseProfileInt(std::string_view value) {
    std::size_t digits = 0;
    return parseLeadingInt(value, digits);
}

bool isProfileInt(std::string_view value) {
    std::size_t digits = 0;
    parseLeadingInt(value, digits);
    return digits > 0;
}

int readProfileInt(std::string_view text, std::string_view section, std::string_view key,
                   int defaultValue) {
    const auto value = readProfileString(text, section, key, "");
    return value.empty() ? defaultValue : parseProfileInt(value);
}

bool isWritableProfileEntry(std::string_view section, std::string_view key,
                            std::string_view value) {
    const auto breaksLine = [](std::string_view s) {
        return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
    };
    if (breaksLine(section) || breaksLine(key) || breaksLine(value)) return false;
    if (section.find(']') != std::string_view::npos) return false;
    if (key.find('=') != std::string_view::npos) return false;
    const auto k = trim(key);
    return !k.empty() && k.front() != '[' && k.front() != ';';
}

std::optional<std::string> replaceProfileValue(std::string_view text, std::string_view section,
                                               std::string_view key, std::string_view value) {
    if (!isWritableProfileEntry(section, key, value)) return std::nullopt;
    const auto eol = lineEndOf(text);
    const auto found = searchKey(text, section, key);
    std::string out;
    out.reserve(text.size() + section.size() + key.size() + value.size() + 8);

    if (found.keyFound) {
        // The key as the file spells it stays; the rest of the line is the new value.
        const auto& line = found.keyLine;
        out.append(text.substr(0, line.equals + 1));
        out.append(value);
        out.append(text.substr(line.contentEnd));
        return out;
    }

    std::string entry;
    entry.append(key).append("=").append(value);
    if (found.sectionFound) {
        const Line& after = found.sectionHasKeys ? found.lastKeyLine : found.header;
        out.append(text.substr(0, after.end));
        if (after.end == after.contentEnd) {
            // The line had no line end (end of file): keep the file without a final one.
            out.append(eol).append(entry);
        } else {
            out.append(entry).append(eol);
        }
        out.append(text.substr(after.end));
        return out;
    }

    out.append(text);
    if (!text.empty() && text.back() != '\n') out.append(eol);
    out.append("[").append(section).append("]").append(eol).append(entry).append(eol);
    return out;
}

std::vector<std::string> profileSectionNames(std::string_view text) {
    std::vector<std::string> names;
    forEachLine(text, [&](const Line& line) {
        if (line.kind != LineKind::Header) return true;
        const bool seen = std::any_of(names.begin(), names.end(),
                                      [&](const std::string& n) { return sameName(n, line.name); });
        if (!seen) names.emplace_back(line.name);
        return true;
    });
    return names;
}

std::optional<std::vector<std::string>> profileSectionEntries(std::string_view text,
                                                              std::string_view section) {
    section = trim(section);
    std::optional<std::vector<std::string>> entries;
    forEachLine(text, [&](const Line& line) {
        if (line.kind == LineKind::Header) {
            if (entries) return false;  // only the first matching section counts
            if (sameName(line.name, section)) entries.emplace();
            return true;
        }
        if (entries && (line.kind == LineKind::Key || line.kind == LineKind::Other)) {
            entries->emplace_back(trim(text.substr(line.begin, line.contentEnd - line.begin)));
        }
        return true;
    });
    return entries;
}

std::string removeProfileKey(std::string_view text, std::string_view section, std::string_view key) {
    section = trim(section);
    key = trim(key);
    bool inSection = false;
    std::optional<Line> found;
    forEachLine(text, [&](const Line& line) {
        if (line.kind == LineKind::Header) {
            if (inSection) return false;
            inSection = sameName(line.name, section);
            return true;
        }
        if (!inSection) return true;
        const bool named =
            (line.kind == LineKind::Key && sameName(line.name, key)) ||
            (line.kind == LineKind::Other && sameName(trim(text.substr(line.begin, line.contentEnd - line.begin)), key));
        if (named) found = line;
        return !named;
    });
    if (!found || key.empty()) return std::string(text);
    std::string out(text.substr(0, found->begin));
    out.append(text.substr(found->end));
    return out;
}

std::optional<std::string> readProfileFile(const std::filesystem::path& file, std::string* why) {
    return platform::readFileAt(file, kLargestFile, why, true);
}

std::string getProfileString(std::string_view section, std::string_view key,
                             std::string_view defaultText, const std::filesystem::path& file) {
    return readProfileString(readFileText(file), section, key, defaultText);
}

int getProfileInt(std::string_view section, std::string_view key, int defaultValue,
                  const std::filesystem::path& file) {
    return readProfileInt(readFileText(file), section, key, defaultValue);
}

namespace {

// A program with root's rights, on settings that another user may write, writes only what those
// writers may (station_reach.h): said with whose the file is and what to do, never as a want of
// this user's own rights. Empty where the reach does not refuse it.
std::string reachRefusal(const platform::FileAt& target, const std::filesystem::path& path) {
    const auto reach = platform::stationReachFor(path);
    struct stat info {};
    if (!reach || ::fstatat(target.folder.fd(), target.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        reach->may(info, platform::StationReach::Need::Write))
        return {};
    const std::string remedy =
        reach->group() ? "give the group write to it (chmod g+w " + path.string() + ")"
                       : "where the station is no group's any more, make it root's alone (chown root: " + path.string() +
                             " && chmod go-w " + path.string() + ")";
    return reach->refusal(path, info, platform::StationReach::Need::Write, remedy);
}

}  // namespace

std::string profileWriteProblem(const std::filesystem::path& file) {
    const auto refused = [](const std::filesystem::path& path, const std::string& why) {
        return "cannot write " + path.string() + ": " + why;
    };
    const auto named = absoluteName(file);
    std::string why;
    const auto target = locateTarget(named, &why);
    if (!target) return notLocated(named, why, errno);
    const auto path = target.path();
    // The file as a write opens it.
    const Descriptor fd = target.folder.openFile(target.name, O_RDWR);
    if (!fd.valid() && errno != ENOENT) {
        const int error = errno;
        if (error == EACCES)
            if (const std::string reached = reachRefusal(target, path); !reached.empty()) return refused(path, reached);
        return openRefusal(target, error);
    }
    if (fd.valid()) {
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0) return refused(path, std::strerror(errno));
        if (readOnlyFile(info)) return refused(path, kReadOnly);
    }
    // The temp file that replaces it, in its folder.
    const auto folder = path.parent_path();
    if (::faccessat(target.folder.fd(), ".", W_OK | X_OK, AT_EACCESS) != 0)
        return refused(path, "its folder " + folder.string() + " does not let this user make files in it (" +
                                 std::strerror(errno) + ")");
    return {};
}

bool writeProfileString(std::string_view section, std::string_view key, std::string_view value,
                        const std::filesystem::path& file) {
    const ProfileEntry entry{std::string(section), std::string(key), std::string(value)};
    return writeProfileStrings(std::span<const ProfileEntry>(&entry, 1), file);
}

bool writeProfileStrings(std::span<const ProfileEntry> entries, const std::filesystem::path& file,
                         std::string* why) {
    for (const ProfileEntry& e : entries) {
        if (isWritableProfileEntry(e.section, e.key, e.value)) continue;
        if (why) why->clear();
        return false;
    }
    if (entries.empty()) return true;
    return rewriteFile(
        file, std::nullopt,
        [entries](const std::string& text) -> std::optional<std::string> {
            std::string updated = text;
            for (const ProfileEntry& e : entries) {
                auto next = replaceProfileValue(updated, e.section, e.key, e.value);
                if (!next) return std::nullopt;
                updated = std::move(*next);
            }
            return updated;
        },
        why);
}

std::vector<std::string> getProfileSectionNames(const std::filesystem::path& file) {
    return profileSectionNames(readFileText(file));
}

std::optional<std::vector<std::string>> getProfileSection(std::string_view section,
                                                          const std::filesystem::path& file) {
    return profileSectionEntries(readFileText(file), section);
}

bool deleteProfileKey(std::string_view section, std::string_view key, const std::filesystem::path& file) {
    {
        // Nothing to remove: the file is not touched (nor made).
        const std::string text = readFileText(file);
        if (removeProfileKey(text, section, key).size() == text.size()) return true;
    }
    return rewriteFile(file, std::nullopt, [section, key](const std::string& text) -> std::optional<std::string> {
        return removeProfileKey(text, section, key);
    });
}

bool editProfileFile(const std::filesystem::path& file,
                     const std::function<std::optional<std::string>(const std::string& text)>& change,
                     std::string* why) {
    return rewriteFile(file, std::nullopt, change, why);
}

bool replaceProfileFile(const std::filesystem::path& file, std::string_view text,
                        std::optional<unsigned> mode) {
    return rewriteFile(file, mode, [text](const std::string&) { return std::optional<std::string>(text); });
}

void setProfileWriteLockBound(std::chrono::milliseconds bound) { writeLockBoundMs.store(bound.count()); }

void setProfileReplaceObserver(std::function<void(const std::filesystem::path& temp)> observer) {
    setReplaceObserver(std::move(observer));
}

}  // namespace platform
