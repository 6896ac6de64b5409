#pragma once
// From one geometry description of a flash part, the simulator profile and the data files
// the host reads for that part, so that files and device cannot disagree.
//
// Geometry description (INI):
//   [device] family (0x6000 | 0x4421 | 0x2300 | 0x2200), chip_id, revision, variant
//   [flash]  part_name, flash_id (hex bytes), ces (U3/C21) or groups (C16/C26), planes, dies,
//            blocks_per_die, pages_per_block, sectors_per_page,
//            factory_bad (ce:plane:block or a run ce:plane:first-last[/step], ...),
//            grown_bad (ce:plane:block@erase, ...),
//            weak (ce:plane:block:pages:ecc:retry_row, ...)
//   [format] zone_size, reserved_per_zone, ecc_level, flash_type, code_version (kept in the
//            profile for the engines' files), ce_shift (C16/C26 list byte 0x12, default log2
//            of the chip count)
//
// Output folder layout (the folder stands for the program folder):
//   profile.ini                              the device profile
//   expectations.ini                         values tests assert (capacity, CE count, bad blocks, roots)
//   FLASH_LIST_00/<id>/FlashList/<id>/<part>.txt   U3/C21 session flash list (INI), <id> 2311 or 2321
//   FLASH_LIST_00/<model folder>/<part>.txt        C16/C26 sectioned flash list
//   CODE_BANK_00/<folder>/directory.ini           code-bank folder marker (and part sections)
//   Arvolt/FlashList/2311/..., Arvolt/CodeBank/2311/..., Arvolt/BinFlashList2/2311/...
//                                                  the USB 3.0 engine's files (U3): copy
//                                                  the folders under Arvolt/ into the program folder
// FLASH_LIST_00 and CODE_BANK_00 are the folders the CODE_BASE section should name.
// Each group of files is one writer in fixture_generator.cpp; later file kinds add writers.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sim/ini_file.h"
#include "sim/profile.h"

namespace sim {

struct GeometryDescription {
    Profile profile;  // identity and geometry as the device will have them
    std::uint32_t zoneSize = 1000;
    std::uint32_t reservedPerZone = 1;
    std::uint32_t eccLevel = 24;
    std::string codeVersion = "V2";
    std::string codeFolder = "Normal";  // the USB 3.0 engine's code-bank folder of the part
};

std::optional<GeometryDescription> parseGeometryDescription(const IniFile& ini, std::string* error);
std::optional<GeometryDescription> loadGeometryDescription(const std::filesystem::path& path, std::string* error);

struct FixtureOptions {
    // Also write a list for another part and a malformed list (for parser tests).
    bool extraLists = false;
    // When set, the C16/C26 list is also written to <driveRoot>/c/<part>.txt: the host searches
    // the lists of those controllers in the root folder of the drive ("\"), which the path
    // resolver maps there.
    std::filesystem::path driveRoot;
};

// Writes the files; returns the paths written (relative to the folder), or nothing on error.
std::optional<std::vector<std::string>> generateFixture(const GeometryDescription& description,
                                                        const std::filesystem::path& folder,
                                                        const FixtureOptions& options, std::string* error);

// Writes one fixture file below `folder` (parents made, the file replaced atomically) and adds its
// relative path to `written`; false with `error` set when it cannot.
bool writeFixtureFile(const std::filesystem::path& folder, const std::filesystem::path& relative, const std::string& text,
                      std::vector<std::string>& written, std::string* error);

// The folder a family's host files are named after: "2311", "2321", "4416AA", "4406", ...
std::string fixtureFolderName(const Profile& profile);

// A code image: a 16-byte tag (what the device knows it by), then a counter pattern seeded by
// the name, so a wrong file, a cut transfer or stale padding shows.
std::string fixtureCodeImage(const std::string& tag, const std::string& name, std::size_t size);
// The image as Intel HEX: 16-byte data records from address 0, type 04 above 64 KiB, type 01 last.
std::string intelHex(const std::string& image);

// C16 and C26 (fixture_usb2.cpp): the Production engine's code images below
// CODE_BANK_00/<model folder>/ (C16: SORT1.hex, SORT2.bin, ERASE.hex, FDM.bin, SEARCH.hex; C26:
// SWAP.bin, ERASE.hex, FDM.bin; the FDM image is 64 KiB with its header bytes 304-511 free),
// the keys of their directory.ini sections, and malformed HEX files below malformed/
// (bad-checksum, past-4mib, short-record, no-data, mixed-02-04, mixed-04-02).
bool writeUsb2EngineFiles(const GeometryDescription& description, const std::filesystem::path& folder,
                          std::vector<std::string>& written, std::string* error);
std::string usb2DirectorySection(const Profile& profile);

// C21 (fixture_c21.cpp): the CV2321 engine's files below the folder, which stands for the
// program folder: FlashList\2321\Normal|8LC\LLFFlashConfig.txt, FlashList\2321\SentryBLK_Page0.u3,
// CodeBank\2321\Bin\Normal\*.bin.exp, and the folders Odbt\2321, BadCol and FlashConfig. The
// description's [format] c21_layout (normal, 8lc-1, 8lc-2), c21_slc_blocks, c21_sentry_spacing
// and c21_safe_pages choose the configuration record; [flash] bad_columns (ce:plane:column, ...)
// are the columns the device's scan reports bad.
bool writeC21EngineFiles(const GeometryDescription& description, const std::filesystem::path& folder,
                         std::vector<std::string>& written, std::string* error);
bool isC21EightLc(const Profile& profile);

// The named fixture profiles (fixture_profiles.cpp), each its family's base description with its
// own settings over it. C16 (0x2300): "c16-tiny" (one chip of 128 blocks), "c16-2ce" (groups 0
// and 2, a grown-bad and a weak block), "c16-interleave" (groups 0 and 4, its list made for one
// chip), "c16-big" (8 GiB: FAT32 over 65525 clusters), "c16-many-bad" (every third block of 256
// bad), "c16-slow" (jobs busy for 40 polls, the oscillator ready after 9 reads). C26 (0x2200):
// "c26-fresh", "c26-rom" (no firmware), "c26-produced", "c26-refuse" (refuses code mode 2). C21
// (0x4421): "c21-normal" (layout kind 0, CEs 0 and 1), "c21-tiny" (one CE, 64 blocks of 64
// pages), "c21-ce03" (CEs 0 and 3), "c21-8lc" (8LC kind 2 with bad columns), "c21-slc" (8LC
// kind 1).
std::optional<GeometryDescription> namedFixture(const std::string& name, std::string* error);
bool isNamedFixture(const std::string& name);
// The names that start with `prefix` ("c16-", "c2", "" for all), in the order above.
std::vector<std::string> namedFixtures(const std::string& prefix);

}  // namespace sim
