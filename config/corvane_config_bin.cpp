/*
 * Moves the grading options and the bin table between the file and memory, and finds the bin for a
 * capacity. One key table drives both reading and writing of the plain integers, while the flag
 * and the numbered bin keys are handled by hand in load and save, which must stay in step.
 */
#include "config/corvane_config_bin.h"

#include <cstdio>

namespace {

// Pads the number to two digits: 1 and "CAPACITY" give "BIN01_CAPACITY", 10 gives
// "BIN10_CAPACITY".
std::string binKey(int n, const char* suffix) {
    char key[260];
    std::snprintf(key, sizeof key, "BIN%02d_%s", n, suffix);
    return key;
}

}  // namespace

// A new integer key needs a row here, a member in Values and a larger bound in both places. Rows
// without a third member default to 0, and row order is the order of writing.
const TCorvaneConfigBin::Key TCorvaneConfigBin::kIntKeys[11] = {
    {"OPTION", &Values::option},
    {"RESERVE", &Values::reserve},
    {"MIN", &Values::min},
    {"MAX", &Values::max},
    {"BAD_BLOCK", &Values::badBlock},
    {"SCAN_LEVEL", &Values::scanLevel},
    {"ECC_LEVEL", &Values::eccLevel},
    {"SORT_METHOD", &Values::sortMethod},
    {"PATTERN_SETTING", &Values::patternSetting},
    {"CLOCK", &Values::clock},
    {"ODBT_RANDOMIZER", &Values::odbtRandomizer},
};

TCorvaneConfigBin::TCorvaneConfigBin() = default;

bool TCorvaneConfigBin::load(std::string fileName) {
    const TAccessIni ini = bindForLoad(fileName);
    Values v;
    readIntKeys(ini, kSection, kIntKeys, v);
    // Kept out of the table because TIntKey can point only at 32-bit integer members.
    v.sortingByUnit = ini.readBool(kSection, "SORTING_BY_UNIT");
    // Keys count from 1 and the array from 0, so BIN01 lands in bins[0].
    for (int n = 1; n <= kBinCount; ++n) {
        TCorvaneBin& bin = v.bins[n - 1];
        bin.setCapacity(
            static_cast<std::uint32_t>(ini.readInt(kSection, binKey(n, "CAPACITY"), 0)));
        bin.setFixed(ini.readBool(kSection, binKey(n, "FIXED")));
        bin.setColor(ini.readInt(kSection, binKey(n, "COLOR"), 0));
    }
    publish(m_values, std::move(v));
    return true;
}

bool TCorvaneConfigBin::save(std::string fileName) {
    const TAccessIni ini = bindForSave(fileName);
    TIniWriter out(ini);
    const auto snap = snapshot(m_values);
    writeIntKeys(out, kSection, kIntKeys, snap.values);
    out.writeBool(kSection, "SORTING_BY_UNIT", snap.values.sortingByUnit);
    for (int n = 1; n <= kBinCount; ++n) {
        const TCorvaneBin& bin = snap.values.bins[n - 1];
        // Reverses the cast made in load: a stored -1 is held as 4294967295 and written as -1
        // again.
        out.writeInt(kSection, binKey(n, "CAPACITY"), static_cast<std::int32_t>(bin.getCapacity()));
        out.writeBool(kSection, binKey(n, "FIXED"), bin.isFixed());
        out.writeInt(kSection, binKey(n, "COLOR"), bin.getColor());
    }
    return finishSave(snap.changes, out, kSection, "TCorvaneConfigBin::save");
}

std::string TCorvaneConfigBin::summary() const { return std::string(); }

TCorvaneBin TCorvaneConfigBin::getBinEntry(int index) const {
    if (index < 0 || index >= kBinCount) return TCorvaneBin();
    std::shared_lock lock(m_lock);
    return m_values.bins[index];
}

// The first match wins, so the order of the bins decides. With thresholds 64000, 32000 and 0, a
// capacity of 40000 gives index 1. A bin left at threshold 0 accepts every capacity, so -1 needs
// all ten thresholds above the given value.
int TCorvaneConfigBin::findBinIndex(std::uint32_t capacity) const {
    std::shared_lock lock(m_lock);
    for (int i = 0; i < kBinCount; ++i)
        if (m_values.bins[i].getCapacity() <= capacity) return i;
    return -1;
}
