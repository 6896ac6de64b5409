#pragma once
// The application of a program built on the shared frame: the single-instance lock of its
// profile (a second start brings the running window forward and ends, touching nothing else),
// the start-up steps its profile names, the main window with the program's own page, its run,
// and the shut-down that frees it all again. A program is its profile plus its page (and, where
// it differs, its setup dialog).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame/program_lifecycle.h"
#include "frame/program_profile.h"
#include "mainwindow/unattended_run.h"

class IMainPage;
class TConfigManager;
class TDialogSetting;
class TMainWindow;
namespace ui {
class TUnattendedPrompts;
}

// What a program composes into the frame.
struct TProgramParts {
    const TProgramProfile* profile = nullptr;
    // The page on the main window's first tab.
    std::function<std::unique_ptr<IMainPage>(TConfigManager&)> makePage;
    // The Setup tab's dialog, for a profile with CreateSetupPages; empty: the production
    // program's, with the QC Check Item page as the profile and default.ini say.
    std::function<TDialogSetting*(TConfigManager&)> makeSetup;
};

class TEndWatch;

class TProgramApp {
public:
    static constexpr const char* kQuiesce = "Quiesce";
    // Exit codes besides 0: a start refused for the runtime folder, the lock another program
    // holds, the line, the configuration or the window (1), wrong arguments (2); an unattended
    // run (--quit) that ended before its line was done: closed (a question's answer, a
    // termination signal, the handler) (3), or its time-out (4); one whose line was done but for
    // drives this user may not open (5).
    static constexpr int kExitNotStarted = 1;
    static constexpr int kExitWrongArguments = 2;
    static constexpr int kExitEndedEarly = TUnattendedRun::kExitEndedEarly;
    static constexpr int kExitTimedOut = TUnattendedRun::kExitTimedOut;
    static constexpr int kExitNotOpened = TUnattendedRun::kExitNotOpened;
    static constexpr int kExitPictureNotSaved = TUnattendedRun::kExitPictureNotSaved;

    struct Options {
        // Work on the simulated line (its folder: $CORVANE_SIM_DIR or the default).
        bool simulatedLine = false;
        // Once every device plugged in is identified, start all slots (as the Start button).
        bool produce = false;
        // Once the devices are identified (with produce: once their runs have ended), or when
        // `timeout` has passed, the window is saved as a picture here; with
        // quitAfterScreenshot the program then ends.
        std::optional<std::filesystem::path> screenshot;
        bool quitAfterScreenshot = false;
        std::chrono::seconds timeout{600};
        bool showSplash = true;
        // --help: the usage is printed and the program ends, before anything else.
        bool help = false;
    };
    // Reads the program's own arguments (the toolkit's are left out before, see
    // platform::ownArguments): anything else is refused; `program` names it in the usage.
    // `produces`: whether the program takes --produce (see TProgramProfile::unattendedProduction).
    static std::optional<Options> parseArguments(const std::string& program, const std::vector<std::string>& args,
                                                 std::string* error, bool produces = true);
    // The usage text, one option a line.
    static std::string usage(const std::string& program, bool produces = true);

    explicit TProgramApp(TProgramParts parts);
    virtual ~TProgramApp();
    TProgramApp(const TProgramApp&) = delete;
    TProgramApp& operator=(const TProgramApp&) = delete;

    // The whole run: start-up, the main window, shut-down; the process's exit code.
    int run(int argc, char** argv);

    // Start-up. False when another program holding the same lock runs (it was asked to come
    // forward) or the window could not be made; nothing else has happened in the first case.
    bool InitInstance(const Options& options);
    // Shut-down, after a start-up that went past the single-instance check; answers 0. An
    // unattended run says its account here, once its runs have ended (unattendedExitCode).
    int ExitInstance();
    static bool switchHubSpeed(int mode);
    // An unattended run's exit code, once it was shut down (0 when it was done).
    int unattendedExitCode() const { return m_unattendedCode; }

    const TProgramProfile& profile() const { return *m_parts.profile; }
    TMainWindow* mainWindow() const { return m_window.get(); }
    // A termination signal: the program ends as closing its window does (once the window
    // stands, when it comes during start-up).
    void endOnSignal(int signal);

private:
    std::string programName() const;
    // CORVANE_HANDLER_IDENTIFY_WAIT_MS, a positive number of milliseconds: the handler starts'
    // bound on the wait for their drives (none: the link's own).
    static std::optional<std::chrono::milliseconds> identifyWaitFromEnvironment();
    // With CORVANE_WINDOW_TEXTS naming a file: what the window shows, written there as text.
    void writeWindowTexts() const;
    bool bringRunningForward(const TProgramInstance& instance);
    // The line's lock for a run with these options, taken; null (the reason said) when the run
    // may not start.
    std::unique_ptr<TProgramInstance> takeLine(const Options& options);
    // A start that finds the lock held: the running program comes forward (when it is this
    // user's, in this runtime folder) and this one says why it did not start.
    void refuseStart(const TProgramInstance& instance, const Options& options);
    // A step of the start; a file system error on its way (a folder this user may not search)
    // is said as a refusal that names the folder, and answers false.
    bool startStep(const std::function<bool()>& step);
    void startOrStopQuiesce();
    // An unattended run watches the line from now on (see TUnattendedRun).
    void scheduleUnattended(const Options& options);
    // What start-up found wrong that does not stop the program: a log folder that cannot be
    // written, a configuration on which no drive can be identified, a handler transport that did
    // not open. On stderr and the window.
    void reportStartUpProblems(TConfigManager& config);
    // Why the configuration cannot run the line (said at start, which it refuses); empty when
    // it can.
    std::string configurationProblem(TConfigManager& config) const;
    TLifecycleActions lifecycleActions();
    // Watches the end from now on (TEndWatch), once.
    void watchTheEnd();
    // The end that waited for `awaited` (as TLineReport::awaitedAtEnd says it) while no device
    // command came back (TEndWatch): said, and the process ends with the code of `end`.
    [[noreturn]] void endWithoutWaiting(const std::string& awaited, const TUnattendedRun::End& end) const;

    const TProgramParts m_parts;
    std::unique_ptr<TProgramInstance> m_instance;
    bool m_started = false;
    bool m_startedUp = false;  // the profile's start-up steps were taken
    std::chrono::steady_clock::time_point m_startedAt = std::chrono::steady_clock::now();
    bool m_attachedLine = false;
    TDialogSetting* m_setup = nullptr;  // made at start-up, then owned by the window
    std::unique_ptr<TMainWindow> m_window;
    std::unique_ptr<ui::TUnattendedPrompts> m_unattended;  // an unattended run's answers
    std::unique_ptr<TUnattendedRun> m_run;
    std::unique_ptr<TEndWatch> m_endWatch;  // from the close on
    int m_unattendedCode = 0;
    int m_endSignal = 0;
};
