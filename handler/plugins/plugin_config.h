#pragma once
// The plug-ins' own small configuration layer: they get only the name of the program's
// "default.ini" and follow it to the file that holds section AUTO_HANDLER. Kept apart from the
// programs' configuration classes (a plug-in library carries its own copy), hence the namespace.
//
// Texts are at most 259 characters. A bare or relative file name is taken in the program
// folder; an empty name names no file, and reading it gives every default.
#include <cstddef>
#include <cstdint>
#include <string>

namespace handler_plugin {

class TAccessIni {
public:
    static constexpr std::size_t kTextMax = 259;

    // Null changes nothing; otherwise the name becomes a full path (stored "\" paths resolved,
    // relative ones under the program folder), cut to 259 characters.
    void setFileName(const char* name);
    const std::string& getFileName() const { return m_fileName; }

    std::string readString(const char* section, const char* key, const char* defaultText) const;
    std::int32_t readInt(const char* section, const char* key, std::int32_t defaultValue) const;
    bool writeString(const char* section, const char* key, const std::string& value) const;
    bool writeInt(const char* section, const char* key, std::int32_t value) const;

private:
    std::string m_fileName;
};

class TCorvaneConfig : public TAccessIni {
public:
    static constexpr std::size_t kSummarySize = 4096;

    TCorvaneConfig() = default;
    virtual ~TCorvaneConfig() = default;
    TCorvaneConfig(const TCorvaneConfig&) = delete;
    TCorvaneConfig& operator=(const TCorvaneConfig&) = delete;

    // Binds the file and reads the section's keys (a missing key takes its load default);
    // always true.
    virtual bool load(const char* file);
    // Binds the file (a null or empty name keeps the bound one) and writes every key.
    virtual bool save(const char* file);
    virtual void clearModified() { m_modified = false; }
    virtual bool isModified() const { return m_modified; }
    // At most kSummarySize - 1 characters; the sections of this layer have none.
    virtual std::string summary() const { return {}; }

protected:
    virtual void readKeys() = 0;
    virtual bool writeKeys() const = 0;

private:
    bool m_modified = false;
};

// One key of a section: its name and the text or integer member that holds its value.
template <typename Values>
struct TKey {
    const char* name;
    std::string Values::*text = nullptr;
    std::int32_t Values::*number = nullptr;
};

// A section read and written, in table order, from one key table; a setter writes its one key
// at once when the value changes.
template <typename Values>
class TKeyedSection : public TCorvaneConfig {
protected:
    TKeyedSection(const char* section, const TKey<Values>* keys, std::size_t keyCount)
        : m_section(section), m_keys(keys), m_keyCount(keyCount) {}

    void readKeys() override {
        for (std::size_t i = 0; i < m_keyCount; ++i) {
            const TKey<Values>& key = m_keys[i];
            if (key.text) m_values.*key.text = readString(m_section, key.name, "");
            if (key.number) m_values.*key.number = readInt(m_section, key.name, 0);
        }
    }
    bool writeKeys() const override {
        bool written = true;
        for (std::size_t i = 0; i < m_keyCount; ++i) {
            const TKey<Values>& key = m_keys[i];
            if (key.text) written = writeString(m_section, key.name, m_values.*key.text) && written;
            if (key.number) written = writeInt(m_section, key.name, m_values.*key.number) && written;
        }
        return written;
    }
    void setText(std::string Values::*field, const char* key, const std::string& value) {
        const std::string cut = value.substr(0, kTextMax);
        if (m_values.*field == cut) return;
        m_values.*field = cut;
        writeString(m_section, key, cut);
    }
    void setInt(std::int32_t Values::*field, const char* key, std::int32_t value) {
        if (m_values.*field == value) return;
        m_values.*field = value;
        writeInt(m_section, key, value);
    }

    Values m_values;

private:
    const char* m_section;
    const TKey<Values>* m_keys;
    std::size_t m_keyCount;
};

struct TConfigFileValues {
    std::string currentFile, configPath, configExtension, corFiles;
};

// Section CONFIG_FILE of "default.ini": where the current configuration file lies.
class TCorvaneConfigFile : public TKeyedSection<TConfigFileValues> {
public:
    TCorvaneConfigFile();
    const std::string& getCurrentFile() const { return m_values.currentFile; }
    const std::string& getConfigPath() const { return m_values.configPath; }
    const std::string& getConfigExtension() const { return m_values.configExtension; }
    const std::string& getCorFiles() const { return m_values.corFiles; }
    void setCurrentFile(const std::string& v) { setText(&TConfigFileValues::currentFile, "CURRENT_FILE", v); }
    void setConfigPath(const std::string& v) { setText(&TConfigFileValues::configPath, "CONFIG_PATH", v); }
    void setConfigExtension(const std::string& v) { setText(&TConfigFileValues::configExtension, "CONFIG_EXTSION", v); }
    void setCorFiles(const std::string& v) { setText(&TConfigFileValues::corFiles, "COR_FILES", v); }

    // kind 1: CONFIG_PATH + CURRENT_FILE; kind 2: COR_FILES + "default.cfg"; any other kind:
    // empty. A folder gets a trailing "\"; an empty folder adds nothing, so the file is taken in
    // the program folder (never in the root of a drive). At most 259 characters.
    std::string buildPath(int kind) const;
};

struct TDataSourceValues {
    std::int32_t production = 0, vendor = 0, partition = 0, led = 0, others = 0, bin = 0,
                 autoHandler = 0, qcCheckItem = 0, codeBase = 0, portMapping = 0;
    std::string autoHandlerDictionary, setupPage;
};

// Section DATA_SOURCE of "default.ini": per section of the configuration, which file holds it
// (1 the current configuration file, 2 "default.cfg" in the COR_FILES folder).
class TCorvaneConfigDataSource : public TKeyedSection<TDataSourceValues> {
public:
    TCorvaneConfigDataSource();
    std::int32_t getAutoHandler() const { return m_values.autoHandler; }
    void setAutoHandler(std::int32_t v) { setInt(&TDataSourceValues::autoHandler, "AUTO_HANDLER", v); }
    const std::string& getAutoHandlerDictionary() const { return m_values.autoHandlerDictionary; }
    const TDataSourceValues& values() const { return m_values; }
};

struct TAutoHandlerValues {
    std::int32_t catalog = 0;
    std::string ip;
    std::int32_t port = 0, comPort = 0, baudRate = 115200, parity = 0, byteSize = 8, stopBits = 0;
};

// Section AUTO_HANDLER: the handler's address and port, or the serial line's settings.
class TCorvaneConfigAutoHandler : public TKeyedSection<TAutoHandlerValues> {
public:
    TCorvaneConfigAutoHandler();
    std::int32_t getCatalog() const { return m_values.catalog; }
    const std::string& getIp() const { return m_values.ip; }
    std::int32_t getPort() const { return m_values.port; }
    std::int32_t getComPort() const { return m_values.comPort; }
    std::int32_t getBaudRate() const { return m_values.baudRate; }
    std::int32_t getParity() const { return m_values.parity; }
    std::int32_t getByteSize() const { return m_values.byteSize; }
    std::int32_t getStopBits() const { return m_values.stopBits; }
    void setCatalog(std::int32_t v) { setInt(&TAutoHandlerValues::catalog, "CATALOG", v); }
    void setIp(const std::string& v) { setText(&TAutoHandlerValues::ip, "IP", v); }
    void setPort(std::int32_t v) { setInt(&TAutoHandlerValues::port, "PORT", v); }
    void setComPort(std::int32_t v) { setInt(&TAutoHandlerValues::comPort, "COM_PORT", v); }
    void setBaudRate(std::int32_t v) { setInt(&TAutoHandlerValues::baudRate, "BAUD_RATE", v); }
    void setParity(std::int32_t v) { setInt(&TAutoHandlerValues::parity, "PARITY", v); }
    void setByteSize(std::int32_t v) { setInt(&TAutoHandlerValues::byteSize, "BYTE_SIZE", v); }
    void setStopBits(std::int32_t v) { setInt(&TAutoHandlerValues::stopBits, "STOP_BITS", v); }
};

// What a network transport keeps of the settings.
struct TNetworkSettings {
    std::string ip;
    std::uint16_t port = 0;
};
// What the serial transport keeps.
struct TSerialSettings {
    std::int32_t comPort = 0;
    std::int32_t baudRate = 0;
    std::uint8_t byteSize = 0;
    std::uint8_t parity = 0;
    std::uint8_t stopBits = 0;
};

// From "default.ini" (the host's code 11): CONFIG_FILE and DATA_SOURCE, then AUTO_HANDLER from
// the file DATA_SOURCE AUTO_HANDLER names.
TNetworkSettings loadNetworkSettings(const char* defaultIni);
// The same without DATA_SOURCE: AUTO_HANDLER is always read from the current configuration file.
TSerialSettings loadSerialSettings(const char* defaultIni);

}  // namespace handler_plugin
