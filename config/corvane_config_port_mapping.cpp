/*
 * Holds sixteen port records and moves them between memory and three ini keys per port. Memory
 * changes put a new record object in place of the old one, while the immediate path of setMapping
 * writes only to the file. The bound ini is copied out under the section's lock and the writing
 * happens after the lock is released.
 */
#include "config/corvane_config_port_mapping.h"

#include <cstdio>

namespace {

// Numbers count from 1 and are padded to two digits: n = 3 with "PORT" gives "P03_PORT".
std::string portKey(int n, const char* suffix) {
    char key[260];
    std::snprintf(key, sizeof key, "P%02d_%s", n, suffix);
    return key;
}

// Each call makes a separate object, so no two slots share a record and the pointer comparison in
// setMapping stays specific to one slot.
std::shared_ptr<const TCorvanePortMapping> emptyRecord() {
    return std::make_shared<const TCorvanePortMapping>();
}

}  // namespace

TCorvaneConfigPortMapping::TCorvaneConfigPortMapping() {
    // Empty records from the start, so a reader before the first load finds no mapping
    // rather than nothing at all.
    for (auto& record : m_records) record = emptyRecord();
}

bool TCorvaneConfigPortMapping::load(std::string fileName) {
    const TAccessIni ini = bindForLoad(fileName);
    // Filled apart from m_records, so a half-read set of ports is not visible to readers.
    std::array<std::shared_ptr<const TCorvanePortMapping>, kPortCount> records;
    for (int n = 1; n <= kPortCount; ++n) {
        records[n - 1] = std::make_shared<const TCorvanePortMapping>(
            ini.readString(kSection, portKey(n, "HUB_NAME"), ""),
            ini.readString(kSection, portKey(n, "HUB_PATH"), ""),
            readUInt16(ini, kSection, portKey(n, "PORT").c_str(), 0,
                       "TCorvaneConfigPortMapping::load"));
    }
    publish(m_records, std::move(records));
    return true;
}

void TCorvaneConfigPortMapping::writeRecord(TIniWriter& out, int index,
                                            const TCorvanePortMapping& record) const {
    // Slot index 0 is written under P01 and index 15 under P16, matching load.
    const int n = index + 1;
    out.writeString(kSection, portKey(n, "HUB_NAME"), record.getHubName());
    out.writeString(kSection, portKey(n, "HUB_PATH"), record.getHubPath());
    out.writeInt(kSection, portKey(n, "PORT"), record.getPort());
}

bool TCorvaneConfigPortMapping::save(std::string fileName) {
    const TAccessIni ini = bindForSave(fileName);
    TIniWriter out(ini);
    const auto snap = snapshot(m_records);
    for (int i = 0; i < kPortCount; ++i) writeRecord(out, i, *snap.values[i]);
    return finishSave(snap.changes, out, kSection, "TCorvaneConfigPortMapping::save");
}

std::string TCorvaneConfigPortMapping::summary() const { return std::string(); }

std::shared_ptr<const TCorvanePortMapping> TCorvaneConfigPortMapping::getMapping(int index) const {
    if (index < 0 || index >= kPortCount) return nullptr;
    // Held just while the pointer is copied; the shared ownership keeps the record alive
    // afterwards.
    std::shared_lock lock(m_lock);
    return m_records[index];
}

void TCorvaneConfigPortMapping::setMapping(int index, const TCorvanePortMapping* record,
                                           bool writeNow) {
    if (index < 0 || index >= kPortCount) return;
    if (!writeNow) {
        // Built before the exclusive lock is taken, so readers do not wait for the copying.
        auto replacement =
            record ? std::make_shared<const TCorvanePortMapping>(*record) : emptyRecord();
        std::unique_lock lock(m_lock);
        m_records[index] = std::move(replacement);
        ++m_changes;
        m_modified.store(true);
        return;
    }
    TAccessIni ini;
    {
        std::shared_lock lock(m_lock);
        // Compares identity, not content: an equal copy of the held record is still written.
        if (record == m_records[index].get()) return;
        ini = boundIni();
    }
    TIniWriter out(ini);
    writeRecord(out, index, record ? *record : TCorvanePortMapping());
    commitOrSay(out, kSection, "TCorvaneConfigPortMapping::setMapping");
}

bool TCorvaneConfigPortMapping::resetAll() {
    TAccessIni ini;
    {
        std::unique_lock lock(m_lock);
        for (auto& held : m_records) held = emptyRecord();
        ++m_changes;
        ini = boundIni();
    }
    const TCorvanePortMapping empty;
    TIniWriter out(ini);
    for (int i = 0; i < kPortCount; ++i) writeRecord(out, i, empty);
    return commitOrSay(out, kSection, "TCorvaneConfigPortMapping::resetAll");
}
