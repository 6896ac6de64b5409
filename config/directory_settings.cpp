/*
 * Finds out whether a folder holds a readable settings file and binds an ini accessor to it. The
 * lookup settles on a folder, hands it to its own TDirectoryIni and lets that open the file. A
 * failure ends either as plain absence or as a refusal text that stays until the next lookup.
 */
#include "config/directory_settings.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "platform/folder_handle.h"
#include "platform/folder_reach.h"
#include "platform/path_resolver.h"
#include "base/utilities.h"


TDirectoryIni::TDirectoryIni() : m_ini(std::make_unique<TAccessIni>()) {
    m_folder.reserve(kTextBufferSize);
    // Reserves capacity only: the text stays empty, and getFileName depends on that to fill in the
    // default.
    m_fileName.reserve(kTextBufferSize);
    m_name.reserve(kTextBufferSize);
}

void TDirectoryIni::setFolder(const std::string& folder) {
    if (folder == m_folder) return;
    m_folder = folder;
    ensureTrailingBackslash(m_folder);
}

void TDirectoryIni::setName(const std::string& name) {
    if (name == m_name) return;
    m_name = name;
    toUpperCase(m_name);
}

std::string TDirectoryIni::getFileName() {
    if (m_fileName.empty()) m_fileName = kDefaultFileName;
    return m_fileName;
}

bool TDirectoryIni::open(const std::string& fileName, std::string* why) {
    std::string name = fileName.empty() ? getFileName() : fileName;
    std::string path = m_folder + name;
    std::filesystem::path file = platform::findPath(path);
    if (!platform::openFileAt(file, O_RDONLY, 0, why, true)) return false;
    m_ini->setFileName(file.string());
    return true;
}

TDirectoryLookup::TDirectoryLookup() : m_directoryIni(std::make_unique<TDirectoryIni>()) {
    m_folder.reserve(kTextBufferSize);
}

void TDirectoryLookup::setFolder(const std::string& folder) {
    m_folder = folder;
    ensureTrailingBackslash(m_folder);
}

bool TDirectoryLookup::lookup() {
    m_refusal.clear();
    if (!m_directoryIni) return false;
    // Must come before the directory test: is_directory also answers false for a folder it cannot
    // examine, and the current directory would then silently replace a refused folder.
    if (!m_folder.empty()) m_refusal = platform::folderRefusal(platform::findPath(m_folder));
    if (!m_refusal.empty()) return false;
    std::error_code ec;
    if (m_folder.empty() || !std::filesystem::is_directory(platform::findPath(m_folder), ec)) {
        m_folder = std::filesystem::current_path(ec).string();
        if (m_folder.size() > kTextBufferSize - 1) m_folder.resize(kTextBufferSize - 1);
    }
    m_directoryIni->setFolder(m_folder);
    m_directoryIni->setName(m_name);
    std::string why;
    if (m_directoryIni->open("", &why)) return true;
    // Saved at once, because the path calls below may change errno.
    const int error = errno;
    if (error != ENOENT)
        m_refusal = platform::refusalOf(platform::findPath(m_folder + m_directoryIni->getFileName()), error, why);
    return false;
}
