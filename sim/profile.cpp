/*
 * Turns the INI description of a simulated device into a checked Profile and back, and holds the
 * fixed identifiers of each family. Reading starts from the family's defaults, lays the file's
 * keys over them and stops at the first bad entry with a message. Writing starts from the INI that
 * was read, so keys this code does not know survive. Factory-bad blocks use one run notation in
 * both directions, expanded to single blocks on reading and folded again on writing.
 */
#include "sim/profile.h"

#include <cctype>
#include <cstdio>

namespace sim {
namespace {

// Empty fields are kept, so callers can rely on the field count: "0::5" gives three fields, the
// middle one empty, and an empty string gives one empty field.
std::vector<std::string> splitColon(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == ':') {
            out.push_back(trim(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(trim(cur));
    return out;
}

// The bound is the largest 32-bit int, so the cast cannot turn negative. On failure out keeps its
// old value.
bool toInt(const std::string& s, int& out) {
    auto v = parseUInt(s);
    if (!v || *v > 0x7FFFFFFF) return false;
    out = int(*v);
    return true;
}

bool toUnsigned(const std::string& s, unsigned& out) {
    auto v = parseUInt(s);
    if (!v || *v > 0xFFFFFFFFu) return false;
    out = unsigned(*v);
    return true;
}

// "ce:plane:block", "block" alone meaning CE 0, plane 0.
bool parseBlock(const std::vector<std::string>& f, BadBlockSpec& b) {
    if (f.size() == 1) return toInt(f[0], b.block);
    if (f.size() != 3) return false;
    return toInt(f[0], b.ce) && toInt(f[1], b.plane) && toInt(f[2], b.block);
}

// "ce:plane:block", "block", or a run "ce:plane:first-last" or "ce:plane:first-last/step" (every
// step-th block from first to last): a profile can mark thousands of blocks bad in one entry.
constexpr int kMaxBlocksPerRun = 1 << 16;
bool parseBlockRun(const std::string& item, std::vector<BadBlockSpec>& out) {
    const std::vector<std::string> f = splitColon(item);
    if (f.empty()) return false;
    const std::string& last = f.back();
    // Only the last field may hold a run, so CE and plane are fixed for the whole entry.
    const auto dash = last.find('-');
    if (dash == std::string::npos) {
        BadBlockSpec b;
        if (!parseBlock(f, b)) return false;
        out.push_back(b);
        return true;
    }
    BadBlockSpec b;
    int first = 0, end = 0, step = 1;
    // For "0:1:8-20/4" this leaves first = 8, end = 20 and step = 4, and the loop below adds
    // blocks 8, 12, 16 and 20. Without a slash the step stays 1.
    const auto slash = last.find('/', dash);
    // A run needs all three fields; the short form without CE and plane is accepted for a single
    // block only.
    if (f.size() != 3 || !toInt(f[0], b.ce) || !toInt(f[1], b.plane) || !toInt(last.substr(0, dash), first) ||
        !toInt(last.substr(dash + 1, slash == std::string::npos ? std::string::npos : slash - dash - 1), end) ||
        (slash != std::string::npos && !toInt(last.substr(slash + 1), step)))
        return false;
    // The step is tested first because it is the divisor, and a step of 0 would also never end the
    // loop. The run holds (end - first) / step + 1 blocks, so 0-65535 is just accepted and 0-65536
    // is refused.
    if (step < 1 || end < first || (end - first) / step >= kMaxBlocksPerRun) return false;
    for (int block = first; block <= end; block += step) {
        b.block = block;
        out.push_back(b);
    }
    return true;
}

// Factory-bad blocks as entries, runs of three or more evenly spaced blocks of one CE and plane
// written as one run entry.
std::string joinBadBlocks(const std::vector<BadBlockSpec>& blocks) {
    std::string out;
    auto add = [&](const std::string& item) { out += (out.empty() ? "" : ", ") + item; };
    auto prefix = [](const BadBlockSpec& b) { return std::to_string(b.ce) + ":" + std::to_string(b.plane) + ":"; };
    std::size_t i = 0;
    while (i < blocks.size()) {
        const BadBlockSpec& a = blocks[i];
        std::size_t j = i + 1;
        // The distance to the next entry sets the step for the whole run. It may come from a block
        // on another CE or plane, but continues() then refuses that block at once. The last entry,
        // a repeated block or a falling number gives a step of 0 or less, and the block is written
        // alone.
        const int step = j < blocks.size() ? blocks[j].block - a.block : 0;
        auto continues = [&](std::size_t k) {
            return k < blocks.size() && blocks[k].ce == a.ce && blocks[k].plane == a.plane &&
                   blocks[k].block - blocks[k - 1].block == step;
        };
        while (step > 0 && continues(j)) ++j;
        // Blocks 8, 12, 16, 20, 40 of CE 0, plane 0 stop with j at 40 and give "0:0:8-20/4", then
        // "0:0:40".
        if (j - i >= 3) {
            add(prefix(a) + std::to_string(a.block) + "-" + std::to_string(blocks[j - 1].block) +
                (step > 1 ? "/" + std::to_string(step) : ""));
            i = j;
        } else {
            add(prefix(a) + std::to_string(a.block));
            // Moves on by one entry even when two matched, since the second may begin a run of its
            // own: 1, 5, 6, 7 gives block 1 alone and then the run 5-7.
            ++i;
        }
    }
    return out;
}

bool parseIntList(const std::string& text, std::vector<int>& out) {
    // The list replaces the defaults instead of adding to them. An empty list counts as malformed,
    // and after a failure out may hold the items read so far.
    out.clear();
    for (const auto& item : splitList(text)) {
        int v;
        if (!toInt(item, v)) return false;
        out.push_back(v);
    }
    return !out.empty();
}

std::string joinInts(const std::vector<int>& v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s;
}

// A power of two has a single bit set, which v - 1 clears: 256 & 255 is 0, while 258 & 257 leaves
// 256. Zero would pass that test, hence the v > 0.
bool isPowerOfTwo(int v) { return v > 0 && (v & (v - 1)) == 0; }

}  // namespace

// The text is compared, not its numeric value: "0x6000" is accepted, but the same number in
// decimal, "24576", is not.
std::optional<Family> parseFamily(const std::string& text) {
    std::string t = trim(text);
    if (equalsNoCase(t, "0x6000") || equalsNoCase(t, "U3")) return Family::U3;
    if (equalsNoCase(t, "0x4421") || equalsNoCase(t, "C21")) return Family::C21;
    if (equalsNoCase(t, "0x2300") || equalsNoCase(t, "C16")) return Family::C16;
    if (equalsNoCase(t, "0x2200") || equalsNoCase(t, "C26")) return Family::C26;
    if (equalsNoCase(t, "FOREIGN")) return Family::Foreign;
    return std::nullopt;
}

// The strings returned must stay among those parseFamily accepts, because toIni writes them as
// FAMILY and fromIni reads them back.
std::string familyKey(Family family) {
    switch (family) {
    case Family::U3: return "0x6000";
    case Family::C21: return "0x4421";
    case Family::C16: return "0x2300";
    case Family::C26: return "0x2200";
    case Family::Foreign: return "FOREIGN";
    }
    return "FOREIGN";
}

std::uint32_t controllerId(Family family) {
    switch (family) {
    case Family::U3: return 0x6000;
    case Family::C21: return 0x4421;
    case Family::C16: return 0x2300;
    case Family::C26: return 0x2200;
    case Family::Foreign: return 0;
    }
    return 0;
}

// The order matters: forFamily takes the first entry as the default chip ID. The lists are static,
// so the returned reference stays valid.
const std::vector<std::uint32_t>& familyChipIds(Family family) {
    static const std::vector<std::uint32_t> u3{0x23110782, 0x23110901, 0x23111406, 0x23111494, 0x23111764};
    static const std::vector<std::uint32_t> c21{0x23210806, 0x23210832, 0x23210874};
    static const std::vector<std::uint32_t> c16{0x23161102, 0x00101006, 0x55390200};
    static const std::vector<std::uint32_t> c26{0x23170101};
    static const std::vector<std::uint32_t> none{};
    switch (family) {
    case Family::U3: return u3;
    case Family::C21: return c21;
    case Family::C16: return c16;
    case Family::C26: return c26;
    case Family::Foreign: return none;
    }
    return none;
}

// This is independent of the length of Profile::flashId: for U3 it gives 6, while forFamily fills
// in 12 bytes.
int idByteCount(Family family) { return (family == Family::C16 || family == Family::C26) ? 5 : 6; }

std::string hexBytes(const std::vector<std::uint8_t>& bytes, bool upper, const char* sep) {
    std::string s;
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The separator goes between bytes only, never after the last; a null sep runs the digits
        // together.
        if (i && sep) s += sep;
        std::snprintf(buf, sizeof buf, upper ? "%02X" : "%02x", bytes[i]);
        s += buf;
    }
    return s;
}

// Separators are dropped before the digits are paired, so "5A C3", "5AC3" and "5 AC3" all give the
// same two bytes. An odd number of digits is refused. Empty text gives an empty vector, not a
// failure, so a caller that needs at least one byte must test for it.
std::optional<std::vector<std::uint8_t>> parseHexBytes(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == ',' || c == '\t') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        digits += c;
    }
    if (digits.size() % 2) return std::nullopt;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < digits.size(); i += 2)
        out.push_back(std::uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

Profile Profile::forFamily(Family family) {
    Profile p;
    p.family = family;
    const auto& ids = familyChipIds(family);
    p.chipId = ids.empty() ? 0 : ids.front();
    if (family == Family::C16 || family == Family::C26) {
        p.flashId = {0x5A, 0xC3, 0x16, 0x26, 0x01};
        p.partName = family == Family::C16 ? "SIMC16-A1" : "SIMC26-A1";
    } else {
        p.flashId = {0x5A, 0xA5, 0x31, 0x32, 0x33, 0x34, 0, 0, 0, 0, 0, 0};
        p.partName = family == Family::C21 ? "SIMC21-A1" : "SIMU3-A1";
    }
    // A foreign device went through the else branch above, so its flash ID and part name are taken
    // away again. With an empty ID, toIni writes no FLASH_ID.
    if (family == Family::Foreign) {
        p.flashId.clear();
        p.partName.clear();
    }
    // These defaults remain only in a profile built straight from the family; fromIni clears them,
    // so a file that lists no bad blocks gets none.
    p.badBlocks = {{0, 0, 17, 0}, {0, 0, 200, 0}};
    return p;
}

std::string Profile::modelName() const {
    switch (family) {
    case Family::U3: return cv4411 ? "CV4411" : "CV4412";
    case Family::C21: return "CV4421";
    case Family::C16:
        // For C16 the chip ID decides first, and the revision counts only when neither of these
        // two IDs matches.
        if (chipId == 0x00101006) return "CV4406";
        if (chipId == 0x55390200) return "CV4403";
        return revision == 0x80 ? "CV4416AA" : "CV4416BA";
    case Family::C26: return "CV4426A";
    case Family::Foreign: return "DISK";
    }
    return "DISK";
}

int Profile::ceCount() const {
    // These two families describe their chips by groups instead of ces, and only even group
    // numbers count: groups 0, 1, 2, 3 give 2. With odd groups alone the result is 0.
    if (family == Family::C16 || family == Family::C26) {
        int n = 0;
        for (int g : groups)
            if (g % 2 == 0) ++n;
        return n;
    }
    return int(ces.size());
}

// The capacity is in sectors. With 1024 blocks in all and 24 of them factory-bad, 1000 are good,
// 1000 / 25 = 40 are held back and 960 remain; at 256 pages of 16 sectors that makes 3932160. A CE
// count of 0 is taken as 1.
std::uint64_t Profile::derivedCapacity() const {
    std::uint64_t blocks = std::uint64_t(ceCount() ? ceCount() : 1) * std::uint64_t(planes) * blocksPerPlane();
    std::uint64_t bad = 0;
    // Blocks that only grow bad after some erases are still good at the start, so they do not
    // reduce the capacity.
    for (const auto& b : badBlocks)
        if (b.growAtErase == 0) ++bad;
    // The values are unsigned, so without the comparison a list longer than the block count would
    // wrap to a huge capacity.
    std::uint64_t good = blocks > bad ? blocks - bad : 0;
    good -= good / 25;  // 4 % spare
    return good * std::uint64_t(pagesPerBlock) * std::uint64_t(sectorsPerPage);
}

std::optional<Profile> Profile::fromIni(const IniFile& ini, std::string* error) {
    auto fail = [&](const std::string& what) -> std::optional<Profile> {
        if (error) *error = "profile: " + what;
        return std::nullopt;
    };
    // The family has to be known first, because it selects the defaults that stand for every key
    // the file leaves out.
    auto fam = parseFamily(ini.get("DEVICE", "FAMILY"));
    if (!fam) return fail("[DEVICE] FAMILY missing or unknown ('" + ini.get("DEVICE", "FAMILY") + "')");
    Profile p = forFamily(*fam);
    p.badBlocks.clear();
    // One flag gathers the malformed numbers of a section and is tested after its last read, so
    // the message names the section and not the key.
    bool bad = false;
    p.chipId = std::uint32_t(ini.getUInt("DEVICE", "CHIP_ID", p.chipId, &bad));
    p.revision = std::uint8_t(ini.getUInt("DEVICE", "REVISION", p.revision, &bad));
    p.variant = ini.get("DEVICE", "VARIANT", p.variant);
    p.cv4411 = ini.getUInt("DEVICE", "CV4411", 1, &bad) != 0;
    p.linkSpeed = std::uint32_t(ini.getUInt("DEVICE", "LINK_SPEED", p.linkSpeed, &bad));
    p.fwVersion2 = std::uint32_t(ini.getUInt("DEVICE", "FW_VERSION2", p.fwVersion2, &bad));
    p.produced = ini.getUInt("DEVICE", "PRODUCED", 0, &bad) != 0;
    p.refuseMode2 = ini.getUInt("DEVICE", "REFUSE_MODE2", 0, &bad) != 0;
    p.acceptCodeAlways = ini.getUInt("DEVICE", "ACCEPT_CODE_ALWAYS", 0, &bad) != 0;
    if (bad) return fail("a [DEVICE] number is malformed");
    static const char* variants[] = {"v2a", "v2b", "v1", "both", "none"};
    bool knownVariant = false;
    // Case is ignored here but the text is kept as the file has it, so later comparisons of
    // variant must ignore case too.
    for (const char* v : variants) knownVariant |= equalsNoCase(p.variant, v);
    if (!knownVariant) return fail("[DEVICE] VARIANT '" + p.variant + "' is not v2a, v2b, v1, both or none");

    if (ini.has("FLASH", "FLASH_ID")) {
        auto id = parseHexBytes(ini.get("FLASH", "FLASH_ID"));
        // A FLASH_ID key that is present but empty is an error; only a missing key keeps the
        // family's default.
        if (!id || id->empty() || id->size() > 12) return fail("[FLASH] FLASH_ID is not 1-12 hexadecimal bytes");
        p.flashId = *id;
    }
    p.partName = ini.get("FLASH", "PART_NAME", p.partName);
    if (ini.has("FLASH", "CES") && !parseIntList(ini.get("FLASH", "CES"), p.ces)) return fail("[FLASH] CES malformed");
    if (ini.has("FLASH", "GROUPS") && !parseIntList(ini.get("FLASH", "GROUPS"), p.groups))
        return fail("[FLASH] GROUPS malformed");
    // The defaults pass through the same range checks as values from the file.
    for (int ce : p.ces)
        if (ce < 0 || ce > 15) return fail("[FLASH] CES holds a CE outside 0-15");
    for (int g : p.groups)
        if (g < 0 || g > 15) return fail("[FLASH] GROUPS holds a group outside 0-15");
    p.planes = int(ini.getUInt("FLASH", "PLANES", std::uint64_t(p.planes), &bad));
    p.dies = int(ini.getUInt("FLASH", "DIES", std::uint64_t(p.dies), &bad));
    p.blocksPerDie = int(ini.getUInt("FLASH", "BLOCKS_PER_DIE", std::uint64_t(p.blocksPerDie), &bad));
    p.pagesPerBlock = int(ini.getUInt("FLASH", "PAGES_PER_BLOCK", std::uint64_t(p.pagesPerBlock), &bad));
    p.sectorsPerPage = int(ini.getUInt("FLASH", "SECTORS_PER_PAGE", std::uint64_t(p.sectorsPerPage), &bad));
    p.spareBytesPerSector = int(ini.getUInt("FLASH", "SPARE_BYTES_PER_SECTOR", std::uint64_t(p.spareBytesPerSector), &bad));
    p.interfaceMode = std::uint32_t(ini.getUInt("FLASH", "INTERFACE_MODE", p.interfaceMode, &bad));
    p.flashType = int(ini.getUInt("FLASH", "FLASH_TYPE", std::uint64_t(p.flashType), &bad));
    if (bad) return fail("a [FLASH] number is malformed");
    // NandModel::key packs ce * 2 + plane, so a third plane would collide with the next CE: CE 0,
    // plane 2 and CE 1, plane 0 would both give 2.
    if (p.planes < 1 || p.planes > 2) return fail("[FLASH] PLANES must be 1 or 2");
    if (p.dies < 1 || p.dies > 8) return fail("[FLASH] DIES must be 1-8");
    if (!isPowerOfTwo(p.blocksPerDie) || p.blocksPerDie > (1 << 16)) return fail("[FLASH] BLOCKS_PER_DIE must be a power of two up to 65536");
    // The page number takes the low 16 bits of NandModel::key, below the block number, and this
    // limit keeps it well inside them.
    if (!isPowerOfTwo(p.pagesPerBlock) || p.pagesPerBlock > 1024) return fail("[FLASH] PAGES_PER_BLOCK must be a power of two up to 1024");
    if (!isPowerOfTwo(p.sectorsPerPage) || p.sectorsPerPage > 64) return fail("[FLASH] SECTORS_PER_PAGE must be a power of two up to 64");
    if (p.spareBytesPerSector < 4 || p.spareBytesPerSector > 64) return fail("[FLASH] SPARE_BYTES_PER_SECTOR must be 4-64");

    for (const auto& item : splitList(ini.get("BAD", "FACTORY"))) {
        if (!parseBlockRun(item, p.badBlocks))
            return fail("[BAD] FACTORY entry '" + item + "' is not ce:plane:block or ce:plane:first-last[/step]");
    }
    // "0:1:30@5" splits at the @ into the block and its erase count 5. A count of 0 is refused
    // because growAtErase == 0 marks a factory-bad block in derivedCapacity and toIni.
    for (const auto& item : splitList(ini.get("BAD", "GROWN"))) {
        auto at = item.find('@');
        BadBlockSpec b;
        if (at == std::string::npos || !parseBlock(splitColon(item.substr(0, at)), b) ||
            !toUnsigned(item.substr(at + 1), b.growAtErase) || b.growAtErase == 0)
            return fail("[BAD] GROWN entry '" + item + "' is not ce:plane:block@erase");
        p.badBlocks.push_back(b);
    }
    for (const auto& item : splitList(ini.get("BAD", "WEAK"))) {
        auto f = splitColon(item);
        WeakPageSpec w;
        bool ok = f.size() == 6 && toInt(f[0], w.ce) && toInt(f[1], w.plane) && toInt(f[2], w.block) &&
                  toUnsigned(f[4], w.ecc) && toUnsigned(f[5], w.retryRow);
        if (ok) {
            // The fourth field is one page or a range: "7" sets both first and last page to 7,
            // "4-9" sets them to 4 and 9.
            auto dash = f[3].find('-');
            if (dash == std::string::npos) ok = toInt(f[3], w.firstPage) && toInt(f[3], w.lastPage);
            else ok = toInt(f[3].substr(0, dash), w.firstPage) && toInt(f[3].substr(dash + 1), w.lastPage);
        }
        if (!ok) return fail("[BAD] WEAK entry '" + item + "' is not ce:plane:block:pages:ecc:retry_row");
        p.weakPages.push_back(w);
    }
    // Reads both page lists, with a fifth field for the count only where withCount is set. It
    // writes the complete error text itself, so the callers return nullopt directly instead of
    // going through fail, which would replace that text.
    auto pageList = [&](const char* key, bool withCount, std::vector<PageSpec>& out) -> bool {
        for (const auto& item : splitList(ini.get("BAD", key))) {
            auto f = splitColon(item);
            PageSpec s;
            bool ok = f.size() == (withCount ? 5u : 4u) && toInt(f[0], s.ce) && toInt(f[1], s.plane) &&
                      toInt(f[2], s.block) && toInt(f[3], s.page) && (!withCount || toUnsigned(f[4], s.count));
            if (!ok) {
                if (error) *error = std::string("profile: [BAD] ") + key + " entry '" + item + "' is malformed";
                return false;
            }
            out.push_back(s);
        }
        return true;
    };
    if (!pageList("TRANSIENT", true, p.transientPages)) return std::nullopt;
    if (!pageList("PROGRAM_FAIL", false, p.programFailPages)) return std::nullopt;

    p.initialState = ini.get("STORE", "INITIAL", p.initialState);
    if (!equalsNoCase(p.initialState, "blank") && !equalsNoCase(p.initialState, "formatted"))
        return fail("[STORE] INITIAL must be blank or formatted");
    // The flag is still false here, since the earlier sections returned if it was set, so the test
    // below speaks for [STORE] and [STRICT] alone.
    p.capacity = ini.getUInt("STORE", "CAPACITY", 0, &bad);
    std::string sig = ini.get("STRICT", "SIGNATURE_TEXT", p.signature);
    if (sig.size() != 7) return fail("[STRICT] SIGNATURE_TEXT must be seven characters");
    p.signature = sig;
    p.strictSignature = ini.getUInt("STRICT", "SIGNATURE", 0, &bad) != 0;
    p.strictCdbUnusedBytes = ini.getUInt("STRICT", "CDB_UNUSED_BYTES", 0, &bad) != 0;
    if (bad) return fail("a [STORE] or [STRICT] number is malformed");
    // Keeps the whole INI, including keys not read here, as the base that toIni writes over.
    p.raw = ini;
    return p;
}

std::optional<Profile> Profile::load(const std::string& path, std::string* error) {
    auto ini = IniFile::load(path, error);
    if (!ini) return std::nullopt;
    // The message is collected locally so that the path can be put before it; when the INI itself
    // cannot be loaded, the error is left as IniFile::load reported it.
    std::string e;
    auto p = fromIni(*ini, &e);
    if (!p && error) *error = path + ": " + e;
    return p;
}

IniFile Profile::toIni() const {
    // Works on a copy of the INI that was read. For a profile that came from forFamily the fields
    // below supply the values.
    IniFile ini = raw;
    ini.set("DEVICE", "FAMILY", familyKey(family));
    ini.setUInt("DEVICE", "CHIP_ID", chipId, true);
    ini.setUInt("DEVICE", "REVISION", revision, true);
    ini.set("DEVICE", "VARIANT", variant);
    ini.setUInt("DEVICE", "CV4411", cv4411 ? 1 : 0);
    ini.setUInt("DEVICE", "LINK_SPEED", linkSpeed);
    ini.setUInt("DEVICE", "FW_VERSION2", fwVersion2, true);
    ini.setUInt("DEVICE", "PRODUCED", produced ? 1 : 0);
    ini.setUInt("DEVICE", "REFUSE_MODE2", refuseMode2 ? 1 : 0);
    ini.setUInt("DEVICE", "ACCEPT_CODE_ALWAYS", acceptCodeAlways ? 1 : 0);
    // An empty ID is left out because fromIni refuses an empty FLASH_ID.
    if (!flashId.empty()) ini.set("FLASH", "FLASH_ID", hexBytes(flashId, true, " "));
    ini.set("FLASH", "PART_NAME", partName);
    ini.set("FLASH", "CES", joinInts(ces));
    ini.set("FLASH", "GROUPS", joinInts(groups));
    ini.setUInt("FLASH", "PLANES", std::uint64_t(planes));
    ini.setUInt("FLASH", "DIES", std::uint64_t(dies));
    ini.setUInt("FLASH", "BLOCKS_PER_DIE", std::uint64_t(blocksPerDie));
    ini.setUInt("FLASH", "PAGES_PER_BLOCK", std::uint64_t(pagesPerBlock));
    ini.setUInt("FLASH", "SECTORS_PER_PAGE", std::uint64_t(sectorsPerPage));
    ini.setUInt("FLASH", "SPARE_BYTES_PER_SECTOR", std::uint64_t(spareBytesPerSector));
    ini.setUInt("FLASH", "INTERFACE_MODE", interfaceMode, true);
    ini.setUInt("FLASH", "FLASH_TYPE", std::uint64_t(flashType));
    std::string factory, grown, weak, transient, programFail;
    auto add = [](std::string& s, const std::string& item) { s += (s.empty() ? "" : ", ") + item; };
    auto blk = [](int ce, int plane, int block) {
        return std::to_string(ce) + ":" + std::to_string(plane) + ":" + std::to_string(block);
    };
    std::vector<BadBlockSpec> factoryBlocks;
    // One list holds both kinds of bad block. The factory-bad ones are gathered first so that they
    // can be folded into runs, while the grown ones each carry their own erase count and are
    // written singly.
    for (const auto& b : badBlocks) {
        if (b.growAtErase == 0) factoryBlocks.push_back(b);
        else add(grown, blk(b.ce, b.plane, b.block) + "@" + std::to_string(b.growAtErase));
    }
    factory = joinBadBlocks(factoryBlocks);
    char buf[32];
    for (const auto& w : weakPages) {
        std::snprintf(buf, sizeof buf, "0x%X", w.ecc);
        // The pages are written as a range even for a single page, so page 7 becomes "7-7", which
        // fromIni reads back as the same first and last page.
        add(weak, blk(w.ce, w.plane, w.block) + ":" + std::to_string(w.firstPage) + "-" + std::to_string(w.lastPage) +
                      ":" + buf + ":" + std::to_string(w.retryRow));
    }
    for (const auto& t : transientPages)
        add(transient, blk(t.ce, t.plane, t.block) + ":" + std::to_string(t.page) + ":" + std::to_string(t.count));
    for (const auto& t : programFailPages) add(programFail, blk(t.ce, t.plane, t.block) + ":" + std::to_string(t.page));
    // The lists are set even when empty, so that entries of the copied INI which the profile no
    // longer holds do not stay in the output.
    ini.set("BAD", "FACTORY", factory);
    ini.set("BAD", "GROWN", grown);
    ini.set("BAD", "WEAK", weak);
    ini.set("BAD", "TRANSIENT", transient);
    ini.set("BAD", "PROGRAM_FAIL", programFail);
    ini.set("STORE", "INITIAL", initialState);
    ini.setUInt("STORE", "CAPACITY", capacity);
    ini.set("STRICT", "SIGNATURE_TEXT", signature);
    ini.setUInt("STRICT", "SIGNATURE", strictSignature ? 1 : 0);
    ini.setUInt("STRICT", "CDB_UNUSED_BYTES", strictCdbUnusedBytes ? 1 : 0);
    return ini;
}

}  // namespace sim
