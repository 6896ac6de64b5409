#pragma once
// Section AUTO_HANDLER: how the program talks to an automatic handler machine (link kind,
// network address, serial-port settings). A key missing from the configuration file takes its
// value from the same section of "Default\default.cfg".
#include <cstdint>
#include <optional>
#include <string>

#include "config/corvane_config.h"

// The bridge program of one CATALOG value: its program file and the window class it registers.
class THandlerProgram {
public:
    std::string getProgramFile() const { return m_programFile; }
    void setProgramFile(std::string file) { m_programFile = std::move(file); }
    std::string getWindowClass() const { return m_windowClass; }
    void setWindowClass(std::string windowClass) { m_windowClass = std::move(windowClass); }

private:
    std::string m_programFile;
    std::string m_windowClass;
};

class TCorvaneConfigAutoHandler : public TCorvaneConfig {
public:
    static constexpr const char* kSection = "AUTO_HANDLER";
    // Kept as stored; resolved (relative to the current folder) when opened.
    static constexpr const char* kDefaultsFile = "Default\\default.cfg";
    static constexpr int kHandlerProgramCount = 5;

    TCorvaneConfigAutoHandler();

    bool load(std::string fileName) override;
    bool save(std::string fileName) override;
    std::string summary() const override;

    std::uint16_t getCatalog() const { return get(m_values.catalog); }
    void setCatalog(std::uint16_t value) { assign(m_values.catalog, value); }
    std::string getIp() const { return get(m_values.ip); }
    void setIp(const std::string& value) { assign(m_values.ip, value); }
    std::uint16_t getPort() const { return get(m_values.port); }
    void setPort(std::uint16_t value) { assign(m_values.port, value); }
    std::uint16_t getComPort() const { return get(m_values.comPort); }
    void setComPort(std::uint16_t value) { assign(m_values.comPort, value); }
    std::int32_t getBaudRate() const { return get(m_values.baudRate); }
    void setBaudRate(std::int32_t value) { assign(m_values.baudRate, value); }
    std::uint16_t getParity() const { return get(m_values.parity); }
    void setParity(std::uint16_t value) { assign(m_values.parity, value); }
    std::uint16_t getByteSize() const { return get(m_values.byteSize); }
    void setByteSize(std::uint16_t value) { assign(m_values.byteSize, value); }
    std::uint16_t getStopBits() const { return get(m_values.stopBits); }
    void setStopBits(std::uint16_t value) { assign(m_values.stopBits, value); }

    // The bridge program entry of index 0 to 4 (callers pass CATALOG); none for any other
    // index, and none before the first load.
    std::optional<THandlerProgram> getHandlerProgram(int index) const;

private:
    struct Values {
        std::uint16_t catalog = 0;
        std::string ip;
        std::uint16_t port = 0;
        std::uint16_t comPort = 0;
        std::int32_t baudRate = 0;
        std::uint16_t parity = 0;
        std::uint16_t byteSize = 0;
        std::uint16_t stopBits = 0;
        // Every entry names the same program; only whether the list is filled varies.
        bool programsLoaded = false;
    };
    Values m_values;
};
