#pragma once
// Base of every configuration section: the accessor bound to the last file, the modified
// flag and the summary text that feeds the configuration checksum.
#include <cstddef>
#include <string>

#include "config/access_ini.h"

class TCorvaneConfig {
public:
    static constexpr std::size_t kSummarySize = 4096;

    TCorvaneConfig();
    TCorvaneConfig(const TCorvaneConfig&) = delete;
    TCorvaneConfig& operator=(const TCorvaneConfig&) = delete;
    // Not virtual by design: the owner destroys each section through its own class.
    ~TCorvaneConfig();

    virtual bool load(std::string fileName);
    virtual bool save(std::string fileName);
    virtual void clearModified();
    virtual bool isModified() const;
    virtual const char* summary();

protected:
    // Clears the summary buffer and prints into it, cut to 4095 characters.
    const char* setSummary(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void markModified() { m_modified = 1; }

    // Setter rule shared by every section: store and mark modified only on a change.
    template <typename T, typename U>
    void assign(T& field, const U& value) {
        if (!(field == value)) {
            field = value;
            markModified();
        }
    }

    unsigned char m_modified = 0;
    TAccessIni m_ini;
    char* m_summary = nullptr;
};
