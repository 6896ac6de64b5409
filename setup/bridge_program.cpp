/*
 * Turns a catalog number into its handler-program entry, then starts that entry's program file or
 * finds and closes the window of its class. Starting and closing are linked by the entry alone:
 * closing looks the window up by class and never uses the stored pid, which just records the last
 * start. The pid and the replaceable finder live in one static object guarded by one mutex. A
 * missing entry ends each operation quietly, while a program that is not found or does not start
 * is logged.
 */
#include "setup/bridge_program.h"

#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "base/system_logger.h"
#include "config/config_manager.h"
#include "platform/local_link.h"
#include "platform/path_resolver.h"
#include "platform/process_start.h"
#include "platform/program_folder.h"
#include "platform/runtime_folder.h"
#include "platform/window_messages.h"

namespace fs = std::filesystem;

namespace {

struct Started {
    std::mutex mutex;
    pid_t pid = -1;
    setup::BridgeWindowFinder finder;
};

// Built on the first call, so it is ready even when another static initialiser asks for it.
// Callers take its mutex before touching pid or finder.
Started& started() {
    static Started state;
    return state;
}

std::optional<THandlerProgram> entryOf(int catalog) {
    return TConfigManager::getInstance()->getAutoHandler()->getHandlerProgram(catalog);
}

void logLine(int level, const std::string& text) {
    TSystemLogger::instance().log(level, "startBridgeProgram", 0, text.c_str());
}

// The program file in the program folder: the name as stored, else without ".exe".
std::optional<fs::path> programPath(const std::string& file) {
    // A bare file name is required: a slash, a backslash or a dot name could lead out of the
    // program folder.
    if (file.empty() || file.find_first_of("/\\") != std::string::npos || file == "." || file == "..") {
        return std::nullopt;
    }
    const std::string folder = platform::programFolder().string();
    std::string candidates[2] = {file, file};
    // The ending is compared without regard to case, so "Velmar.EXE" gives "Velmar" as second
    // candidate. The size test leaves a name that is just ".exe" whole, since cutting it would
    // leave nothing.
    if (candidates[1].size() > 4 && strcasecmp(candidates[1].c_str() + candidates[1].size() - 4, ".exe") == 0) {
        candidates[1].resize(candidates[1].size() - 4);
    }
    for (const std::string& name : candidates) {
        const fs::path path = platform::findPath(folder + "/" + name);
        std::error_code ec;
        // With the error code a missing file counts as no match instead of throwing, and the loop
        // goes on to the next candidate.
        if (fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0) return fs::absolute(path, ec);
    }
    return std::nullopt;
}

}  // namespace

namespace setup {

std::string defaultBridgeWindow(const std::string& windowClass) {
    if (windowClass.empty() || windowClass.find('/') != std::string::npos) return {};
    try {
        const fs::path link = platform::runtimeFolder() / (windowClass + ".link");
        struct stat info {};
        // lstat looks at the entry itself, so a symbolic link to a socket does not count. A socket
        // file can outlive its server, so a path returned here may still refuse a connection.
        if (::lstat(link.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return link.string();
    } catch (const std::exception&) {
    }
    return {};
}

void setBridgeWindowFinder(BridgeWindowFinder finder) {
    std::lock_guard lock(started().mutex);
    started().finder = std::move(finder);
}

}  // namespace setup

bool startBridgeProgram(int catalog) {
    const auto entry = entryOf(catalog);
    if (!entry) return false;
    const auto path = programPath(entry->getProgramFile());
    if (!path) {
        logLine(3, "Bridge program " + entry->getProgramFile() + " not found in the program folder");
        return false;
    }
    const platform::ProcessResult result = platform::startProcess(*path, {}, platform::ProcessOptions::detach());
    if (!result.started) {
        logLine(3, "Bridge program " + path->string() + " not started: " + result.error);
        return false;
    }
    // The lock is taken after the start has succeeded, so a failed start leaves the earlier pid in
    // place.
    Started& state = started();
    std::lock_guard lock(state.mutex);
    state.pid = result.pid;
    return true;
}

std::string findBridgeWindow(int catalog) {
    const auto entry = entryOf(catalog);
    if (!entry) return {};
    setup::BridgeWindowFinder finder;
    {
        // The finder is copied under the lock and called after its release. The mutex is not
        // recursive, so a finder that called setBridgeWindowFinder or bridgeProgramPid would
        // otherwise block itself.
        std::lock_guard lock(started().mutex);
        finder = started().finder;
    }
    return finder ? finder(entry->getWindowClass()) : setup::defaultBridgeWindow(entry->getWindowClass());
}

void closeBridgeProgram(int catalog) {
    if (!entryOf(catalog)) return;
    // Whoever started it: the window of the entry's class is asked to close, as WM_CLOSE would.
    const std::string window = findBridgeWindow(catalog);
    if (!window.empty()) {
        try {
            platform::LocalLink link(nullptr, nullptr);
            const platform::LinkPeerRef peer = link.connect(window);
            // The post is tried only with a peer; no peer and a refused post end in the same log
            // line.
            if (!peer || !link.post(peer, {WM_CLOSE, 0, {}})) logLine(1, "Bridge program window " + window + " not reached");
        } catch (const std::exception& e) {
            logLine(3, std::string("Bridge program not closed: ") + e.what());
        }
    }
    Started& state = started();
    std::lock_guard lock(state.mutex);
    // Cleared even when no window was found or the message did not get through, so -1 does not
    // prove that the program has ended.
    state.pid = -1;
    platform::reapFinishedProcesses();
}

pid_t bridgeProgramPid() {
    std::lock_guard lock(started().mutex);
    return started().pid;
}
