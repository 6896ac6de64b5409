// The window classes of the local link: a window serves its class's name, or a name of its own
// beside another window's, and a search by class finds the live windows.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/link_socket.h"
#include "platform/local_link.h"
#include "platform/runtime_folder.h"

namespace platform {

bool LocalLink::listenAsWindow(const std::string& windowClass, std::string* error) {
    if (!link_socket::validName(windowClass)) {
        if (error) *error = "not a window class: " + windowClass;
        return false;
    }
    std::string first;
    if (listen(windowClass, &first)) return true;
    try {
        // The class's name is another window's: this one serves a link of its own beside it, named
        // after its process id. A program of another pid namespace that shares the runtime folder
        // may have that id there, and so the name: a digit more, then.
        const std::string pid = std::to_string(::getpid());
        for (int more = 0;; ++more) {
            const std::string own = windowClass + "." + pid + (more == 0 ? "" : std::to_string(more));
            const std::filesystem::path path = runtimeFolder() / (own + ".link");
            if (listenAt(path, own, error)) return true;
            if (more == 9 || !link_socket::answersAt(path)) return false;
        }
    } catch (const std::exception& e) {
        if (error) *error = first + "; " + e.what();
        return false;
    }
}

namespace {

struct LiveWindow {
    long order;
    std::filesystem::path path;
    pid_t pid;
};

// The live windows of a class in the runtime folder: (order of the name, link, process).
std::vector<LiveWindow> liveWindows(const std::string& windowClass) {
    std::vector<LiveWindow> found;
    std::error_code ec;
    std::filesystem::path folder;
    try {
        folder = runtimeFolder();
    } catch (const std::exception&) {
        return {};
    }
    const std::string prefix = windowClass + ".";
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string file = entry.path().filename().string();
        if (file.size() < 5 || file.compare(file.size() - 5, 5, ".link") != 0) continue;
        const std::string stem = file.substr(0, file.size() - 5);
        long order = 0;
        if (stem == windowClass) {
            order = 0;
        } else if (stem.size() > prefix.size() && stem.compare(0, prefix.size(), prefix) == 0 &&
                   stem.find_first_not_of("0123456789", prefix.size()) == std::string::npos &&
                   stem.size() - prefix.size() < 10) {
            order = std::stol(stem.substr(prefix.size()));
        } else {
            continue;
        }
        bool busy = false;
        const int fd = link_socket::connectNow(entry.path(), nullptr, &busy);
        if (fd < 0) {
            // A window that hangs with its queue of connections full lives all the same: it is
            // ours when its socket is (the folder is ours alone), its process is not known.
            struct stat info {};
            if (busy && ::lstat(entry.path().c_str(), &info) == 0 && info.st_uid == ::geteuid())
                found.push_back({order, entry.path(), 0});
            continue;  // else left by a window that is gone
        }
        pid_t peerPid = 0;
        if (link_socket::sameUser(fd, &peerPid)) found.push_back({order, entry.path(), peerPid});
        ::close(fd);
    }
    return found;
}

}  // namespace

std::vector<std::filesystem::path> LocalLink::windowsOf(const std::string& windowClass, pid_t preferred) {
    if (!link_socket::validName(windowClass)) return {};
    std::vector<std::pair<long, std::filesystem::path>> found;  // (order, path)
    for (LiveWindow& window : liveWindows(windowClass))
        found.emplace_back(preferred > 0 && window.pid == preferred ? -1 : window.order, std::move(window.path));
    std::sort(found.begin(), found.end());
    std::vector<std::filesystem::path> paths;
    for (auto& item : found) paths.push_back(std::move(item.second));
    return paths;
}

std::filesystem::path LocalLink::windowOfProcess(const std::string& windowClass, pid_t pid) {
    if (!link_socket::validName(windowClass) || pid <= 0) return {};
    for (LiveWindow& window : liveWindows(windowClass))
        if (window.pid == pid) return std::move(window.path);
    return {};
}

std::filesystem::path LocalLink::findWindow(const std::string& windowClass, pid_t preferred) {
    const auto windows = windowsOf(windowClass, preferred);
    return windows.empty() ? std::filesystem::path() : windows.front();
}

}  // namespace platform
