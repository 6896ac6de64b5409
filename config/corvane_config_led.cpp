/*
 * Moves the three LED numbers between the INI section and m_values: load fills a local set and
 * publishes it whole, save writes a single snapshot, and summary formats the members under the
 * shared lock.
 */
#include "config/corvane_config_led.h"

TCorvaneConfigLed::TCorvaneConfigLed() = default;

bool TCorvaneConfigLed::load(std::string fileName) {
    const TAccessIni ini = bindForLoad(fileName);
    const char* caller = "TCorvaneConfigLed::load";
    Values v;
    // The fallback 0 is also what the members start with in the header.
    v.idle = readUInt16(ini, kSection, "IDLE", 0, caller);
    v.strength = readUInt16(ini, kSection, "STRENGTH", 0, caller);
    v.current = readUInt16(ini, kSection, "CURRENT", 0, caller);
    publish(m_values, std::move(v));
    return true;
}

bool TCorvaneConfigLed::save(std::string fileName) {
    const TAccessIni ini = bindForSave(fileName);
    TIniWriter out(ini);
    const auto snap = snapshot(m_values);
    out.writeInt(kSection, "IDLE", snap.values.idle);
    out.writeInt(kSection, "STRENGTH", snap.values.strength);
    out.writeInt(kSection, "CURRENT", snap.values.current);
    return finishSave(snap.changes, out, kSection, "TCorvaneConfigLed::save");
}

std::string TCorvaneConfigLed::summary() const {
    std::shared_lock lock(m_lock);
    // The order is idle, strength, current: 1, 20 and 300 give "1-20-300".
    return formatSummary("%d-%d-%d", m_values.idle, m_values.strength, m_values.current);
}
