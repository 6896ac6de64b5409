#include "ui/application_start.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/library_trust.h"
#include "platform/program_arguments.h"
#include "platform/runtime_folder.h"

namespace ui {

namespace {

// Whether the folder is what the toolkit takes for its runtime folder: a folder (no link) of
// this user's alone, mode 0700.
bool privateFolder(const char* path) {
    struct stat st {};
    return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

// The toolkit keeps its runtime files in $XDG_RUNTIME_DIR, which a desktop session sets; without
// a usable one it warns at every start and makes a folder of its own in /tmp. The program's own
// runtime folder is such a folder (checked before the start): the toolkit gets it, and the
// program's choice is pinned, so that it and the programs it starts keep using that folder.
void settleToolkitRuntimeFolder() {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg && privateFolder(xdg)) return;
    if (!platform::checkRuntimeFolder(nullptr)) return;
    const std::string folder = platform::runtimeFolder().string();
    ::setenv("CORVANE_RUNTIME_DIR", folder.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
}

std::string g_program;

// Ends the start of a privileged program that has mapped a file of code another user may change.
void refuseUntrustedLibraries() {
    const std::string problem = platform::untrustedLibraryProblem();
    if (problem.empty()) return;
    std::fprintf(stderr, "%s: did not start: %s\n", g_program.c_str(), problem.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

QtMessageHandler g_previous = nullptr;

// Only while the application is being made: the toolkit's fatal message ends the start.
void endTheStartOnFatal(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg) {
        if (g_previous) g_previous(type, context, message);
        else std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
        return;
    }
    // No platform plug-in that starts: the plug-ins said why above. Any other fatal message is the
    // platform's own reason (an offscreen configuration file that cannot be read).
    const QString said = message.section(QLatin1Char('\n'), 0, 0);
    const std::string why = qgetenv("DISPLAY").isEmpty() && qgetenv("QT_QPA_PLATFORM").isEmpty() ? "DISPLAY is not set"
                            : said.contains(QLatin1String("no Qt platform plugin could be initialized"))
                                ? "see the lines above"
                                : said.toStdString();
    std::fprintf(stderr,
                 "%s: did not start: no display could be opened (%s); run it where DISPLAY is set, under "
                 "xvfb-run, or with -platform offscreen\n",
                 g_program.c_str(), why.c_str());
    std::fflush(stderr);
    // Nothing of the program stands yet: no lock, no link, no file open for writing.
    std::_Exit(1);
}

// The offscreen platform says at every window it shows that it passes no size hints on: a known
// gap of that platform, no fault of the program's, and noise on every unattended run. Said
// otherwise as the toolkit says it.
void dropKnownOffscreenWarning(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg && message == QLatin1String("This plugin does not support propagateSizeHints()") &&
        QGuiApplication::platformName() == QLatin1String("offscreen"))
        return;
    if (g_previous) g_previous(type, context, message);
    else std::fprintf(stderr, "%s\n", qFormatLogMessage(type, context, message).toLocal8Bit().constData());
}

// A platform with no screen (an offscreen configuration file that lists none) would end the
// program at its first window.
void refuseAPlatformWithoutScreen() {
    if (QGuiApplication::primaryScreen() != nullptr) return;
    const QByteArray asked = qgetenv("QT_QPA_PLATFORM");
    const std::string named = asked.isEmpty() ? std::string() : " (QT_QPA_PLATFORM=" + asked.toStdString() + ")";
    std::fprintf(stderr,
                 "%s: did not start: the toolkit's platform %s has no screen to show the window on%s; run it where "
                 "DISPLAY is set, under xvfb-run, or with -platform offscreen (an offscreen configuration file must "
                 "list a screen)\n",
                 g_program.c_str(), QGuiApplication::platformName().toLocal8Bit().constData(), named.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace

std::unique_ptr<QApplication> makeApplication(int& argc, char** argv, const std::string& program) {
    g_program = program;
    settleToolkitRuntimeFolder();
    // The programs this one starts (the bridge program) get none of its arguments: the platform
    // asked for here reaches them through the toolkit's variable, so they open where it opens.
    if (const std::string platform = platform::toolkitPlatform(argc, argv); !platform.empty())
        ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
    g_previous = qInstallMessageHandler(endTheStartOnFatal);
    auto application = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(dropKnownOffscreenWarning);
    // The toolkit has mapped its platform plug-in by now (a privileged program kept only the
    // environment it allows, before anything of the toolkit loaded, and its dlopen looked at each
    // plug-in first: platform/load/privileged_load.cpp); nothing of the program stands yet.
    refuseUntrustedLibraries();
    refuseAPlatformWithoutScreen();
    return application;
}

}  // namespace ui
