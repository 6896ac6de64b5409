#pragma once
// The ECC-count sorting: for every CE and plane the controller programs each sampled page of
// every block with a test pattern and reports the page's ECC count and whether it failed; a
// block with a page that still fails after the retries is bad. The bad blocks go into ODBT
// files, which the low-level format loads, and the ECC count of every page into a text log.
//
// One object per open-card run: the flow gives it the device, the slot's record, port,
// configuration and files, and runs it once (pre-sorting or sorting).
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "contracts/card_contracts.h"
#include "engines/usb3/bad_block_sorting.h"
#include "engines/usb3/card_flow.h"

class TScsiIo;
class TConfigManager;

namespace usb3 {

// The 22 values of a part's section of FlashBinConfig.cfg, in file order (n = value n).
struct FlashBinParameters {
    std::array<std::uint32_t, 23> value{};  // value[1] .. value[22]; value[0] unused
    std::uint32_t flashType() const { return value[1]; }
    std::uint32_t blocksPerCe() const { return value[3]; }
    std::uint32_t blocksPerDie() const { return value[4]; }
    std::uint32_t pagesPerBlock() const { return value[5]; }
    std::uint32_t sectorsPerPage() const { return value[6]; }
    std::uint32_t eccLevel() const { return value[22]; }
    // Flash type bits 0-1 equal to 2: the part uses the read-retry table.
    bool readRetry() const { return (flashType() & 3) == 2; }
};
// Widths of the values (bits), and which are written in hexadecimal.
constexpr std::array<std::uint8_t, 23> kFlashBinWidths = {0,  16, 16, 16, 16, 16, 16, 8,  8,  16, 16, 16,
                                                          8,  8,  8,  8,  32, 32, 32, 32, 32, 8,  8};
constexpr bool flashBinValueIsHex(int n) { return n >= 16 && n <= 21; }

// What setupFlashInterface needs for one CE and plane.
struct SortSetup {
    int ce = 0;                     // the CE's number
    std::uint8_t planeMask = 1;     // 1 plane 0 ("L"), 2 plane 1 ("H")
    std::uint8_t patternCode = 0x0F;
    std::uint8_t eccLevel = 0;
};

class TSorting final : public TSortBase {
public:
    static constexpr std::uint32_t kSortControl = 0xFC60D0;
    static constexpr std::uint32_t kPatternCode = 0xFC60D4;
    static constexpr std::uint32_t kEccLevel = 0xFC60DC;
    static constexpr std::uint32_t kSeedA = 0xFC60E0;
    static constexpr std::uint32_t kSeedB = 0xFC60E4;
    static constexpr int kRetryRows = 40;
    static constexpr int kStatusRereads = 3;

    TSorting();
    ~TSorting();
    TSorting(const TSorting&) = delete;
    TSorting& operator=(const TSorting&) = delete;

    // ---- TSortBase (the record is the sorting's own; the flows do not read it)
    std::uint8_t* getIdRecord(int& count) override;
    TConfigManager* getConfig() override { return config_; }
    void setConfig(TConfigManager* config) override { config_ = config; }

    // ---- Binding
    void setScsiIo(TScsiIo* io) { io_ = io; }
    void setMpInfo(mpInfoStruct* info) { info_ = info; }
    void setUsbIndex(int port) { port_ = port; }
    // Where the ODBT files go: the Odbt folder of the controller and the part number of the
    // flash the engine matched.
    void setOdbtPrefix(const std::filesystem::path& folder, const std::string& partNumber);
    void setParameterFile(const std::filesystem::path& path) { parameterFile_ = path; }
    // Stored for the flow; the sorting itself reads no code file.
    void setCodePaths(const std::filesystem::path& common, const std::array<std::filesystem::path, 7>& banks);
    // The engine's progress info (its first value is the CE count the engine detected).
    void setProgressInfo(const _WrapperProgressInfo& info) { progressInfo_ = info; }
    _WrapperProgressInfo* progressInfo() { return &progressInfo_; }
    // The numbers of the CEs the engine detected, in list order (a device may have CEs 0 and 2):
    // the registers select a CE by its number, the ODBT files name it by its position. Without
    // a list the CEs are taken as numbered 0 to count - 1.
    void setCeNumbers(const std::vector<int>& ces) { ceNumbers_ = ces; }
    // Planes of the flash as the engine knows it (2 unless told; a part name with "_CH1" has 1).
    void setPlaneCount(int planes) { planeCount_ = std::uint8_t(planes == 1 ? 1 : 2); }

    // ---- The run
    // Sorts every CE and plane; false with a code in the slot's record on any failure.
    bool runEccSorting(const char* partName, TProgressWrapper* wrapper, WrapperProgressCallback callback, int start,
                       int width, int programFlag, bool preSort);
    bool identifyFlash(const char* partName);
    bool readFlashParameters(const char* partName);
    void selectPages(const char* partName);
    bool setupFlashInterface(const SortSetup& setup);
    bool loadReadRetryTable();

    // ---- Vendor commands (16-byte blocks, 5 s)
    bool writeRegister32(std::uint32_t address, std::uint32_t value);
    bool setRegisterBits(std::uint32_t address, std::uint32_t mask);
    bool clearRegisterBits(std::uint32_t address, std::uint32_t mask);
    bool setReadRetryLevel(std::uint8_t mode, std::uint16_t rowOffset);
    bool writeControllerTable(std::uint16_t wordOffset, const std::uint8_t* data512);
    bool programPage(std::uint16_t block, std::uint16_t page);
    // Byte 0 of the reply: the page's ECC count; byte 1 bit 0: the page failed.
    bool readPageStatus(std::uint16_t block, std::uint16_t page, std::uint8_t (&reply)[512]);

    // ---- State tests read
    const FlashBinParameters& parameters() const { return parameters_; }
    const std::vector<std::uint8_t>& pageMask() const { return pageMask_; }
    int planeCount() const { return planeCount_; }
    int ceCount() const { return ceCount_; }
    std::filesystem::path odbtPath(int position, int plane) const;
    std::filesystem::path eccLogPath(int position, int plane) const;

    // The read-retry table of flash type 2 (1024 bytes).
    static std::array<std::uint8_t, 1024> readRetryTable();
    // log2 of the blocks-per-die ratio for register 0xFC4044; nothing when the ratio is no
    // power of two of at least 2 (integer division; the register has no value for others).
    static bool dieRatioShift(std::uint32_t blocksPerCe, std::uint32_t blocksPerDie, std::uint32_t& shift);

private:
    enum class PageResult { Passed, Bad, Failed };
    bool carry(const Cdb16& block, std::uint8_t direction, void* data, std::uint32_t length);
    bool parametersUsable();
    PageResult testPage(std::uint16_t block, std::uint16_t page, bool program, std::uint8_t& ecc);
    bool writeSeeds();
    bool stopRequested();
    void setError(std::uint32_t code, bool overwrite);
    void endRun();
    void log(const std::string& text) const;

    TScsiIo* io_ = nullptr;
    TConfigManager* config_ = nullptr;
    mpInfoStruct* info_ = nullptr;
    int port_ = 0;
    std::filesystem::path odbtFolder_;
    std::string odbtPart_;
    std::filesystem::path parameterFile_;
    std::filesystem::path commonPath_;
    std::array<std::filesystem::path, 7> bankPaths_{};
    _WrapperProgressInfo progressInfo_{};
    std::vector<int> ceNumbers_;
    std::vector<std::uint8_t> pageMask_;
    std::uint8_t planeCount_ = 2;
    int ceCount_ = 0;
    FlashBinParameters parameters_{};
    std::array<std::uint8_t, 49> idRecord_{};
    std::uint32_t lastRandom_ = 0;
};

// The sorting stage of the open-card flow: a sorting object bound to the engine's device, port,
// configuration, CE list, plane count and progress info, and to the call's ODBT prefix (folder
// and part number), parameter file, range and pre-sort choice. `reportInfo` gets the sorting's
// progress info. False with the sorting's code in the slot's record.
bool runSortingStage(const SortingStageCall& call, _WrapperProgressInfo& reportInfo);

}  // namespace usb3
