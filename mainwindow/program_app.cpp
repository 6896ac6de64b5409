#include "mainwindow/program_app.h"

#include <QApplication>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "base/language_resource.h"
#include "base/system_logger.h"
#include "base/usb_device_enumerator.h"
#include "config/config_manager.h"
#include "config/corvane_config_production.h"
#include "frame/auto_production.h"
#include "frame/run_counters.h"
#include "frame/usb_slot.h"
#include "handler/host/handler_page.h"
#include "handler/host/transport_problem.h"
#include "mainwindow/end_watch.h"
#include "mainwindow/main_window.h"
#include "mainwindow/start_problems.h"
#include "platform/folder_reach.h"
#include "platform/ini_profile.h"
#include "platform/library_trust.h"
#include "platform/local_link.h"
#include "platform/path_resolver.h"
#include "platform/process_start.h"
#include "platform/program_arguments.h"
#include "platform/program_folder.h"
#include "platform/runtime_folder.h"
#include "platform/station_reach.h"
#include "platform/usb_topology.h"
#include "platform/window_messages.h"
#include "setup/bridge_program.h"
#include "setup/dialog_setting.h"
#include "sim/sim_line_registry.h"
#include "sim/usb_line.h"
#include "sim/usb_topology_sim.h"
#include "ui/application_start.h"
#include "ui/picture_file.h"
#include "ui/termination_signals.h"
#include "ui/user_prompts.h"
#include "ui/window_texts.h"

namespace fs = std::filesystem;

namespace {

void logLine(int level, const std::string& text) { TSystemLogger::instance().log(level, "TProgramApp", 0, text.c_str()); }

// Sends one message to a window (its link); false when none lives.
bool sendToWindow(const fs::path& window, unsigned message) {
    if (window.empty()) return false;
    platform::LocalLink link(nullptr, nullptr);
    const platform::LinkPeerRef peer = link.connect(window);
    if (!peer) return false;
    return link.send(peer, {message, 0, {}}, std::chrono::milliseconds(2000)).has_value();
}

// Sends one message to a window of the class (the first one found); false when none lives.
bool sendTo(const std::string& windowClass, unsigned message) {
    return sendToWindow(platform::LocalLink::findWindow(windowClass), message);
}

// A window class is found when a program serves its link (a socket left by a program that
// ended is no window).
std::string servedLink(const std::string& windowClass) { return platform::LocalLink::findWindow(windowClass).string(); }

// The folder of the line a run works on: the simulated line's; none for the machine's drives.
fs::path lineFolderOf(const TProgramApp::Options& options) {
    return options.simulatedLine ? sim::defaultLineFolder() : fs::path();
}

TDialogSetting* productionSetup(const TProgramProfile& profile, TConfigManager& config) {
    // The setup dialog knows whether it shows the QC Check Item tab before its pages exist.
    auto* setup = new TDialogSetting;
    setup->setQcCheckItemVisible(profile.qcCheckItemPage && config.getEnableQcInMp() != 0);
    return setup;
}

}  // namespace

TProgramApp::TProgramApp(TProgramParts parts) : m_parts(std::move(parts)) {}

TProgramApp::~TProgramApp() {
    if (m_started) ExitInstance();
}

std::string TProgramApp::programName() const {
    std::string name = profile().name;
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

std::string TProgramApp::usage(const std::string& program, bool produces) {
    return "usage: " + program + " [--sim]" + (produces ? " [--produce]" : "") +
           " [--screenshot FILE [--quit]] [--timeout SECONDS] [--no-splash]\n"
           "  --sim              work on the simulated line ($CORVANE_SIM_DIR, or sim-line in the runtime folder)\n" +
           (produces ? "  --produce          once every drive is identified, start them all (as the Start button)\n"
                     : "") +
           "  --screenshot FILE  once the line is done (or at the time-out), save the window as a picture\n"
           "  --quit             then end: an unattended run, whose questions take their safe answers\n"
           "  --timeout SECONDS  how long the run waits for its line, 1 to 86400 [600]\n"
           "  --no-splash        no loading window at start-up\n"
           "  --help             this text\n"
           "exit codes: 0 the line was done (or the window closed), 1 did not start, 2 wrong arguments\n"
           "(or a screenshot that cannot be saved where it is asked for), 3 an unattended run ended before\n"
           "its line was done, 4 its time-out passed before then, 5 its line was done but this user may\n"
           "not open some of its drives, 6 its line was done but its screenshot was not saved\n";
}

std::optional<TProgramApp::Options> TProgramApp::parseArguments(const std::string& program,
                                                               const std::vector<std::string>& args, std::string* error,
                                                               bool produces) {
    Options options;
    if (std::find(args.begin(), args.end(), "--help") != args.end()) {
        options.help = true;
        return options;
    }
    auto fail = [&](const std::string& problem) {
        if (error) *error = problem + "\n" + usage(program, produces);
        return std::nullopt;
    };
    for (std::size_t n = 0; n < args.size(); ++n) {
        const std::string& a = args[n];
        const bool hasValue = n + 1 < args.size();
        if (a == "--sim") {
            options.simulatedLine = true;
        } else if (a == "--produce") {
            if (!produces) return fail("--produce is not taken: " + program + " starts a run only on the operator's word");
            options.produce = true;
        } else if (a == "--screenshot") {
            if (!hasValue || args[n + 1].empty()) return fail("--screenshot needs a file");
            options.screenshot = fs::absolute(args[++n]);
        } else if (a == "--quit") {
            options.quitAfterScreenshot = true;
        } else if (a == "--timeout") {
            const std::string value = hasValue ? args[++n] : std::string();
            char* end = nullptr;
            const long seconds = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || seconds <= 0 || seconds > 86400)
                return fail("--timeout takes seconds, 1 to 86400");
            options.timeout = std::chrono::seconds(seconds);
        } else if (a == "--no-splash") {
            options.showSplash = false;
        } else {
            return fail("unknown argument '" + a + "'");
        }
    }
    if (options.quitAfterScreenshot && !options.screenshot) return fail("--quit needs --screenshot");
    return options;
}

bool TProgramApp::switchHubSpeed(int) { return true; }

bool TProgramApp::bringRunningForward(const TProgramInstance& instance) {
    // The window of the program that holds the line, through its local link, when it runs under
    // this runtime folder (another user's program is none of ours); no window: nothing is shown.
    // A holder the system does not name: the first window of the class, as a search by class.
    const auto holder = instance.holder();
    return sendToWindow(holder ? platform::LocalLink::windowOfProcess(profile().windowClass, *holder)
                               : platform::LocalLink::findWindow(profile().windowClass),
                        WM_BRING_FORWARD);
}

void TProgramApp::refuseStart(const TProgramInstance& instance, const Options& options) {
    if (!instance.problem().empty()) {
        // No lock, so no program is known to hold the line: nothing is brought forward.
        const fs::path line = lineFolderOf(options);
        std::error_code ec;
        const bool lineThere = line.empty() || fs::is_directory(line, ec);
        if (const std::string unreachable = line.empty() ? std::string() : platform::unreachableText(line);
            !unreachable.empty()) {
            std::fprintf(stderr, "%s: did not start: simulated line %s: %s\n", programName().c_str(), line.c_str(),
                         unreachable.c_str());
        } else if (!lineThere) {
            std::fprintf(stderr, "%s: did not start: %s\n", programName().c_str(),
                         noSimulatedLine(line, "no such folder").c_str());
        } else {
            std::fprintf(stderr, "%s: did not start: the line's lock cannot be taken: %s\n", programName().c_str(),
                         instance.problem().c_str());
        }
        return;
    }
    const bool forward = bringRunningForward(instance);
    const platform::LineHolder holder = instance.lineHolder();
    const std::string held = holder.maybeNoProgram              ? "the line is kept by a lock on its folder"
                             : profile().lockHeldText.empty() ? "another program holds the lock " + profile().lockName
                                                              : profile().lockHeldText;
    std::fprintf(stderr, "%s: did not start: %s: %s; %s\n", programName().c_str(), held.c_str(), holder.text.c_str(),
                 forward ? "its window was brought forward" : "no window of it answered");
}

std::unique_ptr<TProgramInstance> TProgramApp::takeLine(const Options& options) {
    // The lock belongs to the line: the simulated line's folder, or the machine's drives.
    auto instance = std::make_unique<TProgramInstance>(profile(), lineFolderOf(options));
    if (instance->acquire()) return instance;
    refuseStart(*instance, options);
    return nullptr;
}

TLifecycleActions TProgramApp::lifecycleActions() {
    TConfigManager& config = *TConfigManager::getInstance();
    TLifecycleActions actions;
    actions.log = [](int level, const std::string& text) { logLine(level, text); };
    actions.startUp[TStartUpStep::SetLogFolder] = [&config] {
        TSystemLogger::instance().setFolder(config.getOthers()->getLogPath());
    };
    actions.startUp[TStartUpStep::LoadLanguage] = [&config] {
        TLanguageResource::instance().setLanguage(config.getOthers()->getLanguage());
    };
    actions.startUp[TStartUpStep::CreateSetupPages] = [this, &config] {
        m_setup = m_parts.makeSetup ? m_parts.makeSetup(config) : productionSetup(profile(), config);
    };
    actions.startUp[TStartUpStep::SwitchHubSpeed] = [&config] {
        if (config.getEnableSwitch() == 0) return;
        const bool switched = switchHubSpeed(config.getSwitchSSorHS());
        logLine(switched ? 1 : 3, switched ? "Switch Hub speed pass" : "Switch Hub speed fail");
    };
    actions.startUp[TStartUpStep::StartHelper] = [this] { startOrStopQuiesce(); };
    // The main window takes these in its initialisation (its loader and its handler link),
    // after the start-up line, following the same profile.
    for (TStartUpStep step : {TStartUpStep::LoadHubPortMap, TStartUpStep::StartBridge, TStartUpStep::StartHandlerPlugins})
        actions.startUp[step] = [] {};

    // The bridge program's window, whoever started it, by the catalog in force at exit.
    const int catalog = config.getAutoHandler()->getCatalog();
    actions.shutDown[TShutDownStep::CloseBridge] = [catalog] { closeBridgeProgram(catalog); };
    actions.shutDown[TShutDownStep::StopHelper] = [] {
        sendTo(kQuiesce, WM_DESTROY);
    };
    return actions;
}

bool TProgramApp::InitInstance(const Options& options) {
    // One program per lock name on a line (Pressline and Checkline share theirs). A second
    // start only asks the running one to come forward: it loads, logs and closes nothing.
    auto instance = takeLine(options);
    if (!instance) return false;
    m_instance = std::move(instance);
    m_started = true;
    // No one is there to answer an unattended run's questions.
    if (options.quitAfterScreenshot) m_unattended = std::make_unique<ui::TUnattendedPrompts>();

    // Every relative file name of the program is taken from its folder.
    if (::chdir(platform::programFolder().c_str()) != 0) std::perror((programName() + ": program folder").c_str());

    if (options.simulatedLine) {
        std::string error;
        if (!sim::attachLine({}, &error)) {
            const fs::path line = sim::defaultLineFolder();
            std::error_code ec;
            const std::string problem = fs::exists(line / sim::UsbLine::kStateFile, ec)
                                            ? "simulated line " + line.string() + ": " + error
                                            : noSimulatedLine(line, "no " + std::string(sim::UsbLine::kStateFile) + " in it");
            std::fprintf(stderr, "%s: did not start: %s\n", programName().c_str(), problem.c_str());
            return false;
        }
        platform::setUsbTopologySource(std::make_shared<sim::SimUsbTopology>(sim::attachedLine()));
        m_attachedLine = true;
    }
    // The bridge program is found as the main window finds it: by the link it serves.
    setup::setBridgeWindowFinder(servedLink);

    TConfigManager& config = *TConfigManager::getInstance();
    if (const std::string problem = configurationProblem(config); !problem.empty()) {
        std::fprintf(stderr, "%s: did not start: %s\n", programName().c_str(), problem.c_str());
        logLine(3, "did not start: " + problem);
        return false;
    }
    runStartUp(profile(), lifecycleActions());
    m_startedUp = true;

    TMainWindow::Options windowOptions;
    windowOptions.showSplash = options.showSplash;
    windowOptions.unattended = options.quitAfterScreenshot;
    windowOptions.identifyWait = identifyWaitFromEnvironment();
    // The window owns the page and the setup dialog from here on.
    TDialogSetting* setup = std::exchange(m_setup, nullptr);
    m_window = std::make_unique<TMainWindow>(profile(), config, m_parts.makePage(config), setup, windowOptions);
    if (!m_window->initDialog()) {
        std::fprintf(stderr, "%s: the main window's local link could not be served (see the system log)\n",
                     programName().c_str());
        return false;
    }
    reportStartUpProblems(config);
    m_window->show();
    scheduleUnattended(options);
    // A signal that came during start-up is taken once the window's event loop runs.
    if (m_endSignal != 0) QTimer::singleShot(0, m_window.get(), [this] { endOnSignal(m_endSignal); });
    return true;
}

std::string TProgramApp::configurationProblem(TConfigManager& config) const {
    // Each refused before any drive is touched: the line would identify none of its drives, or
    // produce every one only to fail it at its serial number.
    // CurrentFile is the key read at start; CURRENT_FILE beside it is only the plug-ins' copy.
    const std::string otherFile =
        "; or name another configuration in default.ini [CONFIG_FILE] CurrentFile (the file loaded at start; "
        "CURRENT_FILE beside it only tells the handler plug-ins)";
    if (const std::string unread = config.defaultIniProblem(); !unread.empty()) return unread;
    if (const std::string unread = config.namedFileProblem(); !unread.empty())
        return unread + otherFile;
    if (const std::string refusal = config.lineNeeds().refusal; !refusal.empty())
        return refusal + " (scripts/prepare-sim-data.sh writes the simulated line's)" + otherFile;
    if (profile().takesStep(TStartUpStep::LoadHubPortMap))
        if (const std::string folder = portMapFolderProblem(config.getPortMapFile()); !folder.empty()) return folder;
    if (!profile().needsSerialCounter) return {};
    // With root's rights held to what the settings' writers may, the refusal itself says whose the
    // file is and what to do: root is no user to give the file to.
    if (const std::string counter = config.getVendor()->counterWriteProblem(); !counter.empty())
        return "the serial-number counter [VENDOR] USB_SN_CURRENT cannot be saved (" + counter + ")" +
               (platform::stationReach() ? "" : ": let this user write the file and its folder") + otherFile;
    for (const char* name :
         {TUsbSlot::kSerialLockName, TCorvaneConfigVendor::kSerialNoLockName, platform::kProfileWriteLockName}) {
        if (const std::string lock = config.getVendor()->counterLockProblem(name); !lock.empty())
            return "the serial-number counter's lock cannot be taken (" + lock +
                   "): have its owner or root remove that lock file while no program runs (it is made again, for "
                   "every user who may write the configuration)" + otherFile;
    }
    return {};
}

void TProgramApp::reportStartUpProblems(TConfigManager& config) {
    // Said once, at start-up: the loggers themselves lose a line without a word, a slot says
    // only that it identified nothing, and a handler link that did not open only in the log.
    // A log line lost before this was said on stderr then: the window's status bar alone says it.
    std::vector<std::pair<std::string, bool>> problems;  // the text, and whether stderr has it
    const TDailyLogger* loggers[] = {&TSystemLogger::instance(), &TProductionLogger::instance()};
    for (const TDailyLogger* logger : loggers) {
        bool said = false;
        if (const std::string problem = logger->writeProblem(&said); !problem.empty())
            problems.emplace_back(problem + ": its log lines are lost", said);
    }
    if (const std::string warning = config.lineNeeds().warning; !warning.empty()) problems.emplace_back(warning, false);
    const auto* handler = config.getAutoHandler();
    const std::string transport = handlerTransportProblem(
        {handler->getCatalog(), handler->getIp(), handler->getPort(), handler->getComPort()},
        m_window->handlerLink().transportNotOpened(), profile().name);
    if (!transport.empty()) problems.emplace_back(transport, false);
    // A dictionary cut short (or without commands) leaves the handler machine unanswered.
    if (handler->getCatalog() >= 1 && handler->getCatalog() <= 3 &&
        profile().takesStep(TStartUpStep::StartHandlerPlugins)) {
        const std::string words = m_window->handlerLink().dictionary().lastLoad().problem(profile().name);
        if (!words.empty()) problems.emplace_back(words, false);
    }
    for (const auto& [text, said] : problems) {
        if (!said) std::fprintf(stderr, "%s: %s\n", programName().c_str(), text.c_str());
        m_window->showStartUpProblem(text);
    }
}

void TProgramApp::watchTheEnd() {
    // A run that waits in the system (a file or device that never answers) keeps no end for
    // ever: what the end waits for is taken now, while the window may be looked at.
    if (m_endWatch || !m_window) return;
    TLineTally tally;
    tally.look(m_window->page().handlerPage());
    const std::string awaited = TLineReport::awaitedAtEnd(tally.slotsSeen());
    const TUnattendedRun::End end = m_run ? m_run->cutShort(m_window->closeReason()) : TUnattendedRun::End{};
    m_endWatch = std::make_unique<TEndWatch>(TEndWatch::kQuiet, [this, awaited, end] { endWithoutWaiting(awaited, end); });
}

void TProgramApp::endWithoutWaiting(const std::string& awaited, const TUnattendedRun::End& end) const {
    const std::string seconds = std::to_string(TEndWatch::kQuiet.count());
    const std::string line = profile().name + ": its end waited " + seconds + " s " +
                             (awaited.empty() ? std::string("for its threads") : awaited.substr(awaited.find(' ') + 1)) +
                             " with no drive command coming back: what is left waits in the system (on a file or "
                             "device that never answers); the program ends without it";
    logLine(3, line);
    std::fprintf(stderr, "%s\n", line.c_str());
    if (end.code != 0)
        std::printf("%s: ended before the line was done: %s (exit code %d)\n", profile().name.c_str(),
                    end.reason.c_str(), end.code);
    std::fflush(stdout);
    std::fflush(stderr);
    // The locks and the links go with the process; nothing is left to save.
    std::_Exit(end.code);
}

void TProgramApp::endOnSignal(int signal) {
    m_endSignal = signal;
    if (!m_window || !m_window->isVisible()) return;
    const std::string reason = std::string("Ended by ") + ui::TTerminationSignals::name(signal);
    m_window->closeUnasked(reason);
    // From the close on, the end is watched: the window's own close may wait on a run too. Not
    // where the close waits for runs that go on (Mendline's, whose files move without a drive
    // command): there the watch starts once they have ended.
    if (profile().closeWhileBusy) watchTheEnd();
    // The end waits for the runs' libraries and the identifications under way: said at once.
    TLineTally tally;
    tally.look(m_window->page().handlerPage());
    const std::string awaited = TLineReport::awaitedAtEnd(tally.slotsSeen());
    if (awaited.empty()) return;
    const std::string line = profile().name + ": " + reason + "; " + awaited;
    if (m_run) m_run->say(line);
    else std::fprintf(stderr, "%s\n", line.c_str());
}

bool TProgramApp::startStep(const std::function<bool()>& step) {
    try {
        return step();
    } catch (const std::filesystem::filesystem_error& e) {
        const std::string unreachable = platform::unreachableText(e.path1());
        std::fprintf(stderr, "%s: did not start: %s: %s\n", programName().c_str(), e.path1().c_str(),
                     unreachable.empty() ? e.code().message().c_str() : unreachable.c_str());
        return false;
    }
}

void TProgramApp::startOrStopQuiesce() {
    TConfigManager& config = *TConfigManager::getInstance();
    const bool wanted = config.getWXPOnTheFly() != 0 || config.getW2KOnTheFly() != 0;
    const bool running = !platform::LocalLink::findWindow(kQuiesce).empty();
    if (wanted && !running) {
        for (const char* file : {"Quiesce", "Quiesce.exe"}) {
            const fs::path path = platform::findPath((platform::programFolder() / file).string());
            std::error_code ec;
            if (!fs::is_regular_file(path, ec) || ::access(path.c_str(), X_OK) != 0) continue;
            platform::startProcess(path, {}, platform::ProcessOptions::noWait());
            break;
        }
    } else if (!wanted && running) {
        sendTo(kQuiesce, WM_DESTROY);
    }
}

void TProgramApp::scheduleUnattended(const Options& options) {
    if (!options.produce && !options.screenshot) return;
    TUnattendedRun::Settings settings;
    settings.program = profile().name;
    settings.runVerb = profile().lineRunVerb;
    settings.produce = options.produce;
    // With the line's automatic production on, a program that runs drives starts each one by
    // itself: its slots once the drive is identified and the production delay has passed,
    // Pressline's page too once the line has settled.
    const auto& production = *TConfigManager::getInstance()->getProduction();
    settings.lineStartsItself = !options.produce && profile().unattendedProduction && production.getAutoProduction() != 0;
    settings.selfStartWithin = std::max<std::chrono::milliseconds>(
        profile().page.autoProduction ? TAutoProduction::kSettled : std::chrono::milliseconds(0),
        std::chrono::seconds(std::max(0, production.getDelay())));
    settings.screenshot = options.screenshot;
    settings.quit = options.quitAfterScreenshot;
    settings.timeout = options.timeout;
    settings.startedAt = m_startedAt;
    m_run = std::make_unique<TUnattendedRun>(*m_window, settings);
    m_run->start();
}

std::optional<std::chrono::milliseconds> TProgramApp::identifyWaitFromEnvironment() {
    // For the line tests, whose machine may be too loaded to identify a slow drive within the
    // handler's bound: they wait on the answers themselves.
    const char* text = std::getenv("CORVANE_HANDLER_IDENTIFY_WAIT_MS");
    if (text == nullptr || *text == '\0') return std::nullopt;
    char* end = nullptr;
    const long long ms = std::strtoll(text, &end, 10);
    if (*end != '\0' || ms <= 0) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

void TProgramApp::writeWindowTexts() const {
    // Asked for by the scripts that keep pictures of the windows (the pictures of docs/): what
    // the window shows at its end, which is what an unattended run's picture shows.
    const char* file = std::getenv("CORVANE_WINDOW_TEXTS");
    if (file == nullptr || *file == '\0' || !m_window) return;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << ui::windowTexts(*m_window);
    if (!out.flush())
        std::fprintf(stderr, "%s: the window's texts were not written to %s (CORVANE_WINDOW_TEXTS)\n",
                     programName().c_str(), file);
}

int TProgramApp::ExitInstance() {
    if (!m_started) return 0;
    m_started = false;
    TLifecycleActions actions = lifecycleActions();
    watchTheEnd();
    // Runs stopped and every thread joined before the windows go; an unattended run's account
    // comes once every run has ended, before the page goes.
    if (m_window)
        m_window->shutDown([this] {
            if (m_run) m_unattendedCode = m_run->finish();
            writeWindowTexts();
        });
    m_endWatch.reset();
    m_run.reset();
    m_window.reset();
    delete std::exchange(m_setup, nullptr);  // made, but no window took it
    // A start refused before its start-up took none of its steps: none is undone.
    if (std::exchange(m_startedUp, false)) runShutDown(profile(), actions);
    setup::setBridgeWindowFinder({});
    TUsbDeviceEnumerator::deleteInstance();
    TConfigManager::deleteInstance();
    if (m_attachedLine) {
        sim::flushAllDevices();
        platform::setUsbTopologySource(nullptr);
        sim::detachLine();
        m_attachedLine = false;
    }
    m_unattended.reset();
    // Released last: a new start finds nothing of this run left.
    m_instance.reset();
    return 0;
}

int TProgramApp::run(int argc, char** argv) {
    m_startedAt = std::chrono::steady_clock::now();
    // SIGTERM, SIGINT and SIGHUP end the program as closing its window does, from its first
    // moment: one that comes before the window stands is taken once it does, and from the
    // signal on no run begins or takes its result. A reader of the output that went away only
    // fails the write.
    ui::TTerminationSignals termination([] { markProgramEnding(); });
    // Qt's own options (-platform ...) are left to the application; anything else is ours or
    // refused.
    std::string error;
    const auto options =
        parseArguments(programName(), platform::ownArguments(argc, argv, {"--screenshot", "--timeout"}), &error,
                       profile().unattendedProduction);
    if (!options) {
        std::fprintf(stderr, "%s: %s", programName().c_str(), error.c_str());
        return kExitWrongArguments;
    }
    // The usage needs no display, no runtime folder and no lock.
    if (options->help) {
        std::fputs(usage(programName(), profile().unattendedProduction).c_str(), stdout);
        return 0;
    }
    // A picture that could not be saved where it was asked for is said now, not after the run.
    if (options->screenshot) {
        if (const std::string problem = ui::pictureFileProblem(*options->screenshot); !problem.empty()) {
            std::fprintf(stderr, "%s: --screenshot %s: the picture cannot be saved there: %s\n", programName().c_str(),
                         options->screenshot->c_str(), problem.c_str());
            return kExitWrongArguments;
        }
    }
    // A program with privileges of its own runs no code that another user may change: one that
    // found such a file ends here, before it touches anything.
    if (const std::string problem = platform::untrustedLibraryProblem(); !problem.empty()) {
        std::fprintf(stderr, "%s: did not start: %s\n", programName().c_str(), problem.c_str());
        return kExitNotStarted;
    }
    // Locks and links live in the runtime folder: one that is not safe ends the start, with
    // the reason, before anything else.
    if (std::string problem; !platform::checkRuntimeFolder(&problem)) {
        std::fprintf(stderr, "%s: %s\n", programName().c_str(), problem.c_str());
        return kExitNotStarted;
    }
    // A refused second start needs no display: the lock comes before the application. Nothing
    // was done, so the run did not start, unattended or not.
    if (!startStep([&] { return takeLine(*options) != nullptr; })) return kExitNotStarted;
    const auto made = ui::makeApplication(argc, argv, programName());
    QApplication& application = *made;
    application.setQuitOnLastWindowClosed(true);
    ui::installMessageBoxHandler();
    termination.listen([this](int signal) { endOnSignal(signal); });
    if (!startStep([&] { return InitInstance(*options); })) {
        ExitInstance();
        return kExitNotStarted;
    }
    application.exec();
    ExitInstance();
    return m_unattendedCode;
}
