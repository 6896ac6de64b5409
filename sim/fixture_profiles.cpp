// The named fixture profiles: each is its family's base description with its own settings
// over it, made into a geometry description by the one parser.
#include <string>
#include <vector>

#include "sim/fixture_generator.h"

namespace sim {
namespace {

// One assignment, kept as text. Numbers and lists such as "17, 200" stay strings until
// parseGeometryDescription() reads them.
struct Setting {
    std::string section, key, value;
};

// The base is a pointer to one of the tables below, which live as long as the program, so profiles
// share it without copying. What stands in own is applied after the base and wins for the same
// section and key.
struct NamedFixture {
    std::string name;
    const std::vector<Setting>* base;
    std::vector<Setting> own;
};

// The first two entries must stay family and part_name, in that order: kC26Base patches them by
// index.
const std::vector<Setting> kC16Base = {
    {"device", "family", "0x2300"},     {"flash", "part_name", "SIMC16-A1"},  {"flash", "flash_id", "5A C3 16 26 01"},
    {"flash", "groups", "0"},           {"flash", "blocks_per_die", "256"},   {"flash", "pages_per_block", "64"},
    {"flash", "sectors_per_page", "8"}, {"flash", "factory_bad", "17, 200"},
};

// Copies kC16Base while the program starts, so it has to be defined after it in this file:
// initialisation follows the order of definition. Geometry, flash_id and bad blocks stay those of
// C16.
const std::vector<Setting> kC26Base = [] {
    std::vector<Setting> base = kC16Base;
    base[0].value = "0x2200";
    base[1].value = "SIMC26-A1";
    return base;
}();

// Bad blocks are written here in three parts, as in "1:0:3", where kC16Base has plain numbers; the
// profiles over this base that set their own list keep that form.
const std::vector<Setting> kC21Base = {
    {"device", "family", "0x4421"},
    {"flash", "part_name", "SIMC21-A1"},
    {"flash", "flash_id", "5A A5 31 32 33 34 00 00 00 00 00 00"},
    {"flash", "ces", "0,1"},
    {"flash", "blocks_per_die", "256"},
    {"flash", "pages_per_block", "128"},
    {"flash", "sectors_per_page", "8"},
    {"flash", "factory_bad", "0:0:17, 0:0:200, 1:0:3"},
    {"format", "c21_layout", "normal"},
};

// Gives "3, 6, 9" and so on up to 255, 85 numbers in all. The limit of 256 matches blocks_per_die
// in kC16Base and has to be changed along with it.
std::string everyThirdBlock() {
    std::string bad;
    for (int b = 3; b < 256; b += 3) bad += (bad.empty() ? "" : ", ") + std::to_string(b);
    return bad;
}

// Built once, on the first call. The order of the table is the order in which namedFixtures()
// returns the names.
const std::vector<NamedFixture>& fixtures() {
    static const std::vector<NamedFixture> all = {
        {"c16-tiny", &kC16Base, {{"flash", "blocks_per_die", "128"}, {"flash", "factory_bad", "9, 100"}}},
        {"c16-2ce",
         &kC16Base,
         {{"flash", "groups", "0,2"},
          {"flash", "blocks_per_die", "1024"},
          {"flash", "pages_per_block", "128"},
          {"flash", "factory_bad", "17, 1030"},
          {"flash", "grown_bad", "0:0:40@1"},
          {"flash", "weak", "0:0:60:0-127:0x40:0"}}},
        // Its list is made for one chip: the erase rewrites the bytes of a larger device.
        {"c16-interleave", &kC16Base, {{"flash", "groups", "0,4"}, {"format", "ce_shift", "0"}}},
        // Two chips of 2048 blocks of 256 pages of 4 KiB: an 8 GiB store, FAT32 well over
        // 65525 clusters.
        {"c16-big",
         &kC16Base,
         {{"flash", "groups", "0,2"},
          {"flash", "blocks_per_die", "2048"},
          {"flash", "pages_per_block", "256"},
          {"flash", "factory_bad", "17, 2100, 3000"}}},
        {"c16-many-bad", &kC16Base, {{"flash", "factory_bad", everyThirdBlock()}}},
        {"c16-slow",
         &kC16Base,
         {{"flash", "blocks_per_die", "128"},
          {"timing", "erase_busy_polls", "40"},
          {"timing", "llf_busy_polls", "40"},
          {"timing", "sort_polls", "40"},
          {"timing", "osc_ready_polls", "9"}}},
        {"c26-fresh", &kC26Base, {{"device", "fw_version2", "0x00010000"}}},
        {"c26-rom", &kC26Base, {{"device", "fw_version2", "0"}}},
        {"c26-produced", &kC26Base, {{"device", "produced", "1"}}},
        {"c26-refuse", &kC26Base, {{"device", "refuse_mode2", "1"}}},
        {"c21-normal", &kC21Base, {}},
        {"c21-tiny",
         &kC21Base,
         {{"flash", "ces", "0"},
          {"flash", "blocks_per_die", "64"},
          {"flash", "pages_per_block", "64"},
          {"flash", "factory_bad", "0:0:9"},
          {"format", "c21_sentry_spacing", "16"}}},
        {"c21-8lc",
         &kC21Base,
         {{"format", "c21_layout", "8lc-2"}, {"flash", "bad_columns", "0:0:100, 0:0:101, 0:0:102, 0:0:700, 1:0:2500"}}},
        {"c21-slc", &kC21Base, {{"format", "c21_layout", "8lc-1"}}},
        {"c21-ce03", &kC21Base, {{"flash", "ces", "0,3"}, {"flash", "factory_bad", "0:0:17, 3:0:40"}}},
    };
    return all;
}

}  // namespace

// An unknown name and settings the parser refuses both give nullopt; the text in error tells them
// apart.
std::optional<GeometryDescription> namedFixture(const std::string& name, std::string* error) {
    for (const NamedFixture& f : fixtures()) {
        if (f.name != name) continue;
        IniFile d;
        // The base goes first because IniFile::set() replaces the value of a key already there.
        // For c16-tiny blocks_per_die is set to 256 and then to 128, while pages_per_block keeps
        // the base's 64.
        for (const auto* settings : {f.base, &f.own})
            for (const Setting& s : *settings) d.set(s.section, s.key, s.value);
        return parseGeometryDescription(d, error);
    }
    if (error) *error = "unknown fixture profile " + name;
    return std::nullopt;
}

bool isNamedFixture(const std::string& name) {
    for (const NamedFixture& f : fixtures())
        if (f.name == name) return true;
    return false;
}

// rfind() with position 0 matches at the start of the name alone, so "c26-" gives four names and
// an empty prefix gives the whole table.
std::vector<std::string> namedFixtures(const std::string& prefix) {
    std::vector<std::string> names;
    for (const NamedFixture& f : fixtures())
        if (f.name.rfind(prefix, 0) == 0) names.push_back(f.name);
    return names;
}

}  // namespace sim
