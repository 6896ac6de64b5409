// The CV2321 engine's files of a C21 flash part: the LLF configuration records (Normal and
// 8LC), the sentry page, the code banks and the folders the engine writes into, made from the
// same geometry as the device profile.
#include <bit>
#include <cstring>

#include "engines/cv2321/llf_layout.h"
#include "sim/bytes.h"
#include "sim/c21_format.h"
#include "sim/fixture_generator.h"

namespace sim {
namespace {

// Of a power of two (the profile's geometry is made of them).
int log2Of(int v) { return std::countr_zero(unsigned(v)); }

std::vector<std::uint8_t> image(cv2321::ConfigKind kind) { return std::vector<std::uint8_t>(cv2321::imageSize(kind), 0); }

// The configuration image of the part for `kind`, from the profile and the [FORMAT] C21 keys.
std::vector<std::uint8_t> configImage(const Profile& p, cv2321::ConfigKind kind) {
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
    if (kind == cv2321::ConfigKind::Normal) {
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
    using cv2321::ConfigKind;
    const auto normal = configImage(p, ConfigKind::Normal), lc = configImage(p, ConfigKind::EightLc);
    // The part's record goes into the file of its layout; the other file holds another part only.
    const std::string normalFile = configFile({cv2321::formatLlfRecord(ConfigKind::Normal, eightLc ? otherKey : key, normal.data())});
    const std::string lcFile = configFile({cv2321::formatLlfRecord(ConfigKind::EightLc, eightLc ? key : otherKey, lc.data())});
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
        std::filesystem::create_directories(folder / dir, ec);
        if (ec) {
            if (error) *error = "cannot create " + (folder / dir).string() + ": " + ec.message();
            return false;
        }
    }
    return true;
}

std::optional<GeometryDescription> c21Fixture(const std::string& name, std::string* error) {
    IniFile d;
    d.set("device", "family", "0x4421");
    d.set("flash", "part_name", "SIMC21-A1");
    d.set("flash", "flash_id", "5A A5 31 32 33 34 00 00 00 00 00 00");
    d.set("flash", "ces", "0,1");
    d.set("flash", "blocks_per_die", "256");
    d.set("flash", "pages_per_block", "128");
    d.set("flash", "sectors_per_page", "8");
    d.set("flash", "factory_bad", "0:0:17, 0:0:200, 1:0:3");
    d.set("format", "c21_layout", "normal");
    if (name == "c21-normal") {
    } else if (name == "c21-tiny") {
        d.set("flash", "ces", "0");
        d.set("flash", "blocks_per_die", "64");
        d.set("flash", "pages_per_block", "64");
        d.set("flash", "factory_bad", "0:0:9");
        d.set("format", "c21_sentry_spacing", "16");
    } else if (name == "c21-8lc") {
        d.set("format", "c21_layout", "8lc-2");
        d.set("flash", "bad_columns", "0:0:100, 0:0:101, 0:0:102, 0:0:700, 1:0:2500");
    } else if (name == "c21-slc") {
        d.set("format", "c21_layout", "8lc-1");
    } else if (name == "c21-ce03") {
        d.set("flash", "ces", "0,3");
        d.set("flash", "factory_bad", "0:0:17, 3:0:40");
    } else {
        if (error) *error = "unknown C21 fixture " + name;
        return std::nullopt;
    }
    return parseGeometryDescription(d, error);
}

}  // namespace sim
