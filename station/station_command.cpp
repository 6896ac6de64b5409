/*
 * Turns one command line into an INI read or edit, a file or folder made, or a station folder
 * shaped, and the result into an exit code. runStationCommand fills a Context, takes off a leading
 * --for and hands the remaining words to the handler of the first one. Handlers check their
 * operands before they touch a file. The platform calls explain a refusal in `why` or leave only
 * errno, so errno is read or saved before another call can change it.
 */
#include "station/station_command.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <utility>

#include "platform/folder_handle.h"
#include "platform/ini_profile.h"
#include "platform/shared_files.h"
#include "station/station_folder.h"

namespace station {

namespace fs = std::filesystem;

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

// A settings file is small; one larger than this is not one.
constexpr std::size_t kLargestFile = std::size_t(64) << 20;
// A temp of `file create` unchanged this long was left by a run that died.
constexpr std::chrono::seconds kLeftTempAge{60};

const char* const kUsageText =
    "corvane-station: the settings files and folders that the suite's scripts write, in folders other\n"
    "users may write too: nothing is done through another user's symbolic link, no FIFO is waited on,\n"
    "and a file with more than one name is not written there.\n"
    "\n"
    "  corvane-station [--for NAME] COMMAND ...\n"
    "    --for NAME   its messages begin with NAME (the script that runs it) [corvane-station]\n"
    "\n"
    "  ini get FILE SECTION KEY [DEFAULT]  the key's value as the programs read it, or DEFAULT\n"
    "  ini sections FILE                   the file's sections, one a line\n"
    "  ini set FILE SECTION KEY=VALUE...   sets each key (the section is added where missing)\n"
    "  ini add FILE SECTION KEY=VALUE...   sets each key the section does not hold yet\n"
    "  ini remove FILE SECTION KEY...      removes each key\n"
    "  file create FILE [MODE]             makes FILE from standard input where nothing stands\n"
    "                                      (MODE in octal [0666 less the umask]), whole or not at all\n"
    "  file where FILE                     the file FILE names, its links followed where they may be\n"
    "  folder make FOLDER...               makes each folder and those above it that are missing\n"
    "  shape STATION GROUP [FOLDER...]     sets up the station folder for GROUP: makes it and its\n"
    "                                      FOLDERs (mode 2770), then gives everything in it the group\n"
    "                                      (scripts/install.sh)\n"
    "A missing INI file reads as an empty one. Links are followed only where no other user could have\n"
    "put them (a folder only this user and root may write), or when this user or root made them.\n"
    "\n"
    "Exit codes: 0 done, 1 failed (stderr says why), 2 wrong command line.\n";

// The streams are references to the caller's, so a const Context can still write to them, but it
// must not outlive them.
struct Context {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
    std::string name = "corvane-station";

    int fail(const std::string& line) const {
        err << name << ": " << line << "\n";
        return kFailed;
    }
    int wrong(const std::string& line) const {
        err << name << ": " << line << " (corvane-station --help shows how it is used)\n";
        return kUsage;
    }
    // The function captures `this`, so it may be called only while this Context lives.
    Say say() const {
        return [this](const std::string& line) { err << name << ": " << line << "\n"; };
    }
};

using Arguments = std::vector<std::string>;

// Up to nine digits are taken as a group id without a lookup: "60310" gives 60310 even if no group
// has it. The limit keeps the number within a 32-bit gid_t. Other text, longer digit strings
// included, must be the name of a group.
std::optional<gid_t> groupOf(const std::string& text) {
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() < 10)
        return static_cast<gid_t>(std::stoul(text));
    if (const struct group* found = ::getgrnam(text.c_str())) return found->gr_gid;
    return std::nullopt;
}

// The text of an INI file as the programs read it; a missing one is empty, anything else that is
// not a regular file (or a link that is not followed) is said.
std::optional<std::string> readSettings(const Context& c, const fs::path& file) {
    std::string why;
    auto text = platform::readFileAt(file, kLargestFile, &why, true);
    if (text) return text;
    // errno still tells of the read here. A missing file becomes an empty text, from which `get`
    // prints its default and `sections` nothing.
    if (errno == ENOENT) return std::string();
    c.fail(why.empty() ? "cannot read " + file.string() + ": " + std::strerror(errno) : why);
    return std::nullopt;
}

// `why` is what the write said; a write that said nothing is asked why it would be refused.
int writeFailed(const Context& c, const fs::path& file, std::string why) {
    // Saved first, since the call to profileWriteProblem may change errno, which is the last
    // resort for a reason.
    const int error = errno;
    if (why.empty()) why = platform::profileWriteProblem(file);
    return c.fail(why.empty() ? "cannot write " + file.string() + ": " + std::strerror(error) : why);
}

int iniCommand(const Context& c, const Arguments& a) {
    const std::string verb = a.size() > 1 ? a[1] : "";
    if (verb == "get") {
        if (a.size() < 5 || a.size() > 6) return c.wrong("ini get takes FILE SECTION KEY [DEFAULT]");
        const auto text = readSettings(c, a[2]);
        if (!text) return kFailed;
        // Without a DEFAULT the fallback is the empty string, so a missing key prints an empty
        // line and still exits 0.
        c.out << platform::readProfileString(*text, a[3], a[4], a.size() > 5 ? a[5] : "") << "\n";
        return 0;
    }
    if (verb == "sections") {
        if (a.size() != 3) return c.wrong("ini sections takes FILE");
        const auto text = readSettings(c, a[2]);
        if (!text) return kFailed;
        for (const std::string& name : platform::profileSectionNames(*text)) c.out << name << "\n";
        return 0;
    }
    if (verb == "set" || verb == "add") {
        if (a.size() < 5) return c.wrong("ini " + verb + " takes FILE SECTION KEY=VALUE...");
        std::vector<std::pair<std::string, std::string>> entries;
        for (std::size_t i = 4; i < a.size(); ++i) {
            // Split at the first '=': "A=b=c" is key A with value "b=c", and "A=" has an empty
            // value. "=b" has no key and is refused.
            const auto equals = a[i].find('=');
            if (equals == std::string::npos || equals == 0) return c.wrong("'" + a[i] + "' is no KEY=VALUE");
            entries.emplace_back(a[i].substr(0, equals), a[i].substr(equals + 1));
            // Each entry is tested before the edit begins, so one bad entry leaves the good ones
            // unwritten too.
            if (!platform::isWritableProfileEntry(a[3], entries.back().first, entries.back().second))
                return c.wrong("'" + a[i] + "' in section '" + a[3] + "' would not read back as given");
        }
        const std::string section = a[3];
        const bool onlyMissing = verb == "add";
        std::string why;
        // The entries build on one another in a single new text, so the file gets them in one
        // edit. For a key given twice, `set` ends with the last value; `add` of a missing K with
        // K=1 K=2 keeps 1, as the second finds K already there. If one replacement fails, no text
        // is returned and the earlier ones are dropped with it.
        const bool written = platform::editProfileFile(a[2], [&](const std::string& text) -> std::optional<std::string> {
            std::string updated = text;
            for (const auto& [key, value] : entries) {
                if (onlyMissing && platform::findProfileValue(updated, section, key)) continue;
                auto next = platform::replaceProfileValue(updated, section, key, value);
                if (!next) return std::nullopt;
                updated = std::move(*next);
            }
            return updated;
        }, &why);
        return written ? 0 : writeFailed(c, a[2], why);
    }
    if (verb == "remove") {
        if (a.size() < 5) return c.wrong("ini remove takes FILE SECTION KEY...");
        // Nothing to remove from a file that is not there: none is made.
        if (!platform::statAt(a[2]) && errno == ENOENT) return 0;
        const Arguments keys(a.begin() + 4, a.end());
        const std::string section = a[3];
        std::string why;
        const bool written = platform::editProfileFile(a[2], [&](const std::string& text) -> std::optional<std::string> {
            std::string updated = text;
            // The inner loop ends when a pass leaves the size as it was, so nothing more was
            // found. If a pass takes one line, A=1, B=2, A=3 needs two passes for key A and a
            // third that changes nothing. `next` is moved from in the body but filled again before
            // its size is compared.
            for (const std::string& key : keys) {
                // Every line of it: the programs read the first, an edit by hand may have left more.
                for (std::string next = platform::removeProfileKey(updated, section, key); next.size() != updated.size();
                     next = platform::removeProfileKey(updated, section, key))
                    updated = std::move(next);
            }
            return updated;
        }, &why);
        return written ? 0 : writeFailed(c, a[2], why);
    }
    return c.wrong(verb.empty() ? "ini needs get, sections, set, add or remove" : "ini has no '" + verb + "'");
}

int fileCommand(const Context& c, const Arguments& a) {
    const std::string verb = a.size() > 1 ? a[1] : "";
    if (verb == "where") {
        if (a.size() != 3) return c.wrong("file where takes FILE");
        std::string why;
        const platform::FileAt at = platform::locateFile(a[2], &why, true);
        if (!at) return c.fail(why.empty() ? a[2] + ": " + std::strerror(errno) : why);
        c.out << at.path().string() << "\n";
        return 0;
    }
    if (verb == "create") {
        if (a.size() != 3 && a.size() != 4) return c.wrong("file create takes FILE [MODE]");
        std::optional<mode_t> mode;
        if (a.size() == 4) {
            // One to four octal digits, so std::stoul cannot throw and the mode stays within
            // 07777: "0660" passes, "0888" and "00660" do not.
            if (a[3].empty() || a[3].size() > 4 || a[3].find_first_not_of("01234567") != std::string::npos)
                return c.wrong("'" + a[3] + "' is no mode (octal, as 0660)");
            mode = static_cast<mode_t>(std::stoul(a[3], nullptr, 8));
        }
        // Read whole whatever comes of it: a writer into a pipe is never cut off.
        const std::string text{std::istreambuf_iterator<char>(c.in), std::istreambuf_iterator<char>()};
        std::string why;
        const platform::FileAt at = platform::locateFile(a[2], &why);
        if (!at) return c.fail(why.empty() ? a[2] + ": " + std::strerror(errno) : why);
        // Whatever stands there already (a file, or what a file is not) is left as it is.
        if (at.folder.stat(at.name)) return 0;
        // Written whole beside it first, then named: a write cut short (a full disk) leaves nothing
        // at the name, which a later run then makes.
        const bool made = platform::createFile(
            at.folder, at.name, text,
            [&](int fd, const platform::FolderHandle& folder, const std::string&) {
                // Set on the temp's descriptor before the file has its name, so it does not appear
                // there with another mode. fchmod ignores the umask: a given MODE is kept whole,
                // and the default takes the umask off by hand (0666 with umask 0027 gives 0640).
                if (::fchmod(fd, mode ? *mode : 0666 & ~platform::currentUmask()) != 0) return false;
                if (!mode) platform::shareAsFolder(fd, folder.fd());
                return true;
            },
            kLeftTempAge, &why);
        if (made) {
            // The new name is an entry of the folder, not part of the file, so the folder is
            // synced before success is reported.
            at.folder.sync();
            return 0;
        }
        const int error = errno;
        // Something took the name after the stat above. It is treated like something found there
        // at the start: left alone, with exit 0.
        if (error == EEXIST) return 0;
        if (error == ENOSPC || error == EDQUOT || error == EFBIG)
            return c.fail(why + "; nothing was made there: give it room (on its disk, in the user's quota or "
                                "file-size limit) and run this again");
        return c.fail(why);
    }
    return c.wrong(verb.empty() ? "file needs create or where" : "file has no '" + verb + "'");
}

int folderCommand(const Context& c, const Arguments& a) {
    if (a.size() < 3 || a[1] != "make") return c.wrong("folder takes make FOLDER...");
    // Stops at the first folder that fails; those made before it stay.
    for (std::size_t i = 2; i < a.size(); ++i) {
        std::string why;
        if (!platform::FolderHandle::make(a[i], &why))
            return c.fail(why.empty() ? "cannot make " + a[i] + ": " + std::strerror(errno) : why);
    }
    return 0;
}

int shapeCommand(const Context& c, const Arguments& a) {
    if (a.size() < 3) return c.wrong("shape takes STATION GROUP [FOLDER...]");
    const auto group = groupOf(a[2]);
    if (!group) return c.fail("no group " + a[2] + ": make it first (groupadd " + a[2] + ")");
    const Say say = c.say();
    // The order matters: the station must be open before folders can be made in it, and the walk
    // comes last so that it covers them too. A folder that fails ends the command before the walk.
    const platform::FolderHandle station = openStation(a[1], *group, say);
    if (!station) return kFailed;
    for (std::size_t i = 3; i < a.size(); ++i)
        if (!makeStationFolder(station, a[i], *group, say)) return kFailed;
    return shapeStation(station, *group, say) ? 0 : kFailed;
}

}  // namespace

int runStationCommand(const std::vector<std::string>& arguments, std::istream& in, std::ostream& out,
                      std::ostream& err) {
    Context c{in, out, err};
    Arguments a = arguments;
    // Looked for in first place only and taken off with its NAME, so a[0] is the command either
    // way. A lone --for has no NAME to take and ends as an unknown command.
    if (a.size() >= 2 && a[0] == "--for") {
        c.name = a[1];
        a.erase(a.begin(), a.begin() + 2);
    }
    if (a.empty()) return c.wrong("a command is needed");
    const std::string command = a[0];
    // Help that was asked for is an answer: it goes to `out` with exit 0, while a missing or
    // unknown command goes to `err` with 2.
    if (command == "-h" || command == "--help" || command == "help") {
        out << kUsageText;
        return 0;
    }
    // The command word stays at a[0] and counts in the handlers' size checks: `ini get FILE
    // SECTION KEY` has size 5.
    if (command == "ini") return iniCommand(c, a);
    if (command == "file") return fileCommand(c, a);
    if (command == "folder") return folderCommand(c, a);
    if (command == "shape") return shapeCommand(c, a);
    return c.wrong("unknown command '" + command + "'");
}

}  // namespace station
