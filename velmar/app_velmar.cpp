#include "velmar/app_velmar.h"

#include <QApplication>
#include <QPixmap>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <thread>

#include "base/system_logger.h"
#include "config/config_manager.h"
#include "platform/named_lock.h"
#include "platform/program_arguments.h"
#include "platform/program_folder.h"
#include "platform/runtime_folder.h"
#include "ui/application_start.h"
#include "ui/picture_file.h"
#include "ui/termination_signals.h"
#include "velmar/dialog_velmar.h"

namespace {

// Written by the signal handler itself (a write is all it may do): the dialog's thread may be
// waiting for Pressline's answer and would see the signal only once that wait ends.
int g_endSignalled = -1;

void atEndSignal() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(g_endSignalled, &one, sizeof one);
}

}  // namespace

TWinAppVelmar::TWinAppVelmar() = default;

TWinAppVelmar::~TWinAppVelmar() { ExitInstance(); }

std::string TWinAppVelmar::usage() {
    return "usage: velmar [--program-folder DIR] [--screenshot FILE] [--show]\n"
           "  --program-folder DIR  the folder of default.ini and the handler dictionary [the program's own]\n"
           "  --screenshot FILE     save the window as a picture when the program ends\n"
           "  --show                show the window (else it stays minimized)\n"
           "  --help                this text\n"
           "Pressline starts the bridge for AUTO_HANDLER CATALOG 4. One bridge runs for the programs of a runtime\n"
           "folder ($CORVANE_RUNTIME_DIR, else $XDG_RUNTIME_DIR/corvane, else /tmp/corvane-<uid>): a second one\n"
           "there ends at once with exit code 0, saying so.\n";
}

std::optional<TWinAppVelmar::Options> TWinAppVelmar::parseArguments(const std::vector<std::string>& args,
                                                                    std::string* error) {
    Options options;
    if (std::find(args.begin(), args.end(), "--help") != args.end()) {
        options.help = true;
        return options;
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size() || args[i + 1].empty()) return std::nullopt;
            return args[++i];
        };
        if (arg == "--program-folder" || arg == "--screenshot") {
            const auto text = value();
            if (!text) {
                if (error) *error = arg + " needs a path\n" + usage();
                return std::nullopt;
            }
            (arg == "--screenshot" ? options.screenshot : options.programFolder) = std::filesystem::path(*text);
        } else if (arg == "--show") {
            options.show = true;
        } else {
            if (error) *error = "unknown argument '" + arg + "'\n" + usage();
            return std::nullopt;
        }
    }
    return options;
}

bool TWinAppVelmar::InitInstance(const Options& options) {
    m_startFailed = false;
    auto lock = std::make_unique<platform::NamedLock>(kInstanceLock);
    if (!lock->try_lock()) {
        // The running one serves Pressline; this start is no failure, so it says why it ends.
        std::fprintf(stderr, "velmar: another bridge runs for the runtime folder %s; this one ends\n",
                     platform::runtimeFolder().c_str());
        return false;
    }
    m_instance = std::move(lock);

    if (options.programFolder) platform::setProgramFolder(std::filesystem::absolute(*options.programFolder));
    std::error_code ec;
    std::filesystem::current_path(platform::programFolder(), ec);
    m_screenshot = options.screenshot;
    // One system log: the day's file where the programs write theirs, the current configuration's
    // [OTHERS] LOG_PATH (else log/ in the program folder), its settings read as theirs are.
    TSystemLogger::instance().setFolder(TConfigManager::getInstance()->getOthers()->getLogPath());

    TDialogVelmar::Options dialogOptions;
    dialogOptions.keepMinimized = !options.show;
    m_dialog = std::make_unique<TDialogVelmar>(dialogOptions);
    // The dictionary first: a record that arrives as soon as the link is served finds it whole.
    m_dialog->OnInitDialog();
    std::string error;
    if (!m_dialog->listen(&error)) {
        // Pressline reaches the handler machine only through this link: a failure, not an end.
        std::fprintf(stderr,
                     "velmar: did not start: %s; Pressline cannot reach the handler machine through the bridge "
                     "until it does: remove what stands at that name in %s, or end the program that serves it "
                     "(exit code 1)\n",
                     error.c_str(), platform::runtimeFolder().c_str());
        m_dialog.reset();
        m_startFailed = true;
        return false;
    }
    if (options.show) {
        m_dialog->show();
    } else {
        m_dialog->showMinimized();
    }
    return true;
}

int TWinAppVelmar::ExitInstance() {
    if (m_dialog && m_screenshot) {
        if (const std::string unsaved = ui::savePicture(m_dialog->grab(), *m_screenshot); !unsaved.empty())
            std::fprintf(stderr, "velmar: screenshot %s not saved: %s\n", m_screenshot->c_str(), unsaved.c_str());
    }
    m_screenshot.reset();
    m_dialog.reset();
    TConfigManager::deleteInstance();
    if (m_instance) m_instance->unlock();
    m_instance.reset();
    return 0;
}

int TWinAppVelmar::run(int argc, char** argv) {
    // Ours are read before the application, so the usage and wrong arguments need no display;
    // Qt's own (-platform ...) are left to it; anything else is ours or refused.
    std::string error;
    const auto options = parseArguments(platform::ownArguments(argc, argv, {"--program-folder", "--screenshot"}), &error);
    if (!options) {
        std::fprintf(stderr, "velmar: %s", error.c_str());
        return 2;
    }
    if (options->help) {
        std::fputs(usage().c_str(), stdout);
        return 0;
    }
    if (std::string problem; !platform::checkRuntimeFolder(&problem)) {
        std::fprintf(stderr, "velmar: %s\n", problem.c_str());
        return 1;
    }
    const auto made = ui::makeApplication(argc, argv, "velmar");
    QApplication& application = *made;
    if (!InitInstance(*options)) return m_startFailed ? 1 : 0;

    // SIGTERM, SIGINT or SIGHUP closes the dialog as WM_CLOSE would, saying what it leaves unsent.
    // A watcher ends the dialog's waits for Pressline at once, so the signal is taken within
    // moments, also while Pressline takes records and never answers them.
    g_endSignalled = ::eventfd(0, EFD_CLOEXEC);
    std::atomic<bool> ended{false};
    std::thread watcher;
    if (g_endSignalled >= 0) {
        watcher = std::thread([this, &ended] {
            std::uint64_t count = 0;
            while (::read(g_endSignalled, &count, sizeof count) < 0 && errno == EINTR) {
            }
            if (!ended.load()) m_dialog->requestEnd();
        });
    }
    ui::TTerminationSignals termination(
        [this](int signal) { m_dialog->endOnSignal(ui::TTerminationSignals::name(signal)); },
        g_endSignalled >= 0 ? atEndSignal : nullptr);
    // The dialog's end is the program's end, whatever message boxes are still open.
    application.setQuitOnLastWindowClosed(false);
    QObject::connect(m_dialog.get(), &QDialog::finished, &application, &QApplication::quit);
    application.exec();
    if (watcher.joinable()) {
        ended.store(true);
        atEndSignal();
        watcher.join();
    }
    return ExitInstance();
}
