#pragma once
// Section COLORS: the progress-bar colours of the slot states (COLORREF values, red in the
// lowest byte). Read only: no setters, and it takes no part in the checksum.
#include <cstdint>
#include <string>

#include "config/corvane_config.h"

class TCorvaneConfigColors : public TCorvaneConfig {
public:
    static constexpr const char* kSection = "COLORS";

    TCorvaneConfigColors();

    bool load(std::string fileName) override;
    bool save(std::string fileName) override;
    std::string summary() const override;

    std::int32_t getUnknownDevice() const { return get(m_values.unknownDevice); }
    std::int32_t getUnknownFlash() const { return get(m_values.unknownFlash); }
    std::int32_t getHasProducted() const { return get(m_values.hasProducted); }
    std::int32_t getSorting() const { return get(m_values.sorting); }
    std::int32_t getErasing() const { return get(m_values.erasing); }
    std::int32_t getLlfing() const { return get(m_values.llfing); }
    std::int32_t getFdming() const { return get(m_values.fdming); }
    std::int32_t getVerifying() const { return get(m_values.verifying); }
    std::int32_t getFinish() const { return get(m_values.finish); }

private:
    struct Values {
        std::int32_t unknownDevice = 0;
        std::int32_t unknownFlash = 0;
        std::int32_t hasProducted = 0;
        std::int32_t sorting = 0;
        std::int32_t erasing = 0;
        std::int32_t llfing = 0;
        std::int32_t fdming = 0;
        std::int32_t verifying = 0;
        std::int32_t finish = 0;
    };
    // Keys in file order, each with its member.
    using Key = TIntKey<Values>;
    static const Key kKeys[9];

    Values m_values;
};
