/*
 * Holds grading settings in one Values struct, so that a load can replace them and a save can copy
 * them as a unit. Simple options go through the locked get and assign of the base class, while
 * bins leave the section only as copies or as an index. TCorvaneBin itself has no lock: a caller's
 * copy is free to change and never affects the section.
 */
#pragma once
// Section BIN: capacity grading of devices made through the production phases library, with a
// table of ten bins. Not edited by any page and no part of the checksum.
#include <array>
#include <cstdint>
#include <string>

#include "config/corvane_config.h"

// One capacity bin: lower threshold, fixed-capacity flag and result colour (COLORREF).
class TCorvaneBin {
public:
    // Declaring the copy operations and the destructor leaves the class without implicit moves, so
    // moving a Values copies its bins. That costs little, as a bin holds only plain numbers.
    TCorvaneBin() = default;
    TCorvaneBin(const TCorvaneBin&) = default;
    TCorvaneBin& operator=(const TCorvaneBin&) = default;
    virtual ~TCorvaneBin() = default;

    std::uint32_t getCapacity() const { return m_capacity; }
    void setCapacity(std::uint32_t capacity) { m_capacity = capacity; }
    bool isFixed() const { return m_fixed; }
    void setFixed(bool fixed) { m_fixed = fixed; }
    std::int32_t getColor() const { return m_color; }
    void setColor(std::int32_t color) { m_color = color; }

private:
    // Unsigned, so a negative number in the file becomes a very high threshold that few capacities
    // reach.
    std::uint32_t m_capacity = 0;
    bool m_fixed = false;
    std::int32_t m_color = 0;
};

class TCorvaneConfigBin : public TCorvaneConfig {
public:
    static constexpr const char* kSection = "BIN";
    // Sizes the array and bounds the key loops and index checks together; raising it makes load
    // and save use further BINnn keys.
    static constexpr int kBinCount = 10;

    TCorvaneConfigBin();

    bool load(std::string fileName) override;
    bool save(std::string fileName) override;
    std::string summary() const override;

    std::int32_t getOption() const { return get(m_values.option); }
    // As with the other setters, storing the value already held leaves the flag and change count
    // alone.
    void setOption(std::int32_t value) { assign(m_values.option, value); }
    std::int32_t getReserve() const { return get(m_values.reserve); }
    void setReserve(std::int32_t value) { assign(m_values.reserve, value); }
    std::int32_t getMin() const { return get(m_values.min); }
    void setMin(std::int32_t value) { assign(m_values.min, value); }
    std::int32_t getMax() const { return get(m_values.max); }
    void setMax(std::int32_t value) { assign(m_values.max, value); }
    std::int32_t getBadBlock() const { return get(m_values.badBlock); }
    void setBadBlock(std::int32_t value) { assign(m_values.badBlock, value); }
    std::int32_t getScanLevel() const { return get(m_values.scanLevel); }
    void setScanLevel(std::int32_t value) { assign(m_values.scanLevel, value); }
    std::int32_t getEccLevel() const { return get(m_values.eccLevel); }
    void setEccLevel(std::int32_t value) { assign(m_values.eccLevel, value); }
    std::int32_t getSortMethod() const { return get(m_values.sortMethod); }
    void setSortMethod(std::int32_t value) { assign(m_values.sortMethod, value); }
    std::int32_t getPatternSetting() const { return get(m_values.patternSetting); }
    void setPatternSetting(std::int32_t value) { assign(m_values.patternSetting, value); }
    std::int32_t getClock() const { return get(m_values.clock); }
    void setClock(std::int32_t value) { assign(m_values.clock, value); }
    std::int32_t getOdbtRandomizer() const { return get(m_values.odbtRandomizer); }
    void setOdbtRandomizer(std::int32_t value) { assign(m_values.odbtRandomizer, value); }
    bool getSortingByUnit() const { return get(m_values.sortingByUnit); }
    void setSortingByUnit(bool value) { assign(m_values.sortingByUnit, value); }

    // A copy of bin 0 to 9; an index outside gives an empty bin.
    TCorvaneBin getBinEntry(int index) const;
    // Index of the first bin whose capacity the given one reaches (unsigned compare), or -1.
    int findBinIndex(std::uint32_t capacity) const;

private:
    // The integer members are reached through member pointers in kIntKeys, so they must stay
    // std::int32_t; another type needs its own read and write, as sortingByUnit has.
    struct Values {
        std::int32_t option = 0;
        std::int32_t reserve = 0;
        std::int32_t min = 0;
        std::int32_t max = 0;
        std::int32_t badBlock = 0;
        std::int32_t scanLevel = 0;
        std::int32_t eccLevel = 0;
        std::int32_t sortMethod = 0;
        std::int32_t patternSetting = 0;
        std::int32_t clock = 0;
        std::int32_t odbtRandomizer = 0;
        bool sortingByUnit = false;
        // No setter reaches the bins: they change only when a load publishes a new set, and until
        // then all are empty with threshold 0.
        std::array<TCorvaneBin, kBinCount> bins;
    };
    using Key = TIntKey<Values>;
    // The bound is part of the type from which readIntKeys and writeIntKeys deduce their loop
    // length, so it must match the definition.
    static const Key kIntKeys[11];

    // Guarded by m_lock of the base; access it through get, assign, snapshot and publish, or under
    // a guard.
    Values m_values;
};
