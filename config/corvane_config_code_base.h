#pragma once
// Section CODE_BASE: seven pairs of root folders (flash lists, code banks). Read only: no
// setters, and it takes no part in the checksum.
#include <array>
#include <filesystem>
#include <string>

#include "config/corvane_config.h"

class TCorvaneConfigCodeBase : public TCorvaneConfig {
public:
    static constexpr const char* kSection = "CODE_BASE";
    static constexpr int kEntryCount = 7;

    TCorvaneConfigCodeBase();

    bool load(std::string fileName) override;
    bool save(std::string fileName) override;
    std::string summary() const override;

    // A copy of entry 0 to 6 as stored ("FlashList\2311\" stays as written); an index outside
    // gives an empty entry.
    TCodeBaseEntry getEntry(int index) const;
    // The folders of an entry as paths of this machine, for opening files in them.
    std::filesystem::path resolveFlashList(int index) const;
    std::filesystem::path resolveCodeBank(int index) const;

private:
    std::array<TCodeBaseEntry, kEntryCount> m_entries;
};
