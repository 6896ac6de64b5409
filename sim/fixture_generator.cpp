#include "sim/fixture_generator.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include "platform/shared_files.h"
#include "sim/bytes.h"
#include "sim/u3_llf_layout.h"

namespace sim {
namespace {

int log2Of(int v) {
    int n = 0;
    while ((1 << n) < v) ++n;
    return n;
}

std::string hex2(unsigned v) {
    char b[4];
    std::snprintf(b, sizeof b, "%02X", v & 0xFF);
    return b;
}

// Comma-separated hex tokens: a line of blanks would end the sectioned file early.
std::string tokens(const std::vector<std::uint8_t>& bytes) {
    std::string s;
    for (std::size_t i = 0; i < bytes.size(); ++i) s += (i ? "," : "") + hex2(bytes[i]);
    return s;
}

struct Output {
    std::filesystem::path folder;
    std::vector<std::string> written;
    std::string error;

    bool write(const std::filesystem::path& relative, const std::string& text) {
        return writeFixtureFile(folder, relative, text, written, &error);
    }
};

using Writer = std::function<bool(const GeometryDescription&, const FixtureOptions&, Output&)>;

bool isUsb3(Family f) { return f == Family::U3 || f == Family::C21; }

// The part name becomes a file name.
bool safeFileName(const std::string& s) {
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    return true;
}

bool writeProfile(const GeometryDescription& g, const FixtureOptions&, Output& out) {
    return out.write("profile.ini", g.profile.toIni().text());
}

// U3/C21 session list: section [FLASH_LIST] with FLASH_ID (first six ID bytes, 12 digits),
// PART_NUM, PCE (CE count) and CHANNEL (1: the generated C8 table shows no second channel).
std::string usb3List(const std::string& flashId, const std::string& part, int ces) {
    return "[FLASH_LIST]\r\nFLASH_ID=" + flashId + "\r\nPART_NUM=" + part + "\r\nPCE=" + std::to_string(ces) +
           "\r\nCHANNEL=1\r\n";
}

bool writeUsb3Lists(const GeometryDescription& g, const FixtureOptions& o, Output& out) {
    const Profile& p = g.profile;
    if (!isUsb3(p.family)) return true;
    std::string id = fixtureFolderName(p);
    std::filesystem::path dir = std::filesystem::path("FLASH_LIST_00") / id / "FlashList" / id;
    std::vector<std::uint8_t> six(p.flashId.begin(), p.flashId.begin() + std::min<std::size_t>(6, p.flashId.size()));
    if (!out.write(dir / (p.partName + ".txt"), usb3List(hexBytes(six), p.partName, p.ceCount()))) return false;
    if (o.extraLists) {
        if (!out.write(dir / "OTHER-PART.txt", usb3List("5AA5FFFFFFFF", "OTHER-PART", 1))) return false;
        if (!out.write(dir / "MALFORMED.txt", "FLASH_ID=\r\n[FLASH_LIST\r\nPART_NUM\r\n")) return false;
    }
    return true;
}

// C16/C26 sectioned list: one entry (part number, 5 ID bytes, 32 parameter bytes) and every
// section with one data line, so no byte of the parameter block keeps the 0x30 filler.
bool writeUsb2Lists(const GeometryDescription& g, const FixtureOptions& o, Output& out) {
    const Profile& p = g.profile;
    if (isUsb3(p.family) || p.family == Family::Foreign) return true;
    std::vector<std::uint8_t> entry(32, 0);
    entry[2] = std::uint8_t(log2Of(p.sectorsPerPage));
    std::uint32_t density = std::uint32_t(p.blocksPerPlane()) * std::uint32_t(p.pagesPerBlock) *
                            std::uint32_t(p.sectorsPerPage) / 2048;  // MiB per chip
    entry[6] = std::uint8_t(density >> 8);
    entry[7] = std::uint8_t(density);
    // Byte 0x12: log2 of the chip count the list is made for ([format] ce_shift; the erase
    // rewrites a few bytes for a device with more chips than that).
    entry[18] = std::uint8_t(p.raw.getUInt("FORMAT", "CE_SHIFT", std::uint64_t(log2Of(std::max(1, p.ceCount())))));
    std::vector<std::uint8_t> id(p.flashId);
    id.resize(5, 0);

    auto section = [](const char* name, std::vector<std::uint8_t> bytes) {
        return std::string("[") + name + "]\n" + tokens(bytes) + "\n";
    };
    // Bytes 0x25 and 0x26, 0x65 and 0x140, 0x6A and 0x141 of the parameter block differ, so the
    // erase's rewrite of the first of each pair shows.
    std::vector<std::uint8_t> mmcCid(16, 0);
    mmcCid[5] = 0xC5;
    mmcCid[6] = 0xC6;
    std::vector<std::uint8_t> sdExt(32, 0);
    sdExt[16] = 0xE0;
    sdExt[17] = 0xE1;
    std::vector<std::uint8_t> mmcComp(32, 0);
    mmcComp[5] = 0x55;
    mmcComp[10] = 0x5A;
    mmcComp[21] = 0x30;  // one fine oscillator round
    mmcComp[24] = 2;     // flash type
    mmcComp[26] = std::uint8_t(p.pagesPerBlock >> 8);
    mmcComp[27] = std::uint8_t(p.pagesPerBlock);
    mmcComp[28] = std::uint8_t(p.blocksPerPlane() >> 8);
    mmcComp[29] = std::uint8_t(p.blocksPerPlane());
    std::vector<std::uint8_t> mmcExt(32, 0);
    int kIdeal = int(p.raw.getUInt("OSC", "K_IDEAL", 3));
    mmcExt[9] = std::uint8_t((kIdeal & 7) << 3);
    mmcExt[15] = 64;
    // BIN2 fields of distinct bytes, so each byte the sorting's option block takes shows where
    // it lands; BIN2_01 byte 31 is the page of the sort record.
    std::vector<std::uint8_t> bin201(32, 0), bin202(32, 0);
    for (std::size_t i = 0; i < 30; ++i) bin201[i] = std::uint8_t(0x20 + i);
    bin201[31] = 1;
    for (std::size_t i = 0; i < 32; ++i) bin202[i] = std::uint8_t(0x80 + i);

    std::string text = "// " + p.partName + " generated by the simulator fixture generator\n";
    text += "[FLASH_LIST]\n" + p.partName + "," + tokens(id) + "," + tokens(entry) + "\n";
    text += section("SD_CID", std::vector<std::uint8_t>(16, 0));
    text += section("MMC_CID", mmcCid);
    text += section("SD_CSD", std::vector<std::uint8_t>(16, 0));
    text += section("MMC_CSD", std::vector<std::uint8_t>(16, 0));
    text += section("SD_COMP_PARAS", std::vector<std::uint8_t>(32, 0));
    text += section("MMC_COMP_PARAS", mmcComp);
    text += section("VERSION", {0x01, 0x00});
    text += section("MMC_EXT_CSD", mmcExt);
    text += section("SD_EXT_CSD", sdExt);
    text += section("MULPAGE_WRITE_CMD_SET", std::vector<std::uint8_t>(12, 0));
    text += section("MULPAGE_READ_CMD_SET", std::vector<std::uint8_t>(12, 0));
    text += section("MULPAGE_CB_CMD_SET", std::vector<std::uint8_t>(12, 0));
    text += section("MULBLOCK_ERASE_CMD_SET", std::vector<std::uint8_t>(12, 0));
    text += section("SD_SCR", std::vector<std::uint8_t>(8, 0));
    text += section("SD_SIZE_OF_PROTECTED_AREA", std::vector<std::uint8_t>(4, 0));
    text += section("ADVANCE", std::vector<std::uint8_t>(16, 0));
    text += section("BIN2_01", bin201);
    text += section("BIN2_02", bin202);
    text += section("BIN2_03", std::vector<std::uint8_t>(33, 0));
    std::filesystem::path dir = std::filesystem::path("FLASH_LIST_00") / fixtureFolderName(p);
    if (!out.write(dir / (p.partName + ".txt"), text)) return false;
    if (!o.driveRoot.empty() && !out.write(o.driveRoot / "c" / (p.partName + ".txt"), text)) return false;
    if (o.extraLists && !out.write(dir / "MALFORMED.txt", "[FLASH_LIST]\n, , , , , , , , ,\n")) return false;
    return true;
}

// directory.ini: only its presence counts for U3/C21; C16/C26 readers look the part up by
// part number and by flash-ID text, so both sections are written.
bool writeDirectoryIni(const GeometryDescription& g, const FixtureOptions&, Output& out) {
    const Profile& p = g.profile;
    if (p.family == Family::Foreign) return true;
    std::filesystem::path path = std::filesystem::path("CODE_BANK_00") / fixtureFolderName(p) / "directory.ini";
    std::string text;
    if (isUsb3(p.family)) {
        text = "[" + p.partName + "]\r\n";
    } else {
        // Named by the part and by the flash ID text: the phases and the CV4426A flow look up
        // one each.
        std::vector<std::uint8_t> id(p.flashId);
        id.resize(5, 0);
        for (const std::string& section : {p.partName, hexBytes(id)}) text += "[" + section + "]\r\n" + usb2DirectorySection(p) + "\r\n";
    }
    return out.write(path, text);
}

bool writeExpectations(const GeometryDescription& g, const FixtureOptions&, Output& out) {
    const Profile& p = g.profile;
    IniFile e;
    e.set("EXPECT", "MODEL", p.modelName());
    e.set("EXPECT", "FOLDER", fixtureFolderName(p));
    e.setUInt("EXPECT", "CHIP_ID", p.chipId, true);
    e.setUInt("EXPECT", "CE_COUNT", std::uint64_t(p.ceCount()));
    e.setUInt("EXPECT", "CAPACITY", p.effectiveCapacity());
    std::string bad;
    for (const auto& b : p.badBlocks)
        if (b.growAtErase == 0)
            bad += (bad.empty() ? "" : ", ") + std::to_string(b.ce) + ":" + std::to_string(b.plane) + ":" + std::to_string(b.block);
    e.set("EXPECT", "FACTORY_BAD", bad);
    e.set("ROOTS", "FLASH_LIST_00", (out.folder / "FLASH_LIST_00").string());
    e.set("ROOTS", "CODE_BANK_00", (out.folder / "CODE_BANK_00").string());
    return out.write("expectations.ini", e.text());
}

// The USB 3.0 engine's record of the part: the geometry the model decodes with.
std::vector<std::uint8_t> u3Record(const GeometryDescription& g) {
    const Profile& p = g.profile;
    std::vector<std::uint8_t> r(1024, 0);
    // E: a page of 2^E sectors spans every plane (the system form puts its upper half on plane 1).
    putLe32(&r[12], std::uint32_t(log2Of(p.dies)) << 8 | std::uint32_t(log2Of(p.sectorsPerPage * p.planes)) << 24);
    putLe32(&r[16], std::uint32_t(log2Of(p.blocksPerDie)) | std::uint32_t(log2Of(p.pagesPerBlock)) << 16);
    putLe32(&r[20], std::uint32_t(p.blocksPerDie));
    putLe32(&r[44], std::uint32_t(p.planes - 1) << 5);
    putLe32(&r[180], 127u << 8);  // every page acceptable to the system-block walk
    putLe32(&r[216], std::uint32_t(p.pagesPerBlock));
    putLe32(&r[228], 1);
    putLe32(&r[232], g.reservedPerZone > 0 ? g.reservedPerZone - 1 : 0);
    putLe32(&r[304], g.zoneSize);
    r[489] = std::uint8_t(p.sectorsPerPage);
    return r;
}

// One entry of LLFFlashConfig.u3: the key (24 lower-case digits and the part name) and the
// 147 labelled values, formatted by the layout the engine reads.
std::string u3LlfEntry(const std::vector<std::uint8_t>& id12, const std::string& part, const std::vector<std::uint8_t>& r) {
    std::string out = hexBytes(id12, false) + part + "\r\n";
    int index = 0;
    char text[32];
    for (const auto& run : u3::kLlfLayout) {
        for (int i = 0; i < run.count; ++i, ++index) {
            const std::size_t at = run.offset + std::size_t(i) * run.width;
            std::uint32_t v = run.width == 4 ? le32(&r[at]) : run.width == 2 ? le16(&r[at]) : r[at];
            if (run.kind == u3::LlfValueKind::Text) std::snprintf(text, sizeof text, "A1");
            else if (run.kind == u3::LlfValueKind::Decimal) std::snprintf(text, sizeof text, "%u", v);
            else std::snprintf(text, sizeof text, run.width == 4 ? "%08x" : run.width == 2 ? "%04x" : "%02x", v);
            out += "V" + std::to_string(index) + " " + text + "\r\n";
        }
    }
    return out;
}

// Deterministic bytes of a code file, `version` in its last-but-one page byte.
std::string codeBytes(std::size_t size, std::uint8_t seed) {
    std::string b(size, '\0');
    for (std::size_t i = 0; i < size; ++i) b[i] = char(std::uint8_t(i * 31 + seed * 17 + (i >> 9)));
    return b;
}

// The part's section of the sorting's parameter file: three skipped tokens, value 1, then a
// label before each of values 2 to 22 (16 to 21 hexadecimal).
std::string flashBinSection(const GeometryDescription& g) {
    const Profile& p = g.profile;
    std::uint32_t v[23] = {};
    v[1] = std::uint32_t(p.flashType);
    v[3] = std::uint32_t(p.blocksPerPlane());
    v[4] = std::uint32_t(p.blocksPerDie);
    v[5] = std::uint32_t(p.pagesPerBlock);
    v[6] = std::uint32_t(p.sectorsPerPage);
    v[15] = 1;
    v[22] = g.eccLevel;
    std::string out = "[" + p.partName + "] 2311 BIN 1\r\n" + std::to_string(v[1]) + "\r\n";
    char text[32];
    for (int n = 2; n <= 22; ++n) {
        std::snprintf(text, sizeof text, n >= 16 && n <= 21 ? "P%d %08X\r\n" : "P%d %u\r\n", n, v[n]);
        out += text;
    }
    return out;
}

// The program-folder files of the USB 3.0 engine (file Arvolt) for a U3 part: the LLF
// configuration (the part's entry, and with extra lists another part of the same ID and a
// malformed entry), the sentry page, the sorting's parameter file, the diagnostic code of both
// versions and the code bank in the part's code folder ([format] code_folder, "Normal" by
// default).
bool writeArvoltFiles(const GeometryDescription& g, const FixtureOptions& o, Output& out) {
    const Profile& p = g.profile;
    if (p.family != Family::U3) return true;
    std::vector<std::uint8_t> id12(p.flashId.begin(), p.flashId.end());
    id12.resize(12, 0);
    const std::vector<std::uint8_t> record = u3Record(g);
    std::string llf = u3LlfEntry(id12, p.partName, record);
    if (o.extraLists) {
        llf = u3LlfEntry(id12, p.partName + "_OTHER", record) + llf;
        std::string bad = u3LlfEntry(id12, p.partName + "_BAD", record);
        bad = bad.substr(0, bad.size() / 2);
        if (!out.write("Arvolt/FlashList/2311/LLFFlashConfig-malformed.u3", bad)) return false;
    }
    const std::filesystem::path root = "Arvolt";
    if (!out.write(root / "FlashList/2311/LLFFlashConfig.u3", llf)) return false;
    if (!out.write(root / "FlashList/2311/SentryBLK_Page0.u3", codeBytes(1024, 0x5E))) return false;
    if (!out.write(root / "BinFlashList2/2311/FlashBinConfig.cfg", flashBinSection(g))) return false;
    for (const char* v : {"V1", "V2"}) {
        if (!out.write(root / "CodeBank/2311" / v / "normal/bank1.bin.exp", codeBytes(32768, 0xD1))) return false;
        const std::filesystem::path bank = root / "CodeBank/2311" / v / g.codeFolder;
        for (int n = 0; n < 7; ++n)
            if (!out.write(bank / ("bank" + std::to_string(n) + ".bin.exp"), codeBytes(8192 + 512 * std::size_t(n), std::uint8_t(n))))
                return false;
        if (!out.write(bank / "common.bin.exp", codeBytes(8192, 0xC0))) return false;
        std::string ram = codeBytes(36864 + 1000, 0xAA);
        ram[36863] = char(0x21);  // the RAM-code version byte
        if (!out.write(bank / "RamCode.bin.exp", ram)) return false;
    }
    return true;
}

const std::vector<Writer>& writers() {
    static const std::vector<Writer> all = {writeProfile, writeUsb3Lists, writeUsb2Lists, writeDirectoryIni,
                                            writeArvoltFiles, writeExpectations};
    return all;
}

}  // namespace

bool writeFixtureFile(const std::filesystem::path& folder, const std::filesystem::path& relative, const std::string& text,
                      std::vector<std::string>& written, std::string* error) {
    std::error_code ec;
    if (!platform::makeSharedFolders((folder / relative).parent_path(), ec)) {
        if (error) *error = "cannot create " + (folder / relative).parent_path().string() + ": " + ec.message();
        return false;
    }
    std::string why;
    if (!writeFileAtomic(folder / relative, text.data(), text.size(), &why)) {
        if (error) *error = why.empty() ? "cannot write " + (folder / relative).string() : why;
        return false;
    }
    written.push_back(relative.generic_string());
    return true;
}

std::string fixtureFolderName(const Profile& p) {
    switch (p.family) {
    case Family::U3: return "2311";
    case Family::C21: return "2321";
    case Family::C16:
        if (p.chipId == 0x00101006) return "4406";
        if (p.chipId == 0x55390200) return "5539";
        return p.revision == 0x80 ? "4416AA" : "4416BA";
    case Family::C26: return "4426A";
    case Family::Foreign: return "foreign";
    }
    return "foreign";
}

std::optional<GeometryDescription> parseGeometryDescription(const IniFile& in, std::string* error) {
    // Map the description's keys onto a profile and let the profile's checks speak.
    IniFile p;
    auto copy = [&](const char* fromSec, const char* fromKey, const char* toSec, const char* toKey) {
        if (in.has(fromSec, fromKey)) p.set(toSec, toKey, in.get(fromSec, fromKey));
    };
    copy("device", "family", "DEVICE", "FAMILY");
    copy("device", "chip_id", "DEVICE", "CHIP_ID");
    copy("device", "revision", "DEVICE", "REVISION");
    copy("device", "variant", "DEVICE", "VARIANT");
    copy("flash", "part_name", "FLASH", "PART_NAME");
    copy("flash", "flash_id", "FLASH", "FLASH_ID");
    copy("flash", "ces", "FLASH", "CES");
    copy("flash", "groups", "FLASH", "GROUPS");
    copy("flash", "planes", "FLASH", "PLANES");
    copy("flash", "dies", "FLASH", "DIES");
    copy("flash", "blocks_per_die", "FLASH", "BLOCKS_PER_DIE");
    copy("flash", "pages_per_block", "FLASH", "PAGES_PER_BLOCK");
    copy("flash", "sectors_per_page", "FLASH", "SECTORS_PER_PAGE");
    copy("format", "flash_type", "FLASH", "FLASH_TYPE");
    copy("flash", "fake_capacity", "FAULT", "FAKE_CAPACITY");
    copy("flash", "factory_bad", "BAD", "FACTORY");
    copy("flash", "grown_bad", "BAD", "GROWN");
    copy("flash", "weak", "BAD", "WEAK");
    copy("flash", "bad_columns", "BAD", "COLUMNS");
    copy("device", "fw_version2", "DEVICE", "FW_VERSION2");
    copy("device", "produced", "DEVICE", "PRODUCED");
    copy("device", "refuse_mode2", "DEVICE", "REFUSE_MODE2");
    copy("device", "accept_code_always", "DEVICE", "ACCEPT_CODE_ALWAYS");
    // Device knobs pass through as they are: job timing, LLF placement, oscillator, faults.
    for (const char* section : {"timing", "llf", "osc", "fault", "space1", "strict"})
        if (const auto* s = in.section(section))
            for (const auto& [key, value] : s->keys) {
                std::string upperSection = section, upperKey = key;
                for (char& c : upperSection) c = char(std::toupper(static_cast<unsigned char>(c)));
                for (char& c : upperKey) c = char(std::toupper(static_cast<unsigned char>(c)));
                p.set(upperSection, upperKey, value);
            }
    copy("format", "ce_shift", "FORMAT", "CE_SHIFT");
    copy("format", "c21_layout", "FORMAT", "C21_LAYOUT");
    copy("format", "c21_slc_blocks", "FORMAT", "C21_SLC_BLOCKS");
    copy("format", "c21_sentry_spacing", "FORMAT", "C21_SENTRY_SPACING");
    copy("format", "c21_safe_pages", "FORMAT", "C21_SAFE_PAGES");
    if (!p.has("DEVICE", "FAMILY")) {
        if (error) *error = "geometry description: [device] family is missing";
        return std::nullopt;
    }
    std::string e;
    auto profile = Profile::fromIni(p, &e);
    if (!profile) {
        if (error) *error = "geometry description: " + e;
        return std::nullopt;
    }
    GeometryDescription g;
    g.profile = *profile;
    if (g.profile.partName.empty() || !safeFileName(g.profile.partName)) {
        if (error) *error = "geometry description: [flash] part_name must be letters, digits, '-' and '_'";
        return std::nullopt;
    }
    bool bad = false;
    g.zoneSize = std::uint32_t(in.getUInt("format", "zone_size", g.zoneSize, &bad));
    g.reservedPerZone = std::uint32_t(in.getUInt("format", "reserved_per_zone", g.reservedPerZone, &bad));
    g.eccLevel = std::uint32_t(in.getUInt("format", "ecc_level", g.eccLevel, &bad));
    g.codeVersion = in.get("format", "code_version", g.codeVersion);
    g.codeFolder = in.get("format", "code_folder", g.codeFolder);
    if (!safeFileName(g.codeFolder)) {
        if (error) *error = "code_folder \"" + g.codeFolder + "\" is no folder name";
        return std::nullopt;
    }
    if (bad) {
        if (error) *error = "geometry description: a [format] number is malformed";
        return std::nullopt;
    }
    g.profile.raw.setUInt("FORMAT", "ZONE_SIZE", g.zoneSize);
    g.profile.raw.setUInt("FORMAT", "RESERVED_PER_ZONE", g.reservedPerZone);
    g.profile.raw.setUInt("FORMAT", "ECC_LEVEL", g.eccLevel);
    g.profile.raw.set("FORMAT", "CODE_VERSION", g.codeVersion);
    return g;
}

std::optional<GeometryDescription> loadGeometryDescription(const std::filesystem::path& path, std::string* error) {
    auto ini = IniFile::load(path, error);
    if (!ini) return std::nullopt;
    return parseGeometryDescription(*ini, error);
}

std::optional<std::vector<std::string>> generateFixture(const GeometryDescription& g, const std::filesystem::path& folder,
                                                        const FixtureOptions& options, std::string* error) {
    Output out{folder, {}, {}};
    for (const auto& w : writers()) {
        if (!w(g, options, out)) {
            if (error) *error = out.error;
            return std::nullopt;
        }
    }
    if (!writeC21EngineFiles(g, folder, out.written, error) || !writeUsb2EngineFiles(g, folder, out.written, error))
        return std::nullopt;
    return out.written;
}

}  // namespace sim
