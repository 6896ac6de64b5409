#pragma once
// The two daily text logs of a program: the system log (numbered-level event lines) and the
// production log (one line per finished run). Each writes one file per local date,
// "<folder>/YYYY-MM-DD.log", lines ending with CR LF. The file is opened for every line, so a
// new day starts a new file with the next line. CR and LF in a text are written as "\r" and
// "\n", so a text never starts a line of its own. Lines are at most 259 characters: a longer
// production-log text is cut; a longer system-log message goes on over as many lines as it
// needs, each with its level and time, a line that goes on ending with " ..." and the next
// starting with "... ".
//
// Each message goes to the file with a single write() on an O_APPEND descriptor: lines of other
// processes writing the same day's file interleave whole, a message's lines together. Within a process each logger
// serialises its lines. A folder that does not exist is not created: the line is lost.
//
// A day's file is made with 0666 less the umask and, in a folder its group may write, given to
// that group with read and write (platform/shared_files.h), so every user of a line's group
// appends to the file that one of them began. A line that cannot be written (no folder, no
// right to the file or folder, a full disk) is said on stderr with the file and why, once in the
// process (the card libraries' copies of the loggers included): the lines lost alike after it
// are not said again until a line is written.
//
// The process's system log is one log: the program and every card library it loads link their
// own copy of this code, and each copy's logger of that log (`TSystemLogger::instance`, and a
// library's own `TLogFolder::Process` logger) takes its folder from the process (the platform
// layer), so the folder the program sets is every copy's.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

// Answers the local time of the line being written; tests replace it to cross midnight.
using LogClock = std::function<std::tm()>;

// Where a system logger's folder is held: on the logger alone, or for the process's system log,
// shared with every other such logger of the process (the program's and each library's copy).
enum class TLogFolder { Own, Process };

class TDailyLogger {
public:
    TDailyLogger(const TDailyLogger&) = delete;
    TDailyLogger& operator=(const TDailyLogger&) = delete;

    // The folder as stored in the settings ("C:\Logs", "log", "/var/log/corvane"); cut to 259
    // characters. An empty folder means the default folder beside the program.
    void setFolder(std::string_view folder);
    std::string getFolder() const;
    // The folder the next line goes to (the default one beside the program when none is set).
    std::filesystem::path resolvedFolder() const;
    // Why a line could not be written now (the folder missing, not a folder or not writable,
    // the day's file not writable by this user); empty when it can. A program asks at start-up
    // and says it; the lines lost for that reason are then not said again, by any logger of the
    // process. `saidBefore`: the same loss was said on stderr already.
    std::string writeProblem(bool* saidBefore = nullptr) const;
    // An empty clock restores the local time of the system.
    void setClock(LogClock clock);

protected:
    // `defaultFolder` is relative to the program's folder. With `processLog` the folder is the
    // process's one of that name, shared with every logger of it; without, the logger's own.
    TDailyLogger(std::string defaultFolder, bool header, const char* processLog = nullptr);
    ~TDailyLogger() = default;
    // Appends `text`: with `levelLine` prefixed with the level and the time of day, over as many
    // lines as it needs; without, as one line cut to 259 characters.
    void append(bool levelLine, std::int32_t level, const char* text);

private:
    std::string defaultFolderText() const;
    std::string folderSet() const;   // empty when none is set; under mutex_
    std::string folderText() const;  // the folder set, else the default one; under mutex_
    // under mutex_; `refusal` says what stands in the way where the file or folder was refused
    void lost(const std::filesystem::path& file, int error, const std::string& refusal = {});

    mutable std::mutex mutex_;
    const std::string defaultFolder_;
    const bool header_;
    const char* const processLog_;
    std::string folder_;  // without processLog_
    LogClock clock_;
    mutable std::string lostSaid_;  // the file and error of the last loss said
};

class TSystemLogger : public TDailyLogger {
public:
    static constexpr const char* kHeader = "Level, OccurDate, Message";

    // The process's system log; default folder "log" beside the program.
    static TSystemLogger& instance();
    // A logger of the process's system log (`Process`: a library's own object, which goes with
    // the library when it is unloaded), or one with a folder of its own.
    explicit TSystemLogger(TLogFolder folder = TLogFolder::Own);

    // Appends "<level>, hh:mm:ss, <text>"; `function` and `line` name the caller and are
    // not written.
    void log(std::int32_t level, const char* function, int line, const char* text);
};

class TProductionLogger : public TDailyLogger {
public:
    // The process's production log; folder "log/production" beside the program (the programs
    // never change it).
    static TProductionLogger& instance();
    TProductionLogger();

    // Appends `text` as it is; level, function and line are not written.
    void log(std::int32_t level, const char* function, int line, const char* text);
};
