#include "handler/plugins/plugin_config.h"

#include "platform/ini_profile.h"
#include "platform/path_resolver.h"
#include "platform/program_folder.h"

namespace handler_plugin {

void TAccessIni::setFileName(const char* name) {
    if (name == nullptr) return;
    const std::string given(name);
    if (given.empty()) {
        m_fileName.clear();
        return;
    }
    const auto resolved = platform::resolvePath(given);
    const auto full = resolved.is_absolute() ? resolved : platform::programFolder() / resolved;
    m_fileName = platform::findPath(full.string()).string().substr(0, kTextMax);
}

std::string TAccessIni::readString(const char* section, const char* key, const char* defaultText) const {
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

bool TCorvaneConfig::load(const char* file) {
    setFileName(file);
    clearModified();
    readKeys();
    clearModified();
    return true;
}

bool TCorvaneConfig::save(const char* file) {
    if (file != nullptr && *file != '\0') setFileName(file);
    const bool written = writeKeys();
    clearModified();
    return written;
}

namespace {

using FileKey = TKey<TConfigFileValues>;
const FileKey kConfigFileKeys[] = {
    {"CURRENT_FILE", &TConfigFileValues::currentFile},
    {"CONFIG_PATH", &TConfigFileValues::configPath},
    {"CONFIG_EXTSION", &TConfigFileValues::configExtension},
    {"COR_FILES", &TConfigFileValues::corFiles},
};

using SourceKey = TKey<TDataSourceValues>;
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
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
    return (folder + file).substr(0, kTextMax);
}

TCorvaneConfigDataSource::TCorvaneConfigDataSource()
    : TKeyedSection("DATA_SOURCE", kDataSourceKeys, std::size(kDataSourceKeys)) {}

TCorvaneConfigAutoHandler::TCorvaneConfigAutoHandler()
    : TKeyedSection("AUTO_HANDLER", kAutoHandlerKeys, std::size(kAutoHandlerKeys)) {}

TNetworkSettings loadNetworkSettings(const char* defaultIni) {
    TCorvaneConfigFile configFile;
    TCorvaneConfigDataSource dataSource;
    TCorvaneConfigAutoHandler autoHandler;
    configFile.load(defaultIni);
    dataSource.load(defaultIni);
    const std::string path = configFile.buildPath(dataSource.getAutoHandler());
    autoHandler.load(path.c_str());
    return {autoHandler.getIp(), static_cast<std::uint16_t>(autoHandler.getPort())};
}

TSerialSettings loadSerialSettings(const char* defaultIni) {
    TCorvaneConfigFile configFile;
    TCorvaneConfigAutoHandler autoHandler;
    configFile.load(defaultIni);
    const std::string path = configFile.buildPath(1);
    autoHandler.load(path.c_str());
    return {autoHandler.getComPort(), autoHandler.getBaudRate(),
            static_cast<std::uint8_t>(autoHandler.getByteSize()),
            static_cast<std::uint8_t>(autoHandler.getParity()),
            static_cast<std::uint8_t>(autoHandler.getStopBits())};
}

}  // namespace handler_plugin
