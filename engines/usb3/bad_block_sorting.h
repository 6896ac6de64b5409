#pragma once
// The low-level engine of the USB 3.0 card library: one object drives one device through the
// identification of its flash, erasing, bad-block bookkeeping, low-level format and the
// controller's system blocks. An export makes one on the heap for the length of its call.
//
// Every field is value-initialised; the tables are held in place (about 750 KB).
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/card_contracts.h"
#include "engines/usb3/engine_cdb.h"
#include "engines/usb3/device_settings.h"
#include "engines/usb3/engine_codes.h"
#include "engines/usb3/flash_part_parameters.h"
#include "engines/usb3/llf_config.h"

class TScsiIo;
class TConfigManager;

namespace usb3 {

// Abstract base of the engines: the partition records, the configuration pointer.
class TSortBase {
public:
    virtual std::uint8_t* getIdRecord(int& count) = 0;
    virtual TConfigManager* getConfig() = 0;
    virtual void setConfig(TConfigManager* config) = 0;

protected:
    ~TSortBase() = default;
};

// The controller variant the exports tell apart by registers 0x70200 and 0x200.
struct ControllerVariant {
    bool known = false;
    bool version2 = false;
    std::uint32_t diskRegisterBlock = 0;
    std::uint32_t diskControl = 0;
    std::uint32_t ceStatus = 0;
    int codeVersion = 0;  // given to SelectCodeBank: 0 = "V2", 1 = "V1"
};

// A code file of the code bank, read whole and stamped in memory for this device.
struct CodeFile {
    std::filesystem::path path;
    bool present = false;
    std::vector<std::uint8_t> bytes;
};

// The code-bank folder of a flash part (a prefix match over each key in table order).
std::string flashFolderFor(std::string_view partNumber);

// A bad-block list as a defect table holds it: each block once, ascending.
std::vector<std::uint16_t> ascendingOnce(std::vector<std::uint16_t> blocks);

class CBadBlockSorting final : public TSortBase {
public:
    static constexpr int kCeSlots = 8;
    static constexpr int kMaxCes = 4;
    // The largest data file of the program folder it reads (code banks, configurations).
    static constexpr std::size_t kMaxDataFile = std::size_t(64) << 20;
    static constexpr int kListEntries = 10928;
    static constexpr std::size_t kCeStatusSize = 32;
    static constexpr std::size_t kSerialMax = 25;
    static constexpr std::size_t kStampSize = 9;

    CBadBlockSorting();
    ~CBadBlockSorting();
    CBadBlockSorting(const CBadBlockSorting&) = delete;
    CBadBlockSorting& operator=(const CBadBlockSorting&) = delete;

    // ---- TSortBase
    std::uint8_t* getIdRecord(int& count) override;
    TConfigManager* getConfig() override { return config_; }
    void setConfig(TConfigManager* config) override { config_ = config; }

    // ---- Binding
    void setScsiIo(TScsiIo* io);
    TScsiIo* scsiIo() const { return io_; }
    void setInfo(mpInfoStruct* info) { info_ = info; }
    void setUsbIndex(int port);
    int usbIndex() const { return port_; }
    void setVariant(const ControllerVariant& variant) { variant_ = variant; }
    const ControllerVariant& variant() const { return variant_; }
    void setUsbSerial(const char* text);
    // The CE-map preset: 32 bytes of 0xFF with the first 2 x `ces` cleared (at most 16 CEs).
    void setCeMapPreset(int ces);
    // The seven bytes of the signed identification command.
    void setIdSignature(const std::array<std::uint8_t, 7>& signature) { signature_ = signature; }

    // The engine's waits for the device; a simulated device advances per poll and needs none.
    void pause(std::chrono::milliseconds wait) const;

    // Writes `code` into the slot's record unless an error is already there.
    void setError(std::uint32_t code);
    void log(const std::string& text) const;

    // ---- Files (paths are absolute, from the program folder)
    // Sends the identification command and builds the per-controller paths from its ID.
    bool BuildConfigPaths();
    const std::string& controllerIdText() const { return idText_; }
    bool SelectCodeBank(int codeVersion, bool stamp);
    void StampCodeFiles();
    void LoadRamCodeVersion();
    const std::filesystem::path& llfConfigPath() const { return llfConfigPath_; }
    const std::filesystem::path& odbtFolder() const { return odbtFolder_; }
    const std::filesystem::path& binConfigPath() const { return binConfigPath_; }
    const std::filesystem::path& codeBankFolder() const { return codeBankFolder_; }
    // bank0 .. bank6, common, RAM code.
    const std::array<CodeFile, 9>& codeFiles() const { return codeFiles_; }
    std::uint8_t ramCodeVersion() const { return ramCodeVersion_; }

    // ---- Vendor commands (16-byte blocks, 5 s)
    bool readReg32(std::uint32_t address, std::uint32_t& value);
    bool readRegBlock(std::uint32_t address, void* buffer, std::uint32_t length);
    bool writeReg32(std::uint32_t address, std::uint32_t value);
    bool writeReg8(std::uint32_t address, std::uint8_t value);
    bool commandC7();
    bool sendLlfConfig(const void* data, std::uint32_t length, std::uint8_t value);
    bool writeFlashPages(std::uint32_t address, std::uint16_t count, const void* data, std::uint8_t option);
    bool readFlashPages(std::uint32_t address, std::uint16_t count, void* data, std::uint8_t option);
    bool writeMemory(const void* data, std::uint32_t firstSector, std::uint32_t count);
    bool readMemory(void* data, std::uint32_t firstSector, std::uint32_t count);
    bool writeInfoPage(std::uint8_t page, const void* buffer);
    bool readInfoPage(std::uint8_t page, void* buffer);
    bool readInfoPage16();
    const std::array<std::uint8_t, 512>& infoPage16() const { return infoPage16_; }
    bool writeUsbSerial();
    bool checkUsbSerial();
    bool restartController();
    std::uint32_t readLinkSpeed();
    void setKeepInfoPage(bool keep) { keepInfoPage_ = keep; }

    // ---- Identification
    bool IdentifyFlash(const char* partName);
    LlfFind FindFlashInLlfConfig(const std::string& key, const char* partName);
    bool DetectChipEnables();
    bool DownloadDiagnosticCodebank();
    bool LoadLlfConfig();

    // ---- Flash tasks
    bool SendFlashTask();
    bool ResetTaskDefaults();
    bool SetupEraseTask(bool eraseAll);
    bool ReadFlashBadBlockTables();
    // The tables of a "_CM" part: found by tag near the end of each CE and plane, the entries
    // on page 6 ended by the first zero; the table block is not kept.
    bool ReadFlashBadBlockTablesAlt();
    void SetupTableScan();
    bool cmPart() const { return cmPart_; }
    // Erase modes: 0 and 2 erase good, 1 erase all, 3 erase all then good, 4 good then all.
    bool EraseFlash(TProgressWrapper* wrapper, WrapperProgressCallback callback, int start, int width, int mode);
    bool EraseBlocks(TProgressWrapper* wrapper, WrapperProgressCallback callback, int start, int width);
    bool CollectEraseFailures(int position);
    void selectForErase(int position);
    bool eraseRun(int position, std::uint32_t first, std::uint32_t run, const std::function<bool(int, std::uint32_t)>& erase);
    bool renewChangedTables(const std::array<std::array<std::vector<std::uint16_t>, 2>, kMaxCes>& stored);
    bool tablesRead() const { return tablesRead_; }
    std::uint32_t readRetryWord(int position, int plane) const { return retryWords_[std::size_t(position)][std::size_t(plane)]; }

    // ---- Device settings block and CD-ROM image
    // Builds the settings area from the slot's configuration and the capacity; false (logged)
    // for a layout the capacity cannot hold.
    bool buildInfoBlock();
    const std::array<std::uint8_t, 1024>& settingsArea() const { return settingsArea_; }
    const PartitionLayout& partitionLayout() const { return layout_; }
    void setCapacity(std::uint32_t sectors) { capacity_ = sectors; }
    std::uint32_t capacity() const { return capacity_; }
    // The ISO image of PARTITION CDROM_ISO into the CD-ROM partition, and its check.
    bool writeCdromIso();
    bool verifyCdromIso();

    // ---- Bad-block lists, ODBT files and defect-table images
    void setLoadOdbt(bool load) { loadOdbt_ = load; }
    bool checkOdbtFiles();
    bool LoadFlashODBT();
    void buildDefectImages();
    const std::vector<std::uint8_t>& defectImage(int position, int plane) const {
        return defectImages_[std::size_t(position)][std::size_t(plane)];
    }
    void pairBadBlocks();
    // Test and flow access to one list: replaces its entries and count.
    void setBadList(int slot, int plane, const std::vector<std::uint16_t>& blocks);
    std::vector<std::uint16_t> badList(int slot, int plane) const;

    // ---- Block tables of a low-level format
    static constexpr std::uint16_t kStatusFree = 0xFFFF;
    static constexpr std::uint16_t kStatusBad = 0x7FFF;
    static constexpr std::uint16_t kStatusReserved = 0xF7FF;
    // Every reader of a defect table (the stored-table read, the firmware, the quality check)
    // searches only this many blocks from the top of its CE and plane.
    static constexpr std::uint32_t kTableWindow = 10;
    bool ReserveTableBlocks();
    // Whether the blocks listed bad leave every CE and plane a good block among its last ten;
    // false (logged, 0x6007) when one has none.
    bool tableWindowsKeepAGoodBlock();
    bool PlaceSystemBlock(int copy, int attempt);
    bool BuildBlockStatusTable();
    bool MarkTableBlocks();
    bool ReserveSystemBlocks();
    bool InsertSystemBlock();
    bool BuildRemapTable();
    bool PickSentryBlocks();
    // Steps 1 to 10 of the table building, in order; false at the first that fails.
    bool BuildFormatTables();
    // The status index of block `block` of CE position `position`; -1 beyond the table.
    int statusIndex(int position, std::uint32_t block) const;
    std::uint16_t status(int index) const { return blockStatus_[std::size_t(index)]; }
    // Usable blocks U0 from the remap tables (the completion's input).
    std::uint32_t usableBlocks() const;
    std::uint16_t remapEntry(int group, int plane, int table, int index) const;
    struct SystemBlocks {
        std::uint16_t map[2] = {0, 0}, code[2] = {0, 0}, info[2] = {0, 0};
        std::uint16_t sblkBlock[2] = {0, 0}, sblkHead[2] = {0, 0}, sblkFirstFree[2] = {0, 0};
        std::vector<std::uint16_t> sentries;
    };
    const SystemBlocks& systemBlocks() const { return system_; }
    // Completes the LLF record from the tables; false when the capacity criterion fails.
    bool completeLlfConfig();

    // ---- System blocks (one routine per block kind writes or, with `write` false, verifies)
    enum SystemStep { kStepNone = 0, kStepDefect = 1, kStepSblk, kStepMap, kStepSentry, kStepInfo, kStepCode };
    int WriteSystemBlocks();
    int VerifySystemBlocks();
    bool WriteDefectBLK_ToFlash() { return defectBlocks(true); }
    bool VerifyDefectBLK_ToFlash() { return defectBlocks(false); }
    bool WriteSBLK_ToFlash() { return sblkBlock(true); }
    bool VerifySBLK_ToFlash() { return sblkBlock(false); }
    bool WriteMapBLK_ToFlash() { return mapBlocks(true); }
    bool VerifyMapBLK_ToFlash() { return mapBlocks(false); }
    bool WriteSentryBLK_ToFlash() { return sentryBlocks(true); }
    bool VerifySentryBLK_ToFlash() { return sentryBlocks(false); }
    bool WriteInfoBLK_ToFlash() { return infoBlocks(true); }
    bool VerifyInfoBLK_ToFlash() { return infoBlocks(false); }
    bool WriteCodeBLK_ToFlash() { return codeBlocks(true); }
    bool VerifyCodeBLK_ToFlash() { return codeBlocks(false); }
    // The interleaved remap table as the map block holds it.
    std::vector<std::uint8_t> remapImage() const;
    std::vector<std::uint8_t> statusImage() const;

    // ---- Low-level-format flows (error code into the slot's record)
    bool RunWriteDBLK();
    bool RunLowLevelFormat();
    bool RunQcCheck();
    // Each CE and plane's table as the readers find it after a format: on its own block and
    // listing every block the run holds bad there; false (logged, 0x6007) otherwise.
    bool defectTablesReadable();
    // Recovery: U-block page 1 saved before the erase, then the system blocks rebuilt from the
    // tables the erase read, with the saved settings block flattened to one public partition.
    bool readSavedPage();
    const std::array<std::uint8_t, 1024>& savedPage() const { return savedPage_; }
    // The saved page starts with the settings signature and lists at most three partitions.
    bool savedSettingsValid() const;
    void restoreSavedSettings();
    bool recoveryLowLevelFormat();
    void setQcVerify(bool verify) { qcVerify_ = verify; }

    // ---- Parameter table
    void setFlashPartParameters();
    const ReadRetryBlock& readRetryBlock() const { return readRetry_; }

    // ---- State the flows and tests read
    const LlfEntry& llfEntry() const { return llf_; }
    LlfRecord& llfRecord() { return llf_.record; }
    const std::vector<int>& ceList() const { return ceList_; }
    int ceCount() const { return ceCount_; }
    bool flashUnknown() const { return flashUnknown_; }
    _WrapperProgressInfo* progressInfo() { return &progressInfo_; }
    const std::array<std::uint8_t, 8>& odbtCountersL() const { return odbtL_; }
    const std::array<std::uint8_t, 8>& odbtCountersH() const { return odbtH_; }
    std::uint32_t badCount(int slot, int plane) const { return badCounts_[slot][plane]; }
    std::uint16_t badEntry(int slot, int plane, int i) const { return badLists_[slot][plane][std::size_t(i)]; }
    std::uint32_t defectTableBlock(int slot, int plane) const { return defectBlock_[slot][plane]; }
    bool tableFound(int slot, int plane) const { return tableFound_[slot][plane] != 0; }

    // Geometry from the record (identification).
    struct Geometry {
        std::uint32_t planeBlockShift = 0, dieShift = 0, dieGroupShift = 0, ceInterleaveShift = 0;
        std::uint32_t pageAddressShift = 0, planeFlag = 0, blockCountShift = 0, fieldB = 0;
        std::uint32_t pagesPerBlockShift = 0, fieldC = 0, fieldD = 0, blocksPerDie = 0, remapOffset = 0;
    };
    const Geometry& geometry() const { return geo_; }
    // Blocks of one CE: blocks per erase unit << (die shift + die-group shift).
    std::uint32_t blocksPerCe() const;

private:
    // Carries one command; `once` sends a data-out command that changes the flash a single time,
    // so a transport failure after the device acted never makes it act twice.
    bool carry(const Cdb16& block, std::uint8_t direction, void* data, std::uint32_t length, bool once = false);
    bool sendIdCommand(std::uint8_t (&reply)[512]);
    std::filesystem::path dataPath(std::initializer_list<std::string> parts) const;
    bool stopRequested();
    bool cdromPass(bool write);
    bool cmTablePage(int position, int plane, std::size_t tablePages, std::vector<std::uint8_t>& page,
                     std::uint32_t sectorsPerPage, bool write);
    bool defectBlocks(bool write);
    bool sblkBlock(bool write);
    bool mapBlocks(bool write);
    bool sentryBlocks(bool write);
    bool infoBlocks(bool write);
    bool codeBlocks(bool write);
    // One page: tag, [read-retry restore, program], [restore], read back; true when the first
    // `compare` bytes read equal `data` (a mask may clear bytes on both sides first).
    bool pagePass(std::uint32_t sector, const std::uint8_t* data, std::uint32_t sectors, std::uint8_t option,
                  std::uint32_t tagWord, bool write, std::size_t compare, int retry,
                  std::vector<std::uint8_t>* readBack = nullptr);
    void restoreRetryWords(std::uint8_t taskCode, int retry);
    std::uint32_t systemAddress(std::uint32_t block, std::uint32_t page) const;
    bool formatPreparation(bool loadOdbt, std::uint32_t tablesCode = kErrLowLevelFormat);
    bool writeFormatBlocks();
    void geometryCopies();
    bool readStoredTables(bool cmForm);
    bool readTableAt(int position, int plane, std::vector<std::uint16_t>& entries, std::uint32_t& tableBlock);
    // The highest block among the last ten of the CE position and plane that its bad list leaves
    // good; blocksPerCe() when none is.
    std::uint32_t tableWindowBlock(int position, int plane) const;
    void refuseTableWindow(int position, int plane);
    bool readCmTableAt(std::vector<std::uint16_t>& entries, std::uint32_t& tableBlock);
    std::uint32_t tableAddress(std::uint32_t block, std::uint32_t page) const;

    // Binding
    TScsiIo* io_ = nullptr;
    bool simulated_ = false;
    TConfigManager* config_ = nullptr;
    mpInfoStruct* info_ = nullptr;
    int port_ = 0;
    ControllerVariant variant_{};
    std::array<std::uint8_t, 7> signature_{'C', 'V', 'S', 'I', 'G', '0', '1'};
    PartitionLayout layout_{};
    std::array<std::uint8_t, 1024> settingsArea_{};
    std::uint32_t capacity_ = 0;
    char serial_[64] = {};
    std::uint8_t serialLength_ = 0;

    // Files
    std::string idText_;
    std::filesystem::path flashConfigPath_, llfConfigPath_, sentryPath_, odbtFolder_,
        codeBankFolder_, binConfigPath_;
    std::array<CodeFile, 9> codeFiles_{};
    bool codeBankSelected_ = false;
    std::uint8_t ramCodeVersion_ = 0;

    // Identification
    std::array<std::uint8_t, 512> flashIdArea_{};
    LlfEntry llf_{};
    std::vector<int> ceList_;
    int ceCount_ = 0;
    Geometry geo_{};
    bool flashUnknown_ = false;
    bool flashResetDone_ = false;
    bool cmPart_ = false;
    bool readRetryPart_ = false;
    bool specialPart_ = false;
    bool tablesRead_ = false;
    _WrapperProgressInfo progressInfo_{};
    bool ceMapPreset_ = false;
    std::array<std::uint8_t, kCeStatusSize> ceMapPresetBytes_{};

    // Bad-block bookkeeping
    std::array<std::array<std::array<std::uint16_t, kListEntries>, 2>, kCeSlots> badLists_{};
    std::array<std::array<std::uint32_t, 2>, kCeSlots> badCounts_{};
    std::array<std::array<std::uint32_t, 2>, kMaxCes> defectBlock_{};
    std::array<std::array<std::uint8_t, 2>, kMaxCes> tableFound_{};
    std::array<std::array<std::uint32_t, 2>, kMaxCes> retryWords_{};
    std::uint32_t savedScanRegister_ = 0;  // 0xF61EEC before a "_CM" table search
    std::array<std::uint8_t, 8> odbtL_{};
    std::array<std::uint8_t, 8> odbtH_{};

    // Task fields (the 64-byte descriptor)
    struct Task {
        std::uint16_t block = 0;
        std::uint8_t twoPlane = 0;
        std::uint8_t addressShift = 0;
        std::uint16_t pageCopy = 0;
        std::uint8_t code = 0;
        std::uint8_t tagFlag = 0;
        std::uint8_t blocksPerTask = 0;
        std::uint16_t page = 0;
        std::uint8_t planeOffset = 0;
        std::uint16_t pageTag = 0;
        std::uint8_t ceIndex = 0;
        std::uint16_t eraseAllBytes = 0;
        std::uint16_t fieldG = 0;
        std::uint8_t flag = 0;
        bool eraseAll = false;
    } task_{};
    std::uint32_t addressFactorA_ = 128;
    std::uint32_t addressShiftB_ = 3;
    std::uint32_t planeOffset_ = 0;

    // Low-level format tables
    bool loadOdbt_ = false;
    std::array<std::array<std::vector<std::uint8_t>, 2>, kMaxCes> defectImages_{};
    std::array<std::array<std::array<std::string, 2>, kMaxCes>, 17> odbtPaths_{};
    std::array<std::uint16_t, kListEntries> blockStatus_{};
    SystemBlocks system_{};
    std::vector<std::uint16_t> remap_;                // groups x 2 planes x 4 tables x 10928 entries
    std::vector<std::vector<std::uint16_t>> perDie_;  // plane-0 lists, then plane-1 lists
    std::uint32_t remapUsed_ = 0;                      // entries used in each table

    // Buffers
    ReadRetryBlock readRetry_{};
    std::array<std::uint8_t, 512> infoPage16_{};
    std::array<std::uint8_t, 1024> savedPage_{};
    bool keepInfoPage_ = false;
    bool qcVerify_ = true;
};

}  // namespace usb3
