/*
 * Keeps nine integer colour values in step with the file through a single key table: load fills a
 * fresh Values from it and publishes, save writes a snapshot back by the same rows.
 */
#include "config/corvane_config_colors.h"

// Each row ties a key to its member; a key missing from the file reads as 0, the default of every
// row.
const TCorvaneConfigColors::Key TCorvaneConfigColors::kKeys[9] = {
    {"UNKNOWN_DEVICE", &Values::unknownDevice},
    {"UNKNOWN_FLASH", &Values::unknownFlash},
    {"HAS_PRODUCTED", &Values::hasProducted},
    {"SORTING", &Values::sorting},
    {"ERASING", &Values::erasing},
    {"LLFING", &Values::llfing},
    {"FDMING", &Values::fdming},
    {"VERIFYING", &Values::verifying},
    {"FINISH", &Values::finish},
};

TCorvaneConfigColors::TCorvaneConfigColors() = default;

bool TCorvaneConfigColors::load(std::string fileName) {
    const TAccessIni ini = bindForLoad(fileName);
    Values v;
    readIntKeys(ini, kSection, kKeys, v);
    // Publishing without a third argument also clears the modified flag.
    publish(m_values, std::move(v));
    return true;
}

bool TCorvaneConfigColors::save(std::string fileName) {
    const TAccessIni ini = bindForSave(fileName);
    TIniWriter out(ini);
    const auto snap = snapshot(m_values);
    writeIntKeys(out, kSection, kKeys, snap.values);
    return finishSave(snap.changes, out, kSection, "TCorvaneConfigColors::save");
}

std::string TCorvaneConfigColors::summary() const { return std::string(); }
