#pragma once
// Typed access to one INI file; every call goes to the file, nothing is cached.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ini_profile.h"

class TAccessIni {
public:
    TAccessIni();

    // A name without a backslash is placed in the program folder (an absolute path of this
    // machine stays as it is); a name with one is a stored path ("C:\x.cfg", "Default\a.cfg")
    // and goes through the path resolver. getFileName answers the resulting path.
    void setFileName(std::string fileName);
    std::string getFileName() const;

    std::string readString(std::string section, std::string key, std::string defaultText) const;
    std::int32_t readInt(std::string section, std::string key, std::int32_t defaultValue) const;
    bool readBool(std::string section, std::string key) const;
    double readDouble(std::string section, std::string key) const;
    std::int32_t readHex(std::string section, std::string key, std::string defaultText) const;
    static std::int32_t readHexFromFile(std::string fileName);

    bool writeString(std::string section, std::string key, std::string value) const;
    bool writeInt(std::string section, std::string key, std::int32_t value) const;
    bool writeBool(std::string section, std::string key, bool value) const;
    bool writeHex(std::string section, std::string key, std::int32_t value) const;
    bool writeDouble(std::string section, std::string key, double value) const;
    // Several keys in one rewrite of the file, in order; an empty value is written as " ".
    // All or nothing: false leaves the file as it was, and `why`, when given, says what stood in
    // the way (platform::writeProfileStrings).
    bool writeEntries(std::vector<platform::ProfileEntry> entries, std::string* why = nullptr) const;

    // The texts the typed writes store.
    static std::string intText(std::int32_t value);
    static std::string boolText(bool value);
    static std::string hexText(std::int32_t value);
    static std::string doubleText(double value);

private:
    std::string m_fileName;
};

// The pair of folders the CODE_BASE section keeps per entry.
class TCodeBaseEntry {
public:
    std::string getFlashList() const { return m_flashList; }
    void setFlashList(std::string text) { m_flashList = std::move(text); }
    std::string getCodeBank() const { return m_codeBank; }
    void setCodeBank(std::string text) { m_codeBank = std::move(text); }

private:
    std::string m_flashList;
    std::string m_codeBank;
};
