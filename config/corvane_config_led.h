/*
 * Holds three LED numbers as 16-bit values; the getters and setters pass one member to get or
 * assign of the base class, while load, save and summary work on the set.
 */
#pragma once
// Section LED: the LED behaviour chosen on the Vendor page.
#include <cstdint>
#include <string>

#include "config/corvane_config.h"

class TCorvaneConfigLed : public TCorvaneConfig {
public:
    static constexpr const char* kSection = "LED";

    TCorvaneConfigLed();

    bool load(std::string fileName) override;
    bool save(std::string fileName) override;
    std::string summary() const override;

    std::uint16_t getIdle() const { return get(m_values.idle); }
    void setIdle(std::uint16_t value) { assign(m_values.idle, value); }
    std::uint16_t getStrength() const { return get(m_values.strength); }
    void setStrength(std::uint16_t value) { assign(m_values.strength, value); }
    std::uint16_t getCurrent() const { return get(m_values.current); }
    void setCurrent(std::uint16_t value) { assign(m_values.current, value); }

private:
    // Grouped in a struct so that load can build a complete new set and publish it in one call.
    struct Values {
        std::uint16_t idle = 0;
        std::uint16_t strength = 0;
        std::uint16_t current = 0;
    };
    Values m_values;
};
