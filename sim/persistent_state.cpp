/*
 * Keeps named text values and byte blocks in two sorted maps and turns them into checksummed text
 * lines and back. Setters and getters both pass names through safeName, so a name that had to be
 * altered still finds its entry. Numbers are held as decimal text and parsed again on each read.
 * The setters raise the dirty flag for a caller to test and clear, while parse fills the maps
 * directly and so returns an object that is not dirty.
 */
#include "sim/persistent_state.h"

#include <cctype>
#include <cstdio>
#include <sstream>

#include "sim/binary_io.h"
#include "sim/ini_file.h"
#include "sim/profile.h"

namespace sim {
namespace {
constexpr const char* kHeader = "CORVANE-SIM-STATE 1";

// Names and values are written one per line: a name keeps to [A-Za-z0-9_.-], a value to one line.
std::string safeName(const std::string& n) {
    // The mapping can merge names: "a b" and "a_b" both become "a_b" and share one entry.
    std::string out = n.empty() ? "_" : n;
    for (char& c : out)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-')) c = '_';
    return out;
}

// Unlike safeName this refuses instead of repairing, so parse rejects an entry name that the
// setters could not have produced.
bool validName(const std::string& n) {
    if (n.empty()) return false;
    for (char c : n)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-')) return false;
    return true;
}
}  // namespace

std::uint64_t PersistentState::getUInt(const std::string& name, std::uint64_t def) const {
    auto it = values_.find(safeName(name));
    if (it == values_.end()) return def;
    // Text that is not a number gives the default, just as a missing name does.
    auto v = parseUInt(it->second);
    return v ? *v : def;
}

void PersistentState::setUInt(const std::string& name, std::uint64_t value) { setText(name, std::to_string(value)); }

std::string PersistentState::getText(const std::string& name, const std::string& def) const {
    auto it = values_.find(safeName(name));
    return it == values_.end() ? def : it->second;
}

void PersistentState::setText(const std::string& name, const std::string& text) {
    std::string value = text;
    // A line break inside a value would end its entry early in the serialized text, so it becomes
    // a space before the comparison below.
    for (char& c : value)
        if (c == '\n' || c == '\r') c = ' ';
    auto& slot = values_[safeName(name)];
    if (slot != value) {
        slot = value;
        dirty_ = true;
    }
}

const std::vector<std::uint8_t>* PersistentState::blob(const std::string& name) const {
    // The pointer leads into the map: it holds until the entry is removed, and a later setBlob of
    // the same name changes what it shows.
    auto it = blobs_.find(safeName(name));
    return it == blobs_.end() ? nullptr : &it->second;
}

void PersistentState::setBlob(const std::string& name, std::vector<std::uint8_t> bytes) {
    auto& slot = blobs_[safeName(name)];
    // operator[] has just created an empty slot for a new name, which looks the same as a stored
    // empty block. Empty blocks therefore always count as a change.
    if (slot == bytes && !slot.empty()) return;
    slot = std::move(bytes);
    dirty_ = true;
}

void PersistentState::removeBlob(const std::string& name) {
    if (blobs_.erase(safeName(name))) dirty_ = true;
}

void PersistentState::clear() {
    values_.clear();
    blobs_.clear();
    dirty_ = true;
}

// Text form: a header line, "value <name> <text>" and "blob <name> <hex>" lines, and a last
// line "crc <hex>" over everything before it.
std::string PersistentState::serialize() const {
    std::string body = std::string(kHeader) + "\n";
    for (const auto& [k, v] : values_) body += "value " + k + " " + v + "\n";
    for (const auto& [k, b] : blobs_) body += "blob " + k + " " + hexBytes(b) + "\n";
    return withChecksumLine(body);
}

std::optional<PersistentState> PersistentState::parse(const std::string& text, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<PersistentState> {
        if (error) *error = why;
        return std::nullopt;
    };
    // The header is tested before the checksum, so a file of another kind is reported as such.
    if (text.compare(0, std::string(kHeader).size(), kHeader) != 0) return fail("not a device state file (bad header)");
    std::string why;
    auto body = checkedBody(text, &why);
    if (!body) return fail(why);
    PersistentState s;
    std::istringstream in(*body);
    std::string line;
    std::getline(in, line);  // header
    int number = 1;
    while (std::getline(in, line)) {
        ++number;
        // Only the first two spaces separate fields, so a value keeps its own: "value label a b"
        // gives the name "label" and the text "a b".
        auto sp1 = line.find(' ');
        auto sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
        std::string kind = line.substr(0, sp1);
        std::string name = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
        std::string rest = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
        if (!validName(name)) return fail("line " + std::to_string(number) + ": bad entry name");
        if (kind == "value") {
            s.values_[name] = rest;
        } else if (kind == "blob") {
            // An empty block is written with nothing after its name and comes back as an empty
            // vector, not as an error.
            auto bytes = parseHexBytes(rest);
            if (!bytes) return fail("line " + std::to_string(number) + ": malformed block");
            s.blobs_[name] = std::move(*bytes);
        } else {
            return fail("line " + std::to_string(number) + ": unknown entry kind");
        }
    }
    return s;
}

}  // namespace sim
