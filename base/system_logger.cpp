#include "base/system_logger.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/folder_handle.h"
#include "platform/folder_reach.h"
#include "platform/log_folders.h"
#include "platform/path_resolver.h"
#include "platform/program_folder.h"
#include "base/utilities.h"
#include "platform/said_once.h"
#include "platform/shared_files.h"
#include "platform/station_reach.h"

namespace {

constexpr std::size_t kMaxLine = kTextBufferSize - 1;

std::tm localNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

// A caller's text stays on its line: CR and LF in it are written as the two characters \r
// and \n, so a text (a device name, a file name, a handler's reply) cannot start a line that
// reads as a line of its own.
std::string oneLine(const char* text) {
    std::string out;
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == '\n') out += "\\n";
        else if (*p == '\r') out += "\\r";
        else out += *p;
    }
    return out;
}

void appendLine(std::string& out, std::string_view line) {
    out.append(line);
    out += "\r\n";
}

// A system-log message longer than a line goes on over several whole lines, each within the
// line length, so that nothing it names is cut off. A line that goes on ends with " ..." and the
// next one starts with "... ". A path (a word that starts with '/') may hold blanks, commas and
// stops of its own, and nothing tells where it ends but the next path: a break falls before the
// last path that starts on the line (before a short lead-in such as "(kept in " or ", kept in "),
// so that each path starts a line and runs on it until the next one does. A line without such a
// path breaks after "; " or ". ", else after ", ", in the back half of its room, else at a blank;
// a line that starts with a path, at its last blank, where the path most likely ended. Only a
// word longer than a line is cut where the line is full, never inside a UTF-8 sequence.
constexpr std::string_view kGoesOn = " ...";
constexpr std::string_view kGoesOnFrom = "... ";
constexpr std::size_t kLeadIn = 24;

std::size_t breakWithin(std::string_view text, std::size_t room) {
    // The last blank after `from` that `fits`; the break falls after it.
    const auto lastBlank = [&](std::size_t from, const auto& fits) -> std::size_t {
        for (std::size_t at = room; at > from; --at)
            if (text[at - 1] == ' ' && fits(at)) return at;
        return 0;
    };
    const auto pathAt = [&text](std::size_t at) {
        return text[at] == '/' || (text[at] == '(' && at + 1 < text.size() && text[at + 1] == '/');
    };
    // The break before the path at `at`, or before its lead-in: the words since a "(" or since
    // the stop or comma before them ("(kept in /...", ". The files are kept in /...").
    const auto beforePath = [&text](std::size_t at) {
        for (std::size_t in = at - 1; in > 1 && at - in <= kLeadIn && text[in] != ')' && text[in] != '/'; --in) {
            if (text[in] == '(' && text[in - 1] == ' ') return in;
            if (text[in] == ' ' && std::strchr(".;:,", text[in - 1]) != nullptr) return in + 1;
        }
        return at;
    };
    const std::size_t least = room / 8;
    if (const std::size_t at = lastBlank(least, pathAt)) {
        const std::size_t lead = beforePath(at);
        return lead > least ? lead : at;
    }
    bool startsWithPath = pathAt(0);
    for (std::size_t at = 1; at <= least && !startsWithPath; ++at) startsWithPath = text[at - 1] == ' ' && pathAt(at);
    const auto after = [&](const char* marks) {
        return [&text, marks](std::size_t at) { return at >= 2 && std::strchr(marks, text[at - 2]) != nullptr; };
    };
    if (!startsWithPath) {
        if (const std::size_t at = lastBlank(room / 2, after(";."))) return at;
        if (const std::size_t at = lastBlank(room / 2, after(","))) return at;
    }
    if (const std::size_t at = lastBlank(room / 2, [](std::size_t) { return true; })) return at;
    std::size_t at = room;
    while (at > 1 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
}

std::vector<std::string> lineTexts(std::string_view text, std::size_t room) {
    std::vector<std::string> out;
    std::string_view rest = text;
    while (true) {
        const std::size_t lead = out.empty() ? 0 : kGoesOnFrom.size();
        if (rest.size() + lead <= room) break;
        const std::size_t at = breakWithin(rest, room - lead - kGoesOn.size());
        std::string_view piece = rest.substr(0, at);
        while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
        out.push_back((lead ? std::string(kGoesOnFrom) : std::string()) + std::string(piece) + std::string(kGoesOn));
        rest.remove_prefix(at);
    }
    out.push_back((out.empty() ? std::string() : std::string(kGoesOnFrom)) + std::string(rest));
    return out;
}

std::string dayFileName(const std::tm& day) {
    char name[32];
    std::snprintf(name, sizeof name, "%04d-%02d-%02d.log", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
    return name;
}

std::string lostKey(const std::filesystem::path& file, int error) { return file.string() + "\n" + std::to_string(error); }

bool writeWhole(int fd, const std::string& data) {
    // One write() keeps the line whole against other appenders; a regular file takes it all.
    ssize_t written;
    do {
        written = ::write(fd, data.data(), data.size());
    } while (written < 0 && errno == EINTR);
    if (written >= 0 && written != static_cast<ssize_t>(data.size())) errno = ENOSPC;
    return written == static_cast<ssize_t>(data.size());
}

}  // namespace

TDailyLogger::TDailyLogger(std::string defaultFolder, bool header, const char* processLog)
    : defaultFolder_(std::move(defaultFolder)), header_(header), processLog_(processLog) {}

void TDailyLogger::setFolder(std::string_view folder) {
    std::lock_guard lock(mutex_);
    const std::string text(folder.substr(0, kMaxLine));
    if (processLog_) platform::setLogFolder(processLog_, text);
    else folder_ = text;
}

std::string TDailyLogger::getFolder() const {
    std::lock_guard lock(mutex_);
    return folderSet();
}

std::string TDailyLogger::folderSet() const { return processLog_ ? platform::logFolder(processLog_) : folder_; }

std::string TDailyLogger::defaultFolderText() const {
    // The platform's record of the program folder, not this copy's own: a library's copy of the
    // logger would keep one that outlives the library once it is unloaded.
    std::string folder = platform::programFolder().string();
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder + defaultFolder_;
}

std::string TDailyLogger::folderText() const {
    const std::string folder = folderSet();
    return folder.empty() ? defaultFolderText() : folder;
}

std::filesystem::path TDailyLogger::resolvedFolder() const {
    std::lock_guard lock(mutex_);
    return platform::findFromProgramFolder(folderText());
}

std::string TDailyLogger::writeProblem(bool* saidBefore) const {
    if (saidBefore) *saidBefore = false;
    const std::filesystem::path folder = resolvedFolder();
    std::lock_guard lock(mutex_);
    const std::filesystem::path file = folder / dayFileName(clock_ ? clock_() : localNow());
    // What is said here counts as said: the lines it loses are not said again.
    const auto problem = [&](int error, std::string text) {
        lostSaid_ = lostKey(file, error);
        const bool fresh = platform::markSaid(lostSaid_);
        if (saidBefore) *saidBefore = !fresh;
        return text;
    };
    // The folder and the day's file as a line would meet them: another user's link on the way or
    // at the file's name is not followed, a FIFO there is not written to.
    std::string why;
    const platform::FolderHandle at = platform::FolderHandle::open(folder, &why);
    if (!at) {
        const int error = errno;
        if (error == ENOENT) {
            // A folder above it that this user may not search hides it: that folder is named.
            if (const std::string unreachable = platform::unreachableText(folder); !unreachable.empty())
                return problem(EACCES, "log folder " + folder.string() + " cannot be reached: " + unreachable);
            return problem(ENOENT, "log folder " + folder.string() + " does not exist");
        }
        const auto there = platform::statAt(folder);
        if (error == ENOTDIR && there && !S_ISDIR(there->st_mode) && !S_ISLNK(there->st_mode))
            return problem(ENOTDIR, "log folder " + folder.string() + " is not a folder");
        if (error == EACCES) {
            if (const std::string unreachable = platform::unreachableText(folder); !unreachable.empty())
                return problem(EACCES, "log folder " + folder.string() + " cannot be reached: " + unreachable);
        }
        return problem(error, "log folder " + folder.string() + " cannot be used: " + why);
    }
    const std::string name = file.filename().string();
    if (const auto there = at.stat(name)) {
        if (!S_ISREG(there->st_mode)) {
            const int error = S_ISLNK(there->st_mode) ? ELOOP : platform::kNotARegularFile;
            return problem(error, "log file " + at.refusal(name, error));
        }
        if (::faccessat(at.fd(), name.c_str(), W_OK, AT_EACCESS) != 0)
            return problem(errno, "log file " + file.string() + " cannot be written: " + std::strerror(errno));
    } else if (::faccessat(at.fd(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
        return problem(errno, "log folder " + folder.string() + " cannot be written: " + std::strerror(errno));
    }
    return {};
}

void TDailyLogger::setClock(LogClock clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

void TDailyLogger::append(bool levelLine, std::int32_t level, const char* text) {
    std::lock_guard lock(mutex_);
    const std::tm now = clock_ ? clock_() : localNow();
    // The default folder, once taken, is kept for later lines.
    std::string folderSet;
    if (processLog_) {
        folderSet = platform::keptLogFolder(processLog_, defaultFolderText());
    } else {
        if (folder_.empty()) folder_ = defaultFolderText();
        folderSet = folder_;
    }

    const std::filesystem::path folder = platform::findFromProgramFolder(folderSet);
    const std::filesystem::path path = folder / dayFileName(now);

    const std::string body = oneLine(text);
    std::vector<std::string> lines;
    if (levelLine) {
        char prefix[48];
        std::snprintf(prefix, sizeof prefix, "%d, %02d:%02d:%02d, ", static_cast<int>(level),
                      now.tm_hour, now.tm_min, now.tm_sec);
        for (const std::string& piece : lineTexts(body, kMaxLine - std::strlen(prefix)))
            lines.push_back(prefix + piece);
    } else {
        lines.push_back(body.substr(0, kMaxLine));
    }

    // Creating the file exclusively tells whether this line starts it; the header and the
    // line then go out in the same write. The folder may be one a group writes: the day's file is
    // opened in it by descriptor, never through a link put at its name nor onto a FIFO.
    std::string why;
    const platform::FolderHandle at = platform::FolderHandle::open(folder, &why);
    if (!at) return lost(path, errno, why);
    const std::string name = path.filename().string();
    std::string data;
    platform::Descriptor fd;
    for (int attempt = 0; attempt < 2 && !fd; ++attempt) {
        fd = at.openFile(name, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, 0666);
        if (fd) {
            // Every user who may write the folder appends the day's later lines too.
            platform::shareAsFolder(fd.get(), at.fd());
            if (header_) appendLine(data, TSystemLogger::kHeader);
            break;
        }
        if (errno != EEXIST) break;  // missing folder, no rights
        fd = at.openFile(name, O_WRONLY | O_APPEND);
        if (!fd && errno != ENOENT) break;  // ENOENT: removed meanwhile, create it again
    }
    if (!fd) {
        const int error = errno;
        const bool refused = error == ELOOP || error == EISDIR || error == platform::kNotARegularFile ||
                             error == platform::kFileWithOtherNames ||
                             (error == platform::kClosedToStation && platform::stationReach());
        return lost(path, error, refused ? at.refusal(name, error) : std::string());
    }
    for (const std::string& line : lines) appendLine(data, line);
    const bool written = writeWhole(fd.get(), data);
    const int error = errno;
    fd.close();
    if (!written) return lost(path, error);
    if (!lostSaid_.empty()) platform::forgetSaid(lostSaid_);
    lostSaid_.clear();
}

// Said on stderr once, with the file and why: a logger has nowhere else to say it.
void TDailyLogger::lost(const std::filesystem::path& file, int error, const std::string& refusal) {
    const std::string key = lostKey(file, error);
    if (key == lostSaid_) return;
    lostSaid_ = key;
    // Said already by the program or another library's copy of this logger.
    if (!platform::markSaid(key)) return;
    // A folder above the file that this user may not search is named, with what to do; what
    // stands in the way where something other than a file or folder does, the same.
    // Or what the station's group may not reach, where root's program reaches only that.
    const bool refused = error == ELOOP || error == ENOTDIR || error == EISDIR || error == platform::kNotARegularFile ||
                         error == platform::kFileWithOtherNames ||
                         (error == platform::kClosedToStation && platform::stationReach());
    if (!refusal.empty() && refused) {
        std::fprintf(stderr, "%s: cannot append to %s: its log lines are lost; %s\n", program_invocation_short_name,
                     file.c_str(), refusal.c_str());
        return;
    }
    const std::string more = error == EACCES ? platform::unreachableText(file.parent_path()) : std::string();
    std::fprintf(stderr, "%s: cannot append to %s (%s): its log lines are lost%s\n", program_invocation_short_name,
                 file.c_str(), std::strerror(error), more.empty() ? "" : ("; " + more).c_str());
}

TSystemLogger& TSystemLogger::instance() {
    // Never destroyed: objects torn down at exit may still log.
    static TSystemLogger* const logger = new TSystemLogger(TLogFolder::Process);
    return *logger;
}

TSystemLogger::TSystemLogger(TLogFolder folder)
    : TDailyLogger("log", true, folder == TLogFolder::Process ? "system" : nullptr) {}

void TSystemLogger::log(std::int32_t level, const char*, int, const char* text) {
    append(true, level, text);
}

TProductionLogger& TProductionLogger::instance() {
    static TProductionLogger* const logger = new TProductionLogger();
    return *logger;
}

TProductionLogger::TProductionLogger() : TDailyLogger("log/production", false) {}

void TProductionLogger::log(std::int32_t, const char*, int, const char* text) {
    append(false, 0, text);
}
