/*
 * Loads, saves and resolves the folder pairs. Texts are kept as written in the file, and turning
 * them into paths of this machine waits until a caller asks for one, so a save puts back the
 * original spelling.
 */
#include "config/corvane_config_code_base.h"

#include <cstdio>

#include "platform/path_resolver.h"

namespace {

// The format must hold exactly one integer conversion. Numbers start at 0 here: "FLASH_LIST_%02d"
// with 3 gives "FLASH_LIST_03" for entries[3].
std::string keyName(const char* format, int n) {
    char key[260];
    std::snprintf(key, sizeof key, format, n);
    return key;
}

}  // namespace

TCorvaneConfigCodeBase::TCorvaneConfigCodeBase() = default;

bool TCorvaneConfigCodeBase::load(std::string fileName) {
    const TAccessIni ini = bindForLoad(fileName);
    std::array<TCodeBaseEntry, kEntryCount> entries;
    for (int n = 0; n < kEntryCount; ++n) {
        entries[n].setFlashList(ini.readString(kSection, keyName("FLASH_LIST_%02d", n), ""));
        entries[n].setCodeBank(ini.readString(kSection, keyName("CODE_BANK_%02d", n), ""));
    }
    publish(m_entries, std::move(entries));
    return true;
}

bool TCorvaneConfigCodeBase::save(std::string fileName) {
    const TAccessIni ini = bindForSave(fileName);
    TIniWriter out(ini);
    const auto snap = snapshot(m_entries);
    for (int n = 0; n < kEntryCount; ++n) {
        out.writeString(kSection, keyName("FLASH_LIST_%02d", n), snap.values[n].getFlashList());
        out.writeString(kSection, keyName("CODE_BANK_%02d", n), snap.values[n].getCodeBank());
    }
    return finishSave(snap.changes, out, kSection, "TCorvaneConfigCodeBase::save");
}

std::string TCorvaneConfigCodeBase::summary() const {
    std::string text;
    {
        std::shared_lock lock(m_lock);
        // Texts are joined without separators, each flash list before its code bank: pairs (a, b)
        // and (c, d) give "abcd".
        for (const TCodeBaseEntry& entry : m_entries)
            text += entry.getFlashList() + entry.getCodeBank();
    }
    if (text.size() > kSummarySize - 1) text.resize(kSummarySize - 1);
    return text;
}

TCodeBaseEntry TCorvaneConfigCodeBase::getEntry(int index) const {
    if (index < 0 || index >= kEntryCount) return TCodeBaseEntry();
    std::shared_lock lock(m_lock);
    return m_entries[index];
}

// getEntry has released the lock by the time findPath runs, so resolving never delays a writer. An
// index outside the table passes an empty text on.
std::filesystem::path TCorvaneConfigCodeBase::resolveFlashList(int index) const {
    return platform::findPath(getEntry(index).getFlashList());
}

std::filesystem::path TCorvaneConfigCodeBase::resolveCodeBank(int index) const {
    return platform::findPath(getEntry(index).getCodeBank());
}
