/*
 * Reads and writes typed settings in one ini file, whose resolved path is kept in m_fileName. That
 * path has to be set before the keyed reads and writes, which all go to it. Reads fetch the stored
 * text or number with a fallback and convert it where needed; typed writes turn the value into
 * text and pass through writeString to writeEntries, the single place that touches the file for
 * writing. Reading a hex number from a separate file stands apart and does not use the stored
 * path.
 */
#include "config/access_ini.h"

#include <cstdio>
#include <memory>

#include "platform/folder_handle.h"
#include "platform/ini_profile.h"
#include "platform/path_resolver.h"
#include "platform/program_folder.h"
#include "base/utilities.h"

// This sets capacity only; the name stays empty until setFileName is called.
TAccessIni::TAccessIni() { m_fileName.reserve(260); }

void TAccessIni::setFileName(std::string fileName) {
    // A bare name means the program's folder; a name with a backslash is a stored path
    // ("C:\...", "Default\default.cfg") made into a path of this machine.
    if (fileName.find('\\') == std::string::npos) {
        // A name with forward slashes also comes here. If it is absolute, the path join drops the
        // program folder and keeps the name as given.
        m_fileName = platform::findPath((platform::programFolder() / fileName).string()).string();
    } else {
        m_fileName = platform::findPath(fileName).string();
    }
}

std::string TAccessIni::getFileName() const { return m_fileName; }

std::string TAccessIni::readString(std::string section, std::string key,
                                   std::string defaultText) const {
    return platform::getProfileString(section, key, defaultText, m_fileName);
}

std::int32_t TAccessIni::readInt(std::string section, std::string key,
                                 std::int32_t defaultValue) const {
    return platform::getProfileInt(section, key, defaultValue, m_fileName);
}

// A missing key reads as "0" and so as false. Case does not matter, but words outside the list,
// such as "on" or "2", are false too.
bool TAccessIni::readBool(std::string section, std::string key) const {
    auto text = readString(std::move(section), std::move(key), "0");
    toLowerCase(text);
    return text == "1" || text == "yes" || text == "true" || text == "enable";
}

double TAccessIni::readDouble(std::string section, std::string key) const {
    return stringToDouble(readString(std::move(section), std::move(key), "0").c_str());
}

std::int32_t TAccessIni::readHex(std::string section, std::string key,
                                 std::string defaultText) const {
    const auto text = readString(std::move(section), std::move(key), std::move(defaultText));
    // Empty text, whether stored or passed as the default, gives 0 without being parsed.
    if (text.empty()) return 0;
    return static_cast<std::int32_t>(parseNumberInBase(text.c_str(), 3));
}

std::int32_t TAccessIni::readHexFromFile(std::string fileName) {
    // A short file of a folder a group may write: read as the settings are, a link of another
    // user's or a FIFO giving nothing.
    const auto text = platform::readFileAt(platform::findPath(fileName), 4096, nullptr, true);
    unsigned int value = 0;
    // At most three characters of the number are read, after leading white space: "1A2B" gives
    // 0x1A2, and a "0x" prefix uses up two of the three. An unreadable file or text that is not
    // hex gives 0, which a caller cannot tell from a stored 0.
    if (!text || std::sscanf(text->c_str(), "%3x", &value) != 1) value = 0;
    return static_cast<std::int32_t>(value);
}

bool TAccessIni::writeString(std::string section, std::string key, std::string value) const {
    std::vector<platform::ProfileEntry> entries;
    entries.push_back({std::move(section), std::move(key), std::move(value)});
    return writeEntries(std::move(entries));
}

// The entries are taken by value, so putting in the space does not change the caller's list. The
// whole list goes to the file in one call, with one result for all of it.
bool TAccessIni::writeEntries(std::vector<platform::ProfileEntry> entries, std::string* why) const {
    // An empty value is written as one space so that the key stays in the file.
    for (platform::ProfileEntry& entry : entries) {
        if (entry.value.empty()) entry.value.push_back(' ');
    }
    return platform::writeProfileStrings(entries, m_fileName, why);
}

bool TAccessIni::writeInt(std::string section, std::string key, std::int32_t value) const {
    return writeString(std::move(section), std::move(key), intText(value));
}

bool TAccessIni::writeBool(std::string section, std::string key, bool value) const {
    return writeString(std::move(section), std::move(key), boolText(value));
}

bool TAccessIni::writeHex(std::string section, std::string key, std::int32_t value) const {
    return writeString(std::move(section), std::move(key), hexText(value));
}

bool TAccessIni::writeDouble(std::string section, std::string key, double value) const {
    return writeString(std::move(section), std::move(key), doubleText(value));
}

std::string TAccessIni::intText(std::int32_t value) { return std::to_string(value); }

std::string TAccessIni::boolText(bool value) { return value ? "1" : "0"; }

// The 3 given to formatNumberInBase is the same selector readHex gives to parseNumberInBase;
// change both together or stored values no longer read back.
std::string TAccessIni::hexText(std::int32_t value) {
    char text[kTextBufferSize] = {};
    formatNumberInBase(value, 3, text);
    return text;
}

// One decimal is kept, so 3.14159 is stored as 3.1 and readDouble returns the shortened value.
std::string TAccessIni::doubleText(double value) { return formatFixed(value, 1); }
