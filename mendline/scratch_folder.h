#pragma once
// A run's private folder for scratch copies of a drive's files (mode 0700). The folder is
// locked for as long as its owner lives; the lock ends with the process however it ends, so
// the next start tells the folder of a dead run from a live one and removes only the former.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/folder_handle.h"

namespace mendline {

class ScratchFolder {
public:
    // A new folder <parent>/<prefix>XXXXXX; path() is empty (and *error says why) when none
    // could be made.
    ScratchFolder(const std::filesystem::path& parent, const std::string& prefix, std::string* error);
    ~ScratchFolder();  // removes the folder with what it holds
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
    platform::FolderHandle m_folder;  // open, and locked, while it lives
};

// Removes every <parent>/<prefix>* folder whose owner no longer runs; answers the folders removed.
std::vector<std::filesystem::path> removeDeadScratch(const std::filesystem::path& parent, const std::string& prefix);

}  // namespace mendline
