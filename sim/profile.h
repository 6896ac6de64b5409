#pragma once
// The identity and geometry of one simulated device, kept as profile.ini in its folder.
// Keys this struct does not name stay readable through raw() for the parts of the model
// that come later (LLF timing, strict switches, oscillator values ...).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/ini_file.h"

namespace sim {

enum class Family { U3, C21, C16, C26, Foreign };

// "0x6000", "0x4421", "0x2300", "0x2200", "FOREIGN" (also "U3", "C21", "C16", "C26").
std::optional<Family> parseFamily(const std::string& text);
std::string familyKey(Family family);          // the profile's spelling: "0x6000" ... "FOREIGN"
std::uint32_t controllerId(Family family);     // 0x6000, 0x4421, 0x2300, 0x2200, 0 for foreign
const std::vector<std::uint32_t>& familyChipIds(Family family);
// 6 for U3/C21, 5 for C16/C26 (bytes per chip group of the flash-ID table).
int idByteCount(Family family);

struct BadBlockSpec {
    int ce = 0;
    int plane = 0;
    int block = 0;
    unsigned growAtErase = 0;  // 0: factory-bad; n: erases 1..n-1 pass, erase n and later fail
};

struct WeakPageSpec {
    int ce = 0;
    int plane = 0;
    int block = 0;
    int firstPage = 0;
    int lastPage = 0;
    unsigned ecc = 0;       // error count the page shows below its retry row
    unsigned retryRow = 0;  // first read-retry row at which the page reads clean
};

struct PageSpec {
    int ce = 0;
    int plane = 0;
    int block = 0;
    int page = 0;
    unsigned count = 0;  // transient pages: status reads that fail
};

struct Profile {
    Family family = Family::U3;
    std::uint32_t chipId = 0x23110782;
    std::uint8_t revision = 0x80;
    std::string variant = "v2a";  // U3/C21: v2a | v2b | v1 | both | none
    bool cv4411 = true;
    std::uint32_t linkSpeed = 1;
    std::uint32_t fwVersion2 = 0x00010000;  // C26
    bool produced = false;                  // C26 produced flag at first plug
    bool refuseMode2 = false;
    bool acceptCodeAlways = false;

    std::vector<std::uint8_t> flashId;  // 12 bytes (U3/C21) or 5 (C16/C26)
    std::string partName;
    std::vector<int> ces{0};     // U3/C21 CE numbers
    std::vector<int> groups{0};  // C16/C26 populated C8 groups
    int planes = 1;
    int dies = 1;
    int blocksPerDie = 256;
    int pagesPerBlock = 128;
    int sectorsPerPage = 8;
    int spareBytesPerSector = 8;
    std::uint32_t interfaceMode = 0x40;  // reset value of 0xFC4098
    int flashType = 0;

    std::vector<BadBlockSpec> badBlocks;
    std::vector<WeakPageSpec> weakPages;
    std::vector<PageSpec> transientPages;
    std::vector<PageSpec> programFailPages;

    // Initial content at first plug: "blank" (erased flash, no store) or "formatted"
    // (a ready logical store of `capacity` sectors, as a produced drive).
    std::string initialState = "formatted";
    std::uint64_t capacity = 0;  // sectors; 0 = derived from the geometry

    std::string signature = "CVSIG01";  // seven bytes of the signed CA form
    bool strictSignature = false;
    bool strictCdbUnusedBytes = false;

    IniFile raw;

    static std::optional<Profile> fromIni(const IniFile& ini, std::string* error);
    static std::optional<Profile> load(const std::string& path, std::string* error);
    // Defaults of a family: its first chip id, a generated flash id and part name.
    static Profile forFamily(Family family);
    IniFile toIni() const;

    std::string modelName() const;  // "CV4411", "CV4416AA", "CV4426A", ...
    int ceCount() const;            // chips on channel 0 (CEs, or even groups)
    int blocksPerPlane() const { return dies * blocksPerDie; }
    // Sectors the formatted logical store offers when no capacity is given: the good blocks
    // of every CE and plane, less 4 % kept as spare, in whole pages.
    std::uint64_t derivedCapacity() const;
    std::uint64_t effectiveCapacity() const { return capacity ? capacity : derivedCapacity(); }
};

std::string hexBytes(const std::vector<std::uint8_t>& bytes, bool upper = true, const char* sep = "");
std::optional<std::vector<std::uint8_t>> parseHexBytes(const std::string& text);

}  // namespace sim
