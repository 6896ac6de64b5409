/*
 * Loads, saves and replaces one digest string; the digest is neither computed nor checked here.
 */
#include "config/corvane_config_md5.h"

TCorvaneConfigMd5::TCorvaneConfigMd5() = default;

bool TCorvaneConfigMd5::load(std::string fileName) {
    const TAccessIni ini = bindForLoad(fileName);
    publish(m_value, ini.readString(kSection, "VALUE", ""));
    return true;
}

bool TCorvaneConfigMd5::save(std::string fileName) {
    const TAccessIni ini = bindForSave(fileName);
    TIniWriter out(ini);
    const auto snap = snapshot(m_value);
    out.writeString(kSection, "VALUE", snap.values);
    return finishSave(snap.changes, out, kSection, "TCorvaneConfigMd5::save");
}

// Writes the members directly under the exclusive lock, raising the change count and the modified
// flag without comparing old and new text.
void TCorvaneConfigMd5::setValue(const std::string& value) {
    std::unique_lock lock(m_lock);
    m_value = value;
    ++m_changes;
    m_modified.store(true);
}
