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
#include <vector>

namespace handler_plugin {

class TAccessIni {
public:
    static constexpr std::size_t kTextMax = 259;

    // Null changes nothing; otherwise the name becomes a full path (stored "\" paths resolved,
    // relative ones under the program folder), cut to 259 characters.
    void setFileName(const char* name);
    const std::string& getFileName() const { return m_fileName; }

    // The most a section listing holds: names (or keys) with a zero after each, and a last zero.
    static constexpr std::size_t kListMax = 32767;

    std::string readString(const char* section, const char* key, const char* defaultText) const;
    std::int32_t readInt(const char* section, const char* key, std::int32_t defaultValue) const;
    // The default formatted as "%f" stands for a missing key; the text read as a decimal number.
    double readDouble(const char* section, const char* key, double defaultValue) const;
    // True for "1", "yes", "true" or "enable" in any case; a missing key reads as the default.
    bool readBool(const char* section, const char* key, bool defaultValue) const;
    // The text as hexadecimal digits without prefix (the programs' reading); empty gives 0.
    std::uint32_t readHex(const char* section, const char* key, const char* defaultText) const;
    // readString as wide text; the file's bytes are UTF-8, a byte that is not is taken as Latin-1.
    std::wstring readStringW(const wchar_t* section, const wchar_t* key, const wchar_t* defaultText) const;

    // The value unchanged; an empty value is written empty.
    bool writeString(const char* section, const char* key, const std::string& value) const;
    bool writeInt(const char* section, const char* key, std::int32_t value) const;
    bool writeHex(const char* section, const char* key, std::uint32_t value) const;  // "%x"
    bool writeBool(const char* section, const char* key, bool value) const;          // "1" / "0"
    bool writeDouble(const char* section, const char* key, double value) const;      // one decimal
    bool writeStringW(const wchar_t* section, const wchar_t* key, const std::wstring& value) const;
    // Removes the key; true also when it was not there.
    bool deleteKey(const char* section, const char* key) const;

    // The file's section names; false when it has none.
    bool readSectionNames(std::vector<std::string>& names) const;
    // The keys of the section's "key=value" entries (a line without '=' holds none); false when
    // the section is missing or has no entry.
    bool readSectionKeys(const char* section, std::vector<std::string>& keys) const;
    // Removes every entry of the section (a line without '=' is taken whole as its key); false
    // when the section cannot be read.
    bool clearSection(const char* section) const;

    static std::string toNarrow(const std::wstring& text);
    static std::wstring toWide(const std::string& text);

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
    // "key=value\r\n" for each key of the section named by the section-name field, at most
    // kSummarySize - 1 characters (whole lines); empty without a section name. The sections of
    // this layer override it with an empty text.
    virtual std::string summary() const;

    static constexpr std::size_t kSectionNameMax = 63;
    static constexpr std::size_t kSummaryKeyListMax = 260;
    const std::string& getSectionName() const { return m_sectionName; }

protected:
    virtual void readKeys() = 0;
    virtual bool writeKeys() const = 0;
    void setSectionName(const std::string& name) { m_sectionName = name.substr(0, kSectionNameMax); }

private:
    bool m_modified = false;
    std::string m_sectionName;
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
public:
    std::string summary() const override { return {}; }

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
    // The key is the one the table gives the member.
    void setText(std::string Values::*field, const std::string& value) {
        const std::string cut = value.substr(0, kTextMax);
        if (m_values.*field == cut) return;
        m_values.*field = cut;
        writeString(m_section, keyOf(&TKey<Values>::text, field), cut);
    }
    void setInt(std::int32_t Values::*field, std::int32_t value) {
        if (m_values.*field == value) return;
        m_values.*field = value;
        writeInt(m_section, keyOf(&TKey<Values>::number, field), value);
    }

    Values m_values;

private:
    template <typename Member>
    const char* keyOf(Member TKey<Values>::*kind, Member field) const {
        for (std::size_t i = 0; i < m_keyCount; ++i)
            if (m_keys[i].*kind == field) return m_keys[i].name;
        return nullptr;
    }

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
    void setCurrentFile(const std::string& v) { setText(&TConfigFileValues::currentFile, v); }
    void setConfigPath(const std::string& v) { setText(&TConfigFileValues::configPath, v); }
    void setConfigExtension(const std::string& v) { setText(&TConfigFileValues::configExtension, v); }
    void setCorFiles(const std::string& v) { setText(&TConfigFileValues::corFiles, v); }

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
    std::int32_t getProduction() const { return m_values.production; }
    std::int32_t getVendor() const { return m_values.vendor; }
    std::int32_t getPartition() const { return m_values.partition; }
    std::int32_t getLed() const { return m_values.led; }
    std::int32_t getOthers() const { return m_values.others; }
    std::int32_t getBin() const { return m_values.bin; }
    std::int32_t getAutoHandler() const { return m_values.autoHandler; }
    std::int32_t getQcCheckItem() const { return m_values.qcCheckItem; }
    std::int32_t getCodeBase() const { return m_values.codeBase; }
    std::int32_t getPortMapping() const { return m_values.portMapping; }
    const std::string& getAutoHandlerDictionary() const { return m_values.autoHandlerDictionary; }
    const std::string& getSetupPage() const { return m_values.setupPage; }
    void setProduction(std::int32_t v) { setInt(&TDataSourceValues::production, v); }
    void setVendor(std::int32_t v) { setInt(&TDataSourceValues::vendor, v); }
    void setPartition(std::int32_t v) { setInt(&TDataSourceValues::partition, v); }
    void setLed(std::int32_t v) { setInt(&TDataSourceValues::led, v); }
    void setOthers(std::int32_t v) { setInt(&TDataSourceValues::others, v); }
    void setBin(std::int32_t v) { setInt(&TDataSourceValues::bin, v); }
    void setAutoHandler(std::int32_t v) { setInt(&TDataSourceValues::autoHandler, v); }
    void setQcCheckItem(std::int32_t v) { setInt(&TDataSourceValues::qcCheckItem, v); }
    void setCodeBase(std::int32_t v) { setInt(&TDataSourceValues::codeBase, v); }
    void setPortMapping(std::int32_t v) { setInt(&TDataSourceValues::portMapping, v); }
    void setAutoHandlerDictionary(const std::string& v) {
        setText(&TDataSourceValues::autoHandlerDictionary, v);
    }
    void setSetupPage(const std::string& v) { setText(&TDataSourceValues::setupPage, v); }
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
    void setCatalog(std::int32_t v) { setInt(&TAutoHandlerValues::catalog, v); }
    void setIp(const std::string& v) { setText(&TAutoHandlerValues::ip, v); }
    void setPort(std::int32_t v) { setInt(&TAutoHandlerValues::port, v); }
    void setComPort(std::int32_t v) { setInt(&TAutoHandlerValues::comPort, v); }
    void setBaudRate(std::int32_t v) { setInt(&TAutoHandlerValues::baudRate, v); }
    void setParity(std::int32_t v) { setInt(&TAutoHandlerValues::parity, v); }
    void setByteSize(std::int32_t v) { setInt(&TAutoHandlerValues::byteSize, v); }
    void setStopBits(std::int32_t v) { setInt(&TAutoHandlerValues::stopBits, v); }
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
