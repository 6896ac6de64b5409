#include "pressline/app_pressline.h"

#include <QApplication>
#include <QPixmap>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/language_resource.h"
#include "base/system_logger.h"
#include "base/usb_device_enumerator.h"
#include "config/config_manager.h"
#include "handler/host/handler_page.h"
#include "mainwindow/dialog_pressline.h"
#include "platform/local_link.h"
#include "platform/named_lock.h"
#include "platform/path_resolver.h"
#include "platform/process_start.h"
#include "platform/program_folder.h"
#include "platform/usb_topology.h"
#include "platform/window_messages.h"
#include "pressline/line_watch.h"
#include "pressline/production_page.h"
#include "setup/bridge_program.h"
#include "setup/dialog_setting.h"
#include "sim/sim_line_registry.h"
#include "sim/usb_topology_sim.h"
#include "ui/user_prompts.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: pressline [--sim] [--produce] [--screenshot FILE [--quit]] [--timeout SECONDS] [--no-splash]";

void logLine(int level, const std::string& text) {
    TSystemLogger::instance().log(level, "TWinAppPressline", 0, text.c_str());
}

// Sends one message to the program serving `name`; false when none does.
bool sendTo(const std::string& name, unsigned message) {
    platform::LocalLink link(nullptr, nullptr);
    const platform::LinkPeerRef peer = link.connectTo(name);
    if (!peer) return false;
    return link.send(peer, {message, 0, {}}, std::chrono::milliseconds(2000)).has_value();
}

// A window class is found when a program serves its link (a socket left by a program that
// ended is no window).
std::string servedLink(const std::string& windowClass) {
    return platform::LocalLink::isServed(windowClass) ? platform::LocalLink::pathFor(windowClass).string() : std::string();
}

}  // namespace

TWinAppPressline::TWinAppPressline() = default;

TWinAppPressline::~TWinAppPressline() {
    if (m_started) ExitInstance();
}

std::optional<TWinAppPressline::Options> TWinAppPressline::parseArguments(const std::vector<std::string>& args,
                                                                         std::string* error) {
    Options options;
    auto fail = [error](const std::string& problem) {
        if (error) *error = problem + "\n" + kUsage;
        return std::nullopt;
    };
    for (std::size_t n = 0; n < args.size(); ++n) {
        const std::string& a = args[n];
        const bool hasValue = n + 1 < args.size();
        if (a == "--sim") {
            options.simulatedLine = true;
        } else if (a == "--produce") {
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

bool TWinAppPressline::switchHubSpeed(int) { return true; }

bool TWinAppPressline::bringRunningForward() {
    // The running program's window, through its local link; no window: nothing is shown.
    return sendTo(TDialogPressline::kWindowClass, WM_BRING_FORWARD);
}

bool TWinAppPressline::InitInstance(const Options& options) {
    // One production program per PC (Checkline takes the same lock). A second start only asks
    // the running one to come forward: it loads, logs and closes nothing.
    auto instance = std::make_unique<platform::NamedLock>(kInstanceLock);
    bool owned = false;
    try {
        owned = instance->try_lock();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pressline: %s\n", e.what());
        return false;
    }
    if (!owned) {
        bringRunningForward();
        return false;
    }
    m_instance = std::move(instance);
    m_started = true;

    // Every relative file name of the program is taken from its folder.
    if (::chdir(platform::programFolder().c_str()) != 0) std::perror("pressline: program folder");

    if (options.simulatedLine) {
        std::string error;
        if (!sim::attachLine({}, &error)) {
            std::fprintf(stderr, "pressline: simulated line %s: %s\n", sim::defaultLineFolder().c_str(), error.c_str());
            return false;
        }
        platform::setUsbTopologySource(std::make_shared<sim::SimUsbTopology>(sim::attachedLine()));
        m_attachedLine = true;
    }
    // The bridge program is found as the main window finds it: by the link it serves.
    setup::setBridgeWindowFinder(servedLink);

    TConfigManager& config = *TConfigManager::getInstance();
    TSystemLogger::instance().setFolder(config.getOthers()->getLogPath());
    TLanguageResource::instance().setLanguage(config.getOthers()->getLanguage());

    auto page = std::make_unique<TPresslinePage>();
    m_page = page.get();
    // The setup dialog knows whether it shows the QC Check Item tab before its pages exist.
    auto* setup = new TDialogSetting;
    setup->setQcCheckItemVisible(config.getEnableQcInMp() != 0);
    TDialogPressline::Options windowOptions;
    windowOptions.showSplash = options.showSplash;
    // The window owns the setup dialog from here on (it sits on its Setup tab).
    m_window = std::make_unique<TDialogPressline>(config, std::move(page), setup, windowOptions);

    if (config.getEnableSwitch() != 0) {
        const bool switched = switchHubSpeed(config.getSwitchSSorHS());
        logLine(switched ? 1 : 3, switched ? "Switch Hub speed pass" : "Switch Hub speed fail");
    }
    startOrStopQuiesce();
    logLine(1, "Pressline startup");

    if (!m_window->initDialog()) {
        std::fprintf(stderr, "pressline: another production program serves the main window's link\n");
        return false;
    }
    m_window->show();
    scheduleUnattended(options);
    return true;
}

void TWinAppPressline::startOrStopQuiesce() {
    TConfigManager& config = *TConfigManager::getInstance();
    const bool wanted = config.getWXPOnTheFly() != 0 || config.getW2KOnTheFly() != 0;
    const bool running = platform::LocalLink::isServed(kQuiesce);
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

void TWinAppPressline::scheduleUnattended(const Options& options) {
    if (!options.produce && !options.screenshot) return;
    auto watch = std::make_shared<TLineWatch>(options.produce, std::chrono::milliseconds(1500),
                                              std::chrono::steady_clock::now() + options.timeout);
    auto* timer = new QTimer(m_window.get());
    QObject::connect(timer, &QTimer::timeout, m_window.get(), [this, timer, watch, options] {
        const TLineView view = viewLine(m_window->page().handlerPage());
        switch (watch->next(view, std::chrono::steady_clock::now())) {
        case TLineWatch::Action::Wait:
            return;
        case TLineWatch::Action::StartAll:
            std::printf("Pressline: %d drives identified; producing them\n", view.identified);
            std::fflush(stdout);
            m_page->production()->startAllSlots();
            return;
        case TLineWatch::Action::Finish:
            break;
        }
        timer->stop();
        std::printf("Pressline: %d drives on the line: %d passed, %d failed, %d identified, %d not recognised%s\n",
                    view.devices, view.passed, view.failed, view.identified, view.unknown,
                    watch->timedOut() ? " (time-out)" : "");
        if (options.screenshot) {
            const bool saved = m_window->grab().save(QString::fromStdString(options.screenshot->string()), "PNG");
            std::printf(saved ? "Pressline: screenshot saved to %s\n" : "Pressline: screenshot %s not saved\n",
                        options.screenshot->c_str());
        }
        std::fflush(stdout);
        if (options.quitAfterScreenshot) m_window->exitWithoutSaving();
    });
    timer->start(200);
}

int TWinAppPressline::ExitInstance() {
    if (!m_started) return 0;
    m_started = false;
    const int catalog = TConfigManager::getInstance()->getAutoHandler()->getCatalog();
    // Runs stopped and every thread joined before the windows go.
    if (m_window) m_window->shutDown();
    m_page = nullptr;
    m_window.reset();
    // Only the bridge program this process started.
    closeBridgeProgram(catalog);
    setup::setBridgeWindowFinder({});
    TUsbDeviceEnumerator::deleteInstance();
    TConfigManager::deleteInstance();
    logLine(1, "Pressline close");
    if (platform::LocalLink::isServed(kQuiesce)) sendTo(kQuiesce, WM_DESTROY);
    if (m_attachedLine) {
        sim::flushAllDevices();
        platform::setUsbTopologySource(nullptr);
        sim::detachLine();
        m_attachedLine = false;
    }
    // Released last: a new start finds nothing of this run left.
    m_instance.reset();
    return 0;
}

int TWinAppPressline::run(int argc, char** argv) {
    // Qt's own arguments (-platform ...) are left to the application; ours begin with "--",
    // with the values of those that take one.
    std::vector<std::string> ours;
    for (int n = 1; n < argc; ++n) {
        const std::string arg = argv[n];
        const bool value = !ours.empty() && (ours.back() == "--screenshot" || ours.back() == "--timeout");
        if (arg.rfind("--", 0) == 0 || value) ours.push_back(arg);
    }
    std::string error;
    const auto options = parseArguments(ours, &error);
    if (!options) {
        std::fprintf(stderr, "pressline: %s\n", error.c_str());
        return 2;
    }
    // A refused second start needs no display: the lock comes before the application.
    {
        platform::NamedLock probe(kInstanceLock);
        bool free = false;
        try {
            free = probe.try_lock();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "pressline: %s\n", e.what());
            return 1;
        }
        if (!free) {
            bringRunningForward();
            return 0;
        }
        probe.unlock();
    }
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(true);
    ui::installMessageBoxHandler();
    if (!InitInstance(*options)) {
        const int code = m_started ? 1 : 0;
        ExitInstance();
        return code;
    }
    application.exec();
    return ExitInstance();
}
