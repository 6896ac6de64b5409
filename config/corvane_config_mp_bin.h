/*
 * Keeps two strings and 21 numbers in one Values struct, reached singly through the getters and
 * setters or as a whole by load, save and summary. The accessors pass one member to get or assign
 * of the base class. The numbers are tied to their INI keys by a table of member pointers, so the
 * order of the struct does not decide the order in the file. The setters add no range check of
 * their own and do not adjust related options.
 */
#pragma once
// Section BIN_MP: mass-production options of the USB 3.0 controller family (run type, MP type,
// fixed capacity, USB power and link, MBR, write protect, cluster, DDR and sorting options).
#include <cstdint>
#include <string>

#include "config/corvane_config.h"

class TCorvaneConfigMpBin : public TCorvaneConfig {
public:
    static constexpr const char* kSection = "BIN_MP";
    // Used by load when the file has no MP_OPTION. An object that has not been loaded holds an
    // empty text instead, because mpOption has no initial value.
    static constexpr const char* kDefaultMpOption = "Erase + MP";

    TCorvaneConfigMpBin();

    bool load(std::string fileName) override;
    bool save(std::string fileName) override;
    // Covers fewer fields than save writes, so some options can change while this text stays the
    // same.
    std::string summary() const override;

    std::string getMpOption() const { return get(m_values.mpOption); }
    void setMpOption(const std::string& value) { assign(m_values.mpOption, value); }
    std::string getMpType() const { return get(m_values.mpType); }
    void setMpType(const std::string& value) { assign(m_values.mpType, value); }
    std::int32_t getThreshold() const { return get(m_values.threshold); }
    void setThreshold(std::int32_t value) { assign(m_values.threshold, value); }
    std::int32_t getPwdSilo() const { return get(m_values.pwdSilo); }
    void setPwdSilo(std::int32_t value) { assign(m_values.pwdSilo, value); }
    std::int32_t getCapCrt() const { return get(m_values.capCrt); }
    void setCapCrt(std::int32_t value) { assign(m_values.capCrt, value); }
    std::int32_t getEnCap() const { return get(m_values.enCap); }
    void setEnCap(std::int32_t value) { assign(m_values.enCap, value); }
    std::int32_t getReproduction() const { return get(m_values.reproduction); }
    void setReproduction(std::int32_t value) { assign(m_values.reproduction, value); }
    std::int32_t getU2Power() const { return get(m_values.u2Power); }
    void setU2Power(std::int32_t value) { assign(m_values.u2Power, value); }
    std::int32_t getU3Power() const { return get(m_values.u3Power); }
    void setU3Power(std::int32_t value) { assign(m_values.u3Power, value); }
    // The enable flags are 32-bit numbers, not bool: a 2 is not folded to 1 here, and summary
    // prints it as 2.
    std::int32_t getEnableMbr() const { return get(m_values.enableMbr); }
    void setEnableMbr(std::int32_t value) { assign(m_values.enableMbr, value); }
    std::int32_t getEnableSsc() const { return get(m_values.enableSsc); }
    void setEnableSsc(std::int32_t value) { assign(m_values.enableSsc, value); }
    // DISABLE_U1U2 and ENABLE_U1U2 are separate keys with separate members; the setter below
    // changes the first and leaves the second as loaded.
    std::int32_t getDisableU1U2() const { return get(m_values.disableU1U2); }
    void setDisableU1U2(std::int32_t value) { assign(m_values.disableU1U2, value); }
    std::int32_t getEnableQcU3() const { return get(m_values.enableQcU3); }
    void setEnableQcU3(std::int32_t value) { assign(m_values.enableQcU3, value); }
    std::int32_t getEnableWp() const { return get(m_values.enableWp); }
    void setEnableWp(std::int32_t value) { assign(m_values.enableWp, value); }
    std::int32_t getCluster32K() const { return get(m_values.cluster32K); }
    void setCluster32K(std::int32_t value) { assign(m_values.cluster32K, value); }
    std::int32_t getDdrCheck() const { return get(m_values.ddrCheck); }
    void setDdrCheck(std::int32_t value) { assign(m_values.ddrCheck, value); }
    std::int32_t getSortingEcc() const { return get(m_values.sortingEcc); }
    void setSortingEcc(std::int32_t value) { assign(m_values.sortingEcc, value); }
    std::int32_t getSortingPattern() const { return get(m_values.sortingPattern); }
    void setSortingPattern(std::int32_t value) { assign(m_values.sortingPattern, value); }
    std::int32_t getPreSortBlocks() const { return get(m_values.preSortBlocks); }
    void setPreSortBlocks(std::int32_t value) { assign(m_values.preSortBlocks, value); }
    std::int32_t getEnablePreSort() const { return get(m_values.enablePreSort); }
    void setEnablePreSort(std::int32_t value) { assign(m_values.enablePreSort, value); }
    std::int32_t getVmpOdbtCheck() const { return get(m_values.vmpOdbtCheck); }
    void setVmpOdbtCheck(std::int32_t value) { assign(m_values.vmpOdbtCheck, value); }

private:
    // A new number needs a member here and a row in kIntKeys; without the row, load leaves it at
    // its initial value and save does not write it.
    struct Values {
        // The numbers start at their load defaults.
        std::string mpOption;
        std::string mpType;
        std::int32_t threshold = 0;
        // Has no getter or setter: the value comes from load and goes out again through save and
        // summary.
        std::int32_t retryLevel = 0;
        std::int32_t pwdSilo = 0;
        std::int32_t capCrt = 0;
        std::int32_t enCap = 0;
        std::int32_t reproduction = 0;
        std::int32_t u2Power = 0;
        std::int32_t u3Power = 0;
        std::int32_t enableMbr = 0;
        std::int32_t enableSsc = 0;
        std::int32_t disableU1U2 = 0;
        std::int32_t enableU1U2 = 0;
        // Must equal the default in the kIntKeys row; otherwise a new object and one loaded from a
        // file without the key would disagree.
        std::int32_t enableQcU3 = 1;
        std::int32_t enableWp = 0;
        std::int32_t cluster32K = 0;
        std::int32_t ddrCheck = 1;
        std::int32_t sortingEcc = 0;
        std::int32_t sortingPattern = 0;
        std::int32_t preSortBlocks = 0;
        std::int32_t enablePreSort = 0;
        std::int32_t vmpOdbtCheck = 0;
    };
    using Key = TIntKey<Values>;
    // The numeric keys in file order (VMP_ODBT_CHECK after DDR_CHECK).
    static const Key kIntKeys[21];

    // Guarded by m_lock of the base class: summary reads it directly under a shared lock, and new
    // code that bypasses get and assign must lock as well.
    Values m_values;
};
