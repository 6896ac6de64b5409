#pragma once
// An unattended run of a program (--produce, --screenshot, --quit): it watches the line on the
// main window, says each drive's result as it comes and what it waits for while nothing
// changes, starts the line when asked to produce it, and ends the program once the line is done
// (or at its time-out). Its account (the summary, why it ended, the picture) comes once every
// run has ended, and its exit code is what that summary shows: 0 for a line that is done.
// GUI thread.
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "mainwindow/line_report.h"
#include "mainwindow/line_tally.h"
#include "mainwindow/line_watch.h"

class TMainWindow;

class TUnattendedRun {
public:
    // Exit codes of a run that ended before its line was done: closed (a question's answer, a
    // termination signal, the handler, runs stopped) and its time-out; of a line done but
    // for drives this user may not open (the station is at fault, not the drives); and of a line
    // done whose picture could not be saved.
    static constexpr int kExitEndedEarly = 3;
    static constexpr int kExitTimedOut = 4;
    static constexpr int kExitNotOpened = 5;
    static constexpr int kExitPictureNotSaved = 6;

    struct Settings {
        std::string program;        // "Pressline": the start of every line it says
        std::string runVerb;        // "producing"
        bool produce = false;       // start the line once it is identified
        // The line's automatic production starts every identified drive, within selfStartWithin
        // of its identification.
        bool lineStartsItself = false;
        std::chrono::milliseconds selfStartWithin{0};
        std::optional<std::filesystem::path> screenshot;
        bool quit = false;  // the program ends with the run
        std::chrono::seconds timeout{600};
        std::chrono::steady_clock::time_point startedAt;
        TLineReport::Timing noteTiming;
    };

    TUnattendedRun(TMainWindow& window, Settings settings);
    ~TUnattendedRun();
    TUnattendedRun(const TUnattendedRun&) = delete;
    TUnattendedRun& operator=(const TUnattendedRun&) = delete;

    // How a run ended: its exit code and, when that is not 0, why.
    struct End {
        int code = 0;
        std::string reason;
        bool operator==(const End&) const = default;
    };
    // The summary decides: a run whose last view shows its line done ended 0, however it ended,
    // or 5 when drives of it could not be opened. Otherwise the watch's end (the time-out), or,
    // when the window closed before the watch saw the line done, the reason it closed (empty:
    // "the window was closed"); a line the watch saw done that changed as the run ended (runs
    // stopped) ended early too.
    static End decideEnd(const TLineView& view, bool producing, const std::optional<End>& watchEnd,
                         const std::string& closeReason);

    // Watches the line from now on.
    void start();
    // The account of a run that ends the program, once every run has ended and before the page
    // goes; answers the exit code.
    int finish();
    // One line of the run's, on its output.
    void say(const std::string& line) const;
    // How a run ends that the program's end leaves waiting in the system (end_watch.h): its
    // time-out, or the reason the window closed (`closeReason`); 0 for a run that does not end the
    // program.
    End cutShort(const std::string& closeReason) const;

private:
    bool producing() const { return m_settings.produce || m_settings.lineStartsItself; }
    void look();
    // The summary of the line as `view` shows it, why the run ended when it ended before its
    // line was done, the picture (taken now) and the time of the last result; answers the exit
    // code: `end`'s, or for a line done whose picture was not saved, kExitPictureNotSaved.
    int report(const TLineView& view, const End& end);

    TMainWindow& m_window;
    const Settings m_settings;
    TLineTally m_tally;
    TLineWatch m_watch;
    TLineReport m_report;
    QPointer<QTimer> m_timer;  // the window's child
    // How the watch ended (none until it ends): 0, or the time-out.
    std::optional<End> m_watchEnd;
};
