/*
 * Turns stored path text into a path of this machine in two stages: a rewrite of the text alone,
 * then a walk over the folders that corrects ASCII case one component at a time. Relative settings
 * are anchored at the program folder before that walk. The shared state is the drive root
 * override, kept behind a mutex and read afresh for each drive path, so a change reaches later
 * calls and not paths already handed out.
 */
#include "platform/path_resolver.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/program_folder.h"

namespace platform {
namespace {

std::mutex& rootMutex() {
    static std::mutex m;
    return m;
}

std::optional<std::filesystem::path>& rootOverride() {
    static std::optional<std::filesystem::path> root;
    return root;
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

// Appends the components of `rest` to `base`, both separators, empty components dropped.
std::filesystem::path appendComponents(std::filesystem::path base, std::string_view rest) {
    std::size_t start = 0;
    // A trailing separator leaves start equal to the size, which gives one last empty piece. For
    // "\a\\b" the pieces are empty, "a", empty and "b"; only "a" and "b" are appended.
    while (start <= rest.size()) {
        std::size_t end = start;
        while (end < rest.size() && !isSeparator(rest[end])) ++end;
        // A piece holds no separator, so it cannot be absolute and make /= discard what base
        // holds.
        if (end > start) base /= std::string(rest.substr(start, end - start));
        start = end + 1;
    }
    return base;
}

bool existsNoFollow(const std::filesystem::path& p) {
    std::error_code ec;
    // A dangling symbolic link counts as existing, since the link itself is looked at. An error,
    // such as a folder that may not be searched, counts as not existing.
    return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found &&
           !ec;
}

// The entry of `folder` whose name equals `name` ignoring ASCII case; first in byte order.
std::optional<std::string> findIgnoringCase(const std::filesystem::path& folder,
                                            const std::string& name) {
    std::error_code ec;
    // A relative walk starts from an empty path, which stands for the current folder.
    std::filesystem::directory_iterator it(folder.empty() ? std::filesystem::path(".") : folder,
                                           ec);
    if (ec) return std::nullopt;
    std::optional<std::string> best;
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string candidate = it->path().filename().string();
        // The system lists entries in no fixed order, so the smallest name is kept: of "Log" and
        // "LOG" it is "LOG", as 'O' sorts before 'o'.
        if (equalsIgnoreCase(candidate, name) && (!best || candidate < *best)) best = candidate;
    }
    return best;
}

}  // namespace

void setDriveRoot(const std::filesystem::path& root) {
    std::lock_guard lock(rootMutex());
    if (root.empty())
        rootOverride().reset();
    else
        rootOverride() = root;
}

std::filesystem::path driveRoot() {
    {
        // The override is copied out under the lock, which is released before the environment and
        // the program folder are asked.
        std::lock_guard lock(rootMutex());
        if (rootOverride()) return *rootOverride();
    }
    if (const char* env = std::getenv("CORVANE_DRIVE_ROOT"); env && *env)
        return std::filesystem::path(env);
    return programFolder() / "drives";
}

std::filesystem::path resolvePath(std::string_view stored) {
    if (stored.empty()) return {};
    if (stored.size() >= 2 && isDriveLetter(stored[0]) && stored[1] == ':') {
        // "X:" alone, "X:\..." and the drive-relative "X:a" all land in the drive's folder.
        return appendComponents(driveRoot() / std::string(1, lowerAscii(stored[0])),
                                stored.substr(2));
    }
    // A path of this machine keeps its root; the backslashes are the ones the program appended
    // to it (a LOG_PATH of "/srv/log" followed by "\\2024-01-02.log").
    if (stored[0] == '/') return appendComponents("/", stored);
    if (stored[0] == '\\') return appendComponents(driveRoot() / "c", stored);
    return appendComponents({}, stored);
}

std::filesystem::path findPath(std::string_view stored) {
    const std::filesystem::path resolved = resolvePath(stored);
    // When the exact spelling exists no folder is listed, and a differently cased neighbour cannot
    // win over it.
    if (resolved.empty() || existsNoFollow(resolved)) return resolved;

    std::filesystem::path current = resolved.root_path();
    const std::filesystem::path relative = resolved.relative_path();
    const std::vector<std::filesystem::path> parts(relative.begin(), relative.end());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string name = parts[i].string();
        std::filesystem::path exact = current / parts[i];
        // With "/srv/log/a.txt" on disk, "/srv/Log/A.txt" keeps "srv" here, and the lookup below
        // turns "Log" into "log" and "A.txt" into "a.txt".
        if (name == "." || name == ".." || existsNoFollow(exact)) {
            current = std::move(exact);
            continue;
        }
        auto match = findIgnoringCase(current, name);
        if (!match) {
            // Nothing to find from here on: keep the rest as resolved.
            for (std::size_t j = i; j < parts.size(); ++j) current /= parts[j];
            return current;
        }
        current /= *match;
    }
    return current;
}

std::filesystem::path findFromProgramFolder(std::string_view stored) {
    const std::filesystem::path resolved = resolvePath(stored);
    // A drive path is absolute only when driveRoot() is; under a relative drive root it is taken
    // from the program folder too.
    if (resolved.empty() || resolved.is_absolute()) return findPath(stored);
    return findPath((programFolder() / resolved).string());
}

}  // namespace platform
