#pragma once
// The device state that survives power cycles and the process, other than the NAND and the
// logical store: named numbers and named byte blocks (information blocks, the page-1 shadow,
// code banks ...). Each part of the model keeps its own names ([A-Za-z0-9_.-]; other
// characters become _). Stored as state.ini.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class PersistentState {
public:
    std::uint64_t getUInt(const std::string& name, std::uint64_t def = 0) const;
    void setUInt(const std::string& name, std::uint64_t value);
    std::string getText(const std::string& name, const std::string& def = {}) const;
    void setText(const std::string& name, const std::string& value);

    const std::vector<std::uint8_t>* blob(const std::string& name) const;
    void setBlob(const std::string& name, std::vector<std::uint8_t> bytes);
    void removeBlob(const std::string& name);
    void clear();

    const std::map<std::string, std::string>& values() const { return values_; }
    const std::map<std::string, std::vector<std::uint8_t>>& blobs() const { return blobs_; }

    bool dirty() const { return dirty_; }
    void clearDirty() { dirty_ = false; }

    std::string serialize() const;
    // Refuses a file that is not a state file, was cut short, or whose checksum is wrong.
    static std::optional<PersistentState> parse(const std::string& text, std::string* error);

private:
    std::map<std::string, std::string> values_;
    std::map<std::string, std::vector<std::uint8_t>> blobs_;
    bool dirty_ = false;
};

}  // namespace sim
