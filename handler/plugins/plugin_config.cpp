/*
 * Reads and writes typed values in ini files, and gathers from them the settings a handler link
 * needs. Each typed read or write turns its value into text or a number and goes through the
 * current file name, which setFileName resolves; with no name set, reads give the default and
 * writes fail. The section classes bind key names to fields through tables, and load() fills those
 * fields. The two loaders at the end work in two stages: the default ini says which file to use,
 * and the AUTO_HANDLER section is then read from that file, so the order of the loads matters.
 */
#include "handler/plugins/plugin_config.h"

#include <algorithm>

#include "base/utilities.h"
#include "platform/ini_profile.h"
#include "platform/path_resolver.h"
#include "platform/program_folder.h"

namespace handler_plugin {

// Null keeps the name held now, while an empty text clears it, which puts the object in its
// no-file state.
void TAccessIni::setFileName(const char* name) {
    if (name == nullptr) return;
    const std::string given(name);
    if (given.empty()) {
        m_fileName.clear();
        return;
    }
    m_fileName = platform::findFromProgramFolder(given).string().substr(0, kTextMax);
}

std::string TAccessIni::readString(const char* section, const char* key, const char* defaultText) const {
    // The default has to be a real string here, since a std::string is built from it.
    if (m_fileName.empty()) return std::string(defaultText).substr(0, kTextMax);
    return platform::getProfileString(section, key, defaultText, m_fileName);
}

std::int32_t TAccessIni::readInt(const char* section, const char* key, std::int32_t defaultValue) const {
    if (m_fileName.empty()) return defaultValue;
    return platform::getProfileInt(section, key, defaultValue, m_fileName);
}

bool TAccessIni::writeString(const char* section, const char* key, const std::string& value) const {
    if (m_fileName.empty()) return false;
    return platform::writeProfileString(section, key, value.substr(0, kTextMax), m_fileName);
}

bool TAccessIni::writeInt(const char* section, const char* key, std::int32_t value) const {
    return writeString(section, key, std::to_string(value));
}

double TAccessIni::readDouble(const char* section, const char* key, double defaultValue) const {
    // The default is turned into text and parsed back like a stored value, so even for a missing
    // key the result may differ from the argument in its last digits.
    return stringToDouble(readString(section, key, formatFixed(defaultValue, 6).c_str()).c_str());
}

bool TAccessIni::readBool(const char* section, const char* key, bool defaultValue) const {
    std::string text = readString(section, key, defaultValue ? "1" : "0");
    toLowerCase(text);
    // Any other text counts as false, even when the default is true: a key holding "on" gives
    // false. The default is used only through its text, "1" or "0".
    return text == "1" || text == "yes" || text == "true" || text == "enable";
}

std::uint32_t TAccessIni::readHex(const char* section, const char* key, const char* defaultText) const {
    const std::string text = readString(section, key, defaultText);
    // Empty text gives 0 without parsing. The 3 must stay the same as the one in writeHex, or
    // written values would not read back.
    return text.empty() ? 0 : parseNumberInBase(text.c_str(), 3);
}

std::wstring TAccessIni::readStringW(const wchar_t* section, const wchar_t* key, const wchar_t* defaultText) const {
    const std::string text =
        readString(toNarrow(section ? section : L"").c_str(), toNarrow(key ? key : L"").c_str(),
                   toNarrow(defaultText ? defaultText : L"").c_str());
    return toWide(text).substr(0, kTextMax);
}

bool TAccessIni::writeHex(const char* section, const char* key, std::uint32_t value) const {
    char text[kTextBufferSize] = {};
    // The cast keeps the bits but not the sign: 0xFFFFFFFF is handed over as -1.
    formatNumberInBase(static_cast<std::int32_t>(value), 3, text);
    return writeString(section, key, text);
}

bool TAccessIni::writeBool(const char* section, const char* key, bool value) const {
    return writeString(section, key, value ? "1" : "0");
}

bool TAccessIni::writeDouble(const char* section, const char* key, double value) const {
    return writeString(section, key, formatFixed(value, 1));
}

bool TAccessIni::writeStringW(const wchar_t* section, const wchar_t* key, const std::wstring& value) const {
    if (section == nullptr || key == nullptr) return false;
    return writeString(toNarrow(section).c_str(), toNarrow(key).c_str(), toNarrow(value.substr(0, kTextMax)));
}

bool TAccessIni::deleteKey(const char* section, const char* key) const {
    if (m_fileName.empty() || section == nullptr || key == nullptr) return false;
    return platform::deleteProfileKey(section, key, m_fileName);
}

namespace {

// Names with a zero after each and one at the end fit the listing: those that do not are left out.
void keepWhatFits(std::vector<std::string>& names, std::size_t limit) {
    // The count starts at 1 for the closing zero. With a limit of 10, "ABC" brings it to 5 and
    // "DEFG" to 10, both kept; "H" would need 12 and is dropped. The first name that does not fit
    // ends the list, even if a shorter one follows.
    std::size_t used = 1;
    std::size_t kept = 0;
    for (; kept < names.size() && used + names[kept].size() + 1 <= limit; ++kept) used += names[kept].size() + 1;
    names.resize(kept);
}

// The key of a section entry: the text before its '=', or the whole entry without one.
std::string entryKey(const std::string& entry) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) return entry;
    // Blanks before the '=' are not part of the key: "PORT = 5" gives "PORT".
    std::string key = entry.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    return key;
}

}  // namespace

bool TAccessIni::readSectionNames(std::vector<std::string>& names) const {
    names.clear();
    if (!m_fileName.empty()) names = platform::getProfileSectionNames(m_fileName);
    keepWhatFits(names, kListMax);
    return !names.empty();
}

bool TAccessIni::readSectionKeys(const char* section, std::vector<std::string>& keys) const {
    keys.clear();
    if (m_fileName.empty() || section == nullptr) return false;
    const auto entries = platform::getProfileSection(section, m_fileName);
    // Entries without '=' are skipped below but still count here, so true can come back with an
    // empty list of keys.
    if (!entries || entries->empty()) return false;
    for (const std::string& entry : *entries)
        if (entry.find('=') != std::string::npos) keys.push_back(entryKey(entry));
    keepWhatFits(keys, kListMax);
    return true;
}

bool TAccessIni::clearSection(const char* section) const {
    if (m_fileName.empty() || section == nullptr) return false;
    const auto entries = platform::getProfileSection(section, m_fileName);
    if (!entries) return false;
    bool cleared = true;
    // deleteKey stands before the && so that it runs for each entry, also after one has failed;
    // the other way round the first failure would stop the deleting.
    for (const std::string& entry : *entries) cleared = deleteKey(section, entryKey(entry).c_str()) && cleared;
    return cleared;
}

// Encodes as UTF-8, one wchar_t per code point. Surrogates and values beyond 0x10FFFF become
// U+FFFD, so a surrogate pair turns into two replacement characters. U+20AC takes the three-byte
// branch and gives E2 82 AC.
std::string TAccessIni::toNarrow(const std::wstring& text) {
    std::string out;
    for (const wchar_t wc : text) {
        auto c = static_cast<std::uint32_t>(wc);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::wstring TAccessIni::toWide(const std::string& text) {
    std::wstring out;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = byte(i);
        // The leading bits tell the length of the sequence. A continuation byte (0x80 to 0xBF) or
        // a lead from 0xF8 up gets 0, which makes it invalid. The check on the next line keeps the
        // loop from reading past the end of the text.
        const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        bool valid = length != 0 && i + length <= text.size();
        std::uint32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (byte(i + k) & 0xC0) == 0x80;
            // Each further byte adds six bits: C3 A9 starts with 3 and becomes (3 << 6) | 0x29 =
            // 0xE9.
            c = (c << 6) | (byte(i + k) & 0x3F);
        }
        // Overlong forms, surrogates and values beyond Unicode are no UTF-8.
        static const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // `smallest` is indexed by the length: C0 80 decodes to 0, below the 0x80 a two-byte form
        // must reach, and is refused.
        if (valid && (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) valid = false;
        if (!valid) {
            // Only the lead byte is used up, and decoding starts afresh at the next one. A lone E9
            // thus comes out as U+00E9, and toNarrow would write it back as C3 A9.
            out += static_cast<wchar_t>(lead);  // Latin-1
            ++i;
            continue;
        }
        out += static_cast<wchar_t>(c);
        i += length;
    }
    return out;
}

std::string TCorvaneConfig::summary() const {
    std::string text;
    if (m_sectionName.empty()) return text;
    std::vector<std::string> keys;
    readSectionKeys(m_sectionName.c_str(), keys);
    keepWhatFits(keys, kSummaryKeyListMax);
    for (const std::string& key : keys) {
        const std::string line = key + "=" + readString(m_sectionName.c_str(), key.c_str(), "") + "\r\n";
        // Only whole lines go in, and the first that does not fit ends the text. The 1 taken off
        // leaves room for a closing zero.
        if (text.size() + line.size() > kSummarySize - 1) break;
        text += line;
    }
    return text;
}

bool TCorvaneConfig::load(const char* file) {
    setFileName(file);
    clearModified();
    readKeys();
    // Cleared a second time so that marks set while the keys are read do not make freshly loaded
    // values look changed.
    clearModified();
    return true;
}

bool TCorvaneConfig::save(const char* file) {
    // An empty name is kept away from setFileName, which would clear the current one; null or
    // empty saves to the file already set.
    if (file != nullptr && *file != '\0') setFileName(file);
    const bool written = writeKeys();
    clearModified();
    return written;
}

namespace {

using FileKey = TKey<TConfigFileValues>;
// The key texts are looked up in the file as spelled here, so a changed spelling would no longer
// find entries in existing files. Text fields take the second place of an entry.
const FileKey kConfigFileKeys[] = {
    {"CURRENT_FILE", &TConfigFileValues::currentFile},
    {"CONFIG_PATH", &TConfigFileValues::configPath},
    {"CONFIG_EXTSION", &TConfigFileValues::configExtension},
    {"COR_FILES", &TConfigFileValues::corFiles},
};

using SourceKey = TKey<TDataSourceValues>;
// Number fields take the third place, with null in the second. The AUTO_HANDLER number is the kind
// that loadNetworkSettings hands to buildPath.
const SourceKey kDataSourceKeys[] = {
    {"PRODUCTION", nullptr, &TDataSourceValues::production},
    {"VENDOR", nullptr, &TDataSourceValues::vendor},
    {"PARTITION", nullptr, &TDataSourceValues::partition},
    {"LED", nullptr, &TDataSourceValues::led},
    {"OTHERS", nullptr, &TDataSourceValues::others},
    {"BIN", nullptr, &TDataSourceValues::bin},
    {"AUTO_HANDLER", nullptr, &TDataSourceValues::autoHandler},
    {"QC_CHECK_ITEM", nullptr, &TDataSourceValues::qcCheckItem},
    {"CODE_BASE", nullptr, &TDataSourceValues::codeBase},
    {"PORT_MAPPING", nullptr, &TDataSourceValues::portMapping},
    {"AUTO_HANDLER_DICTIONARY", &TDataSourceValues::autoHandlerDictionary},
    {"SETUP_PAGE", &TDataSourceValues::setupPage},
};

using HandlerKey = TKey<TAutoHandlerValues>;
const HandlerKey kAutoHandlerKeys[] = {
    {"CATALOG", nullptr, &TAutoHandlerValues::catalog},
    {"IP", &TAutoHandlerValues::ip},
    {"PORT", nullptr, &TAutoHandlerValues::port},
    {"COM_PORT", nullptr, &TAutoHandlerValues::comPort},
    {"BAUD_RATE", nullptr, &TAutoHandlerValues::baudRate},
    {"PARITY", nullptr, &TAutoHandlerValues::parity},
    {"BYTE_SIZE", nullptr, &TAutoHandlerValues::byteSize},
    {"STOP_BITS", nullptr, &TAutoHandlerValues::stopBits},
};

}  // namespace

TCorvaneConfigFile::TCorvaneConfigFile()
    : TKeyedSection("CONFIG_FILE", kConfigFileKeys, std::size(kConfigFileKeys)) {}

// Kind 1 joins the configured folder and the current file, kind 2 takes default.cfg in the
// COR_FILES folder. Any other kind gives an empty path; loading that clears the file name, so
// reads fall back to their defaults.
std::string TCorvaneConfigFile::buildPath(int kind) const {
    std::string folder;
    std::string file;
    if (kind == 1) {
        folder = m_values.configPath;
        file = m_values.currentFile;
    } else if (kind == 2) {
        folder = m_values.corFiles;
        file = "default.cfg";
    } else {
        return {};
    }
    // A separator is added only where none ends the folder: "cfg" and "a.ini" give "cfg\a.ini". An
    // empty folder gets none, which leaves the bare file name.
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
    return (folder + file).substr(0, kTextMax);
}

TCorvaneConfigDataSource::TCorvaneConfigDataSource()
    : TKeyedSection("DATA_SOURCE", kDataSourceKeys, std::size(kDataSourceKeys)) {}

TCorvaneConfigAutoHandler::TCorvaneConfigAutoHandler()
    : TKeyedSection("AUTO_HANDLER", kAutoHandlerKeys, std::size(kAutoHandlerKeys)) {
    // summary() lists the section named here and returns nothing while the name is empty.
    setSectionName("AUTO_HANDLER");
}

TNetworkSettings loadNetworkSettings(const char* defaultIni) {
    TCorvaneConfigFile configFile;
    TCorvaneConfigDataSource dataSource;
    TCorvaneConfigAutoHandler autoHandler;
    configFile.load(defaultIni);
    dataSource.load(defaultIni);
    // Both sections must be loaded by now: DATA_SOURCE gives the kind, CONFIG_FILE the folder and
    // file.
    const std::string path = configFile.buildPath(dataSource.getAutoHandler());
    autoHandler.load(path.c_str());
    return {autoHandler.getIp(), static_cast<std::uint16_t>(autoHandler.getPort())};
}

TSerialSettings loadSerialSettings(const char* defaultIni) {
    TCorvaneConfigFile configFile;
    TCorvaneConfigAutoHandler autoHandler;
    configFile.load(defaultIni);
    // The kind is fixed at 1 here: unlike the network settings, the serial ones do not depend on
    // DATA_SOURCE.
    const std::string path = configFile.buildPath(1);
    autoHandler.load(path.c_str());
    // Filled by position, so the order must follow the fields of TSerialSettings. The casts keep
    // the low eight bits: a parity of -1 becomes 255, which applySerialLine refuses when the port
    // is opened.
    return {autoHandler.getComPort(), autoHandler.getBaudRate(),
            static_cast<std::uint8_t>(autoHandler.getByteSize()),
            static_cast<std::uint8_t>(autoHandler.getParity()),
            static_cast<std::uint8_t>(autoHandler.getStopBits())};
}

}  // namespace handler_plugin
