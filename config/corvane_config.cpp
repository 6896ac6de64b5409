#include "config/corvane_config.h"

#include <cstdarg>
#include <cstdio>

#include "pressline/base/system_logger.h"

TCorvaneConfig::TCorvaneConfig() = default;

TCorvaneConfig::~TCorvaneConfig() = default;

bool TCorvaneConfig::load(std::string fileName) {
    bindForLoad(fileName);
    clearModified();
    return true;
}

bool TCorvaneConfig::save(std::string fileName) {
    bindForSave(fileName);
    clearModified();
    return true;
}

void TCorvaneConfig::clearModified() { m_modified.store(false); }

bool TCorvaneConfig::isModified() const { return m_modified.load(); }

std::string TCorvaneConfig::summary() const { return std::string(); }

std::string TCorvaneConfig::getFileName() const {
    std::shared_lock lock(m_lock);
    return m_ini.getFileName();
}

std::string TCorvaneConfig::maskSecret(const std::string& secret) {
    return secret.empty() ? std::string() : std::string("***");
}

TAccessIni TCorvaneConfig::bindForLoad(const std::string& fileName) {
    std::unique_lock lock(m_lock);
    m_ini.setFileName(fileName);
    return m_ini;
}

TAccessIni TCorvaneConfig::bindForSave(const std::string& fileName) {
    std::unique_lock lock(m_lock);
    // An empty name rebinds the stored path, which places it again as a new name would be.
    m_ini.setFileName(fileName.empty() ? m_ini.getFileName() : fileName);
    return m_ini;
}

std::string TCorvaneConfig::formatSummary(const char* format, ...) {
    char buffer[kSummarySize] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return std::string(buffer);
}

std::uint16_t TCorvaneConfig::readUInt16(const TAccessIni& ini, const char* section, const char* key,
                                         std::int32_t defaultValue, const char* caller) {
    const std::int32_t value = ini.readInt(section, key, defaultValue);
    if (value >= 0 && value <= 0xFFFF) return static_cast<std::uint16_t>(value);
    const std::uint16_t fallback =
        (defaultValue >= 0 && defaultValue <= 0xFFFF) ? static_cast<std::uint16_t>(defaultValue) : 0;
    logRefusedValue(caller, __LINE__,
                    std::string(section) + " " + key + "=" + std::to_string(value) +
                        " is out of range 0..65535, " + std::to_string(fallback) + " used");
    return fallback;
}

void TCorvaneConfig::logRefusedValue(const char* caller, int line, const std::string& text) {
    TSystemLogger::instance().log(3, caller, line, text.c_str());
}
