/*
 * Maps the mass-production options to and from the INI section: two text keys are handled by name,
 * the numbers by one table. load and save walk the same table, so a row added there is both read
 * and written. summary does not use the table and names its fields itself.
 */
#include "config/corvane_config_mp_bin.h"

// A row holds the key, the member and the load default. The defaults must agree with the initial
// values in Values: ENABLE_QC_U3 and DDR_CHECK are 1 in both places. The size 21 is repeated in
// the header, so a new row changes both.
const TCorvaneConfigMpBin::Key TCorvaneConfigMpBin::kIntKeys[21] = {
    {"THRESHOLD", &Values::threshold, 0},
    {"RETRY_LEVEL", &Values::retryLevel, 0},
    {"PWD_SILO", &Values::pwdSilo, 0},
    {"CAP_CRT", &Values::capCrt, 0},
    {"EN_CAP", &Values::enCap, 0},
    {"REPRODUCTION", &Values::reproduction, 0},
    {"U2POWER", &Values::u2Power, 0},
    {"U3POWER", &Values::u3Power, 0},
    {"ENABLE_MBR", &Values::enableMbr, 0},
    {"ENABLE_SSC", &Values::enableSsc, 0},
    {"DISABLE_U1U2", &Values::disableU1U2, 0},
    {"ENABLE_U1U2", &Values::enableU1U2, 0},
    {"ENABLE_QC_U3", &Values::enableQcU3, 1},
    {"ENABLE_WP", &Values::enableWp, 0},
    {"CLUSTER_32K", &Values::cluster32K, 0},
    {"DDR_CHECK", &Values::ddrCheck, 1},
    {"VMP_ODBT_CHECK", &Values::vmpOdbtCheck, 0},
    {"SORTING_ECC", &Values::sortingEcc, 0},
    {"SORTING_PATTERN", &Values::sortingPattern, 0},
    {"PRE_SORT_BLOCKS", &Values::preSortBlocks, 0},
    {"ENABLE_PRE_SORT", &Values::enablePreSort, 0},
};

TCorvaneConfigMpBin::TCorvaneConfigMpBin() = default;

bool TCorvaneConfigMpBin::load(std::string fileName) {
    const TAccessIni ini = bindForLoad(fileName);
    Values v;
    v.mpOption = ini.readString(kSection, "MP_OPTION", kDefaultMpOption);
    v.mpType = ini.readString(kSection, "MP_TYPE", "");
    readIntKeys(ini, kSection, kIntKeys, v);
    publish(m_values, std::move(v));
    return true;
}

bool TCorvaneConfigMpBin::save(std::string fileName) {
    const TAccessIni ini = bindForSave(fileName);
    TIniWriter out(ini);
    const auto snap = snapshot(m_values);
    out.writeString(kSection, "MP_OPTION", snap.values.mpOption);
    out.writeString(kSection, "MP_TYPE", snap.values.mpType);
    writeIntKeys(out, kSection, kIntKeys, snap.values);
    return finishSave(snap.changes, out, kSection, "TCorvaneConfigMpBin::save");
}

// Moving a field changes the checksum text of unchanged settings. VMP_ODBT_CHECK is left out too.
// Loaded defaults give "Erase + MP--", twelve zeros joined by dashes, then "-1-0-0".
std::string TCorvaneConfigMpBin::summary() const {
    std::shared_lock lock(m_lock);
    const Values& v = m_values;
    // DDR_CHECK and the sorting options are not part of the checksum text.
    return formatSummary("%s-%s-%d-%d-%d-%d-%d-%d-%d-%d-%d-%d-%d-%d-%d-%d-%d", v.mpOption.c_str(),
                         v.mpType.c_str(), v.threshold, v.retryLevel, v.pwdSilo, v.capCrt, v.enCap,
                         v.reproduction, v.u2Power, v.u3Power, v.enableMbr, v.enableSsc,
                         v.disableU1U2, v.enableU1U2, v.enableQcU3, v.enableWp, v.cluster32K);
}
