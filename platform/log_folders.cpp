/*
 * Keeps one map from log name to folder behind one mutex; each public function holds the mutex for
 * its whole call and folders leave as copies, so no caller keeps a reference into the map.
 */
#include "platform/log_folders.h"

#include <map>
#include <mutex>

namespace platform {

namespace {

std::mutex& foldersMutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, std::string>& folders() {
    static std::map<std::string, std::string> byName;
    return byName;
}

}  // namespace

std::string logFolder(const std::string& name) {
    std::lock_guard lock(foldersMutex());
    const auto found = folders().find(name);
    return found == folders().end() ? std::string() : found->second;
}

void setLogFolder(const std::string& name, const std::string& folder) {
    std::lock_guard lock(foldersMutex());
    folders()[name] = folder;
}

std::string keptLogFolder(const std::string& name, const std::string& fallback) {
    std::lock_guard lock(foldersMutex());
    // An absent name gets an empty entry here, and an empty folder counts as unset, so both take
    // the fallback.
    std::string& folder = folders()[name];
    if (folder.empty()) folder = fallback;
    return folder;
}

}  // namespace platform
