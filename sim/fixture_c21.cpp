// The CV2321 engine's files of a C21 flash part: the LLF configuration records (Normal and
// 8LC), the sentry page, the code banks and the folders the engine writes into, made from the
// same geometry as the device profile. The record layout is the simulator's own, written from
// the controller's description of the file, not taken from the engine.
#include <bit>
#include <cstdio>
#include <cstring>

#include "platform/shared_files.h"
#include "sim/bytes.h"
#include "sim/c21_format.h"
#include "sim/fixture_generator.h"

namespace sim {
namespace {

// Of a power of two (the profile's geometry is made of them).
int log2Of(int v) { return std::countr_zero(unsigned(v)); }

// The two configuration files; the value is the configuration kind.
enum class ConfigKind { Normal = 0, EightLc = 2 };

// A value of a record: its bytes in the image (little-endian, `width` bytes) and its text form.
enum class Form { Hex, Dec, Text3 };
struct ConfigValue {
    int offset;
    int width;
    Form form;
};

// Runs of `count` values `width` bytes apart from `offset`, in file order.
struct ConfigRun {
    int offset, count, width;
    Form form;
};

constexpr ConfigRun kCommonRuns[] = {
    {0, 49, 4, Form::Hex},   {220, 2, 4, Form::Hex},  {252, 1, 4, Form::Text3}, {256, 6, 4, Form::Hex},
    {296, 1, 4, Form::Dec},  {300, 16, 4, Form::Hex}, {364, 11, 1, Form::Hex},  {376, 1, 4, Form::Hex},
    {380, 1, 1, Form::Hex},  {381, 1, 1, Form::Dec},  {382, 1, 4, Form::Dec},   {394, 1, 4, Form::Dec},
    {400, 1, 4, Form::Dec},  {404, 2, 2, Form::Dec},  {408, 1, 4, Form::Dec},
};
constexpr ConfigRun kNormalRuns[] = {
    {412, 1, 4, Form::Dec}, {424, 1, 4, Form::Dec}, {442, 1, 4, Form::Hex},
    {447, 3, 1, Form::Hex}, {450, 2, 2, Form::Hex}, {454, 1, 1, Form::Hex},
};
constexpr ConfigRun kEightLcRuns[] = {
    {416, 1, 1, Form::Dec}, {417, 2, 1, Form::Hex}, {419, 1, 2, Form::Dec}, {421, 2, 4, Form::Hex}, {429, 2, 2, Form::Hex},
};

std::vector<ConfigValue> configLayout(ConfigKind kind) {
    std::vector<ConfigValue> values;
    auto add = [&](const auto& runs) {
        for (const ConfigRun& r : runs)
            for (int i = 0; i < r.count; ++i) values.push_back({r.offset + i * r.width, r.width, r.form});
    };
    add(kCommonRuns);
    if (kind == ConfigKind::Normal) add(kNormalRuns);
    else add(kEightLcRuns);
    return values;
}

std::size_t imageSize(ConfigKind kind) { return kind == ConfigKind::Normal ? 455 : 433; }

std::vector<std::uint8_t> image(ConfigKind kind) { return std::vector<std::uint8_t>(imageSize(kind), 0); }

// One record line: the key, then a label and the value in its text form for each value of the
// layout, then a closing label.
std::string formatLlfRecord(ConfigKind kind, const std::string& key, const std::vector<std::uint8_t>& im) {
    std::string line = key;
    char text[16];
    for (const ConfigValue& v : configLayout(kind)) {
        std::uint32_t value = 0;
        for (int i = 0; i < v.width; ++i) value |= std::uint32_t(im[std::size_t(v.offset + i)]) << (8 * i);
        std::string shown;
        if (v.form == Form::Text3) {
            for (int i = 0; i < 3 && im[std::size_t(v.offset + i)]; ++i) shown += char(im[std::size_t(v.offset + i)]);
            if (shown.empty()) shown = "-";
        } else {
            std::snprintf(text, sizeof text, v.form == Form::Dec ? "%u" : "%x", value);
            shown = text;
        }
        line += " o" + std::to_string(v.offset) + " " + shown;
    }
    return line + " end";
}

// The configuration image of the part for `kind`, from the profile and the [FORMAT] C21 keys.
std::vector<std::uint8_t> configImage(const Profile& p, ConfigKind kind) {
    auto im = image(kind);
    const int S = log2Of(p.sectorsPerPage), blocks = p.blocksPerPlane(), ppb = p.pagesPerBlock;
    putLe32(&im[20], std::uint32_t(S) << 24);
    putLe32(&im[24], std::uint32_t(log2Of(blocks)) | std::uint32_t(log2Of(ppb)) << 16);
    putLe32(&im[28], std::uint32_t(blocks));
    const std::uint32_t safePages = std::uint32_t(p.raw.getUInt("FORMAT", "C21_SAFE_PAGES", std::uint64_t(ppb)));
    putLe32(&im[132], (safePages & 0x1FF) << 8);
    putLe32(&im[400], std::uint32_t(ppb));
    putLe16(&im[406], 1);
    std::memcpy(&im[252], "C21", 3);
    im[255] = 0x20;
    if (kind == ConfigKind::Normal) {
        putLe32(&im[68], 0x06);
        putLe32(&im[412], 1);
        putLe32(&im[424], std::uint32_t(p.raw.getUInt("FORMAT", "C21_SENTRY_SPACING", 64)));
        return im;
    }
    // 8LC: full pages with the bad-column table, its page in the configuration area, and an SLC
    // area at the bottom of every table.
    putLe32(&im[68], 0x86);
    putLe32(&im[220], 4);
    putLe32(&im[224], 1);
    putLe16(&im[404], std::uint16_t(p.raw.getUInt("FORMAT", "C21_SLC_BLOCKS", std::uint64_t(blocks / 8))));
    im[418] = 1;
    if (equalsNoCase(p.raw.get("FORMAT", "C21_LAYOUT"), "8lc-1")) im[417] = 1;
    // The raw page: lead-in 12, then units of 1024 data, 2 and 122 parity bytes.
    const std::uint32_t raw = 12 + std::uint32_t(p.sectorsPerPage / 2) * 1148;
    putLe16(&im[419], std::uint16_t((raw + 511) / 512 * 512));
    return im;
}

std::string configFile(const std::vector<std::string>& records) {
    std::string text = "LLF flash configuration of the simulated CV2321 parts\r\n";
    for (const std::string& r : records) text += r + "\r\n";
    return text;
}

}  // namespace

bool isC21EightLc(const Profile& p) {
    const std::string layout = p.raw.get("FORMAT", "C21_LAYOUT");
    return equalsNoCase(layout, "8lc-1") || equalsNoCase(layout, "8lc-2");
}

bool writeC21EngineFiles(const GeometryDescription& g, const std::filesystem::path& folder,
                         std::vector<std::string>& written, std::string* error) {
    const Profile& p = g.profile;
    if (p.family != Family::C21) return true;
    auto write = [&](const std::filesystem::path& relative, const std::string& text) {
        return writeFixtureFile(folder, relative, text, written, error);
    };
    std::vector<std::uint8_t> id(p.flashId);
    id.resize(12, 0);
    const std::string key = hexBytes(id, false) + p.partName;
    const std::string otherKey = hexBytes(id, false) + "OTHER-PART";
    const bool eightLc = isC21EightLc(p);
    const auto normal = configImage(p, ConfigKind::Normal), lc = configImage(p, ConfigKind::EightLc);
    // The part's record goes into the file of its layout; the other file holds another part only.
    const std::string normalFile = configFile({formatLlfRecord(ConfigKind::Normal, eightLc ? otherKey : key, normal)});
    const std::string lcFile = configFile({formatLlfRecord(ConfigKind::EightLc, eightLc ? key : otherKey, lc)});
    const std::filesystem::path flashList = std::filesystem::path("FlashList") / "2321";
    if (!write(flashList / "Normal" / "LLFFlashConfig.txt", normalFile) || !write(flashList / "8LC" / "LLFFlashConfig.txt", lcFile))
        return false;
    std::string sentry(1024, '\0');
    for (std::size_t i = 0; i < sentry.size(); ++i) sentry[i] = char(std::uint8_t(0xA5 ^ i));
    if (!write(flashList / "SentryBLK_Page0.u3", sentry)) return false;

    const std::filesystem::path bank = std::filesystem::path("CodeBank") / "2321" / "Bin" / "Normal";
    // bank2 is also the second image the code download loads (its tag is kBank2Tag).
    if (!write(bank / "common.bin.exp", fixtureCodeImage(c21::kCommonTag, "common", 8 * 1024))) return false;
    for (int n = 0; n <= 5; ++n) {
        const std::string name = "bank" + std::to_string(n);
        if (!write(bank / (name + ".bin.exp"), fixtureCodeImage("SIM:C21-BANK" + std::to_string(n), name, 4 * 1024))) return false;
    }
    for (const char* dir : {"Odbt/2321", "BadCol", "FlashConfig"}) {
        std::error_code ec;
        if (!platform::makeSharedFolders(folder / dir, ec)) {
            if (error) *error = "cannot create " + (folder / dir).string() + ": " + ec.message();
            return false;
        }
    }
    return true;
}

}  // namespace sim
