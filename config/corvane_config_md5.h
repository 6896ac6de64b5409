#pragma once
// Section CHECK_SUM: the stored digest of the configuration's values (key VALUE).
#include <string>

#include "config/corvane_config.h"

class TCorvaneConfigMd5 : public TCorvaneConfig {
public:
    static constexpr const char* kSection = "CHECK_SUM";

    TCorvaneConfigMd5();

    bool load(std::string fileName) override;
    bool save(std::string fileName) override;

    std::string getValue() const { return get(m_value); }
    // Stores the digest and marks the section modified, even when it is the same text.
    void setValue(const std::string& value);

private:
    std::string m_value;
};
