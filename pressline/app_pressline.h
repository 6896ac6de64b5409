#pragma once
// Pressline's application: one production program per PC (a second start brings the running
// window forward and ends, touching nothing else), the start-up that prepares the process and
// builds the windows, the main window's run, and the shut-down that frees it all again.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TDialogPressline;
class TPresslinePage;
namespace platform {
class NamedLock;
}

class TWinAppPressline {
public:
    static constexpr const char* kInstanceLock = "CorvanePressline";
    static constexpr const char* kQuiesce = "Quiesce";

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
    };
    // Reads the program's own arguments (Qt's are taken by the application first).
    static std::optional<Options> parseArguments(const std::vector<std::string>& args, std::string* error);

    TWinAppPressline();
    ~TWinAppPressline();

    // The whole run: start-up, the main window, shut-down; the process's exit code.
    int run(int argc, char** argv);

    // Start-up. False when another production program runs (it was asked to come forward) or
    // the window could not be made; nothing else has happened then.
    bool InitInstance(const Options& options);
    // Shut-down, after a start-up that went past the single-instance check; answers 0.
    int ExitInstance();
    static bool switchHubSpeed(int mode);

    TDialogPressline* mainWindow() const { return m_window.get(); }

private:
    bool bringRunningForward();
    void startOrStopQuiesce();
    void scheduleUnattended(const Options& options);

    std::unique_ptr<platform::NamedLock> m_instance;
    bool m_started = false;
    bool m_attachedLine = false;
    std::unique_ptr<TDialogPressline> m_window;
    TPresslinePage* m_page = nullptr;  // owned by the window
};
