#pragma once
// The bridge program's application: one bridge per runtime folder (a second start ends at once,
// exit code 0, with one line on stderr and no window), the program folder as the current
// folder, the dialog shown minimized under its window class until it ends.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TDialogVelmar;
namespace platform {
class NamedLock;
}

class TWinAppVelmar {
public:
    static constexpr const char* kInstanceLock = "AppVelmarIp";

    struct Options {
        // The folder of default.ini and the dictionary; by default the program's own.
        std::optional<std::filesystem::path> programFolder;
        // The window is saved as a picture here when the program ends.
        std::optional<std::filesystem::path> screenshot;
        // Shown normally instead of minimized (a person watching the demo line).
        bool show = false;
        // --help: the usage is printed and the program ends, before anything else.
        bool help = false;
    };
    static std::optional<Options> parseArguments(const std::vector<std::string>& args, std::string* error);
    static std::string usage();

    TWinAppVelmar();
    ~TWinAppVelmar();

    // The whole run; the process's exit code.
    int run(int argc, char** argv);

    // False when another bridge runs or the dialog could not be made (startFailed() tells which).
    bool InitInstance(const Options& options);
    // The last InitInstance failed for want of its link, not because another bridge runs.
    bool startFailed() const { return m_startFailed; }
    int ExitInstance();

    TDialogVelmar* dialog() const { return m_dialog.get(); }

private:
    std::unique_ptr<platform::NamedLock> m_instance;
    std::unique_ptr<TDialogVelmar> m_dialog;
    std::optional<std::filesystem::path> m_screenshot;
    bool m_startFailed = false;
};
